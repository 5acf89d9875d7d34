// The devices' file against what a user's disk can hold: in every state the host cannot believe, the
// running host says what is wrong and what to do (once per change, in the log and for the Network pane)
// and the built tavlo-host's device commands write nothing over it; two commands at once both land; a
// name-only admission and a device ID of the same text are two different devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/controller/host_controller.hpp"
#include "host/controller/known_devices.hpp"
#include "host/controller/known_devices_file.hpp"
#include "platform/runtime/json_value.hpp"
#include "tests/host/controller/controller_test_kit.hpp"
#include "tests/testkit/child_process.hpp"
#include "tests/testkit/temp_dir.hpp"

namespace tavlo {
namespace {

namespace fs = std::filesystem;

constexpr const char* refusedLine = "⚠️ urządzenia: nie ufam plikowi znanych urządzeń, żadne urządzenie nie wejdzie — ";
constexpr const char* mendedLine = "✅ urządzenia: plik znanych urządzeń znów jest w porządku";

// A home whose data folder ($XDG_DATA_HOME/tavlo) holds the devices' file.
struct Home {
  testkit::TempDir dir;
  fs::path folder() const { return dir.path() / "data" / "tavlo"; }
  fs::path file() const { return folder() / "known-devices.json"; }

  // The built program's device command in this home.
  testkit::ToolResult command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TAVLO_HOST_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::runTool(argv, testkit::environmentWith({"XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                                            "HOME=" + dir.path().string()}));
  }
  std::string content() const { return testkit::readTextFile(file()); }
  void write(const std::string& text) const {
    std::ofstream(file(), std::ios::trunc) << text;
    ::chmod(file().c_str(), 0600);
  }
};

std::string entry(const std::string& key, int64_t allowedAt, const std::string& extra = "") {
  return R"({"key": ")" + key + R"(", "allowedAt": )" + std::to_string(allowedAt) + extra + "}";
}

std::string devicesJson(const std::vector<std::string>& entries) {
  std::string text = R"({"devices": [)";
  for (size_t i = 0; i < entries.size(); ++i) text += (i ? ", " : "") + entries[i];
  return text + "]}";
}

// A controller that listens, with its known devices in `home`'s file.
struct HostOnFile : controllertest::DevicesRig {
  explicit HostOnFile(const Home& home) : DevicesRig(/*prompts=*/false, home.file()) {}
  using DevicesRig::hello;
  bool hello(const std::string& key, bool byName = false) {
    vela::DeviceAsking a;
    a.clientKey = key;
    a.deviceName = "Studio";
    a.byName = byName;
    a.peer = "192.168.1.20:50000";
    return hello(a);
  }
};

struct OddState {
  const char* what;
  std::function<void(const Home&)> make;   // from a good file holding device "admitted"
  std::function<void(const Home&)> mend;   // what the user does when told
  const char* told;                        // in the reason, which says what to do
};

// Each state the host does not believe: the admitted device is refused with one line that says what to
// fix, the Network pane's trouble says the same, no command writes over the file (exit 8 and the reason),
// and once the user mends it as told the device gets in again with a line that says so.
TEST(KnownDevicesFile, EveryStateTheHostDoesNotBelieveIsSaidOnceAndNoCommandWritesOverIt) {
  const std::vector<OddState> states{
      {"open to others", [](const Home& h) { ::chmod(h.file().c_str(), 0644); },
       [](const Home& h) { ::chmod(h.file().c_str(), 0600); }, "chmod 600 "},
      {"a folder open to others", [](const Home& h) { ::chmod(h.folder().c_str(), 0755); },
       [](const Home& h) { ::chmod(h.folder().c_str(), 0700); }, "chmod 700 "},
      {"a symbolic link",
       [](const Home& h) {
         fs::rename(h.file(), h.folder() / "elsewhere.json");
         fs::create_symlink(h.folder() / "elsewhere.json", h.file());
       },
       [](const Home& h) {
         fs::remove(h.file());
         fs::rename(h.folder() / "elsewhere.json", h.file());
       },
       "is a symbolic link"},
      {"another owner", [](const Home& h) { ASSERT_EQ(::chown(h.file().c_str(), 4321, 4321), 0); },
       [](const Home& h) { ASSERT_EQ(::chown(h.file().c_str(), ::geteuid(), ::getegid()), 0); },
       "belongs to uid 4321"},
      {"over 1 MiB", [](const Home& h) { h.write(h.content() + std::string(1 << 20, ' ')); },
       [](const Home& h) { h.write(devicesJson({entry("admitted", 100)})); }, "1 MiB"},
      {"not JSON", [](const Home& h) { h.write(R"({"devices": [{"key": "admitted")"); },
       [](const Home& h) { h.write(devicesJson({entry("admitted", 100)})); }, "is not JSON (at byte"},
      {"an entry without a key", [](const Home& h) { h.write(devicesJson({entry("admitted", 100), R"({"name": 1})"})); },
       [](const Home& h) { h.write(devicesJson({entry("admitted", 100)})); }, "entry 2 has no key"},
  };
  for (const OddState& state : states) {
    SCOPED_TRACE(state.what);
    Home home;
    fs::create_directories(home.folder());
    ::chmod(home.folder().c_str(), 0700);
    home.write(devicesJson({entry("admitted", 100), entry("other", 200)}));
    HostOnFile host(home);
    ASSERT_TRUE(host.hello("admitted")) << host.log();
    state.make(home);

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(host.hello("admitted"));
    EXPECT_EQ(host.linesWith(refusedLine), 1u) << host.log();
    EXPECT_EQ(host.linesWith(state.told), 1u) << host.log();
    ASSERT_TRUE(host.controller->knownDevicesTrouble.get().has_value());
    EXPECT_NE(host.controller->knownDevicesTrouble.get()->find(state.told), std::string::npos)
        << *host.controller->knownDevicesTrouble.get();

    // The file as it is: still there after every command, which says why it left it alone.
    struct stat before{};
    ::lstat(home.file().c_str(), &before);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--allow-device", "new-one"}, {"--forget-device", "other"}, {"--list-devices"}}) {
      const testkit::ToolResult result = home.command(args);
      EXPECT_EQ(result.exitCode, 8) << args[0] << ": " << result.output;
      EXPECT_NE(result.output.find(state.told), std::string::npos) << args[0] << ": " << result.output;
    }
    struct stat after{};
    ::lstat(home.file().c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
    EXPECT_EQ(after.st_size, before.st_size);

    state.mend(home);
    EXPECT_TRUE(host.hello("admitted")) << host.log();
    EXPECT_EQ(host.linesWith(mendedLine), 1u) << host.log();
    EXPECT_FALSE(host.controller->knownDevicesTrouble.get().has_value());
  }
}

// A file of 1,000 entries (written by hand or by a script gone wrong) keeps the 64 allowed most recently,
// as the cap does, and says so; the next change writes those 64 and the note goes.
TEST(KnownDevicesFile, AFileOfAThousandEntriesKeepsTheNewestWithinTheCapAndSaysSo) {
  Home home;
  fs::create_directories(home.folder());
  ::chmod(home.folder().c_str(), 0700);
  std::vector<std::string> entries;
  for (int i = 0; i < 1000; ++i) entries.push_back(entry("d" + std::to_string(i), 1000 + (i * 7919) % 1000));
  home.write(devicesJson(entries));
  HostOnFile host(home);
  // d0 has time 1000, the oldest; the newest 64 have times 1936..1999.
  EXPECT_FALSE(host.hello("d0"));
  int newest = 0;  // the entry of time 1999
  while ((newest * 7919) % 1000 != 999) ++newest;
  EXPECT_TRUE(host.hello("d" + std::to_string(newest))) << host.log();
  EXPECT_EQ(host.known->list().size(), KnownDevices::maxDevices);
  EXPECT_EQ(host.linesWith("plik znanych urządzeń ma 936 wpisów ponad 64 — wpuszczam 64 przyjętych najpóźniej"), 1u)
      << host.log();
  EXPECT_NE(host.controller->knownDevicesTrouble.get().value_or("").find("936 more than 64"), std::string::npos);

  const testkit::ToolResult allowed = home.command({"--allow-device", "fresh"});
  ASSERT_EQ(allowed.exitCode, 0) << allowed.output;
  EXPECT_NE(allowed.output.find("held 936 devices more than 64"), std::string::npos) << allowed.output;
  const JsonValue written = JsonValue::parse(home.content());
  EXPECT_EQ(written["devices"].size(), KnownDevices::maxDevices);
  EXPECT_TRUE(host.hello("fresh"));
  EXPECT_EQ(host.linesWith(mendedLine), 1u) << host.log();
}

// Two device commands at once: each reads the file under the other's lock, so neither change is lost
// (a forgotten device never comes back, an allowed one is always there).
TEST(KnownDevicesFile, TwoCommandsAtOnceBothLand) {
  Home home;
  ASSERT_EQ(home.command({"--allow-device", "old-0"}).exitCode, 0);
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    const std::string old = "old-" + std::to_string(round);
    const std::string fresh = "old-" + std::to_string(round + 1);
    testkit::ToolResult forgot, allowed;
    std::thread forgetting([&] { forgot = home.command({"--forget-device", old}); });
    std::thread allowing([&] { allowed = home.command({"--allow-device", fresh}); });
    forgetting.join();
    allowing.join();
    ASSERT_EQ(forgot.exitCode, 0) << forgot.output;
    ASSERT_EQ(allowed.exitCode, 0) << allowed.output;
    KnownDevices file(home.file());
    lost += file.contains(old, false) || !file.contains(fresh, false);
  }
  EXPECT_EQ(lost, 0) << "rounds of 100 that lost a change";
}

// While a command holds the file's lock the running host still reads the file (it never waits for the
// lock), and a change of its own gives up at once and says why instead of holding its thread.
TEST(KnownDevicesFile, TheHostReadsThroughACommandsLockAndItsOwnChangeDoesNotWaitForIt) {
  Home home;
  ASSERT_EQ(home.command({"--allow-device", "admitted"}).exitCode, 0);
  HostOnFile host(home);
  DevicesFileLock held = DevicesFileLock::take(home.file(), /*wait=*/true);
  ASSERT_FALSE(held.error()) << *held.error();
  EXPECT_TRUE(host.hello("admitted"));
  host.controller->forgetDevice("admitted");
  EXPECT_EQ(host.linesWith("⚠️ urządzenia: nie zapisano — a tavlo-host command is changing"), 1u) << host.log();
  EXPECT_TRUE(host.hello("admitted")) << "nothing was changed";
}

// A device allowed by name (a client that sends no ID) and a device whose ID is that text are two
// devices: neither admission lets the other in. Entries an earlier build wrote keep what they meant.
TEST(KnownDevicesFile, ANameOnlyAdmissionNeverAdmitsADeviceIdOfTheSameText) {
  Home home;
  const testkit::ToolResult byName = home.command({"--allow-device-by-name", "iPad-Studio"});
  ASSERT_EQ(byName.exitCode, 0) << byName.output;
  {
    HostOnFile host(home);
    EXPECT_TRUE(host.hello("iPad-Studio", /*byName=*/true));
    EXPECT_FALSE(host.hello("iPad-Studio", /*byName=*/false)) << "a Mac whose deviceId is that text";
    // The log proposes the command of the kind the device is.
    EXPECT_FALSE(host.hello("iPad-Kitchen", /*byName=*/true));
    EXPECT_EQ(host.linesWith("przyjmij je: tavlo-host --allow-device-by-name 'iPad-Kitchen'"), 1u) << host.log();
  }
  const testkit::ToolResult byId = home.command({"--allow-device", "iPad-Studio"});
  ASSERT_EQ(byId.exitCode, 0) << byId.output;
  const testkit::ToolResult listed = home.command({"--list-devices"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.output.find("iPad-Studio\t-\t-\tallowed "), std::string::npos) << listed.output;
  EXPECT_EQ(std::count(listed.output.begin(), listed.output.end(), '\n'), 2) << listed.output;
  EXPECT_EQ(listed.output.find("(no device ID: known by name only)"),
            listed.output.rfind("(no device ID: known by name only)"))
      << "one of the two is marked\n" << listed.output;

  // An earlier build's file: "byName" alone, and a name-only key typed from a terminal as its log proposed.
  home.write(devicesJson({entry("mac-Office", 1, R"(, "byName": false, "platform": "")"),
                          entry("7F3A0E2C-0000-4000-8000-000000000001", 2, R"(, "byName": false, "platform": "Mac")"),
                          entry("iPhone-Pocket", 3, R"(, "byName": true, "platform": "iPhone")")}));
  HostOnFile host(home);
  EXPECT_TRUE(host.hello("mac-Office", true));
  EXPECT_FALSE(host.hello("mac-Office", false));
  EXPECT_TRUE(host.hello("7F3A0E2C-0000-4000-8000-000000000001", false));
  EXPECT_TRUE(host.hello("iPhone-Pocket", true));
  EXPECT_FALSE(host.hello("iPhone-Pocket", false));
}

// A key or name typed from a terminal as a client sent it is listed with its separators and direction
// marks escaped, as the host's lines show them, and no control character breaks the columns.
TEST(KnownDevicesFile, ListedKeysAndNamesShowSeparatorsAndDirectionMarksEscaped) {
  Home home;
  ASSERT_EQ(home.command({"--allow-device", "\u202EdI-eciveD"}).exitCode, 0);
  ASSERT_EQ(home.command({"--allow-device-by-name", "iPad-Ani\u2028s\tiPad"}).exitCode, 0);
  const testkit::ToolResult listed = home.command({"--list-devices"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.output.find("\\u202EdI-eciveD\t-\t-\tallowed "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("iPad-Ani\\u2028s?iPad\t-\t-\tallowed "), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("\u202E"), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("\u2028"), std::string::npos) << listed.output;
}

}  // namespace
}  // namespace tavlo
