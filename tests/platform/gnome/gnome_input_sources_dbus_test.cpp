// The user's input sources are read through dconf, which follows their changes on GLib's shared
// session bus connection; GLib's default for that connection is to end the process with SIGTERM when
// the bus goes, and the host takes any SIGTERM for a quit: it went without its goodbye to the client
// and without saying why. Opening the sources keeps the connection from doing so.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gnome/gnome_input_sources.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

std::atomic<int> terminations{0};

TEST(GnomeInputSourcesOnTheSessionBus, TheBussEndDoesNotEndTheProcess) {
  testkit::TempDir dir;
  std::optional<testkit::PrivateBus> bus(std::in_place);
  ASSERT_TRUE(bus->start(dir.path(), "bus")) << bus->failureText();
  // This process's environment as GLib reads it, for the test; as it was, afterwards.
  const std::vector<std::pair<std::string, std::string>> environment{
      {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
      {"GSETTINGS_BACKEND", "dconf"},
      {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
      {"XDG_RUNTIME_DIR", dir.path().string()}};
  std::vector<std::optional<std::string>> previous;
  for (const auto& [name, value] : environment) {
    const char* was = std::getenv(name.c_str());
    previous.push_back(was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  struct sigaction counting {}, before {};
  counting.sa_handler = [](int) { terminations.fetch_add(1); };
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &before), 0);

  auto sources = GnomeInputSources::open();
  ASSERT_TRUE(sources) << "the org.gnome.desktop.input-sources schema is not installed";
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(shared));

  // GLib's own reaction to the end runs before a handler connected after it.
  bool closed = false;
  g_signal_connect_after(shared, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer flag) {
                           *static_cast<bool*>(flag) = true;
                         }),
                         &closed);
  bool timedOut = false;
  const guint bound = g_timeout_add_seconds(10, +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &timedOut);
  bus.reset();
  while (!closed && !timedOut) g_main_context_iteration(nullptr, true);
  if (!timedOut) g_source_remove(bound);
  EXPECT_TRUE(closed) << "the shared connection did not notice the bus's end within 10 s";
  EXPECT_EQ(terminations.load(), 0) << "the bus's end raised SIGTERM";

  g_object_unref(shared);
  sources.reset();
  ::sigaction(SIGTERM, &before, nullptr);
  for (size_t i = 0; i < environment.size(); ++i) {
    if (previous[i]) {
      ::setenv(environment[i].first.c_str(), previous[i]->c_str(), 1);
    } else {
      ::unsetenv(environment[i].first.c_str());
    }
  }
}

}  // namespace
}  // namespace tavlo
