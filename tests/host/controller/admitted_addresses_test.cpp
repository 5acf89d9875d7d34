// The addresses admitted devices were accepted from: kept for days in a private file across restarts,
// bounded, and a damaged or exposed file gives what it held (or nothing) and a line, never a crash.
#include "host/controller/admitted_addresses.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/private_files.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

constexpr uint64_t day = 24 * 3600;

TEST(AdmittedAddresses, KeptForDaysAcrossARestartInAPrivateFileAndBoundedOldestFirst) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "data" / AdmittedAddresses::fileName;
  uint64_t nowS = 1'800'000'000;
  const auto clock = [&nowS] { return nowS; };
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& line) { lines.push_back(line); };
  {
    AdmittedAddresses admitted(3, clock);
    admitted.keepIn(file, sink);
    admitted.noteAccepted("192.0.2.5:5000");
    admitted.noteAccepted("[2001:db8:5:6::100]:5000");
    admitted.noteAccepted("relay/klient/203.0.113.4");
    admitted.noteAccepted("relay/klient");
    EXPECT_TRUE(admitted.holds("192.0.2.5:6001")) << "any port of the address";
    EXPECT_FALSE(admitted.holds("192.0.2.6:5000")) << "not its neighbour";
    EXPECT_TRUE(admitted.holdsBlockOf("192.0.2.6:5000")) << "its /24 is";
    EXPECT_FALSE(admitted.holdsBlockOf("192.0.3.5:5000"));
    EXPECT_TRUE(admitted.holds("[2001:db8:5:6::100]:1"));
    EXPECT_FALSE(admitted.holds("[2001:db8:5:6::101]:1")) << "not another address of its /64";
    EXPECT_TRUE(admitted.holdsBlockOf("[2001:db8:5:6::101]:1")) << "its /64 is";
    EXPECT_FALSE(admitted.holdsBlockOf("[2001:db8:5:7::100]:1")) << "not the rest of its /48";
    EXPECT_TRUE(admitted.holds("relay/klient/203.0.113.4")) << "by the address the relay named";
    EXPECT_FALSE(admitted.holds("203.0.113.4:5000")) << "apart from the same address dialling directly";
    EXPECT_FALSE(admitted.holds("relay/klient")) << "a relay that names nobody stands for anyone";
    EXPECT_FALSE(admitted.holdsBlockOf("relay/klient/203.0.113.5"));
    EXPECT_EQ(admitted.size(), 3u);
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(testkit::fileMode(file), 0600u);
  EXPECT_EQ(testkit::fileMode(file.parent_path()), 0700u);

  nowS += 20 * day;
  AdmittedAddresses restarted(3, clock);
  restarted.keepIn(file, sink);
  EXPECT_TRUE(restarted.holds("192.0.2.5:1")) << "kept across the restart";
  restarted.noteAccepted("192.0.2.5:1");  // accepted again: kept from now
  restarted.noteAccepted("192.0.2.7:1");
  restarted.noteAccepted("192.0.2.8:1");
  EXPECT_FALSE(restarted.holds("[2001:db8:5:6::100]:1")) << "over the capacity the one accepted longest ago goes";
  nowS += AdmittedAddresses::keptForS - 1;
  EXPECT_TRUE(restarted.holds("192.0.2.5:1"));
  nowS += 1;
  EXPECT_FALSE(restarted.holds("192.0.2.5:1")) << "forgotten days after its last acceptance";
  EXPECT_TRUE(lines.empty());
}

TEST(AdmittedAddresses, ADamagedFileGivesWhatItHeldAndAnExposedOneNothingEachWithALine) {
  testkit::TempDir dir;
  const std::filesystem::path file = dir / "data" / AdmittedAddresses::fileName;
  const uint64_t nowS = 1'800'000'000;
  const auto clock = [nowS] { return nowS; };
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& line) { lines.push_back(line); };
  ASSERT_FALSE(ensurePrivateDirectory(file.parent_path()));
  const std::vector<AdmittedAddress> held{{"192.0.2.5", nowS - day}, {"192.0.2.6", nowS - 1}};
  Bytes bytes = encodeAdmittedAddresses(held);
  EXPECT_EQ(decodeAdmittedAddresses(bytes, 8).oldestFirst, held);
  EXPECT_EQ(decodeAdmittedAddresses(bytes, 1).oldestFirst, std::vector<AdmittedAddress>{held[1]}) << "the newest";
  for (const Bytes& damaged : {Bytes(bytes.begin(), bytes.end() - 3), [&] {
                                 Bytes bad = bytes;
                                 bad.insert(bad.end(), {1, 2, 3, 4, 5, 6, 7, 8, 2, '\n', 'x'});
                                 return bad;
                               }()}) {
    ASSERT_FALSE(writeFileAtomically(file, damaged));
    AdmittedAddresses admitted(8, clock);
    admitted.keepIn(file, sink);
    EXPECT_TRUE(admitted.holds("192.0.2.5:1"));
    EXPECT_EQ(admitted.holds("192.0.2.6:1"), damaged.size() > bytes.size()) << "what it held intact";
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("— wczytano "), std::string::npos) << lines.back();
  }
  ASSERT_FALSE(writeFileAtomically(file, toBytes("not such a file")));
  {
    AdmittedAddresses admitted(8, clock);
    admitted.keepIn(file, sink);
    EXPECT_EQ(admitted.size(), 0u);
    EXPECT_NE(lines.back().find("to nie jest plik adresów przyjętych urządzeń"), std::string::npos) << lines.back();
  }
  ASSERT_FALSE(writeFileAtomically(file, bytes));
  ::chmod(file.c_str(), 0644);
  AdmittedAddresses exposed(8, clock);
  exposed.keepIn(file, sink);
  EXPECT_EQ(exposed.size(), 0u) << "a file others may write is not believed";
  EXPECT_NE(lines.back().find("zaczynam od pustej"), std::string::npos) << lines.back();
  EXPECT_EQ(testkit::fileMode(file), 0600u) << "written anew, private again";
}

}  // namespace
}  // namespace tavlo
