#pragma once
// A private GNOME Shell 43 for the tests that need the user's desktop as it is: `gnome-shell --headless
// --wayland --virtual-monitor 1920x1080` (its stand-in physical monitor; the shell starts its own
// Xwayland) on HeadlessMutter's stack (session bus, PipeWire, WirePlumber), with what the shell needs
// around it, all private to the test's 0700 folder:
// - a system bus with small stand-ins for gdm and logind (gnome_shell/system_services.js, run by gjs):
//   without them the shell offers no lock screen;
// - dconf with a profile and a user database of the test's own, preset with the kit's extension enabled,
//   the idle shield off, no welcome dialog and a plain background of a known colour;
// - the kit's extension (gnome_shell/tavlo-test-handle@tavlo), a system extension of the test's data
//   folder: an Eval of the kit's own (the shell's Eval needs unsafe mode), and remote access inhibited
//   on the lock screen and the idle shield as a shell on a display does (a headless one leaves it out).
// Ready when ScreenCast answers and the shell has finished starting up (2 s on an idle machine; the
// stop takes another 2 s, so tests share one shell where their cases do not disturb each other). A
// shell that cannot start is a test failure: assert on start() and print failureText(), which carries
// every log (each launch of the shell keeps its own).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/headless_mutter.hpp"

namespace tavlo::testkit {

class HeadlessGnomeShell {
 public:
  static constexpr const char* appIndicatorExtension = "ubuntu-appindicators@ubuntu.com";
  static constexpr MonitorSize standInMonitor{1920, 1080};
  // The desktop's plain background, red, green and blue.
  static constexpr uint8_t backgroundRgb[3] = {0x30, 0x70, 0xb0};

  HeadlessGnomeShell() = default;
  ~HeadlessGnomeShell() { stop(); }
  HeadlessGnomeShell(const HeadlessGnomeShell&) = delete;
  HeadlessGnomeShell& operator=(const HeadlessGnomeShell&) = delete;

  // Starts everything and waits (up to 30 s) until the shell is ready.
  bool start();
  // Stops the shell, the stand-ins and the buses, and waits for each.
  void stop();

  // Ends the shell alone with `signal` (SIGKILL: a crash) and waits for it and its Xwayland; the buses
  // and the stand-ins stay. Then relaunch() starts a new one and waits until it is ready.
  void endShell(int signal = SIGTERM);
  bool relaunch();
  bool restart(int signal = SIGTERM) {
    endShell(signal);
    return relaunch();
  }
  bool shellRunning() { return compositor_.compositorRunning(); }
  // Ends the session bus under everything (the user's session is over).
  void endSessionBus() { compositor_.stack().endBus(); }
  // Freezes the shell (SIGSTOP): a hung shell, which answers nothing on the bus until it is ended.
  bool freezeShell() { return compositor_.signalCompositor(SIGSTOP); }
  // Sends the shell's process a signal (SIGSTOP and SIGCONT in turn starve it as a CPU quota does).
  bool signalShell(int signal) { return compositor_.signalCompositor(signal); }
  // Freezes the session's PipeWire (SIGSTOP), which then answers neither mutter nor its consumers, and
  // lets it go on (SIGCONT).
  bool freezePipeWire() { return compositor_.stack().signalPipeWire(SIGSTOP); }
  bool thawPipeWire() { return compositor_.stack().signalPipeWire(SIGCONT); }

  // The environment of a program run on this desktop: the buses, the runtime folder, the Wayland display
  // and Xwayland's (DISPLAY, XAUTHORITY), XDG_CURRENT_DESKTOP=GNOME, the private dconf.
  std::vector<std::string> environment() const;
  void applyToThisProcess() { compositor_.applyToThisProcess(); }
  std::string busAddress() const { return compositor_.busAddress(); }
  const std::string& systemBusAddress() const { return systemBus_.address(); }
  const std::string& waylandDisplay() const { return compositor_.waylandDisplay(); }
  // Xwayland's display (":N") and its authority file, as this launch of the shell set them up.
  const std::string& x11Display() const { return x11Display_; }
  const std::string& xauthority() const { return xauthority_; }
  const std::filesystem::path& directory() const { return compositor_.directory(); }
  // The log of this launch of the shell (each launch writes its own).
  std::filesystem::path shellLog() const { return directory() / shellLogName(launches_); }

  ToolResult run(const std::vector<std::string>& argv) const { return runTool(argv, environment()); }
  bool startClient(ChildProcess& client, const std::vector<std::string>& argv, const std::string& logName) const {
    return client.start(argv, environment(), directory() / logName);
  }

  // Runs JavaScript inside the shell (Main, global and imports are at hand) and returns its value as
  // JSON ("" for undefined); none, with the exception or the bus's error in `error`, when it failed.
  std::optional<std::string> eval(const std::string& script, std::string* error = nullptr) const;

  // The screen saver's lock (org.gnome.ScreenSaver.Lock) and its end (SetActive false), each waited
  // for (up to 10 s) until GetActive says so.
  bool lock();
  bool unlock();
  // The idle shield without a lock (what the shell shows after the idle delay when locking is off):
  // the screen saver's SetActive true, waited for until GetActive says so. unlock() lifts it.
  bool shield();
  bool screenSaverActive() const;
  // Presses the top bar's screen-sharing indicator ("Stop"): every remote-desktop and screen-cast
  // session it shows is stopped. The number of sessions it showed; none when the shell did not answer.
  std::optional<int> pressStopSharing();
  // Whether the top bar shows the screen-sharing indicator.
  bool sharingIndicatorShown() const;

  // Enables an installed extension (the shell's org.gnome.Shell.Extensions) and waits until it runs.
  bool enableExtension(const std::string& uuid);
  // A GSettings key in the private dconf (gsettings set).
  bool setSetting(const std::string& schema, const std::string& key, const std::string& value) const;

  std::string failureText() const { return failure_ + "\n" + logs(); }
  std::string logs() const;

 private:
  bool prepareSettings();
  bool waitReady(std::string& missing);
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within) const;
  std::string shellLogName(int launch) const;

  HeadlessMutter compositor_;
  PrivateBus systemBus_;
  ChildProcess services_;
  std::string x11Display_;
  std::string xauthority_;
  int launches_ = 0;
  bool started_ = false;
  std::string failure_;
};

}  // namespace tavlo::testkit
