#include "tests/host/end_to_end/trayed_host.hpp"

#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/host/end_to_end/end_to_end_kit.hpp"

namespace tavlo::hosttest {

using namespace std::chrono_literals;

std::string TrayedHost::startServers() {
  if (!xorg.start()) return xorg.failureText();
  if (!trayHost.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28"},
                      {"DISPLAY=" + xorg.display(), "HOME=" + home.path().string(), "PATH=/usr/bin:/bin"},
                      home / "trayer.log")) {
    return "trayer did not start";
  }
  std::filesystem::create_directories(fakeBin);
  return "";
}

void TrayedHost::fakeProgram(const std::string& name, const std::string& body) {
  const auto path = fakeBin / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string TrayedHost::startHost(Environment environment) {
  base = freeBlock();
  if (base == 0) return "no free block of ports";
  if (auto why = launchHost(std::move(environment)); !why.empty()) return why;
  return waitUntilListening();
}

std::string TrayedHost::launchHost(Environment environment) {
  environment.emplace_back("PATH", fakeBin.string() + ":/usr/bin:/bin");
  environment.emplace_back("QT_QPA_PLATFORM", "xcb");
  auto key = endtoend::shownKey(home.path(), environment);
  if (!key) return "tavlo-host --show-key printed no key";
  hostKey = *key;
  host = std::make_unique<HostProcess>(
      home.path(), std::vector<std::string>{"--port", std::to_string(base), "--display", xorg.display()}, environment);
  std::string error;
  auto x = XcbConnection::open(xorg.display(), &error);
  if (!x) return error;
  std::optional<xcb_window_t> window;
  // The start itself is not what is measured: on a machine just set up (its font caches cold), a host's
  // first window can take seconds.
  for (int i = 0; i < 600 && !window; ++i) {
    window = findPingableWindow(*x, "tavlo-host");
    if (!window) std::this_thread::sleep_for(50ms);
  }
  host->drainOutput();
  if (!window) {
    return "no window of tavlo-host answers pings\n" + host->output() + trayHost.log() + host->stacksAndLog(home.path());
  }
  ping = QtThreadPing::start(xorg.display(), *window, pingInterval, &error);
  if (!ping) return error;
  if (!ping->waitForAnswer(10s)) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%x", *window);
    return std::string("the icon's window never answered a ping\n") + id + "\n" +
           testkit::runTool({"xwininfo", "-display", xorg.display(), "-root", "-tree"}, {}).output +
           testkit::runTool({"xprop", "-display", xorg.display(), "-id", id}, {}).output;
  }
  ping->reset();
  return "";
}

std::string TrayedHost::waitUntilListening() {
  // launchHost may already have read the line while it drained the output.
  return host->printedOrWaitFor(endtoend::listeningLine) ? "" : host->output();
}

std::string TrayedHost::connectClient() {
  std::string error;
  if (!client.connect(base, hostKey, &error)) return error + "\n" + host->output();
  client.sendHello(1280, 720);
  auto hello = client.nextControl<vela::HostHello>(endtoend::hostAnswerBound);
  if (!hello || !hello->accepted) return "the host did not admit the client\n" + host->output();
  client.setSession(hello->sessionId, hello->generation);
  return "";
}

}  // namespace tavlo::hosttest
