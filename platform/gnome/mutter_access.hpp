#pragma once
// What mutter allows this desktop session's programs now, as the host needs it: its screen cast (the
// client's virtual monitor and its pictures) and its remote desktop (the client's keyboard and pointer)
// answer, the remote desktop takes a keyboard and a pointer, and a linked pair of sessions can be made.
// A session can not be made while GNOME Shell has remote access inhibited: while the screen is locked.
//
// The check makes its pair on a bus connection of its own and closes it: mutter stops a session that
// never started only when its connection goes, and shows nothing for one that never started.
#include <string>

namespace tavlo {

struct MutterAccess {
  struct Need {
    bool met = false;
    std::string found;  // what the check saw, for the settings window and the log
  };
  Need capture;  // the screen cast
  Need input;    // the remote desktop
};

// Blocking: a bus connection, a few calls to mutter (each up to the bus's call timeout). Off the UI's
// thread.
MutterAccess checkMutterAccess();

}  // namespace tavlo
