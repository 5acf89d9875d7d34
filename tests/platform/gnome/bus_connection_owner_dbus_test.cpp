// The GNOME backends' bus connection follows a well-known name's owner (mutter's services go with the
// shell and come back under a new unique name when it restarts): signals subscribed by the name keep
// arriving from its new owner, a follower hears each change, and the bus's own end is reported once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/gnome/bus_connection.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.gnome.Mutter.ScreenCast";

// Everything the connection handed to the test, waited for with a bound.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> items;

  void add(std::string item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
    }
    changed.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return items.size() >= count; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// A String argument.
std::function<void(DBusMessage*)> said(std::string text) {
  return [text](DBusMessage* message) {
    const char* value = text.c_str();
    dbus_message_append_args(message, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
  };
}

class BusConnectionOwners : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.emplace();
    ASSERT_TRUE(bus->start(dir.path(), "bus")) << bus->failureText();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old) saved = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    std::string error;
    connection = BusConnection::openSession(&error);
    ASSERT_TRUE(connection) << error;
  }
  void TearDown() override {
    connection.reset();
    if (saved) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // A peer that owns the name (as mutter does) and says something.
  std::unique_ptr<testkit::BusPeer> owner() {
    auto peer = std::make_unique<testkit::BusPeer>();
    EXPECT_TRUE(peer->connect(bus->address(), kName));
    return peer;
  }

  testkit::TempDir dir;
  std::optional<testkit::PrivateBus> bus;
  std::optional<std::string> saved;
  // What the connection's handlers hand over: they outlive it (the peers' goodbyes at a test's end are
  // still delivered until the connection goes in TearDown).
  Heard signals, owners, ends, late;
  std::shared_ptr<BusConnection> connection;
};

TEST_F(BusConnectionOwners, SignalsByTheNameComeFromItsNewOwnerAndTheFollowerHearsEachChange) {
  auto first = owner();
  connection->subscribe({kName, "/org/gnome/Mutter/ScreenCast", kName, "Said"},
                        [&](const BusSignal& signal) {
                          signals.add(signal.arguments.empty() ? "" : signal.arguments.front().asText());
                        });
  connection->followOwner(kName, [&](const std::string& owner) { owners.add(owner); });
  EXPECT_EQ(connection->ownerOf(kName), first->uniqueName());

  first->signal("/org/gnome/Mutter/ScreenCast", kName, "Said", said("first"));
  ASSERT_TRUE(signals.waitFor(1));

  // The compositor goes: the name has no owner; a new one takes it.
  const std::string gone = first->uniqueName();
  first.reset();
  ASSERT_TRUE(owners.waitFor(1));
  auto second = owner();
  ASSERT_TRUE(owners.waitFor(2));
  EXPECT_EQ(owners.all(), (std::vector<std::string>{"", second->uniqueName()}));
  EXPECT_EQ(connection->ownerOf(kName), second->uniqueName());

  second->signal("/org/gnome/Mutter/ScreenCast", kName, "Said", said("second"));
  EXPECT_TRUE(signals.waitFor(2)) << "the new owner's signal did not arrive";

  // Anyone else saying the same is not the name's owner.
  testkit::BusPeer stranger;
  ASSERT_TRUE(stranger.connect(bus->address()));
  stranger.signal("/org/gnome/Mutter/ScreenCast", kName, "Said", said("stranger"));
  second->signal("/org/gnome/Mutter/ScreenCast", kName, "Said", said("second again"));
  ASSERT_TRUE(signals.waitFor(3));
  EXPECT_EQ(signals.all(), (std::vector<std::string>{"first", "second", "second again"}));
  EXPECT_NE(gone, second->uniqueName());
}

TEST_F(BusConnectionOwners, TheBussEndIsReportedOnce) {
  connection->setOnDisconnected([&] { ends.add("gone"); });
  bus.reset();  // the daemon ends
  ASSERT_TRUE(ends.waitFor(1));
  EXPECT_FALSE(connection->connected());
  // A handler set after the end hears it at once.
  connection->setOnDisconnected([&] { late.add("gone"); });
  EXPECT_EQ(late.all().size(), 1u);
  EXPECT_EQ(ends.all().size(), 1u);
}

}  // namespace
}  // namespace tavlo
