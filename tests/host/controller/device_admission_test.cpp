// Who of the client devices gets in, each rule alone under a FakeClock: questions and answers keyed by
// the device's key and kind, the rows' settling, the waiting devices, the lines per address block, the
// watch over running and parked sessions; the names that read alike, and the devices' file's faults.
#include "host/controller/device_admission.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/controller/admitted_addresses.hpp"
#include "host/controller/device_names.hpp"
#include "host/controller/known_devices_file.hpp"
#include "host/controller/waiting_devices_file.hpp"
#include "platform/runtime/private_files.hpp"
#include "tests/host/controller/device_asking.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

vela::DeviceAsking asking(const std::string& key, bool byName, const std::string& peer = "203.0.113.7:50000",
                          const std::string& name = "iPhone-Studio") {
  return testkit::deviceAsking(key, name, byName, peer);
}

struct Rig {
  testkit::TempDir dir;
  FakeClock clock;
  std::shared_ptr<KnownDevices> known = std::make_shared<KnownDevices>(dir / "data" / "known-devices.json");
  DeviceAdmission admission{known, clock};
  void admit(const std::string& key, bool byName) {
    KnownDevice device;
    device.key = key;
    device.byName = byName;
    ASSERT_FALSE(known->allow(device));
  }
};

// The user's name-only device "iPhone-Studio" and a stranger whose device ID is "iPhone-Studio" are two
// devices at every step: each has its own question, an Allow or Deny of one lands on it alone, and a
// denial holds off that one alone.
TEST(DeviceAdmission, AKeyAndItsKindNameOneDeviceForTheQuestionTheAnswersAndTheHold) {
  Rig r;
  const DeviceId users{"iPhone-Studio", true};
  const DeviceId strangers{"iPhone-Studio", false};
  r.admission.asked(asking(users.key, users.byName, "192.168.1.20:5000"));
  const auto joined = r.admission.asked(asking(strangers.key, strangers.byName, "10.0.0.9:5000"));
  EXPECT_TRUE(joined.firstAsk) << "the stranger joins no question of the user's";
  ASSERT_EQ(r.admission.prompts().size(), 2u);
  EXPECT_EQ(r.admission.prompts()[0].id(), users);
  EXPECT_EQ(r.admission.prompts()[0].peer, "192.168.1.20:5000") << "the user's row keeps the user's path";
  EXPECT_EQ(r.admission.prompts()[1].id(), strangers);

  struct Case {
    const char* what;
    DeviceId answered;
    bool allow;
    bool usersAdmitted, strangersAdmitted;
  };
  for (const Case& c : {Case{"Allow of the stranger's ID", strangers, true, false, true},
                        Case{"Allow of the user's name", users, true, true, false}}) {
    Rig fresh;
    fresh.admission.asked(asking(users.key, users.byName, "192.168.1.20:5000"));
    fresh.admission.asked(asking(strangers.key, strangers.byName, "10.0.0.9:5000"));
    EXPECT_FALSE(fresh.admission.allow(c.answered).error) << c.what;
    EXPECT_EQ(fresh.admission.admits(users), c.usersAdmitted) << c.what;
    EXPECT_EQ(fresh.admission.admits(strangers), c.strangersAdmitted) << c.what;
    ASSERT_EQ(fresh.admission.prompts().size(), 1u) << c.what;
    EXPECT_NE(fresh.admission.prompts()[0].id(), c.answered) << c.what;
  }

  // The user's Deny of the stranger holds the stranger off, not the user's own device.
  EXPECT_EQ(r.admission.deny(strangers), DeviceAdmission::Denial::denied);
  EXPECT_FALSE(r.admission.asked(asking(strangers.key, strangers.byName, "10.0.0.9:5001")).changed);
  EXPECT_EQ(r.admission.deny(users), DeviceAdmission::Denial::denied);
  r.clock.advanceUs(DeviceAdmission::promptUs);
  EXPECT_TRUE(r.admission.asked(asking(users.key, users.byName)).firstAsk) << "the hold ends";
}

TEST(DeviceAdmission, AnAllowThatCouldNotBeSavedKeepsItsQuestionAndAdmitsNothing) {
  Rig r;
  r.admission.asked(asking("phone-1", false));
  {
    // A command holds the file's lock: the host gives up at once.
    DevicesFileLock held = DevicesFileLock::take(r.dir / "data" / "known-devices.json", /*wait=*/true);
    ASSERT_FALSE(held.error());
    const auto allowed = r.admission.allow({"phone-1", false});
    ASSERT_TRUE(allowed.error);
    EXPECT_NE(allowed.error->find("try again"), std::string::npos) << *allowed.error;
    ASSERT_EQ(r.admission.prompts().size(), 1u);
    EXPECT_EQ(r.admission.prompts()[0].failure, allowed.error);
    EXPECT_FALSE(r.admission.admits({"phone-1", false}));
  }
  // A file that cannot be written (its folder is not the user's to write): nothing is admitted either.
  const auto folder = r.dir / "data";
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  const auto unwritable = r.admission.allow({"phone-1", false});
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  if (::geteuid() != 0) {
    EXPECT_TRUE(unwritable.error);
    EXPECT_FALSE(r.admission.admits({"phone-1", false})) << "not admitted in this process either";
    EXPECT_EQ(r.admission.prompts().size(), 1u);
  }
  EXPECT_FALSE(r.admission.allow({"phone-1", false}).error);
  EXPECT_TRUE(r.admission.prompts().empty());
  EXPECT_TRUE(r.admission.admits({"phone-1", false}));
}

// A row waits settleUs after it appeared, moved up or its device came from another address; a device
// dialling again from its address on another port changes nothing.
TEST(DeviceAdmission, ARowWaitsOnlyWhenItMoved) {
  Rig r;
  auto settled = [&] {
    r.admission.settle();
    std::vector<bool> rows;
    for (const auto& p : r.admission.prompts()) rows.push_back(p.settled);
    return rows;
  };
  using Rows = std::vector<bool>;
  r.admission.asked(asking("A", false, "198.51.1.7:1"));
  r.admission.asked(asking("B", false, "198.51.2.7:1"));
  EXPECT_EQ(settled(), (Rows{false, false}));
  EXPECT_EQ(r.admission.nextSettleAtUs(), FakeClock::startUs + DeviceAdmission::settleUs);
  r.clock.advanceUs(DeviceAdmission::settleUs);
  EXPECT_EQ(settled(), (Rows{true, true}));
  EXPECT_EQ(r.admission.nextSettleAtUs(), std::nullopt);
  r.admission.asked(asking("B", false, "198.51.2.7:2"));
  EXPECT_EQ(settled(), (Rows{true, true}));
  r.admission.asked(asking("B", false, "198.51.3.7:2"));
  EXPECT_EQ(settled(), (Rows{true, false}));
  r.clock.advanceUs(DeviceAdmission::settleUs);
  r.admission.asked(asking("C", false, "198.51.4.7:1"));
  EXPECT_EQ(settled(), (Rows{true, true, false}));
  r.clock.advanceUs(DeviceAdmission::settleUs);
  EXPECT_EQ(r.admission.deny({"A", false}), DeviceAdmission::Denial::denied);
  EXPECT_EQ(settled(), (Rows{false, false}));
}

// A third device from a /24 where two already have rows waits for one, is counted, and comes to a row as
// the user answers; the devices waiting are bounded per block and in all, oldest first.
TEST(DeviceAdmission, DevicesOverTheRowsWaitAndComeToARowAsTheUserAnswers) {
  Rig r;
  for (int i = 0; i < 3; ++i) r.admission.asked(asking("home-" + std::to_string(i), false, "192.168.1." + std::to_string(10 + i) + ":1"));
  ASSERT_EQ(r.admission.prompts().size(), 2u);
  ASSERT_EQ(r.admission.waiting().size(), 1u);
  EXPECT_EQ(r.admission.waiting()[0].key, "home-2");
  EXPECT_FALSE(r.admission.allow({"home-0", false}).error);
  ASSERT_EQ(r.admission.prompts().size(), 2u);
  EXPECT_EQ(r.admission.prompts()[1].key, "home-2");
  EXPECT_FALSE(r.admission.prompts()[1].settled);
  EXPECT_TRUE(r.admission.waiting().empty());

  for (size_t i = 0; i < DeviceAdmission::waitingPerBlock + 3; ++i) {
    r.admission.asked(asking("flood-" + std::to_string(i), false, "10.0.0." + std::to_string(i) + ":1"));
  }
  EXPECT_EQ(r.admission.waiting().size(), DeviceAdmission::waitingPerBlock);
  EXPECT_EQ(r.admission.waiting().back().key, "flood-" + std::to_string(DeviceAdmission::waitingPerBlock + 2));
  for (size_t i = 0; i < DeviceAdmission::waitingKept; ++i) {
    r.admission.asked(asking("many-" + std::to_string(i), false, "10.1." + std::to_string(i) + ".1:1"));
  }
  EXPECT_EQ(r.admission.waiting().size(), DeviceAdmission::waitingKept);
}

// Lines about unknown devices are budgeted per address block: a stranger naming three new devices a
// second from each of three /24s leaves a line for the user's own device in its block.
TEST(DeviceAdmission, LinesAboutUnknownDevicesAreBudgetedPerAddressBlock) {
  Rig r;
  int strangerDevice = 0;
  for (int second = 0; second < 5; ++second) {
    for (int block = 0; block < 3; ++block) {
      for (int i = 0; i < 3; ++i) {
        r.admission.asked(asking("stranger-" + std::to_string(strangerDevice++), false,
                                 "10.0." + std::to_string(block) + ".5:" + std::to_string(4000 + i)));
      }
    }
    r.clock.advanceUs(1'000'000);
  }
  const auto users = r.admission.asked(asking("users-phone", false, "192.168.1.20:5000"));
  EXPECT_TRUE(users.firstAsk);
  EXPECT_TRUE(users.lineEnd) << "the user's block has its own budget";
  // A block's own budget holds its flood back.
  const auto more = r.admission.asked(asking("stranger-next", false, "10.0.0.5:1"));
  EXPECT_TRUE(more.firstAsk);
  EXPECT_FALSE(more.lineEnd);
}

TEST(DeviceAdmission, TheWatchNamesEveryRunningOrParkedSessionWhoseDeviceIsNoLongerAdmitted) {
  Rig r;
  r.admit("A", false);
  r.admit("B", true);
  EXPECT_FALSE(r.admission.watching());
  r.admission.sessionRunning(DeviceId{"A", false});
  r.admission.sessionEnded(/*parked=*/true);
  r.admission.sessionRunning(DeviceId{"B", true});
  EXPECT_EQ(r.admission.parked(), (DeviceId{"A", false}));
  auto nothing = r.admission.forgotten();
  EXPECT_FALSE(nothing.running || nothing.parked);

  ASSERT_TRUE(r.known->forget("A"));
  auto forgotten = r.admission.forgotten();
  EXPECT_EQ(forgotten.parked, (DeviceId{"A", false}));
  EXPECT_FALSE(forgotten.running);
  EXPECT_FALSE(r.admission.parked()) << "no longer watched";

  // A file the host does not believe forgets nobody.
  KnownDevices terminal(r.dir / "data" / "known-devices.json");
  ASSERT_TRUE(terminal.forget("B"));
  ASSERT_EQ(::chmod((r.dir / "data" / "known-devices.json").c_str(), 0644), 0);
  EXPECT_FALSE(r.admission.forgotten().running);
  ASSERT_EQ(::chmod((r.dir / "data" / "known-devices.json").c_str(), 0600), 0);
  EXPECT_EQ(r.admission.forgotten().running, (DeviceId{"B", true}));
  EXPECT_FALSE(r.admission.watching());
}

TEST(DeviceNames, NamesThatReadAlikeAreOneNameWhateverInvisibleOrLookAlikeCharactersTheyHold) {
  const std::string plain = nameAsRead("Ani's phone");
  EXPECT_EQ(plain, "ani's phone");
  for (const char* alike : {"Ani's\u200B phone", "Ani's\u2060 phone", "\uFEFFAni's phone", "An\u00ADi's phone",
                            "Ani's phone\uFE0F", "Ani's \U000E0001phone", "Ani's\u200D phone", "ANI'S  PHONE ",
                            "\u0410ni's phone", "Ani's ph\u043Ene", "Ani's \u0440hone", "\u0391ni's phone",
                            "Ani's ph\u03BFne", "Ani's\u00A0phone", "Ani's\u2003phone"}) {
    EXPECT_EQ(nameAsRead(alike), plain) << alike;
  }
  for (const char* other : {"Ani's phones", "Anis phone", "Ani's \u0444hone", "Ani's phone 2"}) {
    EXPECT_NE(nameAsRead(other), plain) << other;
  }
  EXPECT_EQ(nameAsRead(std::string("a\xff" "b")), nameAsRead(std::string("A\xff" "B"))) << "bytes that are no UTF-8";
}

TEST(DevicesFile, ANumberJsonCannotHoldIsNoListOfDevicesWithItsReasonAndAFileOfTooManyEntriesIsRefused) {
  const std::string huge = R"({"devices":[{"key":"phone","kind":"deviceId","allowedAt":1e999}]})";
  const auto read = parseDevicesFile(ByteView(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()), "k.json");
  ASSERT_TRUE(read.refusal);
  EXPECT_NE(read.refusal->find("k.json is not a list of devices ("), std::string::npos) << *read.refusal;
  EXPECT_NE(read.refusal->find("number overflow"), std::string::npos) << *read.refusal;
  EXPECT_TRUE(read.devices.empty());

  // Many entries of one device: the first of each key and kind counts.
  std::string many = R"({"devices":[)";
  for (int i = 0; i < 4000; ++i) many += std::string(i ? "," : "") + R"({"key":"d)" + std::to_string(i % 3) + R"("})";
  many += "]}";
  const auto deduped = parseDevicesFile(ByteView(reinterpret_cast<const uint8_t*>(many.data()), many.size()), "k.json");
  EXPECT_FALSE(deduped.refusal);
  EXPECT_EQ(deduped.devices.size(), 3u);

  std::string tooMany = R"({"devices":[)";
  for (int i = 0; i < 5000; ++i) tooMany += std::string(i ? "," : "") + R"({"key":"d)" + std::to_string(i) + R"("})";
  tooMany += "]}";
  const auto refused = parseDevicesFile(ByteView(reinterpret_cast<const uint8_t*>(tooMany.data()), tooMany.size()), "k.json");
  ASSERT_TRUE(refused.refusal);
  EXPECT_NE(refused.refusal->find("5000 entries"), std::string::npos) << *refused.refusal;
}

// A device accepted every half hour keeps its address written: the file is rewritten by the time of its
// last write, not of the last acceptance.
TEST(AdmittedAddressesWrites, AnAddressAcceptedOftenIsWrittenAgainOnceTheFileIsOld) {
  testkit::TempDir dir;
  const auto file = dir / "data" / AdmittedAddresses::fileName;
  uint64_t nowS = 1'800'000'000;
  AdmittedAddresses admitted(8, [&nowS] { return nowS; });
  admitted.keepIn(file, [](const std::string&) {});
  admitted.noteAccepted("192.0.2.5:5000");
  for (int i = 0; i < 4; ++i) {
    nowS += 1800;
    admitted.noteAccepted("192.0.2.5:5000");
  }
  auto bytes = readWholeFile(file);
  ASSERT_TRUE(bytes);
  const auto decoded = decodeAdmittedAddresses(ByteView(bytes->data(), bytes->size()), 8);
  ASSERT_EQ(decoded.oldestFirst.size(), 1u);
  EXPECT_GE(decoded.oldestFirst[0].acceptedAtS + AdmittedAddresses::rewriteAfterS, nowS);
}

TEST(WaitingDevicesFileTest, WritesOnlyWhenTheDevicesOrTheirPathsChangeAndReadsBack) {
  testkit::TempDir dir;
  const auto path = dir / "data" / WaitingDevicesFile::fileName;
  WaitingDevicesFile file(path);
  DevicePrompt p;
  p.key = "phone-1";
  p.name = "Ani's phone";
  p.platform = "iPhone";
  p.peer = "192.168.1.20:5000";
  p.askedAtUs = 5'000'000;
  file.write({p}, {}, 65'000'000);
  ASSERT_TRUE(file.drain(5000ms));
  EXPECT_FALSE(file.takeError());
  auto bytes = readWholeFile(path);
  ASSERT_TRUE(bytes);
  auto read = WaitingDevicesFile::parse(ByteView(bytes->data(), bytes->size()));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].key, "phone-1");
  EXPECT_EQ(read[0].peer, "192.168.1.20:5000");
  EXPECT_NEAR(double(read[0].askedAtUnix), double(std::time(nullptr) - 60), 5.0);
  ::unlink(path.c_str());
  p.asks = 7;
  file.write({p}, {}, 66'000'000);
  ASSERT_TRUE(file.drain(5000ms));
  EXPECT_FALSE(std::filesystem::exists(path)) << "another ask writes nothing";
  EXPECT_TRUE(WaitingDevicesFile::parse(ByteView(reinterpret_cast<const uint8_t*>("{\"waiting\":[1e999]}"), 19)).empty());
}

}  // namespace
}  // namespace tavlo
