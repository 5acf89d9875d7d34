#pragma once
// libdbus aborts the process when a caller breaks one of its argument checks ("arguments to
// dbus_watch_handle() were incorrect, assertion "watch != NULL" failed"), unless DBUS_FATAL_WARNINGS is
// "0". The libraries inside the host that drive their connections with libdbus's watches (Qt's D-Bus under
// the tray's status icon, libatspi's main-loop glue under the focus watch) call it so when their bus goes
// as they read it: once the shell went, the host aborted (status 134) instead of ending in order. With the
// checks not fatal, such a call is refused with the warning and the library sees its connection's end.
// A user's own DBUS_FATAL_WARNINGS stays as it is. At the start of a program, before any thread runs.
#include <cstdlib>

namespace tavlo {

inline void keepLibdbusChecksFromAborting() { ::setenv("DBUS_FATAL_WARNINGS", "0", 0); }

}  // namespace tavlo
