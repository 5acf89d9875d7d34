#include "host/controller/accept_loop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/testkit/memory_transport.hpp"

namespace tavlo {
namespace {

using controllertest::FakeListener;
using controllertest::Trace;

std::shared_ptr<vela::SessionTransport> transportFrom(const std::string& description) {
  vela::testkit::MemorySessionTransport::Options options;
  options.description = description;
  return std::make_shared<vela::testkit::MemorySessionTransport>(options);
}

TEST(AcceptLoop, HandsTransportsOverOnItsOwnThreadOneAtATimeInArrivalOrder) {
  Trace trace;
  auto listener = std::make_shared<FakeListener>(trace);
  std::mutex mutex;
  std::vector<std::string> handed;
  std::promise<void> second;
  const std::thread::id test = std::this_thread::get_id();
  AcceptLoop loop(listener, [&](std::shared_ptr<vela::SessionTransport> transport) {
    EXPECT_NE(std::this_thread::get_id(), test) << "no hop through another thread's queue";
    std::lock_guard guard(mutex);
    handed.push_back(transport->remoteDescription());
    if (handed.size() == 2) second.set_value();
  });
  listener->stream.send(transportFrom("192.0.2.1:1"));
  listener->stream.send(transportFrom("192.0.2.2:2"));
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  loop.stop();
  EXPECT_EQ(handed, (std::vector<std::string>{"192.0.2.1:1", "192.0.2.2:2"}));
  EXPECT_EQ(trace, (Trace{"listener stop"}));
}

}  // namespace
}  // namespace tavlo
