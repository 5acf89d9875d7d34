#pragma once
// The side-by-side benchmark: the built host and what a user would run instead, on the same desktop
// with the same moving picture, one after the other. What one run of one side measured, and the runs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"

namespace tavlo::bench {

// One configuration: the picture's size in pixels and what moves in it, the busy threads beside.
struct RunSpec {
  int width = 1920;
  int height = 1080;
  int gnomeScale = 1;   // GNOME: the monitor's scale (1 or 2)
  std::string content;  // "squares" or "scroll"
  int loops = 0;
  uint64_t warmUpUs = 4'000'000;
  uint64_t windowUs = 8'000'000;
  uint32_t peerKbps = 0;    // the peer's bitrate; 0: its encoder's own choice
  std::string hostProgram;  // the host to run; empty: TAVLO_BENCH_HOST, else the built one
};

// Nearest-rank percentiles of a series (zeros when empty).
struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;
  size_t count = 0;
};
Percentiles percentilesOf(std::vector<double> values);

struct Figures {
  bool ok = false;
  std::string error;
  double fps = 0;    // frames reaching the client (host) or leaving the encoder (peer), a second
  double kbps = 0;   // the stream's kbit/s
  double cores = 0;  // the program's CPU time over the window's
  double cpuMsPerFrame = 0;
  double compositorCores = 0;   // GNOME: mutter's CPU time over the window's
  Percentiles captureToClient;  // host: capture stamp → the frame whole at the client (ms)
  Percentiles pixelToClient;    // host: drawn → decoded at the client (ms), from the picture's marker
  int decoded = 0;              // host: pictures decoded, and of them with a marker read
  int markers = 0;
  double drawnFps = 0;  // frames the animator drew a second meanwhile: what there was to send
  std::string note;     // what the run saw of itself (the stream's size, the monitor's scale)
};

// The measuring client of a host's stream: whole frames as they come, each answered as a client does
// and decoded; the stream's new configurations followed.
class ClientMeter {
 public:
  ClientMeter(hosttest::HostTestClient& client, uint32_t sessionId, const vela::VideoConfig& config);
  // Takes frames until `untilUs`; counted only while `counting`.
  void pump(uint64_t untilUs, bool counting);
  // The figures of what was counted over `windowUs`.
  void fill(Figures& figures, double windowSeconds) const;
  std::string codedSize() const;

 private:
  void configure(const vela::VideoConfig& config);

  hosttest::HostTestClient& client_;
  uint32_t sessionId_;
  std::unique_ptr<vela::CamDecoder> decoder_;
  int codedW_ = 0, codedH_ = 0;
  uint64_t nextKeepaliveUs_ = 0;
  uint64_t nextControlUs_ = 0;
  uint64_t frames_ = 0, bytes_ = 0;
  int decoded_ = 0, markers_ = 0;
  std::vector<double> captureMs_, pixelMs_;
};

// `count` threads that keep a core each busy until the object goes.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  ~BusyLoops();
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

uint64_t steadyNowUs();
// CPU seconds of a process (user and system) so far; 0 when it is gone.
double processCpuSeconds(pid_t pid);
// The animator's program and the python that runs it.
std::vector<std::string> animatorCommand(const std::string& content);
// The frames a second the animator drew between `fromUs` and `toUs` (steady clock), from the counts it
// prints once a second ("animator: N frames at T") into `log`; 0 when it said too little.
// The size the animator last drew at ("animator: size WxH" in `log`), "?" when it said none.
std::string drawnSize(const std::string& log);
double drawnRate(const std::string& log, uint64_t fromUs, uint64_t toUs);

// `program`, else the built tavlo-host (TAVLO_BENCH_HOST names another, an older build) on a
// block of free ports, once it listens, with its signing key; empty with why when it did not get there.
// `display` empty: the desktop `environment` names.
struct StartedHost {
  uint16_t base = 0;
  std::unique_ptr<HostProcess> process;
  Bytes key;
};
std::optional<StartedHost> startHost(const std::filesystem::path& home, const std::string& display,
                                     const std::vector<std::pair<std::string, std::string>>& environment,
                                     const std::string& program, std::string& why);

// TAVLO_BENCH_HOST_LOG=<folder>: the host's log of the run in `home` is kept there, named after `spec`.
void keepHostLog(const std::filesystem::path& home, const std::string& desktop, const RunSpec& spec);

// The runs of each desktop. The X11 ones share one private dummy Xorg, the GNOME ones one headless
// mutter; `prepare` starts it, the run functions reuse it.
class X11Bench {
 public:
  X11Bench();
  ~X11Bench();
  bool prepare(std::string& error);
  Figures runHost(const RunSpec& spec);
  Figures runFfmpeg(const RunSpec& spec);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class GnomeBench {
 public:
  GnomeBench();
  ~GnomeBench();
  bool prepare(std::string& error);
  Figures runHost(const RunSpec& spec);
  Figures runGstreamer(const RunSpec& spec);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavlo::bench
