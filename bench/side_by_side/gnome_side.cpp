// The GNOME half: the built host on a private headless mutter (its virtual monitor) against a GStreamer
// pipeline a user would run instead, `pipewiresrc ! videoconvert ! x265enc tune=zerolatency
// speed-preset=ultrafast`, consuming a virtual monitor of the same size and scale that the benchmark asks
// mutter for (a screen cast's RecordVirtual, as the host does) and lays out as the host does its own:
// the only monitor on.
#include <dirent.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/side_by_side/peer_encoder.hpp"
#include "bench/side_by_side/side_by_side.hpp"
#include "platform/gnome/monitors_config_plan.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo::bench {

using namespace std::chrono_literals;

struct GnomeBench::State {
  testkit::HeadlessMutter mutter;
  std::shared_ptr<BusConnection> bus;
  std::unique_ptr<MutterDisplayConfig> config;
  MutterDisplayState original;
  pid_t mutterPid = -1;
  testkit::TempDir logs;
  // The host's monitor as the last host run of each scale had it: its pixel size.
  std::map<int, std::pair<int, int>> monitorOfScale;
};

GnomeBench::GnomeBench() : state_(std::make_unique<State>()) {}
GnomeBench::~GnomeBench() = default;

namespace {

// The process whose command line names this Wayland display: our mutter (others may run beside).
pid_t compositorPid(const std::string& waylandDisplay) {
  const std::string wanted = "--wayland-display=" + waylandDisplay;
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = pid_t(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(wanted) != std::string::npos && cmdline.find("mutter") != std::string::npos) found = pid;
  }
  ::closedir(proc);
  return found;
}

// The connector that the original layout did not have, with its logical monitor's scale.
std::optional<std::pair<std::string, double>> newMonitor(MutterDisplayConfig& config,
                                                         const MutterDisplayState& original) {
  for (const auto& logical : config.state(true).logicalMonitors) {
    for (const auto& name : logical.connectors) {
      if (!original.monitor(name)) return std::pair{name, logical.scale};
    }
  }
  return std::nullopt;
}

// The peer's frame rate caps: mutter's default of 60 frames a second asked for (left open, pipewiresrc
// agrees to a far lower maximum), or what TAVLO_BENCH_GST_CAPS says (",max-framerate=120/1": a peer
// asking 120 Hz).
std::string peerCaps() {
  const char* extra = std::getenv("TAVLO_BENCH_GST_CAPS");
  return extra ? extra : ",max-framerate=60/1";
}

}  // namespace

bool GnomeBench::prepare(std::string& error) {
  State& s = *state_;
  if (!s.mutter.start(testkit::MonitorSize{1024, 768})) {
    error = "mutter did not start: " + s.mutter.failureText();
    return false;
  }
  s.mutter.applyToThisProcess();
  s.bus = BusConnection::openSession(&error);
  if (!s.bus) return false;
  s.config = std::make_unique<MutterDisplayConfig>(s.bus);
  s.original = s.config->state(true);
  s.mutterPid = compositorPid(s.mutter.waylandDisplay());
  if (s.mutterPid <= 0) error = "mutter's process not found";
  return s.mutterPid > 0;
}

namespace {

struct Window {
  uint64_t from = 0;
  double mutterCpu0 = 0, programCpu0 = 0;
};

}  // namespace

Figures GnomeBench::runHost(const RunSpec& spec) {
  State& s = *state_;
  Figures figures;
  testkit::TempDir home;
  std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "tavlo");
  std::ofstream(home / "XDG_CONFIG_HOME" / "tavlo" / "settings.json")
      << nlohmann::json{{"tl.force1x", spec.gnomeScale == 1}}.dump();
  std::string why;
  auto host = startHost(home.path(), "", s.mutter.sessionProgramEnvironment(), spec.hostProgram, why);
  if (!host) return figures.error = why, figures;
  hosttest::HostTestClient client;
  if (!client.connect(host->base, host->key, &why)) return figures.error = why, figures;
  // A 1x monitor is asked for by a window twice as large (the client's own points at 1x).
  const int windowW = spec.gnomeScale == 1 ? spec.width * 2 : spec.width;
  const int windowH = spec.gnomeScale == 1 ? spec.height * 2 : spec.height;
  const auto [hello, video] = client.requestAdmission(uint16_t(windowW), uint16_t(windowH), 15s);
  if (!hello || !hello->accepted || !video) return figures.error = "not admitted:\n" + host->process->output(), figures;
  std::optional<std::pair<std::string, double>> monitor;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       !monitor && std::chrono::steady_clock::now() < deadline;) {
    client.sendKeepalive();
    monitor = newMonitor(*s.config, s.original);
    if (!monitor) std::this_thread::sleep_for(100ms);
  }
  if (!monitor) return figures.error = "no virtual monitor:\n" + host->process->output(), figures;
  const MutterDisplayState layout = s.config->state(true);
  const MutterMode* mode = nullptr;
  if (const auto* m = layout.monitor(monitor->first)) mode = m->currentMode();
  if (mode) s.monitorOfScale[spec.gnomeScale] = {int(mode->width), int(mode->height)};
  testkit::ChildProcess animation;
  auto argv = animatorCommand(spec.content);
  if (!s.mutter.startClient(animation, argv, "animator-host.log") || !animation.waitForLog("animator: drawing", 10s)) {
    return figures.error = "the animator did not start: " + animation.log(), figures;
  }
  ClientMeter meter(client, hello->sessionId, *video);
  BusyLoops loops(spec.loops);
  meter.pump(steadyNowUs() + spec.warmUpUs, false);
  const pid_t pid = host->process->pid();
  const double cpu0 = processCpuSeconds(pid), mutter0 = processCpuSeconds(s.mutterPid);
  const uint64_t from = steadyNowUs();
  meter.pump(from + spec.windowUs, true);
  const double seconds = double(steadyNowUs() - from) / 1e6;
  const double cpu = processCpuSeconds(pid) - cpu0, mutterCpu = processCpuSeconds(s.mutterPid) - mutter0;
  meter.fill(figures, seconds);
  figures.drawnFps = drawnRate(animation.log(), from, from + uint64_t(seconds * 1e6));
  figures.cores = cpu / seconds;
  figures.compositorCores = mutterCpu / seconds;
  figures.cpuMsPerFrame = figures.fps > 0 ? figures.cores * 1000 / figures.fps : 0;
  figures.note = "monitor " + (mode ? std::to_string(mode->width) + "x" + std::to_string(mode->height) : "?") +
                 " scale " + std::to_string(int(monitor->second)) + ", stream " + meter.codedSize();
  figures.note += (figures.note.empty() ? "" : ", ") + std::string("drawn ") + drawnSize(animation.log());
  figures.ok = true;
  // Goodbye first: the client's keepalive stops with its pumping, and the animator may take a while.
  client.sendBye();
  host->process->waitForLine("gotowy na kolejnego klienta");
  animation.stop();
  client.close();
  host->process->signal(SIGTERM);
  host->process->exitStatus();
  keepHostLog(home.path(), "gnome", spec);
  return figures;
}

Figures GnomeBench::runGstreamer(const RunSpec& spec) {
  State& s = *state_;
  Figures figures;
  std::string error;
  // The monitor the host made at this scale, else the picture's size.
  auto [width, height] =
      s.monitorOfScale.count(spec.gnomeScale) ? s.monitorOfScale[spec.gnomeScale] : std::pair{spec.width, spec.height};
  auto session = MutterRemoteSession::create(s.bus, &error);
  auto stream = session ? session->recordVirtual(CastCursorMode::metadata, &error) : std::nullopt;
  if (!stream || !session->start(5s, &error) || !session->nodeOf(*stream))
    return figures.error = "no virtual stream: " + error, figures;
  std::vector<std::string> argv{
      "gst-launch-1.0",
      "-q",
      "pipewiresrc",
      "path=" + std::to_string(*session->nodeOf(*stream)),
      "!",
      "video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) + peerCaps(),
      "!",
      "videoconvert",
      "!",
      "x265enc",
      "tune=zerolatency",
      "speed-preset=ultrafast"};
  if (spec.peerKbps > 0) argv.push_back("bitrate=" + std::to_string(spec.peerKbps));
  argv.insert(argv.end(), {"!", "video/x-h265,stream-format=byte-stream", "!", "fdsink", "fd=1"});
  auto environment = s.mutter.environment();
  environment.push_back("PIPEWIRE_REMOTE=" + s.mutter.stack().pipewireRemote());
  PeerEncoder gst;
  if (!gst.start(argv, environment, s.logs / "gst.log")) return figures.error = "gst-launch did not start", figures;
  // The virtual monitor appears once the pipeline negotiated its size: the only monitor on, at the scale.
  std::optional<std::pair<std::string, double>> monitor;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       !monitor && std::chrono::steady_clock::now() < deadline;) {
    monitor = newMonitor(*s.config, s.original);
    if (!monitor) std::this_thread::sleep_for(100ms);
  }
  if (!monitor) return figures.error = "no virtual monitor: " + testkit::readTextFile(s.logs / "gst.log"), figures;
  const MutterDisplayState now = s.config->state(true);
  std::vector<MonitorChange> changes;
  for (const auto& logical : now.logicalMonitors) {
    for (const auto& name : logical.connectors) {
      if (name != monitor->first) changes.push_back({MonitorChange::Kind::disable, name, 0, 0, 1});
    }
  }
  changes.push_back({MonitorChange::Kind::origin, monitor->first, 0, 0, 1});
  changes.push_back({MonitorChange::Kind::scale, monitor->first, 0, 0, double(spec.gnomeScale)});
  auto plan = planMonitorsConfig(now, changes, {}, &error);
  if (!plan || !s.config->apply(now.serial, *plan, &error)) return figures.error = "layout refused: " + error, figures;
  std::this_thread::sleep_for(500ms);
  testkit::ChildProcess animation;
  if (!s.mutter.startClient(animation, animatorCommand(spec.content), "animator-peer.log") ||
      !animation.waitForLog("animator: drawing", 10s)) {
    return figures.error = "the animator did not start: " + animation.log(), figures;
  }
  BusyLoops loops(spec.loops);
  std::this_thread::sleep_for(std::chrono::microseconds(spec.warmUpUs));
  const double cpu0 = processCpuSeconds(gst.pid()), mutter0 = processCpuSeconds(s.mutterPid);
  const uint64_t from = steadyNowUs();
  std::this_thread::sleep_for(std::chrono::microseconds(spec.windowUs));
  const uint64_t to = steadyNowUs();
  const double cpu = processCpuSeconds(gst.pid()) - cpu0, mutterCpu = processCpuSeconds(s.mutterPid) - mutter0;
  const bool alive = gst.running();
  animation.stop();
  gst.stop();
  session->stop();
  // Back to the stand-in monitor alone, as before the run.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       newMonitor(*s.config, s.original) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  if (!alive) return figures.error = "gst-launch ended: " + testkit::readTextFile(s.logs / "gst.log"), figures;
  const double seconds = double(to - from) / 1e6;
  uint64_t frames = 0, firstBytes = 0, lastBytes = 0;
  for (const auto& arrival : gst.arrivals()) {
    if (arrival.atUs < from) firstBytes = arrival.bytesSoFar;
    if (arrival.atUs >= from && arrival.atUs < to) ++frames, lastBytes = arrival.bytesSoFar;
  }
  figures.fps = double(frames) / seconds;
  figures.drawnFps = drawnRate(animation.log(), from, to);
  figures.kbps = double(lastBytes - std::min(lastBytes, firstBytes)) * 8 / 1000 / seconds;
  figures.cores = cpu / seconds;
  figures.compositorCores = mutterCpu / seconds;
  figures.cpuMsPerFrame = figures.fps > 0 ? figures.cores * 1000 / figures.fps : 0;
  figures.note =
      "monitor " + std::to_string(width) + "x" + std::to_string(height) + " scale " + std::to_string(spec.gnomeScale);
  figures.note += (figures.note.empty() ? "" : ", ") + std::string("drawn ") + drawnSize(animation.log());
  figures.ok = true;
  return figures;
}

}  // namespace tavlo::bench
