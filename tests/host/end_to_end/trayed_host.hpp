#pragma once
// The built tavlo-host with its tray icon on a private dummy Xorg with trayer as the tray host, the icon's
// window pinged from outside (qt_thread_ping.hpp), and a client of the project's own client halves: what
// the Qt-thread tests and the benchmark of the ping's figures share. Each step returns what went wrong,
// with what the host printed; empty when it went right.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/bytes.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/host/end_to_end/qt_thread_ping.hpp"
#include "tests/testkit/child_process.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo::hosttest {

class TrayedHost {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  static constexpr std::chrono::milliseconds pingInterval{5};

  // The Xorg and its tray host.
  std::string startServers();
  // A program on the host's PATH before the system's: a shell script with `body`.
  void fakeProgram(const std::string& name, const std::string& body);
  // Starts the host on a free block with its tray; waits until it listens and its icon answers pings.
  std::string startHost(Environment environment = {});
  // Starts the host on `base` with its tray (its signing key asked for first, as a user would with
  // --show-key); waits until its icon answers pings.
  std::string launchHost(Environment environment = {});
  // Waits until the host says it listens.
  std::string waitUntilListening();
  // A client that said hello and was admitted.
  std::string connectClient();

  testkit::XorgServer xorg;
  testkit::TempDir home;
  testkit::ChildProcess trayHost;
  const std::filesystem::path fakeBin = home / "bin";
  uint16_t base = 0;
  Bytes hostKey;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<QtThreadPing> ping;
  HostTestClient client;
};

}  // namespace tavlo::hosttest
