// The user's "Stop" clicked through the client's own pointer: with the physical monitors off, the top
// bar and its screen-sharing indicator are on the client's monitor, so the client is who sees and
// clicks it. The shell stops the session inside the dispatch of that press, and mutter removes the
// session's monitor there and then. Round after round the client moves its pointer onto the indicator
// and clicks; every round ends the session in order (the goodbye, the host ready again), and the shell
// lives through all of them without a critical in its log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"
#include "tests/testkit/child_process.hpp"

namespace tavlo {
namespace {

using endtoend::describe;
using endtoend::eventually;
using endtoend::hostAnswerBound;
using endtoend::layoutOf;
using endtoend::linesSoFar;

constexpr int kRounds = 20;

class GnomeShellStopClickedByTheClient : public endtoend::GnomeShellHostTest {
 protected:
  // The middle of the sharing indicator as a fraction of the primary monitor (the client's), once the
  // indicator shows; none while it does not.
  std::optional<std::pair<double, double>> indicatorMiddle() {
    const auto answer = shell.eval(
        "(() => { const a = Main.panel.statusArea.screenSharing; if (!a.visible || !a.mapped) return ''; "
        "const [x, y] = a.get_transformed_position(); const [w, h] = a.get_transformed_size(); "
        "const m = Main.layoutManager.primaryMonitor; "
        "return `${(x - m.x + w / 2) / m.width} ${(y - m.y + h / 2) / m.height}`; })()");
    if (!answer || answer->size() < 3) return std::nullopt;
    std::istringstream text(answer->substr(1, answer->size() - 2));
    double x = -1, y = -1;
    text >> x >> y;
    if (x <= 0 || x >= 1 || y <= 0 || y >= 1) return std::nullopt;
    return std::make_pair(x, y);
  }

  // The shell's log lines after its first `from` characters that carry one of GLib's complaints.
  std::string complaintsSince(size_t from) const {
    const std::string log = testkit::readTextFile(shell.directory() / "gnome-shell.log");
    std::istringstream lines(log.size() > from ? log.substr(from) : std::string());
    std::string line, found;
    while (std::getline(lines, line)) {
      if (line.find("CRITICAL") != std::string::npos || line.find("invalid unclassed pointer") != std::string::npos ||
          line.find("invalid cast") != std::string::npos) {
        found += line + "\n";
      }
    }
    return found;
  }
};

TEST_F(GnomeShellStopClickedByTheClient, EveryClickOnTheIndicatorsStopEndsTheSessionAndTheShellLivesWithoutACritical) {
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Admitted admitted;
    ASSERT_NO_FATAL_FAILURE(stream(admitted, clientWidth, clientHeight));
    ASSERT_NO_FATAL_FAILURE(awaitVirtualMonitorAlone(admitted));
    std::optional<std::pair<double, double>> middle;
    ASSERT_TRUE(eventually(
        [&] {
          admitted.client->sendKeepalive();
          return (middle = indicatorMiddle()).has_value();
        },
        hostAnswerBound))
        << "the top bar shows no sharing indicator on the client's monitor";

    // As a user's client does: the pointer goes there, then the button goes down and up.
    const size_t logBefore = testkit::readTextFile(shell.directory() / "gnome-shell.log").size();
    auto& client = *admitted.client;
    client.sendPointerMove(middle->first, middle->second);
    client.sendPointerButton(middle->first, middle->second, true);
    client.sendPointerButton(middle->first, middle->second, false);

    // The host's "ready for the next client" line is budgeted (a few per ten seconds, as anyone can make
    // a session end): the next round's client dials again while the host still ends this session.
    EXPECT_TRUE(client.nextControl<vela::Bye>(hostAnswerBound).has_value()) << linesSoFar(*host);
    client.close();
    ASSERT_TRUE(shell.shellRunning()) << "the shell ended at the click\n" << shell.logs();
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
    ASSERT_EQ(complaintsSince(logBefore), "") << shell.logs();
  }
}

}  // namespace
}  // namespace tavlo
