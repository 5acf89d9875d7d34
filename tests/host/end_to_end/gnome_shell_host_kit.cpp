#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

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

void GnomeShellHostTest::startHost(const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
  base = freeBlock();
  ASSERT_NE(base, 0);
  auto env = hostEnvironment();
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  // The host prints its key only to a terminal: --show-key gives it.
  std::optional<Bytes> shown = shownKey(home.path(), env);
  ASSERT_TRUE(shown) << "tavlo-host --show-key printed no key";
  key = *shown;
  host = std::make_unique<HostProcess>(home.path(), std::vector<std::string>{"--port", std::to_string(base)}, env);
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

void GnomeShellHostTest::admit(Admitted& admitted, uint16_t width, uint16_t height) {
  auto& client = *admitted.client;
  std::string error;
  ASSERT_TRUE(client.connect(base, key, &error)) << error << "\n" << host->output();
  const auto [hello, videoConfig] = client.requestAdmission(width, height, hostAnswerBound);
  ASSERT_TRUE(hello) << linesSoFar(*host);
  ASSERT_TRUE(hello->accepted) << host->output() << shell.logs();
  ASSERT_TRUE(videoConfig) << linesSoFar(*host);
  EXPECT_EQ(videoConfig->codedPxW, width);
  EXPECT_EQ(videoConfig->codedPxH, height);
  admitted.decoder = vela::CamDecoder::create(0, 0, videoConfig->hvcc);
  ASSERT_NE(admitted.decoder, nullptr);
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
