// The strokes of the client's pointer inside a private headless GNOME Shell starved as a CPU quota
// starves it (it draws less often than every 200 ms): a press, 40 moves 16 ms apart and a release, as a
// drawn line or a dragged selection is made. What the built host sends mutter (dbus-monitor between the
// two) holds every move of each stroke between its press and its release, in order: none left out while
// the press waits for the shell to take the motion before it, none before the press or after the
// release (a motion sent again at its place, as a nudge, counts once). TAVLO_STROKES sets the number of
// strokes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"
#include "tests/host/end_to_end/shell_starver.hpp"
#include "tests/testkit/child_process.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::eventually;
using endtoend::linesSoFar;

int strokes() {
  const char* text = std::getenv("TAVLO_STROKES");
  const long count = text ? std::strtol(text, nullptr, 10) : 0;
  return count > 0 ? static_cast<int>(count) : 10;
}

constexpr int kMovesPerStroke = 40;
constexpr double kPixelX = 1.0 / 1280;

// One input call the host made on mutter's remote-desktop session, as dbus-monitor printed it.
struct SentInput {
  enum class Kind { motion, press, release } kind;
  double x = 0, y = 0;  // a motion's, in the stream's pixels
};

// The motions and buttons in dbus-monitor's log, in the order they went.
std::vector<SentInput> sentInputs(const std::string& log) {
  std::vector<SentInput> sent;
  std::istringstream lines(log);
  std::string line;
  const auto next = [&] { return static_cast<bool>(std::getline(lines, line)); };
  while (next()) {
    if (line.find("member=NotifyPointerMotionAbsolute") != std::string::npos) {
      SentInput motion{SentInput::Kind::motion};
      if (!next() || !next()) break;  // the stream's path, then x
      motion.x = std::strtod(line.c_str() + line.find("double") + 6, nullptr);
      if (!next()) break;
      motion.y = std::strtod(line.c_str() + line.find("double") + 6, nullptr);
      sent.push_back(motion);
    } else if (line.find("member=NotifyPointerButton") != std::string::npos) {
      if (!next() || !next()) break;  // the button, then whether pressed
      sent.push_back({line.find("true") != std::string::npos ? SentInput::Kind::press : SentInput::Kind::release});
    }
  }
  return sent;
}

class GnomeShellStrokes : public endtoend::GnomeShellHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startShell());
    ASSERT_NO_FATAL_FAILURE(startHost({}, {"--no-ui"}));
  }
};

TEST_F(GnomeShellStrokes, EveryMoveOfAStrokeGoesToMutterBetweenItsPressAndReleaseInOrderOnAStarvedShell) {
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(stream(admitted, clientWidth, clientHeight));
  ASSERT_NO_FATAL_FAILURE(awaitVirtualMonitorAlone(admitted));
  auto& client = *admitted.client;
  testkit::ChildProcess monitor;
  ASSERT_TRUE(shell.startClient(monitor,
                                {"stdbuf", "-oL", "dbus-monitor", "--address", shell.busAddress(),
                                 "type='method_call',interface='org.gnome.Mutter.RemoteDesktop.Session'"},
                                "dbus-monitor.log"));
  ASSERT_TRUE(eventually(
      [&] {
        client.sendKeepalive();
        client.sendPointerMove(0.5, 0.5);
        return monitor.log().find("NotifyPointerMotionAbsolute") != std::string::npos;
      },
      endtoend::hostAnswerBound))
      << monitor.log() << linesSoFar(*host);

  const int count = strokes();
  int late = 0;
  for (int stroke = 0; stroke < count; ++stroke) {
    // The shell runs 30 ms of every 280.
    std::optional<endtoend::ShellStarver> starver;
    starver.emplace(shell, 250ms, 30ms);
    // Across the desktop's empty middle, each stroke a row of its own, 3 pixels a move.
    const double x0 = 0.2, y = 0.3 + 0.04 * stroke;
    client.sendKeepalive();
    client.sendPointerMove(x0, y);
    std::this_thread::sleep_for(30ms);
    client.sendPointerButton(x0, y, true);
    for (int move = 1; move <= kMovesPerStroke; ++move) {
      std::this_thread::sleep_for(16ms);
      client.sendPointerMove(x0 + move * 3 * kPixelX, y);
    }
    client.sendPointerButton(x0 + kMovesPerStroke * 3 * kPixelX, y, false);
    // While it waits the client keeps its session alive as a client does: its keepalive, and a ping on
    // the control channel a second (the host ends a session that sent nothing there for 15 s).
    auto lastPing = std::chrono::steady_clock::now();
    const auto released = [&] {
      client.sendKeepalive();
      if (std::chrono::steady_clock::now() - lastPing >= 1s) {
        lastPing = std::chrono::steady_clock::now();
        client.sendControl(vela::Ping{1});
      }
      return endtoend::linesWith(monitor.log(), "boolean false") >= size_t(stroke + 1);
    };
    // The release waits for mutter's sign that it took the last move, which a starved shell may not give
    // for a long while: after 15 s the shell runs freely again, and the release goes, late.
    if (!eventually(released, 15s)) {
      starver.reset();
      ++late;
      ASSERT_TRUE(eventually(released, endtoend::hostAnswerBound))
          << "stroke " << stroke << ": the release never reached mutter\n" << linesSoFar(*host);
    }
  }
  ASSERT_TRUE(shell.shellRunning()) << shell.logs();

  // Each stroke's press, then its 40 moves 3 pixels apart from the press's place on, then its release. The
  // client sends its buttons on the reliable input channel and its moves on the unreliable flow: on a
  // loaded machine the first moves may reach the host before the press. Those go before it, and the press
  // brings the pointer back to its own place first; every move that came after the press goes after it.
  const auto sent = sentInputs(monitor.log());
  int strokesWhole = 0, reordered = 0, repeated = 0;
  size_t at = 0, strokeStart = 0;
  for (int stroke = 0; stroke < count; ++stroke) {
    while (at < sent.size() && sent[at].kind != SentInput::Kind::press) ++at;
    ASSERT_LT(at, sent.size()) << "stroke " << stroke << ": no press\n" << monitor.log();
    ASSERT_GT(at, 0u);
    const SentInput pressPlace = sent[at - 1];  // the motion before the press is the press's place
    const auto offsetOf = [&](const SentInput& motion) { return std::lround((motion.x - pressPlace.x) / 3); };
    const auto onRow = [&](const SentInput& motion) {
      return motion.kind == SentInput::Kind::motion && std::fabs(motion.y - pressPlace.y) <= 1;
    };
    std::vector<long> moves;  // in steps of 3 pixels from the press's place
    for (size_t before = strokeStart; before + 1 < at; ++before) {
      if (onRow(sent[before]) && offsetOf(sent[before]) > 0) moves.push_back(offsetOf(sent[before]));
    }
    reordered += !moves.empty();
    std::string elsewhere;  // motions off the stroke's row, which none of its moves are
    for (++at; at < sent.size() && sent[at].kind == SentInput::Kind::motion; ++at) {
      // A motion within a pixel of the one before it is that one again, no move of its own: the nudge a
      // quarter of a pixel aside when a starved shell showed the pointer nowhere for a second, or the
      // motion sent again where mutter moved the pointer away after taking it.
      const SentInput& before = sent[at - 1];
      if (before.kind == SentInput::Kind::motion && std::fabs(sent[at].x - before.x) < 1 &&
          std::fabs(sent[at].y - before.y) < 1) {
        ++repeated;
        continue;
      }
      moves.push_back(offsetOf(sent[at]));
      if (!onRow(sent[at])) elsewhere += " " + std::to_string(sent[at].x) + "," + std::to_string(sent[at].y);
    }
    ASSERT_LT(at, sent.size());
    EXPECT_EQ(sent[at].kind, SentInput::Kind::release) << "stroke " << stroke;
    strokeStart = ++at;
    bool inOrder = moves.size() == kMovesPerStroke;
    for (size_t move = 0; inOrder && move < moves.size(); ++move) inOrder = moves[move] == long(move + 1);
    std::string places;
    for (long move : moves) places += " " + std::to_string(move);
    EXPECT_TRUE(inOrder) << "stroke " << stroke << ": " << moves.size()
                         << " moves up to the release, in steps from the press:" << places
                         << (elsewhere.empty() ? "" : "; off its row:" + elsewhere);
    strokesWhole += inOrder;
  }
  std::cout << "[ strokes  ] " << strokesWhole << " of " << count << " strokes with all " << kMovesPerStroke
            << " moves between their press and release, in order (" << reordered
            << " with moves that reached the host before the press; " << repeated
            << " motions sent again within a pixel; " << late
            << " released only once the starved shell ran freely)" << std::endl;
}

}  // namespace
}  // namespace tavlo
