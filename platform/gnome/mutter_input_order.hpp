#pragma once
// The order in which the desktop's input goes to mutter, and when a button may go.
//
// Steps go in the order they were given, whichever thread gave them, each sent by one job at a time on
// the scheduler's thread, never on the thread that gave it: a caller (the controller's main executor
// among them) never waits for mutter, however long a button waits. Sends and the flush after them run
// outside the lock.
//
// A button goes only once mutter has taken the last pointer motion out of its queue: mutter queues a
// motion until the next frame of a monitor, and a press that comes while one waits is queued behind it
// and handled inside that monitor's frame. A press that ends the session there (the top bar's "Stop" on
// the client's own monitor) removes the monitor, its view, frame clock and CRTC while the clock is still
// dispatching: GNOME Shell reads them freed and crashes. A press that finds the queue empty is handled
// at once, outside every frame. No time makes a button go while its motion is untaken: a wait longer
// than kMotionShownWithin is said in the log (once) and goes on until mutter takes the motion or the
// motion's session is gone; a button whose own session is gone is dropped.
//
// How the motion is known to be taken. Mutter's main loop answers a question asked behind the motion
// (on the same connection) once it handed the motion to its input thread, which queues it on the main
// loop at once; a second question, asked after that answer, is answered after the motion was queued. A
// frame recorded after the second answer began after it (the main loop draws a frame in one go) and took
// the motion out: mutter stamps each description of the pointer with when it recorded it, on the clock
// this host reads. Mutter's cursor metadata also shows a motion as soon as the input thread has taken it,
// which may be a frame before the motion leaves the queue (that frame was already under way); a later
// description comes from a frame after it. Where no frame comes (a still pointer draws none once its own
// frame went) the frame after is due a refresh after mutter had the motion and queued it (kFrameAfter after
// the first description there, or after the first answer for a pointer no description can show arriving:
// hidden, on a display without a stream, shown there already, or a pixel or two from the motion before;
// never before the second answer, since the input thread may queue it late on a busy machine), and a
// question asked then, answered at once (kPromptAnswer), says the shell ran past it, once it drew a frame
// since the motion (on a stream that stamps its descriptions the refresh counts from the first one
// recorded after the motion was sent, unless the stream described nothing for kStreamStalledAfter): its
// main loop answers the bus ahead of its frames, so an answer alone says nothing of them. Time alone says
// nothing on a shell that is not running (starved by a CPU quota, stopped); an answer that came late says
// the shell ran again only since, with work of its own ahead of the frame: the question goes again a
// refresh later.
//
// Mutter may never describe the pointer at the last motion's place when it drew that place in no frame
// of the stream (a burst of motions on a starved shell): the button would wait for a sign that does not
// come while the steps behind it (the user's next motions) wait too. After kNudgeAfter without one the
// motion goes again a quarter of a pixel aside, and the button waits for mutter to take that one.
//
// Every step behind a waiting button waits with it in its place, motions included: a stroke's motions
// all go between its press and its release, in order. A button brings the motion to its place unless the
// last motion went there; when mutter shows the pointer elsewhere after taking that motion (it moves it
// itself for a monitor's new layout) the motion goes again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/display_system.hpp"
#include "platform/gnome/mutter_pointer_mapping.hpp"
#include "platform/gnome/pipewire_screen_stream.hpp"
#include "platform/runtime/scheduler.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

// A place of the pointer: a display and its stream's pixel.
struct PointerSpot {
  DisplayId display = 0;
  StreamPosition position;
  // Whether both name the same pixel (fractions of half a pixel apart count as one).
  bool samePlace(const PointerSpot& other) const;
};

// One step of input for mutter.
struct MutterInputStep {
  enum class Kind { motion, button, other };
  Kind kind = Kind::other;
  PointerSpot spot;             // motion: where it goes; button: where it happens
  std::function<bool()> alive;  // motion, button: whether its session still takes input (none: it does)
  std::function<void()> send;   // posts it to mutter (outside every lock)
  // motion: posts a motion to another place of the same stream (a nudge; none: the motion is not nudged)
  std::function<void(StreamPosition)> sendTo;
};

class MutterInputOrder : public std::enable_shared_from_this<MutterInputOrder> {
 public:
  // The pointer as the display's stream last described it (not visible when there is none).
  using ShownCursor = std::function<ScreenCursor(DisplayId display)>;
  // Hands what was sent to the bus (it may block while mutter does not read).
  using Flush = std::function<void()>;
  // Asks mutter's main loop a question behind everything sent, without waiting: `answered` runs, on any
  // thread, once it answered (or the question failed: mutter is gone). None: no question is asked, and
  // time alone says when the frame after was drawn.
  using Ask = std::function<void(std::function<void()> answered)>;

  // Made shared (its jobs hold it weakly); `scheduler` runs the sends and outlives the order.
  MutterInputOrder(Scheduler& scheduler, ShownCursor shownCursor, Flush flush, Ask ask = {}, LogSink log = {});
  // close().
  ~MutterInputOrder();
  MutterInputOrder(const MutterInputOrder&) = delete;
  MutterInputOrder& operator=(const MutterInputOrder&) = delete;

  // Queues a motion, or a step that waits for nothing of its own (a key, a scroll).
  void push(MutterInputStep step);
  // Queues a button with the motion to its place (`motion`), which goes first unless the last motion
  // queued went there.
  void pushButton(MutterInputStep motion, MutterInputStep button);
  // Runs `work` on the order's thread, in turn with the other work given, before the steps behind it are
  // sent: what the caller must not do itself (finding where a point lands reads mutter's layout, which
  // may wait for mutter). The steps `work` pushes take its place in the order.
  void intake(std::function<void()> work);
  // Sends nothing more: cancels what is scheduled and waits for a job in progress, after which no
  // callback is called again. Idempotent; not from a step's own send.
  void close();

  // Steps not sent yet, and work not done yet (tests, diagnostics).
  size_t waiting() const;

  // How long a button waits for its motion before the wait is said in the log: twelve frames of a 60 Hz
  // monitor.
  static constexpr std::chrono::milliseconds kMotionShownWithin{200};
  // Without questions to ask: a pointer mutter cannot show arriving counts as taken after three frames.
  static constexpr std::chrono::milliseconds kHiddenMotionTaken{50};
  // How long after mutter had the last motion (it described the pointer there, or answered a question
  // asked behind it) the frame after is due at the latest: a refresh of the virtual monitor (120 Hz:
  // 8.3 ms, see PipeWireScreenStream::kMaxFramesPerSecond), the input thread's and the main loop's lateness.
  static constexpr std::chrono::milliseconds kFrameAfter{12};
  // An answer this quick says the shell was running when asked; a later one, that it ran only since.
  static constexpr std::chrono::milliseconds kPromptAnswer{5};
  // How long a button waits for the first description of its motion before the motion goes again a
  // quarter of a pixel aside (again each time as long passes).
  static constexpr std::chrono::milliseconds kNudgeAfter{1000};
  // How long a stream that stamps its descriptions may describe nothing after a motion before it counts
  // as stalled (its consumer holds every buffer) rather than as showing a shell that drew no frame: a
  // starved shell runs several times a second. Shorter than kNudgeAfter, whose motion would start it again.
  static constexpr std::chrono::milliseconds kStreamStalledAfter{500};
  // How often a waiting button looks at the pointer's description again.
  static constexpr std::chrono::milliseconds kLookAgainEvery{2};
  // The most steps that wait; past it the oldest waiting motion goes unsent (a shell that takes nothing
  // for a long while).
  static constexpr size_t kMostWaiting = 4096;

 private:
  struct Queued {
    MutterInputStep step;
    std::optional<MutterInputStep> ownMotion;  // a button's: the motion to its place
  };
  // The last motion sent: how many descriptions of the pointer its stream had by then, and the first one
  // after it that showed the pointer there (with when it was seen).
  struct SentMotion {
    PointerSpot spot;
    std::function<bool()> alive;
    std::function<void(StreamPosition)> sendTo;
    int nudges = 0;
    bool shownBefore = false;  // the pointer was described there already: no description shows it come
    bool nearPrevious = false;  // within a pixel or two of the motion before: a description may be that one's
    uint32_t descriptionsBefore = 0;
    uint64_t sentAtUs = 0;
    std::optional<uint32_t> shownIn;
    uint64_t shownAtUs = 0;
    bool taken = false;
    uint64_t serial = 0;      // which motion it is, for the answer to its question
    int questionsAsked = 0;     // questions to mutter's main loop asked behind it (numbered from 1)
    int questionsAnswered = 0;  // the last one answered
    int queueQuestion = 0;      // the question asked once the first was answered (0: none yet)
    int dueQuestion = 0;        // the question asked once the frame after was due (0: none yet)
    uint64_t dueAskedAtUs = 0;
    std::optional<uint64_t> dueAnsweredAtUs;
    std::optional<uint64_t> handedOverAtUs;  // when mutter answered the question asked behind it
    std::optional<uint64_t> queuedByUs;      // when it answered the one asked after that answer
    std::optional<uint64_t> drawnSeenAtUs;   // when a description recorded after it was sent was first seen
  };
  // What the head button needs before it goes.
  enum class ButtonNeed { nothing, wait, ownMotion, nudge, drop };

  void append(Queued queued);  // mutex_ held
  void scheduleDrain(uint64_t delayUs);  // mutex_ held
  // Schedules a drain at once instead of a later one, which it returns for cancelling. mutex_ held.
  std::optional<Scheduler::JobId> drainAtOnce();
  // Sends the steps that may go, in order; a button that must wait schedules the next look. `serial`:
  // which scheduled drain it is (one that no longer counts may still run, and does no harm).
  void drain(uint64_t serial);
  // Whether the last motion sent is taken, given the pointer as its stream describes it now and whether a
  // button waits for it. mutex_ held.
  bool lastMotionTaken(const ScreenCursor& cursor, bool motionAlive, bool buttonWaits, uint64_t nowUs);
  // Whether mutter answered a question asked once `dueUs` had passed; when none went yet, one is asked.
  // mutex_ held.
  bool answeredAfter(SentMotion& motion, uint64_t dueUs, uint64_t nowUs);
  // Numbers a question about the motion and has it asked when the lock is let go. mutex_ held.
  void ask(SentMotion& motion);
  // Asks the questions due, outside the lock.
  void askIfDue();
  // `cursor`: the pointer on the last motion's display; `buttonCursor`: on the button's.
  ButtonNeed headButtonNeed(const Queued& head, const ScreenCursor& cursor, const ScreenCursor& buttonCursor,
                            bool buttonAlive, bool motionAlive, uint64_t nowUs);  // mutex_ held
  // Looks at the last motion until it is taken, button or not (for kNudgeAfter at most): a pointer mutter
  // moves on afterward (a new layout) would otherwise hide that it was shown where the motion went.
  void watchLastMotion();
  // The motion as sent now, after lastMotion_. mutex_ held.
  SentMotion sentMotion(const MutterInputStep& motion, const ScreenCursor& cursor, uint64_t nowUs) const;
  void say(const std::string& line);

  Scheduler& scheduler_;
  const ShownCursor shownCursor_;
  const Flush flush_;
  const Ask ask_;
  const LogSink log_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable drained_;
  std::deque<Queued> queue_;
  std::deque<std::function<void()>> intakes_;
  std::optional<PointerSpot> lastQueuedSpot_;
  std::optional<SentMotion> lastMotion_;
  uint64_t motionsSent_ = 0;
  std::vector<std::pair<uint64_t, int>> questionsDue_;  // a motion's serial and its question's number
  std::optional<Scheduler::JobId> drainJob_;
  uint64_t drainsScheduled_ = 0;
  uint64_t drainSerial_ = 0;  // the drain drainJob_ runs
  bool draining_ = false;
  bool closed_ = false;
  bool longWaitSaid_ = false;
  bool overflowSaid_ = false;
  bool overflowToSay_ = false;
};

}  // namespace tavlo
