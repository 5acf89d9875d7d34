// Any bytes as the waiting devices' file that `tavlo-host --list-devices` reads: nothing, or at most the
// devices a host keeps waiting, each with a key; writing those and reading that gives the same devices.
#include <cstdint>
#include <cstdlib>

#include "host/controller/waiting_devices_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto read = tavlo::WaitingDevicesFile::parse(tavlo::ByteView(data, size));
  if (read.size() > tavlo::DeviceAdmission::promptsShown + tavlo::DeviceAdmission::waitingKept) std::abort();
  for (const auto& device : read) {
    if (device.key.empty()) std::abort();
  }
  const std::string text = tavlo::WaitingDevicesFile::serialize(read);
  const auto again =
      tavlo::WaitingDevicesFile::parse(tavlo::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (again != read) std::abort();
  return 0;
}
