#include "platform/gnome/mutter_display_system.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace tavlo {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

double scaleOf(const MutterDisplayState& state, const std::string& connector) {
  const MutterLogicalMonitor* logical = state.logicalMonitorOf(connector);
  return logical ? logical->scale : 1.0;
}

DisplayMode modeInPoints(const MutterMode& mode, double scale) {
  DisplayMode result;
  result.pixelWidth = mode.width;
  result.pixelHeight = mode.height;
  result.width = std::lround(static_cast<double>(mode.width) / scale);
  result.height = std::lround(static_cast<double>(mode.height) / scale);
  result.refreshRate = mode.refreshRate;
  return result;
}

bool supportsScale(const MutterMode& mode, double scale) {
  if (mode.supportedScales.empty()) return true;  // mutter did not say: let it decide
  for (double s : mode.supportedScales) {
    if (std::fabs(s - scale) < 0.01) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<MutterDisplaySystem> MutterDisplaySystem::open(Options options, std::string* error) {
  if (!options.bus || !options.frames) {
    if (error) *error = "no session bus";
    return nullptr;
  }
  std::shared_ptr<MutterDisplaySystem> system(new MutterDisplaySystem(std::move(options)));
  if (system->options_.mutterMayComeLater) return system;
  if (system->config_.state(true, error).monitors.empty() &&
      !system->options_.bus->property(mutter::kScreenCastName, mutter::kScreenCastPath, mutter::kScreenCastName,
                                      "Version", error)) {
    return nullptr;
  }
  return system;
}

MutterDisplaySystem::MutterDisplaySystem(Options options)
    : options_(std::move(options)),
      config_(options_.bus),
      ends_(std::make_shared<MutterSessionEnds>(options_.bus, [this](const std::string& line) { log(line); })),
      nextVirtualId_(kVirtualDisplayIdBase + 1),
      queue_("tavlo.display") {
  ends_->start();
  layoutSubscription_ = options_.bus->subscribe(
      {mutter::kDisplayConfigName, mutter::kDisplayConfigPath, mutter::kDisplayConfigName, "MonitorsChanged"},
      [this](const BusSignal&) { layoutChanged(); });
}

MutterDisplaySystem::~MutterDisplaySystem() {
  options_.bus->unsubscribe(layoutSubscription_);  // before the queue its handler posts to goes
  queue_.shutdown();
  std::map<DisplayId, Virtual> remaining;
  {
    std::lock_guard lock(mutex_);
    remaining.swap(virtual_);
  }
  for (auto& [id, display] : remaining) {
    options_.frames->withdraw(id);
    if (display.consumer) display.consumer->close();
    display.session->stop();
  }
}

void MutterDisplaySystem::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    SystemLog::write(line);
  }
}

bool MutterDisplaySystem::onQueue(const std::function<bool()>& job) {
  bool result = false;
  if (!queue_.sync([&] { result = job(); })) return false;
  return result;
}

std::optional<DisplayId> MutterDisplaySystem::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) {
  std::optional<DisplayId> created;
  queue_.sync([&] { created = createOn(descriptor); });
  return created;
}

std::optional<DisplayId> MutterDisplaySystem::createOn(const VirtualDisplayDescriptor& descriptor) {
  std::string error;
  std::shared_ptr<MutterRemoteSession> session = MutterRemoteSession::create(options_.bus, &error);
  std::optional<std::string> stream;
  if (session) stream = session->recordVirtual(CastCursorMode::metadata, &error);
  if (!session || !stream || !session->start(std::chrono::milliseconds(kNodeTimeoutMs), &error)) {
    // Mutter answered every call and kept the session, but its stream got no node: the screen cast's
    // PipeWire did not answer it.
    const bool pipewireSilent = session && session->awaitsNodes() && session->alive();
    log(pipewireSilent ? "🖥 PipeWire przechwytywania ekranu nie odpowiada — ekran wirtualny \"" + descriptor.name +
                             "\" nie dostał strumienia: " + error
                       : "🖥 mutter nie utworzył ekranu wirtualnego \"" + descriptor.name + "\": " + error);
    if (session) session->stop();
    return std::nullopt;
  }
  Virtual display;
  display.session = std::move(session);
  display.stream = *stream;
  display.node = *display.session->nodeOf(*stream);
  for (const auto& monitor : config_.state(true).monitors) display.shownBefore.insert(monitor.connector);
  MutterRemoteSession& watched = *display.session;
  DisplayId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextVirtualId_++;
    virtual_.emplace(id, std::move(display));
  }
  ends_->watch(id, watched);
  return id;
}

void MutterDisplaySystem::releaseVirtualDisplay(DisplayId id) {
  queue_.sync([&] {
    Virtual display;
    {
      std::lock_guard lock(mutex_);
      auto it = virtual_.find(id);
      if (it == virtual_.end()) return;
      display = std::move(it->second);
      virtual_.erase(it);
      remembered_.erase(display.connector);
      if (heldPrimary_ == id) heldPrimary_ = 0;
      // Without a virtual display of the host's, nothing is held off: mutter shows the rest as it will.
      if (virtual_.empty()) heldOff_.clear();
    }
    ends_->forget(id);
    options_.frames->withdraw(id);
    if (display.consumer) display.consumer->close();
    display.session->stop();
    // Mutter removes the monitor on its own loop: wait for it, so that what the caller reads next no
    // longer shows it (under a new id, since it is no longer ours).
    if (!display.connector.empty()) awaitGone(display.connector);
  });
}

void MutterDisplaySystem::awaitModeRelayouts(uint64_t changesBefore) {
  const auto deadline = std::chrono::steady_clock::now() + kModeRelayoutWait;
  for (uint64_t seen = config_.changeCount(); seen < changesBefore + 2; seen = config_.changeCount()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return;
    config_.awaitChange(seen, left);
  }
}

void MutterDisplaySystem::awaitGone(const std::string& connector) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kModeSettleMs);
  while (config_.state(true).monitor(connector) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool MutterDisplaySystem::applySettings(DisplayId id, const VirtualDisplaySettings& settings) {
  return onQueue([&] { return applyOn(id, settings); });
}

bool MutterDisplaySystem::applyOn(DisplayId id, const VirtualDisplaySettings& settings) {
  const int64_t factor = settings.hiDPI ? 2 : 1;
  if (settings.width < 1 || settings.height < 1 || settings.width * factor > PipeWireScreenStream::kMaxSide ||
      settings.height * factor > PipeWireScreenStream::kMaxSide) {
    return false;
  }
  const PixelSize pixels{static_cast<int32_t>(settings.width * factor), static_cast<int32_t>(settings.height * factor)};
  std::shared_ptr<PipeWireScreenStream> consumer;
  uint32_t node = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = virtual_.find(id);
    if (it == virtual_.end()) return false;
    consumer = it->second.consumer;
    node = it->second.node;
    it->second.pixels = pixels;
  }
  std::string error;
  const bool usable = consumer && consumer->status().state != PipeWireScreenStream::State::failed &&
                      consumer->status().state != PipeWireScreenStream::State::closed;
  const uint64_t changesBefore = config_.changeCount();
  // The monitor mutter shows takes the new mode in place (renegotiated), rather than being made anew.
  bool modeChangedInPlace = usable && consumer->requestedSize() != pixels;
  if (!usable || (modeChangedInPlace && !consumer->resize(pixels, &error))) {
    modeChangedInPlace = false;
    if (consumer) consumer->close();
    PipeWireScreenStream::Options streamOptions;
    streamOptions.nodeId = node;
    streamOptions.size = pixels;
    streamOptions.remote = options_.pipewireRemote;
    streamOptions.log = options_.log;
    consumer = PipeWireScreenStream::open(std::move(streamOptions), &error);
    if (!consumer) {
      log("🖥 strumień ekranu wirtualnego nie ruszył: " + error);
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      auto it = virtual_.find(id);
      if (it != virtual_.end()) it->second.consumer = consumer;
    }
    options_.frames->publish(id, consumer);
  }
  // mutter lays its monitors out anew for the new size, in a layout of its own that switches the
  // physical monitors on and may drop the scale: the host's layout goes back in one step once the
  // monitor shows and mutter's second layout of a new mode is done (put back between the two, it was
  // undone by the second and applied again: every layout costs mutter memory it never gives back).
  // mutter may re-create the monitor once more (a new connector at scale 1): the layout is checked
  // again a moment after, and put back on the monitor that is there.
  const double scale = settings.hiDPI ? 2.0 : 1.0;
  for (int attempt = 0; attempt < kScaleAttempts; ++attempt) {
    MutterDisplayState state;
    std::string connector = awaitMonitor(id, pixels, &state);
    if (!connector.empty() && modeChangedInPlace && attempt == 0) {
      awaitModeRelayouts(changesBefore);
      connector = awaitMonitor(id, pixels, &state);
    }
    if (connector.empty()) {
      // Mutter makes the monitor once our consumer has negotiated the stream with it: a consumer that
      // never got that far was not answered by the screen cast's PipeWire.
      const std::string size = std::to_string(pixels.width) + "×" + std::to_string(pixels.height);
      log(consumer->status().state == PipeWireScreenStream::State::connecting
              ? "🖥 PipeWire przechwytywania ekranu nie odpowiada — strumień ekranu wirtualnego " + size +
                    " nie został uzgodniony"
              : "🖥 mutter nie pokazał ekranu wirtualnego " + size);
      return false;
    }
    const MutterMonitor* monitor = state.monitor(connector);
    const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
    if (!mode) continue;
    // Mutter keeps at least 800×480 logical pixels on a monitor, so a small HiDPI mode stays at scale
    // 1: the client still gets every pixel it asked for, the desktop just draws smaller on them, and
    // its points are those pixels (what input, the client's points and the cursor's scale follow).
    const bool shrunk = !supportsScale(*mode, scale);
    const double wanted = shrunk ? 1.0 : scale;
    setScale(id, wanted);
    const bool held = changesToHold(state, heldLayout(state)).empty();
    if (held) {
      if (attempt > 0) return true;
      std::this_thread::sleep_for(kScaleSettle);
      const MutterDisplayState settled = config_.state(true);
      if (settled.monitor(connector) && changesToHold(settled, heldLayout(settled)).empty()) return true;
      continue;
    }
    if (shrunk && attempt == 0 && std::fabs(scaleOf(state, connector) - wanted) >= 0.01) {
      log("🖥 mutter nie daje skali " + std::to_string(static_cast<int>(scale)) + " ekranowi " +
          std::to_string(pixels.width) + "×" + std::to_string(pixels.height) + " — zostaje skala 1");
    }
    // After a mode changed in place both of mutter's layouts are done: the host's, applied once, holds.
    if (!putHeldLayoutBack(state, !modeChangedInPlace)) return false;
    std::this_thread::sleep_for(kScaleSettle);
  }
  return false;
}

std::string MutterDisplaySystem::awaitMonitor(DisplayId id, PixelSize pixels, MutterDisplayState* shown) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kModeSettleMs);
  for (;;) {
    // Counted before the read: a change that lands after it ends the wait below at once.
    const uint64_t seen = config_.changeCount();
    const MutterDisplayState state = config_.state(true);
    std::optional<std::string> found = findMonitor(state, id, pixels);
    if (!found) return {};
    if (!found->empty() && state.logicalMonitorOf(*found)) {
      {
        std::lock_guard lock(mutex_);
        if (auto it = virtual_.find(id); it != virtual_.end()) it->second.connector = *found;
      }
      if (shown) *shown = state;
      return *found;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    // mutter says when its layout changed; the poll is only a floor for a signal that is late.
    config_.awaitChange(seen, kPollInterval);
  }
}

std::optional<std::string> MutterDisplaySystem::findMonitor(const MutterDisplayState& state, DisplayId id,
                                                            PixelSize pixels) const {
  std::set<std::string> taken, before;
  std::string own;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [other, display] : virtual_) {
      if (other != id && !display.connector.empty()) taken.insert(display.connector);
    }
    auto it = virtual_.find(id);
    if (it == virtual_.end()) return std::nullopt;
    before = it->second.shownBefore;
    own = it->second.connector;
  }
  // Ours: a monitor that was not there before the display was made, that no other display of ours
  // shows, at the size negotiated; the one it had, when mutter kept it.
  std::string found;
  for (const auto& monitor : state.monitors) {
    const MutterMode* mode = monitor.currentMode();
    if (!mode || mode->width != pixels.width || mode->height != pixels.height) continue;
    if (before.count(monitor.connector) || taken.count(monitor.connector)) continue;
    if (found.empty() || monitor.connector == own) found = monitor.connector;
  }
  return found;
}

void MutterDisplaySystem::refreshVirtualConnectors(const MutterDisplayState& state) {
  std::vector<std::pair<DisplayId, PixelSize>> lost;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, display] : virtual_) {
      if (!display.connector.empty() && !state.monitor(display.connector)) lost.emplace_back(id, display.pixels);
    }
  }
  for (const auto& [id, pixels] : lost) {
    auto found = findMonitor(state, id, pixels);
    if (!found || found->empty()) continue;
    std::lock_guard lock(mutex_);
    if (auto it = virtual_.find(id); it != virtual_.end()) it->second.connector = *found;
  }
}

std::optional<DisplayMode> MutterDisplaySystem::currentMode(DisplayId id) {
  const MutterDisplayState state = config_.state();
  const std::string connector = connectorOf(state, id);
  const MutterMonitor* monitor = state.monitor(connector);
  const MutterMode* mode = monitor ? monitor->currentMode() : nullptr;
  if (!mode || !state.logicalMonitorOf(connector)) return std::nullopt;
  return modeInPoints(*mode, scaleOf(state, connector));
}

std::vector<DisplayMode> MutterDisplaySystem::modes(DisplayId id) {
  const MutterDisplayState state = config_.state();
  const std::string connector = connectorOf(state, id);
  const MutterMonitor* monitor = state.monitor(connector);
  std::vector<DisplayMode> result;
  if (!monitor) return result;
  const double scale = scaleOf(state, connector);
  for (const auto& mode : monitor->modes) result.push_back(modeInPoints(mode, scale));
  return result;
}

double MutterDisplaySystem::rotationDegrees(DisplayId id) {
  const MutterDisplayState state = config_.state();
  const MutterLogicalMonitor* logical = state.logicalMonitorOf(connectorOf(state, id));
  return logical ? 90.0 * (logical->transform % 4) : 0.0;
}

std::optional<DisplayBounds> MutterDisplaySystem::bounds(DisplayId id) {
  const MutterDisplayState state = config_.state();
  const MutterLogicalMonitor* logical = state.logicalMonitorOf(connectorOf(state, id));
  const auto mode = currentMode(id);
  if (!logical || !mode) return std::nullopt;
  return DisplayBounds{logical->x, logical->y, mode->width, mode->height};
}

std::optional<MutterInputTarget> MutterDisplaySystem::inputTarget(DisplayId id,
                                                                  std::optional<std::pair<double, double>> point) {
  std::vector<std::pair<DisplayId, Virtual>> candidates;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [vid, display] : virtual_) {
      if ((id == 0 || vid == id) && !display.connector.empty()) candidates.emplace_back(vid, display);
    }
  }
  for (const auto& [vid, display] : candidates) {
    const auto rect = bounds(vid);
    if (!rect) continue;
    if (point && (point->first < static_cast<double>(rect->x) || point->second < static_cast<double>(rect->y) ||
                  point->first >= static_cast<double>(rect->x + rect->width) ||
                  point->second >= static_cast<double>(rect->y + rect->height))) {
      continue;
    }
    PixelSize pixels = display.pixels;
    if (display.consumer) {
      const PixelSize negotiated = display.consumer->negotiatedSize();
      if (negotiated.width > 0) pixels = negotiated;
    }
    return MutterInputTarget{display.session, display.stream, pixels, *rect};
  }
  return std::nullopt;
}

void MutterDisplaySystem::setScale(DisplayId id, double scale) {
  std::lock_guard lock(mutex_);
  if (auto it = virtual_.find(id); it != virtual_.end()) it->second.scale = scale;
}

std::vector<DisplayId> MutterDisplaySystem::virtualDisplays() const {
  std::lock_guard lock(mutex_);
  std::vector<DisplayId> ids;
  for (const auto& [id, display] : virtual_) ids.push_back(id);
  return ids;
}

}  // namespace tavlo
