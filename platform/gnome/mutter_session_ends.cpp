#include "platform/gnome/mutter_session_ends.hpp"

namespace tavlo {

MutterWelcome askMutterForSession(std::string* why) {
  std::string error;
  auto probe = BusConnection::openSession(&error);
  if (!probe) {
    if (why) *why = error;
    return MutterWelcome::absent;
  }
  return askMutterForSession(*probe, why);
}

MutterWelcome askMutterForSession(BusConnection& bus, std::string* why) {
  using namespace mutter;
  std::string error;
  auto session = bus.call({kScreenCastName, kScreenCastPath, kScreenCastName, "CreateSession"},
                          [](BusWriter& w) { w.options({}); }, &error);
  if (session && !session->empty() && !session->front().asText().empty()) {
    // Stopped before it started: mutter shows nothing of it and keeps nothing for the connection's end.
    bus.call({kScreenCastName, session->front().asText(), kScreenCastSession, "Stop"});
    return MutterWelcome::accepts;
  }
  if (why) *why = error;
  if (error.find("inhibited") != std::string::npos) return MutterWelcome::inhibited;
  return MutterWelcome::absent;
}

MutterSessionEnds::MutterSessionEnds(std::shared_ptr<BusConnection> bus, LogSink log, Probe probe)
    : bus_(std::move(bus)),
      log_(std::move(log)),
      probe_(probe ? std::move(probe) : Probe([] { return askMutterForSession(); })),
      queue_("tavlo.mutter.end") {}

MutterSessionEnds::~MutterSessionEnds() {
  if (ownerSubscription_) bus_->unsubscribe(ownerSubscription_);
  queue_.shutdown();
}

void MutterSessionEnds::start() {
  std::weak_ptr<MutterSessionEnds> weak = weak_from_this();
  ownerSubscription_ = bus_->followOwner(mutter::kRemoteDesktopName, [weak](const std::string& owner) {
    if (auto self = weak.lock()) self->ownerChanged(owner);
  });
}

void MutterSessionEnds::watch(DisplayId id, MutterRemoteSession& session) {
  {
    std::lock_guard lock(mutex_);
    watched_.insert(id);
    losses_.erase(id);
  }
  std::weak_ptr<MutterSessionEnds> weak = weak_from_this();
  session.setOnClosed([weak, id] {
    if (auto self = weak.lock()) self->closedByMutter(id);
  });
}

void MutterSessionEnds::forget(DisplayId id) {
  std::lock_guard lock(mutex_);
  watched_.erase(id);
  losses_.erase(id);
  asking_.erase(id);
}

void MutterSessionEnds::closedByMutter(DisplayId id) {
  {
    std::lock_guard lock(mutex_);
    if (watched_.count(id)) asking_.insert(id);
  }
  decided_.notify_all();
  // Off the bus's dispatch thread: the probe waits for mutter's answer.
  std::weak_ptr<MutterSessionEnds> weak = weak_from_this();
  queue_.post([weak, id] {
    auto self = weak.lock();
    if (!self) return;
    switch (self->probe_()) {
      case MutterWelcome::inhibited:
        self->log_("🔒 mutter zamknął sesję ekranu: blokada ekranu lub osłona bezczynności (nowe sesje wstrzymane)");
        self->record(id, DisplayLoss::shielded);
        break;
      case MutterWelcome::accepts:
        self->log_("⏹ mutter zamknął sesję ekranu na życzenie użytkownika („Zatrzymaj” na górnym pasku)");
        self->record(id, DisplayLoss::stoppedByUser);
        break;
      case MutterWelcome::absent:
        self->log_("💥 mutter zamknął sesję ekranu i zniknął z magistrali");
        self->record(id, DisplayLoss::compositorGone);
        break;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->asking_.erase(id);
    }
    self->decided_.notify_all();
  });
}

void MutterSessionEnds::ownerChanged(const std::string& owner) {
  if (!owner.empty()) {
    log_("🖥 mutter jest znów na magistrali (" + owner + ") — nowe ekrany wirtualne u niego");
    return;
  }
  std::set<DisplayId> taken;
  {
    std::lock_guard lock(mutex_);
    taken = watched_;
  }
  log_("💥 mutter zniknął z magistrali sesji — jego ekrany wirtualne zniknęły z nim (" +
       std::to_string(taken.size()) + ")");
  for (DisplayId id : taken) record(id, DisplayLoss::compositorGone);
}

void MutterSessionEnds::setOnLoss(DisplaySystem::LossHandler handler) {
  auto shared = handler ? std::make_shared<const DisplaySystem::LossHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  onLoss_ = std::move(shared);
}

void MutterSessionEnds::record(DisplayId id, DisplayLoss loss) {
  std::shared_ptr<const DisplaySystem::LossHandler> onLoss;
  {
    std::lock_guard lock(mutex_);
    if (!watched_.count(id) || losses_.count(id)) return;  // released meanwhile, or explained already
    losses_[id] = loss;
    onLoss = onLoss_;
  }
  decided_.notify_all();
  if (onLoss) (*onLoss)(id, loss);
}

DisplayLoss MutterSessionEnds::lossOf(DisplayId id, std::chrono::milliseconds wait) {
  const auto asked = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  // First a verdict or mutter's closing within `wait`; then, while mutter is being asked, its answer.
  decided_.wait_until(lock, asked + wait, [&] { return losses_.count(id) > 0 || asking_.count(id) > 0; });
  decided_.wait_until(lock, asked + wait + askBound, [&] { return losses_.count(id) > 0 || asking_.count(id) == 0; });
  auto it = losses_.find(id);
  return it == losses_.end() ? DisplayLoss::unexplained : it->second;
}

bool MutterSessionEnds::refusesSessions() { return probe_() == MutterWelcome::inhibited; }

}  // namespace tavlo
