// The audio send path: the system's audio, in buffers of any size, cut into 5 ms slices, gated for
// silence, and sent on the audio flow as Opus or as PCM of the mode the link affords.
//
// Mode and codec changes lose nothing: a slice is cut once and goes out once, in the mode and codec in
// force when it is cut. PCM an Opus encoder still holds when it is replaced (a new channel count or
// rate, or Opus given up) goes first into whatever replaces it. The only slices that never go out are
// those the rules drop: long silence, audio not wanted or the video paused, and the clog cut.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostcore/engines/capture_engine.hpp"
#include "hostcore/session/audio_send_plan.hpp"
#include "hostcore/session/audio_slice.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "media/opus_encoder.hpp"

namespace vela {

namespace {

// An audio packet's bytes besides its audio: the header, the time stamp, the format and a reserved byte.
constexpr int64_t audioPacketOverhead = PacketHeader::byteCount + 8 + 1 + 1;
// The capture buffer that logs the path's counters: the first and then every this many.
constexpr int64_t audioLogEvery = 100;

// Slices of the current mode and codec, as audio records of one call.
class AudioPacker {
 public:
  AudioPacker(int64_t mode, OpusEncoder* opus, uint64_t timestampUs)
      : mode_(mode), opus_(opus), timestampUs_(timestampUs) {}

  void add(ByteView slice) {
    if (!opus_) {
      records_.push_back(AudioPcm{timestampUs_, static_cast<uint8_t>(mode_),
                                  mode_ == 0 ? Bytes(slice.begin(), slice.end()) : degradeAudio(slice, mode_)});
      return;
    }
    const bool stereo = opus_->channels() == 2;
    const uint8_t format = stereo ? AudioMode::opusStereoFormat : AudioMode::opusMonoFormat;
    auto packets = stereo ? opus_->encode(slice) : opus_->encode(degradeAudio(slice, 1));
    for (auto& packet : packets) records_.push_back(AudioPcm{timestampUs_, format, std::move(packet)});
  }
  std::vector<AudioPcm>& records() { return records_; }

 private:
  const int64_t mode_;
  OpusEncoder* const opus_;
  const uint64_t timestampUs_;
  std::vector<AudioPcm> records_;
};

// The PCM a replaced encoder still held, as stereo slices (a mono encoder's samples are duplicated).
Bytes heldByReplaced(OpusEncoder* replaced) {
  if (!replaced) return {};
  Bytes held = replaced->takePending();
  return replaced->channels() == 1 ? monoToStereo(held) : held;
}

// What one call takes out of the session: only the send path touches the buffer, the silent run and
// the encoder, one call at a time, so they are worked on without the mutex and put back after it.
struct AudioWork {
  AudioSendPlan plan;
  Bytes buffer;
  int64_t silentRun = 0;
  std::shared_ptr<OpusEncoder> encoder;
  bool opusBroken = false;  // Opus could not be made: the rest of the session goes out on the PCM ladder
};

void takeAudioWork(MediaDevicesState& media, AudioWork& work) {
  work.buffer = std::move(media.audioBuffer);
  work.silentRun = media.silentPacketRun;
  work.encoder = media.opusEncoder;
}

// The codec: a new encoder whenever the wanted channel count or rate differs from the one in use, none
// on the PCM ladder. Returns the encoder it replaced; `line` says what changed.
std::shared_ptr<OpusEncoder> switchCodec(AudioWork& work, std::optional<std::string>& line) {
  const AudioSendPlan& plan = work.plan;
  std::shared_ptr<OpusEncoder>& encoder = work.encoder;
  if (!plan.opus) return std::exchange(encoder, nullptr);
  if (encoder && encoder->channels() == plan.opus->channels && encoder->bitrate() == plan.opus->bitrate) return nullptr;
  std::shared_ptr<OpusEncoder> made = OpusEncoder::create(plan.opus->channels, plan.opus->bitrate);
  std::shared_ptr<OpusEncoder> replaced = std::exchange(encoder, std::move(made));
  if (encoder) {
    line = std::string("🎼 Opus ") + (plan.mode <= 1 ? "stereo" : "mono") + " " +
           std::to_string(plan.opus->bitrate / 1000) + "k (proven " + std::to_string(plan.levelBps / 1000) + "k)";
  } else {
    work.opusBroken = true;  // this buffer too goes out on the PCM ladder
    line = "⚠️ enkoder Opus niedostępny → drabinka PCM";
  }
  return replaced;
}

// The block's whole stereo frames after what the buffer held, cut into slices; the first 100 ms of a
// silence still go out, the rest of it does not. What is short of a slice stays in the buffer.
void cutSlices(AudioWork& work, ByteView pcm, AudioPacker& packer) {
  // A ragged tail would shift every later slice off its frames.
  const size_t wholeFrames = pcm.size() - pcm.size() % AudioSlice::frameBytes;
  Bytes& buffer = work.buffer;
  buffer.insert(buffer.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(wholeFrames));
  size_t consumed = 0;
  while (buffer.size() - consumed >= AudioSlice::bytes) {
    ByteView slice = ByteView(buffer).subspan(consumed, AudioSlice::bytes);
    consumed += AudioSlice::bytes;
    if (isSilentAudio(slice)) {
      work.silentRun += 1;
      if (work.silentRun > AudioSlice::silentSlicesSent) continue;
    } else {
      work.silentRun = 0;
    }
    packer.add(slice);
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
}

// Puts the work back and takes the records' sequence numbers (the first is returned) and their bytes.
uint32_t returnAudioWork(SessionState& s, AudioWork& work, const std::vector<AudioPcm>& records) {
  auto& media = s.media;
  media.audioBuffer = std::move(work.buffer);
  media.silentPacketRun = work.silentRun;
  media.opusEncoder = work.encoder;
  media.opusBroken = media.opusBroken || work.opusBroken;
  uint32_t seq = media.audioSeq;
  media.audioSeq += static_cast<uint32_t>(records.size());  // wraps
  int64_t bytes = 0;
  for (const auto& record : records) bytes += audioPacketOverhead + static_cast<int64_t>(record.pcm.size());
  s.diag.diagAudioBytes += bytes;
  return seq;
}

// Frames the records from sequence `seq` on and sends them on the plan's audio flow.
void sendAudioRecords(const AudioSendPlan& plan, const std::vector<AudioPcm>& records, uint32_t seq) {
  std::vector<Bytes> packets;
  packets.reserve(records.size());
  for (const auto& record : records) packets.push_back(encodePacket(record, plan.sessionId, seq++));
  auto& flow = plan.transport->audio();
  for (const auto& packet : packets) flow.send(packet);
}

}  // namespace

void HostSession::startAudioSendPath(CaptureEngine& capture) { capture.setOnAudio(audioInput()); }

std::function<void(const Bytes&)> HostSession::audioInput() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  return [weak](const Bytes& block) {
    if (auto self = weak.lock()) self->handleAudio(block);
  };
}

void HostSession::handleAudio(ByteView pcm) {
  AudioWork work;
  {
    Locked locked(*this);
    std::vector<std::string> lines;
    work.plan = planAudioSend(locked.state(), deps_.processFlags.audioHiFi, nowUs(), lines);
    for (auto& line : lines) locked.log(std::move(line));
    if (!work.plan.send) return;
    takeAudioWork(locked->media, work);
  }
  std::optional<std::string> codecLine;
  std::shared_ptr<OpusEncoder> replaced = switchCodec(work, codecLine);
  if (codecLine) log(*codecLine);

  AudioPacker packer(work.plan.mode, work.encoder.get(), nowUs());
  // What the replaced encoder held was cut and gated before: it goes first, as it is.
  Bytes held = heldByReplaced(replaced.get());
  for (size_t at = 0; at + AudioSlice::bytes <= held.size(); at += AudioSlice::bytes)
    packer.add(ByteView(held).subspan(at, AudioSlice::bytes));
  cutSlices(work, pcm, packer);

  const auto& records = packer.records();
  uint32_t seq = 0;
  {
    Locked locked(*this);
    seq = returnAudioWork(locked.state(), work, records);
  }
  sendAudioRecords(work.plan, records, seq);

  int64_t seen = 0, total = 0;
  {
    Locked locked(*this);
    auto& media = locked->media;
    media.audioPacketsTotal += static_cast<int64_t>(records.size());
    seen = media.audioBuffersSeen;
    total = media.audioPacketsTotal;
  }
  if (seen == 1 || seen % audioLogEvery == 0) {
    log("audio: " + std::to_string(seen) + " buforów SCK, łącznie " + std::to_string(total) + " pakietów, ta paczka " +
        std::to_string(records.size()) + " (cisza run " + std::to_string(work.silentRun) + ")");
  }
}

}  // namespace vela
