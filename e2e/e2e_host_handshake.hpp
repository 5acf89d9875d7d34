#pragma once
// The host half of the handshake as pure logic: one inbound control packet in, the answer out. The
// encrypting transport sends the answer and installs the key; nothing here touches a transport.
#include <cstdint>
#include <optional>
#include <string>

#include "e2e/answered_hellos.hpp"
#include "e2e/e2e_identity.hpp"
#include "platform/crypto/secret_array.hpp"
#include "platform/runtime/bytes.hpp"

namespace vela {

struct E2EHostHandshake {
  struct Answer {
    Bytes ackPacket;                   // 160 bytes: header (channel 0, type 0x28, all else 0) and E2EAck
    tavlo::crypto::SymmetricKey key;  // the session key, installed before the ack leaves
  };
  struct Outcome {
    bool consumed = false;               // the packet was an E2EHello: it goes no further
    std::optional<Answer> answer;        // present when the hello was accepted
    std::optional<std::string> logLine;  // why a consumed hello gets no answer
  };

  enum class GateVerdict : uint8_t { notHello, refused, replayed, passed };
  static constexpr const char* refusedLine = "🔒 odrzucono nieautoryzowane połączenie (brak/zły klucz bramki) — cisza";
  static constexpr const char* replayedLine = "🔁 odrzucono kopię powitania E2E, na które host już odpowiedział — cisza";
  // Whether `packet` is an E2EHello whose gate MAC checks under the identity's signing key (only a
  // client told this host's key can make one) and, given `answered`, that the host has not answered
  // already (replayed). Cheap (one HMAC and a look-up), so a listener can ask it of every
  // connection's first packet before giving the connection anything; it spends nothing.
  static GateVerdict checkGate(const E2EIdentity& identity, ByteView packet, const AnsweredHellos* answered = nullptr);

  // Not consumed: anything that does not decode as an E2EHello packet. Consumed without answer: a
  // missing or wrong gate MAC while `requireSecure` ("🔒 ..."), a copy of a hello `answered` holds
  // ("🔁 ...", checked before any key agreement or signature, and the hello is recorded there when it
  // is not), an unusable client ephemeral key (low-order keys included), a signer failure.
  static Outcome respond(const E2EIdentity& identity, bool requireSecure, ByteView packet,
                         AnsweredHellos* answered = nullptr);
};

}  // namespace vela
