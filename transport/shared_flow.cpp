#include "transport/shared_flow.hpp"

#include <algorithm>
#include <utility>

namespace vela {

// One connection's view of the shared flow: what the flow receives, and sends out on it.
class SharedFlow::Share final : public ForwardableFlow {
 public:
  // `owner` null: a share of a flow already claimed or ended, which ends once forwarded.
  Share(std::shared_ptr<SharedFlow> owner, std::deque<Bytes> held, size_t holdLimit)
      : owner_(std::move(owner)), held_(std::move(held)), holdLimit_(holdLimit), ended_(!owner_) {}
  ~Share() override { close(); }

  void send(ByteView datagram) override {
    if (auto owner = this->owner()) owner->flow_->send(datagram);
  }
  void sendBatch(std::span<const ByteView> datagrams) override {
    if (auto owner = this->owner()) owner->flow_->sendBatch(datagrams);
  }
  // Nothing waits here: a share is read through its forward.
  PacketStream& incoming() override { return incoming_; }
  void close() override {
    std::shared_ptr<SharedFlow> owner;
    {
      std::lock_guard guard(mutex_);
      ended_ = true;
      owner = std::move(owner_);
      forward_.reset();
      held_.clear();
    }
    incoming_.close();
    if (owner) owner->detach(this);
  }
  void forwardTo(Forward forward) override {
    std::deque<Bytes> held;
    std::shared_ptr<Forward> target;
    {
      std::lock_guard guard(mutex_);
      if (!ended_) {
        held = std::exchange(held_, {});
        target = forward_ = std::make_shared<Forward>(std::move(forward));
      }
    }
    if (!target) {
      if (forward.ended) forward.ended();
      return;
    }
    if (target->datagram)
      for (auto& datagram : held) target->datagram(std::move(datagram));
  }
  void claim() override {
    if (auto owner = this->owner()) owner->claim(this);
  }

  // From the shared flow: a datagram it received.
  void receive(Bytes&& datagram) {
    std::shared_ptr<Forward> target;
    {
      std::lock_guard guard(mutex_);
      if (ended_) return;
      if (!forward_) {
        if (held_.size() >= holdLimit_) held_.pop_front();
        held_.push_back(std::move(datagram));
        return;
      }
      target = forward_;
    }
    if (target->datagram) target->datagram(std::move(datagram));
  }
  // From the shared flow: it ended, or another share claimed it.
  void end() {
    std::shared_ptr<Forward> target;
    std::shared_ptr<SharedFlow> owner;
    {
      std::lock_guard guard(mutex_);
      if (ended_) return;
      ended_ = true;
      target = std::move(forward_);
      owner = std::move(owner_);
      held_.clear();
    }
    incoming_.close();
    if (target && target->ended) target->ended();
  }

 private:
  std::shared_ptr<SharedFlow> owner() const {
    std::lock_guard guard(mutex_);
    return owner_;
  }

  mutable std::mutex mutex_;  // everything below
  std::shared_ptr<SharedFlow> owner_;  // null once closed or ended
  std::shared_ptr<Forward> forward_;
  std::deque<Bytes> held_;  // until forwarded
  const size_t holdLimit_;
  bool ended_;
  PacketStream incoming_{1};
};

std::shared_ptr<SharedFlow> SharedFlow::create(std::shared_ptr<ForwardableFlow> flow, size_t holdLimit) {
  auto shared = std::shared_ptr<SharedFlow>(new SharedFlow(std::move(flow), holdLimit));
  std::weak_ptr<SharedFlow> weak = shared;
  ForwardableFlow::Forward forward;
  forward.datagram = [weak](Bytes&& datagram) {
    if (auto self = weak.lock()) self->deliver(std::move(datagram));
  };
  forward.ended = [weak] {
    if (auto self = weak.lock()) self->ended();
  };
  shared->flow_->forwardTo(std::move(forward));
  return shared;
}

SharedFlow::SharedFlow(std::shared_ptr<ForwardableFlow> flow, size_t holdLimit)
    : flow_(std::move(flow)), holdLimit_(std::max<size_t>(holdLimit, 1)) {}

SharedFlow::~SharedFlow() { flow_->close(); }

std::shared_ptr<ForwardableFlow> SharedFlow::share() {
  std::lock_guard guard(mutex_);
  if (claimant_ || ended_) return std::make_shared<Share>(nullptr, std::deque<Bytes>{}, holdLimit_);
  auto share = std::make_shared<Share>(shared_from_this(), held_, holdLimit_);
  shares_.emplace(share.get(), share);
  return share;
}

void SharedFlow::setOnClaimed(std::function<void()> onClaimed) {
  std::lock_guard guard(mutex_);
  onClaimed_ = std::move(onClaimed);
}

bool SharedFlow::claimed() const {
  std::lock_guard guard(mutex_);
  return claimant_ != nullptr;
}

size_t SharedFlow::shareCount() const {
  std::lock_guard guard(mutex_);
  return size_t(std::count_if(shares_.begin(), shares_.end(), [](const auto& entry) { return !entry.second.expired(); }));
}

// Every share gets its copy. Once claimed, only the claimant is left, and every datagram of the session
// goes to it alone, with nothing gathered.
void SharedFlow::deliver(Bytes&& datagram) {
  std::vector<std::shared_ptr<Share>> targets;
  std::shared_ptr<Share> claimant;
  {
    std::lock_guard guard(mutex_);
    if (claimant_) {
      if (!shares_.empty()) claimant = shares_.begin()->second.lock();
    } else {
      if (held_.size() >= holdLimit_) held_.pop_front();
      held_.push_back(datagram);
      for (const auto& [key, weak] : shares_)
        if (auto share = weak.lock()) targets.push_back(std::move(share));
    }
  }
  if (claimant) {
    claimant->receive(std::move(datagram));
    return;
  }
  for (size_t i = 0; i < targets.size(); ++i)
    targets[i]->receive(i + 1 == targets.size() ? std::move(datagram) : Bytes(datagram));
}

void SharedFlow::ended() {
  std::vector<std::shared_ptr<Share>> shares;
  {
    std::lock_guard guard(mutex_);
    ended_ = true;
    held_.clear();
    for (const auto& [key, weak] : std::exchange(shares_, {}))
      if (auto share = weak.lock()) shares.push_back(std::move(share));
  }
  for (const auto& share : shares) share->end();
}

void SharedFlow::claim(const Share* claimant) {
  std::vector<std::shared_ptr<Share>> others;
  std::function<void()> onClaimed;
  {
    std::lock_guard guard(mutex_);
    if (claimant_ || ended_) return;
    claimant_ = claimant;
    held_.clear();
    decltype(shares_) kept;
    for (const auto& [key, weak] : shares_) {
      auto share = weak.lock();
      if (!share) continue;
      if (share.get() == claimant) {
        kept.emplace(key, weak);
      } else {
        others.push_back(std::move(share));
      }
    }
    shares_ = std::move(kept);
    onClaimed = std::move(onClaimed_);
  }
  for (const auto& other : others) other->end();
  if (onClaimed) onClaimed();
}

void SharedFlow::detach(const Share* share) {
  bool claimantLeft;
  {
    std::lock_guard guard(mutex_);
    shares_.erase(share);
    claimantLeft = claimant_ == share;
  }
  // The session that claimed it is done with it: nobody else may have it.
  if (claimantLeft) flow_->close();
}

}  // namespace vela
