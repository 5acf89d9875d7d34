#pragma once
// The host's one model object: it starts the host as a single instance, listens on its block of ports,
// hands each accepted client connection on, keeps the stream settings and the log. The user interface
// (the tray application, or the plain program's output) observes its published fields and calls its
// operations.
//
// Everything here runs on the main executor: the controller's fields are touched only by its jobs.
// Other threads reach it by posting (the log sink it hands out does so); every closure it hands to
// another object holds it weakly and does nothing once it is gone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <vector>

#include "e2e/answered_hellos.hpp"
#include "e2e/e2e_identity.hpp"
#include "host/controller/accept_loop.hpp"
#include "host/controller/admission_waiting_list.hpp"
#include "host/controller/device_admission.hpp"
#include "host/controller/handshake_gate.hpp"
#include "host/controller/keying_budget.hpp"
#include "host/controller/second_path_check.hpp"
#include "host/controller/controlled_session.hpp"
#include "host/controller/controller_settings.hpp"
#include "host/controller/file_log.hpp"
#include "host/controller/log_backlog.hpp"
#include "host/controller/host_controller_seams.hpp"
#include "host/controller/instance_lock.hpp"
#include "host/controller/known_devices.hpp"
#include "host/controller/local_subnets.hpp"
#include "host/controller/path_kind.hpp"
#include "host/controller/port_block_search.hpp"
#include "host/controller/resource_usage.hpp"
#include "host/controller/waiting_devices_file.hpp"
#include "hostcore/engines/display_providing.hpp"
#include "hostcore/session/diag_snapshot.hpp"
#include "hostcore/session/host_shortcut.hpp"
#include "platform/runtime/json_store.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/scheduler.hpp"
#include "platform/runtime/signal_watcher.hpp"
#include "platform/runtime/system_log.hpp"
#include "protocol/session_messages.hpp"
#include "protocol/transport_interfaces.hpp"
#include "transport/host_listener.hpp"
#include "transport/log_rate_limiter.hpp"

namespace tavlo {

// Why the controller asks the application to end.
enum class HostExit : uint8_t {
  signal,                 // SIGTERM or SIGINT: displays restored, listener and responder stopped
  secondInstance,         // an older hand-started instance runs
  handedOverToService,    // the login service's own instance took over
  desktopSessionEnded,    // the desktop session's bus went (the user's session is over)
};

class HostController : public std::enable_shared_from_this<HostController> {
 public:
  using PathKind = tavlo::PathKind;

  // The preferred first port of the block.
  static constexpr uint16_t preferredPort = 47700;
  // The standby instance checks for the older one this often.
  static constexpr uint64_t standbyPollUs = 2'000'000;
  // The resource monitor's period; its first line comes one period after listening starts.
  static constexpr uint64_t resourceMonitorIntervalUs = 60'000'000;
  // Lines kept for the user interface.
  static constexpr size_t logLinesKept = 100;
  // Lines other threads may have waiting for the main executor before the oldest are dropped.
  static constexpr size_t logSinkBacklogLimit = 2000;
  // Of those, lines written per job on the main executor: a flood reaches the main thread in short
  // jobs, one after another, with the event loop's own work between them.
  static constexpr size_t logLinesPerJob = 100;
  // The frame rate sessions stream at.
  static constexpr int64_t defaultTargetFps = 60;
  // A client displaced by another device that comes back sooner is refused (no ping-pong).
  static constexpr uint64_t boomerangWindowUs = 3'000'000;
  // Between the displaced session's goodbye and its transport's end, so that the goodbye gets out.
  static constexpr uint64_t takeoverPauseUs = 300'000;
  // An unlock attempt that the screen has not confirmed by then failed.
  static constexpr uint64_t unlockVerifyUs = 3'000'000;
  // How long an ended session keeps its engines warm, and its display, for its client's return.
  static constexpr uint64_t warmReserveUs = vela::warmReserveUs;
  // Diagnostics snapshots kept for the diagnostics panel.
  static constexpr size_t diagHistoryKept = 120;
  // The clipboard's sending rate: what a session starts with, and the bounds of the rate the link's
  // receive rate allows while it is not clogged (bytes per second).
  static constexpr int64_t clipboardStartBytesPerSec = 512'000;
  static constexpr int64_t clipboardFloorBytesPerSec = 500'000;
  static constexpr int64_t clipboardCeilingBytesPerSec = 64'000'000;
  // A scale chosen by shortcut is applied this long after its last key press unless the session
  // commits it first.
  static constexpr uint64_t scaleApplyDelayUs = 5'000'000;
  // One scale shortcut press moves the scale by this much.
  static constexpr double scaleShortcutStep = 0.05;
  // Diagnostics-shortcut presses closer together than this toggle the panel once.
  static constexpr uint64_t diagToggleDebounceUs = 500'000;
  // NAT-PMP gets this long to map the block before UPnP is tried.
  static constexpr uint64_t upnpFallbackDelayUs = 4'000'000;
  // With NAT on demand, the mapping goes this long after the last session ended.
  static constexpr uint64_t natReleaseDelayUs = 120'000'000;
  // Between the goodbye of a client disconnected by the host and its session's close.
  static constexpr uint64_t disconnectCloseDelayUs = 150'000;
  // How long the desktop's own word that it took the display waits for the session's capture to report
  // the same loss (the session's end then follows its capture's stop, in order) before it ends the
  // session itself. A running capture reports it within about 100 ms of mutter's word; one that is not
  // running (a resize under way, the session just admitted) never does, and the user who pressed "Stop"
  // expects the client gone within a second.
  static constexpr uint64_t captureLossGraceUs = 400'000;
  // The host shortcut actions a session reports.
  enum HostAction : uint8_t { scaleUpAction = 1, scaleDownAction = 2, diagToggleAction = 3 };

  // The executor, the scheduler and the stores must outlive the controller.
  struct Dependencies {
    MainExecutor& main;
    Scheduler& scheduler;      // delayed and periodic steps, the pauses of the port search among them
    JsonStore& settings;       // the user defaults
    KeyValueStore& keyValueStore;  // where the host identity is published
    // The process-wide host identity, loaded on first use (listening).
    std::function<std::shared_ptr<const vela::E2EIdentity>()> identity{};
    // The computer's display name for the identity publication and the advertisement.
    std::string hostName{};
    uint16_t preferredPort = HostController::preferredPort;
    // The log file; none: no file.
    std::optional<std::filesystem::path> logFilePath = FileLog::defaultPath();
    // One line to standard output (the program's own output); empty: standard output itself.
    LogSink standardOutput{};
    // Where the hellos answered are kept between runs; none: in the process alone.
    std::optional<std::filesystem::path> answeredHellosPath = vela::AnsweredHellos::defaultPath();
    // Where the addresses admitted devices were accepted from are kept between runs; none: in the process alone.
    std::optional<std::filesystem::path> admittedAddressesPath = AdmittedAddresses::defaultPath();
    // The single-instance lock; none: this instance never takes itself for a duplicate.
    std::optional<std::filesystem::path> instanceLockPath = InstanceLock::defaultPath();
    uint64_t ownStartTicks = InstanceLock::ownStartTicks();
    // Whether the login service started this process (it then waits for an older instance).
    std::function<bool()> launchedByService{};
    // Asks the application to end. The controller does nothing more after calling it.
    std::function<void(HostExit)> exit{};
    // Makes the transport listener; `onLog` takes its lines from its own thread. Empty: the direct path's.
    std::function<std::shared_ptr<vela::TransportListener>(LogSink onLog)> makeListener{};
    PortBlockSearch::Probe portProbe = PortBlockSearch::systemProbe();
    // The machine's local IPv4 subnets, for the path classification.
    LocalSubnets::Enumerate listLocalSubnets = LocalSubnets::systemSubnets;
    std::function<ResourceSample()> sampleResources = [] { return tavlo::sampleResources(); };
    // SIGTERM and SIGINT end the process through `exit` once bootstrap installed their handler.
    bool handleSignals = true;
    // A second SIGTERM or SIGINT, on the signal watcher's thread: ends the process at once, without
    // waiting for the main thread or the ordered quit the first one began. Empty: the second is ignored.
    std::function<void()> exitAtOnce{};
    // The display every session streams, shared by all of them; none without a window system to drive.
    std::shared_ptr<vela::DisplayProviding> sharedDisplay{};
    // Sessions stream the main display instead of making a virtual one (the window system has no
    // output to take): nothing is made main, nothing isolated.
    bool mirrorMainDisplay = false;
    // The host can type a client's password into the desktop's lock screen. GNOME takes no remote input
    // there (and no remote session at all while it is locked): the client is never offered an unlock.
    bool remoteUnlock = true;
    // The devices the user admitted; in memory (none known) unless the program gives the file's.
    std::shared_ptr<KnownDevices> knownDevices = std::make_shared<KnownDevices>(std::nullopt);
    // A user interface shows devicePrompts and answers them; without one an unknown device's line says
    // how to admit it from a terminal.
    bool promptsForDevices = false;
    // Where the devices waiting to be asked about are shown to `--list-devices`; none: nowhere.
    std::optional<std::filesystem::path> waitingDevicesPath{};
    HostControllerSeams seams{};
  };

  // Builds the state: every field gets its initial value, the settings are read from the user defaults.
  static std::shared_ptr<HostController> create(Dependencies dependencies);
  ~HostController();
  HostController(const HostController&) = delete;
  HostController& operator=(const HostController&) = delete;

  // The rest of initialisation, on the main executor: SIGPIPE is ignored, then the single-instance
  // decision runs (bootstrap at once, standby behind an older instance, or quit).
  void start();
  // Once per process, from start() or the standby check.
  void bootstrap();
  // The rest of start-up once the login service is reconciled (main executor).
  void finishBootstrap(bool handOver);
  // The application is ending normally (a menu's Quit): the router's mapping is deleted, the physical
  // displays come back and the virtual display goes (display work, which the program lets finish before
  // it ends). Acts only once bootstrap has armed it.
  void applicationWillTerminate();
  // The window system went with the user's session (the tray's X server or compositor): the client is
  // told goodbye, so that it neither waits for the stream nor comes back to a session that is gone.
  // Whether there was a client to tell; its session closes with the program's end. Main executor only.
  bool sayGoodbyeForWindowSystemLoss();
  // The program is about to end: the active and the parked session are closed (their transports
  // cancelled, their engines stopped) so that their loops end and stop posting to the main executor.
  // Main executor only.
  void closeSessionsForExit();

  // The log: standard output ("[HOST] " + message), the file, and the last 100 lines in `logLines`.
  // Main executor only.
  void log(const std::string& message);
  // The file only; callable from the main executor, returns at once.
  void fileLog(const std::string& message);
  // A log hook for other objects: callable from any thread, it reaches log() on the main executor.
  LogSink logSink();
  // Waits until every line logged so far is in the file.
  void flushLog();
  const std::optional<std::filesystem::path>& logFilePath() const { return fileLog_.path(); }

  // Path classification and policy; safe from any thread.
  PathKind pathKind(const std::string& remote);
  bool isPathAllowed(PathKind kind) const;

  // Called on the main executor for a transport (the accept loop and the relay link use the forms below,
  // from their own threads): a transport on a path the user switched off is closed; any other waits at
  // the handshake gate, with no thread of its own, until its E2E hello passes; then it is wrapped in the
  // encrypting transport and handed to session wiring on the main executor.
  void acceptTransport(std::shared_ptr<vela::SessionTransport> transport);
  // The same from any thread (the accept loop's): the path's kind and the user's policy need only the
  // subnet cache and the settings, both safe there, and a refusal's line goes through `sink`.
  void admitOnPath(std::shared_ptr<vela::SessionTransport> transport, HandshakeGate& gate, const LogSink& sink);
  // What the relay link hands its connections to, on its own threads (taken on the main executor): the
  // path check and the gate as admitOnPath, never this executor, so that a relayed flood wakes it no more
  // than a direct one. It holds what it needs and no reference to this controller: the link's last
  // connection may come after the controller went.
  std::function<void(std::shared_ptr<vela::SessionTransport>)> relayedAdmission();
  // The gate the accepted transports wait at (made at the first one); tests wait on it.
  std::shared_ptr<HandshakeGate> handshakeGate();

  // The screen's lock state, as the session watchers report it. A lock, and the displays going to
  // sleep, disconnect the client.
  void screenLocked();
  void screenUnlocked();
  void screensAsleep();
  // The lock state is known: a screen already locked at start refuses automatic hellos until it unlocks.
  void checkLockedAtStart();
  // The desktop session's bus went with the user's session: the client hears a goodbye and the program
  // ends as on SIGTERM.
  void desktopSessionEnded();
  // A user interface came after the start (a tray once the session's X server is there): unknown
  // devices are asked about from now on.
  void promptForDevices() { deps_.promptsForDevices = true; }
  // The window system took the active session's display away under its capture (host_controller_
  // display_loss.cpp): the session ends in order with the reason the desktop gives (the locked state on
  // a lock, without an unlock offer), and the display is forgotten; the next hello makes a new one.
  void displayLost(const std::shared_ptr<ControlledSession>& session, uint32_t displayID, const std::string& why);
  // The desktop took the display away and said why (GNOME's lock, the user's "Stop", the compositor
  // gone), heard from the desktop itself: the active session ends the same way whatever it is doing
  // then, its capture stopped or not yet running (a resize, a start right after its hello).
  void desktopTookDisplay(uint32_t displayID, DisplayLoss loss);
  // Ends the active client's session from the host's side (the menu, a screen lock, sleeping displays):
  // goodbye, listening state, then the session's close and the display clean-up 150 ms later. The
  // session is not parked. Nothing without an active session. This is the menu's: it says so in the log.
  void disconnectClient();

  // Stream settings reached by the session's shortcuts: the logical display scale (1.0…2.0, remembered
  // for the current device; a Mac client sets its own), the pending shortcut choice and its commit.
  void setScale(double value);
  void commitScale();
  void handleHostAction(uint8_t action, bool down);
  // Every stream setting is stored under its key at once and reaches the running session at once.
  // The keyframe policy after the user interface wrote `kfAdaptive` or `kfFixedSec` (clamped to
  // 0.1…10.0 s here).
  void applyKeyframePolicy();
  // A host shortcut for action 1, 2 or 3 (other numbers do nothing).
  void setShortcut(uint8_t action, vela::HostShortcut shortcut);
  // Force-1x, remembered for the current device as well.
  void setForce1x(bool on);
  // The client's smoothness buffer, clamped to 0…1000 ms.
  void setBufferMs(int64_t ms);
  // The user's cap on the sending rate in kbit/s; 0 (or anything negative) is no cap.
  void setMaxBandwidthKbps(int64_t kbps);

  // Reachability switches of the settings window: each path on or off, stored at once; a session that
  // runs on a path just switched off is dropped (its client comes back on another one).
  void setAllowLAN(bool on);
  void setAllowVPN(bool on);
  void setAllowNAT(bool on);
  void setAllowRelay(bool on);
  // The path the host asks its client to take ("auto", "lan", "vpn", "nat", "relay"), live.
  void setClientForcePath(const std::string& path);
  uint8_t clientForcePathCode() const;
  void dropSessionIfPathDisallowed();

  // The router port mapping of the block: NAT-PMP first, UPnP when NAT-PMP has not mapped within 4 s
  // (at once when NAT-PMP is switched off). The stale-mapping purge of an earlier run ends first.
  void startNATMapping();
  void purgeStaleNAT();
  void cancelStalePurge();
  // A router answered: the endpoint goes to the key-value store and the relay.
  void publishMappedEndpoint(const std::string& ip, uint16_t port, const std::string& via);
  // NAT on demand: a client's hello came through the relay and passed the gate, so the block is mapped
  // (and a pending release is called off); the mapping goes 120 s after the last session ended.
  void armNATOnDemand(const std::string& reason);
  static constexpr const char* relaySessionReason = "żądanie sesji przez relay";
  void scheduleNATRelease();
  void releaseNAT(const std::string& reason);
  // The mappers stop and delete the router's mappings; a pending fallback or release is called off.
  void stopPortMapping();
  // The public endpoint is cleared and taken back from the key-value store and the relay.
  void withdrawPublicEndpoint();
  // NAT switched off: the endpoint is withdrawn and a session that came in through the router is cut.
  void withdrawNATAddressAndCutSession(const std::string& reason);
  bool portMappingLive() const { return natMapper_ || upnpMapper_; }
  // A router granted a mapping that the live mappers have not taken down (a mapper alone maps nothing).
  bool portMappingHeld() const {
    return (natMapper_ && natMapper_->hasMapping()) || (upnpMapper_ && upnpMapper_->hasMapping());
  }
  // The line of a release: what was withdrawn (the router's mapping, the published address), or none when
  // there was nothing to withdraw.
  std::optional<std::string> natReleaseLine(const std::string& reason, bool mappingHeld, bool addressPublished) const;
  // The relay link registered with its service (true) or lost or failed its registration (false); main
  // executor. While the relay is down the block is mapped as without a relay; when it is back, the
  // mapping goes by the on-demand rule again.
  void relayLinkChanged(bool registered);
  // Mapping waits for a client's request only when a relay service can bring that request: without one,
  // or while its link is down, the block is mapped and kept. Before the link's first outcome it counts
  // as up: a working relay opens nothing on the router at start.
  bool mapsOnDemand() const { return natOnDemand_ && relayConfigured() && relayRegistered_ != false; }
  bool relayConfigured() const { return static_cast<bool>(deps_.seams.startRelayLink); }

  // Session wiring: builds the client's session on the accepted, encrypted transport with the settings of
  // the moment, sets every callback and starts it. The controller keeps no reference to it until its
  // client's hello passes admission.
  void handleSession(std::shared_ptr<vela::SessionTransport> transport);
  // A transport whose key is agreed: session wiring, closing only this connection when the system
  // refuses its threads.
  void startKeyedSession(const std::shared_ptr<vela::EncryptedTransport>& wrapper);

  // Admission of a client whose hello just arrived: busy, locked-screen, boomerang and automatic
  // reconnect refusals, warm resume from a parked session, takeover of the active one. `done` gets the
  // decision on the main executor, at once or after the displaced session's pause; it is dropped
  // unanswered only when the controller or its executor goes away first.
  using AdmissionDone = std::function<void(bool admitted)>;
  // A session let in without the device check (its owner set none): not watched.
  void approveTakeover(const std::string& devKey, bool userInitiated, std::shared_ptr<ControlledSession> newSession,
                       AdmissionDone done);
  // A session whose device passed the device check: the devices' file is asked again as it is accepted
  // (a forget that landed meanwhile refuses it), and its session is watched from then on, running or
  // parked.
  void approveDevice(const DeviceId& device, bool userInitiated, std::shared_ptr<ControlledSession> newSession,
                     AdmissionDone done);
  // The takeover gate of a session: asks approveDevice on the main executor and waits for the answer.
  // Called on the session's thread, never on the main executor; false when the controller or the session
  // is gone.
  static bool takeoverGate(std::weak_ptr<HostController> controller, std::weak_ptr<ControlledSession> session,
                           const DeviceId& device, bool userInitiated);

  // Devices (host_controller_devices.cpp). A device the user has not admitted is refused as busy at its
  // hello, before it costs a display or an engine; the user is asked (or, without a user interface, the
  // log says how to admit it). Its next hello after an Allow is admitted.
  // The rules are DeviceAdmission's (device_admission.hpp).
  using DevicePrompt = tavlo::DevicePrompt;
  static constexpr uint64_t devicePromptUs = DeviceAdmission::promptUs;
  static constexpr size_t devicePromptsKept = DeviceAdmission::promptsShown;
  static constexpr size_t devicePromptsPerBlock = DeviceAdmission::promptsPerBlock;
  static constexpr uint64_t devicePromptHeldUs = DeviceAdmission::promptHeldUs;
  static constexpr uint64_t devicePromptSettleUs = DeviceAdmission::settleUs;
  // Questions an unknown device's hello changed are published at once up to this burst, then together
  // once every devicePromptsPublishUs: strangers can name hundreds of new devices a second.
  static constexpr uint32_t devicePromptsPublishBurst = 16;
  // Unknown devices' asks one job of the main executor takes at most (AskedDevices).
  static constexpr size_t askedDevicesBatchCap = 64;
  static constexpr uint64_t devicePromptsPublishUs = 100'000;
  static constexpr size_t deniedDevicesKept = DeviceAdmission::deniedKept;
  // The user's answer to a question (or the settings window's Forget); main executor. An answer takes the
  // device by value: the caller's may be the window's own state, which publishing the answer replaces.
  // An Allow that could not be saved leaves the question open, saying why.
  void allowDevice(DeviceId device);
  void denyDevice(DeviceId device);
  void forgetDevice(const std::string& key);
  // Reads the known devices again into knownDeviceList (a terminal may have changed them).
  void refreshKnownDevices();
  // While a session of an admitted device runs or is parked, the devices' file is looked at this often:
  // forgotten from a terminal, its session ends.
  static constexpr uint64_t forgottenDeviceCheckUs = 1'000'000;
  // Says in the log and in knownDevicesTrouble what is wrong with the devices' file whenever that changes.
  void watchKnownDevicesFile();
  void knownDevicesFileChanged(const DevicesFileState& state);
  // On a session's thread: whether its device is admitted; an unknown one is reported to the main
  // executor, gathered with the others asking meanwhile (askedDevices_). Static so that it holds the
  // controller weakly.
  static bool deviceGate(const std::weak_ptr<HostController>& controller, const std::shared_ptr<KnownDevices>& known,
                         const vela::DeviceAsking& asking);

  // The clipboard's sending rate after a diagnostics snapshot: what the link receives while it is not
  // clogged (within the floor and ceiling), else the floor.
  static int64_t clipboardRateFor(const vela::DiagSnapshot& snapshot);

  // Keeps an ended session whose engines stay warm for its client's quick return; `deviceKey` is the key
  // it was admitted with.
  void setParkedSession(std::shared_ptr<ControlledSession> parked, std::optional<std::string> deviceKey) {
    parkedSession_ = std::move(parked);
    parkedDeviceKey_ = std::move(deviceKey);
    if (!parkedSession_) admission_.parkedGone();
  }

  // Published state (read and observed on the main executor).
  Published<bool> isListening{false};
  Published<std::optional<std::string>> publicEndpoint;
  Published<std::string> status{"Stopped"};
  Published<bool> clientConnected{false};
  Published<std::string> clientName;
  Published<std::optional<vela::Platform>> clientPlatform;
  Published<std::optional<vela::DiagSnapshot>> diag;
  Published<std::vector<vela::DiagSnapshot>> diagHistory;
  Published<std::vector<std::string>> logLines;
  Published<double> scale;
  Published<int64_t> targetFps{defaultTargetFps};
  Published<bool> kfAdaptive;
  Published<double> kfFixedSec;
  Published<std::optional<double>> scaleHudValue;
  Published<vela::HostShortcut> scaleUpShortcut;
  Published<vela::HostShortcut> scaleDownShortcut;
  Published<vela::HostShortcut> diagShortcut;
  Published<bool> force1x;
  Published<bool> force1xAvailable{true};
  Published<bool> cursorVisible;
  Published<int64_t> bufferMs;
  Published<int64_t> maxBandwidthKbps;
  Published<bool> hqDownscale;
  Published<std::optional<std::string>> mappedVia;
  Published<bool> allowLAN;
  Published<bool> allowRelay;
  Published<std::string> clientForcePath;
  Published<std::string> lastSwitchInfo{"—"};
  Published<bool> mbbEnabled;
  Published<bool> useNATPMP;
  Published<bool> useUPnP;
  Published<bool> allowVPN;
  Published<bool> allowNAT;
  Published<std::string> updateStatus;
  Published<bool> standby{false};
  Published<bool> inputBlocked{false};
  // The questions on screen (each row answerable once `settled`), and the devices waiting for a row.
  Published<std::vector<DevicePrompt>> devicePrompts;
  Published<std::vector<DevicePrompt>> devicesWaiting;
  Published<std::vector<KnownDevice>> knownDeviceList;
  // What is wrong with the devices' file, for the user to mend; nothing when it is read as it is.
  Published<std::optional<std::string>> knownDevicesTrouble;
  // What the input watch saw at its last check ("mutter's remote desktop 1, keyboard and pointer, …");
  // empty where it says no more than `inputBlocked`.
  Published<std::string> inputAccessFound;

  // Plain state.
  const std::shared_ptr<ControlledSession>& session() const { return session_; }
  const std::shared_ptr<ControlledSession>& parkedSession() const { return parkedSession_; }
  const std::optional<std::string>& connectedDeviceKey() const { return connectedDeviceKey_; }
  const std::optional<std::string>& currentDeviceKey() const { return currentDeviceKey_; }
  bool takeoverBusy() const { return takeoverBusy_; }
  bool holdsDisplaysAwake() const { return static_cast<bool>(releaseDisplaySleep_); }
  bool unlockVerifyPending() const { return unlockVerifyPending_; }
  uint16_t controlPortInUse() const { return controlPortInUse_; }
  bool hostLocked() const { return hostLocked_; }
  bool natOnDemand() const { return natOnDemand_; }
  bool bootstrapped() const { return bootstrapped_; }

 private:
  struct Private {};

 public:
  HostController(Private, Dependencies dependencies);

 private:
  // Start-up (host_controller.cpp).
  bool anotherInstanceIsOlder();
  void pollStandby();
  void installSignalHandlers();
  void watchScreen();
  void terminateOnSignal();
  // disconnectClient without its line: a lock or sleeping displays say their own reason.
  void endClientSession();
  // The ordered end of the program (mapping released, displays restored, listening stopped), once.
  void endProgram(HostExit why);
  // Every end of the program (a signal, a quit) takes the block's mapping off the router.
  void releaseMappingAtExit();
  // The on-demand release, 120 s from now unless a session exists then (replaces a pending one).
  void armNATRelease();

  // Listening (host_controller_listening.cpp).
  void startListening();
  // One test of the preferred block after `pauses` pauses; the next one is a timer, so that start-up
  // goes on from its job while the main executor runs others.
  void searchPortBlock(int pauses);
  void listenOn(const PortBlockSearch::Result& found);
  bool startListener(uint16_t base);
  void startReachability(uint16_t base);

  // Log and resource monitor (host_controller_log.cpp).
  void startResourceMonitor();

  // Admission (host_controller_admission.cpp).
  // Admission past the locked-screen and busy checks, once no display work is in flight.
  // `checked`: the device the session was let in as by the device check, if it was.
  void admit(const std::string& devKey, std::optional<DeviceId> checked, bool userInitiated,
             std::shared_ptr<ControlledSession> newSession, AdmissionDone done);
  void admitAfterChecks(const std::string& devKey, const std::optional<DeviceId>& checked, bool userInitiated,
                        std::shared_ptr<ControlledSession> newSession, AdmissionDone done);
  void admitAfterWarmCheck(const std::string& devKey, const std::optional<DeviceId>& checked, bool userInitiated,
                           std::shared_ptr<ControlledSession> newSession, AdmissionDone done);
  // False when the devices' file no longer admits the checked device: the session is refused.
  bool accept(const std::string& devKey, const std::optional<DeviceId>& checked,
              const std::shared_ptr<ControlledSession>& newSession);
  void loginReceived(const std::weak_ptr<ControlledSession>& weakSession);
  void verifyUnlock();

  // Devices (host_controller_devices.cpp).
  void deviceAsked(const vela::DeviceAsking& asking);
  // Unknown devices' asks gathered off this executor (the gate's worker, sessions' threads) until the
  // one job that takes them all runs: a flood of unknown devices wakes this executor once a batch, not
  // once a connection, and a busy one holds at most askedDevicesBatchCap of them (further ones are dropped:
  // a device asks again as it dials again). Own lock.
  struct AskedDevices {
    std::mutex mutex;  // the fields below
    std::vector<vela::DeviceAsking> asks;
    bool posted = false;
  };
  const std::shared_ptr<AskedDevices> askedDevices_ = std::make_shared<AskedDevices>();
  void expireDevicePrompts();

  // Session wiring (host_controller_wiring.cpp).
  void setSession(std::shared_ptr<ControlledSession> session);
  void wireCallbacks(const std::shared_ptr<ControlledSession>& session);
  // The settings of the moment the session starts with: second paths, buffer, downscale, shortcuts and
  // the clipboard's first rate.
  void applySessionSettings(ControlledSession& session);
  void sessionEnded(const std::shared_ptr<ControlledSession>& ended);
  void mbbAttach(const vela::MbbAttach& attach, const std::shared_ptr<ControlledSession>& attaching);
  void refuseSecondPath(const std::string& line, const std::shared_ptr<ControlledSession>& attaching);
  // The session's calls to the virtual camera and microphone, the per-device force-1x and the link memory.
  void wireDevicesAndLink(vela::SessionCallbacks& c);
  void wireClipboardBridge(vela::SessionCallbacks& c, const std::weak_ptr<ControlledSession>& weakS);
  void publishDiagnostics(const vela::DiagSnapshot& snapshot);
  // After the session ended or was disconnected, or its client did not come back: the physical displays
  // back on and the virtual display gone. Display work.
  void cleanUpDisplay();
  // An ended session left its display for its client's return: it goes after the warm reserve's time.
  void keepDisplayForReturn(const std::shared_ptr<ControlledSession>& ended);
  // The session whose display the window system took ends, saying why; its display is forgotten.
  void endForLostDisplay(const std::shared_ptr<ControlledSession>& session, DisplayLoss loss);
  // From the start on, the desktop's word on a display it took reaches desktopTookDisplay on main.
  void watchDisplayLosses();
  // At the end of the program: the physical displays back on, the virtual display gone. Display work,
  // which the program waits for (within a limit) before it ends.
  void restoreDisplaysAtExit();
  // Hands `work` to the display worker (runDisplayWork; in place without one). Until every job handed
  // over has run, a client's admission waits, so that the next session's display never races a restore.
  void displayWork(std::function<void()> work);
  void displayWorkDone();
  // The active session goes without a goodbye (its path was switched off): the controller's client state
  // is cleared at once and the session closes on the main executor.
  void dropSessionNow();
  // What acceptance switched on for the client is switched off and the state reads "listening" again.
  void clearClientState();
  // Runs `body` on the main executor while the controller exists and, when `sameSession`, only while
  // `session` is still the one the callback belongs to (or both are gone).
  // The executor outlives the controller, so callbacks reach it without holding the controller.
  using MainBody = std::function<void(HostController&)>;
  static void onMain(MainExecutor& main, const std::weak_ptr<HostController>& weak, MainBody body);
  static void onMainForSession(MainExecutor& main, const std::weak_ptr<HostController>& weak,
                               const std::weak_ptr<ControlledSession>& session, MainBody body);

  Dependencies deps_;
  FileLog fileLog_;
  // Lines from logSink() waiting for the main executor, shared with every sink handed out.
  std::shared_ptr<LogBacklog> logBacklog_ = std::make_shared<LogBacklog>(logSinkBacklogLimit);
  InstanceLock instanceLock_;
  LocalSubnets localSubnets_;  // also used by the probe responder's thread (own lock)

  // Fields of the main executor.
  uint16_t controlPortInUse_ = HostController::preferredPort;
  bool natOnDemand_ = true;
  bool hostLocked_ = false;
  bool unlockVerifyPending_ = false;
  std::string portScanDiag_;
  std::shared_ptr<const vela::E2EIdentity> identity_;  // from listening on
  std::shared_ptr<vela::TransportListener> listener_;
  std::unique_ptr<AcceptLoop> acceptLoop_;
  std::shared_ptr<HandshakeGate> handshakeGate_;
  // Every hello the gate answered, for the gate and the listener's look at each first packet (own lock).
  const std::shared_ptr<vela::AnsweredHellos> answeredHellos_ = std::make_shared<vela::AnsweredHellos>();
  bool answeredHellosKept_ = false;  // they and the admitted addresses read from their files once, when listening first starts
  // The addresses admitted devices were accepted from (own lock), kept in their file from when listening
  // first starts, and the budget of key agreements by source, asked at the listener's look (own lock).
  const std::shared_ptr<AdmittedAddresses> admittedAddresses_ = std::make_shared<AdmittedAddresses>();
  const std::shared_ptr<KeyingBudget> keyingBudget_ = std::make_shared<KeyingBudget>(admittedAddresses_);
  // What the gate asks of a second path's attach (own lock): told of the running session and the setting.
  const std::shared_ptr<SecondPathCheck> secondPaths_ = std::make_shared<SecondPathCheck>();
  // The lines of refused second paths, at the gate's worker and here: anyone with the key can make them.
  const std::shared_ptr<vela::LockedLogRateLimiter> secondPathLines_ = std::make_shared<vela::LockedLogRateLimiter>(
      vela::HostListener::peerLogWindowUs, vela::HostListener::peerLogLinesPerWindow);
  // Connections refused on a switched-off path: any peer can make one, so their lines are budgeted.
  // Written from the accept loop's thread too.
  const std::shared_ptr<vela::LockedLogRateLimiter> refusedPathLines_ = std::make_shared<vela::LockedLogRateLimiter>(
      vela::HostListener::peerLogWindowUs, vela::HostListener::peerLogLinesPerWindow);
  // The line of each session started, and of each one closed over the waiting cap: only a hello that
  // passes the gate once starts a session, but a holder of the key can start many, so they are budgeted
  // as the listener's lines are.
  vela::LogRateLimiter startedSessionLines_{vela::HostListener::peerLogWindowUs,
                                            vela::HostListener::peerLogLinesPerWindow};
  vela::LogRateLimiter displacedSessionLines_{vela::HostListener::peerLogWindowUs,
                                              vela::HostListener::peerLogLinesPerWindow};
  // The lines every keyed connection's end wrote: the session's clean-up (on its own threads, hence the
  // lock) and the host's readiness for the next client.
  std::shared_ptr<vela::LockedLogRateLimiter> cleanUpLines_ = std::make_shared<vela::LockedLogRateLimiter>(
      vela::HostListener::peerLogWindowUs, vela::HostListener::peerLogLinesPerWindow);
  vela::LogRateLimiter readyLines_{vela::HostListener::peerLogWindowUs, vela::HostListener::peerLogLinesPerWindow};
  std::function<void()> stopProbeResponder_;
  std::function<void()> stopBonjour_;
  std::unique_ptr<SignalWatcher> signalWatcher_;
  std::function<void()> stopScreenWatch_;
  ScopedTimer resourceTimer_;
  ScopedTimer standbyTimer_;
  ScopedTimer portSearchTimer_;  // armed while a busy preferred block is waited for
  // Admission and the active client.
  AdmissionWaitingList waitingForAdmission_;
  std::shared_ptr<ControlledSession> session_;
  std::shared_ptr<ControlledSession> parkedSession_;
  std::optional<std::string> parkedDeviceKey_;  // the key the parked session was admitted with
  bool takeoverBusy_ = false;
  int displayWorkInFlight_ = 0;
  // The admission that waits for the display work in flight (takeoverBusy_ is set meanwhile).
  std::function<void()> admissionAfterDisplayWork_;
  std::optional<uint64_t> lastTakeoverAtUs_;  // the scheduler's clock
  std::optional<std::string> displacedDeviceKey_;
  std::optional<std::string> connectedDeviceKey_;
  std::optional<std::string> currentDeviceKey_;
  std::function<void()> releaseDisplaySleep_;  // set while the displays are held awake
  ScopedTimer takeoverPauseTimer_;
  ScopedTimer unlockVerifyTimer_;
  // Who gets in: the devices' file, the questions, the denials and the watch over admitted sessions.
  DeviceAdmission admission_{deps_.knownDevices, deps_.scheduler.clock()};
  WaitingDevicesFile waitingDevicesFile_{deps_.waitingDevicesPath};
  void logUnknownDevice(const DevicePrompt& prompt, bool shown, const std::string& end);
  void armDevicePromptTimer();
  // Publishes the questions (and the waiting ones, to the window and the file) and arms the next row's
  // settling.
  void publishDevicePrompts();
  // The same for a change an unknown device's hello made, at the pace of devicePromptsPublishUs.
  void publishDevicePromptsPaced();
  uint64_t devicePromptsPublishDueUs_ = 0;  // when the steady pace allows the next publication
  ScopedTimer devicePromptsPublishTimer_;
  ScopedTimer devicePromptTimer_;
  ScopedTimer devicePromptSettleTimer_;
  // Armed while a session of an admitted device runs or is parked.
  ScopedTimer forgottenDeviceTimer_;
  void watchAdmittedSessions();
  // Ends every running or parked session whose device the file no longer admits.
  void endSessionsOfForgottenDevices();
  ScopedTimer displayReserveTimer_;  // the end of the warm reserve: engines stopped, display dropped
  // Port mapping.
  std::shared_ptr<PortMapper> natMapper_;
  std::shared_ptr<PortMapper> upnpMapper_;
  std::shared_ptr<PortMapper> purgePMP_;
  std::shared_ptr<PortMapper> purgeUPnP_;
  ScopedTimer natReleaseTimer_;
  std::optional<bool> relayRegistered_;  // none before the relay link's first outcome
  ScopedTimer upnpFallbackTimer_;
  // Stream settings.
  double pendingScaleTarget_ = 1.0;
  ScopedTimer scaleApplyTimer_;
  std::optional<uint64_t> lastDiagToggleUs_;  // the scheduler's clock
  bool started_ = false;
  bool bootstrapped_ = false;
  bool willTerminateArmed_ = false;
  bool exiting_ = false;
};

}  // namespace tavlo
