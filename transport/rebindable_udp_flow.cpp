#include "transport/rebindable_udp_flow.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "transport/peer_address_key.hpp"

namespace vela {

std::shared_ptr<RebindableUDPFlow> RebindableUDPFlow::create(std::shared_ptr<ForwardableFlow> primary,
                                                             std::string label, const tavlo::Clock& clock,
                                                             std::string remote) {
  std::vector<Source> sources;
  sources.push_back(Source{std::move(primary), std::move(remote)});
  return create(std::move(sources), std::move(label), clock);
}

std::shared_ptr<RebindableUDPFlow> RebindableUDPFlow::create(std::vector<Source> sources, std::string label,
                                                             const tavlo::Clock& clock) {
  auto flow = std::shared_ptr<RebindableUDPFlow>(new RebindableUDPFlow(std::move(label), clock));
  // Returning sources first, fresh ones last (the newest, whose tiers go first), each in its order.
  std::stable_partition(sources.begin(), sources.end(), [](const Source& source) { return source.returning; });
  std::vector<std::shared_ptr<Link>> links;
  for (Source& source : sources) {
    links.push_back(makeLink(std::move(source.flow), std::move(source.remote), clock.nowUs()));
    links.back()->returning = source.returning;
  }
  // The newest stands for the flow (its address is where the client is heard) until one proves the key.
  flow->primary_ = links.back();
  if (links.size() == 1) {
    links.back()->role = Link::primary;
  } else {
    for (const auto& link : links) link->role = Link::contender;
    flow->contenders_ = links;
  }
  for (const auto& link : links) flow->attach(link);
  return flow;
}

RebindableUDPFlow::RebindableUDPFlow(std::string label, const tavlo::Clock& clock)
    : label_(std::move(label)), clock_(clock), incoming_(std::make_shared<PacketStream>(incomingLimit)) {}

RebindableUDPFlow::~RebindableUDPFlow() { close(); }

std::shared_ptr<RebindableUDPFlow::Link> RebindableUDPFlow::makeLink(std::shared_ptr<ForwardableFlow> flow,
                                                                     std::string remote, uint64_t nowUs) {
  auto link = std::make_shared<Link>();
  link->flow = std::move(flow);
  link->remote = std::move(remote);
  link->sinceUs = nowUs;
  link->heardUs = nowUs;
  return link;
}

void RebindableUDPFlow::setOnLog(tavlo::LogSink onLog) {
  std::lock_guard guard(mutex_);
  onLog_ = std::move(onLog);
}

void RebindableUDPFlow::log(const std::string& line) const {
  tavlo::LogSink sink;
  {
    std::lock_guard guard(mutex_);
    sink = onLog_;
  }
  if (sink) sink(line);
}

std::optional<std::string> RebindableUDPFlow::admitUnprovenLine() {
  std::lock_guard guard(mutex_);
  return unprovenLog_.admit(clock_.nowUs());
}

// Every flow handed over gets one forward for its whole life. The primary's datagrams go straight into
// the one stream (one of them every hearingCheckUs is checked for the key first); a candidate's, a
// contender's and the fallback's are judged first; a flow that is gone has its datagrams dropped
// unjudged (a source that failed its proof costs one line, not one per datagram it managed to send).
// The forward holds the stream and the link, not this object, and ends with the flow.
void RebindableUDPFlow::attach(const std::shared_ptr<Link>& link) {
  std::weak_ptr<RebindableUDPFlow> weak = weak_from_this();
  ForwardableFlow::Forward forward;
  forward.datagram = [weak, link, stream = incoming_, clock = &clock_](Bytes&& datagram) {
    const uint8_t role = link->role.load(std::memory_order_acquire);
    if (role == Link::primary) {
      const uint64_t now = clock->nowUs();
      if (now - std::min(now, link->heardUs.load(std::memory_order_relaxed)) >= hearingCheckUs) {
        if (auto self = weak.lock()) self->hear(link, datagram);
      }
      stream->send(std::move(datagram));
      return;
    }
    if (role == Link::gone) return;
    if (auto self = weak.lock()) self->judge(link, std::move(datagram));
  };
  std::weak_ptr<Link> weakLink = link;
  forward.ended = [weak, weakLink] {
    auto self = weak.lock();
    auto link = weakLink.lock();
    if (self && link) self->forgetLink(link);
  };
  link->flow->forwardTo(std::move(forward));
}

void RebindableUDPFlow::forgetLink(const std::shared_ptr<Link>& link) {
  std::lock_guard guard(mutex_);
  candidates_.remove(link);
  if (fallback_ == link) fallback_.reset();
  std::erase(contenders_, link);
  if (primary_ == link && !contenders_.empty()) primary_ = contenders_.back();
}

void RebindableUDPFlow::setSiblings(std::vector<std::weak_ptr<RebindableUDPFlow>> siblings) {
  std::lock_guard guard(mutex_);
  siblings_ = std::move(siblings);
}

bool RebindableUDPFlow::hearsFrom(const std::string& ip, uint64_t nowUs) const {
  std::lock_guard guard(mutex_);
  if (closed_ || !primary_ || primary_->remote.empty() || ipPart(primary_->remote) != ip) return false;
  const uint64_t heard = primary_->heardUs.load(std::memory_order_relaxed);
  return nowUs < heard || nowUs - heard < primarySilenceUs;
}

void RebindableUDPFlow::adopt(std::shared_ptr<ForwardableFlow> flow, const std::string& remote, bool verified) {
  std::vector<std::shared_ptr<Link>> dropped;
  std::shared_ptr<Link> link;
  int count = 0;
  enum { refusedClosed, trusted, refusedNoVerifier, listed } outcome;
  {
    std::lock_guard guard(mutex_);
    if (closed_) {
      outcome = refusedClosed;
    } else if (verified) {
      link = makeLink(flow, remote, clock_.nowUs());
      link->role = Link::primary;
      // The client opened this socket itself: nothing on the old one is waited for.
      dropped = settleLocked();
      for (auto* old : {&primary_, &fallback_}) {
        if (!*old) continue;
        (*old)->role = Link::gone;
        if (std::find(dropped.begin(), dropped.end(), *old) == dropped.end()) dropped.push_back(*old);
        old->reset();
      }
      primary_ = link;
      count = ++adoptions_;
      outcome = trusted;
    } else if (!verifier_) {
      outcome = refusedNoVerifier;
    } else {
      if (candidates_.size() >= maxCandidates) {
        candidates_.front()->role = Link::gone;
        dropped.push_back(candidates_.front());
        candidates_.pop_front();
      }
      link = makeLink(flow, remote, clock_.nowUs());
      candidates_.push_back(link);
      outcome = listed;
    }
  }
  for (auto& old : dropped) old->flow->close();
  switch (outcome) {
    case refusedClosed:
      flow->close();
      return;
    case trusted:
      attach(link);
      log("🔁 " + label_ + ": przepięty na nowe gniazdo (" + remote + ", #" + std::to_string(count) + ")");
      return;
    case refusedNoVerifier:
      flow->close();
      if (auto end = admitUnprovenLine())
        log("🔁 " + label_ + ": spóźnione dziecko " + remote + " odrzucone — brak weryfikatora (sesja bez E2E)" + *end);
      return;
    case listed:
      if (auto end = admitUnprovenLine())
        log("🔁 " + label_ + ": kandydat " + remote + " — czekam na datagram z pieczęcią sesji" + *end);
      attach(link);
      return;
  }
}

void RebindableUDPFlow::setAdoptionVerifier(Verifier verifier) {
  std::lock_guard guard(mutex_);
  verifier_ = std::move(verifier);
}

bool RebindableUDPFlow::hasAdoptionVerifier() const {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(verifier_);
}

void RebindableUDPFlow::setOrderProof(Verifier proof) {
  std::lock_guard guard(mutex_);
  orderProof_ = std::move(proof);
}

void RebindableUDPFlow::retireSpentContendersLocked(uint64_t nowUs, std::vector<std::shared_ptr<Link>>& retired) {
  for (auto it = contenders_.begin(); it != contenders_.end() && contenders_.size() > 1;) {
    const Link& link = **it;
    if (link.samples < samplesPerContender || nowUs - std::min(nowUs, link.lastSampleUs) < contenderGraceUs) {
      ++it;
      continue;
    }
    (*it)->role = Link::gone;
    retired.push_back(*it);
    it = contenders_.erase(it);
  }
  if (!retired.empty() && primary_->role == Link::gone) primary_ = contenders_.back();
}

std::vector<std::shared_ptr<ForwardableFlow>> RebindableUDPFlow::sampleForContendersLocked(
    uint64_t nowUs, ByteView datagram, std::optional<Bytes>& replay, std::vector<std::shared_ptr<Link>>& retired) {
  std::vector<std::shared_ptr<ForwardableFlow>> sampled;
  if (contenderSamples_ > 0 && nowUs < nextContenderSampleUs_) return sampled;
  retireSpentContendersLocked(nowUs, retired);
  // The fresh contenders (the last ones) form the first tiers, newest first; the returning ones the rest.
  const size_t returning = size_t(std::count_if(contenders_.begin(), contenders_.end(),
                                                [](const auto& link) { return link->returning; }));
  const size_t fresh = contenders_.size() - returning;
  const uint64_t freshTiers = (fresh + contendersPerSample - 1) / contendersPerSample;
  const uint64_t tiers = freshTiers + (returning + contendersPerSample - 1) / contendersPerSample;
  // The tiers take turns; a round is over when the oldest has had its turn (fewer tiers, since some
  // contenders went, end it sooner).
  if (contenderTier_ >= tiers) {
    contenderTier_ = 0;
    contenderRound_ += 1;
  }
  const uint64_t round = contenderRound_;
  const size_t tier = size_t(contenderTier_++);
  contenderSamples_ += 1;
  // Tier t: the (t+1)-th newest sixteen of its kind; contenders_ is oldest first.
  const size_t kindEnd = tier < freshTiers ? contenders_.size() : returning;
  const size_t kindBegin = tier < freshTiers ? returning : 0;
  const size_t end = kindEnd - (tier < freshTiers ? tier : tier - freshTiers) * contendersPerSample;
  const size_t begin = std::max(kindBegin, end > contendersPerSample ? end - contendersPerSample : 0);
  for (size_t i = begin; i < end; ++i) {
    Link& link = *contenders_[i];
    if (link.samples >= samplesPerContender && contenders_.size() > 1) continue;  // had its share
    link.samples += 1;
    link.lastSampleUs = nowUs;
    sampled.push_back(link.flow);
  }
  if (contenderSamples_ == 1) {
    firstSample_.assign(datagram.begin(), datagram.end());
  } else if (round == 0) {
    replay = firstSample_;
  }
  constexpr uint64_t mostDoublings = 40;  // a gap of years: no shift past the width
  nextContenderSampleUs_ = nowUs + (contenderSampleGapUs << std::min(round, mostDoublings));
  return sampled;
}

void RebindableUDPFlow::closeRetired(const std::vector<std::shared_ptr<Link>>& retired) {
  if (retired.empty()) return;
  for (const auto& link : retired) link->flow->close();
  if (auto end = admitUnprovenLine()) {
    log("🔁 " + label_ + ": " + std::to_string(retired.size()) + " źródeł bez dowodu po " +
        std::to_string(samplesPerContender) + " próbkach zamkniętych (np. " + retired.front()->remote + ")" + *end);
  }
}

// The primary costs one lock and one reference, as before there were contenders; only contenders read
// the clock.
void RebindableUDPFlow::send(ByteView datagram) {
  std::shared_ptr<ForwardableFlow> primary;
  std::vector<std::shared_ptr<ForwardableFlow>> sampled;
  std::optional<Bytes> replay;
  std::vector<std::shared_ptr<Link>> retired;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    if (contenders_.empty()) {
      primary = primary_->flow;
    } else {
      sampled = sampleForContendersLocked(clock_.nowUs(), datagram, replay, retired);
    }
  }
  if (primary) return primary->send(datagram);
  for (const auto& flow : sampled) flow->send(replay ? ByteView(*replay) : datagram);
  closeRetired(retired);
}

// Of a batch, contenders get one datagram at most: the samples are far apart.
void RebindableUDPFlow::sendBatch(std::span<const ByteView> datagrams) {
  std::shared_ptr<ForwardableFlow> primary;
  std::vector<std::shared_ptr<ForwardableFlow>> sampled;
  std::optional<Bytes> replay;
  std::vector<std::shared_ptr<Link>> retired;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    if (contenders_.empty()) {
      primary = primary_->flow;
    } else if (!datagrams.empty()) {
      sampled = sampleForContendersLocked(clock_.nowUs(), datagrams.front(), replay, retired);
    }
  }
  if (primary) return primary->sendBatch(datagrams);
  for (const auto& flow : sampled) flow->send(replay ? ByteView(*replay) : datagrams.front());
  closeRetired(retired);
}

void RebindableUDPFlow::close() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    closed_ = true;
    links = std::exchange(contenders_, {});
    for (auto* held : {&primary_, &fallback_})
      if (*held && std::find(links.begin(), links.end(), *held) == links.end()) links.push_back(*held);
    links.insert(links.end(), candidates_.begin(), candidates_.end());
    candidates_.clear();
    fallback_.reset();
    for (auto& link : links) link->role = Link::gone;
  }
  for (auto& link : links) link->flow->close();
  incoming_->close();
}

int RebindableUDPFlow::adoptions() const {
  std::lock_guard guard(mutex_);
  return adoptions_;
}

size_t RebindableUDPFlow::candidateCount() const {
  std::lock_guard guard(mutex_);
  return candidates_.size();
}

bool RebindableUDPFlow::hasFallback() const {
  std::lock_guard guard(mutex_);
  return fallback_ != nullptr;
}

size_t RebindableUDPFlow::contenderCount() const {
  std::lock_guard guard(mutex_);
  return contenders_.size();
}

}  // namespace vela
