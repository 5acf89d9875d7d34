// The devices a user admitted: the check at each hello, the prompt an unknown device opens (or its line
// without a user interface) and the user's answers.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

#include "host/controller/host_controller.hpp"
#include "hostcore/session/client_hello_facts.hpp"
#include "transport/peer_address_key.hpp"

namespace tavlo {

namespace {

using DevicePrompt = HostController::DevicePrompt;

// The key as one word of a shell command.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : vela::printableText(text)) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string blockOf(const DevicePrompt& prompt) { return vela::peerAddressBlocks(prompt.peer).front(); }

DevicePrompt promptOf(const vela::DeviceAsking& asking, uint64_t nowUs) {
  DevicePrompt prompt;
  prompt.key = asking.clientKey;
  prompt.keyText = vela::printableText(asking.clientKey);
  prompt.name = vela::printableText(asking.deviceName);
  prompt.platform = vela::deviceLabel(asking.platform);
  prompt.byName = asking.byName;
  prompt.peer = asking.peer;
  prompt.askedAtUs = nowUs;
  return prompt;
}

// Where a new device's prompt goes: appended (prompts.size()), in place of the prompt at the index
// returned, or nowhere for now. Over its block's cap it takes its block's oldest prompt; over the cap of
// all, the oldest of the block holding the most (of those, the one whose oldest prompt is oldest).
std::optional<size_t> roomFor(const std::vector<DevicePrompt>& prompts, const std::string& block, uint64_t nowUs) {
  std::map<std::string, size_t> perBlock;
  for (const DevicePrompt& p : prompts) perBlock[blockOf(p)] += 1;
  std::string closing = block;
  if (perBlock[block] < HostController::devicePromptsPerBlock) {
    if (prompts.size() < HostController::devicePromptsKept) return prompts.size();
    for (const DevicePrompt& p : prompts) {
      if (perBlock[blockOf(p)] > perBlock[closing]) closing = blockOf(p);
    }
  }
  auto oldest = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return blockOf(p) == closing; });
  if (oldest == prompts.end() || nowUs - oldest->askedAtUs < HostController::devicePromptHeldUs) return std::nullopt;
  return static_cast<size_t>(oldest - prompts.begin());
}

// Who is prompted for and by which path: what an Allow lands on.
std::vector<std::pair<std::string, std::string>> placesOf(const std::vector<DevicePrompt>& prompts) {
  std::vector<std::pair<std::string, std::string>> places;
  for (const DevicePrompt& p : prompts) places.emplace_back(p.key, p.peer);
  return places;
}

}  // namespace

bool HostController::deviceGate(const std::weak_ptr<HostController>& controller,
                                const std::shared_ptr<KnownDevices>& known, const vela::DeviceAsking& asking) {
  // Read here, on the session's thread: the file is looked at again only when it changed.
  const bool admitted = known->contains(asking.clientKey, asking.byName);
  auto self = controller.lock();
  if (!self) return admitted;
  MainExecutor& main = self->deps_.main;
  self.reset();
  if (admitted) {
    // Admitted by any route (a terminal's too): its prompt, if one is open, has nothing left to ask.
    onMain(main, controller, [key = asking.clientKey, byName = asking.byName](HostController& c) {
      c.closeAdmittedPrompt(key, byName);
    });
    return true;
  }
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
    publishDevicePrompts(std::move(prompts));
    return;
  }
  if (deniedDevices_.contains(asking.clientKey)) return;
  DevicePrompt prompt = promptOf(asking, now);
  const std::optional<size_t> room = roomFor(prompts, blockOf(prompt), now);
  logUnknownDevice(prompt, room.has_value(), now);
  if (!room) return;
  // The prompt closed for it is no denial: that device is asked about again at its next hello.
  if (*room < prompts.size()) prompts.erase(prompts.begin() + static_cast<std::ptrdiff_t>(*room));
  prompts.push_back(std::move(prompt));
  publishDevicePrompts(std::move(prompts));
  armDevicePromptTimer();
}

void HostController::logUnknownDevice(const DevicePrompt& prompt, bool prompting, uint64_t nowUs) {
  auto end = unknownDeviceLines_.admit(nowUs);
  if (!end) return;
  std::string line = "🔒 nieznane urządzenie „" + prompt.name + "” (" + prompt.platform + ", " +
                     (prompt.byName ? "bez deviceId, rozpoznawane tylko po nazwie" : "deviceId " + prompt.keyText) +
                     ", " + prompt.peer + ") — odmawiam; ";
  if (deps_.promptsForDevices && prompting) line += "pytam użytkownika; ";
  line += std::string("przyjmij je: tavlo-host ") + (prompt.byName ? "--allow-device-by-name " : "--allow-device ") +
          shellQuoted(prompt.key);
  log(line + *end);
}

void HostController::armDevicePromptTimer() {
  if (devicePromptTimer_.isArmed()) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.every(devicePromptUs / 8, [main, weak] {
    onMain(*main, weak, [](HostController& self) { self.expireDevicePrompts(); });
  });
  devicePromptTimer_ = ScopedTimer(deps_.scheduler, id);
}

void HostController::publishDevicePrompts(std::vector<DevicePrompt> prompts) {
  if (!prompts.empty() && placesOf(prompts) != placesOf(devicePrompts.get())) {
    devicePromptsChangedAtUs_ = deps_.scheduler.clock().nowUs();
    devicePromptsSettled.set(false);
    std::weak_ptr<HostController> weak = weak_from_this();
    MainExecutor* main = &deps_.main;
    auto id = deps_.scheduler.after(devicePromptSettleUs, [main, weak] {
      onMain(*main, weak, [](HostController& self) {
        // A change after this timer was armed armed its own.
        const uint64_t now = self.deps_.scheduler.clock().nowUs();
        if (now - self.devicePromptsChangedAtUs_ >= devicePromptSettleUs) self.devicePromptsSettled.set(true);
      });
    });
    devicePromptSettleTimer_ = ScopedTimer(deps_.scheduler, id);
  }
  devicePrompts.set(std::move(prompts));
}

void HostController::closeAdmittedPrompt(const std::string& key, bool byName) {
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  if (std::erase_if(prompts, [&](const DevicePrompt& p) { return p.key == key && p.byName == byName; }) == 0) return;
  publishDevicePrompts(std::move(prompts));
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
  if (std::erase_if(prompts, [&](const DevicePrompt& p) { return now - p.askedAtUs >= devicePromptUs; }) > 0) {
    publishDevicePrompts(std::move(prompts));
  }
  if (devicePrompts.get().empty() && deniedDevices_.empty()) devicePromptTimer_.cancel();
}

void HostController::allowDevice(std::string key) {
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  auto open = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return p.key == key; });
  KnownDevice device;
  device.key = key;
  if (open != prompts.end()) {
    device.name = open->name;
    device.platform = open->platform;
    device.byName = open->byName;
    prompts.erase(open);
    publishDevicePrompts(std::move(prompts));
  }
  deniedDevices_.erase(key);
  if (auto error = deps_.knownDevices->allow(device)) log("⚠️ urządzenia: nie zapisano przyjęcia — " + *error);
  log("✅ urządzenie „" + device.name + "” przyjęte [" + vela::shortKey(key) +
      "…] — jego następne połączenie wejdzie");
  refreshKnownDevices();
}

void HostController::denyDevice(std::string key) {
  std::vector<DevicePrompt> prompts = devicePrompts.get();
  auto open = std::find_if(prompts.begin(), prompts.end(), [&](const DevicePrompt& p) { return p.key == key; });
  if (open == prompts.end()) return;
  if (deps_.knownDevices->contains(key, open->byName)) {
    // Admitted meanwhile by another route (a terminal): a refusal would change nothing, and says so.
    log("ℹ️ urządzenie „" + open->name + "” [" + vela::shortKey(key) +
        "…] jest już przyjęte — odmowa niczego nie zmienia; usuń je: tavlo-host --forget-device " + shellQuoted(key));
    closeAdmittedPrompt(key, open->byName);
    return;
  }
  log("⛔ urządzenie „" + open->name + "” odrzucone przez użytkownika [" + vela::shortKey(key) + "…]");
  holdDenial(key, deps_.scheduler.clock().nowUs());
  prompts.erase(open);
  publishDevicePrompts(std::move(prompts));
}

void HostController::forgetDevice(const std::string& key) {
  std::optional<std::string> error;
  if (deps_.knownDevices->forget(key, &error)) {
    log("🗑 urządzenie zapomniane [" + vela::shortKey(key) +
        "…] — przy następnym połączeniu host zapyta znowu");
  }
  if (error) log("⚠️ urządzenia: nie zapisano — " + *error);
  refreshKnownDevices();
  endSessionOfForgottenDevice();
}

void HostController::watchForgottenDevice() {
  forgottenDeviceTimer_.cancel();
  // Only a device the file admitted is watched (a session let in otherwise stays as it was let in).
  if (!session_ || !connectedDeviceKey_ || !admitsConnectedDevice()) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.every(forgottenDeviceCheckUs, [main, weak] {
    onMain(*main, weak, [](HostController& self) {
      if (!self.session_) self.forgottenDeviceTimer_.cancel();
      self.endSessionOfForgottenDevice();
    });
  });
  forgottenDeviceTimer_ = ScopedTimer(deps_.scheduler, id);
}

bool HostController::admitsConnectedDevice() {
  // The controller keeps the connected device's key, not its kind: an entry of either kind with that text
  // keeps the session (a forget removes both).
  KnownDevices& known = *deps_.knownDevices;
  return known.contains(*connectedDeviceKey_, false) || known.contains(*connectedDeviceKey_, true);
}

bool HostController::endSessionOfForgottenDevice() {
  if (!session_ || !connectedDeviceKey_ || !forgottenDeviceTimer_.isArmed()) return false;
  KnownDevices& known = *deps_.knownDevices;
  // A file the host does not believe (open to others, say) forgets nobody: it says what is wrong instead.
  if (admitsConnectedDevice() || known.refusal()) return false;
  forgottenDeviceTimer_.cancel();
  log("🔒 urządzenie „" + clientName.get() + "” zapomniane — kończę jego sesję");
  endClientSession();
  return true;
}

void HostController::refreshKnownDevices() {
  std::vector<KnownDevice> known = deps_.knownDevices->list();
  // A device admitted from a terminal meanwhile: its prompt closes.
  for (const KnownDevice& device : known) closeAdmittedPrompt(device.key, device.byName);
  knownDeviceList.set(std::move(known));
}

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
