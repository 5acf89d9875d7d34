// The built tavlo-host as the keep-running login service's instance, started while a hand-started host
// runs: it waits in the background without listening, and once the hand-started one has ended it takes
// over (within a poll of 2 s) and serves a client. The service's instance is a process in the control
// group systemd gives the unit, made here in the systemd hierarchy itself (the test runs as root); a user
// manager that accepts every command stands in for systemctl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/controller/autostart_unit.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A control group named as systemd names a unit's, in the first hierarchy of these that the kernel
// offers: the named systemd one (cgroup v1), the unified one beside it, or cgroup v2 at the root.
// Removed when the test ends (its processes gone by then).
class UnitControlGroup {
 public:
  explicit UnitControlGroup(std::string_view unit) {
    for (const char* root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
      if (!fs::exists(fs::path(root) / "cgroup.procs")) continue;
      const fs::path parent = fs::path(root) / ("tavlo-test-" + std::to_string(::getpid()));
      std::error_code error;
      fs::create_directories(parent / unit, error);
      if (error) {
        failure_ += std::string(root) + ": " + error.message() + "\n";
        continue;
      }
      parent_ = parent;
      path_ = parent / unit;
      return;
    }
    failure_ += "no control-group hierarchy to make the unit's group in";
  }
  ~UnitControlGroup() {
    if (path_.empty()) return;
    std::error_code ignored;
    for (int i = 0; i < 50 && fs::exists(path_) && ::rmdir(path_.c_str()) != 0; ++i) std::this_thread::sleep_for(100ms);
    ::rmdir(parent_.c_str());
  }
  bool made() const { return !path_.empty(); }
  const std::string& failure() const { return failure_; }
  // A shell line that moves the shell into the group, then runs the program it was given ($0, "$@").
  std::string enterThenRun() const { return "echo $$ > '" + (path_ / "cgroup.procs").string() + "' && exec \"$0\" \"$@\""; }

 private:
  fs::path parent_, path_;
  std::string failure_;
};

TEST(TavloHostStandby, TheLoginServicesInstanceWaitsForTheHandStartedOneAndThenServes) {
  testkit::XorgServer server;
  ASSERT_TRUE(server.start()) << server.failureText();
  std::string error;
  auto screen = XcbConnection::open(server.display(), &error);
  ASSERT_NE(screen, nullptr) << error;
  testkit::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\ncase \"$2\" in is-enabled) echo enabled;; is-active) echo active;; esac\nexit 0\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> environment{{"PATH", bin.string() + ":/usr/bin:/bin"}};
  const std::optional<Bytes> key = endtoend::shownKey(home.path(), environment);
  ASSERT_TRUE(key);
  const uint16_t base = freeBlock();
  ASSERT_NE(base, 0);
  const std::vector<std::string> args{"--port", std::to_string(base), "--display", server.display(), "--no-ui"};

  HostProcess handStarted(home.path(), args, environment);
  ASSERT_TRUE(handStarted.waitForLine(endtoend::listeningLine)) << handStarted.output();

  UnitControlGroup unit(autostartUnitName(AutostartUnitKind::keepRunning));
  ASSERT_TRUE(unit.made()) << unit.failure();
  std::vector<std::string> asService{"-c", unit.enterThenRun(), TAVLO_HOST_PROGRAM};
  asService.insert(asService.end(), args.begin(), args.end());
  HostProcess service(home.path(), asService, environment, "/bin/sh");
  ASSERT_TRUE(service.waitForLine("⏸ starsza instancja hosta (ręczna) działa — jako usługa systemd czekam w tle"))
      << service.output();
  // Two polls later it still waits, listening on nothing, and the hand-started host serves on.
  std::this_thread::sleep_for(4500ms);
  service.drainOutput();
  EXPECT_FALSE(service.exitedStatus()) << service.output();
  EXPECT_EQ(service.output().find(endtoend::listeningLine), std::string::npos) << service.output();
  EXPECT_FALSE(handStarted.exitedStatus()) << handStarted.output();

  handStarted.signal(SIGTERM);
  ASSERT_EQ(handStarted.exitStatus(), 0) << handStarted.output();
  ASSERT_TRUE(service.waitForLine("▶️ starsza instancja zakończona — przejmuję hosta jako usługa systemd"))
      << service.output();
  ASSERT_TRUE(service.waitForLine(endtoend::listeningLine)) << service.output();

  hosttest::HostTestClient client;
  ASSERT_TRUE(client.connect(base, *key, &error)) << error << "\n" << service.output();
  const auto admission = client.requestAdmission(1280, 720, endtoend::hostAnswerBound);
  ASSERT_TRUE(admission.hello && admission.hello->accepted) << endtoend::linesSoFar(service);
  ASSERT_TRUE(admission.videoConfig) << endtoend::linesSoFar(service);
  endtoend::ScreenActivity activity(*screen);
  activity.step();
  std::optional<vela::FrameAssembler::Event> frame;
  for (int i = 0; i < 100 && !frame; ++i) {
    client.sendKeepalive();
    activity.step();
    frame = client.nextFrame(100ms);
  }
  EXPECT_TRUE(frame) << "the service's instance sent no frame\n" << endtoend::linesSoFar(service);
  client.sendBye();
  client.close();
  service.signal(SIGTERM);
  EXPECT_EQ(service.exitStatus(), 0) << service.output();
}

}  // namespace
}  // namespace tavlo
