#pragma once
// The display system of a GNOME desktop (mutter, Wayland), over mutter's D-Bus interfaces.
//
// A virtual display is a remote-desktop session of ours with a screen-cast session linked to it and
// one RecordVirtual stream: mutter makes the monitor once a consumer of that stream negotiates a size,
// and gives it the size negotiated. So this system opens the stream's consumer (a
// PipeWireScreenStream) itself, at the pixel size of the mode asked for, publishes it in the
// ScreenCastFrames registry where the capture finds it, and re-negotiates it for a new mode. A HiDPI
// mode of W×H points is a monitor of 2W×2H pixels at logical scale 2; where mutter offers no scale 2
// (it keeps at least 800×480 logical pixels), the monitor stays at scale 1 with the 2W×2H pixels the
// client asked for, and its mode reads as what mutter shows: 2W×2H points on 2W×2H pixels. The display keeps its
// DisplayId while mutter names the monitor anew.
//
// Other monitors (the desktop's physical ones) are known by an id drawn from their identity and
// connector (mutter_monitor_identity.hpp); one moved to another connector is found there again. Origins are in mutter's layout coordinates and a
// display's bounds have its mode's size in points (what the sessions map input into); the main display
// is mutter's primary monitor. Configurations are applied for the login session only
// (mutter's temporary method) as complete layouts; a monitor switched back on gets the mode, scale and
// place it had. While a virtual display of ours shows, the layout the caller set is held: mutter's own
// fall-back layouts (after a resize, a monitor plugged in or out) are replaced by it at once
// (held_monitor_layout.hpp).
//
// Mutter removes a client's sessions, and so its virtual monitors, when the client's bus connection
// goes: nothing is left behind after a crash, and there are no leftovers to switch off.
//
// Changes run one at a time on the display queue; queries are answered on the caller's thread from the
// layout mutter last reported.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/display/display_system.hpp"
#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/held_monitor_layout.hpp"
#include "platform/gnome/monitors_config_plan.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "platform/gnome/mutter_monitor_identity.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/gnome/mutter_session_ends.hpp"
#include "platform/gnome/pipewire_screen_stream.hpp"
#include "platform/gnome/screen_cast_frames.hpp"
#include "platform/runtime/serial_executor.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

// Where input for a virtual display goes: its session and stream, the stream's picture size and the
// display's bounds.
struct MutterInputTarget {
  std::shared_ptr<MutterRemoteSession> session;
  std::string stream;
  PixelSize pixels;
  DisplayBounds bounds;
};

class MutterDisplaySystem final : public DisplaySystem {
 public:
  struct Options {
    std::shared_ptr<BusConnection> bus;
    std::shared_ptr<ScreenCastFrames> frames;
    std::string pipewireRemote;  // empty: the session's own PipeWire
    LogSink log;                 // empty: SystemLog
    // Mutter may not be on the bus yet (the shell still starting): the system is made without it, and
    // shows no monitor and makes no display until it comes. Its names are followed from the start.
    bool mutterMayComeLater = false;
  };

  // Null, with the reason in `error`, when mutter's interfaces do not answer on the bus (unless it may
  // come later).
  static std::shared_ptr<MutterDisplaySystem> open(Options options, std::string* error = nullptr);
  ~MutterDisplaySystem() override;

  std::optional<DisplayId> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
  void releaseVirtualDisplay(DisplayId id) override;
  bool applySettings(DisplayId id, const VirtualDisplaySettings& settings) override;
  std::optional<DisplayMode> currentMode(DisplayId id) override;
  std::vector<DisplayMode> modes(DisplayId id) override;
  double rotationDegrees(DisplayId id) override;
  std::optional<DisplayBounds> bounds(DisplayId id) override;
  DisplayId mainDisplay() override;
  std::vector<DisplayId> onlineDisplays() override;
  std::unique_ptr<DisplayConfiguration> beginConfiguration() override;
  bool resizesVirtualDisplaysInPlace() const override { return true; }
  bool laysOutOthersWhenVirtualGoes() const override { return true; }
  // The same monitor (vendor, product, serial number) on another connector or a dock, where one was
  // seen on before under `id`.
  std::optional<DisplayId> connectedAs(DisplayId id) override;
  // Never a screen-cast monitor, ours or another program's.
  bool switchesOff(DisplayId id) override;

  // The input target of one of our virtual displays, or of the virtual display that contains the
  // layout point (x, y) when `id` is 0; empty when there is none.
  std::optional<MutterInputTarget> inputTarget(DisplayId id, std::optional<std::pair<double, double>> point = {});
  // The displays this system made that are still there.
  std::vector<DisplayId> virtualDisplays() const;

  // Why mutter took a virtual display away (mutter_session_ends.hpp), and whether it refuses new ones now.
  DisplayLoss lossOf(DisplayId id, std::chrono::milliseconds wait) override { return ends_->lossOf(id, wait); }
  bool refusesVirtualDisplays() override { return ends_->refusesSessions(); }
  void setOnLoss(LossHandler handler) override { ends_->setOnLoss(std::move(handler)); }

  // How long a new mode may take to show in mutter's layout.
  static constexpr int kModeSettleMs = 5000;
  static constexpr int kNodeTimeoutMs = 5000;
  // How often a scale is set on a monitor that mutter re-creates meanwhile, and how long it must hold.
  static constexpr int kScaleAttempts = 3;
  static constexpr std::chrono::milliseconds kScaleSettle{150};
  static constexpr std::chrono::milliseconds kModeRelayoutWait{500};

 private:
  class Configuration;
  struct Virtual {
    std::shared_ptr<MutterRemoteSession> session;
    std::string stream;
    uint32_t node = 0;
    std::shared_ptr<PipeWireScreenStream> consumer;
    std::string connector;                 // empty until mutter shows the monitor
    std::set<std::string> shownBefore;     // the monitors there were when it was made
    PixelSize pixels;
    double scale = 0;  // the scale the host gave its monitor; 0 before its first mode
  };

  explicit MutterDisplaySystem(Options options);
  bool onQueue(const std::function<bool()>& job);
  std::optional<DisplayId> createOn(const VirtualDisplayDescriptor& descriptor);
  bool applyOn(DisplayId id, const VirtualDisplaySettings& settings);
  // Applies the changes to the current layout (`current` when the caller just read it); where mutter
  // laid its monitors out on its own (a new mode, a monitor re-made), `alsoAsFallback` applies it twice.
  bool configureOn(std::vector<MonitorChange> changes, const MutterDisplayState* current, bool alsoAsFallback);
  // Applies an applied layout once more, so that it is also the one mutter had before its current one:
  // its relayout that follows a new mode then keeps it. Only there: every layout costs mutter memory it
  // never gives back (its views and their pictures are made anew each time).
  void becomeMuttersFallback(const MonitorsConfigPlan& plan);
  // Waits until mutter shows the virtual display's monitor at `pixels`; its connector (and the layout
  // it shows in, in `shown`), or empty.
  std::string awaitMonitor(DisplayId id, PixelSize pixels, MutterDisplayState* shown = nullptr);
  // The connector of the virtual display's monitor in `state` (empty when it is not there); nothing
  // when the display is not ours.
  std::optional<std::string> findMonitor(const MutterDisplayState& state, DisplayId id, PixelSize pixels) const;
  // Follows virtual monitors that mutter made anew under another connector.
  void refreshVirtualConnectors(const MutterDisplayState& state);

  // The host's layout, held while mutter lays its monitors out on its own (mutter_display_layout.cpp).
  void noteHeld(const std::vector<std::pair<DisplayId, bool>>& switched, DisplayId primary);
  HeldMonitorLayout heldLayout(const MutterDisplayState& state) const;
  // `alsoAsFallback`: see configureOn.
  bool putHeldLayoutBack(const MutterDisplayState& state, bool alsoAsFallback);
  // A virtual monitor's new mode is laid out by mutter twice: at once, and again when its loop is next
  // idle (it rebuilds its virtual monitors then). Waits, at most kModeRelayoutWait, until both have come
  // since `changesBefore` (the change count read before the mode was asked for).
  void awaitModeRelayouts(uint64_t changesBefore);
  // mutter said its layout changed: the host's goes back on the display queue.
  void layoutChanged();
  // Waits until mutter no longer lists the monitor on `connector`.
  void awaitGone(const std::string& connector);

  // Whether `connector` is (or was, before mutter took it away) one of our virtual displays'.
  bool isVirtualConnector(const std::string& connector) const;
  // The id of the monitor on `connector` in `state`, and back.
  DisplayId idOf(const MutterDisplayState& state, const std::string& connector) const;
  std::string connectorOf(const MutterDisplayState& state, DisplayId id) const;
  void log(const std::string& line) const;
  void setScale(DisplayId id, double scale);

  const Options options_;
  MutterDisplayConfig config_;
  const std::shared_ptr<MutterSessionEnds> ends_;

  mutable std::mutex mutex_;  // guards the fields below
  std::map<DisplayId, Virtual> virtual_;
  std::map<std::string, RememberedPlacement> remembered_;
  DisplayId nextVirtualId_;
  std::map<DisplayId, MonitorIdentity> seen_;  // monitors seen on, to find them again elsewhere
  std::set<DisplayId> heldOff_;  // switched off by the caller, held off while a virtual display shows
  DisplayId heldPrimary_ = 0;    // placed at the origin by the caller
  bool holdPosted_ = false;
  uint64_t layoutSubscription_ = 0;

  SerialExecutor queue_;  // last: stops before the members its jobs use go
};

}  // namespace tavlo
