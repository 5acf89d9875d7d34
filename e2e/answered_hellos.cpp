#include "e2e/answered_hellos.hpp"

namespace vela {

AnsweredHellos::AnsweredHellos(size_t capacity) : hellos_(capacity, ReplayWindow::WhenFull::forgetOldest) {}

bool AnsweredHellos::wasAnswered(const E2EHello& hello) const {
  return hello.gateMac && hellos_.holds(ByteView(hello.gateMac->data(), hello.gateMac->size()));
}

bool AnsweredHellos::remember(const E2EHello& hello) {
  return !hello.gateMac || hellos_.takeForDelivery(ByteView(hello.gateMac->data(), hello.gateMac->size()));
}

}  // namespace vela
