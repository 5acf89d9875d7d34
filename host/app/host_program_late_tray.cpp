// The tray of a host that started on GNOME before the session's Xwayland (a login unit's start, with no
// DISPLAY in its environment): Qt's xcb platform had no X server to take, and Qt's wayland one is no
// choice there (qt_platform_choice.hpp). The host serves without a tray meanwhile; once Xwayland runs,
// the main thread leaves the main executor's plain loop for the tray's event loop, which drives the
// same executor from then on.
#include <cstdlib>
#include <string>

#include "host/app/host_program_steps.hpp"
#include "host/app/ui/tray_runtime.hpp"
#include "host/app/xwayland_watch.hpp"
#include "host/controller/host_controller.hpp"

namespace tavlo {
namespace {

// Whether Qt may take xcb here: the user asked for no platform, or for xcb among others.
bool xcbWanted() {
  const char* requested = std::getenv("QT_QPA_PLATFORM");
  return requested == nullptr || *requested == '\0' || std::string(requested).find("xcb") != std::string::npos;
}

}  // namespace

void HostProgram::awaitXwayland() {
  if (!gnome_ || !gnome_->bus || !xcbWanted()) return;
  xwaylandWatch_ = std::make_unique<XwaylandWatch>(gnome_->bus, [this](const XwaylandDisplay& x) {
    main_.post([this, x] {
      lateX_ = x;
      main_.leaveRun();
    });
  });
}

void HostProgram::runUntilXwayland() {
  main_.run();
  // It ended once it found Xwayland; on a quit meanwhile it ends now.
  xwaylandWatch_.reset();
  if (main_.quitStatus() || !lateX_) return;
  openLateTray(*lateX_);
}

void HostProgram::openLateTray(const XwaylandDisplay& x) {
  // Qt's xcb platform and libxcb's authority read these from the environment; nothing else of the host
  // reads them after its start.
  ::setenv("DISPLAY", x.display.c_str(), 1);
  if (!x.authority.empty()) ::setenv("XAUTHORITY", x.authority.c_str(), 1);
  std::string platform;
  if (auto missing = ui::TrayRuntime::platformMissing(&platform)) {
    controller_->log("🪟 Xwayland sesji (" + x.display + ") jest, ale nadal bez ikony w zasobniku (" + *missing +
                     ") — host działa bez interfejsu");
    return;
  }
  noTray_.reset();
  say("tavlo-host: the tray runs on Qt's " + platform + " platform\n");
  controller_->log("🪟 Xwayland sesji (" + x.display + ") jest — ikona w zasobniku startuje");
  tray_ = std::make_unique<ui::TrayRuntime>(main_);
  controller_->promptForDevices();
  followTrayHost();
  // On the executor, as at the start; an instance that waits behind another starts its tray app when it
  // takes over.
  main_.post([this] {
    if (runningInstance_) startTrayApp();
  });
}

}  // namespace tavlo
