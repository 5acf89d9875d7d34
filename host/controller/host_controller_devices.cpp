// The devices a user admitted, as the controller uses its DeviceAdmission: the check at each hello, the
// question an unknown device opens (or its line without a user interface), the user's answers, and the
// end of every session, running or parked, whose device the user forgot.
#include <algorithm>
#include <utility>

#include "host/controller/host_controller.hpp"
#include "hostcore/session/client_hello_facts.hpp"

namespace tavlo {

namespace {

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

}  // namespace

bool HostController::deviceGate(const std::weak_ptr<HostController>& controller,
                                const std::shared_ptr<KnownDevices>& known, const vela::DeviceAsking& asking) {
  // Read here, on the session's thread: the file is looked at again only when it changed.
  const bool admitted = known->contains(asking.clientKey, asking.byName);
  auto self = controller.lock();
  if (!self) return admitted;
  MainExecutor& main = self->deps_.main;
  const std::shared_ptr<AskedDevices> pending = self->askedDevices_;
  self.reset();
  const DeviceId device{asking.clientKey, asking.byName};
  if (admitted) {
    // Admitted by any route (a terminal's too): its question, if one is open, has nothing left to ask.
    onMain(main, controller, [device](HostController& c) {
      if (c.admission_.closeAdmitted(device)) c.publishDevicePrompts();
    });
    return true;
  }
  bool post = false;
  {
    std::lock_guard guard(pending->mutex);
    if (pending->asks.size() < askedDevicesBatchCap) pending->asks.push_back(asking);
    post = !std::exchange(pending->posted, true);
  }
  if (post) {
    onMain(main, controller, [pending](HostController& c) {
      std::vector<vela::DeviceAsking> asks;
      {
        std::lock_guard guard(pending->mutex);
        asks = std::exchange(pending->asks, {});
        pending->posted = false;
      }
      for (const vela::DeviceAsking& one : asks) c.deviceAsked(one);
    });
  }
  return false;
}

void HostController::deviceAsked(const vela::DeviceAsking& asking) {
  const DeviceAdmission::Asked asked = admission_.asked(asking);
  if (asked.firstAsk && asked.lineEnd) logUnknownDevice(*asked.prompt, asked.shown, *asked.lineEnd);
  if (asked.changed) publishDevicePromptsPaced();
  if (!admission_.idle()) armDevicePromptTimer();
}

void HostController::logUnknownDevice(const DevicePrompt& prompt, bool shown, const std::string& end) {
  std::string line = "🔒 nieznane urządzenie „" + prompt.name + "” (" + prompt.platform + ", " +
                     (prompt.byName ? "bez deviceId, rozpoznawane tylko po nazwie" : "deviceId " + prompt.keyText) +
                     ", " + prompt.peer + ") — odmawiam; ";
  if (deps_.promptsForDevices) line += shown ? "pytam użytkownika; " : "czeka w kolejce pytań; ";
  line += std::string("przyjmij je: tavlo-host ") + (prompt.byName ? "--allow-device-by-name " : "--allow-device ") +
          shellQuoted(prompt.key);
  log(line + end);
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

void HostController::publishDevicePromptsPaced() {
  if (devicePromptsPublishTimer_.isArmed()) return;  // the publication armed takes this change too
  const uint64_t now = deps_.scheduler.clock().nowUs();
  const uint64_t ahead = uint64_t{devicePromptsPublishBurst - 1} * devicePromptsPublishUs;
  if (devicePromptsPublishDueUs_ <= now + ahead) {
    publishDevicePrompts();
    return;
  }
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.after(devicePromptsPublishDueUs_ - ahead - now, [main, weak] {
    onMain(*main, weak, [](HostController& self) {
      self.devicePromptsPublishTimer_ = ScopedTimer();
      self.publishDevicePrompts();
    });
  });
  devicePromptsPublishTimer_ = ScopedTimer(deps_.scheduler, id);
}

void HostController::publishDevicePrompts() {
  const uint64_t now = deps_.scheduler.clock().nowUs();
  devicePromptsPublishDueUs_ = std::max(devicePromptsPublishDueUs_, now) + devicePromptsPublishUs;
  admission_.settle();
  devicePrompts.set(admission_.prompts());
  devicesWaiting.set(admission_.waiting());
  waitingDevicesFile_.write(admission_.prompts(), admission_.waiting(), now);
  // The file is written on its own thread: a failure is said at the next change, once until one succeeds.
  if (auto failed = waitingDevicesFile_.takeError()) log("⚠️ urządzenia: nie zapisano listy czekających — " + *failed);
  const std::optional<uint64_t> next = admission_.nextSettleAtUs();
  if (!next) {
    devicePromptSettleTimer_.cancel();
    return;
  }
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.after(*next > now ? *next - now : 0, [main, weak] {
    onMain(*main, weak, [](HostController& self) { self.publishDevicePrompts(); });
  });
  devicePromptSettleTimer_ = ScopedTimer(deps_.scheduler, id);
}

void HostController::expireDevicePrompts() {
  if (admission_.expire()) publishDevicePrompts();
  if (admission_.idle()) devicePromptTimer_.cancel();
}

void HostController::allowDevice(DeviceId device) {
  const DeviceAdmission::Allowed allowed = admission_.allow(device);
  if (allowed.error) {
    // Nothing was admitted: the question stays open and says why; the line says only the failure.
    log("⚠️ urządzenia: nie zapisano przyjęcia „" + allowed.device.name + "” [" + vela::shortKey(device.key) +
        "…] — " + *allowed.error);
  } else {
    log("✅ urządzenie „" + allowed.device.name + "” przyjęte [" + vela::shortKey(device.key) +
        "…] — jego następne połączenie wejdzie");
  }
  publishDevicePrompts();
  refreshKnownDevices();
}

void HostController::denyDevice(DeviceId device) {
  DevicePrompt prompt;
  switch (admission_.deny(device, &prompt)) {
    case DeviceAdmission::Denial::notAsked:
      return;
    case DeviceAdmission::Denial::admittedMeanwhile:
      // Admitted meanwhile by another route (a terminal): a refusal would change nothing, and says so.
      log("ℹ️ urządzenie „" + prompt.name + "” [" + vela::shortKey(device.key) +
          "…] jest już przyjęte — odmowa niczego nie zmienia; usuń je: tavlo-host --forget-device " +
          shellQuoted(device.key));
      break;
    case DeviceAdmission::Denial::denied:
      log("⛔ urządzenie „" + prompt.name + "” odrzucone przez użytkownika [" + vela::shortKey(device.key) + "…]");
      armDevicePromptTimer();
      break;
  }
  publishDevicePrompts();
}

void HostController::forgetDevice(const std::string& key) {
  std::optional<std::string> error;
  if (admission_.known().forget(key, &error)) {
    log("🗑 urządzenie zapomniane [" + vela::shortKey(key) + "…] — przy następnym połączeniu host zapyta znowu");
  }
  if (error) log("⚠️ urządzenia: nie zapisano — " + *error);
  refreshKnownDevices();
  endSessionsOfForgottenDevices();
}

void HostController::watchAdmittedSessions() {
  if (!admission_.watching()) {
    forgottenDeviceTimer_.cancel();
    return;
  }
  if (forgottenDeviceTimer_.isArmed()) return;
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  auto id = deps_.scheduler.every(forgottenDeviceCheckUs, [main, weak] {
    onMain(*main, weak, [](HostController& self) { self.endSessionsOfForgottenDevices(); });
  });
  forgottenDeviceTimer_ = ScopedTimer(deps_.scheduler, id);
}

void HostController::endSessionsOfForgottenDevices() {
  const DeviceAdmission::Forgotten forgotten = admission_.forgotten();
  if (forgotten.running && session_) {
    log("🔒 urządzenie „" + clientName.get() + "” zapomniane — kończę jego sesję");
    endClientSession();
  }
  if (forgotten.parked && parkedSession_) {
    log("🔒 urządzenie [" + vela::shortKey(forgotten.parked->key) + "…] zapomniane — zatrzymuję jego zaparkowaną sesję");
    std::shared_ptr<ControlledSession> parked = std::exchange(parkedSession_, nullptr);
    parkedDeviceKey_.reset();
    parked->close();
  }
  watchAdmittedSessions();
}

void HostController::refreshKnownDevices() {
  std::vector<KnownDevice> known = admission_.known().list();
  // A device admitted from a terminal meanwhile: its question closes.
  bool closed = false;
  for (const KnownDevice& device : known) closed = admission_.closeAdmitted({device.key, device.byName}) || closed;
  if (closed) publishDevicePrompts();
  knownDeviceList.set(std::move(known));
}

void HostController::watchKnownDevicesFile() {
  std::weak_ptr<HostController> weak = weak_from_this();
  MainExecutor* main = &deps_.main;
  // Called on whichever thread read the file (a session's, at a hello): said once per change of state.
  admission_.known().onStateChanged([weak, main](const DevicesFileState& state) {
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
  // A file that changed state may no longer admit a watched device.
  endSessionsOfForgottenDevices();
}

}  // namespace tavlo
