#pragma once
// tavlo-host --allow-device, --forget-device and --list-devices: the client devices the host lets in,
// changed from a terminal (a running host reads the change at the device's next hello).
#include <cstdio>
#include <filesystem>
#include <optional>

#include "host/app/host_options.hpp"
#include "host/controller/known_devices.hpp"

namespace tavlo {

// Runs the action on `devices`, writing to `out` (and errors to `err`); the exit status. The list shows
// the devices a running host waits to ask about as well, from `waitingFile`.
int runDeviceAction(const HostOptions& options, KnownDevices& devices, std::FILE* out, std::FILE* err,
                    const std::optional<std::filesystem::path>& waitingFile = std::nullopt);
// The same on the user's own file.
int runDeviceAction(const HostOptions& options);

}  // namespace tavlo
