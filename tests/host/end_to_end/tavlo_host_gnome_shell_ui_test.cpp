// The built host's tray inside GNOME Shell: its Qt runs on the shell's Wayland display, so it needs no
// X server (a login unit may start it before Xwayland, or without XAUTHORITY) and never goes down with
// Xwayland; without any Qt platform that can start it runs without a tray and says so, instead of
// aborting inside Qt; and when the shell itself goes, it ends in order instead of aborting.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "host/app/host_options.hpp"
#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using endtoend::linesSoFar;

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
};

TEST_F(GnomeShellTray, WithoutAnXServerTheTrayRunsOnWaylandAndTheHostEndsInOrderWhenTheShellGoes) {
  ASSERT_NO_FATAL_FAILURE(startHostProcess({"--port", std::to_string(base = freeBlock())}, withoutX("")));
  EXPECT_NE(host->output().find("the tray runs on Qt's wayland platform"), std::string::npos) << host->output();

  Admitted client;
  ASSERT_NO_FATAL_FAILURE(admit(client, clientWidth, clientHeight));
  // The shell crashes: the tray's display is gone. The host ends in order, with a status of its own.
  shell.endShell(SIGKILL);
  EXPECT_EQ(host->exitStatus(), HostExitCode::windowSystemGone) << host->output();
  client.client->close();
}

TEST_F(GnomeShellTray, WithoutAnyQtPlatformThatCanStartTheHostRunsWithoutATrayAndSaysSo) {
  // The user asked for xcb, and no X server answers.
  ASSERT_NO_FATAL_FAILURE(startHostProcess({"--port", std::to_string(base = freeBlock())}, withoutX("xcb")));
  EXPECT_TRUE(host->printedOrWaitFor("bez ikony w zasobniku")) << host->output();
  Admitted client;
  ASSERT_NO_FATAL_FAILURE(admit(client, clientWidth, clientHeight));
  leave(client);
  host->signal(SIGTERM);
  EXPECT_EQ(host->exitStatus(), 0) << linesSoFar(*host);
}

}  // namespace
}  // namespace tavlo
