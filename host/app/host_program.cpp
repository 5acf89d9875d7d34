#include "host/app/host_program.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "e2e/e2e_identity.hpp"
#include "host/app/autostart_wiring.hpp"
#include "host/app/clipboard_wiring.hpp"
#include "host/app/host_program_steps.hpp"
#include "host/app/standard_output.hpp"
#include "host/app/ui/tray_runtime.hpp"
#include "host/app/update_wiring.hpp"
#include "host/app/xwayland_watch.hpp"
#include "host/controller/host_controller.hpp"
#include "host/controller/session_watchers.hpp"
#include "host/desktop/virtual_display_controller.hpp"
#include "host/update/host_release.hpp"
#include "platform/runtime/base64.hpp"
#include "platform/runtime/json_store.hpp"
#include "platform/runtime/libdbus_checks.hpp"
#include "platform/runtime/secret_store.hpp"
#include "platform/runtime/session_bus_address.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {
namespace {

// The computer's name for clients; "Mac" when it has none.
std::string computerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "Mac";
}

}  // namespace

std::string hostVersionNumber() { return runningRelease().version; }
std::string hostBuildNumber() { return runningRelease().build; }
std::string unitVersion() { return hostVersionNumber() + "/" + hostBuildNumber(); }

std::string keyLine(const std::string& hostID, const std::string& signingKeyBase64,
                    std::optional<bool> persistentIdentity) {
  std::string text = "tavlo-host: host ID " + hostID + ", signing key (Base64) " + signingKeyBase64;
  if (persistentIdentity) {
    text += *persistentIdentity ? ", kept across restarts" : ", in memory only (clients must trust it again next run)";
  }
  return text + "\n";
}

std::string reachLines(const std::string& hostName, uint16_t controlPort, const std::string& hostID,
                       const std::optional<std::string>& signingKeyBase64, const std::string& refusal) {
  const std::string port = std::to_string(controlPort);
  const std::string ports = "TCP " + port + " control, UDP " + std::to_string(controlPort + 1) + "-" +
                            std::to_string(controlPort + 3) + " media and input, UDP " +
                            std::to_string(controlPort + 4) + " probes";
  std::string text = refusal.empty()
                         ? "tavlo-host: clients connect to " + hostName + " (any address of this machine) on port " +
                               port + ": " + ports + "\n"
                         : "tavlo-host: listening on port " + port + " (" + ports + "), but every client is refused: " +
                               refusal + "\n";
  if (signingKeyBase64) return text + keyLine(hostID, *signingKeyBase64, std::nullopt);
  return text + "tavlo-host: host ID " + hostID + "; its signing key is printed only to a terminal: " +
         "run \"tavlo-host --show-key\" in one\n";
}

int showSigningKey() {
  Settings settings(Settings::defaultPath(), SystemLog::sink("tavlo-host: settings: "));
  FileSecretStore secrets;
  auto identity = vela::E2EIdentity::load(vela::E2EIdentity::programStores(secrets, settings));
  const auto& key = identity->signingPublicKey();
  std::fputs(keyLine(identity->hostID().uuidString(), base64Encode(ByteView(key.data(), key.size())),
                     identity->isPersistent())
                 .c_str(),
             stdout);
  return HostExitCode::ok;
}

int runAutostartAction(HostOptions::AutostartAction action) {
  auto failure = enforceAutostart(action != HostOptions::AutostartAction::remove,
                                  action == HostOptions::AutostartAction::installKeepRunning);
  if (failure) {
    std::fprintf(stderr, "tavlo-host: autostart: %s\n", failure->c_str());
    return HostExitCode::autostartFailed;
  }
  std::puts(action == HostOptions::AutostartAction::remove ? "tavlo-host: autostart removed"
                                                           : "tavlo-host: autostart installed (from the next login)");
  return HostExitCode::ok;
}

int runHostProgram(const HostOptions& options) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The window-system layers connect to $DISPLAY.
  if (options.display) ::setenv("DISPLAY", options.display->c_str(), 1);
  forbidSessionBusAutolaunch();
  keepLibdbusChecksFromAborting();
  ui::TrayRuntime::keepQtOffGlib();
  HostProgram program(options);
  program.chooseDesktop();
  program.openTray();
  program.makeController();
  program.announce();
  program.startOnMainExecutor();
  const int code = program.runMainLoop();
  program.endInOrder();
  program.finish();
  if (program.leftThreadsBehind()) {
    // A thread left behind may still run and reach the program's objects (the display worker posts its
    // result to the main executor, and reads the settings): destroyed under it, or with the statics at
    // exit, they can end the process with an exception from a mutex no longer there. The process ends
    // around it, as at the window system's loss.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

HostProgram::HostProgram(const HostOptions& options)
    : options_(options),
      standardOutput_(makeStandardOutput()),
      schedulerOwner_(std::make_shared<ThreadScheduler>()),
      scheduler_(*schedulerOwner_),
      settingsOwner_(std::make_shared<Settings>(Settings::defaultPath(), SystemLog::sink("tavlo-host: settings: "))),
      settings_(*settingsOwner_),
      keyValueStore_(KeyValueStore::defaultPath(), SystemLog::sink("tavlo-host: key-value store: ")),
      hostName_(computerName()),
      deviceInstallationDone_(deviceInstallationEnded_.get_future()) {}

HostProgram::~HostProgram() = default;

void HostProgram::say(std::string text) { standardOutput_->add(std::move(text)); }

}  // namespace tavlo
