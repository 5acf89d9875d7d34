// The built tavlo-host on a private headless mutter (software compositing) with an animating client
// (weston-simple-shm) on the client's virtual monitor, side by side in one run with a plain PipeWire
// consumer linked to the same screen-cast node:
//   - frames a second reaching the host's client against the consumer's, and the median gap between
//     frames of each (the client asks for 60 frames a second: it is owed min(consumer, 60));
//   - the pointer moved by the client until the client's decoded stream shows it there (median, p99,
//     max), against a local consumer seeing a move injected locally (a second stream of the monitor,
//     the pointer embedded by mutter), and the host's input path alone (client → that local stream);
//   - where the host drew the pointer against mutter's own drawing of it in that local stream.
//
// BM_GnomeHostBesideAPlainConsumer/<width>/<height>/<1x>/<pointer>: a client window of width × height
// pixels (a monitor at scale 2 where mutter takes it; <1x> 1 asks the host for a 1x monitor, the window
// twice as large); <pointer> 1 measures the pointer too (the client decodes the stream then). The load
// average at the time is a counter: others may share the machine.
// TAVLO_BENCH_HOST names another tavlo-host program to measure (an older build, for before and after);
// TAVLO_BENCH_HOST_LOG a folder that keeps the host's log of each run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bench/screen_cast_watch.hpp"
#include "media/cam_decoder.hpp"
#include "platform/gnome/mutter_display_config.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo::bench {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kWarmUpUs = 3'000'000;
// A large picture waits until the session has settled at the encoder's capacity: the surface ladder
// steps the stream's scale down after five seconds of pressure, once a rung.
constexpr uint64_t kLargeWarmUpUs = 20'000'000;
constexpr int64_t kLargePixels = 4'000'000;
constexpr uint64_t kRateWindowUs = 8'000'000;
constexpr int kPointerMoves = 40;
constexpr uint64_t kPointerBoundUs = 1'000'000;  // a move not seen by then counts as this long
constexpr double kClientFps = 60;

// The size of the stream the host sent last, from its log ("VIDEO_CONFIG wysłany (gen G, W×H)"); empty
// when it has not said.
std::string lastCodedSize(const std::filesystem::path& log) {
  std::ifstream file(log);
  std::string line, size;
  const std::string marker = "VIDEO_CONFIG wysłany (gen ";
  while (std::getline(file, line)) {
    const size_t at = line.find(marker);
    const size_t from = at == std::string::npos ? at : line.find(", ", at);
    if (from != std::string::npos) size = line.substr(from + 2, line.find(')', from) - from - 2);
  }
  return size;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

// The one screen-cast node there is (the host's virtual monitor), from PipeWire's own listing.
std::optional<uint32_t> screenCastNode(const testkit::HeadlessMutter& mutter) {
  const auto dump = mutter.run({"pw-dump"});
  const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
  if (!objects.is_array()) return std::nullopt;
  for (const auto& object : objects) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("media.class", "") == "Stream/Output/Video") return object.value("id", 0u);
  }
  return std::nullopt;
}

// Where a pointer is awaited and where it was seen, by one side, in the monitor's pixels (a stream the
// host scaled down is searched at its own scale).
struct PointerWatch {
  std::mutex mutex;
  int32_t monitorWidth = 1;
  PixelBox within;        // the search area of the move under way
  uint64_t seenAtUs = 0;  // 0: not seen there yet
  PixelBox seen;          // where its bright pixels are, in the last picture that showed it
  bool seenWhole = false; // in a picture of the monitor's own size
  void await(PixelBox area) {
    std::lock_guard lock(mutex);
    within = area;
    seenAtUs = 0;
  }
  void look(const uint8_t* pixels, int32_t bytesPerRow, int32_t width, int32_t height, uint64_t atUs) {
    std::lock_guard lock(mutex);
    if (within.empty()) return;
    const double f = double(width) / double(monitorWidth);
    const PixelBox area{int32_t(within.left * f), int32_t(within.top * f), int32_t(within.right * f),
                        int32_t(within.bottom * f)};
    const PixelBox box = brightBox(pixels, bytesPerRow, width, height, area);
    if (box.empty() || (box.right - box.left) < int32_t(4 * f)) return;
    if (seenAtUs == 0) seenAtUs = atUs;
    seen = box;
    seenWhole = width == monitorWidth;
  }
  uint64_t seenAt() {
    std::lock_guard lock(mutex);
    return seenAtUs;
  }
  std::optional<PixelBox> wholeBox() {
    std::lock_guard lock(mutex);
    return seenWhole ? std::optional<PixelBox>(seen) : std::nullopt;
  }
};

struct Arrivals {
  std::mutex mutex;
  std::vector<uint64_t> times;
  void add(uint64_t at) {
    std::lock_guard lock(mutex);
    times.push_back(at);
  }
  std::vector<uint64_t> all() {
    std::lock_guard lock(mutex);
    return times;
  }
};

void BM_GnomeHostBesideAPlainConsumer(benchmark::State& state) {
  const auto width = static_cast<uint16_t>(state.range(0));
  const auto height = static_cast<uint16_t>(state.range(1));
  const bool oneX = state.range(2) != 0;
  const bool pointer = state.range(3) != 0;
  auto fail = [&](const std::string& why) { state.SkipWithError(why.c_str()); };

  testkit::HeadlessMutter mutter;
  if (!mutter.start(testkit::MonitorSize{1024, 768})) return fail("mutter did not start: " + mutter.failureText());
  mutter.applyToThisProcess();
  std::string error;
  auto bus = BusConnection::openSession(&error);
  if (!bus) return fail(error);
  MutterDisplayConfig config(bus);
  const auto original = config.state(true);

  testkit::TempDir home;
  std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "tavlo");
  std::ofstream(home / "XDG_CONFIG_HOME" / "tavlo" / "settings.json")
      << nlohmann::json{{"tl.cursorVisible", true}, {"tl.force1x", oneX}}.dump();
  const uint16_t base = freeBlock();
  const char* named = std::getenv("TAVLO_BENCH_HOST");
  const std::filesystem::path program = named ? named : TAVLO_HOST_PROGRAM;
  HostProcess host(home.path(), {"--port", std::to_string(base)}, mutter.sessionProgramEnvironment(), program);
  if (!host.waitForLine(endtoend::listeningLine)) return fail("the host does not listen:\n" + host.output());
  // An older build printed its key as it started; the host now shows it when asked (--show-key).
  std::optional<Bytes> key = endtoend::publishedKey(host.output());
  if (!key) {
    HostProcess show(home.path(), {"--show-key"}, {}, program);
    if (show.waitForLine("signing key (Base64) ")) key = endtoend::publishedKey(show.output());
  }
  if (!key) return fail("no signing key:\n" + host.output());

  hosttest::HostTestClient client;
  if (!client.connect(base, *key, &error)) return fail(error);
  const uint16_t windowW = oneX ? uint16_t(width * 2) : width, windowH = oneX ? uint16_t(height * 2) : height;
  const auto [hello, video] = client.requestAdmission(windowW, windowH, 15s);
  if (!hello || !hello->accepted || !video) return fail("not admitted or no video configuration:\n" + host.output());

  // The host's monitor: the connector that was not there before.
  std::string connector;
  double scale = 1;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; connector.empty() && std::chrono::steady_clock::now() < deadline;) {
    client.sendKeepalive();
    for (const auto& logical : config.state(true).logicalMonitors) {
      for (const auto& name : logical.connectors) {
        if (!original.monitor(name)) connector = name, scale = logical.scale;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  if (connector.empty()) return fail("no virtual monitor:\n" + host.output());
  testkit::ChildProcess animation;
  if (!mutter.startClient(animation, {"weston-simple-shm"}, "simple-shm.log")) return fail("no weston-simple-shm");

  // The plain consumer on the host's own node.
  std::optional<uint32_t> hostNode;
  for (int i = 0; i < 50 && !(hostNode = screenCastNode(mutter)); ++i) std::this_thread::sleep_for(100ms);
  if (!hostNode) return fail("the host's screen-cast node is not listed");
  Arrivals consumerFrames, clientFrames;
  auto consumer = PlainScreenConsumer::open(mutter.stack().pipewireRemote(), *hostNode,
                                            [&](const PlainScreenConsumer::Arrival& arrival) {
                                              if (arrival.rows) consumerFrames.add(arrival.atUs);
                                            },
                                            error);
  if (!consumer) return fail(error);

  // The client's side: whole frames as they come (each answered as a client does), decoded when asked.
  std::unique_ptr<vela::CamDecoder> decoder;
  PointerWatch clientPointer;
  clientPointer.monitorWidth = video->codedPxW;
  uint64_t nextKeepaliveUs = 0;
  int undecodable = 0;
  auto pump = [&](uint64_t untilUs, const std::function<bool()>& done) {
    while (nowUs() < untilUs && !(done && done())) {
      if (nowUs() >= nextKeepaliveUs) {
        // The input flow's keepalive, and a ping on the control line as a client's own traffic there:
        // a session that hears nothing on it for 15 s is ended as a zombie.
        client.sendKeepalive();
        client.sendControl(vela::Ping{nowUs()});
        nextKeepaliveUs = nowUs() + 500'000;
      }
      auto frame = client.nextFrame(10ms);
      if (!frame) continue;
      const uint64_t at = nowUs();
      clientFrames.add(at);
      client.sendFrameFeedback(*frame);
      if (!decoder) continue;
      auto picture = decoder->decode(frame->data, frame->captureTimestampUs);
      if (!picture) {
        undecodable += decoder->waitingForKeyframe() ? 0 : 1;
        continue;
      }
      clientPointer.look(picture->bgra.data(), int32_t(picture->bytesPerRow), picture->width, picture->height, at);
    }
  };

  const uint64_t start = nowUs();
  pump(start + (int64_t(video->codedPxW) * video->codedPxH >= kLargePixels ? kLargeWarmUpUs : kWarmUpUs), {});
  if (!consumer->streaming()) return fail("the plain consumer did not link to the host's node");
  const uint64_t from = nowUs();
  const double load = loadAverage();
  pump(from + kRateWindowUs, {});
  const uint64_t to = nowUs();
  const Cadence atClient = cadenceOf(clientFrames.all(), from, to);
  const Cadence atConsumer = cadenceOf(consumerFrames.all(), from, to);
  const double owed = std::min(atConsumer.framesPerSecond, kClientFps);
  state.counters["client_fps"] = atClient.framesPerSecond;
  state.counters["consumer_fps"] = atConsumer.framesPerSecond;
  state.counters["fps_ratio"] = owed > 0 ? atClient.framesPerSecond / owed : 0;
  state.counters["client_gap_ms"] = atClient.medianGapMs;
  state.counters["consumer_gap_ms"] = atConsumer.medianGapMs;
  state.counters["gap_ratio"] = atConsumer.medianGapMs > 0 ? atClient.medianGapMs / std::max(atConsumer.medianGapMs, 1000 / kClientFps) : 0;
  state.counters["scale"] = scale;
  state.counters["load"] = load;
  std::printf("[figures] %dx%d%s scale %.0f, load %.2f: client %.1f fps (gap %.1f ms), consumer %.1f fps (gap %.1f ms)\n",
              width, height, oneX ? " (1x)" : "", scale, load, atClient.framesPerSecond, atClient.medianGapMs,
              atConsumer.framesPerSecond, atConsumer.medianGapMs);

  if (pointer) {
    // A local stream of the same monitor with mutter's own pointer, and input of the benchmark's own.
    auto local = MutterRemoteSession::create(bus, &error);
    auto localStream = local ? local->recordMonitor(connector, CastCursorMode::embedded, &error) : std::nullopt;
    if (!localStream || !local->start(5s, &error) || !local->nodeOf(*localStream)) return fail("no local stream: " + error);
    PointerWatch localPointer;
    localPointer.monitorWidth = video->codedPxW;
    auto localConsumer = PlainScreenConsumer::open(
        mutter.stack().pipewireRemote(), *local->nodeOf(*localStream),
        [&](const PlainScreenConsumer::Arrival& arrival) {
          if (arrival.rows) {
            localPointer.look(arrival.rows->pixels, arrival.rows->bytesPerRow, arrival.rows->width,
                              arrival.rows->height, arrival.atUs);
          }
        },
        error);
    if (!localConsumer) return fail(error);
    decoder = vela::CamDecoder::create(0, 0, video->hvcc);
    client.sendControl(vela::IdrRequest{video->generation, 0, vela::IdrRequest::Reason::startup});
    const double w = video->codedPxW, h = video->codedPxH;
    // The local moves go to A, the client's to B, over the dark left edge of the monitor (the window sits
    // in the middle); first a sweep across the window, so that mutter has sent the host a pointer image.
    const double ax = 0.12 * w, ay = 0.2 * h, bx = 0.12 * w, by = 0.75 * h;
    const int32_t reach = int32_t(64 * scale);
    auto around = [&](double x, double y) {
      return PixelBox{int32_t(x) - reach, int32_t(y) - reach, int32_t(x) + 2 * reach, int32_t(y) + 2 * reach};
    };
    for (int i = 0; i <= 20; ++i) {
      local->pointerMotionAbsolute(*localStream, w * (0.1 + 0.04 * i), h * 0.5);
      pump(nowUs() + 20'000, {});
    }
    std::vector<double> localMs, hostMs, inputMs, dx, dy;
    int lost = 0;
    for (int i = 0; i < kPointerMoves; ++i) {
      localPointer.await(around(ax, ay));
      uint64_t t0 = nowUs();
      local->pointerMotionAbsolute(*localStream, ax, ay);
      pump(t0 + kPointerBoundUs, [&] { return localPointer.seenAt() != 0; });
      if (localPointer.seenAt()) localMs.push_back(double(localPointer.seenAt() - t0) / 1000.0);

      localPointer.await(around(bx, by));
      clientPointer.await(around(bx, by));
      t0 = nowUs();
      client.sendPointerMove(bx / w, by / h);
      pump(t0 + kPointerBoundUs, [&] { return clientPointer.seenAt() != 0 && localPointer.seenAt() != 0; });
      const uint64_t seenByClient = clientPointer.seenAt(), seenLocally = localPointer.seenAt();
      hostMs.push_back(double((seenByClient ? seenByClient : t0 + kPointerBoundUs) - t0) / 1000.0);
      if (!seenByClient) ++lost;
      if (seenLocally) inputMs.push_back(double(seenLocally - t0) / 1000.0);
      if (seenByClient && seenLocally && i >= 2) {
        pump(nowUs() + 100'000, {});  // both at rest
        const auto drawn = clientPointer.wholeBox(), own = localPointer.wholeBox();
        if (drawn && own) {
          dx.push_back(std::abs(drawn->left - own->left));
          dy.push_back(std::abs(drawn->top - own->top));
        }
      }
    }
    const Spread host = spreadOf(hostMs), localSpread = spreadOf(localMs), input = spreadOf(inputMs);
    const Spread offX = spreadOf(dx), offY = spreadOf(dy);
    state.counters["pointer_p50_ms"] = host.median;
    state.counters["pointer_p99_ms"] = host.p99;
    state.counters["pointer_max_ms"] = host.max;
    state.counters["local_pointer_p50_ms"] = localSpread.median;
    state.counters["local_pointer_p99_ms"] = localSpread.p99;
    state.counters["host_input_p50_ms"] = input.median;
    state.counters["pointer_not_seen"] = lost;
    state.counters["drawn_off_px_max"] = std::max(offX.max, offY.max);
    state.counters["drawn_off_px_median"] = std::max(offX.median, offY.median);
    state.counters["undecodable"] = undecodable;
    std::printf("[figures] %dx%d pointer: client sees it in %.1f / %.1f / %.1f ms (median / p99 / max, %d not seen), "
                "local consumer %.1f / %.1f / %.1f ms, client → mutter %.1f ms; drawn off by %.0f px (median %.0f, "
                "x %.0f y %.0f, %zu pictures of the monitor's size compared)\n",
                width, height, host.median, host.p99, host.max, lost, localSpread.median, localSpread.p99,
                localSpread.max, input.median, std::max(offX.max, offY.max), std::max(offX.median, offY.median),
                offX.median, offY.median, offX.count);
    localConsumer.reset();
    local->stop();
  }
  for (auto _ : state) {
  }
  consumer.reset();
  client.sendBye();
  host.waitForLine("gotowy na kolejnego klienta");
  client.close();
  animation.stop();
  host.signal(SIGTERM);
  host.exitStatus();
  // Written once the host has ended: its log is whole then.
  std::printf("[figures] %dx%d%s: the host's stream was %s at the end\n", width, height, oneX ? " (1x)" : "",
              lastCodedSize(home / "XDG_STATE_HOME" / "tavlo" / "tavlo-host.log").c_str());
  // TAVLO_BENCH_HOST_LOG=<folder>: the host's log of each run is kept there.
  if (const char* keep = std::getenv("TAVLO_BENCH_HOST_LOG")) {
    std::filesystem::copy_file(home / "XDG_STATE_HOME" / "tavlo" / "tavlo-host.log",
                               std::filesystem::path(keep) / ("tavlo-host-" + std::to_string(width) + "x" +
                                                              std::to_string(height) + (oneX ? "-1x" : "") + ".log"),
                               std::filesystem::copy_options::overwrite_existing);
  }
}
BENCHMARK(BM_GnomeHostBesideAPlainConsumer)
    ->Args({1280, 720, 0, 1})
    ->Args({1920, 1080, 0, 1})
    ->Args({1920, 1080, 1, 0})
    ->Args({3200, 2048, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace tavlo::bench
