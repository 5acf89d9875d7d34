#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "bench/side_by_side/side_by_side.hpp"
#include "bench/side_by_side/time_marker.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"

namespace tavlo::bench {

using namespace std::chrono_literals;

uint64_t steadyNowUs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Percentiles percentilesOf(std::vector<double> values) {
  Percentiles out;
  out.count = values.size();
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  auto rank = [&](double q) {
    return values[std::min(values.size() - 1, size_t(std::ceil(q * double(values.size()))) - 1)];
  };
  out.p50 = rank(0.5);
  out.p95 = rank(0.95);
  out.p99 = rank(0.99);
  return out;
}

double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nameEnd = text.rfind(')');  // the name in parentheses may hold spaces
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;
  unsigned long long userTicks = 0, systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return double(userTicks + systemTicks) / double(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> animatorCommand(const std::string& content) {
  return {"/usr/bin/python3", TAVLO_SIDE_BY_SIDE_ANIMATOR, content};
}

std::optional<StartedHost> startHost(const std::filesystem::path& home, const std::string& display,
                                     const std::vector<std::pair<std::string, std::string>>& environment,
                                     const std::string& chosen, std::string& why) {
  const char* named = std::getenv("TAVLO_BENCH_HOST");
  const std::filesystem::path program = !chosen.empty() ? chosen : named ? named : TAVLO_HOST_PROGRAM;
  StartedHost host;
  host.base = freeBlock();
  std::optional<Bytes> key;
  {
    HostProcess show(home, {"--show-key"}, environment, program);
    if (show.waitForLine("signing key (Base64) ")) key = endtoend::publishedKey(show.output());
  }
  if (!key || host.base == 0) {
    why = "no signing key from " + program.string() + " --show-key, or no free ports";
    return std::nullopt;
  }
  host.key = std::move(*key);
  std::vector<std::string> args{"--port", std::to_string(host.base)};
  if (!display.empty()) args.insert(args.end(), {"--display", display});
  host.process = std::make_unique<HostProcess>(home, std::move(args), environment, program);
  if (!host.process->waitForLine(endtoend::listeningLine)) {
    why = "the host did not listen:\n" + host.process->output();
    return std::nullopt;
  }
  return host;
}

void keepHostLog(const std::filesystem::path& home, const std::string& desktop, const RunSpec& spec) {
  const char* folder = std::getenv("TAVLO_BENCH_HOST_LOG");
  if (!folder) return;
  static int run = 0;
  const std::string name = desktop + "-" + std::to_string(spec.height) + "p-" + std::to_string(spec.gnomeScale) + "x-" +
                           spec.content + "-" + std::to_string(spec.loops) + "loops-" + std::to_string(++run) + ".log";
  std::error_code ignored;
  std::filesystem::copy_file(home / "XDG_STATE_HOME" / "tavlo" / "tavlo-host.log", std::filesystem::path(folder) / name,
                             std::filesystem::copy_options::overwrite_existing, ignored);
}

std::string drawnSize(const std::string& log) {
  std::istringstream lines(log);
  std::string size = "?";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("animator: size ", 0) == 0) size = line.substr(15);
  }
  return size;
}

double drawnRate(const std::string& log, uint64_t fromUs, uint64_t toUs) {
  std::istringstream lines(log);
  std::optional<std::pair<double, double>> first, last;  // (seconds, frames)
  for (std::string line; std::getline(lines, line);) {
    long frames = 0;
    double at = 0;
    if (std::sscanf(line.c_str(), "animator: %ld frames at %lf", &frames, &at) != 2) continue;
    if (at * 1e6 <= double(fromUs) || !first) first = std::pair{at, double(frames)};
    if (at * 1e6 <= double(toUs)) last = std::pair{at, double(frames)};
  }
  if (!first || !last || last->first <= first->first) return 0;
  return (last->second - first->second) / (last->first - first->first);
}

BusyLoops::BusyLoops(int count) {
  for (int i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      volatile uint64_t spin = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        for (int j = 0; j < 100'000; ++j) spin = spin + 1;
      }
    });
  }
}

BusyLoops::~BusyLoops() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
}

ClientMeter::ClientMeter(hosttest::HostTestClient& client, uint32_t sessionId, const vela::VideoConfig& config)
    : client_(client), sessionId_(sessionId) {
  configure(config);
}

void ClientMeter::configure(const vela::VideoConfig& config) {
  client_.setSession(sessionId_, config.generation);
  decoder_ = vela::CamDecoder::create(0, 0, config.hvcc, 2);
  codedW_ = config.codedPxW;
  codedH_ = config.codedPxH;
}

std::string ClientMeter::codedSize() const { return std::to_string(codedW_) + "x" + std::to_string(codedH_); }

void ClientMeter::pump(uint64_t untilUs, bool counting) {
  while (steadyNowUs() < untilUs) {
    const uint64_t now = steadyNowUs();
    if (now >= nextKeepaliveUs_) {
      // The input flow's keepalive, and a ping on the control line as a client's own traffic there.
      client_.sendKeepalive();
      client_.sendControl(vela::Ping{now});
      nextKeepaliveUs_ = now + 500'000;
    }
    if (now >= nextControlUs_) {
      // A new configuration (the stream resized) takes a new decoder; other records are not needed.
      while (auto config = client_.nextControl<vela::VideoConfig>(0ms)) configure(*config);
      nextControlUs_ = now + 100'000;
    }
    auto frame = client_.nextFrame(10ms);
    if (!frame) continue;
    const uint64_t at = steadyNowUs();
    client_.sendFrameFeedback(*frame);
    if (counting) {
      ++frames_;
      bytes_ += frame->data.size();
      if (frame->captureTimestampUs != 0 && frame->captureTimestampUs <= at) {
        captureMs_.push_back(double(at - frame->captureTimestampUs) / 1000.0);
      }
    }
    if (!decoder_) continue;
    auto picture = decoder_->decode(frame->data, frame->captureTimestampUs);
    if (!picture || !counting) continue;
    const uint64_t decodedAt = steadyNowUs();
    ++decoded_;
    if (auto stamp =
            readTimeMarker(picture->bgra.data(), int32_t(picture->bytesPerRow), picture->width, picture->height)) {
      const uint64_t age = markerAgeUs(*stamp, decodedAt);
      if (age < 10'000'000) {
        ++markers_;
        pixelMs_.push_back(double(age) / 1000.0);
      }
    }
  }
}

void ClientMeter::fill(Figures& figures, double windowSeconds) const {
  figures.fps = double(frames_) / windowSeconds;
  figures.kbps = double(bytes_) * 8 / 1000 / windowSeconds;
  figures.captureToClient = percentilesOf(captureMs_);
  figures.pixelToClient = percentilesOf(pixelMs_);
  figures.decoded = decoded_;
  figures.markers = markers_;
}

}  // namespace tavlo::bench
