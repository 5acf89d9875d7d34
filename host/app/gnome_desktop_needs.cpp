#include "host/app/gnome_desktop_needs.hpp"

#include "host/app/desktop_need_check.hpp"
#include "host/controller/host_controller.hpp"

namespace tavlo {

SettingsWindowDependencies::DesktopNeeds gnomeDesktopNeeds(std::shared_ptr<SerialExecutor> checker, MainExecutor& main,
                                                           std::function<void()> recheckInput) {
  SettingsWindowDependencies::DesktopNeeds needs;
  needs.capture.title = "Screen cast (mutter)";
  needs.capture.remedy =
      "The host makes the client's display and streams it through mutter's screen cast on the session bus. It "
      "answers in a GNOME session on Wayland unless the screen is locked: unlock it, or log in to GNOME on Wayland.";
  needs.input.title = "Remote desktop (mutter, the client's input)";
  needs.input.remedy =
      "The client's mouse and keyboard go through mutter's remote desktop, which takes no input and makes no "
      "session while the screen is locked (GNOME inhibits remote access then): unlock the screen here.";
  needs.checkCapture = desktopNeedCheckOnWorker(std::move(checker), main, [] {
    const MutterAccess::Need capture = checkMutterAccess().capture;
    return DesktopNeedFinding{capture.met, capture.found};
  });
  needs.recheckInput = std::move(recheckInput);
  return needs;
}

std::shared_ptr<InputPermissionWatchdog> startMutterInputWatch(Scheduler& scheduler, MainExecutor& main,
                                                               std::shared_ptr<SerialExecutor> checker,
                                                               HostController& controller) {
  MainExecutor* executor = &main;
  HostController* host = &controller;
  return InputPermissionWatchdog::start({
      .scheduler = scheduler,
      .postToMain = [executor](std::function<void()> job) { executor->post(std::move(job)); },
      .access =
          [] {
            const MutterAccess::Need input = checkMutterAccess().input;
            return InputCheck(input.met ? InputAccess::granted : InputAccess::missing, input.found, input.answered);
          },
      .publishBlocked = [host](bool blocked) { host->inputBlocked.set(blocked); },
      .blocked = [host] { return host->inputBlocked.get(); },
      .log = [host](const std::string& line) { host->log(line); },
      .postToChecker = [checker](std::function<void()> job) { checker->post(std::move(job)); },
      .publishFound = [host](const std::string& found) { host->inputAccessFound.set(found); },
      .texts = InputWatchTexts::mutter(),
  });
}

}  // namespace tavlo
