// The X11 half: the built host on a private dummy Xorg (a virtual display of the client's size on a
// spare head) against ffmpeg's x11grab with libx265 grabbing a rectangle of that size on the same server.
#include <xcb/randr.h>

#include <cstdlib>

#include "bench/side_by_side/peer_encoder.hpp"
#include "bench/side_by_side/side_by_side.hpp"
#include "platform/x11/randr_outputs.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/xorg_server.hpp"

namespace tavlo::bench {

using namespace std::chrono_literals;

struct X11Bench::State {
  testkit::XorgServer server;
  std::unique_ptr<XcbConnection> x;
  testkit::TempDir logs;
};

X11Bench::X11Bench() : state_(std::make_unique<State>()) {}
X11Bench::~X11Bench() = default;

bool X11Bench::prepare(std::string& error) {
  if (!state_->server.start()) {
    error = "Xorg did not start: " + state_->server.failureText();
    return false;
  }
  state_->x = XcbConnection::open(state_->server.display(), &error);
  return state_->x != nullptr;
}

namespace {

std::vector<std::string> x11Environment(const std::string& display) {
  return testkit::environmentWith({"DISPLAY=" + display, "GDK_BACKEND=x11"}, {"WAYLAND_DISPLAY"});
}

bool startAnimator(testkit::ChildProcess& animation, const std::string& content, const std::string& display, int x,
                   int y, int width, int height, const std::filesystem::path& log) {
  auto argv = animatorCommand(content);
  for (int value : {x, y, width, height}) argv.push_back(std::to_string(value));
  argv.insert(argv.end() - 4, "--x11");
  return animation.start(argv, x11Environment(display), log) && animation.waitForLog("animator: drawing", 10s);
}

std::pair<uint16_t, uint16_t> screenSize(const XcbConnection& x) {
  auto reply = xcbOwn(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), x.root()), nullptr));
  return reply ? std::pair<uint16_t, uint16_t>{reply->width, reply->height} : std::pair<uint16_t, uint16_t>{0, 0};
}

void setScreenSize(const XcbConnection& x, uint16_t width, uint16_t height) {
  // 96 dpi, as the dummy reports.
  xcb_randr_set_screen_size(x.get(), x.root(), width, height, uint32_t(width * 254 / 960),
                            uint32_t(height * 254 / 960));
  std::free(xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
}

}  // namespace

Figures X11Bench::runHost(const RunSpec& spec) {
  Figures figures;
  const std::string& display = state_->server.display();
  testkit::TempDir home;
  std::string why;
  auto host = startHost(home.path(), display, {}, spec.hostProgram, why);
  if (!host) return figures.error = why, figures;
  hosttest::HostTestClient client;
  if (!client.connect(host->base, host->key, &why)) return figures.error = why, figures;
  const auto [hello, video] = client.requestAdmission(uint16_t(spec.width), uint16_t(spec.height), 15s);
  if (!hello || !hello->accepted || !video) return figures.error = "not admitted:\n" + host->process->output(), figures;
  std::optional<OutputGeometry> streamed;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !streamed && std::chrono::steady_clock::now() < deadline;) {
    client.sendKeepalive();
    for (const auto& output : queryOutputs(*state_->x)) {
      if (output.enabled() && output.primary && output.pixelWidth == uint32_t(spec.width)) streamed = output;
    }
    if (!streamed) std::this_thread::sleep_for(100ms);
  }
  if (!streamed) return figures.error = "no virtual display of the client's size", figures;
  testkit::ChildProcess animation;
  if (!startAnimator(animation, spec.content, display, streamed->x, streamed->y, spec.width, spec.height,
                     state_->logs / "animator-host.log")) {
    return figures.error = "the animator did not start: " + animation.log(), figures;
  }
  ClientMeter meter(client, hello->sessionId, *video);
  BusyLoops loops(spec.loops);
  meter.pump(steadyNowUs() + spec.warmUpUs, false);
  const pid_t pid = host->process->pid();
  const double cpu0 = processCpuSeconds(pid);
  const uint64_t from = steadyNowUs();
  meter.pump(from + spec.windowUs, true);
  const double seconds = double(steadyNowUs() - from) / 1e6;
  const double cpu = processCpuSeconds(pid) - cpu0;
  meter.fill(figures, seconds);
  figures.drawnFps = drawnRate(animation.log(), from, from + uint64_t(seconds * 1e6));
  figures.cores = cpu / seconds;
  figures.cpuMsPerFrame = figures.fps > 0 ? figures.cores * 1000 / figures.fps : 0;
  figures.note = "stream " + meter.codedSize();
  figures.note += (figures.note.empty() ? "" : ", ") + std::string("drawn ") + drawnSize(animation.log());
  figures.ok = true;
  // Goodbye first: the client's keepalive stops with its pumping, and the animator may take a while.
  client.sendBye();
  host->process->waitForLine("gotowy na kolejnego klienta");
  animation.stop();
  client.close();
  host->process->signal(SIGTERM);
  host->process->exitStatus();
  keepHostLog(home.path(), "x11", spec);
  return figures;
}

Figures X11Bench::runFfmpeg(const RunSpec& spec) {
  Figures figures;
  const std::string& display = state_->server.display();
  const auto [oldW, oldH] = screenSize(*state_->x);
  // A screen at least the picture's size: ffmpeg grabs its top left rectangle.
  setScreenSize(*state_->x, std::max<uint16_t>(oldW, uint16_t(spec.width)),
                std::max<uint16_t>(oldH, uint16_t(spec.height)));
  testkit::ChildProcess animation;
  if (!startAnimator(animation, spec.content, display, 0, 0, spec.width, spec.height,
                     state_->logs / "animator-peer.log")) {
    setScreenSize(*state_->x, oldW, oldH);
    return figures.error = "the animator did not start: " + animation.log(), figures;
  }
  std::vector<std::string> argv{"ffmpeg",
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-nostats",
                                "-f",
                                "x11grab",
                                "-framerate",
                                "60",
                                "-draw_mouse",
                                "0",
                                "-video_size",
                                std::to_string(spec.width) + "x" + std::to_string(spec.height),
                                "-i",
                                display + "+0,0",
                                "-c:v",
                                "libx265",
                                "-preset",
                                "ultrafast",
                                "-tune",
                                "zerolatency",
                                "-x265-params",
                                "log-level=error"};
  if (spec.peerKbps > 0) argv.insert(argv.end(), {"-b:v", std::to_string(spec.peerKbps) + "k"});
  argv.insert(argv.end(), {"-f", "hevc", "pipe:1"});
  BusyLoops loops(spec.loops);
  PeerEncoder ffmpeg;
  if (!ffmpeg.start(argv, x11Environment(display), state_->logs / "ffmpeg.log")) {
    setScreenSize(*state_->x, oldW, oldH);
    return figures.error = "ffmpeg did not start", figures;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(spec.warmUpUs));
  const double cpu0 = processCpuSeconds(ffmpeg.pid());
  const uint64_t from = steadyNowUs();
  std::this_thread::sleep_for(std::chrono::microseconds(spec.windowUs));
  const uint64_t to = steadyNowUs();
  const double cpu = processCpuSeconds(ffmpeg.pid()) - cpu0;
  const bool alive = ffmpeg.running();
  ffmpeg.stop();
  animation.stop();
  setScreenSize(*state_->x, oldW, oldH);
  if (!alive) return figures.error = "ffmpeg ended: " + testkit::readTextFile(state_->logs / "ffmpeg.log"), figures;
  const double seconds = double(to - from) / 1e6;
  uint64_t frames = 0, firstBytes = 0, lastBytes = 0;
  for (const auto& arrival : ffmpeg.arrivals()) {
    if (arrival.atUs < from) firstBytes = arrival.bytesSoFar;
    if (arrival.atUs >= from && arrival.atUs < to) ++frames, lastBytes = arrival.bytesSoFar;
  }
  figures.fps = double(frames) / seconds;
  figures.drawnFps = drawnRate(animation.log(), from, to);
  figures.kbps = double(lastBytes - std::min(lastBytes, firstBytes)) * 8 / 1000 / seconds;
  figures.cores = cpu / seconds;
  figures.cpuMsPerFrame = figures.fps > 0 ? figures.cores * 1000 / figures.fps : 0;
  figures.note += (figures.note.empty() ? "" : ", ") + std::string("drawn ") + drawnSize(animation.log());
  figures.ok = true;
  return figures;
}

}  // namespace tavlo::bench
