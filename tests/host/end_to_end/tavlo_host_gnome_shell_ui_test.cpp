// The built host's tray inside GNOME Shell: its Qt runs on xcb over the shell's Xwayland, where the
// floating panels can stand at the screen's edges, and it lives through the client's rotations and
// resizes and a second client's takeover at another size (Qt 6.4's wayland platform crashed the host on
// them). Where no X display answers it runs without a tray and says why, instead of aborting inside Qt
// or crashing later; a host started before the shell gets its tray once the shell's Xwayland runs. When
// the shell goes, the client hears goodbye: with the tray, Xwayland's end ends the host in order with a
// status of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>

#include "host/app/host_options.hpp"
#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::hostAnswerBound;
using endtoend::linesSoFar;
using endtoend::linesWith;

class GnomeShellTray : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startShell()); }

  // The host as a login unit starts it before Xwayland is there: no DISPLAY, no XAUTHORITY.
  std::vector<std::pair<std::string, std::string>> withoutX(const std::string& qtPlatform) const {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto& entry : hostEnvironment(qtPlatform)) {
      if (entry.first != "DISPLAY" && entry.first != "XAUTHORITY") env.push_back(std::move(entry));
    }
    return env;
  }

  // The client turns its panel and resizes its window `changes` times while it streams, each change
  // another mode of the virtual monitor (made anew or switched in place), the host alive after each.
  void turnAndResize(Admitted& admitted, int changes) {
    struct Size {
      uint16_t width, height;
    };
    constexpr Size sizes[] = {{1200, 1920}, {1920, 1200}, {1600, 1000}, {1000, 1600}, {1280, 720}};
    admitted.client->startKeepalive();
    for (int change = 0; change < changes; ++change) {
      const Size size = sizes[change % std::size(sizes)];
      const uint16_t generation = static_cast<uint16_t>(change + 2);
      admitted.client->sendControl(vela::ResizeRequest{static_cast<uint32_t>(generation), size.width, size.height, 200, 60});
      ASSERT_TRUE(host->waitForLine("✅ rekonfiguracja gen " + std::to_string(generation) + ": " +
                                    std::to_string(size.width) + "×" + std::to_string(size.height)))
          << "change " << change + 1 << ": " << linesSoFar(*host) << shell.logs();
      ASSERT_FALSE(host->exitedStatus()) << "change " << change + 1 << ": " << host->output();
    }
  }

  // The client's goodbye arrives (every other record before it skipped).
  void expectGoodbye(Admitted& admitted) {
    EXPECT_TRUE(admitted.client->nextControl<vela::Bye>(hostAnswerBound)) << linesSoFar(*host);
    admitted.client->close();
  }
};

TEST_F(GnomeShellTray, OnXwaylandTheTrayRunsOnXcbThroughRotationsResizesAndATakeoverAndTheShellsEndSaysGoodbye) {
  ASSERT_NO_FATAL_FAILURE(startHostProcess({"--port", std::to_string(base = freeBlock())}, hostEnvironment("")));
  EXPECT_TRUE(host->printedOrWaitFor("the tray runs on Qt's xcb platform")) << host->output();

  Admitted first;
  ASSERT_NO_FATAL_FAILURE(admit(first, 1920, 1200));
  awaitVirtualMonitorAlone(first);
  // Each new size makes mutter lay its monitors out on its own twice (the stand-in monitor lit again: at
  // once, and when it rebuilds its virtual monitors) before the host's layout is back, once; a third
  // would be mutter going back to its own layout after the host's. Every layout that lights the
  // stand-in monitor again is one it goes from once more, and the shell, if it drew it meanwhile, lays
  // out a background for a monitor gone (criticals in the journal).
  const auto litLayouts = [&] { return shell.eval("globalThis.tavloLitLayouts ?? 0").value_or("?"); };
  ASSERT_EQ(shell.eval("global.backend.get_monitor_manager().connect('monitors-changed', () => { "
                       "if (global.display.get_n_monitors() > 1) globalThis.tavloLitLayouts = "
                       "(globalThis.tavloLitLayouts ?? 0) + 1; }) > 0"),
            "true");
  const size_t criticalsBefore = linesWith(shell.logs(), "meta_display_get_monitor_geometry: assertion");
  constexpr int kChanges = 20;
  ASSERT_NO_FATAL_FAILURE(turnAndResize(first, kChanges));
  const int lit = std::stoi(litLayouts());
  std::cout << "layouts with the stand-in monitor lit in " << kChanges << " rotations and resizes: " << lit << "; criticals "
            << linesWith(shell.logs(), "meta_display_get_monitor_geometry: assertion") - criticalsBefore << "\n";
  EXPECT_LE(lit, 2 * kChanges) << "mutter went back to its own layout after the host's\n" << shell.logs();
  // A second client takes over at another size: the virtual monitor is made anew for it.
  Admitted second;
  ASSERT_NO_FATAL_FAILURE(stream(second, clientWidth, clientHeight));
  // It keeps its session alive, as a client does, until the shell goes.
  second.client->startKeepalive();
  ASSERT_FALSE(host->exitedStatus()) << host->output();
  first.client->close();

  // The shell crashes, Xwayland with it: the client hears goodbye, and the host ends in order with a
  // status of its own.
  shell.endShell(SIGKILL);
  expectGoodbye(second);
  EXPECT_EQ(host->exitStatus(), HostExitCode::windowSystemGone) << host->output();
}

TEST_F(GnomeShellTray, AHostStartedBeforeTheShellRunsWithoutATrayUntilXwaylandThenGetsItAndTheShellsEndSaysGoodbye) {
  // The host as a login unit starts it at login, before the shell and its Xwayland: no DISPLAY, no
  // XAUTHORITY, and no X server anywhere yet.
  shell.endShell();
  ASSERT_NO_FATAL_FAILURE(startHostProcess({"--port", std::to_string(base = freeBlock())}, withoutX("")));
  // Qt 6.4's wayland platform would crash at the virtual monitor's first change.
  EXPECT_TRUE(host->printedOrWaitFor("bez ikony w zasobniku")) << host->output();
  EXPECT_TRUE(host->printedOrWaitFor("Qt 6.5")) << host->output();
  EXPECT_EQ(host->output().find("the tray runs on"), std::string::npos) << host->output();

  // The shell comes with its Xwayland: the tray follows within seconds, on xcb.
  using std::chrono::milliseconds;
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell.relaunch()) << shell.failureText();
  const auto shellUp = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->printedOrWaitFor("ikona w zasobniku startuje")) << linesSoFar(*host) << shell.logs();
  const auto trayAt = std::chrono::steady_clock::now();
  std::cout << "the shell took " << std::chrono::duration_cast<milliseconds>(shellUp - launched).count()
            << " ms to start; the tray came " << std::chrono::duration_cast<milliseconds>(trayAt - launched).count()
            << " ms after its launch\n";
  EXPECT_LT(trayAt - shellUp, std::chrono::seconds(5));
  EXPECT_TRUE(host->printedOrWaitFor("the tray runs on Qt's xcb platform")) << host->output();
  // A new device is asked about in the tray from now on, not only admitted from a terminal.
  {
    hosttest::HostTestClient stranger;
    stranger.setDevice("6A4CBE8B-5F7D-40DE-A1C6-AD9F8C7B6A5F", "Stranger's phone");
    std::string why;
    ASSERT_TRUE(connect(stranger, why)) << why;
    stranger.sendHello(1280, 720);
    const auto answer = stranger.nextControl<vela::HostHello>(hostAnswerBound);
    ASSERT_TRUE(answer) << linesSoFar(*host);
    EXPECT_FALSE(answer->accepted);
    EXPECT_TRUE(host->printedOrWaitFor("— odmawiam; pytam użytkownika; ")) << host->output();
  }

  Admitted client;
  ASSERT_NO_FATAL_FAILURE(admit(client, 1920, 1200));
  awaitVirtualMonitorAlone(client);
  ASSERT_NO_FATAL_FAILURE(turnAndResize(client, 5));
  // With the tray on Xwayland, the shell's end ends the host in order after the client's goodbye.
  shell.endShell(SIGKILL);
  expectGoodbye(client);
  EXPECT_EQ(host->exitStatus(), HostExitCode::windowSystemGone) << host->output();
}

TEST_F(GnomeShellTray, WithoutAnyQtPlatformThatCanStartTheHostRunsWithoutATrayAndSaysSo) {
  // The user asked for Qt's wayland platform alone, which Qt 6.4 cannot keep on GNOME: no tray, also
  // with the shell's Xwayland there.
  ASSERT_NO_FATAL_FAILURE(startHostProcess({"--port", std::to_string(base = freeBlock())}, withoutX("wayland")));
  EXPECT_TRUE(host->printedOrWaitFor("bez ikony w zasobniku")) << host->output();
  Admitted client;
  ASSERT_NO_FATAL_FAILURE(admit(client, clientWidth, clientHeight));
  leave(client);
  EXPECT_EQ(host->output().find("the tray runs on"), std::string::npos) << host->output();
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << linesSoFar(*host);
}

}  // namespace
}  // namespace tavlo
