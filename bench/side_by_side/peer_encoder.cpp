#include "bench/side_by_side/peer_encoder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace tavlo::bench {
namespace {

uint64_t steadyUs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

int AnnexBPictureCounter::feed(const uint8_t* data, size_t size) {
  int pictures = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (afterStart_ >= 0) {
      // The NAL header's two bytes, then the slice header's first byte.
      if (afterStart_ == 0) type_ = uint8_t((byte >> 1) & 0x3F);
      if (afterStart_ == 2) {
        if (type_ < 32 && (byte & 0x80) != 0) ++pictures;
        afterStart_ = -1;
      } else {
        ++afterStart_;
      }
    }
    if (byte == 0) {
      ++zeros_;
      continue;
    }
    if (byte == 1 && zeros_ >= 2) afterStart_ = 0;
    zeros_ = 0;
  }
  return pictures;
}

bool PeerEncoder::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        const std::filesystem::path& logPath) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (log >= 0) ::close(log);
  if (pid_ < 0) {
    ::close(out[0]);
    return false;
  }
  reader_ = std::thread([this, fd = out[0]] { read(fd); });
  return true;
}

void PeerEncoder::read(int fd) {
  AnnexBPictureCounter counter;
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t bytes = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    bytes += uint64_t(got);
    const int pictures = counter.feed(buffer.data(), size_t(got));
    if (pictures == 0) continue;
    const uint64_t now = steadyUs();
    std::lock_guard lock(mutex_);
    for (int i = 0; i < pictures; ++i) arrivals_.push_back({now, bytes});
  }
  ::close(fd);
}

bool PeerEncoder::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerEncoder::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) ::usleep(20'000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

std::vector<PeerEncoder::Arrival> PeerEncoder::arrivals() {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

}  // namespace tavlo::bench
