// What the program says once the controller exists, its start on the main executor, and what only the
// instance that runs the host does: its tray icon and menu, the microphone ring, the virtual devices,
// the default input's repair and the input watch.
#include <unistd.h>

#include <utility>

#include "e2e/e2e_identity.hpp"
#include "host/app/autostart_wiring.hpp"
#include "host/app/clipboard_wiring.hpp"
#include "host/app/cursor_wiring.hpp"
#include "host/app/gnome_desktop_needs.hpp"
#include "host/app/host_program.hpp"
#include "host/app/host_program_steps.hpp"
#include "host/app/settings/settings_window.hpp"
#include "host/app/ui/tray_runtime.hpp"
#include "host/app/update_wiring.hpp"
#include "host/app/x11_desktop_needs.hpp"
#include "host/controller/host_controller.hpp"
#include "host/controller/session_watchers.hpp"
#include "host/controller/virtual_device_installer.hpp"
#include "hostcore/engines/input_injector.hpp"
#include "platform/runtime/base64.hpp"

namespace tavlo {

void HostProgram::announce() {
  if (const auto& path = controller_->logFilePath()) say("tavlo-host: log file " + path->string() + "\n");
  if (noTray_) controller_->log("🪟 bez ikony w zasobniku (" + *noTray_ + ") — host działa bez interfejsu");
  if (tray_) followTrayHost();
  // Printed after the listening step's own lines (a job of its own on the main executor). The key is
  // the client's access key: it goes to a terminal only, never to the journal a login unit's output
  // goes to, nor to the file log.
  controller_->isListening.observe([this, toTerminal = ::isatty(STDOUT_FILENO) == 1](bool listening) {
    if (!listening) return;
    main_.post([this, toTerminal] {
      auto identity = vela::E2EIdentity::shared(vela::E2EIdentity::programStores(secrets_, settings_));
      const auto& key = identity->signingPublicKey();
      std::optional<std::string> shownKey;
      if (toTerminal) shownKey = base64Encode(ByteView(key.data(), key.size()));
      say(reachLines(hostName_, controller_->controlPortInUse(), identity->hostID().uuidString(), shownKey,
                     desktop_.refusal));
    });
  });
  // Without a listener this program has nothing to serve: it ends instead of idling.
  controller_->status.observe([this](const std::string& text) {
    if (text.starts_with("Listen error: ")) {
      controller_->applicationWillTerminate();
      main_.quit(HostExitCode::notListening);
    }
  });
}

void HostProgram::followTrayHost() {
  std::weak_ptr<HostController> controller = controller_;
  auto log = [controller](const std::string& line) {
    if (auto running = controller.lock()) running->log(line);
  };
  tray_->watchTrayHost(options_.display.value_or(""), log);
  tray_->reportLongTurns(log);
}

void HostProgram::startOnMainExecutor() {
  // Once the single-instance decision is made, at once or when a standby instance takes over; a second
  // instance that quits never runs the instance's steps, so it touches nothing the running one owns.
  main_.post([this] {
    controller_->start();
    if (controller_->bootstrapped()) {
      startRunningInstance();
    } else if (controller_->standby.get()) {
      controller_->standby.observe([this, started = false](bool waiting) mutable {
        if (waiting || std::exchange(started, true)) return;
        startRunningInstance();
      });
    }
  });
}

void HostProgram::startRunningInstance() {
  runningInstance_ = true;
  runningSteps_.openMicrophoneRing();
  installVirtualDevices();
  // GNOME's needs are mutter's, asked over the session bus on a worker of their own.
  if (desktop_.backend == DesktopBackend::gnomeSession) {
    desktopChecker_ = std::make_shared<SerialExecutor>("tl.mutter-check");
  }
  if (tray_) startTrayApp();
  // On GNOME input goes through mutter, which the watch asks; XTEST is the X backends' input (Xwayland,
  // which goes with a crashed shell, has no say in GNOME's).
  if (!displays_) return;
  inputWatch_ = desktopChecker_ ? startMutterInputWatch(scheduler_, main_, desktopChecker_, *controller_)
                                : startInputPermissionWatch(scheduler_, main_, options_.display, *controller_);
}

void HostProgram::installVirtualDevices() {
  // The virtual camera's and microphone's daemons are installed beside this program as user services
  // (or brought up to date) once per start, off the main executor: systemctl may take its time.
  deviceInstallation_ = std::thread([log = controller_->logSink(), repair = runningSteps_.repairDefaultInput,
                                     commandStop = commandStop_, ended = std::move(deviceInstallationEnded_)]() mutable {
    repair();
    ProcessCommandRunner runner(commandStop);
    VirtualDeviceInstaller installer(
        {.unitDirectory = VirtualDeviceInstaller::defaultUnitDirectory(),
         .daemonDirectory = VirtualDeviceInstaller::executableDirectory(),
         .version = unitVersion(),
         .sleep = [commandStop](std::chrono::milliseconds duration) { commandStop->sleepFor(duration); }},
        runner, log);
    if (!commandStop->stopped()) installer.ensureVirtualDevices();
    ended.set_value();
  });
}

void HostProgram::startTrayApp() {
  ui::TrayHooks hooks;
  hooks.quit = [this] {
    controller_->applicationWillTerminate();
    main_.quit(HostExitCode::ok);
  };
  // Made at the first opening; the tray application keeps it, so the pane and history stay as left.
  hooks.makeSettingsWindow = [this] {
    SettingsWindowDependencies windowDeps{.settings = settings_};
    windowDeps.updates.version = hostVersionNumber();
    windowDeps.updates.build = hostBuildNumber();
    windowDeps.updates.checkNow = updates_->checkNow();
    windowDeps.updates.running = updates_->running();
    windowDeps.updates.feedHost = updates_->feedHost();
    windowDeps.autostart = settingsWindowAutostart(main_, scheduler_, settings_, autostartWorker_, commandStop_,
                                                   controller_->logSink());
    windowDeps.toggleDiagnosticsHud = [this] {
      if (tray_->app()) tray_->app()->toggleDiagnostics();
    };
    // What the desktop backend needs: mutter's screen cast and remote desktop on GNOME, else the X
    // server's capture and XTEST.
    auto recheckInput = [this] {
      if (inputWatch_) inputWatch_->check();
    };
    windowDeps.desktop = desktopChecker_ ? gnomeDesktopNeeds(desktopChecker_, main_, recheckInput)
                                         : x11DesktopNeeds(options_.display, autostartWorker_, main_, recheckInput);
    return std::make_unique<SettingsWindow>(*controller_, std::move(windowDeps));
  };
  hooks.loadDiagnosticsWanted = [&settings = settings_] { return settings.getBool("tl.diagHUD").value_or(false); };
  hooks.storeDiagnosticsWanted = [&settings = settings_](bool on) { settings.set("tl.diagHUD", JsonValue(on)); };
  hooks.setClientForcePath = [this](const std::string& path) { controller_->setClientForcePath(path); };
  hooks.lastOptionClickNs = [] { return vela::InputInjector::lastOptionClickNs(); };
  hooks.uptimeNs = [] { return SteadyClock::shared().nowUs() * 1000; };
  tray_->startApp(*controller_, std::move(hooks));
  if (PasteboardBridge* bridge = clipboard_->bridge()) {
    bridge->clipXfer.observe([this](const std::optional<ClipXferState>& xfer) {
      if (!tray_->app()) return;
      std::optional<ui::ClipTransfer> shown;
      if (xfer) shown = ui::ClipTransfer{xfer->dir == vela::ClipDir::send, xfer->peer, xfer->sent, xfer->total, xfer->done};
      tray_->app()->updateClipPanel(shown);
    });
  }
}

}  // namespace tavlo
