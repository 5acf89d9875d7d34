// The devices a user admitted: the check at each hello, the prompt an unknown device opens (or its line
// without a user interface) and the user's answers.
#include <algorithm>

#include "host/controller/host_controller.hpp"
#include "hostcore/session/client_hello_facts.hpp"

namespace tavlo {

namespace {

// A client's strings in a line of the log: no control character of theirs starts a line of its own.
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The key as one word of a shell command.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : printable(text)) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

bool HostController::deviceGate(const std::weak_ptr<HostController>& controller,
                                const std::shared_ptr<KnownDevices>& known, const vela::DeviceAsking& asking) {
  // Read here, on the session's thread: the file is looked at again only when it changed.
  if (known->contains(asking.clientKey, asking.byName)) return true;
  auto self = controller.lock();
  if (!self) return false;
  MainExecutor& main = self->deps_.main;
  self.reset();
  onMain(main, controller, [asking](HostController& c) { c.deviceAsked(asking); });
  return false;
}

void HostController::deviceAsked(const vela::DeviceAsking& asking) {
  const uint64_t now = deps_.scheduler.clock().nowUs();
  expireDevicePrompts();
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  auto open = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return p.key == asking.clientKey; });
  if (open != prompts.end()) {
    // The same device again (a client dials anew after a refusal): it joins its prompt.
    open->asks += 1;
    open->peer = asking.peer;
    devicePrompts.set(std::move(prompts));
    return;
  }
  if (deniedDevices_.contains(asking.clientKey)) return;
  const bool prompting = prompts.size() < devicePromptsKept || now - prompts.front().askedAtUs >= devicePromptHeldUs;

  DevicePrompt prompt;
  prompt.key = asking.clientKey;
  prompt.name = printable(asking.deviceName);
  prompt.platform = vela::deviceLabel(asking.platform);
  prompt.byName = asking.byName;
  prompt.peer = asking.peer;
  prompt.askedAtUs = now;
  if (auto end = unknownDeviceLines_.admit(now)) {
    std::string line = "🔒 nieznane urządzenie „" + prompt.name + "” (" + prompt.platform + ", " +
                       (prompt.byName ? "bez deviceId, rozpoznawane tylko po nazwie" : "deviceId " + printable(prompt.key)) +
                       ", " + prompt.peer + ") — odmawiam; ";
    if (deps_.promptsForDevices && prompting) line += "pytam użytkownika; ";
    line += std::string("przyjmij je: tavlo-host ") + (prompt.byName ? "--allow-device-by-name " : "--allow-device ") +
            shellQuoted(prompt.key);
    log(line + *end);
  }
  if (!prompting) return;
  // Oldest first: a stranger's flood of new devices closes old prompts, and none of them holds a thread.
  while (prompts.size() >= devicePromptsKept) {
    holdDenial(prompts.front().key, prompts.front().askedAtUs);
    prompts.erase(prompts.begin());
  }
  prompts.push_back(std::move(prompt));
  devicePrompts.set(std::move(prompts));
  if (!devicePromptTimer_.isArmed()) {
    std::weak_ptr<HostController> weak = weak_from_this();
    MainExecutor* main = &deps_.main;
    auto id = deps_.scheduler.every(devicePromptUs / 8, [main, weak] {
      onMain(*main, weak, [](HostController& self) { self.expireDevicePrompts(); });
    });
    devicePromptTimer_ = ScopedTimer(deps_.scheduler, id);
  }
}

void HostController::holdDenial(const std::string& key, uint64_t atUs) {
  deniedDevices_.erase(key);
  while (deniedDevices_.size() >= deniedDevicesKept) {
    auto oldest = std::min_element(deniedDevices_.begin(), deniedDevices_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    deniedDevices_.erase(oldest);
  }
  deniedDevices_[key] = atUs;
}

void HostController::expireDevicePrompts() {
  const uint64_t now = deps_.scheduler.clock().nowUs();
  std::erase_if(deniedDevices_, [&](const auto& entry) { return now - entry.second >= devicePromptUs; });
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  const size_t before = prompts.size();
  std::erase_if(prompts, [&](const DevicePrompt& p) { return now - p.askedAtUs >= devicePromptUs; });
  if (prompts.size() != before) devicePrompts.set(std::move(prompts));
  if (devicePrompts.get().empty() && deniedDevices_.empty()) devicePromptTimer_.cancel();
}

void HostController::allowDevice(const std::string& key) {
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  auto open = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return p.key == key; });
  KnownDevice device;
  device.key = key;
  if (open != prompts.end()) {
    device.name = open->name;
    device.platform = open->platform;
    device.byName = open->byName;
    prompts.erase(open);
    devicePrompts.set(std::move(prompts));
  }
  deniedDevices_.erase(key);
  if (auto error = deps_.knownDevices->allow(device)) log("⚠️ urządzenia: nie zapisano przyjęcia — " + *error);
  log("✅ urządzenie „" + device.name + "” przyjęte [" + printable(vela::shortKey(key)) + "…] — jego następne połączenie wejdzie");
  refreshKnownDevices();
}

void HostController::denyDevice(const std::string& key) {
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  auto open = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return p.key == key; });
  if (open == prompts.end()) return;
  log("⛔ urządzenie „" + open->name + "” odrzucone przez użytkownika [" + printable(vela::shortKey(key)) + "…]");
  holdDenial(key, deps_.scheduler.clock().nowUs());
  prompts.erase(open);
  devicePrompts.set(std::move(prompts));
}

void HostController::forgetDevice(const std::string& key) {
  std::optional<std::string> error;
  if (deps_.knownDevices->forget(key, &error)) {
    log("🗑 urządzenie zapomniane [" + printable(vela::shortKey(key)) + "…] — przy następnym połączeniu host zapyta znowu");
  }
  if (error) log("⚠️ urządzenia: nie zapisano — " + *error);
  refreshKnownDevices();
}

void HostController::refreshKnownDevices() { knownDeviceList.set(deps_.knownDevices->list()); }

void HostController::watchKnownDevicesFile() {
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  // Called on whichever thread read the file (a session's, at a hello): said once per change of state.
  deps_.knownDevices->onStateChanged([weak, main](const DevicesFileState& state) {
    onMain(*main, weak, [state](HostController& c) { c.knownDevicesFileChanged(state); });
  });
}

void HostController::knownDevicesFileChanged(const DevicesFileState& state) {
  const std::string kept = std::to_string(KnownDevices::maxDevices);
  if (state.refusal) {
    knownDevicesTrouble.set("The list of allowed devices is not used, so no device can connect: " + *state.refusal);
    log("⚠️ urządzenia: nie ufam plikowi znanych urządzeń, żadne urządzenie nie wejdzie — " + *state.refusal);
  } else if (state.leftOut > 0) {
    knownDevicesTrouble.set("The list of allowed devices held " + std::to_string(state.leftOut) + " more than " + kept +
                            ": only the " + kept + " allowed most recently can connect.");
    log("⚠️ urządzenia: plik znanych urządzeń ma " + std::to_string(state.leftOut) + " wpisów ponad " + kept +
        " — wpuszczam " + kept + " przyjętych najpóźniej");
  } else {
    knownDevicesTrouble.set(std::nullopt);
    log("✅ urządzenia: plik znanych urządzeń znów jest w porządku");
  }
  refreshKnownDevices();
}

}  // namespace tavlo
