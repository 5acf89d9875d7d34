#pragma once
// The built tavlo-host on a private dummy Xorg inside a network namespace of the test's own, whose
// loopback carries the host's address and every address a flood comes from: once started, the host, the
// flood and the clients all live in the namespace. The host ends before its namespace goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/xcb_connection.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/reachability/netns_kit.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo::endtoend {

// The host's address on the namespace's loopback, and so its honest clients': the kernel answers a
// connection to an address of the loopback from that same address.
inline constexpr const char* namespacedHostAddress = "2001:db8:5:6::100";

// `count` IPv6 addresses for a namespace's loopback: `pattern` (with one %x) printed with `first`,
// `first` + 1, and so on.
inline std::vector<std::string> numberedAddresses(const char* pattern, int count, int first) {
  std::vector<std::string> addresses;
  char text[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, pattern, first + i);
    addresses.push_back(text);
  }
  return addresses;
}

struct NamespacedHost {
  explicit NamespacedHost(const std::string& role) : ns(role) {}

  // Puts `hostAddress` and `sources` on the namespace's loopback in one batch (an IPv4 one as itself, so
  // that the kernel answers from it rather than from 127.0.0.1), starts the display
  // and a connection to it, enters the namespace, runs `first` there (a service the host is to reach), and
  // starts the host with `options` of its own and lets its start-up work settle. Call with
  // ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& hostAddress, const std::vector<std::string>& sources,
             const std::vector<std::string>& options = {}, const std::function<void()>& first = {}) {
    ASSERT_TRUE(ns.created()) << ns.failure();
    std::ofstream batch(home / "addresses");
    batch << "link set lo up\n";
    batch << "address add " << hostAddress << "/128 dev lo\n";
    for (const std::string& source : sources)
      batch << "address add " << source << (source.find(':') == std::string::npos ? "/32" : "/128") << " dev lo\n";
    batch.close();
    std::string failures;
    ASSERT_TRUE(testkit::runOrNote(ns.exec({"ip", "-batch", (home / "addresses").string()}), failures)) << failures;
    ASSERT_TRUE(server.start()) << server.failureText();
    std::string error;
    screen = XcbConnection::open(server.display(), &error);
    ASSERT_NE(screen, nullptr) << error;
    inside.emplace(ns);
    ASSERT_TRUE(inside->entered());
    if (first) {
      ASSERT_NO_FATAL_FAILURE(first());
    }
    std::string why;
    started = startKeyedHost(home.path() / "host", server.display(), why, {}, options);
    ASSERT_TRUE(started) << why;
    before = calmFiguresOf(started->process->pid());  // its start-up work done, on a busy machine too
    started->process->drainOutput();
  }
  HostProcess& host() { return *started->process; }

  testkit::NetNamespace ns;
  testkit::TempDir home;
  testkit::XorgServer server;
  std::unique_ptr<XcbConnection> screen;
  std::optional<testkit::InNamespace> inside;
  std::optional<KeyedHost> started;  // after the namespace: it ends before it
  ProcessFigures before;
};

}  // namespace tavlo::endtoend
