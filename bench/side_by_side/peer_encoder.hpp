#pragma once
// The program a user would run instead of the host (ffmpeg with libx265, a GStreamer pipeline with
// x265enc) as a child of the side-by-side benchmark, writing its HEVC stream (Annex B) to its standard
// output: each coded picture is counted as its first slice arrives, with its bytes, so that frames a
// second and bytes come from the stream itself rather than from the program's own report.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlo::bench {

// Counts the coded pictures of an Annex-B HEVC stream fed in pieces of any size: a picture starts with
// a slice segment (NAL types 0–31) whose first_slice_segment_in_pic_flag is set.
class AnnexBPictureCounter {
 public:
  // The pictures that started in `data`.
  int feed(const uint8_t* data, size_t size);

 private:
  int zeros_ = 0;        // zero bytes seen in a row
  int afterStart_ = -1;  // bytes of the NAL unit read since its start code, -1 outside one's header
  uint8_t type_ = 0;
};

class PeerEncoder {
 public:
  PeerEncoder() = default;
  ~PeerEncoder() { stop(); }
  PeerEncoder(const PeerEncoder&) = delete;
  PeerEncoder& operator=(const PeerEncoder&) = delete;

  // Starts `argv` (looked up on PATH) with `environment` ("NAME=value", the whole of it), its standard
  // error in `logPath`. False when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::filesystem::path& logPath);
  // Ends it (SIGINT, which lets ffmpeg and gst-launch close their stream; SIGKILL after 5 s).
  void stop();
  pid_t pid() const { return pid_; }
  bool running();

  // When each picture arrived (µs, steady clock) and the stream's bytes up to it.
  struct Arrival {
    uint64_t atUs = 0;
    uint64_t bytesSoFar = 0;
  };
  std::vector<Arrival> arrivals();

 private:
  void read(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;  // arrivals_
  std::vector<Arrival> arrivals_;
};

}  // namespace tavlo::bench
