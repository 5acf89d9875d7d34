#pragma once
// A client of a running host made of the project's own client halves: the direct dialer, the client
// side of the encrypting transport (trusting only the key the host published), the frame assembler on
// the video flow and the HEVC decoder. It says hello, reads the host's control records, collects whole
// frames (NACKing the chunks it missed and asking for a keyframe when one is lost, as a client does),
// moves the pointer and says goodbye. Every wait is bounded: it guards against a hang.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/encrypted_transport.hpp"
#include "media/cam_decoder.hpp"
#include "protocol/frame_assembler.hpp"
#include "protocol/messages.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/scheduler.hpp"

namespace tavlo::hosttest {

class HostTestClient {
 public:
  HostTestClient() = default;
  ~HostTestClient() { close(); }
  HostTestClient(const HostTestClient&) = delete;
  HostTestClient& operator=(const HostTestClient&) = delete;

  // Dials the host (on loopback unless `hostAddress` says otherwise) and agrees a key, trusting only
  // `hostSigningKey`; false (with the reason in `error`) when the connection or the handshake failed.
  // Starts collecting video frames. Between its TCP connection and its flows it waits `roundTrip`, as a
  // client on a real network does.
  bool connect(uint16_t controlPort, const Bytes& hostSigningKey, std::string* error,
               std::chrono::milliseconds roundTrip = std::chrono::milliseconds(0),
               const std::string& hostAddress = "127.0.0.1");
  // Set before connect(): how long the client is held up between its flows and its hello, as a client
  // on a busy machine may be.
  void holdHelloFor(std::chrono::milliseconds held) { heldBeforeHello_ = held; }
  // The same over a session transport already dialled (a relayed one, for example).
  bool connectOver(std::shared_ptr<vela::SessionTransport> inner, const Bytes& hostSigningKey, std::string* error);
  // After a failed connect: whether the host closed the connection before answering the key hello (as one
  // over its keying budget does), which a client learns at once and dials again for.
  bool closedUnanswered() const {
    return transport_ && !transport_->isEncrypted() && transport_->control().incoming().isFinished();
  }

  // The device the hellos name (an empty id: a client that sends none); the one every HostProcess lets
  // in unless set.
  void setDevice(std::string deviceId, std::string deviceName) {
    deviceId_ = std::move(deviceId);
    deviceName_ = std::move(deviceName);
  }
  // A user-initiated hello of an iPad-like client whose window is `windowPxW` × `windowPxH` and which
  // decodes up to `maxDecodePxW` × `maxDecodePxH`.
  void sendHello(uint16_t windowPxW, uint16_t windowPxH, uint16_t maxDecodePxW = 4096, uint16_t maxDecodePxH = 4096);
  // The host's answer to a hello and, after an acceptance, the stream's configuration.
  struct Admission {
    std::optional<vela::HostHello> hello;
    std::optional<vela::VideoConfig> videoConfig;
  };
  // Says hello (as sendHello) and waits for the host's; once accepted, takes its session id, sends the
  // first keepalive and waits for the stream's configuration, whose generation it takes. Each wait is
  // bounded by `within`.
  Admission requestAdmission(uint16_t windowPxW, uint16_t windowPxH, std::chrono::milliseconds within);
  // The next control record of type T within `within`, records of other types skipped (and kept in
  // `skipped` when it is given).
  template <vela::WirePayload T>
  std::optional<T> nextControl(std::chrono::milliseconds within, std::vector<Bytes>* skipped = nullptr);
  // As nextControl, with the keepalive sent every 500 ms meanwhile (a wait longer than the host's patience
  // with a silent client).
  template <vela::WirePayload T>
  std::optional<T> nextControlKeptAlive(std::chrono::milliseconds within);
  // A control packet as a record of type T; none when it is another record.
  template <vela::WirePayload T>
  static std::optional<T> decodeAs(const Bytes& packet);
  // Whether the host ended the connection within `within`; every control packet that came meanwhile
  // goes to `received` when it is given.
  bool waitForEnd(std::chrono::milliseconds within, std::vector<Bytes>* received = nullptr);
  // The next whole encoded frame within `within`.
  std::optional<vela::FrameAssembler::Event> nextFrame(std::chrono::milliseconds within);
  // The next keyframe of `generation` within `within`; the frames before it are taken and dropped.
  std::optional<vela::FrameAssembler::Event> nextKeyframe(uint16_t generation, std::chrono::milliseconds within);
  // Takes frames (dropping them, as a client that lost them; the keepalive going on) until none came for
  // `quiet`: the desktop is still and the host sent what it had. False when it never went still within
  // `within`.
  bool awaitStillStream(std::chrono::milliseconds quiet, std::chrono::milliseconds within);

  // What a stream watched by decodePictures gave: pictures decoded, and frames after the first picture
  // that did not decode.
  struct PictureTally {
    int pictures = 0;
    int failures = 0;
  };
  // Decodes the stream's frames with `decoder` while `goOn(pictures so far)` holds, sending the keepalive
  // every 500 ms and running `eachTurn` (if any) before each wait for a frame; every picture is expected
  // at width × height, and handed to `eachPicture` (if any).
  PictureTally decodePictures(vela::CamDecoder& decoder, int width, int height,
                              const std::function<bool(int pictures)>& goOn,
                              const std::function<void()>& eachTurn = {},
                              const std::function<void(const vela::PixelBuffer&)>& eachPicture = {}) {
    return decodePicturesSized(decoder, width, height, false, goOn, eachTurn, eachPicture);
  }
  // The same, for a test about something else than the picture's size: a picture may also be a step down
  // the host's ladder from width × height (its aspect, fewer pixels), as a busy machine's host codes.
  PictureTally decodePicturesOrLadderSteps(vela::CamDecoder& decoder, int width, int height,
                                           const std::function<bool(int pictures)>& goOn,
                                           const std::function<void()>& eachTurn = {}) {
    return decodePicturesSized(decoder, width, height, true, goOn, eachTurn, {});
  }

  // Set from the host's hello: the header's session id of every later packet.
  void setSession(uint32_t sessionId, uint16_t generation) {
    sessionId_ = sessionId;
    generation_ = generation;
  }
  // A pointer move to the fraction (x, y) of the streamed display, on the unreliable input flow.
  void sendPointerMove(double x, double y);
  // One batch of pointer samples at fractions of the streamed display, `dtUs` apart (a pointer that
  // samples faster than it sends), on the unreliable input flow.
  void sendPointerMoves(const std::vector<std::pair<double, double>>& samples, uint16_t dtUs);
  // A pencil's touch (down) or lift (up) at the fraction (x, y) of the streamed display, on the reliable
  // input channel.
  void sendPencilTouch(double x, double y, bool down);
  // A press (or release) of the primary button at the fraction (x, y) of the streamed display, on the
  // reliable input channel.
  void sendPointerButton(double x, double y, bool down);
  // A left click at the fraction (x, y) of the streamed display, on the reliable input flow.
  void sendClick(double x, double y);
  // A scroll, on the reliable input flow.
  void sendScroll(vela::ScrollEvent scroll);
  // A key of the keyboard page (HID usage page 7) pressed and released.
  void sendKeyTap(uint16_t hidUsage);
  // Text to be typed as a whole (UTF-8).
  void sendText(const std::string& text);
  // Sweeps the pointer across the display's middle (keeping the session alive) until a cursor image that
  // `wanted` takes arrives, within `within`; none when none did.
  std::optional<vela::CursorImage> sweepForCursorImage(const std::function<bool(const vela::CursorImage&)>& wanted,
                                                       std::chrono::milliseconds within);
  // Clicks the display's middle and taps the A key until `arrived` says a key reached the application
  // there (which then has the keyboard), within `within`.
  bool clickUntilKeysArrive(const std::function<bool()>& arrived, std::chrono::milliseconds within);
  // The client's report on a whole frame (received clean), as a client sends one per frame.
  void sendFrameFeedback(const vela::FrameAssembler::Event& frame);
  // The bare header that keeps the unreliable input flow alive.
  void sendKeepalive();
  // From now on, as a client does once its session runs: the sealed bare header on the audio and the
  // unreliable input flow every second.
  void startKeepalive();
  void sendBye();
  // The client's camera and microphone, as a client sends them: the camera's description on the
  // control channel, an access unit's chunks on the video flow, an Opus packet on the audio flow.
  void sendCamConfig(const vela::CamConfig& config);
  void sendCamFrame(uint32_t frameId, bool keyframe, const Bytes& accessUnit);
  void sendMicPacket(const Bytes& opus);
  // Opens a new socket for the unreliable input flow, as a client does when its network changes: the
  // later input datagrams leave from it.
  bool rebindInput() { return transport_->rebindInputFlow(); }
  // A key of the keyboard page (HID usage page 7) going down or up with `modifiers` held, on the
  // reliable input flow.
  void sendKey(uint16_t hidUsage, bool down, vela::KeyModifiers modifiers = {});
  // Any control record, as the client's own.
  template <vela::WirePayload T>
  void sendControl(const T& record) {
    transport_->control().send(vela::encodePacket(record, sessionId_, 0));
  }
  void close();

 private:
  PictureTally decodePicturesSized(vela::CamDecoder& decoder, int width, int height, bool orLadderSteps,
                                   const std::function<bool(int pictures)>& goOn,
                                   const std::function<void()>& eachTurn,
                                   const std::function<void(const vela::PixelBuffer&)>& eachPicture);

  std::optional<Bytes> nextControlPacket(std::chrono::steady_clock::time_point deadline);
  void receiveVideo();
  // The video reader's: a datagram of the video flow into the assembler.
  void ingestVideo(const Bytes& datagram);
  // The video reader's, every few milliseconds: NACKs of what is missing, a keyframe asked for when one
  // was given up.
  void askForWhatWasLost(uint64_t nowUs);

  std::unique_ptr<ThreadScheduler> keepaliveTimer_;  // before the transport: it outlives it
  std::shared_ptr<vela::EncryptedTransport> transport_;
  std::string deviceId_ = "end-to-end-client";  // HostProcess's admittedTestDevice
  std::string deviceName_ = "End-to-end";
  std::chrono::milliseconds heldBeforeHello_{0};
  vela::FrameAssembler assembler_{64};
  Channel<vela::FrameAssembler::Event> frames_;
  std::thread videoReader_;
  // Read by the video reader too.
  std::atomic<uint32_t> sessionId_ = 0;
  std::atomic<uint16_t> generation_ = 0;
  std::optional<uint32_t> lastWholeFrameId_;  // the video reader's
  uint32_t inputSeq_ = 0;
};

template <vela::WirePayload T>
std::optional<T> HostTestClient::decodeAs(const Bytes& packet) {
  try {
    auto raw = vela::RawPacket::decode(packet);
    if (raw.header.channel == T::channel && raw.header.msgType == T::msgType) return raw.decodePayload<T>();
  } catch (const vela::WireError&) {
  }
  return std::nullopt;
}

template <vela::WirePayload T>
std::optional<T> HostTestClient::nextControlKeptAlive(std::chrono::milliseconds within) {
  const auto giveUp = std::chrono::steady_clock::now() + within;
  std::optional<T> record;
  while (!record && std::chrono::steady_clock::now() < giveUp) {
    sendKeepalive();
    record = nextControl<T>(std::chrono::milliseconds(500));
  }
  return record;
}

template <vela::WirePayload T>
std::optional<T> HostTestClient::nextControl(std::chrono::milliseconds within, std::vector<Bytes>* skipped) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (auto packet = nextControlPacket(deadline)) {
    if (auto record = decodeAs<T>(*packet)) return record;
    if (skipped) skipped->push_back(std::move(*packet));
  }
  return std::nullopt;
}

}  // namespace tavlo::hosttest
