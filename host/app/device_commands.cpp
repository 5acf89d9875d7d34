#include "host/app/device_commands.hpp"

#include <ctime>
#include <string>

#include "host/controller/waiting_devices_file.hpp"
#include "hostcore/session/client_hello_facts.hpp"
#include "platform/runtime/private_files.hpp"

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

int allowDevice(const HostOptions& options, KnownDevices& devices, std::FILE* out, std::FILE* err) {
  KnownDevice device;
  device.key = options.deviceKey;
  device.byName = options.deviceByName;
  // The name and platform of the device as the host last met it, when it did.
  for (const KnownDevice& known : devices.list()) {
    if (known.key == device.key && known.byName == device.byName) device = known;
  }
  device.allowedAtUnix = 0;
  // The store reads the file again under its lock and writes nothing over a file it could not read.
  if (auto error = devices.allow(device)) {
    std::fprintf(err, "tavlo-host: device not saved: %s\n", error->c_str());
    return HostExitCode::devicesUnsaved;
  }
  std::fprintf(out, "tavlo-host: %s %s is let in from its next connection\n",
               options.deviceByName ? "the device named" : "device", options.deviceKey.c_str());
  return HostExitCode::ok;
}

int forgetDevice(const HostOptions& options, KnownDevices& devices, std::FILE* out, std::FILE* err) {
  std::optional<std::string> error;
  const bool found = devices.forget(options.deviceKey, &error);
  if (error) {
    std::fprintf(err, "tavlo-host: device not forgotten: %s\n", error->c_str());
    return HostExitCode::devicesUnsaved;
  }
  if (!found) {
    std::fprintf(err, "tavlo-host: no known device %s\n", options.deviceKey.c_str());
    return HostExitCode::usage;
  }
  std::fprintf(out, "tavlo-host: device %s forgotten; the host asks again at its next connection\n",
               options.deviceKey.c_str());
  return HostExitCode::ok;
}

// The devices a running host waits to ask about: ID, name, path and when, each with the command that
// admits it.
void listWaiting(const std::filesystem::path& file, std::FILE* out) {
  PrivateRead got = readPrivateFile(file);
  if (!got.bytes) return;
  const std::vector<WaitingDevice> waiting = WaitingDevicesFile::parse(ByteView(got.bytes->data(), got.bytes->size()));
  if (waiting.empty()) return;
  std::fputs("tavlo-host: devices waiting to be let in (refused until you allow them):\n", out);
  auto shown = [](const std::string& text) { return text.empty() ? std::string("-") : vela::printableText(text); };
  for (const WaitingDevice& d : waiting) {
    std::fprintf(out, "%s\t%s\t%s\tfrom %s\tasked %s\t%s %s\n", vela::printableText(d.key).c_str(),
                 shown(d.name).c_str(), shown(d.platform).c_str(), shown(d.peer).c_str(),
                 dateOf(d.askedAtUnix).c_str(), d.byName ? "--allow-device-by-name" : "--allow-device",
                 vela::printableText(d.key).c_str());
  }
}

int listDevices(KnownDevices& devices, std::FILE* out, std::FILE* err,
                const std::optional<std::filesystem::path>& waitingFile) {
  if (auto refusal = devices.refusal()) {
    std::fprintf(err, "tavlo-host: the known devices' file is not used: %s\n", refusal->c_str());
    return HostExitCode::devicesUnsaved;
  }
  const auto list = devices.list();
  if (list.empty()) std::fputs("tavlo-host: no device is let in yet\n", out);
  // The texts came from clients and terminals: a separator or direction mark in them is printed escaped,
  // and a control character cannot break the columns.
  auto shown = [](const std::string& text) { return text.empty() ? std::string("-") : vela::printableText(text); };
  for (const KnownDevice& d : list) {
    std::fprintf(out, "%s\t%s\t%s\tallowed %s%s\n", vela::printableText(d.key).c_str(), shown(d.name).c_str(),
                 shown(d.platform).c_str(), dateOf(d.allowedAtUnix).c_str(),
                 d.byName ? "\t(no device ID: known by name only)" : "");
  }
  if (waitingFile) listWaiting(*waitingFile, out);
  return HostExitCode::ok;
}

}  // namespace

int runDeviceAction(const HostOptions& options, KnownDevices& devices, std::FILE* out, std::FILE* err,
                    const std::optional<std::filesystem::path>& waitingFile) {
  devices.onStateChanged([err](const DevicesFileState& state) {
    if (state.leftOut > 0) {
      std::fprintf(err, "tavlo-host: the known devices' file held %zu devices more than %zu; the %zu allowed "
                   "most recently are kept\n", state.leftOut, KnownDevices::maxDevices, KnownDevices::maxDevices);
    }
  });
  switch (options.deviceAction) {
    case HostOptions::DeviceAction::allow:
      return allowDevice(options, devices, out, err);
    case HostOptions::DeviceAction::forget:
      return forgetDevice(options, devices, out, err);
    case HostOptions::DeviceAction::list:
      return listDevices(devices, out, err, waitingFile);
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
  KnownDevices devices(path, KnownDevices::Writer::command);
  return runDeviceAction(options, devices, stdout, stderr, WaitingDevicesFile::defaultPath());
}

}  // namespace tavlo
