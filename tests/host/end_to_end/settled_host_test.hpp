#pragma once
// The fixture of the tests that flood the built host: tavlo-host on a private dummy Xorg of its own, as a
// host in use has, settled after start-up (port mapping, device checks), with room on the test's side for
// the connections its flood holds; `screen` is the test's own connection to that display and `before`
// what the settled host holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/bare_connect_flood.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo::endtoend {

class SettledHostTest : public ::testing::Test {
 protected:
  explicit SettledHostTest(size_t descriptors) : descriptors_(descriptors) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(raiseDescriptorLimitFor(descriptors_));
    ASSERT_TRUE(server.start()) << server.failureText();
    std::string error;
    screen = XcbConnection::open(server.display(), &error);
    ASSERT_NE(screen, nullptr) << error;
    std::string why;
    started = startKeyedHost(home.path(), server.display(), why);
    ASSERT_TRUE(started) << why;
    before = calmFiguresOf(host().pid());  // its start-up work done, on a busy machine too
    host().drainOutput();
  }
  HostProcess& host() { return *started->process; }

  testkit::XorgServer server;
  std::unique_ptr<XcbConnection> screen;
  testkit::TempDir home;
  std::optional<KeyedHost> started;
  ProcessFigures before;

 private:
  const size_t descriptors_;
};

}  // namespace tavlo::endtoend
