// A hello is answered once: the host's memory of answered hellos, and the handshake's use of it before
// any key agreement or signature.
#include "e2e/answered_hellos.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e_client_handshake.hpp"
#include "e2e/e2e_crypto.hpp"
#include "e2e/e2e_host_handshake.hpp"
#include "e2e/answered_hellos_file.hpp"
#include "platform/runtime/private_files.hpp"
#include "tests/e2e/e2e_test_support.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace vela {
namespace {

using e2etest::memoryIdentity;

// A fresh client's hello to the host with `key`.
Bytes helloTo(const Bytes& key) { return E2EClientHandshake::start(key)->helloPacket(); }

E2EHello decodeHello(ByteView packet) { return RawPacket::decode(packet).decodePayload<E2EHello>(); }

// The same hello under another header: the header is not covered by the gate MAC.
Bytes withHeaderSequence(Bytes packet, uint8_t seq) {
  packet[12] = seq;
  return packet;
}

TEST(AnsweredHellos, RemembersEachHelloOnceAndForgetsTheOldestWhenFull) {
  auto identity = memoryIdentity();
  const Bytes key = e2etest::publicKeyOf(*identity);
  AnsweredHellos answered(3);
  std::vector<E2EHello> hellos;
  for (int i = 0; i < 9; ++i) hellos.push_back(decodeHello(helloTo(key)));

  EXPECT_FALSE(answered.wasAnswered(hellos[0]));
  EXPECT_FALSE(answered.wasAnswered(hellos[0])) << "looking spends nothing";
  EXPECT_TRUE(answered.remember(hellos[0]));
  EXPECT_TRUE(answered.wasAnswered(hellos[0]));
  EXPECT_FALSE(answered.remember(hellos[0])) << "a copy";
  EXPECT_TRUE(answered.remember(hellos[1]));
  EXPECT_TRUE(answered.remember(hellos[2]));
  EXPECT_TRUE(answered.remember(hellos[3])) << "the fourth pushes out the first";
  EXPECT_EQ(answered.size(), 3u);
  EXPECT_FALSE(answered.wasAnswered(hellos[0]));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(answered.remember(hellos[i])) << i << " is still held";

  // Without a gate MAC nothing is remembered: only a host that asks no MAC answers such a hello.
  E2EHello bare = decodeHello(E2EClientHandshake::start(std::nullopt)->helloPacket());
  EXPECT_TRUE(answered.remember(bare));
  EXPECT_TRUE(answered.remember(bare));
  EXPECT_FALSE(answered.wasAnswered(bare));
  EXPECT_EQ(answered.size(), 3u);
}

TEST(AnsweredHellos, TheDefaultMemoryHoldsSixtyFiveThousandHandshakesOfTheHostsClients) {
  // The size the host runs with: at one handshake a minute a hello is remembered for 45 days.
  auto identity = memoryIdentity();
  const Bytes key = e2etest::publicKeyOf(*identity);
  AnsweredHellos answered;
  const E2EHello first = decodeHello(helloTo(key));
  ASSERT_TRUE(answered.remember(first));
  // Later hellos differ from the first in their nonce (and so their MAC) alone, as fresh ones do.
  E2EHello later = first;
  later.nonce[2] ^= 1;
  for (size_t i = 1; i < AnsweredHellos::defaultCapacity; ++i) {
    later.nonce[0] = static_cast<uint8_t>(i);
    later.nonce[1] = static_cast<uint8_t>(i >> 8);
    later.gateMac = *E2ECrypto::gateMac(key, later.ephPub, later.nonce);
    ASSERT_TRUE(answered.remember(later)) << i;
  }
  EXPECT_TRUE(answered.wasAnswered(first)) << "still held after 65,535 later handshakes";
  later.nonce[3] ^= 1;
  later.gateMac = *E2ECrypto::gateMac(key, later.ephPub, later.nonce);
  ASSERT_TRUE(answered.remember(later));
  EXPECT_FALSE(answered.wasAnswered(first)) << "and forgotten at the 65,536th";
}

TEST(E2EHostHandshake, AnswersAHelloOnceAndRefusesEveryCopyBeforeAnyKeyWork) {
  auto identity = memoryIdentity();
  const Bytes key = e2etest::publicKeyOf(*identity);
  AnsweredHellos answered;
  const Bytes hello = helloTo(key);
  const std::string replayed = E2EHostHandshake::replayedLine;
  using Gate = E2EHostHandshake::GateVerdict;

  // The listener's first look spends nothing: the gate still answers the hello once.
  EXPECT_EQ(E2EHostHandshake::checkGate(*identity, hello, &answered), Gate::passed);
  EXPECT_EQ(E2EHostHandshake::checkGate(*identity, hello, &answered), Gate::passed);
  auto first = E2EHostHandshake::respond(*identity, true, hello, &answered);
  ASSERT_TRUE(first.answer);

  struct Row {
    Bytes packet;
    bool answeredAgain;
    std::optional<std::string> line;
    const char* why;
  } rows[] = {
      {hello, false, replayed, "the same bytes again"},
      {withHeaderSequence(hello, 7), false, replayed, "the same hello under another header"},
      {hello, false, replayed, "and again: a copy is never answered, however often it comes"},
      {helloTo(key), true, std::nullopt, "another handshake of a client"},
  };
  for (const auto& row : rows) {
    auto outcome = E2EHostHandshake::respond(*identity, true, row.packet, &answered);
    EXPECT_TRUE(outcome.consumed) << row.why;
    EXPECT_EQ(outcome.answer.has_value(), row.answeredAgain) << row.why;
    EXPECT_EQ(outcome.logLine, row.line) << row.why;
  }
  EXPECT_EQ(E2EHostHandshake::checkGate(*identity, hello, &answered), Gate::replayed);
  EXPECT_EQ(E2EHostHandshake::checkGate(*identity, withHeaderSequence(hello, 9), &answered), Gate::replayed);

  // A hello whose key agreement fails is remembered all the same: its copies are refused before the
  // agreement is tried again (the line says so, not the agreement's).
  E2EHello lowOrder;
  lowOrder.ephPub[0] = 1;
  lowOrder.gateMac = *E2ECrypto::gateMac(key, lowOrder.ephPub, lowOrder.nonce);
  const Bytes bad = encodePacket(lowOrder, 0, 0);
  EXPECT_EQ(E2EHostHandshake::respond(*identity, true, bad, &answered).logLine,
            std::optional<std::string>("🔐 ❌ E2E_HELLO: zła efemeryda klienta"));
  EXPECT_EQ(E2EHostHandshake::respond(*identity, true, bad, &answered).logLine, std::optional<std::string>(replayed));

  // A copy that fails the gate is refused as a stranger's: the memory is asked only after the gate.
  auto stranger = memoryIdentity("another-machine");
  EXPECT_EQ(E2EHostHandshake::respond(*stranger, true, hello, &answered).logLine,
            std::optional<std::string>(E2EHostHandshake::refusedLine));
}

// The memory in its file: a restarted host (a new memory kept in the same file) still refuses the copy
// of every hello it held, the file stays 0600 and within 12 bytes a hello held, and a file cut short,
// grown past the memory or of another kind gives what it held intact and a line, never a crash.
TEST(AnsweredHellos, KeptInAFileTheMemoryOutlivesARestartAndABadFileGivesWhatItHeld) {
  auto identity = memoryIdentity();
  const Bytes key = e2etest::publicKeyOf(*identity);
  tavlo::testkit::TempDir dir;
  const std::filesystem::path file = dir / "data" / AnsweredHellos::fileName;
  std::vector<E2EHello> hellos;
  for (int i = 0; i < 9; ++i) hellos.push_back(decodeHello(helloTo(key)));
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& line) { lines.push_back(line); };

  {
    AnsweredHellos answered(3);
    answered.keepIn(file, sink);
    EXPECT_TRUE(lines.empty()) << "no file yet is no fault";
    // Each hello is appended; at twice the memory the file is written anew with what the memory holds.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(answered.remember(hellos[i]));
      EXPECT_EQ(std::filesystem::file_size(file), answeredHellosHeaderBytes + (i + 1) * 12) << i;
    }
    for (size_t i = 4; i < hellos.size(); ++i) {
      EXPECT_TRUE(answered.remember(hellos[i]));
      EXPECT_LE(std::filesystem::file_size(file), answeredHellosHeaderBytes + 6 * 12) << i << ": bounded";
    }
  }
  {
    AnsweredHellos kept(3);
    kept.keepIn(file, sink);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(kept.size(), 3u);
    for (size_t i = 6; i < hellos.size(); ++i) EXPECT_TRUE(kept.wasAnswered(hellos[i])) << i;
  }
  // Only the first four from here on.
  hellos.resize(4);
  ASSERT_FALSE(tavlo::writeFileAtomically(file, encodeAnsweredHellos({})));
  {
    AnsweredHellos answered(3);
    answered.keepIn(file, sink);
    for (const auto& hello : hellos) EXPECT_TRUE(answered.remember(hello));
  }
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  AnsweredHellos restarted(3);
  restarted.keepIn(file, sink);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(restarted.wasAnswered(hellos[0])) << "forgotten before the restart, as without one";
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(restarted.remember(hellos[i])) << i << ": a copy after a restart";

  // Cut short in its last entry: the whole ones are kept.
  const Bytes whole = *tavlo::readWholeFile(file);
  ASSERT_FALSE(tavlo::writeFileAtomically(file, ByteView(whole.data(), whole.size() - 5)));
  {
    AnsweredHellos cut(3);
    cut.keepIn(file, sink);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.back().find("urwany"), std::string::npos) << lines.back();
    EXPECT_TRUE(cut.wasAnswered(hellos[1]));
    EXPECT_TRUE(cut.wasAnswered(hellos[2]));
    EXPECT_FALSE(cut.wasAnswered(hellos[3]));
  }
  // Written by a memory larger than this one: the newest it can hold.
  ASSERT_FALSE(tavlo::writeFileAtomically(file, whole));
  {
    AnsweredHellos smaller(2);
    smaller.keepIn(file, sink);
    EXPECT_EQ(lines.size(), 1u) << "more hellos than the memory holds are no fault";
    EXPECT_EQ(smaller.size(), 2u);
    EXPECT_FALSE(smaller.wasAnswered(hellos[1]));
    EXPECT_TRUE(smaller.wasAnswered(hellos[3]));
  }
  // Not such a file at all, or open to others: an empty memory, a line, and it is written anew.
  for (const char* text : {"", "TVAH", "garbage of any kind", "TVAH\x07"}) {
    ASSERT_FALSE(tavlo::writeFileAtomically(file, tavlo::toBytes(text)));
    AnsweredHellos fresh(3);
    fresh.keepIn(file, sink);
    EXPECT_EQ(fresh.size(), 0u) << text;
    EXPECT_TRUE(fresh.remember(hellos[0]));
  }
  EXPECT_EQ(lines.size(), 5u);
  ::chmod(file.c_str(), 0644);
  {
    AnsweredHellos exposed(3);
    exposed.keepIn(file, sink);
    EXPECT_EQ(exposed.size(), 0u) << "a file others may write is not believed";
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_TRUE(exposed.remember(hellos[1]));
  }
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "written anew, private again";
}

// On a fresh home the data folder is first made at the umask's mode, as the parent of the secrets'
// folder: nobody else could write into it, so it is no fault, and it is private once looked at. A folder
// others may write into is still refused.
TEST(AnsweredHellos, AFreshFolderMadeAtTheUmasksModeIsNoFaultButOneOthersMayWriteIs) {
  tavlo::testkit::TempDir home;
  const std::filesystem::path data = home / "share" / "tavlo";
  const mode_t umaskBefore = ::umask(022);
  const auto made = tavlo::ensurePrivateDirectory(data / "secrets");
  ::umask(umaskBefore);
  ASSERT_FALSE(made) << *made;
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  ASSERT_EQ(info.st_mode & 0777, 0755u) << "made as the secrets' parent";
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& line) { lines.push_back(line); };
  {
    AnsweredHellos fresh(3);
    fresh.keepIn(data / AnsweredHellos::fileName, sink);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(data.c_str(), 0777);
  AnsweredHellos exposed(3);
  exposed.keepIn(data / AnsweredHellos::fileName, sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("open to group or others (mode 777)"), std::string::npos) << lines.front();
}

TEST(AnsweredHellosFile, EncodesOldestFirstAndDecodesWhatItEncoded) {
  std::vector<E2EEnvelope::Nonce> keys(5);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].fill(uint8_t(i + 1));
  const Bytes bytes = encodeAnsweredHellos(keys);
  EXPECT_EQ(bytes.size(), answeredHellosHeaderBytes + 5 * 12);
  DecodedAnsweredHellos decoded = decodeAnsweredHellos(bytes, 8);
  EXPECT_EQ(decoded.oldestFirst, keys);
  EXPECT_EQ(decoded.fault, std::nullopt);
  decoded = decodeAnsweredHellos(bytes, 2);
  EXPECT_EQ(decoded.oldestFirst, (std::vector<E2EEnvelope::Nonce>{keys[3], keys[4]})) << "the newest";
  EXPECT_EQ(decoded.fault, std::nullopt) << "the host appends: a file may hold more than its memory";
}

}  // namespace
}  // namespace vela
