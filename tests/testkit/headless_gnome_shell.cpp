#include "tests/testkit/headless_gnome_shell.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tavlo::testkit {
namespace {

using namespace std::chrono_literals;

// How long the shell may take to finish starting up after ScreenCast answers (under 1 s when idle).
constexpr auto kStartTimeout = 30s;
// How long a lock, an unlock or an extension's start may take.
constexpr auto kChangeTimeout = 10s;

const std::filesystem::path kKitFolder = std::filesystem::path(TAVLO_SOURCE_DIR) / "tests/testkit/gnome_shell";
constexpr const char* kHandleExtension = "tavlo-test-handle@tavlo";

// mutter requires the system's X11 socket folder as systemd-tmpfiles makes it (1777): it refuses to
// start Xwayland in one another program created with a narrower mode.
bool ensureX11SocketFolder(std::string& problem) {
  const std::filesystem::path folder = "/tmp/.X11-unix";
  ::mkdir(folder.c_str(), 01777);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    problem = "/tmp/.X11-unix is missing";
    return false;
  }
  if ((info.st_mode & 07777) != 01777 && ::chmod(folder.c_str(), 01777) != 0) {
    problem = "/tmp/.X11-unix is not 1777 and cannot be made so: mutter refuses to start Xwayland";
    return false;
  }
  return true;
}

// The X display a launch of the shell gave Xwayland (":N"), from its log.
std::string x11DisplayIn(const std::string& log) {
  const std::string marker = "Using public X11 display ";
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return {};
  const auto begin = at + marker.size();
  return log.substr(begin, log.find_first_of(",\n", begin) - begin);
}

// The newest of mutter's Xwayland authority files in the runtime folder.
std::string newestXauthority(const std::filesystem::path& folder) {
  std::filesystem::path newest;
  std::filesystem::file_time_type newestTime{};
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) continue;
    if (newest.empty() || entry.last_write_time() > newestTime) {
      newest = entry.path();
      newestTime = entry.last_write_time();
    }
  }
  return newest.string();
}

// dbus-send's literal reply to Eval: "   boolean B\n   TEXT".
std::optional<std::string> evalAnswer(const ToolResult& result, std::string* error) {
  const auto lineEnd = result.output.find('\n');
  const std::string first = result.output.substr(0, lineEnd);
  const std::string text = lineEnd == std::string::npos ? std::string() : result.output.substr(lineEnd + 1);
  const std::string value = text.starts_with("   ") ? text.substr(3) : text;
  if (result.exitCode == 0 && first.find("boolean true") != std::string::npos) return value;
  if (error) *error = result.exitCode == 0 ? value : result.output;
  return std::nullopt;
}

}  // namespace

bool HeadlessGnomeShell::start() {
  if (started_) return true;
  started_ = true;
  if (!ensureX11SocketFolder(failure_)) return false;
  if (!compositor_.startStack()) {
    failure_ = compositor_.failureText();
    return false;
  }
  const auto& dir = directory();
  if (!systemBus_.start(dir, "system_bus")) {
    failure_ = systemBus_.failureText();
    return false;
  }
  const std::string d = dir.string();
  compositor_.addEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_.address(),
                              "XDG_DATA_DIRS=" + d + "/share:/usr/local/share:/usr/share",
                              "XDG_DATA_HOME=" + d + "/data", "XDG_CACHE_HOME=" + d + "/cache",
                              "DCONF_PROFILE=" + d + "/dconf-profile", "GSETTINGS_BACKEND=dconf",
                              "XDG_SESSION_ID=1", "XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_DESKTOP=gnome"});
  if (!services_.start({"gjs", (kKitFolder / "system_services.js").string()}, environment(), dir / "system-services.log") ||
      !services_.waitForLog("ready", kChangeTimeout)) {
    failure_ = "the stand-ins for gdm and logind did not start";
    return false;
  }
  if (!prepareSettings()) return false;
  return relaunch();
}

bool HeadlessGnomeShell::prepareSettings() {
  const auto& dir = directory();
  std::ofstream(dir / "dconf-profile") << "user-db:user\n";
  std::error_code error;
  const auto extensions = dir / "share/gnome-shell/extensions";
  std::filesystem::create_directories(extensions, error);
  std::filesystem::copy(kKitFolder / kHandleExtension, extensions / kHandleExtension,
                        std::filesystem::copy_options::recursive, error);
  if (error) {
    failure_ = "the kit's extension could not be installed: " + error.message();
    return false;
  }
  const bool set = setSetting("org.gnome.shell", "enabled-extensions", std::string("['") + kHandleExtension + "']") &&
                   setSetting("org.gnome.shell", "welcome-dialog-last-shown-version", "'99'") &&
                   setSetting("org.gnome.desktop.session", "idle-delay", "uint32 0") &&
                   // A plain background of a known colour (the packaged wallpaper is a WebP no loader
                   // here reads), so a picture of the desktop can be told from the top bar.
                   setSetting("org.gnome.desktop.background", "picture-options", "'none'") &&
                   setSetting("org.gnome.desktop.background", "primary-color", "'#3070b0'");
  if (!set) failure_ = "the private dconf could not be written (gsettings set failed)";
  return set;
}

bool HeadlessGnomeShell::setSetting(const std::string& schema, const std::string& key, const std::string& value) const {
  return run({"gsettings", "set", schema, key, value}).exitCode == 0;
}

bool HeadlessGnomeShell::relaunch() {
  ++launches_;
  const std::vector<std::string> argv = {"gnome-shell",
                                         "--headless",
                                         "--wayland",
                                         "--wayland-display=" + waylandDisplay(),
                                         "--virtual-monitor",
                                         std::to_string(standInMonitor.width) + "x" +
                                             std::to_string(standInMonitor.height)};
  x11Display_.clear();
  xauthority_.clear();
  if (!compositor_.launch(argv, shellLogName(launches_))) {
    failure_ = compositor_.failureText();
    return false;
  }
  std::string missing;
  if (!waitReady(missing)) {
    failure_ = "gnome-shell did not finish starting up: " + missing;
    return false;
  }
  return true;
}

bool HeadlessGnomeShell::waitReady(std::string& missing) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!shellRunning()) {
      missing = "gnome-shell exited";
      return false;
    }
    std::string error;
    // The kit's extension answers once the shell runs its extensions; the start-up is over when the
    // layout manager says so. The overview the shell opens at start-up is closed: tests look at the
    // desktop as a user leaves it.
    const auto startingUp = eval("Main.layoutManager._startingUp", &error);
    if (startingUp == "false") {
      eval("Main.overview.hide()");
      x11Display_ = x11DisplayIn(readTextFile(directory() / shellLogName(launches_)));
      xauthority_ = newestXauthority(directory());
      if (!x11Display_.empty() && !xauthority_.empty()) return true;
      missing = "Xwayland's display or authority file";
    } else {
      missing = "the shell's start-up: " + (startingUp ? *startingUp : error);
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void HeadlessGnomeShell::endShell(int signal) { compositor_.endCompositor(signal); }

void HeadlessGnomeShell::stop() {
  if (!started_) return;
  compositor_.endCompositor(SIGTERM);
  services_.stop();
  compositor_.stop();
  started_ = false;
}

std::vector<std::string> HeadlessGnomeShell::environment() const {
  auto env = compositor_.environment();
  if (!x11Display_.empty()) env.push_back("DISPLAY=" + x11Display_);
  if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
  return env;
}

std::optional<std::string> HeadlessGnomeShell::eval(const std::string& script, std::string* error) const {
  return evalAnswer(run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.gnome.Shell",
                         "/org/tavlo/TestShell", "org.tavlo.TestShell.Eval", "string:" + script}),
                    error);
}

bool HeadlessGnomeShell::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool HeadlessGnomeShell::screenSaverActive() const {
  const auto answer = run({"dbus-send", "--session", "--print-reply=literal", "--dest=org.gnome.ScreenSaver",
                           "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver.GetActive"});
  return answer.exitCode == 0 && answer.output.find("boolean true") != std::string::npos;
}

bool HeadlessGnomeShell::lock() {
  run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
       "org.gnome.ScreenSaver.Lock"});
  return waitUntil([&] { return screenSaverActive(); }, kChangeTimeout);
}

bool HeadlessGnomeShell::unlock() {
  run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
       "org.gnome.ScreenSaver.SetActive", "boolean:false"});
  return waitUntil([&] { return !screenSaverActive(); }, kChangeTimeout);
}

std::optional<int> HeadlessGnomeShell::pressStopSharing() {
  // What the indicator's button does on a click: stop every handle it shows.
  const auto shown = eval(
      "(() => { const indicator = Main.panel.statusArea.screenSharing; const shown = indicator._handles.size; "
      "indicator._stopSharing(); return shown; })()");
  if (!shown) return std::nullopt;
  try {
    return std::stoi(*shown);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool HeadlessGnomeShell::sharingIndicatorShown() const {
  return eval("Main.panel.statusArea.screenSharing.visible") == "true";
}

bool HeadlessGnomeShell::enableExtension(const std::string& uuid) {
  // The shell's own interface (the org.gnome.Shell.Extensions service is a separate program for the
  // Extensions application, which does not run here).
  run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell", "/org/gnome/Shell",
       "org.gnome.Shell.Extensions.EnableExtension", "string:" + uuid});
  // ExtensionState.ENABLED is 1.
  return waitUntil([&] { return eval("Main.extensionManager.lookup('" + uuid + "')?.state") == "1"; }, kChangeTimeout);
}

std::string HeadlessGnomeShell::shellLogName(int launch) const {
  return launch <= 1 ? "gnome-shell.log" : "gnome-shell-" + std::to_string(launch) + ".log";
}

std::string HeadlessGnomeShell::logs() const {
  // The stack's logs and the current shell's come with the compositor's; the earlier shells' are added.
  std::string text = compositor_.logs();
  for (int launch = 1; launch < launches_; ++launch) {
    text += "--- " + shellLogName(launch) + " ---\n" + readTextFile(directory() / shellLogName(launch)) + "\n";
  }
  for (const char* name : {"system_bus.log", "system-services.log"}) {
    text += std::string("--- ") + name + " ---\n" + readTextFile(directory() / name) + "\n";
  }
  return text;
}

}  // namespace tavlo::testkit
