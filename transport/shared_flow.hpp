#pragma once
// One UDP flow the keyed connections of its address share until one of their sessions proves its key on
// it. Before the key agreement nothing tells a client from a stranger who holds the host's key and dials
// from the client's own address, and a bind datagram tells nobody's flow apart: a flow handed to the first
// connection that proved the gate would go to whoever dialled a moment before the client. So each such
// connection gets a share of the flow; every share receives what the flow receives (each session's
// rebindable flow judges it against its own key), and sends go out on the flow. The first session whose
// key opens a datagram of it claims it (ForwardableFlow::claim): the other shares end there, and
// whatever the others' sessions do after no longer touches it.
//
// What came before a share was made (a bind datagram, a client's first sealed keepalive) is held, the
// newest holdLimit datagrams, and given to each share made later, so a connection that proves the gate
// after its flows still sees them. The flow closes when its claimant's share closes, or once nobody holds
// the shared flow or a share of it. Thread-safe.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "transport/forwardable_flow.hpp"

namespace vela {

class SharedFlow : public std::enable_shared_from_this<SharedFlow> {
 public:
  // `flow` is started; from here on its datagrams go to the shares.
  static std::shared_ptr<SharedFlow> create(std::shared_ptr<ForwardableFlow> flow, size_t holdLimit);
  ~SharedFlow();
  SharedFlow(const SharedFlow&) = delete;
  SharedFlow& operator=(const SharedFlow&) = delete;

  // A share for one more connection. Once the flow was claimed, or ended, the share ends as soon as it is
  // forwarded.
  std::shared_ptr<ForwardableFlow> share();
  // Called once, on the thread of the claim, when a share claims the flow.
  void setOnClaimed(std::function<void()> onClaimed);
  bool claimed() const;
  // Shares not yet closed or ended.
  size_t shareCount() const;

 private:
  class Share;
  SharedFlow(std::shared_ptr<ForwardableFlow> flow, size_t holdLimit);
  void deliver(Bytes&& datagram);
  void ended();
  void claim(const Share* claimant);
  void detach(const Share* share);

  const std::shared_ptr<ForwardableFlow> flow_;
  const size_t holdLimit_;
  mutable std::mutex mutex_;  // everything below
  std::deque<Bytes> held_;    // until claimed
  // By the share: one closing is taken out at once, however many connections of the address hold one (a
  // flood at a device's address keeps a thousand, and closes a thousand a second).
  std::unordered_map<const Share*, std::weak_ptr<Share>> shares_;
  const Share* claimant_ = nullptr;
  bool ended_ = false;
  std::function<void()> onClaimed_;
};

}  // namespace vela
