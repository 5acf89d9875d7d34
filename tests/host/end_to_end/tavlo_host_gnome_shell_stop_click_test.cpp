// The user's "Stop" clicked through the client's own pointer: with the physical monitors off, the top
// bar and its screen-sharing indicator are on the client's monitor, so the client is who sees and
// clicks it. The shell stops the session inside the dispatch of that press, and mutter removes the
// session's monitor there and then. Round after round the client clicks the indicator as a hand does:
// a still click, a click while the pointer sweeps along the top bar, a click and the pointer moving away,
// a press held through a few moves; with the host's tray on the desktop and with --no-ui. Every round
// ends the session in order (the goodbye, the user's layout back), and the shell lives through all of
// them without a critical in its log. A shell that dies is counted and started again, so that a case
// tells how many of its clicks went wrong; TAVLO_STOP_CLICKS sets the clicks of each case.
//
// The same on a shell starved as a CPU quota starves it, drawing less often than every 200 ms, where a
// press that came behind an untaken motion is handled inside the monitor's frame: a 120 Hz pointer (four
// samples a batch, a batch every 33 ms) sweeping along the top bar and a pencil's taps;
// TAVLO_STARVED_STOP_CLICKS sets the clicks of each of those cases.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"
#include "tests/host/end_to_end/shell_starver.hpp"
#include "tests/testkit/child_process.hpp"

namespace tavlo {
namespace {

using endtoend::describe;
using endtoend::eventually;
using endtoend::hostAnswerBound;
using endtoend::layoutOf;
using endtoend::linesSoFar;
using testkit::HeadlessGnomeShell;

// The ways a hand clicks the indicator (sweep120: a pointer sampled at 120 Hz, sent four samples a batch;
// pencil: a pencil's tap).
enum class Way { still, sweep, moveAway, drag, sweep120, pencil };
// The host with its tray in the top bar (Qt on Xwayland, the AppIndicator extension on), or --no-ui.
enum class Ui { tray, none };

const char* nameOf(Way way) {
  static const char* const names[] = {"Still", "Sweep", "MoveAway", "Drag", "Sweep120Hz", "PencilTap"};
  return names[static_cast<int>(way)];
}
const char* nameOf(Ui ui) { return ui == Ui::tray ? "WithTheTray" : "WithoutUi"; }
// For GoogleTest's names of the cases.
void PrintTo(Way way, std::ostream* out) { *out << nameOf(way); }
void PrintTo(Ui ui, std::ostream* out) { *out << nameOf(ui); }
// The shell as it runs, or starved: it runs 30 ms of every 280 (SIGSTOP the rest, as a CPU quota stops it).
enum class Shell { free, starved };
void PrintTo(Shell shell, std::ostream* out) { *out << (shell == Shell::starved ? "Starved" : "Free"); }

// Clicks in each case: as many as TAVLO_STOP_CLICKS (on a starved shell TAVLO_STARVED_STOP_CLICKS) asks, else
// thirteen (the four ways and the two kinds of host make eight cases: 26 clicks of each way, 104 in all), and
// on a starved shell five (a click takes about 7 s there on a loaded machine: the four cases in about 3 min).
int clicksPerCase(Shell shell) {
  const char* text = std::getenv(shell == Shell::starved ? "TAVLO_STARVED_STOP_CLICKS" : "TAVLO_STOP_CLICKS");
  const long clicks = text ? std::strtol(text, nullptr, 10) : 0;
  return clicks > 0 ? static_cast<int>(clicks) : shell == Shell::starved ? 5 : 13;
}

// How long a starved shell stays starved after a click at most.
constexpr std::chrono::seconds kStarvedAtMost{15};

// A pixel of the client's monitor, as a fraction of its width and height.
constexpr double kPixelX = 1.0 / 1280, kPixelY = 1.0 / 720;

void pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// What the shell's log showed since a place in it.
struct Complaints {
  int crashSigns = 0;  // GLib's lines of an object used after it was freed
  int criticals = 0;   // every other critical
  std::string lines;
};

class GnomeShellStopClickedByTheClient : public endtoend::GnomeShellHostTest,
                                         public ::testing::WithParamInterface<std::tuple<Way, Ui, Shell>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_NO_FATAL_FAILURE(startTheHost());
  }

  void startTheHost() {
    if (std::get<1>(GetParam()) == Ui::none) {
      ASSERT_NO_FATAL_FAILURE(startHost({}, {"--no-ui"}));
      return;
    }
    ASSERT_TRUE(shell.enableExtension(HeadlessGnomeShell::appIndicatorExtension)) << shell.logs();
    ASSERT_NO_FATAL_FAILURE(startHost({{"QT_QPA_PLATFORM", "xcb"}}));
  }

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

  // The current shell's log lines after its first `from` characters that carry one of GLib's complaints.
  Complaints complaintsSince(size_t from) const {
    const std::string log = testkit::readTextFile(shell.shellLog());
    std::istringstream lines(log.size() > from ? log.substr(from) : std::string());
    Complaints found;
    for (std::string line; std::getline(lines, line);) {
      const bool sign = line.find("g_object_ref") != std::string::npos ||
                        line.find("invalid unclassed pointer") != std::string::npos ||
                        line.find("invalid cast") != std::string::npos;
      if (!sign && line.find("CRITICAL") == std::string::npos) continue;
      ++(sign ? found.crashSigns : found.criticals);
      found.lines += line + "\n";
    }
    return found;
  }

  // The client's pointer clicks the indicator at (x, y) in this case's way.
  void click(hosttest::HostTestClient& client, double x, double y) {
    switch (std::get<0>(GetParam())) {
      case Way::still:
        client.sendPointerMove(x, y);
        client.sendPointerButton(x, y, true);
        client.sendPointerButton(x, y, false);
        return;
      case Way::sweep:
        // Along the top bar, 2 pixels every 10 ms, the button pressed over the indicator's middle and
        // released three moves later.
        for (int step = -20; step <= 20; ++step) {
          const double at = x + step * 2 * kPixelX;
          client.sendPointerMove(at, y);
          if (step == 0) client.sendPointerButton(at, y, true);
          if (step == 3) client.sendPointerButton(at, y, false);
          pause(10);
        }
        return;
      case Way::moveAway:
        client.sendPointerMove(x, y);
        client.sendPointerButton(x, y, true);
        client.sendPointerButton(x, y, false);
        for (int step = 1; step <= 10; ++step) {
          pause(20);
          client.sendPointerMove(x + step * 3 * kPixelX, y + step * kPixelY);
        }
        return;
      case Way::drag:
        client.sendPointerMove(x, y);
        client.sendPointerButton(x, y, true);
        for (int step = 1; step <= 3; ++step) {
          pause(10);
          client.sendPointerMove(x + step * 2 * kPixelX, y);
        }
        client.sendPointerButton(x + 6 * kPixelX, y, false);
        return;
      case Way::sweep120:
        // Along the top bar, a pixel every 8.3 ms in batches of four every 33 ms, the button pressed over
        // the indicator's middle after the batch that reached it and released two batches later.
        for (int batch = -6; batch <= 6; ++batch) {
          std::vector<std::pair<double, double>> samples;
          for (int sample = 1; sample <= 4; ++sample) samples.emplace_back(x + (batch * 4 + sample - 4) * kPixelX, y);
          client.sendPointerMoves(samples, 8333);
          const double at = samples.back().first;
          if (batch == 0) client.sendPointerButton(at, y, true);
          if (batch == 2) client.sendPointerButton(at, y, false);
          pause(33);
        }
        return;
      case Way::pencil:
        client.sendPencilTouch(x, y, true);
        pause(60);
        client.sendPencilTouch(x, y, false);
        return;
    }
  }

  // After a shell that died: a new one, and a new host where the old one went with it (its tray's X
  // display was the dead shell's Xwayland).
  void startAgainAfterACrash() {
    ASSERT_TRUE(shell.restart(SIGKILL)) << shell.failureText();
    if (host->exitedStatus()) {
      ASSERT_NO_FATAL_FAILURE(startTheHost());
    }
    ASSERT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << describe(layoutOf(*config));
  }

  // Whether the shell died of the click: it crashes within a moment (in a frame right after it), while
  // the host gives the user's layout back; a host with its tray on the shell's Xwayland ends with it.
  bool shellDied() {
    eventually([&] { return !shell.shellRunning() || host->exitedStatus() || layoutOf(*config) == original; },
               hostAnswerBound);
    if (host->exitedStatus()) eventually([&] { return !shell.shellRunning(); }, std::chrono::seconds(10));
    return !shell.shellRunning();
  }

  // What the clicks of a case did.
  struct Tally {
    int crashes = 0, missed = 0, signedClicks = 0;
    int late = 0;  // clicks that stopped the session only once a starved shell ran freely again
    Complaints complaints;
  };

  // One round: a client streams, clicks the indicator in this case's way, and hears its goodbye.
  void clickOnce(Tally& tally) {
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

    const size_t logBefore = testkit::readTextFile(shell.shellLog()).size();
    auto& client = *admitted.client;
    std::optional<endtoend::ShellStarver> starver;
    if (std::get<2>(GetParam()) == Shell::starved) starver.emplace(shell, std::chrono::milliseconds(250),
                                                                 std::chrono::milliseconds(30));
    click(client, middle->first, middle->second);
    // The host's "ready for the next client" line is budgeted (a few per ten seconds, as anyone can make
    // a session end): the next round's client dials again while the host still ends this session.
    // A press waits for mutter's sign that it took the motion before it, which a starved shell may not
    // give for a long while: after kStarvedAtMost the shell runs freely again, and the press still stops
    // the session, late.
    bool stopped = client.nextControl<vela::Bye>(starver ? kStarvedAtMost : hostAnswerBound).has_value();
    if (!stopped && starver) {
      starver.reset();
      stopped = client.nextControl<vela::Bye>(hostAnswerBound).has_value();
      tally.late += stopped;
    }
    starver.reset();
    if (!stopped) {
      ++tally.missed;
      ADD_FAILURE() << "the click did not stop the session\n" << linesSoFar(*host);
      client.sendBye();
    }
    client.close();
    const bool died = shellDied();
    const Complaints found = complaintsSince(logBefore);
    tally.complaints.crashSigns += found.crashSigns;
    tally.complaints.criticals += found.criticals;
    tally.complaints.lines += found.lines;
    if (found.crashSigns > 0) ++tally.signedClicks;
    if (died) {
      ++tally.crashes;
      ADD_FAILURE() << "the shell ended at the click\n" << found.lines;
      ASSERT_NO_FATAL_FAILURE(startAgainAfterACrash());
      return;
    }
    EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
        << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  }
};

TEST_P(GnomeShellStopClickedByTheClient, EveryClickOnTheIndicatorsStopEndsTheSessionAndTheShellLivesWithoutACritical) {
  const int clicks = clicksPerCase(std::get<2>(GetParam()));
  Tally tally;
  for (int round = 1; round <= clicks; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(clickOnce(tally));
  }
  const Complaints& complaints = tally.complaints;
  std::cout << "[ tally    ] " << clicks << " clicks: " << tally.crashes << " shell crashes, " << tally.signedClicks
            << " clicks with lines of freed objects (" << complaints.crashSigns << " lines), "
            << complaints.criticals << " other criticals, " << tally.missed << " clicks that stopped nothing, "
            << tally.late << " that stopped it only once the starved shell ran freely" << std::endl;
  EXPECT_EQ(tally.crashes, 0);
  EXPECT_EQ(tally.missed, 0);
  EXPECT_EQ(complaints.crashSigns, 0) << complaints.lines;
  EXPECT_EQ(complaints.criticals, 0) << complaints.lines;
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Way, Ui, Shell>>& info) {
  return std::string(nameOf(std::get<0>(info.param))) + nameOf(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Shell::starved ? "OnAStarvedShell" : "");
}

#ifndef TAVLO_STARVED_SHELL_CASES
INSTANTIATE_TEST_SUITE_P(Ways, GnomeShellStopClickedByTheClient,
                         ::testing::Combine(::testing::Values(Way::still, Way::sweep, Way::moveAway, Way::drag),
                                            ::testing::Values(Ui::tray, Ui::none), ::testing::Values(Shell::free)),
                         caseName);
#else
// A program of their own, whose cases run one at a time: each starves its shell, which loads the machine.
INSTANTIATE_TEST_SUITE_P(StarvedShell, GnomeShellStopClickedByTheClient,
                         ::testing::Combine(::testing::Values(Way::sweep120, Way::pencil),
                                            ::testing::Values(Ui::tray, Ui::none), ::testing::Values(Shell::starved)),
                         caseName);
#endif

}  // namespace
}  // namespace tavlo
