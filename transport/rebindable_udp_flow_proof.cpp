// How a source proves itself to the rebindable flow: the datagrams of candidates, contenders and the
// fallback judged against the session key, and the primary heard by the datagrams that open under it.
#include <algorithm>
#include <utility>
#include <vector>

#include "transport/peer_address_key.hpp"
#include "transport/rebindable_udp_flow.hpp"

namespace vela {

void RebindableUDPFlow::judge(const std::shared_ptr<Link>& link, Bytes&& datagram) {
  switch (link->role.load(std::memory_order_acquire)) {
    case Link::candidate: return judgeCandidate(link, std::move(datagram));
    case Link::contender: return judgeContender(link, std::move(datagram));
    case Link::fallback: return judgeFallback(link, std::move(datagram));
    case Link::primary:  // became the primary since the forward looked
      incoming_->send(std::move(datagram));
      return;
    default: return;
  }
}

void RebindableUDPFlow::hear(const std::shared_ptr<Link>& link, ByteView datagram) {
  Verifier verifier;
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    verifier = verifier_;
  }
  // Without a key there is nothing better to go by than the datagram itself.
  if (verifier && !verifier(datagram)) return;
  link->heardUs.store(clock_.nowUs(), std::memory_order_relaxed);
  // A primary from the start that other sessions of its address share is this session's once its key
  // opens a datagram of it.
  if (verifier) link->flow->claim();
}

std::vector<std::shared_ptr<RebindableUDPFlow::Link>> RebindableUDPFlow::settleLocked() {
  std::vector<std::shared_ptr<Link>> contenders = std::exchange(contenders_, {});
  for (const auto& contender : contenders) contender->role = Link::gone;
  firstSample_ = {};
  return contenders;
}

// Before the key nothing tells the client's flow from a neighbour's, and what a contender receives
// before it proves the key is dropped: a client sends nothing but its bind datagram until it has it.
void RebindableUDPFlow::judgeContender(const std::shared_ptr<Link>& link, Bytes&& datagram) {
  Verifier verifier;
  {
    std::lock_guard guard(mutex_);
    if (closed_ || link->role != Link::contender) return;
    verifier = verifier_;
  }
  if (!verifier || !verifier(datagram)) return;
  std::vector<std::shared_ptr<Link>> others;
  {
    std::lock_guard guard(mutex_);
    if (closed_ || link->role != Link::contender) return;  // another one proved it meanwhile
    others = settleLocked();
    std::erase(others, link);
    link->heardUs.store(clock_.nowUs(), std::memory_order_relaxed);
    link->role = Link::primary;
    primary_ = link;
  }
  // A flow other sessions of its address share is this session's alone from now.
  link->flow->claim();
  // The datagram that proved the source is delivered, before any later one of its flow.
  incoming_->send(std::move(datagram));
  for (const auto& other : others) other->flow->close();
  log("🔁 " + label_ + ": spośród " + std::to_string(others.size() + 1) + " źródeł kluczem sesji zweryfikowane " +
      link->remote + " → główne; pozostałe zamknięte");
}

void RebindableUDPFlow::judgeCandidate(const std::shared_ptr<Link>& link, Bytes&& datagram) {
  std::vector<std::shared_ptr<Link>> dropped;
  int count = 0;
  bool logHeld = false;
  const Verdict verdict = classify(link, datagram, dropped, count, logHeld);
  switch (verdict) {
    case Verdict::promoted:
    case Verdict::promotedInOrder:
    case Verdict::promotedOverContenders:
      // The datagram that proved the source is delivered, before any later one of its flow.
      incoming_->send(std::move(datagram));
      for (const auto& old : dropped) old->flow->close();
      log("🔁 " + label_ + ": nowe źródło " + link->remote + " zweryfikowane kluczem sesji" +
          (verdict == Verdict::promotedInOrder ? " i numerem nowszym niż dostarczone" : "") + " → adoptowane (#" +
          std::to_string(count) + ")" +
          (verdict == Verdict::promotedOverContenders ? "; źródła sprzed klucza zamknięte"
                                                      : "; poprzednie czeka, czy klient na nie wróci"));
      return;
    case Verdict::wait:
      if (logHeld) {
        if (auto end = admitUnprovenLine())
          log("🔁 " + label_ + ": kandydat " + link->remote +
              " ma pieczęć sesji, ale obecne źródło wciąż nadaje — zostaję przy nim" + *end);
      }
      return;
    case Verdict::forget:
    case Verdict::forgetHeld: {
      std::optional<std::string> end;
      int rejected;
      {
        std::lock_guard guard(mutex_);
        end = unprovenLog_.admit(clock_.nowUs());
        rejected = link->rejected;
      }
      if (end) {
        log("🔁 " + label_ + ": kandydat " + link->remote + " odrzucony (" + std::to_string(rejected) +
            " datagramów bez dowodu)" + *end);
      }
      link->flow->close();
      return;
    }
  }
}

RebindableUDPFlow::Verdict RebindableUDPFlow::classify(const std::shared_ptr<Link>& link, ByteView datagram,
                                                       std::vector<std::shared_ptr<Link>>& dropped, int& count,
                                                       bool& logHeld) {
  auto listed = [&] { return std::find(candidates_.begin(), candidates_.end(), link) != candidates_.end(); };
  Verifier verifier;
  Verifier orderProof;
  std::shared_ptr<Link> primary;
  std::vector<std::weak_ptr<RebindableUDPFlow>> siblings;
  {
    std::lock_guard guard(mutex_);
    if (!listed()) return Verdict::forget;
    verifier = verifier_;
    orderProof = orderProof_;
    primary = primary_;
    siblings = siblings_;
  }
  const bool proven = verifier && verifier(datagram);
  // Sealed after everything the flow delivered: the client sends from here now, whatever the primary does.
  const bool sealedLater = proven && orderProof && orderProof(datagram);
  // Asked outside this flow's lock: a sibling asks this one the same under its own.
  bool clientHeardThere = false;
  const std::string there = ipPart(primary->remote);
  if (proven && !primary->remote.empty() && ipPart(link->remote) != there) {
    const uint64_t now = clock_.nowUs();
    for (const auto& weak : siblings) {
      auto sibling = weak.lock();
      if (sibling && sibling->hearsFrom(there, now)) clientHeardThere = true;
    }
  }
  std::lock_guard guard(mutex_);
  if (!listed()) return Verdict::forget;
  const uint64_t now = clock_.nowUs();
  const auto forget = [&] {
    candidates_.remove(link);
    link->role = Link::gone;
  };
  if (proven) {
    const uint64_t heard = primary_->heardUs.load(std::memory_order_relaxed);
    const bool primarySilent = now >= heard && now - heard >= primarySilenceUs && !clientHeardThere;
    if (primary_ == primary && (primarySilent || sealedLater)) {
      candidates_.remove(link);
      const bool overContenders = !contenders_.empty();
      if (overContenders) {
        // None of the flows the client started with proved the key: none of them is worth going back to.
        dropped = settleLocked();
      } else if (auto old = std::exchange(fallback_, primary_)) {
        old->role = Link::gone;
        dropped.push_back(std::move(old));
      }
      if (fallback_) fallback_->role = Link::fallback;
      link->heardUs.store(now, std::memory_order_relaxed);
      link->role = Link::primary;
      primary_ = link;
      count = ++adoptions_;
      if (overContenders) return Verdict::promotedOverContenders;
      return primarySilent ? Verdict::promoted : Verdict::promotedInOrder;
    }
    // The current source is still sending: the key proves that the client sealed this datagram once,
    // not that it sent it from here now.
    if (now - link->sinceUs < candidateWindowUs) {
      logHeld = !std::exchange(link->heldLogged, true);
      return Verdict::wait;
    }
    forget();
    return Verdict::forgetHeld;
  }
  link->rejected += 1;
  if (link->rejected <= maxRejections && now - link->sinceUs < candidateWindowUs) return Verdict::wait;
  forget();
  return Verdict::forget;
}

// The source the flow was moved away from sends again, and proves it: the client paused rather than
// moved, and a copy of its old datagram moved the flow meanwhile. The flow goes back at once, and the
// source it was moved to is closed: it is not a fallback, so it cannot take the flow again until the
// client falls silent.
void RebindableUDPFlow::judgeFallback(const std::shared_ptr<Link>& link, Bytes&& datagram) {
  Verifier verifier;
  {
    std::lock_guard guard(mutex_);
    if (fallback_ != link || closed_) return;
    verifier = verifier_;
  }
  if (!verifier || !verifier(datagram)) return;
  std::shared_ptr<Link> usurper;
  int count;
  {
    std::lock_guard guard(mutex_);
    if (fallback_ != link || closed_) return;
    usurper = std::exchange(primary_, link);
    fallback_.reset();
    usurper->role = Link::gone;
    link->heardUs.store(clock_.nowUs(), std::memory_order_relaxed);
    link->role = Link::primary;
    count = ++adoptions_;
  }
  incoming_->send(std::move(datagram));
  usurper->flow->close();
  log("🔁 " + label_ + ": klient wrócił na poprzednie źródło" + (link->remote.empty() ? "" : " " + link->remote) +
      " → przywrócone (#" + std::to_string(count) + "); " + usurper->remote + " zamknięte");
}

}  // namespace vela
