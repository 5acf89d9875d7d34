#include "host/app/device_commands.hpp"

#include <ctime>
#include <string>

namespace tavlo {

namespace {

std::string dateOf(int64_t unixSeconds) {
  if (unixSeconds <= 0) return "?";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace

int runDeviceAction(const HostOptions& options, KnownDevices& devices, std::FILE* out, std::FILE* err) {
  if (auto refusal = devices.refusal()) {
    std::fprintf(err, "tavlo-host: the known devices' file is not used: %s\n", refusal->c_str());
    if (options.deviceAction == HostOptions::DeviceAction::list) return HostExitCode::devicesUnsaved;
  }
  switch (options.deviceAction) {
    case HostOptions::DeviceAction::allow: {
      KnownDevice device;
      device.key = options.deviceKey;
      // The name and platform of the device as the host last met it, when it did.
      for (const KnownDevice& known : devices.list()) {
        if (known.key == device.key) device = known;
      }
      device.allowedAtUnix = 0;
      if (auto error = devices.allow(device)) {
        std::fprintf(err, "tavlo-host: device not saved: %s\n", error->c_str());
        return HostExitCode::devicesUnsaved;
      }
      std::fprintf(out, "tavlo-host: device %s is let in from its next connection\n", options.deviceKey.c_str());
      return HostExitCode::ok;
    }
    case HostOptions::DeviceAction::forget: {
      std::optional<std::string> error;
      if (!devices.forget(options.deviceKey, &error)) {
        std::fprintf(err, "tavlo-host: no known device %s\n", options.deviceKey.c_str());
        return HostExitCode::usage;
      }
      if (error) {
        std::fprintf(err, "tavlo-host: device not forgotten: %s\n", error->c_str());
        return HostExitCode::devicesUnsaved;
      }
      std::fprintf(out, "tavlo-host: device %s forgotten; the host asks again at its next connection\n",
                   options.deviceKey.c_str());
      return HostExitCode::ok;
    }
    case HostOptions::DeviceAction::list: {
      const auto list = devices.list();
      if (list.empty()) std::fputs("tavlo-host: no device is let in yet\n", out);
      for (const KnownDevice& d : list) {
        std::fprintf(out, "%s\t%s\t%s\tallowed %s%s\n", d.key.c_str(), d.name.empty() ? "-" : d.name.c_str(),
                     d.platform.empty() ? "-" : d.platform.c_str(), dateOf(d.allowedAtUnix).c_str(),
                     d.byName ? "\t(no device ID: known by name only)" : "");
      }
      return HostExitCode::ok;
    }
    case HostOptions::DeviceAction::none:
      break;
  }
  return HostExitCode::usage;
}

int runDeviceAction(const HostOptions& options) {
  auto path = KnownDevices::defaultPath();
  if (!path) {
    std::fputs("tavlo-host: no private data folder ($XDG_DATA_HOME or a home) to keep devices in\n", stderr);
    return HostExitCode::devicesUnsaved;
  }
  KnownDevices devices(path);
  return runDeviceAction(options, devices, stdout, stderr);
}

}  // namespace tavlo
