#pragma once
// The datagram flow a direct session transport exposes for video, audio and unreliable input. It wraps
// a current flow (the primary) and can move to a new one: at once, when the client opened it itself
// (its input rebind), or when the host saw a new source address and a datagram on the new flow passes
// the adoption verifier (it opens under the session key and was never taken before) after the primary
// has gone silent. Until then the new flow is a candidate; one that keeps failing is dropped. The
// consumer sees one uninterrupted stream across any number of moves, and every send goes to the
// current primary.
//
// Why silence: the peers seal with random nonces and the verifier remembers only recent ones, so a
// copy of an old datagram, sent from anywhere, can pass it. What it cannot do is make the client stop
// sending. A client whose address changed (its NAT rebound, it moved network or opened a new socket)
// has stopped sending from the old one, and its keepalive runs every second; so a new source is taken
// only once the primary has been silent for longer than that. And because a client may also just have
// paused, the flow it left is kept as the fallback: the client's next datagram that passes the
// verifier there takes the flow back at once, and the source it was moved to is closed.
//
// Where the peers number their datagrams under the seal (the unreliable input flow), the order proof
// tells more than the key: a datagram numbered after every one the flow delivered was sealed after
// them, so it is no copy of an earlier one, and its source is followed at once, silence or not. A
// client's new socket then carries input from its first sealed datagram rather than after the silence.
//
// A flow's own silence says little when the client has nothing to send on it (on the video flow a
// client speaks only when something was lost): the session's other flows carry its keepalives. So while
// a sibling flow still hears the client at the address this flow points to, only a source at that same
// address (the client's NAT gave the quiet flow a new port) can take it; a client that moved falls
// silent on every flow at its old address.
//
// Hearing the client means receiving a datagram that opens under the session key, once a verifier is
// set: anyone can send from the client's address, even from its port, and what proves nothing must
// not keep a flow the client has left. (One datagram every hearingCheckUs is opened for it, the
// consumer opens every one anyway.)
//
// The listener may not know which of several flows of one address is the client's (a neighbour behind
// the same address sent bind datagrams too): it hands them all over as contenders. Nothing they receive
// is delivered until one of them proves the session key; the first datagram that proves it makes that
// contender the primary, and the others are closed. Until then the contenders get only a thin sample
// of the sends, the rest are dropped: a neighbour flooding from dozens of ports must not receive dozens
// of copies of the stream. A sample goes to one tier of contendersPerSample contenders, the newest
// first (the client's flow came just before its hello, unless the client or the host was held up
// meanwhile), fresh sources before returning ones (whose ports sent a flow of the slot lately); the
// tiers take turns, 100 ms apart in the first round, which gives each of them the stream's first
// sampled datagram, and at a gap that doubles each round after. The sample is enough
// for the client to prove its flow: on the video flow a chunk of a frame whose others never came makes
// it NACK the missing ones (sealed, it proves the flow, and the retransmission answers it on the flow
// that proved it; the first datagram is a keyframe's), and a frame that fits in one datagram arrives
// whole, to be reported on; on the others its sealed keepalive proves the flow within a second anyway.
// A contender that had samplesPerContender samples and proved nothing is closed (the last one left
// stays): what a neighbour's flows take is bounded, and they do not contend for ever. The contender that
// proves the key claims its flow (ForwardableFlow::claim): a flow the keyed connections of its address
// share (SharedFlow) is this session's from then on, and the others' shares of it end; a source that was
// the primary from the start claims its flow once the primary is heard (below) under the key.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/system_log.hpp"
#include "transport/forwardable_flow.hpp"
#include "transport/log_rate_limiter.hpp"

namespace vela {

class RebindableUDPFlow final : public AdoptableDatagramFlow, public std::enable_shared_from_this<RebindableUDPFlow> {
 public:
  static constexpr size_t maxCandidates = 4;
  // A candidate is dropped at its 33rd datagram that fails verification...
  static constexpr int maxRejections = 32;
  // ...or at the first one that arrives this long after it was offered or later (also a proven one
  // while the primary keeps sending).
  static constexpr uint64_t candidateWindowUs = 15'000'001;
  // A proven candidate is adopted only when nothing came from the primary for this long: longer than
  // the client's one-second keepalive, with room for a late one.
  static constexpr uint64_t primarySilenceUs = 1'500'000;
  // Datagrams held for a consumer that stalls; beyond it the oldest are dropped.
  static constexpr size_t incomingLimit = 4096;
  // Lines about sources that have proved nothing (offered, refused, dropped, held): any peer can make
  // them by sending from new ports, so at most this many per window are written.
  static constexpr uint32_t unprovenLogLinesPerWindow = 6;
  static constexpr uint64_t unprovenLogWindowUs = 10'000'000;
  // While contenders wait: the gap between samples in the first round of the tiers, doubled each round
  // after (so a session whose contenders never prove the key sends them a number of datagrams that
  // grows with the logarithm of its age, not with its stream).
  static constexpr uint64_t contenderSampleGapUs = 100'000;
  // Contenders one sample goes to.
  static constexpr size_t contendersPerSample = 16;
  // What one contender is sent before it proves the key: this many samples (the first of them the
  // stream's first sampled datagram); a contender that had them and proved nothing for contenderGraceUs
  // after its last is closed, unless it is the last one left. A client NACKs what it missed at once, and
  // a frame that came whole is reported on; a neighbour's flow that never proves itself takes a bounded
  // share and goes.
  static constexpr uint32_t samplesPerContender = 6;
  static constexpr uint64_t contenderGraceUs = 2'000'000;

  // Starts forwarding the primary's datagrams. `clock` times the candidates and the primary's silence;
  // it must outlive this flow and the flows handed to it.
  // `remote` is the primary's source ("a.b.c.d:port", "[v6]:port"); its address is where the client is
  // heard, and unknown (empty) it leaves the flow to its own silence.
  static std::shared_ptr<RebindableUDPFlow> create(std::shared_ptr<ForwardableFlow> primary, std::string label,
                                                   const tavlo::Clock& clock = tavlo::SteadyClock::shared(),
                                                   std::string remote = {});
  // A flow the client may be sending from, and its source.
  struct Source {
    std::shared_ptr<ForwardableFlow> flow;
    std::string remote;
    bool returning = false;  // its port sent a flow of the slot lately: the client's fresh socket hardly ever
  };
  // Starts with `sources` (at least one, oldest first) as contenders; a single one is the primary at once.
  // The fresh ones contend first: their tiers take the first turns, the returning ones' after.
  static std::shared_ptr<RebindableUDPFlow> create(std::vector<Source> sources, std::string label,
                                                   const tavlo::Clock& clock = tavlo::SteadyClock::shared());
  // Closes the primary, the fallback, every contender and every candidate.
  ~RebindableUDPFlow() override;

  void setOnLog(tavlo::LogSink onLog);
  // Offers a new flow: trusted (`verified`, the client's own rebind) it becomes the primary at once;
  // otherwise it becomes a candidate that must prove itself, or is refused when there is no verifier.
  void adopt(std::shared_ptr<ForwardableFlow> flow, const std::string& remote, bool verified);
  void setAdoptionVerifier(Verifier verifier) override;
  // Whether a new source can prove itself here (a verifier is set): without one, adopt() refuses it.
  bool hasAdoptionVerifier() const;
  void setOrderProof(Verifier proof) override;
  // The other flows of the same session (held weakly), asked before a source at another address may
  // take this flow.
  void setSiblings(std::vector<std::weak_ptr<RebindableUDPFlow>> siblings);
  // Whether the current source is at address `ip` and was heard within primarySilenceUs of `nowUs`.
  bool hearsFrom(const std::string& ip, uint64_t nowUs) const;
  // How often the primary's datagrams are checked for the session key while it is heard.
  static constexpr uint64_t hearingCheckUs = 250'000;

  void send(ByteView datagram) override;
  void sendBatch(std::span<const ByteView> datagrams) override;
  PacketStream& incoming() override { return *incoming_; }
  void close() override;

  const std::string& label() const { return label_; }
  // Switches of the primary, takings-back included.
  int adoptions() const;
  size_t candidateCount() const;
  bool hasFallback() const;
  // Contenders still waiting for one of them to prove the key; 0 once the flow has its primary.
  size_t contenderCount() const;

 private:
  // One flow handed to this object and what it is to it now. The role changes under the mutex and is
  // read without it by the flow's forward, so a primary's datagrams cost one load and one clock read.
  struct Link {
    enum Role : uint8_t { candidate, contender, primary, fallback, gone };
    std::shared_ptr<ForwardableFlow> flow;
    std::string remote;  // for log lines; empty for the first primary
    uint64_t sinceUs = 0;
    std::atomic<uint8_t> role{candidate};
    std::atomic<uint64_t> heardUs{0};  // the last datagram heard from the client while it was the primary
    int rejected = 0;                  // guarded by the flow's mutex
    bool heldLogged = false;           // likewise
    bool returning = false;            // a returning source (Source), set at creation
    uint32_t samples = 0;              // guarded by the flow's mutex: the samples it was sent as a contender
    uint64_t lastSampleUs = 0;         // likewise
  };
  enum class Verdict : uint8_t { promoted, promotedInOrder, promotedOverContenders, wait, forget, forgetHeld };

  RebindableUDPFlow(std::string label, const tavlo::Clock& clock);
  static std::shared_ptr<Link> makeLink(std::shared_ptr<ForwardableFlow> flow, std::string remote, uint64_t nowUs);
  void attach(const std::shared_ptr<Link>& link);
  void judge(const std::shared_ptr<Link>& link, Bytes&& datagram);
  void judgeCandidate(const std::shared_ptr<Link>& link, Bytes&& datagram);
  void judgeFallback(const std::shared_ptr<Link>& link, Bytes&& datagram);
  void judgeContender(const std::shared_ptr<Link>& link, Bytes&& datagram);
  // The primary received `datagram`: the client is heard when it opens under the key (or with no key).
  void hear(const std::shared_ptr<Link>& link, ByteView datagram);
  // Under the lock: the contenders go (the flow has its primary); those to close.
  std::vector<std::shared_ptr<Link>> settleLocked();
  Verdict classify(const std::shared_ptr<Link>& link, ByteView datagram, std::vector<std::shared_ptr<Link>>& dropped,
                   int& count, bool& logHeld);
  // Under the lock, while contenders wait: the contenders whose sample the send of `datagram` now is
  // (none when it is none's); `replay` is set when they are to get the first sampled datagram instead.
  // Contenders that had their samples and their grace go to `retired`, to be closed.
  std::vector<std::shared_ptr<ForwardableFlow>> sampleForContendersLocked(uint64_t nowUs, ByteView datagram,
                                                                          std::optional<Bytes>& replay,
                                                                          std::vector<std::shared_ptr<Link>>& retired);
  // Under the lock: takes out the contenders that had their samples and proved nothing in their grace,
  // keeping one at least.
  void retireSpentContendersLocked(uint64_t nowUs, std::vector<std::shared_ptr<Link>>& retired);
  // Closes contenders retired unproven, with a line (under the budget of lines about unproven sources).
  void closeRetired(const std::vector<std::shared_ptr<Link>>& retired);
  void forgetLink(const std::shared_ptr<Link>& link);
  void log(const std::string& line) const;
  // Whether a line about an unproven source may be written now, and how it ends (unprovenLog_).
  std::optional<std::string> admitUnprovenLine();

  const std::string label_;
  const tavlo::Clock& clock_;
  const std::shared_ptr<PacketStream> incoming_;

  mutable std::mutex mutex_;  // everything below, and each link's `rejected` and `heldLogged`
  tavlo::LogSink onLog_;
  std::shared_ptr<Link> primary_;
  std::shared_ptr<Link> fallback_;  // the primary before the last adoption of a candidate
  // Until one proves the key: the flows the client may be sending from, primary_ among them.
  std::vector<std::shared_ptr<Link>> contenders_;
  // Their sample: how many went, the tier whose turn is next and the round, when the next may go, and
  // the first one's datagram (for the tiers after the first).
  uint64_t contenderSamples_ = 0;
  uint64_t contenderTier_ = 0;
  uint64_t contenderRound_ = 0;
  uint64_t nextContenderSampleUs_ = 0;
  Bytes firstSample_;
  Verifier verifier_;
  Verifier orderProof_;
  std::list<std::shared_ptr<Link>> candidates_;  // oldest first
  std::vector<std::weak_ptr<RebindableUDPFlow>> siblings_;
  bool closed_ = false;
  int adoptions_ = 0;
  LogRateLimiter unprovenLog_{unprovenLogWindowUs, unprovenLogLinesPerWindow};
};

}  // namespace vela
