#include "host/controller/accept_loop.hpp"

#include "platform/runtime/thread_name.hpp"

namespace tavlo {

AcceptLoop::AcceptLoop(std::shared_ptr<vela::TransportListener> listener, HandOver handOver)
    : listener_(std::move(listener)), handOver_(std::move(handOver)) {
  thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::stop() {
  stopping_.store(true);
  listener_->stop();
  if (thread_.joinable()) thread_.join();
}

void AcceptLoop::run() {
  setCurrentThreadName("tl.accept");
  while (auto transport = listener_->sessions().receive()) {
    if (stopping_.load()) {
      (*transport)->close();
      continue;
    }
    handOver_(std::move(*transport));
  }
}

}  // namespace tavlo
