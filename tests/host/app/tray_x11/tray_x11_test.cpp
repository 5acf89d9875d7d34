// The tray application on a private dummy Xorg with a real tray host (trayer): the built tavlo-host
// puts its icon into the tray, and the menu and the panels are shown and saved as screenshots
// (build/screenshots/) whose regions are checked: something drawn where each one belongs. The prompt of
// the built host for unknown devices is read as AT-SPI reads it and answered with the pointer.

// AT-SPI's headers come before Qt's: GLib's use the word Qt defines as a macro.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include "host/app/settings/settings_window.hpp"
#include "host/app/ui/diag_panel.hpp"
#include "host/app/ui/tray_app.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/app/settings/settings_test_kit.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/platform/focus/accessible_desktop.hpp"
#include "tests/testkit/child_process.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path screenshotDir = TAVLO_SCREENSHOT_DIR;

// Pumps the event loop for `duration` (the window system answers asynchronously).
void pump(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(10ms);
  }
}

// How many distinct colours a region holds: a drawn region holds many, an empty one one or two.
int colourCount(const QImage& image, const QRect& region) {
  std::set<QRgb> colours;
  QRect r = region.intersected(image.rect());
  for (int y = r.top(); y <= r.bottom(); y += 2) {
    for (int x = r.left(); x <= r.right(); x += 2) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

QImage screenshot(const std::string& name) {
  QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  std::filesystem::create_directories(screenshotDir);
  image.save(QString::fromStdString((screenshotDir / name).string()));
  return image;
}

class TrayOnXorg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xorg.start()) << xorg.failureText();
    std::vector<std::string> env{"DISPLAY=" + xorg.display(), "HOME=" + home.path().string(),
                                 "PATH=/usr/bin:/bin"};
    ASSERT_TRUE(trayHost.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28"}, env,
                                home / "trayer.log"))
        << "trayer did not start";
    ::setenv("DISPLAY", xorg.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    app = std::make_unique<QApplication>(argc, argv);
    for (int i = 0; i < 200 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) pump(50ms);
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << trayHost.log();
  }
  void TearDown() override {
    app.reset();
    trayHost.stop();
  }

  testkit::XorgServer xorg;
  testkit::TempDir home;
  testkit::ChildProcess trayHost;
  int argc = 1;
  char name[16] = "tavlo_tests";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
};

TEST_F(TrayOnXorg, TavloHostPutsItsIconIntoTheTray) {
  HostProcess host(home.path(), {"--display", xorg.display(), "--port", std::to_string(freeBlock())});
  ASSERT_TRUE(host.waitForLine("clients connect to"));
  // The tray icon is a window of class tavlo-host embedded in the tray host's panel.
  std::string tree;
  for (int i = 0; i < 100 && tree.find("\"tavlo-host\"") == std::string::npos; ++i) {
    pump(100ms);
    tree = testkit::runTool({"xwininfo", "-display", xorg.display(), "-root", "-tree"}, {}).output;
  }
  EXPECT_NE(tree.find("\"tavlo-host\""), std::string::npos) << tree;
  QImage shot = screenshot("tray-icon.png");
  EXPECT_FALSE(shot.isNull());
}

// Where Qt's xcb library finds a monitor's CRTC gone when it asks about it (as on Xwayland when a monitor
// or the shell goes between its questions), the host keeps its tray and ends in order; Qt 6.4 alone reads
// the missing reply and the host dies of a segfault at its start.
TEST_F(TrayOnXorg, TavloHostKeepsItsTrayWhenQtFindsAMonitorsCrtcGone) {
  // A sanitizer's build runs it too: its runtime need not come before this library.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
  HostProcess host(home.path(), {"--display", xorg.display(), "--port", std::to_string(freeBlock())},
                   {{"LD_PRELOAD", TAVLO_VANISHED_CRTC_PRELOAD}, {"ASAN_OPTIONS", asanOptions}});
  ASSERT_TRUE(host.waitForLine("clients connect to")) << host.output();
  std::string tree;
  for (int i = 0; i < 100 && tree.find("\"tavlo-host\"") == std::string::npos && !host.exitedStatus(); ++i) {
    pump(100ms);
    tree = testkit::runTool({"xwininfo", "-display", xorg.display(), "-root", "-tree"}, {}).output;
  }
  EXPECT_NE(tree.find("\"tavlo-host\""), std::string::npos) << "no tray icon:\n" << host.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

TEST_F(TrayOnXorg, MenuAndPanelsShowWhereTheyBelong) {
  controllertest::ControllerRig rig;
  auto controller = rig.make(rig.dependencies());
  controller->clientConnected.set(true);
  controller->clientPlatform.set(vela::Platform::iPad);
  controller->clientName.set("iPad Ani");
  controller->clientForcePath.set("nat");
  std::vector<vela::DiagSnapshot> history;
  for (int i = 0; i < 90; ++i) {
    vela::DiagSnapshot d;
    d.streamW = 2388, d.streamH = 1668, d.sentFps = 55 + i % 6, d.targetFps = 60, d.path = "LAN";
    d.txKbps = 18000 + (i * 997) % 9000, d.rxKbps = 100 + i % 40, d.lost60 = i % 9 == 0 ? 3 : 0;
    d.sckFps = 58 + i % 3, d.encAvgMs = 4, d.bpp = 0.04 + (i % 10) * 0.005, d.qp = 28, d.pressure = (i % 20) / 20.0;
    d.ratio = 110 + i % 30, d.kfSec = 2 + (i % 5) * 0.5, d.audioTxKbps = 128, d.audioDesc = "Opus 48k";
    history.push_back(d);
  }
  controller->diagHistory.set(history);
  controller->diag.set(history.back());

  ui::TrayApp tray(*controller, {});
  tray.start();
  pump(500ms);
  ASSERT_NE(tray.statusItem(), nullptr);
  EXPECT_TRUE(tray.statusItem()->isVisible());
  ASSERT_NE(tray.disconnectItem(), nullptr) << "the chip shows while an iPad is connected";

  tray.rebuildMenu();
  tray.menu()->popup(QPoint(200, 200));
  pump(500ms);
  QImage menuShot = screenshot("menu.png");
  QRect menuRect = tray.menu()->geometry();
  EXPECT_TRUE(menuRect.contains(QPoint(210, 210)));
  EXPECT_GT(colourCount(menuShot, menuRect), 8) << "the menu's items are drawn";
  tray.menu()->close();

  tray.toggleDiagnostics();
  tray.updateClipPanel(ui::ClipTransfer{true, vela::Platform::iPad, 2'100'000, 5'000'000, false});
  pump(800ms);
  QImage shot = screenshot("panels.png");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_NE(tray.diagPanel(), nullptr);
  QRect diag = tray.diagPanel()->geometry();
  EXPECT_EQ(diag.right(), screen.right() - 16);
  EXPECT_EQ(diag.top(), screen.top() + 16);
  // The rows (upper half) and the charts (lower part) both hold drawn text and lines.
  EXPECT_GT(colourCount(shot, QRect(diag.left(), diag.top(), diag.width(), diag.height() / 3)), 8);
  EXPECT_GT(colourCount(shot, QRect(diag.left(), diag.bottom() - 120, diag.width(), 110)), 8);
  QRect clip = tray.clipPanel()->geometry();
  EXPECT_EQ(clip.right(), screen.right() - 16);
  EXPECT_EQ(clip.bottom(), screen.bottom() - 16);
  EXPECT_GT(colourCount(shot, clip.adjusted(10, 10, -10, -10)), 8);
  if (!history.empty()) shot.copy(diag).save(QString::fromStdString((screenshotDir / "diagnostics.png").string()));
  shot.copy(clip).save(QString::fromStdString((screenshotDir / "clipboard.png").string()));
}

// A device the user has not admitted raises its prompt over the desktop: who asks, and Allow and Deny.
TEST_F(TrayOnXorg, AnUnknownDevicesPromptShowsWhoAsks) {
  controllertest::ControllerRig rig;
  auto deps = rig.dependencies();
  deps.promptsForDevices = true;
  auto controller = rig.make(std::move(deps));
  ui::TrayApp tray(*controller, {});
  tray.start();
  auto session = rig.wireSession(*controller);
  vela::DeviceAsking asking;
  asking.clientKey = "7F3A-iPad-Ani";
  asking.deviceName = "iPad Ani";
  asking.platform = vela::Platform::iPad;
  asking.peer = "192.168.1.20:50123";
  EXPECT_FALSE(session->callbacks.deviceGate(asking));
  rig.main.runUntilIdle();
  pump(800ms);
  ASSERT_NE(tray.devicePrompt(), nullptr);
  ASSERT_TRUE(tray.devicePrompt()->isVisible());
  QImage shot = screenshot("device-prompt-screen.png");
  const QRect drawn = tray.devicePrompt()->frameGeometry();
  EXPECT_GT(colourCount(shot, drawn.adjusted(10, 10, -10, -10)), 8) << "the prompt's text and buttons are drawn";
  shot.copy(drawn).save(QString::fromStdString((screenshotDir / "device-prompt.png").string()));
  // Deny, as Allow, takes a click once the row has settled.
  rig.scheduler.advanceBy(HostController::devicePromptSettleUs);
  rig.main.runUntilIdle();
  tray.devicePrompt()->rows()[0].deny->click();
  EXPECT_FALSE(tray.devicePrompt()->isVisible());
}

// A device over its /24's two rows is counted under them; Show them lists it in a window of its own with
// its own Allow.
TEST_F(TrayOnXorg, ADeviceWaitingForARowIsListedUnderTheRows) {
  controllertest::ControllerRig rig;
  auto deps = rig.dependencies();
  deps.promptsForDevices = true;
  auto controller = rig.make(std::move(deps));
  ui::TrayApp tray(*controller, {});
  tray.start();
  const std::vector<std::pair<std::string, std::string>> devices{
      {"1B9D6F3C-0A2E-4B8F-8C71-5E4A3D2C1B0A", "192.168.1.30:40000"},
      {"2C0E7A4D-1B3F-4C9A-9D82-6F5B4E3D2C1B", "192.168.1.31:40001"},
      {"8E2F04A1-6C3B-4D7E-9A15-2B7C9F0E6D48", "192.168.1.20:50123"},
      {"3D1F8B5E-2C4A-4DAB-AE93-7A6C5F4E3D2C", "192.168.1.32:40002"}};
  for (const auto& [id, peer] : devices) {
    auto session = rig.wireSession(*controller);
    vela::DeviceAsking asking;
    asking.clientKey = id;
    asking.deviceName = "iPad Ani";
    asking.platform = vela::Platform::iPad;
    asking.peer = peer;
    EXPECT_FALSE(session->callbacks.deviceGate(asking));
    rig.main.runUntilIdle();
  }
  rig.scheduler.advanceBy(HostController::devicePromptSettleUs);
  rig.main.runUntilIdle();
  pump(500ms);
  ui::DevicePromptWindow* prompt = tray.devicePrompt();
  ASSERT_NE(prompt, nullptr);
  ASSERT_EQ(prompt->shownRows(), 2u);
  ASSERT_TRUE(prompt->waitingNote()->isVisible());
  prompt->showWaiting()->click();
  pump(800ms);
  const ui::WaitingDevicesList* list = prompt->waitingList();
  ASSERT_TRUE(list->isVisible());
  ASSERT_EQ(list->entries().size(), 2u);
  QImage shot = screenshot("device-prompt-waiting-screen.png");
  const QRect window = list->frameGeometry();
  shot.copy(window).save(QString::fromStdString((screenshotDir / "device-prompt-waiting.png").string()));
  EXPECT_GT(colourCount(shot, window.adjusted(10, 10, -10, -10)), 8) << "the waiting devices and their buttons are drawn";
  for (const auto& entry : list->entries()) {
    const QRect allow(entry.allow->mapToGlobal(QPoint(0, 0)), entry.allow->size());
    EXPECT_TRUE(window.contains(allow)) << "each Allow is on the window";
    EXPECT_EQ(entry.allow->visibleRegion().boundingRect().size(), entry.allow->size()) << "and shows whole";
  }
}

// A real click through XTEST at `at` (global): 1 the primary button, 3 the context button.
void click(const std::string& display, QPoint at, uint8_t button) {
  std::string error;
  auto x = XcbConnection::open(display, &error);
  ASSERT_NE(x, nullptr) << error;
  xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), static_cast<int16_t>(at.x()),
                      static_cast<int16_t>(at.y()), 0);
  xcb_test_fake_input(x->get(), XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(x->get());
  // A hand's click: the release comes once the press was handled.
  pump(150ms);
  xcb_test_fake_input(x->get(), XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // A round trip: the server has taken the release before the connection closes (a release still in
  // flight was sometimes lost, the button left held).
  std::free(xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
}

// The root window of `display` as an image; null when it could not be read.
QImage rootImage(const std::string& display) {
  std::string error;
  auto x = XcbConnection::open(display, &error);
  if (!x) return {};
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x->get())).data;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      x->get(),
      xcb_get_image(x->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, ~0u),
      nullptr);
  if (!reply) return {};
  QImage image(xcb_get_image_data(reply), screen->width_in_pixels, screen->height_in_pixels, QImage::Format_RGB32);
  QImage copy = image.copy();
  std::free(reply);
  return copy;
}

// Where the window titled `title` is on the screen (xwininfo's absolute corner and size).
QRect windowNamed(const std::string& display, const std::string& title) {
  const std::string info = testkit::runTool({"xwininfo", "-display", display, "-name", title}, {}).output;
  auto field = [&](const std::string& name) {
    const auto at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
  };
  return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

// A row of the built host's device prompt as AT-SPI reads it: its labels' texts, one a line, and where its
// Allow is on the screen and whether it takes clicks.
struct PromptRow {
  std::string text;
  QRect allow;
  bool allowEnabled = false;
};

bool hasState(AtspiAccessible* node, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(node);
  const bool has = states && atspi_state_set_contains(states, state);
  if (states) g_object_unref(states);
  return has;
}

std::string nameOf(AtspiAccessible* node) {
  gchar* name = atspi_accessible_get_name(node, nullptr);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// The showing children of `node`, each with a reference the caller drops.
std::vector<AtspiAccessible*> showingChildren(AtspiAccessible* node) {
  std::vector<AtspiAccessible*> children;
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    if (hasState(child, ATSPI_STATE_SHOWING)) {
      children.push_back(child);
    } else {
      g_object_unref(child);
    }
  }
  return children;
}

// The rows under `node`: a node whose children hold a showing Allow button is one.
void collectRows(AtspiAccessible* node, int depth, std::vector<PromptRow>& rows) {
  std::vector<AtspiAccessible*> children = showingChildren(node);
  PromptRow row;
  bool isRow = false;
  for (AtspiAccessible* child : children) {
    const AtspiRole role = atspi_accessible_get_role(child, nullptr);
    if (role == ATSPI_ROLE_LABEL) row.text += nameOf(child) + "\n";
    if (role == ATSPI_ROLE_PUSH_BUTTON && nameOf(child) == "Allow") {
      isRow = true;
      row.allowEnabled = hasState(child, ATSPI_STATE_ENABLED);
      if (AtspiComponent* component = atspi_accessible_get_component_iface(child)) {
        if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
          row.allow = QRect(r->x, r->y, r->width, r->height);
          g_free(r);
        }
        g_object_unref(component);
      }
    }
    if (!isRow && depth < 12) collectRows(child, depth + 1, rows);
  }
  if (isRow) rows.push_back(row);
  for (AtspiAccessible* child : children) g_object_unref(child);
}

// The rows of tavlo-host's window `title`, read afresh.
std::vector<PromptRow> promptRows(const std::string& title) {
  std::vector<PromptRow> rows;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    atspi_accessible_clear_cache(app);
    if (nameOf(app) == "tavlo-host") {
      for (AtspiAccessible* window : showingChildren(app)) {
        if (nameOf(window) == title) collectRows(window, 0, rows);
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return rows;
}

// The first showing node at or under `node` that `matches` (a reference the caller drops), or null.
AtspiAccessible* findShowing(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& matches, int depth = 0) {
  for (AtspiAccessible* child : showingChildren(node)) {
    AtspiAccessible* found = matches(child) ? child : nullptr;
    if (!found && depth < 16) found = findShowing(child, matches, depth + 1);
    if (found != child) g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

// The first showing node of tavlo-host's that `matches`, read afresh (a reference the caller drops).
AtspiAccessible* findInHost(const std::function<bool(AtspiAccessible*)>& matches) {
  AtspiAccessible* found = nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    atspi_accessible_clear_cache(app);
    if (nameOf(app) == "tavlo-host") found = findShowing(app, matches);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

// tavlo-host's showing nodes, a line each (role and name), for a failure's message.
void describe(AtspiAccessible* node, int depth, std::string& out) {
  for (AtspiAccessible* child : showingChildren(node)) {
    gchar* role = atspi_accessible_get_role_name(child, nullptr);
    out += std::string(size_t(depth) * 2, ' ') + (role ? role : "?") + " \"" + nameOf(child) + "\"\n";
    g_free(role);
    if (depth < 12) describe(child, depth + 1, out);
    g_object_unref(child);
  }
}
std::string hostTree() {
  std::string out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    out += "application \"" + nameOf(app) + "\"\n";
    if (nameOf(app) == "tavlo-host") describe(app, 1, out);
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

auto roleAndName(AtspiRole role, const std::string& prefix) {
  return [role, prefix](AtspiAccessible* node) {
    return atspi_accessible_get_role(node, nullptr) == role && nameOf(node).rfind(prefix, 0) == 0;
  };
}

// Where `node` is on the screen.
QRect extentsOf(AtspiAccessible* node) {
  QRect rect;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      rect = QRect(r->x, r->y, r->width, r->height);
      g_free(r);
    }
    g_object_unref(component);
  }
  return rect;
}

// The windows of tavlo-host's that are viewable now (root coordinates).
std::vector<QRect> viewableHostWindows(const std::string& display) {
  const std::string tree = testkit::runTool({"xwininfo", "-display", display, "-root", "-tree"}, {}).output;
  static const std::regex line(R"re((0x[0-9a-f]+) "[^"]*": \("tavlo-host".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::vector<QRect> found;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    const std::string info = testkit::runTool({"xwininfo", "-display", display, "-id", m[1]}, {}).output;
    if (info.find("IsViewable") == std::string::npos) continue;
    found.emplace_back(std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3]));
  }
  return found;
}

// The rows of `image` that hold dark text on a light ground, as spans of rows [first, last], its frame's
// edge left out.
std::vector<std::pair<int, int>> textLines(const QImage& image) {
  std::vector<std::pair<int, int>> lines;
  bool inLine = false;
  for (int y = 3; y < image.height() - 3; ++y) {
    bool dark = false;
    for (int x = 3; x < image.width() - 3 && !dark; ++x) dark = qGray(image.pixel(x, y)) < 110;
    if (dark && !inLine) lines.emplace_back(y, y);
    if (dark) lines.back().second = y;
    inLine = dark;
  }
  return lines;
}

// The built tavlo-host with its tray (Qt on xcb, its accessibility on) in trayer's tray on a dummy Xorg
// whose windows AT-SPI reads, keyed for the tests' clients.
struct TrayHostOnAccessibleDesktop {
  testkit::AccessibleDesktop desktop;
  testkit::TempDir home;
  testkit::ChildProcess trayHost;
  std::optional<endtoend::KeyedHost> host;

  void start() {
    ASSERT_TRUE(desktop.startX()) << desktop.failureText();
    ASSERT_TRUE(desktop.startSessionBus()) << desktop.failureText();
    ASSERT_GE(atspi_init(), 0);
    ASSERT_TRUE(trayHost.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28"},
                               {"DISPLAY=" + desktop.display(), "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"},
                               home / "trayer.log"));
    std::string why;
    host = endtoend::startKeyedHost(home.path(), desktop.display(), why,
                                    {{"QT_QPA_PLATFORM", "xcb"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    ASSERT_TRUE(host) << why;
  }
};

// The built tavlo-host with its tray on a dummy Xorg whose windows AT-SPI reads, and the user's device
// reconnecting about every second, each new hello displacing its last session. The user opens the
// settings from the tray's menu, goes to the Network pane and presses the device's Forget (as AT-SPI
// presses a button: the pane may scroll it out of sight): within 3 s every session of the device has
// ended, no frame comes after, and its hellos from a second after the press on are refused.
TEST(TavloHostNetworkPaneOnXorg, ForgetEndsAReconnectingDevicesSessionWithinThreeSeconds) {
  using Clock = std::chrono::steady_clock;
  TrayHostOnAccessibleDesktop started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  testkit::AccessibleDesktop& desktop = started.desktop;
  testkit::TempDir& home = started.home;
  std::optional<endtoend::KeyedHost>& host = started.host;
  HostProcess& process = *host->process;
  const std::string device = "5E1A7C93-2B4D-4F6E-8A0C-1D3B5F7E9A2C";
  const testkit::ToolResult allowed = testkit::runTool(
      {TAVLO_HOST_PROGRAM, "--allow-device", device},
      testkit::environmentWith({"XDG_DATA_HOME=" + (home / "XDG_DATA_HOME").string(), "HOME=" + home.path().string()}));
  ASSERT_EQ(allowed.exitCode, 0) << allowed.output;

  // The tray's icon (the one window of tavlo-host's in trayer's slot), clicked for its menu.
  QRect icon;
  endtoend::eventually(
      [&] {
        const std::string tree = testkit::runTool({"xwininfo", "-display", desktop.display(), "-root", "-tree"}, {}).output;
        static const std::regex line(R"re("tavlo-host".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
        for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
          const QRect found(std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2]));
          if (found.width() <= 48 && found.height() <= 48 && found.width() >= 8) icon = found;
        }
        return icon.isValid();
      },
      20s);
  ASSERT_TRUE(icon.isValid()) << "the icon is in the tray\n" << process.output();
  // Qt's popup menus are no windows AT-SPI lists: the menu is found on the screen, a viewable window of
  // tavlo-host's wider than the icon, and its first line of text (Settings…, Quit below it) is clicked.
  QRect menu;
  for (int tries = 0; tries < 5 && !menu.isValid(); ++tries) {
    click(desktop.display(), icon.center(), 3);
    endtoend::eventually(
        [&] {
          for (const QRect& window : viewableHostWindows(desktop.display())) {
            if (window.width() > 48 && window.height() < 300) menu = window;
          }
          return menu.isValid();
        },
        3s);
  }
  ASSERT_TRUE(menu.isValid()) << "the icon's menu opens\n" << process.output();
  std::this_thread::sleep_for(300ms);
  const std::vector<std::pair<int, int>> lines = textLines(rootImage(desktop.display()).copy(menu));
  ASSERT_EQ(lines.size(), 2u) << "Settings… and Quit";
  click(desktop.display(), QPoint(menu.left() + menu.width() / 3, menu.top() + (lines[0].first + lines[0].second) / 2), 1);

  AtspiAccessible* networkRow = nullptr;
  endtoend::eventually(
      [&] {
        networkRow = findInHost(roleAndName(ATSPI_ROLE_LIST_ITEM, "Network"));
        return networkRow != nullptr;
      },
      20s);
  ASSERT_NE(networkRow, nullptr) << "the settings window lists its panes\n" << hostTree() << process.output();
  click(desktop.display(), extentsOf(networkRow).center(), 1);
  g_object_unref(networkRow);
  // The device's row: the Forget beside the label that names it.
  auto devicesForget = [&](AtspiAccessible* node) {
    if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_PUSH_BUTTON || nameOf(node) != "Forget") return false;
    AtspiAccessible* row = atspi_accessible_get_parent(node, nullptr);
    if (!row) return false;
    bool named = false;
    const gint count = atspi_accessible_get_child_count(row, nullptr);
    for (gint i = 0; i < count && !named; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(row, i, nullptr);
      if (!child) continue;
      named = atspi_accessible_get_role(child, nullptr) == ATSPI_ROLE_LABEL && nameOf(child).find(device) != std::string::npos;
      g_object_unref(child);
    }
    g_object_unref(row);
    return named;
  };
  AtspiAccessible* forget = nullptr;
  endtoend::eventually(
      [&] {
        forget = findInHost(devicesForget);
        return forget != nullptr;
      },
      20s);
  ASSERT_NE(forget, nullptr) << "the Network pane lists the device with its Forget\n" << hostTree() << process.output();

  // The device reconnects about every second from now on.
  struct Attempt {
    std::unique_ptr<hosttest::HostTestClient> client = std::make_unique<hosttest::HostTestClient>();
    Clock::time_point helloAt;
    bool accepted = false;
  };
  std::mutex attemptsMutex;
  std::vector<Attempt> attempts;
  std::atomic<bool> stop{false};
  std::jthread dialler([&] {
    while (!stop) {
      Attempt attempt;
      attempt.client->setDevice(device, "Ani's phone");
      std::string error;
      if (!attempt.client->connect(host->base, host->key, &error)) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      attempt.helloAt = Clock::now();
      attempt.client->sendHello(1280, 720);
      auto hello = attempt.client->nextControl<vela::HostHello>(3s);
      attempt.accepted = hello && hello->accepted;
      if (attempt.accepted) {
        attempt.client->setSession(hello->sessionId, hello->generation);
        attempt.client->startKeepalive();
      }
      {
        std::lock_guard lock(attemptsMutex);
        attempts.push_back(std::move(attempt));
      }
      std::this_thread::sleep_for(900ms);
    }
  });
  auto acceptedSoFar = [&] {
    std::lock_guard lock(attemptsMutex);
    size_t accepted = 0;
    for (const Attempt& a : attempts) accepted += a.accepted ? 1 : 0;
    return accepted;
  };
  const bool reconnected = endtoend::eventually([&] { return acceptedSoFar() >= 3; }, 30s);
  if (!reconnected) {
    stop = true;
    dialler.join();
    g_object_unref(forget);
    FAIL() << "the device did not stream and reconnect\n" << endtoend::linesSoFar(process);
  }

  const auto pressed = Clock::now();
  AtspiAction* action = atspi_accessible_get_action_iface(forget);
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(atspi_action_do_action(action, 0, nullptr));
  g_object_unref(action);
  g_object_unref(forget);
  std::this_thread::sleep_until(pressed + 3s);
  stop = true;
  dialler.join();

  ASSERT_TRUE(process.printedOrWaitFor("🗑 urządzenie zapomniane [5E1A7C93…]")) << process.output();
  size_t lastAccepted = attempts.size();
  for (size_t i = 0; i < attempts.size(); ++i) {
    Attempt& attempt = attempts[i];
    if (attempt.helloAt > pressed + 1s) {
      EXPECT_FALSE(attempt.accepted) << "hello " << i << " after the forget";
    }
    if (!attempt.accepted) continue;
    lastAccepted = i;
    EXPECT_TRUE(attempt.client->waitForEnd(100ms)) << "session " << i << " still runs 3 s after the forget\n"
                                                   << endtoend::linesSoFar(process);
  }
  ASSERT_LT(lastAccepted, attempts.size());
  hosttest::HostTestClient& last = *attempts[lastAccepted].client;
  // The frames that came before its end are taken; none comes after it.
  for (int i = 0; i < 100 && last.nextFrame(300ms); ++i) {
  }
  EXPECT_FALSE(last.nextFrame(1s)) << "no frame after its end";
  const testkit::ToolResult listed = testkit::runTool(
      {TAVLO_HOST_PROGRAM, "--list-devices"},
      testkit::environmentWith({"XDG_DATA_HOME=" + (home / "XDG_DATA_HOME").string(), "HOME=" + home.path().string()}));
  const std::string admittedPart = listed.output.substr(0, listed.output.find("devices waiting to be let in"));
  EXPECT_EQ(admittedPart.find(device), std::string::npos) << listed.output;
  process.signal(SIGTERM);
  EXPECT_EQ(process.exitStatus(), 0) << process.output();
}

// The built tavlo-host with its tray on a dummy Xorg whose windows AT-SPI reads, and a stranger on the
// user's network who holds the host's key: it asks with four devices of the name the user's new device
// gives, then with a fifth 10 s later. The user's device is not held off without a word: dialling again
// it gets its line and its question back; the window lists every waiting device with its path and ID
// and flags the shared name; the user's click on the Allow of the row with the user's device ID admits
// that device and no other.
TEST(TavloHostDevicePromptOnXorg, AStrangersSameNamedDevicesNeitherSilenceTheUsersDeviceNorTakeItsAllow) {
  TrayHostOnAccessibleDesktop started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  testkit::AccessibleDesktop& desktop = started.desktop;
  testkit::TempDir& home = started.home;
  std::optional<endtoend::KeyedHost>& host = started.host;
  HostProcess& process = *host->process;
  const std::string users = "8E2F04A1-6C3B-4D7E-9A15-2B7C9F0E6D48";
  const std::vector<std::string> strangers{"", "1B9D6F3C-0A2E-4B8F-8C71-5E4A3D2C1B0A", "2C0E7A4D-1B3F-4C9A-9D82-6F5B4E3D2C1B",
                                           "3D1F8B5E-2C4A-4DAB-AE93-7A6C5F4E3D2C", "4E2A9C6F-3D5B-4EBC-BFA4-8B7D6A5F4E3D",
                                           "5F3BAD7A-4E6C-4FCD-C0B5-9C8E7B6A5F4E"};
  // One keyed connection's hello as `id`, "iPad Ani"; whether the host admitted it.
  auto ask = [&](const std::string& id) {
    hosttest::HostTestClient client;
    client.setDevice(id, "iPad Ani");
    std::string error;
    if (!client.connect(host->base, host->key, &error)) {
      ADD_FAILURE() << id << ": " << error << "\n" << process.output();
      return false;
    }
    client.sendHello(1280, 720);
    auto answer = client.nextControl<vela::HostHello>(endtoend::hostAnswerBound);
    EXPECT_TRUE(answer) << id << " got no answer\n" << endtoend::linesSoFar(process);
    return answer && answer->accepted;
  };

  EXPECT_FALSE(ask(users));
  EXPECT_FALSE(ask(strangers[1]));
  // Both questions of the block are open once the stranger's refusal came: from then on, not from the
  // first dial (which a busy machine can take seconds over), both have been open long enough to give way.
  const auto bothAsked = std::chrono::steady_clock::now();
  for (int i = 2; i <= 4; ++i) EXPECT_FALSE(ask(strangers[size_t(i)]));
  std::this_thread::sleep_until(bothAsked + std::chrono::milliseconds(HostController::devicePromptHeldUs / 1000) + 300ms);
  EXPECT_FALSE(ask(strangers[5]));
  EXPECT_FALSE(ask(users));
  // The user's device, dialling again, is told and asked about again.
  const std::string usersLine = "nieznane urządzenie „iPad Ani” (iPad, deviceId " + users + ", 127.0.0.1:";
  auto usersLines = [&] { return endtoend::linesWith(process.output(), usersLine); };
  while (usersLines() < 2 && process.waitForLine(usersLine)) {
  }
  ASSERT_EQ(usersLines(), 2u) << process.output();
  // Asked about: the user's device and the stranger's first (two at once from one /24), the stranger's
  // fifth in place of the user's, the user's again in place of the stranger's first.
  EXPECT_EQ(endtoend::linesWith(process.output(), "— odmawiam; pytam użytkownika; "), 4u) << process.output();

  // What the window shows, as AT-SPI reads it, once its rows are the two waiting devices.
  const std::string title = "Tavlo — a device asks to connect";
  std::vector<PromptRow> rows;
  endtoend::eventually(
      [&] {
        rows = promptRows(title);
        return rows.size() == 2 && rows[1].text.find(users) != std::string::npos;
      },
      20s);
  ASSERT_EQ(rows.size(), 2u) << process.output();
  const std::vector<std::string> shownIds{strangers[5], users};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_NE(rows[i].text.find("“iPad Ani” (iPad) asks to see and control this desktop"), std::string::npos) << rows[i].text;
    EXPECT_NE(rows[i].text.find("Path: 127.0.0.1:"), std::string::npos) << rows[i].text;
    EXPECT_NE(rows[i].text.find("Device ID: " + shownIds[i]), std::string::npos) << rows[i].text;
    EXPECT_NE(rows[i].text.find("⚠ 2 devices call themselves “iPad Ani”"), std::string::npos) << rows[i].text;
  }
  const QImage shot = rootImage(desktop.display());
  const QRect window = windowNamed(desktop.display(), title);
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(window.isValid()) << "the prompt is a window of its own";
  std::filesystem::create_directories(screenshotDir);
  shot.copy(window).save(QString::fromStdString((screenshotDir / "device-prompt-same-name.png").string()));
  EXPECT_GT(colourCount(shot, window.adjusted(10, 10, -10, -10)), 8) << "the rows are drawn";

  // The user reads the rows, then clicks the Allow of the row with their device's ID.
  std::this_thread::sleep_for(std::chrono::microseconds(HostController::devicePromptSettleUs) + 300ms);
  rows = promptRows(title);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_NE(rows[1].text.find(users), std::string::npos) << rows[1].text;
  EXPECT_TRUE(rows[1].allowEnabled);
  click(desktop.display(), rows[1].allow.center(), 1);
  ASSERT_TRUE(process.waitForLine("✅ urządzenie „iPad Ani” przyjęte [8E2F04A1…]")) << process.output();

  EXPECT_TRUE(ask(users)) << endtoend::linesSoFar(process);
  EXPECT_FALSE(ask(strangers[5]));
  const testkit::ToolResult listed = testkit::runTool(
      {TAVLO_HOST_PROGRAM, "--list-devices"},
      testkit::environmentWith({"XDG_DATA_HOME=" + (home / "XDG_DATA_HOME").string(), "HOME=" + home.path().string()}));
  // The strangers are let in by nothing: the list names them only among the devices waiting.
  const std::string admittedPart = listed.output.substr(0, listed.output.find("devices waiting to be let in"));
  EXPECT_NE(admittedPart.find(users), std::string::npos) << listed.output;
  for (size_t i = 1; i < strangers.size(); ++i) EXPECT_EQ(admittedPart.find(strangers[i]), std::string::npos) << listed.output;
  process.signal(SIGTERM);
  EXPECT_EQ(process.exitStatus(), 0) << process.output();
}

// The user's device dials from the /24 where two of a stranger's devices already wait: it gets no row and
// only "busy". The built host's window, as AT-SPI reads it, says one more device waits; the user's click
// on Show them lists it in a window of its own with its device ID, and a click on that entry's Allow
// admits it and no other.
TEST(TavloHostDevicePromptOnXorg, ADeviceOverItsBlocksRowsGetsOnlyBusyAndIsReachedFromTheWindow) {
  TrayHostOnAccessibleDesktop started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  testkit::AccessibleDesktop& desktop = started.desktop;
  std::optional<endtoend::KeyedHost>& host = started.host;
  HostProcess& process = *host->process;
  const std::string users = "8E2F04A1-6C3B-4D7E-9A15-2B7C9F0E6D48";
  const std::vector<std::string> strangers{"1B9D6F3C-0A2E-4B8F-8C71-5E4A3D2C1B0A", "2C0E7A4D-1B3F-4C9A-9D82-6F5B4E3D2C1B"};
  // One hello as `id` from 127.0.0.1 (the /24 of all three); the host's answer. A connection the keying
  // pace of the shared address closes unanswered is dialled again, as a client does.
  auto ask = [&](const std::string& id) -> std::optional<vela::HostHello> {
    for (int attempt = 0; attempt < 5; ++attempt) {
      hosttest::HostTestClient client;
      client.setDevice(id, "iPad Ani");
      std::string error;
      if (!client.connect(host->base, host->key, &error)) {
        std::this_thread::sleep_for(300ms);
        continue;
      }
      client.sendHello(1280, 720);
      return client.nextControl<vela::HostHello>(endtoend::hostAnswerBound);
    }
    return std::nullopt;
  };
  for (const std::string& id : {strangers[0], strangers[1], users}) {
    const auto answer = ask(id);
    ASSERT_TRUE(answer) << id << " got no answer\n" << endtoend::linesSoFar(process);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(answer->rejectReason, vela::HostHello::RejectReason::busy);
  }
  ASSERT_TRUE(process.printedOrWaitFor(users + ", 127.0.0.1:")) << process.output();
  EXPECT_TRUE(process.printedOrWaitFor("czeka w kolejce pytań; ")) << "the user's device waits for a row\n" << process.output();

  const std::string title = "Tavlo — a device asks to connect";
  std::vector<PromptRow> rows;
  AtspiAccessible* note = nullptr;
  endtoend::eventually(
      [&] {
        if (note) g_object_unref(note);
        note = findInHost(roleAndName(ATSPI_ROLE_LABEL, "1 more device(s) wait to be asked about"));
        rows = promptRows(title);
        return note && rows.size() == 2;
      },
      20s);
  ASSERT_NE(note, nullptr) << "the window counts the device that waits\n" << hostTree();
  g_object_unref(note);
  ASSERT_EQ(rows.size(), 2u) << hostTree();
  for (const PromptRow& row : rows) EXPECT_EQ(row.text.find(users), std::string::npos) << "no row for it: " << row.text;

  AtspiAccessible* showThem = findInHost(roleAndName(ATSPI_ROLE_PUSH_BUTTON, "Show them"));
  ASSERT_NE(showThem, nullptr) << hostTree();
  click(desktop.display(), extentsOf(showThem).center(), 1);
  g_object_unref(showThem);
  // The list's entry, in the list's window: a line with its Allow, naming the user's device ID.
  const std::string listTitle = "Tavlo — devices waiting to be asked about";
  std::optional<PromptRow> entry;
  endtoend::eventually(
      [&] {
        for (const PromptRow& row : promptRows(listTitle)) {
          if (row.text.find(" · 127.0.0.1:") != std::string::npos && row.text.find("Device ID: " + users) != std::string::npos)
            entry = row;
        }
        return entry.has_value();
      },
      10s);
  ASSERT_TRUE(entry) << "Show them lists the user's device\n" << hostTree();
  EXPECT_TRUE(entry->allowEnabled);
  const QImage shot = rootImage(desktop.display());
  const QRect window = windowNamed(desktop.display(), listTitle);
  ASSERT_TRUE(window.isValid()) << "the list is a window of its own";
  EXPECT_TRUE(window.contains(entry->allow));
  if (!shot.isNull()) {
    std::filesystem::create_directories(screenshotDir);
    shot.copy(window).save(QString::fromStdString((screenshotDir / "device-prompt-waiting-built-host.png").string()));
  }
  click(desktop.display(), entry->allow.center(), 1);
  ASSERT_TRUE(process.waitForLine("✅ urządzenie „iPad Ani” przyjęte [8E2F04A1…]")) << process.output();

  const auto admitted = ask(users);
  ASSERT_TRUE(admitted) << endtoend::linesSoFar(process);
  EXPECT_TRUE(admitted->accepted) << endtoend::linesSoFar(process);
  for (const std::string& id : strangers) {
    const auto refused = ask(id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->accepted) << id;
  }
  process.signal(SIGTERM);
  EXPECT_EQ(process.exitStatus(), 0) << process.output();
}

// A stranger's row re-dialled every 0.9 s from three addresses in turn, each in a /24 of its own (so that
// its row changes address at each dial and waits its second again), under the user's row: the user's
// Allow, as AT-SPI reads it, stays usable in every sample, and one click admits the user's device within 3 s.
TEST(TavloHostDevicePromptOnXorg, AStrangerRedialingKeepsNoAllowOfTheUsersRowDisabled) {
  TrayHostOnAccessibleDesktop started;
  ASSERT_NO_FATAL_FAILURE(started.start());
  testkit::AccessibleDesktop& desktop = started.desktop;
  testkit::TempDir& home = started.home;
  std::optional<endtoend::KeyedHost>& host = started.host;
  HostProcess& process = *host->process;
  const std::string users = "8E2F04A1-6C3B-4D7E-9A15-2B7C9F0E6D48";
  const std::string stranger = "1B9D6F3C-0A2E-4B8F-8C71-5E4A3D2C1B0A";
  // Every connection here comes from 127.0.0.1, where the stranger's refusals slow key agreement: a
  // connection the pace closes unanswered is dialled again, as a client does (`paced` counts them).
  size_t paced = 0;
  auto ask = [&](const std::string& id) {
    hosttest::HostTestClient client;
    client.setDevice(id, "iPad Ani");
    std::string error;
    if (!client.connect(host->base, host->key, &error)) {
      paced += 1;
      return false;
    }
    client.sendHello(1280, 720);
    auto answer = client.nextControl<vela::HostHello>(endtoend::hostAnswerBound);
    EXPECT_TRUE(answer) << id << " got no answer\n" << endtoend::linesSoFar(process);
    return answer && answer->accepted;
  };
  EXPECT_FALSE(ask(users));
  EXPECT_FALSE(ask(stranger));
  const std::string title = "Tavlo — a device asks to connect";
  std::vector<PromptRow> rows;
  endtoend::eventually(
      [&] {
        rows = promptRows(title);
        return rows.size() == 2 && rows[0].allowEnabled;
      },
      20s);
  ASSERT_EQ(rows.size(), 2u) << process.output();
  ASSERT_NE(rows[0].text.find(users), std::string::npos) << rows[0].text;

  // The stranger dials again every 0.9 s from its three addresses; the user's Allow is sampled meanwhile.
  endtoend::KeyedHelloFlood::Options redial;
  redial.sources = {"127.7.0.1", "127.7.1.1", "127.7.2.1"};
  redial.port = host->base;
  redial.key = host->key;
  redial.every = 900ms;
  redial.deviceId = stranger;
  redial.maxDuration = 7s;
  size_t samples = 0;
  size_t usable = 0;
  {
    endtoend::KeyedHelloFlood strangersRedial(redial);
    const auto until = std::chrono::steady_clock::now() + 6s;
    while (std::chrono::steady_clock::now() < until) {
      rows = promptRows(title);
      if (!rows.empty() && rows[0].text.find(users) != std::string::npos) {
        samples += 1;
        usable += rows[0].allowEnabled ? 1 : 0;
      }
      std::this_thread::sleep_for(150ms);
    }
    strangersRedial.stop();
    EXPECT_GE(strangersRedial.keyed(), 5u) << "the stranger's device dialled again from its addresses\n"
                                            << endtoend::linesSoFar(process);
  }
  EXPECT_GT(samples, 10u);
  EXPECT_EQ(usable, samples) << "the user's Allow was disabled in " << samples - usable << " of " << samples;
  // The stranger's row took its new addresses (each waiting its second again), as the terminal lists it.
  const testkit::ToolResult listed = testkit::runTool(
      {TAVLO_HOST_PROGRAM, "--list-devices"},
      testkit::environmentWith({"XDG_DATA_HOME=" + (home / "XDG_DATA_HOME").string(), "HOME=" + home.path().string()}));
  const size_t strangersLine = listed.output.find(stranger + "\t");
  ASSERT_NE(strangersLine, std::string::npos) << listed.output;
  EXPECT_NE(listed.output.substr(strangersLine, listed.output.find('\n', strangersLine) - strangersLine).find("from 127.7."),
            std::string::npos)
      << listed.output;

  rows = promptRows(title);
  ASSERT_FALSE(rows.empty());
  ASSERT_NE(rows[0].text.find(users), std::string::npos) << rows[0].text;
  const auto clicked = std::chrono::steady_clock::now();
  click(desktop.display(), rows[0].allow.center(), 1);
  ASSERT_TRUE(process.waitForLine("✅ urządzenie „iPad Ani” przyjęte [8E2F04A1…]")) << process.output();
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - clicked < 3s) {
    admitted = ask(users);
    if (!admitted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(admitted) << "one click admits the device within 3 s (" << paced << " dials paced)\n"
                        << endtoend::linesSoFar(process);
  process.signal(SIGTERM);
  EXPECT_EQ(process.exitStatus(), 0) << process.output();
}

// The chip in the tray's own icon slot: red and legible at that size, saved at that size; a context
// click opens the menu and leaves the client connected, the primary click disconnects it.
TEST_F(TrayOnXorg, TheChipReadsInTheTraysSlotAndOnlyThePrimaryClickDisconnects) {
  controllertest::ControllerRig rig;
  auto controller = rig.startedController();
  controller->clientName.set("iPad Ani");
  ui::TrayApp tray(*controller, {});
  tray.start();
  rig.admitSession(*controller, "device-A");
  ASSERT_TRUE(controller->clientConnected.get());
  ASSERT_NE(tray.disconnectItem(), nullptr);
  for (int i = 0; i < 100 && !tray.disconnectItem()->geometry().isValid(); ++i) pump(50ms);
  pump(500ms);
  // The tray's icon windows of this process (root coordinates): the status icon and the chip, the red one.
  const std::string tree = testkit::runTool({"xwininfo", "-display", xorg.display(), "-root", "-tree"}, {}).output;
  static const std::regex line(R"re("tavlo_tests".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  const QImage shot = screenshot("tray-with-chip.png");
  auto redPixels = [](const QImage& image) {
    int red = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() > 200 && c.green() < 110 && c.blue() < 110) ++red;
      }
    }
    return red;
  };
  QRect chip;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
    const QRect icon(std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[1]), std::stoi((*it)[2]));
    if (icon.width() > 48 || icon.height() > 48) continue;
    if (!chip.isValid() || redPixels(shot.copy(icon)) > redPixels(shot.copy(chip))) chip = icon;
  }
  ASSERT_TRUE(chip.isValid()) << "the chip is embedded in the tray\n" << tree;
  // The tray's slot for each icon (trayer's is 22 wide and as tall as its panel).
  EXPECT_GE(std::min(chip.width(), chip.height()), 16);
  EXPECT_LE(std::max(chip.width(), chip.height()), 32);
  const QImage drawn = shot.copy(chip);
  drawn.save(QString::fromStdString((screenshotDir / "disconnect-chip.png").string()));
  EXPECT_GT(redPixels(drawn), drawn.width() * drawn.height() * 35 / 100) << "the red disc fills the slot";
  EXPECT_GT(colourCount(drawn, drawn.rect()), 3) << "and holds the white glyph";
  EXPECT_EQ(tray.disconnectItem()->toolTip(), "Disconnect: iPad Ani");

  int menuOpenings = 0;
  QObject::connect(tray.menu(), &QMenu::aboutToShow, [&] { ++menuOpenings; });
  click(xorg.display(), chip.center(), 3);
  for (int i = 0; i < 60 && menuOpenings == 0; ++i) pump(50ms);
  EXPECT_EQ(menuOpenings, 1) << "the context click opens the menu";
  pump(200ms);
  EXPECT_TRUE(controller->clientConnected.get()) << "and does not disconnect";
  tray.menu()->close();
  for (int i = 0; i < 40 && tray.menu()->isVisible(); ++i) pump(50ms);
  pump(200ms);

  click(xorg.display(), chip.center(), 1);
  for (int i = 0; i < 40 && controller->clientConnected.get(); ++i) pump(50ms);
  EXPECT_FALSE(controller->clientConnected.get()) << "the primary click disconnects";
  EXPECT_EQ(tray.disconnectItem(), nullptr);
}

// Under openbox, which takes Alt with a click for moving windows (so a tray menu opened with Alt held never
// opens), the diagnostics panel is reached from the settings: a click on the Diagnostics pane's row and
// one on its button show the panel over the desktop while a client is connected.
TEST_F(TrayOnXorg, UnderOpenboxTheSettingsButtonShowsTheDiagnosticsPanel) {
  testkit::ChildProcess openbox;
  ASSERT_TRUE(openbox.start({"openbox", "--sm-disable"},
                            {"DISPLAY=" + xorg.display(), "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"},
                            home / "openbox.log"))
      << "openbox did not start";
  // Openbox manages the screen once it names itself on the root window.
  std::string managed;
  for (int i = 0; i < 100 && managed.find("window id") == std::string::npos; ++i) {
    pump(50ms);
    managed = testkit::runTool({"xprop", "-display", xorg.display(), "-root", "_NET_SUPPORTING_WM_CHECK"}, {}).output;
  }
  ASSERT_NE(managed.find("window id"), std::string::npos) << openbox.log();

  settingstest::SettingsRig s;
  s.window.reset();
  auto session = s.admitClient();
  ASSERT_TRUE(s.controller->clientConnected.get());
  ui::TrayApp* trayApp = nullptr;
  ui::TrayHooks hooks;
  hooks.makeSettingsWindow = [&] {
    SettingsWindowDependencies deps = s.dependencies(/*withUpdater=*/true);
    deps.toggleDiagnosticsHud = [&] { trayApp->toggleDiagnostics(); };
    return std::make_unique<SettingsWindow>(*s.controller, std::move(deps));
  };
  ui::TrayApp tray(*s.controller, std::move(hooks));
  trayApp = &tray;
  tray.start();
  tray.openSettings();
  SettingsWindow* window = tray.settingsWindow();
  ASSERT_NE(window, nullptr);
  for (int i = 0; i < 60 && !window->isActiveWindow(); ++i) pump(50ms);
  pump(300ms);

  QListWidget* sidebar = window->sidebar();
  QRect row;
  for (int i = 0; i < sidebar->count(); ++i) {
    if (static_cast<SettingsPane>(sidebar->item(i)->data(Qt::UserRole).toInt()) == SettingsPane::diagnostics)
      row = sidebar->visualItemRect(sidebar->item(i));
  }
  ASSERT_TRUE(row.isValid());
  click(xorg.display(), sidebar->viewport()->mapToGlobal(row.center()), 1);
  for (int i = 0; i < 40 && !window->diagnosticsPane()->isVisible(); ++i) pump(50ms);
  ASSERT_TRUE(window->diagnosticsPane()->isVisible()) << "the click on the row shows the Diagnostics pane";
  QPushButton* button = window->diagnosticsPane()->toggleHud;
  EXPECT_TRUE(window->diagnosticsPane()->hudNote->isHidden()) << "a client is connected: no word against it";
  click(xorg.display(), button->mapToGlobal(button->rect().center()), 1);
  for (int i = 0; i < 60 && !(tray.diagPanel() && tray.diagPanel()->isVisible()); ++i) pump(50ms);
  ASSERT_NE(tray.diagPanel(), nullptr) << "the button's click reached the tray's panel";
  EXPECT_TRUE(tray.diagPanel()->isVisible());
  pump(300ms);
  screenshot("openbox-diagnostics.png");
  window->hide();
  openbox.stop();
}

// The screen rectangles (root coordinates) of the windows tavlo-host shows whose width is `width`.
std::vector<QRect> hostWindows(const std::string& display, int width) {
  const std::string tree = testkit::runTool({"xwininfo", "-display", display, "-root", "-tree"}, {}).output;
  // A line: 0x1e00007 "tavlo-host": ("tavlo-host" "tavlo-host")  332x420+0+0  +948+16
  static const std::regex line(R"re("tavlo-host".*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::vector<QRect> found;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), line); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    if (std::stoi(m[1]) != width) continue;
    found.emplace_back(std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2]));
  }
  return found;
}

// The built tavlo-host with the diagnostics panel wanted and a client streaming: the panel shows the
// live session's rows and charts over the desktop.
TEST_F(TrayOnXorg, TheDiagnosticsPanelShowsALiveSession) {
  std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "tavlo");
  std::ofstream(home / "XDG_CONFIG_HOME" / "tavlo" / "settings.json") << R"({"tl.diagHUD": true})";
  const uint16_t base = freeBlock();
  ASSERT_NE(base, 0);
  std::optional<Bytes> key = endtoend::shownKey(home.path());
  ASSERT_TRUE(key) << "tavlo-host --show-key printed no key";
  HostProcess host(home.path(), {"--display", xorg.display(), "--port", std::to_string(base)});
  ASSERT_TRUE(host.waitForLine(endtoend::listeningLine)) << host.output();

  hosttest::HostTestClient client;
  std::string error;
  ASSERT_TRUE(client.connect(base, *key, &error)) << error << "\n" << host.output();
  client.sendHello(1280, 720);
  auto hello = client.nextControl<vela::HostHello>(15s);
  ASSERT_TRUE(hello && hello->accepted) << host.output();
  client.setSession(hello->sessionId, hello->generation);
  // Six seconds of streaming fill a few seconds of the charts' history. The host sends only frames whose
  // content changed: a square at the bottom left changes colour all the time.
  auto x = XcbConnection::open(xorg.display(), &error);
  ASSERT_NE(x, nullptr) << error;
  const xcb_gcontext_t gc = xcb_generate_id(x->get());
  xcb_create_gc(x->get(), gc, x->root(), 0, nullptr);
  int frames = 0;
  uint32_t painted = 0;
  auto stream = [&](std::chrono::milliseconds duration) {
    for (const auto end = std::chrono::steady_clock::now() + duration; std::chrono::steady_clock::now() < end;) {
      const uint32_t colour = (++painted * 0x3D5A7Bu) & 0xFFFFFFu;
      xcb_change_gc(x->get(), gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t square{0, 400, 200, 200};
      xcb_poly_fill_rectangle(x->get(), x->root(), gc, 1, &square);
      xcb_flush(x->get());
      client.sendKeepalive();
      for (int i = 0; i < 2; ++i) {
        if (auto frame = client.nextFrame(15ms)) {
          client.sendFrameFeedback(*frame);
          ++frames;
        }
      }
      pump(5ms);
    }
  };
  // The panel's rows and charts, when it is drawn on `shot` (the saved picture of the panel alone).
  auto drawnPanel = [&](const std::vector<QRect>& panels, const QImage& shot) -> std::optional<QRect> {
    for (const QRect& panel : panels) {
      // The panel fits the screen: on the client's 1280×720 display it shortens and scrolls its charts.
      if (!shot.rect().contains(panel) || panel.height() < 300) continue;
      if (colourCount(shot, QRect(panel.left(), panel.top(), panel.width(), panel.height() / 3)) > 8 &&
          colourCount(shot, QRect(panel.left(), panel.bottom() - 120, panel.width(), 110)) > 8)
        return panel;
    }
    return std::nullopt;
  };
  // Six seconds of streaming at least; then, on a loaded machine, until the frames and the panel's charts
  // are there (the bound only guards against a hang).
  stream(6s);
  std::vector<QRect> panels;
  QImage shot;
  std::optional<QRect> drawn;
  for (const auto until = std::chrono::steady_clock::now() + 30s;;) {
    panels = hostWindows(xorg.display(), ui::DiagPanel::panelWidth);
    shot = screenshot("diagnostics-live.png");
    drawn = drawnPanel(panels, shot);
    if ((frames > 30 && drawn) || std::chrono::steady_clock::now() >= until) break;
    stream(500ms);
  }
  xcb_free_gc(x->get(), gc);
  EXPECT_GT(frames, 30) << host.output();
  ASSERT_FALSE(panels.empty()) << "no diagnostics panel among the host's windows";
  // The README's picture of the panel is this one: docs/tray-diagnostics.png is a copy.
  if (drawn) shot.copy(*drawn).save(QString::fromStdString((screenshotDir / "tray-diagnostics.png").string()));
  std::string where;
  for (const QRect& panel : panels) {
    where += std::to_string(panel.x()) + "," + std::to_string(panel.y()) + " " + std::to_string(panel.width()) + "x" +
             std::to_string(panel.height()) + "; ";
  }
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(shot.size(), QSize(1280, 720)) << "the client's display is the screen";
  EXPECT_TRUE(drawn.has_value()) << "the whole panel is on the screen with its rows and charts drawn; host windows " << where << "screen " << screen.x()
                     << "," << screen.y() << " " << screen.width() << "x" << screen.height();
  client.sendBye();
  client.close();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

}  // namespace
}  // namespace tavlo
