// tavlo-side-by-side: the built tavlo-host against what a user would run instead, on the same desktop
// and the same moving picture, in one run: on a private dummy Xorg against ffmpeg (x11grab, libx265
// ultrafast zerolatency, at its own rate and at the host's), on a private headless mutter against a
// GStreamer pipeline (pipewiresrc, videoconvert, x265enc). Each configuration (size, content, busy
// loops) runs every side once per repetition, the repetitions interleaved, and the table gives medians
// over the repetitions and the ratios host/peer. bench/side_by_side.sh builds and runs it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "bench/side_by_side/side_by_side.hpp"

namespace tavlo::bench {
namespace {

struct Options {
  std::vector<std::string> desktops{"x11", "gnome"};
  std::vector<int> heights{720, 1080, 1440};
  std::vector<int> scales{1, 2};
  std::vector<std::string> contents{"squares", "scroll"};
  std::vector<int> loops{0, 4};
  int reps = 3;
  double warmUp = 4, window = 8;
  bool atHostRate = true;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
  return parts;
}

std::vector<int> splitInts(const std::string& text) {
  std::vector<int> values;
  for (const auto& part : split(text)) values.push_back(std::atoi(part.c_str()));
  return values;
}

const char* kUsage =
    "usage: tavlo-side-by-side [--desktops x11,gnome] [--heights 720,1080,1440] [--scales 1,2]\n"
    "       [--contents squares,scroll] [--loops 0,4] [--reps 3] [--warm-up S] [--window S] [--no-host-rate]\n"
    "TAVLO_BENCH_HOST names the host to measure, TAVLO_BENCH_HOST_BEFORE an older one to run beside it.\n";

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--no-host-rate")
      options.atHostRate = false;
    else if (!hasValue)
      return false;
    else if (arg == "--desktops")
      options.desktops = split(argv[++i]);
    else if (arg == "--heights")
      options.heights = splitInts(argv[++i]);
    else if (arg == "--scales")
      options.scales = splitInts(argv[++i]);
    else if (arg == "--contents")
      options.contents = split(argv[++i]);
    else if (arg == "--loops")
      options.loops = splitInts(argv[++i]);
    else if (arg == "--reps")
      options.reps = std::atoi(argv[++i]);
    else if (arg == "--warm-up")
      options.warmUp = std::atof(argv[++i]);
    else if (arg == "--window")
      options.window = std::atof(argv[++i]);
    else
      return false;
  }
  return true;
}

// One configuration's runs of every side, over the repetitions.
struct Config {
  std::string desktop;
  RunSpec spec;
  std::string label;
  std::string size;  // "1080p", "1080p@2x"
  std::vector<std::string> sides;
  std::map<std::string, std::vector<Figures>> runs;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double medianOf(const std::vector<Figures>& runs, const std::function<double(const Figures&)>& field) {
  std::vector<double> values;
  for (const auto& run : runs) {
    if (run.ok) values.push_back(field(run));
  }
  return median(values);
}

void printRun(const Config& config, const std::string& side, int rep, const Figures& f) {
  if (!f.ok) {
    std::printf("[run] %s %s rep %d: FAILED: %s\n", config.label.c_str(), side.c_str(), rep, f.error.c_str());
  } else {
    std::printf("[run] %s %s rep %d: %.1f fps (%.1f drawn), %.0f kbit/s, %.2f cores (%.1f ms/frame)",
                config.label.c_str(), side.c_str(), rep, f.fps, f.drawnFps, f.kbps, f.cores, f.cpuMsPerFrame);
    if (config.desktop == "gnome") std::printf(", mutter %.2f cores", f.compositorCores);
    if (f.captureToClient.count) {
      std::printf(
          ", capture->client p50/p95/p99 %.1f/%.1f/%.1f ms, pixel->client p50/p95 %.1f/%.1f ms (%d of %d pictures)",
          f.captureToClient.p50, f.captureToClient.p95, f.captureToClient.p99, f.pixelToClient.p50, f.pixelToClient.p95,
          f.markers, f.decoded);
    }
    if (!f.note.empty()) std::printf(" [%s]", f.note.c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

void printTable(const std::vector<Config>& configs) {
  std::printf(
      "\n| desktop | size | content | loops | side | fps | drawn fps | kbit/s | cores | CPU ms/frame | mutter cores | "
      "capture->client p50/p95/p99 ms | pixel->client p50/p95 ms | marker read | ok runs |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : configs) {
    for (const auto& side : c.sides) {
      const auto& runs = c.runs.at(side);
      const size_t ok = size_t(std::count_if(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; }));
      auto m = [&](auto field) { return medianOf(runs, field); };
      const bool host = side == "host" || side == "host-before";
      std::printf("| %s | %s | %s | %d | %s | %.1f | %.1f | %.0f | %.2f | %.1f | %s | ", c.desktop.c_str(),
                  c.size.c_str(), c.spec.content.c_str(), c.spec.loops, side.c_str(),
                  m([](const Figures& f) { return f.fps; }), m([](const Figures& f) { return f.drawnFps; }),
                  m([](const Figures& f) { return f.kbps; }), m([](const Figures& f) { return f.cores; }),
                  m([](const Figures& f) { return f.cpuMsPerFrame; }),
                  c.desktop == "gnome"
                      ? std::to_string(m([](const Figures& f) { return f.compositorCores; })).substr(0, 4).c_str()
                      : "–");
      if (host) {
        std::printf("%.1f / %.1f / %.1f | %.1f / %.1f | %.0f %% |",
                    m([](const Figures& f) { return f.captureToClient.p50; }),
                    m([](const Figures& f) { return f.captureToClient.p95; }),
                    m([](const Figures& f) { return f.captureToClient.p99; }),
                    m([](const Figures& f) { return f.pixelToClient.p50; }),
                    m([](const Figures& f) { return f.pixelToClient.p95; }),
                    m([](const Figures& f) { return f.decoded ? 100.0 * f.markers / f.decoded : 0.0; }));
      } else {
        std::printf("– | – | – |");
      }
      std::printf(" %zu/%zu |\n", ok, runs.size());
    }
  }
  std::printf(
      "\n| desktop | size | content | loops | peer | fps host/peer | cores host/peer | kbit/s host/peer | "
      "mutter cores host/peer |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& c : configs) {
    const auto& host = c.runs.at("host");
    for (const auto& side : c.sides) {
      if (side == "host") continue;
      const auto& peer = c.runs.at(side);
      // The ratio of each repetition's pair, then their median: pairs ran next to each other.
      std::vector<double> fps, cores, kbps, mutter;
      for (size_t i = 0; i < std::min(host.size(), peer.size()); ++i) {
        if (!host[i].ok || !peer[i].ok || peer[i].fps <= 0 || peer[i].cores <= 0 || peer[i].kbps <= 0) continue;
        fps.push_back(host[i].fps / peer[i].fps);
        cores.push_back(host[i].cores / peer[i].cores);
        kbps.push_back(host[i].kbps / peer[i].kbps);
        if (peer[i].compositorCores > 0) mutter.push_back(host[i].compositorCores / peer[i].compositorCores);
      }
      std::printf("| %s | %s | %s | %d | %s | %.2f | %.2f | %.2f | %s |\n", c.desktop.c_str(), c.size.c_str(),
                  c.spec.content.c_str(), c.spec.loops, side.c_str(), median(fps), median(cores), median(kbps),
                  mutter.empty() ? "–" : std::to_string(median(mutter)).substr(0, 4).c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace tavlo::bench

int main(int argc, char** argv) {
  using namespace tavlo::bench;
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<Config> configs;
  for (const auto& desktop : options.desktops) {
    const bool x11 = desktop == "x11";
    const std::vector<int> shapes = x11 ? options.heights : options.scales;
    for (int shape : shapes) {
      for (const auto& content : options.contents) {
        for (int loops : options.loops) {
          Config c;
          c.desktop = desktop;
          c.spec.height = x11 ? shape : 1080;
          c.spec.width = c.spec.height * 16 / 9;
          c.spec.gnomeScale = x11 ? 1 : shape;
          c.spec.content = content;
          c.spec.loops = loops;
          c.spec.warmUpUs = uint64_t(options.warmUp * 1e6);
          c.spec.windowUs = uint64_t(options.window * 1e6);
          c.size = std::to_string(c.spec.height) + "p" + (x11 ? "" : "@" + std::to_string(shape) + "x");
          c.label = desktop + " " + c.size + " " + content + " loops=" + std::to_string(loops);
          c.sides = x11 ? std::vector<std::string>{"host", "ffmpeg"} : std::vector<std::string>{"host", "gst"};
          if (x11 && options.atHostRate) c.sides.push_back("ffmpeg@host-rate");
          // TAVLO_BENCH_HOST_BEFORE: an older host beside, for before and after in one run.
          if (std::getenv("TAVLO_BENCH_HOST_BEFORE")) c.sides.push_back("host-before");
          for (const auto& side : c.sides) c.runs[side];
          configs.push_back(std::move(c));
        }
      }
    }
  }
  std::string error;
  std::unique_ptr<X11Bench> x11;
  std::unique_ptr<GnomeBench> gnome;
  for (const auto& c : configs) {
    if (c.desktop == "x11" && !x11) {
      x11 = std::make_unique<X11Bench>();
      if (!x11->prepare(error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    }
    if (c.desktop == "gnome" && !gnome) {
      gnome = std::make_unique<GnomeBench>();
      if (!gnome->prepare(error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    }
  }
  std::printf("[side-by-side] %zu configurations, %d repetitions, warm-up %.0f s, window %.0f s\n", configs.size(),
              options.reps, options.warmUp, options.window);
  for (int rep = 1; rep <= options.reps; ++rep) {
    for (auto& c : configs) {
      for (const auto& side : c.sides) {
        RunSpec spec = c.spec;
        Figures f;
        if (side == "host" || side == "host-before") {
          if (side == "host-before") spec.hostProgram = std::getenv("TAVLO_BENCH_HOST_BEFORE");
          f = c.desktop == "x11" ? x11->runHost(spec) : gnome->runHost(spec);
        } else if (side == "gst") {
          f = gnome->runGstreamer(spec);
        } else {
          if (side == "ffmpeg@host-rate") {
            const Figures& host = c.runs["host"].back();
            if (!host.ok || host.kbps <= 0) continue;
            spec.peerKbps = uint32_t(host.kbps);
          }
          f = x11->runFfmpeg(spec);
        }
        printRun(c, side, rep, f);
        c.runs[side].push_back(std::move(f));
      }
    }
  }
  printTable(configs);
  return 0;
}
