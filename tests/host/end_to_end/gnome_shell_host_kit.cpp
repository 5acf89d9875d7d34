#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace tavlo::endtoend {

void GnomeShellHostTest::SetUp() {
  ASSERT_NO_FATAL_FAILURE(startShell());
  ASSERT_NO_FATAL_FAILURE(startHost());
}

void GnomeShellHostTest::startShell() {
  ASSERT_TRUE(shell.start()) << shell.failureText();
  shell.applyToThisProcess();
  std::string error;
  bus = BusConnection::openSession(&error);
  ASSERT_TRUE(bus) << error;
  config = std::make_unique<MutterDisplayConfig>(bus);
  original = layoutOf(*config);
  ASSERT_EQ(original.size(), 1u) << describe(original);
}

void GnomeShellHostTest::startHost(const std::vector<std::pair<std::string, std::string>>& extraEnvironment,
                                   const std::vector<std::string>& extraArguments) {
  base = freeBlock();
  ASSERT_NE(base, 0);
  auto env = hostEnvironment();
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<std::string> args{"--port", std::to_string(base)};
  args.insert(args.end(), extraArguments.begin(), extraArguments.end());
  ASSERT_NO_FATAL_FAILURE(startHostProcess(args, env));
}

void GnomeShellHostTest::startHostProcess(const std::vector<std::string>& args,
                                          const std::vector<std::pair<std::string, std::string>>& environment) {
  // The host prints its key only to a terminal: --show-key gives it.
  std::optional<Bytes> shown = shownKey(home.path(), environment);
  ASSERT_TRUE(shown) << "tavlo-host --show-key printed no key";
  key = *shown;
  host = std::make_unique<HostProcess>(home.path(), args, environment);
  ASSERT_TRUE(host->waitForLine(listeningLine)) << host->output() << shell.logs();
}

std::vector<std::pair<std::string, std::string>> GnomeShellHostTest::hostEnvironment(const std::string& qtPlatform) const {
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& entry : shell.environment()) {
    const auto equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    for (const char* wanted : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                               "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DISPLAY", "XAUTHORITY"}) {
      if (name == wanted) env.emplace_back(name, entry.substr(equals + 1));
    }
  }
  if (!qtPlatform.empty()) env.emplace_back("QT_QPA_PLATFORM", qtPlatform);
  return env;
}

bool GnomeShellHostTest::connect(hosttest::HostTestClient& client, std::string& why) {
  std::string error;
  if (eventually([&] { return client.connect(base, key, &error); }, hostAnswerBound)) return true;
  why = error + "\n" + linesSoFar(*host);
  return false;
}

void GnomeShellHostTest::admit(Admitted& admitted, uint16_t width, uint16_t height) {
  auto& client = *admitted.client;
  std::string why;
  ASSERT_TRUE(connect(client, why)) << why;
  const auto [hello, videoConfig] = client.requestAdmission(width, height, hostAnswerBound);
  ASSERT_TRUE(hello) << linesSoFar(*host);
  ASSERT_TRUE(hello->accepted) << host->output() << shell.logs();
  ASSERT_TRUE(videoConfig) << linesSoFar(*host) << shell.logs();
  EXPECT_EQ(videoConfig->codedPxW, width);
  EXPECT_EQ(videoConfig->codedPxH, height);
  admitted.decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
  ASSERT_NE(admitted.decoder, nullptr);
}

void GnomeShellHostTest::expectPictures(Admitted& admitted, uint16_t width, uint16_t height) {
  const auto until = std::chrono::steady_clock::now() + hostAnswerBound;
  const auto tally = admitted.client->decodePictures(*admitted.decoder, width, height, [&](int pictures) {
    return pictures == 0 && std::chrono::steady_clock::now() < until;
  });
  ASSERT_GT(tally.pictures, 0) << linesSoFar(*host) << shell.logs();
}

void GnomeShellHostTest::stream(Admitted& admitted, uint16_t width, uint16_t height) {
  ASSERT_NO_FATAL_FAILURE(admit(admitted, width, height));
  ASSERT_NO_FATAL_FAILURE(expectPictures(admitted, width, height));
}

void GnomeShellHostTest::leave(Admitted& admitted) {
  admitted.client->sendBye();
  admitted.client->close();
  EXPECT_TRUE(host->waitForLine("gotowy na kolejnego klienta")) << host->output();
  EXPECT_TRUE(eventually([&] { return layoutOf(*config) == original; }, hostAnswerBound))
      << describe(layoutOf(*config)) << "\n" << linesSoFar(*host);
  EXPECT_TRUE(eventually([&] { return config->state(true).monitors.size() == 1; }, hostAnswerBound))
      << "a virtual monitor was left behind";
}

std::optional<std::chrono::steady_clock::time_point> GnomeShellHostTest::pressStop() {
  std::chrono::steady_clock::time_point pressed;
  const bool stopped = eventually(
      [&] {
        pressed = std::chrono::steady_clock::now();
        const auto shown = shell.pressStopSharing();
        return shown && *shown >= 1;
      },
      hostAnswerBound);
  if (!stopped) return std::nullopt;
  return pressed;
}

void GnomeShellHostTest::expectGoodbyeAfterStop(hosttest::HostTestClient& client,
                                                std::chrono::steady_clock::time_point stoppedAt,
                                                const std::string& when) {
  using namespace std::chrono_literals;
  std::vector<Bytes> heard;
  std::optional<vela::Bye> bye;
  const auto giveUp = std::chrono::steady_clock::now() + hostAnswerBound;
  while (!bye && std::chrono::steady_clock::now() < giveUp) {
    client.sendKeepalive();
    bye = client.nextControl<vela::Bye>(100ms, &heard);
  }
  const auto byeAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(bye) << when << ": no goodbye after the user's Stop\n" << linesSoFar(*host);
  const auto byeAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(byeAt - stoppedAt).count();
  std::cout << when << ": goodbye " << byeAfterMs << " ms after the Stop\n";
  EXPECT_LE(byeAfterMs, 1000) << when << ": the goodbye came late\n" << linesSoFar(*host);
  for (const auto& packet : heard) {
    EXPECT_FALSE(hosttest::HostTestClient::decodeAs<vela::LockStateMessage>(packet)) << when << ": not locked";
  }
  // What the indicator shows goes with the session; the shell keeps the indicator itself up for at
  // least 5 s after it appeared (its MIN_SHARED_INDICATOR_VISIBLE_TIME_US), and hides it then.
  std::optional<SharingIndicator> indicator;
  EXPECT_TRUE(eventually(
      [&] {
        indicator = sharingIndicator();
        return indicator && indicator->sessions == 0;
      },
      1s))
      << when << ": the top bar's indicator still shows a session a second after the goodbye\n" << linesSoFar(*host);
  if (!indicator || !indicator->shown) return;
  const auto keptUp = std::max(std::chrono::milliseconds(0), 5000ms - indicator->shownFor);
  EXPECT_TRUE(eventually([&] { return !shell.sharingIndicatorShown(); }, keptUp + 1s))
      << when << ": the top bar still shows the sharing indicator a second after the goodbye (and the shell's "
      << "least time)\n" << linesSoFar(*host);
}

std::optional<GnomeShellHostTest::SharingIndicator> GnomeShellHostTest::sharingIndicator() const {
  const auto shown = shell.eval(
      "(() => { const i = Main.panel.statusArea.screenSharing; const now = imports.gi.GLib.get_monotonic_time(); "
      "return [i._handles.size, i.visible ? 1 : 0, Math.floor((now - (i._visibleTimeUs ?? now)) / 1000)]; })()");
  SharingIndicator indicator;
  int visible = 0;
  long long shownForMs = 0;
  if (!shown || std::sscanf(shown->c_str(), "[%d,%d,%lld]", &indicator.sessions, &visible, &shownForMs) != 3) {
    return std::nullopt;
  }
  indicator.shown = visible == 1;
  indicator.shownFor = std::chrono::milliseconds(shownForMs);
  return indicator;
}

void GnomeShellHostTest::awaitVirtualMonitorAlone(Admitted& admitted) {
  EXPECT_TRUE(eventually(
      [&] {
        admitted.client->sendKeepalive();
        return virtualMonitorAlone();
      },
      hostAnswerBound))
      << describe(layoutOf(*config)) << "\n" << host->output();
}

bool GnomeShellHostTest::virtualMonitorAlone() {
  const auto layout = layoutOf(*config);
  return layout.size() == 1 && layout.front().primary && layout.front().connector != original.front().connector;
}

}  // namespace tavlo::endtoend
