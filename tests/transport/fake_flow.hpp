#pragma once
// A datagram flow the test drives by hand, for the rebindable flow's tests, and datagrams for the tests'
// verifiers: a "sealed" one (it starts with SEAL) stands for one that opens under the session key, any
// other for one that does not.
#include <utility>
#include <vector>

#include "transport/forwardable_flow.hpp"

namespace vela::testkit {

// A flow that delivers what the test pushes, synchronously, and records what is sent on it.
class FakeFlow final : public ForwardableFlow {
 public:
  void send(ByteView datagram) override { sent.emplace_back(datagram.begin(), datagram.end()); }
  PacketStream& incoming() override { return incoming_; }
  void close() override {
    if (closed) return;
    closed = true;
    auto f = std::exchange(forward_, {});
    incoming_.close();
    if (f.ended) f.ended();
  }
  void forwardTo(Forward f) override {
    while (auto waiting = incoming_.tryReceive()) f.datagram(std::move(*waiting));
    if (closed) {  // by the receiver, while it took what was waiting: it hears the end, as from a real flow
      if (f.ended) f.ended();
      return;
    }
    forward_ = std::move(f);
  }
  // The peer sends one datagram on this flow.
  void receive(Bytes datagram) {
    if (closed) return;
    auto f = forward_;  // the receiver may close this flow while it handles the datagram
    if (f.datagram) {
      f.datagram(std::move(datagram));
    } else {
      incoming_.send(std::move(datagram));
    }
  }

  bool closed = false;
  std::vector<Bytes> sent;

 private:
  PacketStream incoming_;
  Forward forward_;
};

inline Bytes sealed(uint8_t tag) { return {'S', 'E', 'A', 'L', tag}; }
inline Bytes unsealed(uint8_t tag) { return {'?', tag}; }
inline bool acceptsSealed(ByteView d) { return d.size() >= 4 && d[0] == 'S' && d[3] == 'L'; }

}  // namespace vela::testkit
