#include "platform/gnome/mutter_input_order.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tavlo {
namespace {

constexpr uint64_t us(std::chrono::milliseconds duration) { return static_cast<uint64_t>(duration.count()) * 1000; }

bool stillAlive(const std::function<bool()>& alive) { return !alive || alive(); }

std::string placeText(StreamPosition position) {
  return std::to_string(std::lround(position.x)) + "," + std::to_string(std::lround(position.y));
}

}  // namespace

bool PointerSpot::samePlace(const PointerSpot& other) const {
  return display == other.display && std::fabs(position.x - other.position.x) < 0.5 &&
         std::fabs(position.y - other.position.y) < 0.5;
}

MutterInputOrder::MutterInputOrder(Scheduler& scheduler, ShownCursor shownCursor, Flush flush, Ask ask, LogSink log)
    : scheduler_(scheduler),
      shownCursor_(std::move(shownCursor)),
      flush_(std::move(flush)),
      ask_(std::move(ask)),
      log_(std::move(log)) {}

MutterInputOrder::~MutterInputOrder() { close(); }

void MutterInputOrder::close() {
  std::optional<Scheduler::JobId> job;
  std::deque<Queued> unsent;
  std::deque<std::function<void()>> undone;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    job = std::exchange(drainJob_, std::nullopt);
    drained_.wait(lock, [this] { return !draining_; });
    unsent.swap(queue_);
    undone.swap(intakes_);
  }
  if (job) scheduler_.cancel(*job);
}

size_t MutterInputOrder::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + intakes_.size();
}

void MutterInputOrder::intake(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  intakes_.push_back(std::move(work));
  scheduleDrain(0);
}

void MutterInputOrder::push(MutterInputStep step) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (step.kind == MutterInputStep::Kind::motion) lastQueuedSpot_ = step.spot;
  append({std::move(step), std::nullopt});
}

void MutterInputOrder::pushButton(MutterInputStep motion, MutterInputStep button) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  if (!lastQueuedSpot_ || !lastQueuedSpot_->samePlace(motion.spot)) {
    lastQueuedSpot_ = motion.spot;
    append({motion, std::nullopt});
  }
  append({std::move(button), std::move(motion)});
}

void MutterInputOrder::append(Queued queued) {
  if (queue_.size() >= kMostWaiting) {
    // The head may be a button on its way: the oldest motion behind it goes.
    const auto oldest = std::find_if(queue_.begin() + 1, queue_.end(), [](const Queued& q) {
      return q.step.kind == MutterInputStep::Kind::motion && !q.ownMotion;
    });
    if (oldest != queue_.end()) {
      queue_.erase(oldest);
    } else if (queued.step.kind == MutterInputStep::Kind::motion) {
      return;
    }
    overflowToSay_ = !std::exchange(overflowSaid_, true);
  }
  queue_.push_back(std::move(queued));
  scheduleDrain(0);
}

void MutterInputOrder::scheduleDrain(uint64_t delayUs) {
  if (drainJob_ || closed_) return;
  const uint64_t serial = ++drainsScheduled_;
  drainSerial_ = serial;
  drainJob_ = scheduler_.after(delayUs, [weak = weak_from_this(), serial] {
    if (auto order = weak.lock()) order->drain(serial);
  });
}

std::optional<Scheduler::JobId> MutterInputOrder::drainAtOnce() {
  auto later = std::exchange(drainJob_, std::nullopt);
  scheduleDrain(0);
  return later;
}

MutterInputOrder::SentMotion MutterInputOrder::sentMotion(const MutterInputStep& motion, const ScreenCursor& cursor,
                                                          uint64_t nowUs) const {
  SentMotion sent;
  sent.spot = motion.spot;
  sent.alive = motion.alive;
  sent.sendTo = motion.sendTo;
  // Only a motion within the pixel mutter describes the pointer at can move it without a description
  // that shows it arrive.
  sent.shownBefore = cursor.visible && std::fabs(motion.spot.position.x - cursor.x) < 0.5 &&
                     std::fabs(motion.spot.position.y - cursor.y) < 0.5;
  // A motion within a pixel or two of the one before it: a description of that one may show it there.
  sent.nearPrevious = lastMotion_ && lastMotion_->spot.display == motion.spot.display &&
                      std::fabs(motion.spot.position.x - lastMotion_->spot.position.x) < 2.5 &&
                      std::fabs(motion.spot.position.y - lastMotion_->spot.position.y) < 2.5;
  sent.descriptionsBefore = cursor.descriptions;
  sent.sentAtUs = nowUs;
  sent.serial = motionsSent_ + 1;
  return sent;
}

bool MutterInputOrder::lastMotionTaken(const ScreenCursor& cursor, bool motionAlive, bool buttonWaits, uint64_t nowUs) {
  if (!lastMotion_ || lastMotion_->taken) return true;
  SentMotion& motion = *lastMotion_;
  // A session that is gone has no monitor whose frame could handle a button behind its motion.
  if (!motionAlive) return motion.taken = true;
  const bool describable = cursor.visible && !motion.shownBefore && !motion.nearPrevious;
  if (describable && !motion.shownIn && cursor.descriptions != motion.descriptionsBefore &&
      pointsAtPixel(motion.spot.position, cursor.x, cursor.y)) {
    motion.shownIn = cursor.descriptions;
    motion.shownAtUs = nowUs;
  }
  // The description that first showed the pointer there may come from the frame during which mutter's
  // input thread took the motion, before the motion reached the queue; a later one comes from a frame
  // after it, which has taken the motion out.
  if (describable && motion.shownIn && cursor.descriptions != *motion.shownIn) return motion.taken = true;
  // The first description recorded after the motion was sent: mutter drew a frame since.
  if (!motion.drawnSeenAtUs && cursor.describedAtUs > motion.sentAtUs) motion.drawnSeenAtUs = nowUs;
  if (!ask_) {
    if (!describable) return motion.taken = nowUs - motion.sentAtUs >= us(kHiddenMotionTaken);
    return motion.taken = motion.shownIn && nowUs - motion.shownAtUs >= us(kFrameAfter);
  }
  // Mutter's main loop answers a question asked behind the motion once it handed the motion to its input
  // thread, which queues it on the main loop at once; the answer to a second question, asked after the
  // first answer, comes after it was queued. A frame recorded after that answer began after it (the main
  // loop draws a frame in one go), and took the motion out. Mutter stamps each description with the time
  // it recorded it, on the clock this host reads.
  // A motion shown there and watched without a button asks too: a click that comes later finds it taken.
  if ((buttonWaits || !describable || motion.shownIn) && motion.questionsAsked == 0) ask(motion);
  // Only a question asked once the first answer is here says when the motion was queued: one asked before
  // (due while the main loop had not answered yet) is answered after the first for no more reason.
  if (motion.handedOverAtUs && motion.queueQuestion == 0) {
    ask(motion);
    motion.queueQuestion = motion.questionsAsked;
  }
  if (motion.queuedByUs && cursor.describedAtUs > *motion.queuedByUs) return motion.taken = true;
  // Without such a frame (a still pointer draws none once its own frame went) the frame after is due a
  // refresh after the first description there, or, for a pointer no description can show arriving
  // (hidden, on a display without a stream, shown there already, or near the motion before), a refresh
  // after the first answer. A shell that is busy or stopped may draw that frame late, but not after its
  // main loop answered at once a question asked when it was due, once it drew a frame since the motion:
  // mutter's main loop answers the bus ahead of its frames, and a starved shell back from a stop with a
  // burst of motions waiting on the bus answered at once with no frame drawn since the motion for 47 ms.
  // On a stream that stamps its descriptions the refresh counts from the first one recorded after the
  // motion was sent; a stream that described nothing for kStreamStalledAfter since has stalled (its
  // consumer holds every buffer, and mutter records nothing), the shell did not.
  std::optional<uint64_t> hadItAtUs;
  if (describable && motion.shownIn) hadItAtUs = motion.shownAtUs;
  if (!describable) hadItAtUs = motion.handedOverAtUs;
  if (!hadItAtUs) return false;
  // The frame after is due a refresh after the motion was queued, however early the input thread had it (a
  // busy machine may run the thread that queues it late).
  if (!motion.queuedByUs) return false;
  hadItAtUs = std::max(*hadItAtUs, *motion.queuedByUs);
  if (motion.drawnSeenAtUs) {
    hadItAtUs = std::max(*hadItAtUs, *motion.drawnSeenAtUs);
  } else if (cursor.describedAtUs != 0 && nowUs - motion.sentAtUs < us(kStreamStalledAfter)) {
    return false;
  }
  return motion.taken = answeredAfter(motion, *hadItAtUs + us(kFrameAfter), nowUs);
}

void MutterInputOrder::ask(SentMotion& motion) {
  ++motion.questionsAsked;
  questionsDue_.emplace_back(motion.serial, motion.questionsAsked);
}

bool MutterInputOrder::answeredAfter(SentMotion& motion, uint64_t dueUs, uint64_t nowUs) {
  if (nowUs < dueUs) return false;
  if (!ask_) return true;
  const auto askOnceDue = [&] {
    ask(motion);
    motion.dueQuestion = motion.questionsAsked;
    motion.dueAskedAtUs = nowUs;
    motion.dueAnsweredAtUs.reset();
  };
  if (motion.dueQuestion == 0) {
    askOnceDue();
    return false;
  }
  if (!motion.dueAnsweredAtUs) return false;
  if (*motion.dueAnsweredAtUs - motion.dueAskedAtUs <= us(kPromptAnswer)) return true;
  // A late answer: the shell was not running when asked (starved, stopped), and its main loop had work of
  // its own waiting ahead of the frame when it ran again. It runs now: the frame after is due a refresh
  // later, and a prompt answer then says it ran meanwhile.
  if (nowUs >= *motion.dueAnsweredAtUs + us(kFrameAfter)) askOnceDue();
  return false;
}

void MutterInputOrder::askIfDue() {
  std::vector<std::pair<uint64_t, int>> due;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    due.swap(questionsDue_);
  }
  for (const auto& [serial, question] : due) {
    ask_([weak = weak_from_this(), serial = serial, question = question] {
      auto order = weak.lock();
      if (!order) return;
      std::optional<Scheduler::JobId> later;
      {
        std::lock_guard lock(order->mutex_);
        SentMotion* motion = order->lastMotion_ ? &*order->lastMotion_ : nullptr;
        if (!motion || motion->serial != serial) return;
        // Answers come in the order asked, on one connection.
        motion->questionsAnswered = std::max(motion->questionsAnswered, question);
        const uint64_t nowUs = order->scheduler_.clock().nowUs();
        if (question == motion->dueQuestion) motion->dueAnsweredAtUs = nowUs;
        if (question == 1) motion->handedOverAtUs = nowUs;
        if (question == motion->queueQuestion) motion->queuedByUs = nowUs;
        // A waiting button goes now, not at its next look.
        later = order->drainAtOnce();
      }
      if (later) order->scheduler_.cancel(*later);
    });
  }
}

MutterInputOrder::ButtonNeed MutterInputOrder::headButtonNeed(const Queued& head, const ScreenCursor& cursor,
                                                              const ScreenCursor& buttonCursor, bool buttonAlive,
                                                              bool motionAlive, uint64_t nowUs) {
  // A press the session's end answered (the user's "Stop") leaves nothing to release.
  if (!buttonAlive) return ButtonNeed::drop;
  const bool lastWentThere = lastMotion_ && lastMotion_->spot.samePlace(head.step.spot);
  if (!lastWentThere && head.ownMotion) return ButtonNeed::ownMotion;
  if (!lastMotionTaken(cursor, motionAlive, true, nowUs)) {
    const SentMotion& motion = *lastMotion_;
    const bool unseen = !motion.shownIn && !motion.shownBefore && cursor.visible;
    return unseen && motion.sendTo && nowUs - motion.sentAtUs >= us(kNudgeAfter) ? ButtonNeed::nudge : ButtonNeed::wait;
  }
  // Shown there and taken, yet mutter shows the pointer elsewhere on the button's display now: it moved it
  // itself. (A motion taken before any description showed it there has no description to go by.)
  const bool shownThere = lastMotion_ && (lastMotion_->shownIn || lastMotion_->shownBefore);
  if (head.ownMotion && shownThere && buttonCursor.visible &&
      !pointsAtPixel(head.step.spot.position, buttonCursor.x, buttonCursor.y)) {
    return ButtonNeed::ownMotion;
  }
  return ButtonNeed::nothing;
}

void MutterInputOrder::drain(uint64_t serial) {
  {
    std::lock_guard lock(mutex_);
    if (serial == drainSerial_) drainJob_.reset();
    if (closed_ || draining_) return;
    draining_ = true;
  }
  const Clock& clock = scheduler_.clock();
  bool sent = false;
  std::vector<std::string> lines;
  for (;;) {
    // The work given before the steps behind it: it pushes its own steps where it stands.
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (closed_) break;
      work.swap(intakes_);
    }
    for (auto& job : work) job();
    Queued head;
    std::optional<SentMotion> last;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !intakes_.empty()) continue;
      if (queue_.empty()) break;
      head = queue_.front();
      last = lastMotion_;
    }
    // The pointer's description and the sessions are read outside the lock; only this job takes steps
    // off the queue, so its head stays.
    const uint64_t nowUs = clock.nowUs();
    if (head.step.kind != MutterInputStep::Kind::button) {
      const bool motion = head.step.kind == MutterInputStep::Kind::motion;
      const ScreenCursor cursor = motion ? shownCursor_(head.step.spot.display) : ScreenCursor{};
      {
        std::lock_guard lock(mutex_);
        queue_.pop_front();
        if (motion) {
          lastMotion_ = sentMotion(head.step, cursor, nowUs);
          ++motionsSent_;
        }
      }
      head.step.send();
      sent = true;
      continue;
    }
    const DisplayId lastDisplay = last ? last->spot.display : head.step.spot.display;
    const ScreenCursor cursor = shownCursor_(lastDisplay);
    const ScreenCursor buttonCursor =
        lastDisplay == head.step.spot.display ? cursor : shownCursor_(head.step.spot.display);
    const bool buttonAlive = stillAlive(head.step.alive);
    const bool motionAlive = !last || stillAlive(last->alive);
    ButtonNeed need;
    std::optional<StreamPosition> nudged;
    std::function<void(StreamPosition)> nudgeSend;
    {
      std::lock_guard lock(mutex_);
      need = headButtonNeed(head, cursor, buttonCursor, buttonAlive, motionAlive, nowUs);
      switch (need) {
        case ButtonNeed::nothing:
        case ButtonNeed::drop:
          queue_.pop_front();
          break;
        case ButtonNeed::ownMotion:
          lastMotion_ = sentMotion(*head.ownMotion, buttonCursor, nowUs);
          ++motionsSent_;
          queue_.front().ownMotion.reset();  // it goes once
          break;
        case ButtonNeed::nudge: {
          // A quarter of a pixel aside, and back the next time: the pointer stays in its pixel.
          SentMotion& motion = *lastMotion_;
          const double aside = (motion.nudges % 2 == 0 ? 0.25 : -0.25);
          nudged = motion.spot.position;
          nudged->x += aside;
          nudgeSend = motion.sendTo;
          const int nudges = motion.nudges + 1;
          MutterInputStep again;
          again.spot = {motion.spot.display, *nudged};
          again.alive = motion.alive;
          again.sendTo = motion.sendTo;
          lastMotion_ = sentMotion(again, cursor, nowUs);
          ++motionsSent_;
          lastMotion_->nudges = nudges;
          break;
        }
        case ButtonNeed::wait:
          if (nowUs - lastMotion_->sentAtUs >= us(kMotionShownWithin) && !std::exchange(longWaitSaid_, true)) {
            lines.push_back("🖱️ mutter nie wziął ruchu wskaźnika od " + std::to_string(kMotionShownWithin.count()) +
                            " ms — przycisk czeka, aż go weźmie (ruch do " + placeText(lastMotion_->spot.position) +
                            ", wskaźnik opisany " + std::to_string(cursor.descriptions - lastMotion_->descriptionsBefore) +
                            " razy od ruchu, ostatnio w " + std::to_string(cursor.x) + "," + std::to_string(cursor.y) +
                            (cursor.visible ? "" : ", ukryty") + ")");
          }
          scheduleDrain(us(kLookAgainEvery));
          break;
      }
    }
    if (need == ButtonNeed::wait) break;
    if (need == ButtonNeed::nothing) head.step.send();
    if (need == ButtonNeed::ownMotion) head.ownMotion->send();
    if (need == ButtonNeed::nudge) nudgeSend(*nudged);
    sent = sent || need != ButtonNeed::drop;
  }
  if (sent) flush_();
  watchLastMotion();
  askIfDue();
  {
    std::lock_guard lock(mutex_);
    draining_ = false;
    if (std::exchange(overflowToSay_, false)) {
      lines.push_back("🖱️ mutter długo nie bierze wejścia — najstarsze ruchy wskaźnika w kolejce przepadają");
    }
  }
  drained_.notify_all();
  for (const std::string& line : lines) say(line);
}

void MutterInputOrder::watchLastMotion() {
  std::optional<SentMotion> last;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !lastMotion_ || lastMotion_->taken) return;
    last = lastMotion_;
  }
  const ScreenCursor cursor = shownCursor_(last->spot.display);
  const bool alive = stillAlive(last->alive);
  const uint64_t nowUs = scheduler_.clock().nowUs();
  std::lock_guard lock(mutex_);
  // A motion mutter shows nowhere for long is looked at again only by a button that waits for it: an idle
  // pointer costs nothing.
  if (!lastMotionTaken(cursor, alive, false, nowUs) && nowUs - lastMotion_->sentAtUs < us(kNudgeAfter)) {
    scheduleDrain(us(kLookAgainEvery));
  }
}

void MutterInputOrder::say(const std::string& line) {
  if (log_) {
    log_(line);
  } else {
    SystemLog::write(line);
  }
}

}  // namespace tavlo
