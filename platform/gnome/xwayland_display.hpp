#pragma once
// The X display of a GNOME session's Xwayland, found from the compositor's side: mutter starts Xwayland
// as a child of its own process with the display's name and the authority file it wrote on the command
// line ("Xwayland :N -rootless … -auth FILE …"). A program started before Xwayland (a login unit's, with
// no DISPLAY in its environment) learns where the session's X server is from there, and only for its
// own session: the owner of mutter's names on its session bus. Where mutter starts Xwayland only on
// demand (a shell run as a user unit), there is no such child until an X client connects; the display and
// authority mutter hands the session (to gnome-session, which passes them to the user manager's
// environment) say where to connect, and the connection starts Xwayland.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tavlo {

struct XwaylandDisplay {
  std::string display;    // ":N"
  std::string authority;  // the authority file; empty when Xwayland was started without one

  bool operator==(const XwaylandDisplay&) const = default;
};

// What an Xwayland command line says; none when it is no Xwayland's or names no display.
std::optional<XwaylandDisplay> xwaylandDisplayOf(const std::vector<std::string>& commandLine);
// The X display a session's environment ("NAME=value" entries) names, with its authority file; none
// without a DISPLAY of the local kind (":N") whose socket is there.
std::optional<XwaylandDisplay> xwaylandDisplayInEnvironment(const std::vector<std::string>& environment);
// The display of the Xwayland that `compositor` (a process id) runs as its child; none while there is
// none. Reads /proc only.
std::optional<XwaylandDisplay> xwaylandOfCompositor(pid_t compositor);

}  // namespace tavlo
