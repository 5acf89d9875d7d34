#pragma once
// A device's hello as the session hands it to the controller, for the tests of who is asked about.
#include <string>

#include "hostcore/session/session_callbacks.hpp"

namespace tavlo::testkit {

inline vela::DeviceAsking deviceAsking(const std::string& key, const std::string& name, bool byName,
                                       const std::string& peer, vela::Platform platform = vela::Platform::iPhone) {
  vela::DeviceAsking a;
  a.clientKey = key;
  a.deviceName = name;
  a.platform = platform;
  a.byName = byName;
  a.peer = peer;
  return a;
}

}  // namespace tavlo::testkit
