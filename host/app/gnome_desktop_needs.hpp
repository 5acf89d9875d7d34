#pragma once
// What the GNOME backend needs of this desktop, as the settings window and the input watch show it:
// mutter's screen cast for the client's display and its remote desktop for the client's input, both
// answering and making a session (not while the screen is locked). Each check talks to mutter over the
// session bus, so it runs on `checker` and answers on the main executor.
#include <functional>
#include <memory>

#include "host/app/settings/settings_dependencies.hpp"
#include "host/controller/session_watchers.hpp"
#include "platform/gnome/mutter_access.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/scheduler.hpp"
#include "platform/runtime/serial_executor.hpp"

namespace tavlo {

class HostController;

// The needs with their names, remedies and checks; `recheckInput` asks the input watch again.
SettingsWindowDependencies::DesktopNeeds gnomeDesktopNeeds(std::shared_ptr<SerialExecutor> checker, MainExecutor& main,
                                                           std::function<void()> recheckInput);

// Watches every 5 s whether mutter takes the client's input and publishes `inputBlocked` and
// `inputAccessFound`; runs while the returned watchdog is held.
std::shared_ptr<InputPermissionWatchdog> startMutterInputWatch(Scheduler& scheduler, MainExecutor& main,
                                                               std::shared_ptr<SerialExecutor> checker,
                                                               HostController& controller);

}  // namespace tavlo
