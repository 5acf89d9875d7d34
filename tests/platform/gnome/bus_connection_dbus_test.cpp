// The bus connection on a private dbus-daemon: a message sent without a reply (an input event) goes on
// the wire while the dispatch thread waits for traffic, not when its wait ends; a burst larger than the
// socket takes reaches its peer in full with nobody flushing; and signals still reach their subscriber.
#include "platform/gnome/bus_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kListener = "org.tavlo.Listener";

// A private bus, set as this process's session bus for the connection under test, with a listener
// (which records every call it is sent) and a referee (a second, plain connection).
class BusConnectionOnPrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.start(dir.path(), "bus")) << bus.failureText();
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (previous) savedAddress = previous;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    ASSERT_TRUE(listener.connect(bus.address(), kListener));
    ASSERT_TRUE(referee.connect(bus.address()));
    std::string error;
    connection = BusConnection::openSession(&error);
    ASSERT_TRUE(connection) << error;
  }
  void TearDown() override {
    connection.reset();
    if (savedAddress) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  size_t callsFrom(const std::string& caller) const {
    const auto callers = listener.callers();
    return static_cast<size_t>(std::count(callers.begin(), callers.end(), caller));
  }

  template <typename Condition>
  static bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  testkit::TempDir dir;
  testkit::PrivateBus bus;
  testkit::BusPeer listener;
  testkit::BusPeer referee;
  std::shared_ptr<BusConnection> connection;
  std::optional<std::string> savedAddress;
};

// Each send is followed at once by the referee's ping of the same listener, which returns once the
// listener has read it: a message that waited in the connection for the dispatch thread's wait to end
// (up to 50 ms while nothing else comes) is still missing then. Counted, not timed.
TEST_F(BusConnectionOnPrivateBus, ASendIsOnTheWireBeforeAPingSentAfterItComesBack) {
  constexpr size_t rounds = 20;
  size_t missing = 0;
  for (size_t round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(connection->send({kListener, "/", "org.tavlo.Test", "Poke"}));
    referee.ping(kListener);
    if (callsFrom(connection->uniqueName()) < round) ++missing;
    // The next round starts from a connection with nothing left to write.
    ASSERT_TRUE(eventually([&] { return callsFrom(connection->uniqueName()) == round; }));
  }
  EXPECT_EQ(missing, 0u) << "of " << rounds << " sends, these were still in the connection after the ping";
}

TEST_F(BusConnectionOnPrivateBus, ABurstLargerThanTheSocketTakesArrivesInFullWithoutAFlush) {
  // 256 messages of 16 kB: megabytes, far beyond a socket's buffer, so most wait in the connection
  // until the socket takes them again.
  constexpr size_t messages = 256;
  const std::string filler(16 * 1024, 'x');
  for (size_t i = 0; i < messages; ++i) {
    ASSERT_TRUE(connection->send({kListener, "/", "org.tavlo.Test", "Poke"}, [&](BusWriter& w) { w.text(filler); }));
  }
  EXPECT_TRUE(eventually([&] { return callsFrom(connection->uniqueName()) == messages; }))
      << callsFrom(connection->uniqueName()) << " of " << messages << " arrived";
}

TEST_F(BusConnectionOnPrivateBus, SignalsReachTheirSubscriberBetweenCalls) {
  std::atomic<int> heard{0};
  const uint64_t token = connection->subscribe({"", "/org/tavlo/Test", "org.tavlo.Test", "Tick"},
                                              [&](const BusSignal&) { heard.fetch_add(1); });
  // The match rule is at the bus once a call made after it is answered.
  connection->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
  for (int i = 1; i <= 5; ++i) {
    referee.signal("/org/tavlo/Test", "org.tavlo.Test", "Tick");
    // A call in between: its wait may read the signal, which the dispatch thread must still hand out.
    connection->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
    EXPECT_TRUE(eventually([&] { return heard.load() == i; })) << "signal " << i;
  }
  connection->unsubscribe(token);
}

}  // namespace
}  // namespace tavlo
