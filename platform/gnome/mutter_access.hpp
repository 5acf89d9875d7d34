#pragma once
// What mutter allows this desktop session's programs now, as the host needs it: its screen cast (the
// client's virtual monitor and its pictures) and its remote desktop (the client's keyboard and pointer)
// answer, the remote desktop takes a keyboard and a pointer, and a linked pair of sessions can be made.
// A session can not be made while GNOME Shell has remote access inhibited: while the screen is locked.
//
// The check asks for a session on a bus connection of its own as askMutterForSession does, and stops it
// before it starts: mutter shows nothing of it and keeps nothing, so a check every few seconds leaves no
// session to go with the connection (a line in mutter's journal each time).
#include <string>

namespace tavlo {

struct MutterAccess {
  struct Need {
    bool met = false;
    std::string found;     // what the check saw, for the settings window and the log
    bool answered = true;  // false: mutter gave no answer (not on the bus, or a call timed out)
  };
  Need capture;  // the screen cast
  Need input;    // the remote desktop
};

// Blocking: a bus connection, a few calls to mutter (each up to the bus's call timeout). Off the UI's
// thread.
MutterAccess checkMutterAccess();

}  // namespace tavlo
