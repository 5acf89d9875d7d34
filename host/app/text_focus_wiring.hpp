#pragma once
// The text focus watcher of the host's desktop (AT-SPI2), plugged into the controller's seams: clients
// show their keyboard when a text field of the host has the focus, next to the field where its frame is
// known. On a Wayland desktop it is not: AT-SPI's "screen" extents of a Wayland application are relative
// to its own window, whose place no client of the compositor can learn, so the focus goes without a
// frame there (the client places its keyboard as for a field of unknown place) rather than with a wrong
// one.
#include <optional>
#include <string>

#include "host/controller/host_controller_seams.hpp"
#include "platform/runtime/scheduler.hpp"

namespace tavlo {

// Without an accessibility layer on `display` the seams stay empty (and the watcher logs why).
// `waylandDesktop`: the host serves a Wayland session (GNOME's), whose frames are left out.
void wireTextFocus(HostControllerSeams& seams, Scheduler& scheduler, const std::optional<std::string>& display,
                   bool waylandDesktop = false);

}  // namespace tavlo
