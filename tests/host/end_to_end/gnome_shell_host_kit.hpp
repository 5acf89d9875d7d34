#pragma once
// The fixture of the tests of the built tavlo-host inside a private headless GNOME Shell: the shell (its
// stand-in monitor the only one lit), the host started in it as the user's login unit would start it
// (its Qt platform chosen by the test), DisplayConfig read from the test process, and a client admitted
// with a window of a given size.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/cam_decoder.hpp"
#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/gnome_layout.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/headless_gnome_shell.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo::endtoend {

class GnomeShellHostTest : public ::testing::Test {
 protected:
  // The window of the tests' client, unless a test needs another.
  static constexpr uint16_t clientWidth = 1280, clientHeight = 720;

  // Starts the shell and the host; a test that wants the host started otherwise calls startShell() and
  // startHost() itself from an override.
  void SetUp() override;

  void startShell();
  // The host with `extraEnvironment` ("NAME", "value") on top of hostEnvironment() and `extraArguments`
  // after its port.
  void startHost(const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {},
                 const std::vector<std::string>& extraArguments = {});
  // The host with exactly these arguments and environment (on top of its home's folders), once it
  // listens; its signing key in `key`.
  void startHostProcess(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& environment);
  // The environment of a host started in the user's session: its buses, runtime folder, Wayland and
  // X displays, desktop name; Qt's offscreen platform unless `qtPlatform` names another ("" leaves
  // QT_QPA_PLATFORM unset).
  std::vector<std::pair<std::string, std::string>> hostEnvironment(const std::string& qtPlatform = "offscreen") const;

  // A client admitted with a window of `width`×`height`, its stream configured and its decoder made.
  struct Admitted {
    std::unique_ptr<hosttest::HostTestClient> client = std::make_unique<hosttest::HostTestClient>();
    std::unique_ptr<vela::CamDecoder> decoder;
  };
  // Connects a client to the host; a dial that fails (a loaded machine, the host still ending the
  // previous session) is tried again, as a client does, within the host's answer bound. False, with the
  // last failure and the host's lines in `why`, when none got through.
  bool connect(hosttest::HostTestClient& client, std::string& why);
  void admit(Admitted& admitted, uint16_t width, uint16_t height);
  // The admitted client gets a picture of its size (the stream runs).
  void expectPictures(Admitted& admitted, uint16_t width, uint16_t height);
  // admit, then expectPictures.
  void stream(Admitted& admitted, uint16_t width, uint16_t height);
  // The client's goodbye, and the host ready for the next one with the user's layout back.
  void leave(Admitted& admitted);
  // The user's Stop in the top bar, as the indicator's button does it, once the indicator shows the
  // host's session (it may trail the host's hello by a moment); the moment of the press, or none when
  // it never showed one.
  std::optional<std::chrono::steady_clock::time_point> pressStop();
  // The client's goodbye after the user's Stop at `stoppedAt`, waited for with the client's keepalive
  // going on (a silent client would be reaped, which is no answer to the Stop): within a second of the
  // Stop, no locked state before it, and the top bar's indicator showing no session within a second of
  // it (and gone then, unless the shell still keeps it up for its least time).
  void expectGoodbyeAfterStop(hosttest::HostTestClient& client, std::chrono::steady_clock::time_point stoppedAt,
                              const std::string& when);
  // The top bar's screen-sharing indicator: the sessions it shows, whether it is up, and since when.
  struct SharingIndicator {
    int sessions = 0;
    bool shown = false;
    std::chrono::milliseconds shownFor{0};
  };
  std::optional<SharingIndicator> sharingIndicator() const;
  // Whether the virtual monitor is the only one lit, and primary.
  bool virtualMonitorAlone();
  // Waits (the admitted client's keepalive going on) until it is.
  void awaitVirtualMonitorAlone(Admitted& admitted);

  testkit::HeadlessGnomeShell shell;
  std::shared_ptr<BusConnection> bus;
  std::unique_ptr<MutterDisplayConfig> config;
  std::vector<Shown> original;
  testkit::TempDir home;
  std::unique_ptr<HostProcess> host;
  uint16_t base = 0;
  Bytes key;
};

}  // namespace tavlo::endtoend
