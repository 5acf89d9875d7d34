#include "host/app/host_options.hpp"

#include <charconv>
#include <string_view>

#include "host/app/relay_wiring.hpp"

namespace tavlo {
namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > maxPreferredPort) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// ":N" or ":N.S", N and S decimal.
bool isDisplayName(std::string_view text) {
  if (text.size() < 2 || text[0] != ':') return false;
  bool digit = false;
  bool dot = false;
  for (char c : text.substr(1)) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit && !dot) {
      dot = true;
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::variant<HostOptions, std::string> parseHostOptions(std::span<const char* const> arguments) {
  HostOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--no-ui") {
      options.noUi = true;
      continue;
    }
    if (arg == "--show-key") {
      options.showKey = true;
      continue;
    }
    if (arg == "--install-autostart" || arg == "--remove-autostart") {
      auto action = arg == "--remove-autostart" ? HostOptions::AutostartAction::remove
                                                : HostOptions::AutostartAction::install;
      if (options.autostart != HostOptions::AutostartAction::none) return "give one autostart option at most";
      options.autostart = action;
      // "--install-autostart keep" asks for the unit that restarts the host after every exit.
      if (action == HostOptions::AutostartAction::install && i + 1 < arguments.size() &&
          std::string_view(arguments[i + 1]) == "keep") {
        options.autostart = HostOptions::AutostartAction::installKeepRunning;
        ++i;
      }
      continue;
    }
    if (arg == "--list-devices" || arg == "--allow-device" || arg == "--allow-device-by-name" ||
        arg == "--forget-device") {
      if (options.deviceAction != HostOptions::DeviceAction::none) return "give one device option at most";
      if (arg == "--list-devices") {
        options.deviceAction = HostOptions::DeviceAction::list;
        continue;
      }
      if (i + 1 >= arguments.size() || std::string_view(arguments[i + 1]).empty())
        return std::string(arg) + " needs a device ID";
      options.deviceAction =
          arg == "--forget-device" ? HostOptions::DeviceAction::forget : HostOptions::DeviceAction::allow;
      options.deviceByName = arg == "--allow-device-by-name";
      options.deviceKey = arguments[++i];
      if (options.deviceKey.size() > 255) return std::string(arg) + " needs a device ID of at most 255 bytes";
      continue;
    }
    if (arg != "--port" && arg != "--display" && arg != "--relay") return "unknown option " + std::string(arg);
    if (i + 1 >= arguments.size()) return std::string(arg) + " needs a value";
    std::string_view value = arguments[++i];
    if (arg == "--port") {
      options.port = parsePort(value);
      if (!options.port) return "--port needs a number from 1 to " + std::to_string(maxPreferredPort);
    } else if (arg == "--relay") {
      if (!parseRelayAddress(value)) return "--relay needs HOST:PORT, the relay's line port from 1 to 65534";
      options.relay = std::string(value);
    } else {
      if (!isDisplayName(value)) return "--display needs an X display such as :1";
      options.display = std::string(value);
    }
  }
  return options;
}

std::string hostUsage() {
  return "usage: tavlo-host [--port PORT] [--display :N] [--relay HOST:PORT] [--no-ui]\n"
         "       tavlo-host --install-autostart [keep] | --remove-autostart | --show-key\n"
         "       tavlo-host --allow-device ID | --allow-device-by-name PLATFORM-NAME\n"
         "       tavlo-host --forget-device ID | --list-devices\n"
         "\n"
         "Runs the Tavlo display host in the foreground until SIGTERM or SIGINT, with its tray icon\n"
         "when a display is open.\n"
         "\n"
         "  --port PORT    first port of the block of five the host listens on (default 47700:\n"
         "                 TCP control, UDP video, audio and input, UDP probes); a busy block is\n"
         "                 waited for up to 40 s, then the next free block above it is taken\n"
         "  --display :N   the X server whose virtual displays clients see (default: $DISPLAY)\n"
         "  --relay HOST:PORT\n"
         "                 register with the relay service there (line port PORT, datagram port\n"
         "                 PORT+1, as tavlo-relay listens); default: the \"tl.relay\" setting, else\n"
         "                 no relay\n"
         "  --no-ui        no tray icon and no panels (the host runs headless)\n"
         "  --install-autostart [keep]\n"
         "                 start this host at login (an XDG autostart entry) and exit; with\n"
         "                 \"keep\" a systemd user service also starts it again whenever it exits\n"
         "  --remove-autostart\n"
         "                 no start at login any more; exit\n"
         "  --show-key     print the host ID and the signing key a client needs, and exit (the\n"
         "                 running host prints the key only when its output is a terminal)\n"
         "  --allow-device ID\n"
         "                 let the client device ID in (the host names an unknown device's ID in\n"
         "                 its log when it refuses it); the running host admits its next connection\n"
         "  --allow-device-by-name PLATFORM-NAME\n"
         "                 let in a client that sends no device ID by its platform and name, as the\n"
         "                 log names it (\"iPad-Studio\"); any client can claim a name, and a device\n"
         "                 whose ID is that text is not let in by it\n"
         "  --forget-device ID\n"
         "                 let that device (or the one of that name) in no more: the host asks again\n"
         "                 at its next connection\n"
         "  --list-devices the devices the host lets in, and those a running host waits to ask\n"
         "                 about (ID, name, path, when) with the command that lets each in\n"
         "  --help         this text\n"
         "\n"
         "Exit status: 0 after SIGTERM, SIGINT or Quit, 2 for a bad command line, 3 when an older\n"
         "host instance already runs, 4 when the host cannot listen, 5 when the login entry or\n"
         "service could not be installed or removed, 6 when a second SIGTERM or SIGINT ended it\n"
         "at once, 7 when its X server went away or the session ended, 8 when the known devices'\n"
         "file could not be read, believed or written.\n";
}

}  // namespace tavlo
