// The built tavlo-host on a private headless GNOME compositor (mutter with a stand-in physical
// monitor) and an independent client of the project's own client halves: the client gets decodable
// frames of the size it asked for from a virtual monitor of that many pixels (scale 2 where mutter
// offers it), its pointer reaches a Wayland client on that monitor, the session keeps the virtual
// monitor alone and primary while it streams, and its end puts the layout back, twice in a row
// without a monitor left behind; a client that vanishes and returns gets its monitor back. The client
// also gets the pointer's shapes from mutter's metadata, its text is typed through the session's Polish
// layout, its arrival wakes the monitors and gnome-session's idle inhibitor is held while it is there.
// A trackpad's fine scroll reaches a GTK application in full, and a wheel's as wheel steps. The frame
// rate of an animating client and the pointer's delay to an application are printed as figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/cam_decoder.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/runtime/clock.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/gnome_layout.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/weston_event_log.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::describe;
using endtoend::eventually;
using endtoend::layoutOf;
using endtoend::Shown;
using endtoend::linesSoFar;

constexpr auto answerWithin = endtoend::hostAnswerBound;
constexpr auto streamingTime = 5s;

class TavloHostOnMutter : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Polish keyboard layout from the start (mutter reads it from locale1 on its system bus), and
    // gnome-session's inhibitors on the session bus.
    ASSERT_TRUE(systemBus.start(home.path(), "system-bus")) << systemBus.failureText();
    ASSERT_TRUE(locale.start(systemBus.address()));
    mutter.addEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus.address()});
    ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
    ASSERT_TRUE(sessionManager.start(mutter.busAddress()));
    mutter.applyToThisProcess();
    std::string error;
    bus = BusConnection::openSession(&error);
    ASSERT_TRUE(bus) << error;
    config = std::make_unique<MutterDisplayConfig>(bus);
    original = layoutOf(*config);
    ASSERT_EQ(original.size(), 1u);
    base = freeBlock();
    ASSERT_NE(base, 0);
    std::optional<Bytes> shown = endtoend::shownKey(home.path());
    ASSERT_TRUE(shown) << "tavlo-host --show-key printed no key";
    key = *shown;
    host = std::make_unique<HostProcess>(home.path(), std::vector<std::string>{"--port", std::to_string(base)},
                                         mutter.sessionProgramEnvironment());
    ASSERT_TRUE(host->waitForLine(endtoend::listeningLine)) << host->output();
    // The desktop's clipboard is mutter's: the host shares it.
    EXPECT_EQ(host->output().find("the clipboard is not shared"), std::string::npos) << host->output();
  }

  // One session of a client whose window is `width`×`height`: admitted, streamed for a while, ended.
  void streamOnce(uint16_t width, uint16_t height, bool expectScale2, bool measure) {
    hosttest::HostTestClient client;
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
    const auto [hello, videoConfig] = client.requestAdmission(width, height, answerWithin);
    ASSERT_TRUE(hello) << linesSoFar(*host);
    ASSERT_TRUE(hello->accepted) << host->output() << mutter.logs();
    ASSERT_TRUE(videoConfig) << linesSoFar(*host);
    EXPECT_EQ(videoConfig->codedPxW, width);
    EXPECT_EQ(videoConfig->codedPxH, height);
    // The client's points are the monitor's as mutter shows it: half its pixels at scale 2, its
    // pixels where mutter kept scale 1.
    EXPECT_EQ(videoConfig->pointsW, expectScale2 ? width / 2 : width);
    EXPECT_EQ(videoConfig->pointsH, expectScale2 ? height / 2 : height);
    auto decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
    ASSERT_NE(decoder, nullptr);

    // The virtual monitor has the client's pixels, alone and primary while the session runs.
    const auto state = config->state(true);
    const MutterLogicalMonitor* only = state.logicalMonitors.size() == 1 ? &state.logicalMonitors.front() : nullptr;
    EXPECT_TRUE(eventually(
        [&] {
          client.sendKeepalive();
          const auto layout = layoutOf(*config);
          return layout.size() == 1 && layout.front().primary && layout.front().connector != original.front().connector;
        },
        answerWithin))
        << describe(layoutOf(*config)) << "\n" << host->output();
    const auto now = config->state(true);
    ASSERT_EQ(now.logicalMonitors.size(), 1u);
    const MutterMonitor* shown = now.monitor(now.logicalMonitors.front().connectors.front());
    ASSERT_TRUE(shown && shown->currentMode());
    EXPECT_EQ(shown->currentMode()->width, width);
    EXPECT_EQ(shown->currentMode()->height, height);
    EXPECT_DOUBLE_EQ(now.logicalMonitors.front().scale, expectScale2 ? 2.0 : 1.0);
    (void)only;

    // An application that keeps drawing (the damage the stream needs) and one that logs the pointer.
    testkit::ChildProcess animation, events;
    ASSERT_TRUE(mutter.startClient(animation, {"weston-simple-shm"}, "simple-shm.log"));
    ASSERT_TRUE(mutter.startClient(events, {"stdbuf", "-oL", "weston-eventdemo", "--log-motion", "-b"}, "events.log"));

    const auto begin = std::chrono::steady_clock::now();
    const auto streamEnd = begin + streamingTime;
    // At least the streaming time, and on until a few pictures came (a loaded machine renders slowly:
    // the rate is a figure, not a condition).
    constexpr int enoughPictures = 5;
    const auto [pictures, failures] = client.decodePictures(*decoder, width, height, [&](int sofar) {
      const auto now = std::chrono::steady_clock::now();
      return now < streamEnd || (sofar < enoughPictures && now < streamEnd + answerWithin);
    });
    EXPECT_GE(pictures, enoughPictures) << (pictures < enoughPictures ? linesSoFar(*host) : std::string());
    EXPECT_EQ(failures, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    // The client's pointer reaches the application under it (wherever mutter placed its window).
    auto sweep = [&] {
      client.sendKeepalive();  // a slow start of the window must not look like a client gone quiet
      for (double fx : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        for (double fy : {0.1, 0.3, 0.5, 0.7, 0.9}) client.sendPointerMove(fx, fy);
      }
    };
    auto motions = [&] { return endtoend::linesWith(events.log(), "motion"); };
    EXPECT_TRUE(eventually(
        [&] {
          sweep();  // datagrams: sent again until they have acted
          return motions() > 0;
        },
        answerWithin))
        << events.log() << host->output();
    // Once the window is there: how long one sweep takes to reach it.
    const size_t before = motions();
    const auto aimed = std::chrono::steady_clock::now();
    sweep();
    const bool reached = eventually(
        [&] {
          client.sendKeepalive();
          return motions() > before;
        },
        answerWithin);
    EXPECT_TRUE(reached);
    if (measure) {
      std::printf("[figures] GNOME backend, %dx%d, weston-simple-shm animating: %d decodable pictures in %.1f s = %.1f "
                  "frames/s; pointer from the client to the application: %.0f ms\n",
                  width, height, pictures, seconds, pictures / seconds,
                  reached ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - aimed).count()
                          : -1.0);
    }

    // A client says goodbye and closes its connection, which ends the session. Its end (its engines
    // stopped, the layout put back) can take a while on a loaded machine: the host says when it is ready
    // for the next client, and the layout is back by then.
    client.sendBye();
    client.close();
    EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
        << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
    EXPECT_TRUE(eventually([&] { return config->state(true).monitors.size() == 1; }, answerWithin))
        << "a virtual monitor was left behind";
  }

  testkit::TempDir home;
  testkit::PrivateBus systemBus;
  testkit::FakeLocale locale{"pl"};
  testkit::FakeGnomeSessionManager sessionManager;
  testkit::HeadlessMutter mutter;
  std::shared_ptr<BusConnection> bus;
  std::unique_ptr<MutterDisplayConfig> config;
  std::vector<Shown> original;
  std::unique_ptr<HostProcess> host;
  uint16_t base = 0;
  Bytes key;
};

TEST_F(TavloHostOnMutter, StreamsAVirtualMonitorOfTheClientsSizeTakesItsPointerAndRestoresTheLayoutTwice) {
  // A large window: a HiDPI monitor (scale 2) of exactly its pixels.
  streamOnce(1600, 1024, true, true);
  // A small one: mutter keeps scale 1, the client still gets its pixels; and nothing of the first
  // session is left.
  streamOnce(1280, 720, false, true);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << host->output();
  EXPECT_EQ(layoutOf(*config), original);
}

TEST_F(TavloHostOnMutter, TheClientGetsGnomesPointerShapesTypesPolishTextAndKeepsTheSessionAwake) {
  // The desktop's monitors blanked, as gnome-settings-daemon does after a while without input.
  auto powerSaveMode = [&] {
    auto mode = bus->property(mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName,
                              "PowerSaveMode");
    return mode ? mode->asInt(-1) : -1;
  };
  std::string error;
  ASSERT_TRUE(bus->call({mutter::kDisplayConfigName, mutter::kDisplayConfigPath, "org.freedesktop.DBus.Properties", "Set"},
                        [](BusWriter& w) { w.text(mutter::kDisplayConfigName).text("PowerSaveMode").variant(int32_t{3}); },
                        &error))
      << error;
  hosttest::HostTestClient client;
  ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
  const auto [hello, videoConfig] = client.requestAdmission(1280, 720, answerWithin);
  ASSERT_TRUE(hello && hello->accepted && videoConfig) << linesSoFar(*host) << mutter.logs();
  // The client's arrival wakes them, and gnome-session's idle inhibitor keeps the idle shield away
  // while it is there (a client that only watches gives the session no input).
  EXPECT_TRUE(eventually([&] { return powerSaveMode() == 0; }, answerWithin)) << linesSoFar(*host);
  auto idleInhibitors = [&] {
    size_t held = 0;
    for (const auto& inhibitor : sessionManager.inhibitors()) held += (inhibitor.flags & 8) != 0;
    return held;
  };
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        return idleInhibitors() == 1;
      },
      answerWithin))
      << linesSoFar(*host);

  // The cursor is left out of the video by default: its shapes come from mutter's metadata. No window
  // is under the pointer yet: the client gets mutter's own pointer, or the default arrow while mutter
  // has no sprite for it; never nothing.
  auto first = client.sweepForCursorImage([](const vela::CursorImage&) { return true; }, answerWithin);
  ASSERT_TRUE(first) << linesSoFar(*host);
  EXPECT_GT(first->pxW, 0);
  EXPECT_EQ(first->data.size(), size_t(first->pxW) * first->pxH * 4);
  EXPECT_EQ(first->scale, 1);  // mutter keeps a monitor of 1280×720 at scale 1: a pixel is a point
  // A terminal over the whole monitor sets its text cursor under the pointer: that image follows.
  testkit::ChildProcess terminal;
  ASSERT_TRUE(mutter.startClient(terminal, {"weston-terminal", "--fullscreen"}, "terminal.log"));
  auto text = client.sweepForCursorImage(
      [&](const vela::CursorImage& image) { return image.cursorId != first->cursorId; }, answerWithin);
  ASSERT_TRUE(text) << terminal.log() << linesSoFar(*host);
  EXPECT_EQ(text->shape, vela::CursorShape::custom);  // mutter names no sprite
  terminal.stop();

  testkit::ChildProcess events;
  ASSERT_TRUE(mutter.startClient(events, {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "-b", "--width=1280",
                                          "--height=720"},
                                 "events.log"));
  // A click gives the window the keyboard; the a key goes until the window has it.
  ASSERT_TRUE(client.clickUntilKeysArrive(
      [&] { return testkit::westonPressedCharacters(events.log()).find(U'a') != std::u32string::npos; }, answerWithin))
      << events.log() << linesSoFar(*host);
  // Ł is Shift with AltGr on the Polish layout, ź AltGr; the emoji is on no key of it. The text comes
  // after every a on the same flow.
  client.sendText("Łódź x\U0001F600y");
  EXPECT_TRUE(testkit::westonTypedEventually(events, U"Łódź xy", answerWithin, [&] { client.sendKeepalive(); }))
      << testkit::westonKeysReport(events);
  EXPECT_TRUE(host->waitForLine("znaku U+1F600 nie ma w układzie klawiatury sesji (Polish)")) << host->output();

  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_TRUE(eventually([&] { return idleInhibitors() == 0; }, answerWithin)) << "the idle inhibitor outlived the client";
  // Mutter's virtual devices came new with the session: nothing released that it never pressed (the
  // clean baseline at the start, the releases at the end, just before the monitor went).
  EXPECT_EQ(endtoend::linesWith(mutter.logs(), "Received multiple virtual"), 0u) << mutter.logs();
}

// The scroll lines of gtk_scroll_log.py: GTK's smooth deltas, in its wheel steps of 10 pixels, added up
// (down positive), and the count of wheel steps of each source and stops.
struct GtkScrolls {
  double smoothPixels = 0;
  int smoothFromTouchpad = 0, smoothFromElsewhere = 0, stops = 0, wheelStepsDown = 0;
};
GtkScrolls gtkScrolls(const std::string& log) {
  GtkScrolls seen;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    double dx = 0, dy = 0;
    int stop = 0;
    char source[32] = {};
    if (std::sscanf(line.c_str(), "scroll smooth %lf %lf stop=%d source=%31s", &dx, &dy, &stop, source) == 4) {
      seen.smoothPixels += dy * 10;
      seen.stops += stop;
      (std::string(source) == "touchpad" ? seen.smoothFromTouchpad : seen.smoothFromElsewhere) += 1;
    } else if (line == "scroll down source=mouse") {
      seen.wheelStepsDown += 1;
    }
  }
  return seen;
}

// The calls of mutter's remote-desktop session that end a finger's scroll sequence (flags: finish and
// the finger source), as dbus-monitor prints them.
size_t scrollEndsSent(const std::string& monitorLog) {
  return endtoend::linesWith(monitorLog, "member=NotifyPointerAxis\n   double 0\n   double 0\n   uint32 5");
}

// A trackpad's scroll reaches a GTK application as smooth scrolling of a touchpad whose small steps add up
// to what the client sent, within a pixel (half pixels, a slow finger's 0.6 pixels, a momentum's dwindling
// tail), and each gesture's end (the finger's lift, the momentum's end) goes to mutter as the end of the
// scroll sequence, where a mutter that passes it on (from 48 on: 43 drops it in its virtual pointer)
// gives the application its scroll stop; a wheel's scroll arrives as wheel steps.
TEST_F(TavloHostOnMutter, ATrackpadsFineScrollAndItsEndAndAWheelsStepsReachAGtkApplication) {
  hosttest::HostTestClient client;
  std::string error;
  ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
  const auto [hello, videoConfig] = client.requestAdmission(1280, 720, answerWithin);
  ASSERT_TRUE(hello && hello->accepted && videoConfig) << linesSoFar(*host) << mutter.logs();
  testkit::ChildProcess monitor, gtk;
  ASSERT_TRUE(mutter.startClient(monitor,
                                 {"stdbuf", "-oL", "dbus-monitor", "--address", mutter.busAddress(),
                                  "type='method_call',interface='org.gnome.Mutter.RemoteDesktop.Session'"},
                                 "dbus-monitor.log"));
  ASSERT_TRUE(mutter.startClient(gtk,
                                 {"env", "GDK_BACKEND=wayland", "/usr/bin/python3",
                                  std::string(TAVLO_SOURCE_DIR) + "/tests/platform/gnome/gtk_scroll_log.py"},
                                 "gtk-scroll.log"));
  ASSERT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        client.sendPointerMove(0.5, 0.5);
        client.sendPointerMove(0.52, 0.5);
        // dbus-monitor counts the scroll ends: on a busy machine it may not yet be listening when the
        // window is, so both must have seen the moves before the first scroll goes.
        return gtk.log().find("motion") != std::string::npos &&
               monitor.log().find("NotifyPointerMotionAbsolute") != std::string::npos;
      },
      answerWithin))
      << gtk.log() << monitor.log() << linesSoFar(*host);

  using P = vela::ScrollPhase;
  using M = vela::MomentumPhase;
  const auto smooth = [](float down, P phase, M momentum = M::none) {
    return vela::ScrollEvent{0, -down, phase, momentum, true};
  };
  struct Gesture {
    const char* what;
    std::vector<vela::ScrollEvent> events;
  };
  std::vector<Gesture> gestures{{"20 × 2.5 px", {}}, {"40 × 0.6 px", {}}, {"a momentum's tail", {}}};
  for (int i = 0; i < 20; ++i) gestures[0].events.push_back(smooth(2.5f, i == 0 ? P::began : P::changed));
  for (int i = 0; i < 40; ++i) gestures[1].events.push_back(smooth(0.6f, i == 0 ? P::began : P::changed));
  gestures[2].events = {smooth(3, P::began), smooth(3, P::changed), smooth(0, P::ended), smooth(4, P::none, M::begin)};
  for (float step : {2.0f, 1.0f, 0.5f, 0.25f, 0.125f}) gestures[2].events.push_back(smooth(step, P::none, M::continue_));
  gestures[2].events.push_back(smooth(0.0625f, P::none, M::end));
  for (auto& gesture : gestures) {
    if (gesture.events.back().momentumPhase == M::none) gesture.events.push_back(smooth(0, P::ended));
  }

  double sent = 0;
  size_t ends = 0;
  for (const auto& gesture : gestures) {
    for (const auto& event : gesture.events) {
      client.sendScroll(event);
      sent -= event.deltaY;
      ends += event.phase == P::ended || event.momentumPhase == M::end;
    }
    EXPECT_TRUE(eventually(
        [&] {
          client.sendKeepalive();
          // Every event of the gesture, its momentum's tail of eighths and sixteenths of a pixel
          // included: what comes after is counted as the wheel's.
          return std::fabs(gtkScrolls(gtk.log()).smoothPixels - sent) <= 0.05;
        },
        answerWithin))
        << gesture.what << ": sent " << sent << " px, the application got " << gtkScrolls(gtk.log()).smoothPixels
        << "\n" << gtk.log();
    EXPECT_TRUE(eventually([&] { return scrollEndsSent(monitor.log()) == ends; }, answerWithin))
        << gesture.what << ": " << scrollEndsSent(monitor.log()) << " scroll ends of " << ends << "\n" << monitor.log();
  }
  std::printf("[figures] GNOME smooth scrolling: %.4f px sent, %.4f px reached GTK; %zu gesture ends sent, %d scroll "
              "stops reached GTK\n",
              sent, gtkScrolls(gtk.log()).smoothPixels, ends, gtkScrolls(gtk.log()).stops);
  EXPECT_EQ(gtkScrolls(gtk.log()).smoothFromElsewhere, 0) << gtk.log();

  // Three wheel clicks down: wheel steps, not a touchpad's scroll.
  const int touchpadBefore = gtkScrolls(gtk.log()).smoothFromTouchpad;
  for (int i = 0; i < 3; ++i) client.sendScroll(vela::ScrollEvent{0, -40});
  EXPECT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        return gtkScrolls(gtk.log()).wheelStepsDown == 3;
      },
      answerWithin))
      << gtk.log();
  EXPECT_EQ(gtkScrolls(gtk.log()).smoothFromTouchpad, touchpadBefore) << gtk.log();
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
}

// Clicks at rest, 30 ms after a move and right behind it reach a GTK application, the press after a move
// once mutter has taken the move: its sign is watched from the moment the move went, not from the press. The times from
// the client's press to the application's are printed (figures, not bounds: the machine may be busy).
TEST_F(TavloHostOnMutter, ClicksAtRestAfterAMoveAndRightBehindItReachAGtkApplication) {
  hosttest::HostTestClient client;
  std::string error;
  ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
  const auto [hello, videoConfig] = client.requestAdmission(1280, 720, answerWithin);
  ASSERT_TRUE(hello && hello->accepted && videoConfig) << linesSoFar(*host) << mutter.logs();
  testkit::ChildProcess gtk;
  ASSERT_TRUE(mutter.startClient(gtk,
                                 {"env", "GDK_BACKEND=wayland", "/usr/bin/python3",
                                  std::string(TAVLO_SOURCE_DIR) + "/tests/platform/gnome/gtk_scroll_log.py"},
                                 "gtk-clicks.log"));
  ASSERT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        client.sendPointerMove(0.5, 0.5);
        client.sendPointerMove(0.52, 0.5);
        return gtk.log().find("motion") != std::string::npos;
      },
      answerWithin))
      << gtk.log() << linesSoFar(*host);
  // When GTK handed over its presses (CLOCK_MONOTONIC, µs). The window hears each event twice (a press,
  // another press, a release, another): a press counts when the button was up.
  const auto pressesSeen = [&] {
    std::vector<uint64_t> at;
    std::istringstream lines(gtk.log());
    bool down = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("button press 1 at=", 0) == 0 && !std::exchange(down, true)) {
        at.push_back(std::stoull(line.substr(18)));
      }
      if (line.rfind("button release 1", 0) == 0) down = false;
    }
    return at;
  };
  // Clicks `after` a move, each at a place of its own, and prints the times from the client's press to the
  // application's.
  size_t clicks = 0;
  const auto clickAfterMoves = [&](std::chrono::milliseconds after, int count) -> void {
    std::vector<double> latenciesMs;
    for (int i = 0; i < count; ++i, ++clicks) {
      const double x = 0.3 + 0.02 * double(clicks % 20), y = 0.4 + 0.01 * double(clicks % 20);
      client.sendKeepalive();
      client.sendPointerMove(x, y);
      std::this_thread::sleep_for(after);
      const uint64_t pressedAt = SteadyClock::shared().nowUs();
      client.sendPointerButton(x, y, true);
      client.sendPointerButton(x, y, false);
      if (!eventually([&] { return pressesSeen().size() == clicks + 1; }, answerWithin)) {
        ADD_FAILURE() << "the click never reached the application\n" << gtk.log();
        break;
      }
      latenciesMs.push_back(double(pressesSeen().back() - pressedAt) / 1000);
      std::this_thread::sleep_for(200ms);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    if (latenciesMs.empty()) latenciesMs.push_back(0);
    std::printf("[figures] GNOME click %d ms after a move to a GTK application: median %.1f ms (%.1f–%.1f ms, %zu "
                "clicks)\n",
                int(after.count()), latenciesMs[latenciesMs.size() / 2], latenciesMs.front(), latenciesMs.back(),
                latenciesMs.size());
  };
  clickAfterMoves(400ms, 7);
  clickAfterMoves(30ms, 15);
  clickAfterMoves(0ms, 15);
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
}

// A client that vanishes (its connection gone without a goodbye, here from the background, so no engines
// are parked) and comes back within the warm reserve's time gets its virtual monitor back, at
// its new size, instead of a new one: mutter 43 keeps memory for every monitor it made. The stand-in
// stays off meanwhile; the goodbye of the returned client puts the layout back.
TEST_F(TavloHostOnMutter, AClientThatVanishesAndComesBackGetsItsMonitorBack) {
  const auto monitorsMade = [&] { return endtoend::linesWith(mutter.logs(), "Added virtual monitor"); };
  const auto ours = [&] {
    const auto layout = layoutOf(*config);
    return layout.size() == 1 && layout.front().primary && layout.front().connector != original.front().connector
               ? layout.front().connector
               : std::string();
  };
  std::string connector;
  {
    hosttest::HostTestClient client;
    std::string error;
    ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
    client.sendHello(1280, 720);
    auto hello = client.nextControl<vela::HostHello>(answerWithin);
    ASSERT_TRUE(hello && hello->accepted) << linesSoFar(*host);
    EXPECT_TRUE(eventually([&] { return !(connector = ours()).empty(); }, answerWithin)) << describe(layoutOf(*config));
    client.sendControl(vela::ClientStateMessage{vela::ClientStateMessage::State::background, true});
    ASSERT_TRUE(host->waitForLine("stan klienta: background")) << host->output();
    client.close();
  }
  ASSERT_TRUE(host->waitForLine("wirtualny ekran czeka na powrót klienta")) << host->output();
  ASSERT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_EQ(ours(), connector) << "the monitor waits, the stand-in stays off";

  hosttest::HostTestClient client;
  std::string error;
  ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
  const auto [hello, videoConfig] = client.requestAdmission(1600, 1024, answerWithin);
  ASSERT_TRUE(hello && hello->accepted && videoConfig) << linesSoFar(*host);
  EXPECT_TRUE(eventually(
      [&] {
        const auto state = config->state(true);
        const MutterMonitor* shown = state.monitor(connector);
        return ours() == connector && shown && shown->currentMode() && shown->currentMode()->width == 1600;
      },
      answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  EXPECT_EQ(monitorsMade(), 2u) << mutter.logs();  // the stand-in and the one monitor of the host's
  client.sendBye();
  client.close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, answerWithin))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
}

// A host started before mutter (at login, or restarted while the shell starts) follows mutter's names
// on the session bus from the start: a hello before mutter is there is answered with a refusal, and once
// mutter is on the bus the next hello streams from it, without a restart of the host, and its text is
// typed through the new compositor's keymap.
TEST(TavloHostBeforeMutter, ServesOnceMutterIsOnTheBus) {
  testkit::TempDir home;
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.startStack()) << mutter.failureText();
  const uint16_t base = freeBlock();
  ASSERT_NE(base, 0);
  const std::optional<Bytes> key = endtoend::shownKey(home.path());
  ASSERT_TRUE(key) << "tavlo-host --show-key printed no key";
  HostProcess host(home.path(), {"--port", std::to_string(base), "--no-ui"}, mutter.sessionProgramEnvironment());
  ASSERT_TRUE(host.waitForLine(endtoend::listeningLine)) << host.output();
  EXPECT_NE(host.output().find("mutter's screen cast is not on the session bus yet"), std::string::npos)
      << host.output();
  EXPECT_EQ(host.output().find("clients are refused"), std::string::npos) << host.output();
  EXPECT_EQ(host.output().find("the clipboard is not shared"), std::string::npos) << host.output();
  {
    // No mutter yet: the hello gets its answer, a refusal, rather than a bare close.
    hosttest::HostTestClient early;
    std::string error;
    ASSERT_TRUE(early.connect(base, *key, &error)) << error << "\n" << host.output();
    early.sendHello(1280, 720);
    const auto hello = early.nextControl<vela::HostHello>(answerWithin);
    ASSERT_TRUE(hello) << linesSoFar(host);
    EXPECT_FALSE(hello->accepted);
  }

  ASSERT_TRUE(mutter.launch({"mutter", "--headless", "--wayland", "--no-x11",
                             "--wayland-display=" + mutter.waylandDisplay(), "--virtual-monitor", "1024x768"},
                            "mutter.log"))
      << mutter.failureText();
  hosttest::HostTestClient client;
  std::string error;
  ASSERT_TRUE(client.connect(base, *key, &error)) << error << "\n" << host.output();
  const auto [hello, videoConfig] = client.requestAdmission(1280, 720, answerWithin);
  ASSERT_TRUE(hello && hello->accepted && videoConfig) << linesSoFar(host) << mutter.logs();
  EXPECT_EQ(videoConfig->codedPxW, 1280);
  auto decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
  ASSERT_NE(decoder, nullptr);
  testkit::ChildProcess animation;  // the damage the stream needs
  ASSERT_TRUE(mutter.startClient(animation, {"weston-simple-shm"}, "simple-shm.log"));
  const auto streamEnd = std::chrono::steady_clock::now() + answerWithin;
  const auto [pictures, failures] = client.decodePictures(
      *decoder, 1280, 720, [&](int sofar) { return sofar < 1 && std::chrono::steady_clock::now() < streamEnd; });
  EXPECT_GE(pictures, 1) << linesSoFar(host);
  EXPECT_EQ(failures, 0);
  // Text is typed through the keymap of the compositor that came after the host: a character on no
  // key of it is said to be so (without a keymap, every character would go as a keysym).
  client.sendText("\U0001F600");
  EXPECT_TRUE(host.waitForLine("znaku U+1F600 nie ma w układzie klawiatury sesji")) << host.output();
  client.sendBye();
  client.close();
  EXPECT_TRUE(host.waitForLine("gotowy na kolejnego klienta")) << host.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.exitStatus(), 0) << host.output();
}

}  // namespace
}  // namespace tavlo
