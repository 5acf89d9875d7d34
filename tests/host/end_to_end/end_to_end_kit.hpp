#pragma once
// What the tests of the built tavlo-host share: its signing key, counting its log lines, its threads,
// memory and CPU time from /proc, the bound a flood holds its threads to, and something that changes on
// the screen so capture has frames to send.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/runtime/base64.hpp"
#include "platform/runtime/bytes.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"

namespace tavlo::endtoend {

// Under AddressSanitizer freed memory waits in quarantine and every block carries redzones, so the
// host's resident set says nothing about what it keeps: memory bounds are checked in the normal build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool residentSetIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool residentSetIsMeaningful = false;
#else
inline constexpr bool residentSetIsMeaningful = true;
#endif
#else
inline constexpr bool residentSetIsMeaningful = true;
#endif
// AddressSanitizer's host also takes several times longer over each connection it accepts: a flood sized
// to load the normal build (the figures that count) runs at this fraction of its rate there, where it
// checks what the flood's paths do to memory.
inline constexpr int sanitizerFloodDivisor = residentSetIsMeaningful ? 1 : 5;

// How long a test waits for the host to answer: only a guard against a hang, longer under the sanitizer,
// whose host runs several times slower.
inline constexpr std::chrono::seconds hostAnswerBound{residentSetIsMeaningful ? 15 : 45};

// Seconds from `start` until now.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The signing key in a program's output ("signing key (Base64) …").
inline std::optional<Bytes> publishedKey(const std::string& output) {
  const std::string marker = "signing key (Base64) ";
  size_t at = output.find(marker);
  if (at == std::string::npos) return std::nullopt;
  at += marker.size();
  size_t end = output.find_first_of(",\n", at);
  return base64Decode(output.substr(at, end - at));
}

// The signing key `tavlo-host --show-key` prints for the host of `home` (run with `environment` on top of
// the home's folders): the key a host started there uses, made by this call when none ran there yet. The
// host itself prints it only to a terminal.
inline std::optional<Bytes> shownKey(const std::filesystem::path& home,
                                     const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  HostProcess show(home, {"--show-key"}, environment);
  if (!show.waitForLine("signing key (Base64) ")) return std::nullopt;
  return publishedKey(show.output());
}

// What the built host prints once it listens: the line with its host ID.
inline constexpr const char* listeningLine = "tavlo-host: host ID ";

// The built tavlo-host on a block of free ports and `display` (none: the desktop its environment names),
// once it listens, with its signing key.
struct KeyedHost {
  uint16_t base = 0;
  std::unique_ptr<HostProcess> process;
  Bytes key;
};

// Empty, with `why` set to what went wrong and what the host printed, when it did not get that far.
// `environment` is set in the host's process on top of its home's folders; `options` are the host's own
// beyond its port and display.
inline std::optional<KeyedHost> startKeyedHost(
    const std::filesystem::path& home, const std::string& display, std::string& why,
    const std::vector<std::pair<std::string, std::string>>& environment = {},
    const std::vector<std::string>& options = {}) {
  KeyedHost host;
  host.base = freeBlock();
  if (host.base == 0) {
    why = "no free block of ports";
    return std::nullopt;
  }
  std::optional<Bytes> key = shownKey(home, environment);
  if (!key) {
    why = "tavlo-host --show-key printed no signing key";
    return std::nullopt;
  }
  host.key = std::move(*key);
  std::vector<std::string> args{"--port", std::to_string(host.base)};
  if (!display.empty()) args.insert(args.end(), {"--display", display});
  args.insert(args.end(), options.begin(), options.end());
  host.process = std::make_unique<HostProcess>(home, std::move(args), environment);
  if (!host.process->waitForLine(listeningLine)) {
    // Where it waits, while it still does.
    why = "the host did not listen:\n" + host.process->output() + host.process->stacksAndLog(home);
    return std::nullopt;
  }
  return host;
}

// The host's lines, read on for the bound of waitForLine, for a failure message.
inline std::string linesSoFar(HostProcess& host) {
  host.waitForLine("\x01");
  return host.output();
}

// Polls `condition` every 20 ms until it holds (true) or `within` has passed (false).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How often `text` stands in `output`.
inline size_t linesWith(const std::string& output, const std::string& text) {
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

struct ProcessFigures {
  int64_t threads = 0;
  int64_t rssKiB = 0;
  std::string threadNames;  // the threads by name, "e2e.video tl.accept Thread×7", for a failure to show
};

// The names of the process's threads (/proc/<pid>/task/*/comm), each once, with ×N where N bear it.
inline std::string threadNamesOf(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::map<std::string, int> counts;
  if (DIR* dir = ::opendir(tasks.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) counts[name] += 1;
    }
    ::closedir(dir);
  }
  std::string names;
  for (const auto& [name, count] : counts) {
    if (!names.empty()) names += ' ';
    names += count > 1 ? name + "×" + std::to_string(count) : name;
  }
  return names;
}

// The process's threads and resident memory, from /proc/<pid>/status, and its threads' names; zeros when
// it cannot be read.
inline ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> figures.threads;
    if (key == "VmRSS:") status >> figures.rssKiB;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  figures.threadNames = threadNamesOf(pid);
  return figures;
}

// `peak` raised to `now` where `now` is higher; the names go with the highest thread count.
inline void raisePeak(ProcessFigures& peak, const ProcessFigures& now) {
  if (now.threads > peak.threads) {
    peak.threads = now.threads;
    peak.threadNames = now.threadNames;
  }
  peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
}

// The CPU time the process has used so far, user and system, from /proc/<pid>/stat; 0 when it cannot be read.
inline double cpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nameEnd = text.rfind(')');  // the name in parentheses may hold spaces
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(text.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // the state up to the fault counts
  unsigned long long userTicks = 0, systemTicks = 0;
  fields >> userTicks >> systemTicks;
  return double(userTicks + systemTicks) / double(::sysconf(_SC_CLK_TCK));
}

// The machine's load averages as /proc/loadavg prints them (1, 5 and 15 minutes).
inline std::string loadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The host's calm phase, which a bound on what a flood costs counts from: its figures once its thread
// count has held still for `heldFor` (the threads of a session that ended are gone, start-up work is
// done), or after `atMost`; the highest seen over that last stretch. On a busy machine a session's
// threads take seconds to go, and some stay for good (a pool of unnamed ones): a figure read at start-up, or
// a fixed time after a session, would count them as the flood's.
inline ProcessFigures calmFiguresOf(pid_t pid, std::chrono::milliseconds heldFor = std::chrono::milliseconds(1'000),
                                    std::chrono::seconds atMost = std::chrono::seconds(15)) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::deque<std::pair<Clock::time_point, ProcessFigures>> stretch;  // the samples of the last `heldFor`
  for (;;) {
    const auto now = Clock::now();
    stretch.emplace_back(now, figuresOf(pid));
    while (now - stretch.front().first > heldFor) stretch.pop_front();
    const bool still = std::all_of(stretch.begin(), stretch.end(),
                                   [&](const auto& sample) { return sample.second.threads == stretch.back().second.threads; });
    if ((still && now - start >= heldFor) || now - start >= atMost) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ProcessFigures calm;
  for (const auto& sample : stretch) raisePeak(calm, sample.second);
  return calm;
}

// Whether the host's own threads (its process's, from /proc: the test's clients are not among them) at
// `peak` stay within `allowed` of its calm phase `calm`; a failure says what was measured, whose threads
// they are, and under what load.
inline ::testing::AssertionResult hostThreadsWithin(const std::string& phase, const ProcessFigures& peak,
                                                   const ProcessFigures& calm, int64_t allowed) {
  if (peak.threads <= calm.threads + allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the host's threads " << phase << " peaked at " << peak.threads << ", " << peak.threads - calm.threads
         << " over the " << calm.threads << " of its calm phase (" << allowed << " allowed); at the peak: "
         << peak.threadNames << "; calm: " << calm.threadNames << "; load average " << loadAverage() << " on "
         << std::thread::hardware_concurrency() << " cores";
}

// Something that changes on the screen: capture sends only frames whose content changed.
class ScreenActivity {
 public:
  explicit ScreenActivity(const XcbConnection& x) : x_(x), gc_(xcb_generate_id(x.get())) {
    xcb_create_gc(x_.get(), gc_, x_.root(), 0, nullptr);
  }
  ~ScreenActivity() { xcb_free_gc(x_.get(), gc_); }
  // Paints a square at the top left of the root window in the next colour.
  void step() {
    const uint32_t colour = (++count_ * 0x3D5A7Bu) & 0xFFFFFFu;
    xcb_change_gc(x_.get(), gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t square{0, 0, 256, 256};
    xcb_poly_fill_rectangle(x_.get(), x_.root(), gc_, 1, &square);
    xcb_flush(x_.get());
  }

 private:
  const XcbConnection& x_;
  xcb_gcontext_t gc_;
  uint32_t count_ = 0;
};

}  // namespace tavlo::endtoend
