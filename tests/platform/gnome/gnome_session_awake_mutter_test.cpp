// Keeping a GNOME session awake in its own terms, on a private headless mutter with a stand-in
// gnome-session on its bus: the idle inhibitor is held while asked and let go after (and when its owner
// goes), and a wake switches mutter's monitors back on after blanking switched them off.
#include "platform/gnome/gnome_session_awake.hpp"

#include <gtest/gtest.h>

#include "platform/gnome/mutter_remote_session.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

std::optional<int64_t> powerSaveMode(BusConnection& bus) {
  auto value = bus.property(mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName,
                            "PowerSaveMode");
  return value ? std::optional<int64_t>(value->asInt(-1)) : std::nullopt;
}

TEST(GnomeSessionAwake, HoldsTheIdleInhibitorWhileAskedAndWakesMuttersMonitors) {
  testkit::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.start(testkit::MonitorSize{1024, 768})) << mutter.failureText();
  mutter.applyToThisProcess();
  testkit::FakeGnomeSessionManager sessionManager;
  ASSERT_TRUE(sessionManager.start(mutter.busAddress()));
  std::string error;
  auto bus = BusConnection::openSession(&error);
  ASSERT_TRUE(bus) << error;
  std::vector<std::string> lines;
  std::mutex linesMutex;
  auto awake = std::make_unique<GnomeSessionAwake>(bus, [&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });

  awake->hold(true);
  awake->hold(true);  // asked twice, held once
  awake->settle();
  auto held = sessionManager.inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().flags, gnome::kInhibitIdle);
  EXPECT_EQ(held.front().caller, bus->uniqueName());
  EXPECT_EQ(held.front().reason, "klient Tavlo połączony");
  awake->hold(false);
  awake->settle();
  EXPECT_TRUE(sessionManager.inhibitors().empty());
  EXPECT_EQ(sessionManager.inhibitCalls(), 1u);
  // Held when its owner goes (the host ends): let go.
  awake->hold(true);
  awake->settle();
  EXPECT_EQ(sessionManager.inhibitors().size(), 1u);
  awake.reset();
  EXPECT_TRUE(sessionManager.inhibitors().empty());

  // Blanking switches the monitors off (3); a wake switches them on.
  ASSERT_TRUE(bus->call({mutter::kDisplayConfigName, mutter::kDisplayConfigPath, "org.freedesktop.DBus.Properties", "Set"},
                        [](BusWriter& w) { w.text(mutter::kDisplayConfigName).text("PowerSaveMode").variant(int32_t{3}); },
                        &error))
      << error;
  ASSERT_EQ(powerSaveMode(*bus), 3);
  GnomeSessionAwake waker(bus, {});
  waker.wake();
  waker.settle();
  EXPECT_EQ(powerSaveMode(*bus), 0);
  std::lock_guard lock(linesMutex);
  for (const auto& line : lines) EXPECT_EQ(line.find("odmówił"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavlo
