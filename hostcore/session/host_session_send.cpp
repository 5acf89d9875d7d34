// The encoded frame to the wire: a short driver over its steps, the video configuration when one is
// due, frame flags and LTR wire tokens, chunking into the retransmission store, spread chunks, parity,
// the duplication window and the emergency keyframe copy (frameCopies), and the send counters.
#include "hostcore/engines/encoded_frame.hpp"
#include "hostcore/session/frame_send_math.hpp"
#include "hostcore/session/host_session.hpp"
#include "hostcore/session/host_session_locked.hpp"
#include "hostcore/session/host_sink.hpp"
#include "hostcore/session/session_time.hpp"
#include "protocol/parity_encoder.hpp"

namespace vela {

namespace {

constexpr int64_t framesLogEvery = 60;

int64_t payloadBytesOf(const std::vector<SharedVideoChunk>& chunks) {
  int64_t bytes = 0;
  for (const auto& chunk : chunks) bytes += int64_t(chunk->payload.size());
  return bytes;
}

}  // namespace

// The steps are inlined into the driver, as cheap per frame as the one body they were cut from.
[[gnu::flatten]]
void HostSession::handleEncoded(const EncodedFrame& frame, int64_t pointsW, int64_t pointsH) {
  uint16_t generation;
  if (!sendVideoConfigIfDue(frame, pointsW, pointsH, generation)) return;
  uint8_t ltrToken = ltrTokenNone;
  const FrameFlags flags = markFrame(frame, ltrToken);
  auto chunks = Chunker::chunk(frame.frameId, generation, flags, ltrToken, frame.captureTimestampUs, frame.avcc);
  const int64_t n = int64_t(chunks.size());
  if (n == 0) return;  // larger than any frame the wire can carry
  const bool isIdr = flags.contains(FrameFlags::idr);
  const uint64_t spread = sendFrameChunks(frame, generation, chunks, isIdr);
  const size_t parityCount = sendFrameParity(flags, chunks, spread);
  FrameCopies copies;
  {
    Locked locked(*this);
    std::vector<std::string> lines;
    const SentFrame sent{frame.frameId, n, parityCount, int64_t(frame.avcc.size()), isIdr};
    copies = frameCopies(locked->adaptation, locked->keyframes, sent, nowUs(), lines);
    for (auto& line : lines) locked.log(std::move(line));
  }
  sendFrameCopies(chunks, copies);
  countFrameSent(frame, n);
}

bool HostSession::sendVideoConfigIfDue(const EncodedFrame& frame, int64_t pointsW, int64_t pointsH,
                                       uint16_t& generation) {
  Locked locked(*this);
  SessionState& s = locked.state();
  // Without a display nothing can be described or sent; the configuration counts as sent only once
  // it has really gone out.
  if (!s.engines.providedDisplay) return false;
  generation = s.identity.generation;
  if (s.send.configSent || !frame.parameterSets) return true;
  const ProvidedDisplay& d = *s.engines.providedDisplay;
  tavlo::Bytes blob = frame.parameterSets->serialize();
  s.send.configSent = true;
  s.keyframes.firstIdrFreePending = true;
  s.send.lastHvcc = blob;
  s.send.lastCodedPx = {uint16_t(d.pixelWidth), uint16_t(d.pixelHeight)};
  s.send.lastPointsPx = {uint16_t(pointsW), uint16_t(pointsH)};
  const VideoConfig config{generation, uint16_t(d.pixelWidth), uint16_t(d.pixelHeight), uint16_t(pointsW),
                           uint16_t(pointsH), VideoCodec::hevc8, 8, uint16_t(s.geometry.targetFps), std::move(blob)};
  locked.sendControl(config);
  // Second paths get it too, queued in this hold (see sendConfigToSinks).
  sendConfigToSinks(s.path.secondarySinks, config);
  locked.log("VIDEO_CONFIG wysłany (gen " + std::to_string(generation) + ", " + std::to_string(d.pixelWidth) + "×" +
             std::to_string(d.pixelHeight) + ")");
  return true;
}

FrameFlags HostSession::markFrame(const EncodedFrame& frame, uint8_t& ltrToken) {
  FrameFlags flags;
  if (frame.isKeyframe) flags = flags | FrameFlags::idr;
  if (frame.parameterSets) flags = flags | FrameFlags::inBandParamSets;
  {
    Locked locked(*this);
    if (frame.isKeyframe) locked->keyframes.lastIdrFrameId = frame.frameId;
    if (frame.isLTR) {
      ltrToken = takeLtrWireToken(locked->keyframes.ltrNextWire);
      locked->keyframes.ltrWireToVT[ltrToken] = frame.ltrToken;
      flags = flags | FrameFlags::isLTR;
    }
  }
  if (frame.isLTRRefresh) {
    flags = flags | FrameFlags::refreshFromLTR;
    log("↩︎ LTR-refresh wysłany (frame " + std::to_string(frame.frameId) + ")");
  }
  return flags;
}

uint64_t HostSession::sendFrameChunks(const EncodedFrame& frame, uint16_t generation,
                                      const std::vector<SharedVideoChunk>& chunks, bool isIdr) {
  const int64_t n = int64_t(chunks.size());
  bool lowLag;
  double recvRate;
  {
    Locked locked(*this);
    auto& send = locked->send;
    send.frameCapIds[frame.frameId & 0xFF] = frame.frameId;
    send.frameCapUs[frame.frameId & 0xFF] = frame.captureTimestampUs;
    lowLag = lowLagLink(locked->path.lanSession, locked->path.relayedSession, locked->adaptation.fbLagEwmaUs);
    recvRate = locked->adaptation.recvRateEwma;
  }
  components_.retx->retain(frame.frameId, generation, chunks);
  components_.linkEstimator->onFrameSent(n, isIdr, nowUs());
  const uint64_t spread = chunkSpreadUs(n, isIdr, lowLag, payloadBytesOf(chunks), recvRate);
  sendChunksPaced(chunks, spread);
  return spread;
}

size_t HostSession::sendFrameParity(FrameFlags flags, const std::vector<SharedVideoChunk>& chunks, uint64_t spread) {
  const int64_t n = int64_t(chunks.size());
  bool hot, wan;
  {
    Locked locked(*this);
    locked->adaptation.fecPrimed = true;
    hot = isBefore(nowUs(), locked->adaptation.lossHotUntilUs);
    wan = locked->adaptation.wanLink;
  }
  const int G = fecGroupCount(flags, n, hot, wan);
  if (G < 1) return 0;
  auto parity = ParityEncoder::encode(chunks, G);
  const size_t parityCount = parity.size();
  const uint64_t pSpread = paritySpreadUs(spread);
  const bool small = n < FrameSendLimits::pacedFromChunks;
  const auto interleave = deps_.settings->getBool("tl.fecInterleave");
  if (interleave && !*interleave) {
    sendParityPaced(std::move(parity), small ? 0 : pSpread);
  } else if (small) {
    sendParityPaced(std::move(parity), 0);
  } else if (parityCount < 2) {
    sendParityPaced(std::move(parity), pSpread);
  } else {
    sendParityInterleaved(std::move(parity), n, G, pSpread);
  }
  return parityCount;
}

void HostSession::sendFrameCopies(const std::vector<SharedVideoChunk>& chunks, const FrameCopies& copies) {
  const int64_t n = int64_t(chunks.size());
  if (copies.dup == DupVerdict::duplicate) {
    for (const auto& chunk : chunks) sendChunk(chunk);
    if (copies.dupSentNow) {
      log("🧬 duplikacja przetrwania: " + std::to_string(copies.dupSentNow) + " chunków (okno dup)");
    }
  }
  if (copies.emergency) {
    sendChunksPaced(chunks, n < FrameSendLimits::pacedFromChunks ? 0 : FrameSendLimits::baseSpreadUs);
    log("🧬 ratunkowy IDR ×2 (" + std::to_string(n) + " chunków" + (copies.bootstrap ? ", bootstrap WAN" : "") + ")");
  }
}

void HostSession::countFrameSent(const EncodedFrame& frame, int64_t chunkCount) {
  Locked locked(*this);
  auto& send = locked->send;
  send.framesSent += 1;
  locked->diag.diagTxBytes += int64_t(frame.avcc.size());
  locked->diag.diagTxFrames += 1;
  if (send.framesSent % framesLogEvery == 0) {
    locked.log("wysłano " + std::to_string(send.framesSent) + " klatek (ostatnia " + std::to_string(frame.avcc.size()) +
               " B, " + std::to_string(chunkCount) + " chunków)");
  }
}

int HostSession::fecGroupCount(FrameFlags flags, int64_t chunkCount, bool hot, bool wan) {
  FecInputs in{flags, chunkCount, hot, wan};
  {
    Locked locked(*this);
    in.lossEwma = locked->adaptation.fecLossEwma;
    in.clogged = locked->adaptation.cloggedNow;
  }
  in.pFecRamp = deps_.settings->getBool("tl.pFecRamp").value_or(true);
  in.fecCapLowRtt = deps_.settings->getBool("tl.fecCapLowRtt").value_or(true);
  return vela::fecGroupCount(in, tunables_);
}

}  // namespace vela
