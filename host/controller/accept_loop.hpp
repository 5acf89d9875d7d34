#pragma once
// Takes the transports a listener yields, in arrival order, and hands each over on its own thread. The
// hand-over only sorts the transport and files it with the handshake gate, which never waits: a
// connection then costs no hop through the main executor (the Qt thread), which a flood would wake for
// every connection, and never waits behind that executor's jobs. Its thread ends when the listener's
// stream finishes (after the listener stops) or the loop is stopped.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "protocol/transport_interfaces.hpp"

namespace tavlo {

class AcceptLoop {
 public:
  // Runs on the loop's thread, one transport at a time; must not block.
  using HandOver = std::function<void(std::shared_ptr<vela::SessionTransport> transport)>;

  AcceptLoop(std::shared_ptr<vela::TransportListener> listener, HandOver handOver);
  // stop()
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Stops the listener (which finishes its stream) and joins the thread: no hand-over runs once this
  // returns; a transport the stream still yields meanwhile is closed.
  void stop();

 private:
  void run();

  const std::shared_ptr<vela::TransportListener> listener_;
  const HandOver handOver_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavlo
