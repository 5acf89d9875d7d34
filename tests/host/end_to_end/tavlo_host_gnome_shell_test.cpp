// The built tavlo-host inside a private headless GNOME Shell 43 (its stand-in physical monitor of
// 1920×1080, its own Xwayland) and an independent client of the project's own client halves: the client
// gets frames of its size showing the shell's desktop with its top bar, from a virtual monitor that is
// the only one lit while it streams, and the user's layout comes back when it leaves.
#include <gtest/gtest.h>

#include <chrono>

#include "media/cam_decoder.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/gnome_layout.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/headless_gnome_shell.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using endtoend::Shown;
using testkit::HeadlessGnomeShell;

constexpr auto answerWithin = endtoend::hostAnswerBound;

// The mean of red, green and blue over a band of rows of a picture.
struct MeanColour {
  double r = 0, g = 0, b = 0;
};

MeanColour meanOfRows(const vela::PixelBuffer& picture, int firstRow, int rows) {
  MeanColour mean;
  double count = 0;
  for (int y = firstRow; y < firstRow + rows && y < picture.height; ++y) {
    const uint8_t* row = picture.bgra.data() + static_cast<size_t>(y) * picture.bytesPerRow;
    for (int x = 0; x < picture.width; ++x) {
      mean.b += row[x * 4];
      mean.g += row[x * 4 + 1];
      mean.r += row[x * 4 + 2];
      ++count;
    }
  }
  if (count > 0) mean = {mean.r / count, mean.g / count, mean.b / count};
  return mean;
}

bool near(double value, uint8_t expected) { return value > expected - 24.0 && value < expected + 24.0; }

class TavloHostInGnomeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell.start()) << shell.failureText();
    shell.applyToThisProcess();
    std::string error;
    bus = BusConnection::openSession(&error);
    ASSERT_TRUE(bus) << error;
    config = std::make_unique<MutterDisplayConfig>(bus);
    original = layoutOf(*config);
    ASSERT_EQ(original.size(), 1u) << describe(original);
    base = freeBlock();
    ASSERT_NE(base, 0);
    host = std::make_unique<HostProcess>(home.path(), std::vector<std::string>{"--port", std::to_string(base)},
                                         hostEnvironment());
    std::optional<Bytes> published;
    if (host->waitForLine("signing key (Base64) ")) published = endtoend::publishedKey(host->output());
    ASSERT_TRUE(published) << host->output() << shell.logs();
    key = *published;
  }

  // The host runs as a login unit of the user's GNOME session would start it.
  std::vector<std::pair<std::string, std::string>> hostEnvironment() const {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& entry : shell.environment()) {
      const auto equals = entry.find('=');
      const std::string name = entry.substr(0, equals);
      for (const char* wanted : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                 "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DISPLAY", "XAUTHORITY"}) {
        if (name == wanted) env.emplace_back(name, entry.substr(equals + 1));
      }
    }
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    return env;
  }

  // A client admitted with a window of `width`×`height`, its stream configured and its decoder made.
  struct Admitted {
    std::unique_ptr<hosttest::HostTestClient> client = std::make_unique<hosttest::HostTestClient>();
    std::unique_ptr<vela::CamDecoder> decoder;
  };
  void admit(Admitted& admitted, uint16_t width, uint16_t height) {
    auto& client = *admitted.client;
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
    client.sendHello(width, height);
    auto hello = client.nextControl<vela::HostHello>(answerWithin);
    ASSERT_TRUE(hello) << linesSoFar(*host);
    ASSERT_TRUE(hello->accepted) << host->output() << shell.logs();
    client.setSession(hello->sessionId, hello->generation);
    client.sendKeepalive();
    auto videoConfig = client.nextControl<vela::VideoConfig>(answerWithin);
    ASSERT_TRUE(videoConfig) << linesSoFar(*host);
    EXPECT_EQ(videoConfig->codedPxW, width);
    EXPECT_EQ(videoConfig->codedPxH, height);
    client.setSession(hello->sessionId, videoConfig->generation);
    admitted.decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
    ASSERT_NE(admitted.decoder, nullptr);
  }

  HeadlessGnomeShell shell;
  std::shared_ptr<BusConnection> bus;
  std::unique_ptr<MutterDisplayConfig> config;
  std::vector<Shown> original;
  testkit::TempDir home;
  std::unique_ptr<HostProcess> host;
  uint16_t base = 0;
  Bytes key;
};

TEST_F(TavloHostInGnomeShell, StreamsTheShellsDesktopWithItsTopBarOnTheVirtualMonitorAloneAndRestoresTheLayout) {
  constexpr uint16_t width = 1280, height = 720;
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(admit(admitted, width, height));
  auto& client = *admitted.client;

  // The virtual monitor is the only one lit, and primary: the stand-in monitor is off.
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        const auto layout = layoutOf(*config);
        return layout.size() == 1 && layout.front().primary && layout.front().connector != original.front().connector;
      },
      answerWithin))
      << describe(layoutOf(*config)) << "\n" << host->output();
  // The shell put its top bar there.
  EXPECT_TRUE(eventually(
      [&] {
        return shell.eval("[Main.layoutManager.primaryMonitor.width, Main.layoutManager.primaryMonitor.height, "
                          "Main.panel.visible, Main.layoutManager.panelBox.y]") ==
               "[" + std::to_string(width) + "," + std::to_string(height) + ",true,0]";
      },
      answerWithin))
      << shell.eval("[Main.layoutManager.primaryMonitor.width, Main.layoutManager.primaryMonitor.height]").value_or("?");

  // The pictures show it: a dark band across the top (the bar) over the desktop's plain background.
  int withTopBar = 0;
  MeanColour lastBar, lastDesktop;
  const auto streamEnd = std::chrono::steady_clock::now() + answerWithin;
  const auto [pictures, failures] = admitted.client->decodePictures(
      *admitted.decoder, width, height, [&](int) { return withTopBar == 0 && std::chrono::steady_clock::now() < streamEnd; },
      {},
      [&](const vela::PixelBuffer& picture) {
        lastBar = meanOfRows(picture, 2, 16);
        lastDesktop = meanOfRows(picture, height / 2, 8);
        const auto& rgb = HeadlessGnomeShell::backgroundRgb;
        if (lastBar.r + lastBar.g + lastBar.b < 3 * 40 && near(lastDesktop.r, rgb[0]) && near(lastDesktop.g, rgb[1]) &&
            near(lastDesktop.b, rgb[2])) {
          ++withTopBar;
        }
      });
  EXPECT_GT(pictures, 0) << linesSoFar(*host);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(withTopBar, 1) << "the last picture's top band " << lastBar.r << "," << lastBar.g << "," << lastBar.b
                           << ", its middle " << lastDesktop.r << "," << lastDesktop.g << "," << lastDesktop.b;

  // The client's end puts the user's layout back, without a monitor left behind.
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  EXPECT_TRUE(eventually([&] { return config->state(true).monitors.size() == 1; }, answerWithin))
      << "a virtual monitor was left behind";
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
}

}  // namespace
}  // namespace tavlo
