// Any bytes as the known devices' file: either a refusal with no device, or at most the cap of devices
// with keys of 1 to 255 bytes; writing those and reading that gives the same devices, with no refusal.
#include <cstdint>
#include <cstdlib>

#include "host/controller/known_devices_file.hpp"

namespace {

bool same(const tavlo::KnownDevice& a, const tavlo::KnownDevice& b) {
  return a.key == b.key && a.byName == b.byName && a.name == b.name && a.platform == b.platform &&
         a.allowedAtUnix == b.allowedAtUnix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = tavlo::parseDevicesFile(tavlo::ByteView(data, size), "known-devices.json");
  if (read.refusal && !read.devices.empty()) std::abort();
  if (read.devices.size() > tavlo::KnownDevices::maxDevices) std::abort();
  for (const auto& device : read.devices) {
    if (device.key.empty() || device.key.size() > tavlo::KnownDevices::maxKeyBytes) std::abort();
  }
  const std::string text = tavlo::serializeDevices(read.devices);
  const auto again = tavlo::parseDevicesFile(
      tavlo::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "known-devices.json");
  if (again.refusal || again.leftOut != 0 || again.devices.size() != read.devices.size()) std::abort();
  for (size_t i = 0; i < read.devices.size(); ++i) {
    if (!same(read.devices[i], again.devices[i])) std::abort();
  }
  return 0;
}
