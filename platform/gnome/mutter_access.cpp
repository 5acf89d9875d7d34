#include "platform/gnome/mutter_access.hpp"

#include "platform/gnome/mutter_display_config.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/gnome/mutter_session_ends.hpp"

namespace tavlo {
namespace {

// Mutter's device types of a remote-desktop session.
constexpr int64_t kKeyboard = 1, kPointer = 2;

MutterAccess both(bool met, const std::string& found) { return {{met, found, true}, {met, found, true}}; }

}  // namespace

MutterAccess checkMutterAccess() {
  using namespace mutter;
  std::string error;
  std::shared_ptr<BusConnection> bus = BusConnection::openSession(&error);
  if (!bus) return both(false, "no session bus (" + error + ")");

  MutterAccess access;
  auto castVersion = bus->property(kScreenCastName, kScreenCastPath, kScreenCastName, "Version", &error);
  access.capture.found = castVersion ? "mutter's screen cast " + std::to_string(castVersion->asInt())
                                     : std::string(kScreenCastName) + " does not answer (" + error + ")";
  auto remoteVersion = bus->property(kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "Version", &error);
  auto devices = remoteVersion ? bus->property(kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName,
                                               "SupportedDeviceTypes", &error)
                               : std::nullopt;
  const bool takesInput = devices && (devices->asInt() & (kKeyboard | kPointer)) == (kKeyboard | kPointer);
  if (!remoteVersion || !devices) {
    access.input.answered = false;
    access.input.found = std::string(kRemoteDesktopName) + " does not answer (" + error + ")";
  } else if (!takesInput) {
    access.input.found = "mutter's remote desktop takes no keyboard and pointer here";
  } else {
    access.input.found = "mutter's remote desktop " + std::to_string(remoteVersion->asInt()) + ", keyboard and pointer";
  }
  if (!castVersion || !takesInput) return access;

  // The host streams and takes input through a linked pair, which mutter makes unless GNOME Shell
  // inhibits remote access: asked with a session stopped at once, as the session's end asks.
  switch (askMutterForSession(*bus, &error)) {
    case MutterWelcome::accepts:
      break;
    case MutterWelcome::inhibited:
      return both(false, "remote access inhibited while the screen is locked");
    case MutterWelcome::absent: {
      MutterAccess none = both(false, "mutter makes no remote session (" + error + ")");
      none.capture.answered = none.input.answered = !MutterDisplayConfig::unanswered(error);
      return none;
    }
  }
  access.capture = {true, access.capture.found + ", a session made", true};
  access.input = {true, access.input.found + ", a session made", true};
  return access;
}

}  // namespace tavlo
