// The GNOME clipboard through mutter, between pasteboards on connections of their own (as programs of
// the desktop): what one writes the other reads, with our marker; a change by the other is counted,
// its own write is not counted twice, and the owner found as a session opens is no change; a promised
// file list is made when first asked; an item past the read bound is dropped. A pasteboard holds
// mutter's session (the one GNOME's sharing indicator shows) only between holdSession and
// releaseSession, and holds a new one after mutter closed it. Nothing waits on mutter or on a pasting
// application that stopped reading: not a write, not a later paste, not the end.
#include "platform/gnome/mutter_pasteboard.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "tests/testkit/headless_mutter.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 5s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

class MutterPasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mutter_.start()) << mutter_.failureText();
    mutter_.applyToThisProcess();
    a_ = heldPasteboard();
    ASSERT_TRUE(a_) << mutter_.logs();
    b_ = heldPasteboard();
    ASSERT_TRUE(b_);
  }

  std::unique_ptr<MutterPasteboard> openPasteboard(std::shared_ptr<BusConnection>* connection = nullptr) {
    std::string error;
    auto bus = BusConnection::openSession(&error);
    EXPECT_TRUE(bus) << error;
    if (connection) *connection = bus;
    auto pasteboard = MutterPasteboard::open(bus, &error, [this](const std::string& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
    EXPECT_TRUE(pasteboard) << error;
    return pasteboard;
  }

  std::unique_ptr<MutterPasteboard> heldPasteboard() {
    auto pasteboard = openPasteboard();
    if (!pasteboard) return nullptr;
    pasteboard->holdSession();
    return eventually([&] { return pasteboard->sessionOpen(); }) ? std::move(pasteboard) : nullptr;
  }

  // Mutter's remote-desktop sessions now (every one shows in GNOME's sharing indicator).
  std::vector<std::string> sessions() const {
    const auto listing = mutter_.run({"gdbus", "introspect", "--session", "--dest", "org.gnome.Mutter.RemoteDesktop",
                                      "--object-path", "/org/gnome/Mutter/RemoteDesktop/Session"});
    std::vector<std::string> found;
    static const std::regex node(R"(node (\w+))");
    for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), node), end; it != end; ++it) {
      found.push_back("/org/gnome/Mutter/RemoteDesktop/Session/" + (*it)[1].str());
    }
    return found;
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(linesMutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Whether `reader` now reads `text` from the clipboard.
  static bool reads(MutterPasteboard& reader, const std::string& text) {
    return eventually([&] { return reader.text() == std::optional<std::string>(text); });
  }

  testkit::HeadlessMutter mutter_;
  std::unique_ptr<MutterPasteboard> a_, b_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(MutterPasteboardTest, WhatOneWritesTheOtherReadsWithTheMarkerAndChangesAreCounted) {
  const int64_t before = b_->changeCount();
  PasteboardContent text;
  text.text = "zażółć gęślą jaźń";
  const int64_t written = a_->write(text);
  EXPECT_EQ(written, a_->changeCount());
  ASSERT_TRUE(eventually([&] { return b_->changeCount() > before && b_->hasOwnMarker(); })) << mutter_.logs();
  EXPECT_EQ(b_->text(), std::optional<std::string>("zażółć gęślą jaźń"));
  EXPECT_FALSE(b_->png());  // not offered
  EXPECT_TRUE(a_->hasOwnMarker());
  EXPECT_EQ(a_->changeCount(), written);  // mutter's report of our own write is not a second change

  const int64_t aBefore = a_->changeCount();
  const Bytes png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
  PasteboardContent image;
  image.png = png;
  b_->write(image);
  ASSERT_TRUE(eventually([&] { return a_->changeCount() > aBefore; }));
  EXPECT_EQ(a_->png(), std::optional<Bytes>(png));
  EXPECT_FALSE(a_->text());

  // A pasteboard whose session opens now finds b's image there: what the clipboard held is no change,
  // and b's next copy is one.
  auto late = heldPasteboard();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->settle(5s));
  EXPECT_EQ(late->png(), std::optional<Bytes>(png));
  EXPECT_EQ(late->changeCount(), 0);
  PasteboardContent again;
  again.text = "druga";
  b_->write(again);
  EXPECT_TRUE(eventually([&] { return late->changeCount() == 1; })) << late->changeCount();
}

TEST_F(MutterPasteboardTest, APromisedFileListIsMadeWhenFirstAskedAndOversizedItemsAreDropped) {
  std::atomic<int> fulfilled{0};
  auto promise = std::make_shared<PasteboardFilePromise>();
  promise->name = "raport.pdf";
  promise->fulfil = [&]() -> std::optional<std::filesystem::path> {
    ++fulfilled;
    return std::filesystem::path("/tmp/tavlo promised/raport.pdf");
  };
  const int64_t before = b_->changeCount();
  PasteboardContent promised;
  promised.promise = promise;
  a_->write(promised);
  ASSERT_TRUE(eventually([&] { return b_->changeCount() > before; }));
  EXPECT_EQ(fulfilled.load(), 0);  // nobody asked yet
  EXPECT_EQ(b_->files(), std::vector<std::filesystem::path>{"/tmp/tavlo promised/raport.pdf"});
  EXPECT_EQ(b_->files(), std::vector<std::filesystem::path>{"/tmp/tavlo promised/raport.pdf"});
  EXPECT_EQ(fulfilled.load(), 1);  // made once

  const int64_t again = b_->changeCount();
  PasteboardContent huge;
  huge.png = Bytes(Pasteboard::maxItemBytes + 1, 0x42);
  a_->write(huge);
  ASSERT_TRUE(eventually([&] { return b_->changeCount() > again; }));
  EXPECT_FALSE(b_->png());
  EXPECT_TRUE(logged("image/png"));
}

// GNOME's sharing indicator shows every session of mutter's: the clipboard's exists only while held.
// Mutter closes it on a lock, the idle shield or the user's "Stop" (here: the session stopped on its own
// connection, as mutter does then), and the next hold (the next client session) has the clipboard again.
TEST_F(MutterPasteboardTest, TheSessionExistsOnlyWhileHeldAndAClosedOneIsOpenedAnewAtTheNextHold) {
  const auto others = sessions();
  std::shared_ptr<BusConnection> bus;
  auto pasteboard = openPasteboard(&bus);
  ASSERT_TRUE(pasteboard);
  ASSERT_TRUE(pasteboard->settle(5s));
  EXPECT_EQ(sessions(), others) << "no session before a client streams";

  pasteboard->holdSession();
  ASSERT_TRUE(eventually([&] { return pasteboard->sessionOpen(); })) << mutter_.logs();
  auto held = sessions();
  ASSERT_EQ(held.size(), others.size() + 1);
  std::string own;
  for (const auto& path : held) {
    if (std::find(others.begin(), others.end(), path) == others.end()) own = path;
  }
  PasteboardContent first;
  first.text = "przed blokadą";
  pasteboard->write(first);
  EXPECT_TRUE(reads(*b_, "przed blokadą"));

  std::string error;
  ASSERT_TRUE(bus->call({"org.gnome.Mutter.RemoteDesktop", own, "org.gnome.Mutter.RemoteDesktop.Session", "Stop"}, {},
                        &error))
      << error;
  EXPECT_TRUE(eventually([&] { return !pasteboard->sessionOpen(); }));
  EXPECT_TRUE(eventually([&] { return logged("mutter zamknął sesję schowka"); }));
  EXPECT_EQ(sessions(), others);

  // The client's session ends with it, the next one holds the clipboard again.
  pasteboard->releaseSession();
  pasteboard->holdSession();
  ASSERT_TRUE(eventually([&] { return pasteboard->sessionOpen(); })) << mutter_.logs();
  EXPECT_EQ(sessions().size(), others.size() + 1);
  PasteboardContent second;
  second.text = "po odblokowaniu";
  pasteboard->write(second);
  EXPECT_TRUE(reads(*b_, "po odblokowaniu"));

  pasteboard->releaseSession();
  ASSERT_TRUE(pasteboard->settle(5s));
  EXPECT_FALSE(pasteboard->sessionOpen());
  EXPECT_EQ(sessions(), others) << "the session goes with the client's";
  EXPECT_TRUE(reads(*b_, "po odblokowaniu")) << "mutter keeps a copy of the text for the desktop";
}

// A pasting application that takes its pipe and never reads (here a desktop program that asked mutter
// for the image and does not read it) holds up neither a later paste nor the pasteboard's end; a write
// does not wait for mutter's answer.
TEST_F(MutterPasteboardTest, NeitherAStalledPasteNorASilentMutterHoldsUpAWriteALaterPasteOrTheEnd) {
  PasteboardContent content;
  content.text = "tekst obok obrazu";
  content.png = Bytes(8 << 20, 0x42);  // far more than mutter's pipes hold
  a_->write(content);
  ASSERT_TRUE(eventually([&] { return b_->hasOwnMarker(); }));

  // The stalled application: a session of its own, asking for the image and never reading its pipe.
  std::string error;
  auto stalledBus = BusConnection::openSession(&error);
  auto stalled = MutterRemoteSession::create(stalledBus, &error);
  ASSERT_TRUE(stalled && stalled->start(5s, &error)) << error;
  const BusCall enable{"org.gnome.Mutter.RemoteDesktop", stalled->remoteDesktopPath(),
                       "org.gnome.Mutter.RemoteDesktop.Session", "EnableClipboard"};
  ASSERT_TRUE(stalledBus->call(enable, [](BusWriter& w) { w.options({}); }, &error)) << error;
  BusCall read = enable;
  read.method = "SelectionRead";
  auto pipe = stalledBus->call(read, [](BusWriter& w) { w.text("image/png"); }, &error);
  ASSERT_TRUE(pipe && !pipe->empty()) << error;
  const int stalledFd = static_cast<int>(pipe->front().integer);
  // Should the end wait for it after all, the reader gives up at last, so that the test ends.
  std::atomic<bool> released{false};
  std::thread lastResort([&] {
    for (int i = 0; i < 600 && !released; ++i) std::this_thread::sleep_for(50ms);
    ::close(stalledFd);
  });

  EXPECT_EQ(b_->text(), std::optional<std::string>("tekst obok obrazu")) << "a later paste is served";

  // A write while mutter does not answer at all returns at once, and reaches the clipboard once mutter
  // answers again.
  const auto owner = mutter_.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                   "string:org.gnome.Mutter.RemoteDesktop"});
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(owner.output, pid, std::regex(R"(uint32 (\d+))"))) << owner.output;
  const pid_t mutterPid = std::stoi(pid[1].str());
  ASSERT_EQ(::kill(mutterPid, SIGSTOP), 0);
  PasteboardContent later;
  later.text = "gdy mutter milczy";
  const auto writeStart = std::chrono::steady_clock::now();
  a_->write(later);
  const auto writeTook = std::chrono::steady_clock::now() - writeStart;
  ASSERT_EQ(::kill(mutterPid, SIGCONT), 0);
  EXPECT_LT(writeTook, 1s) << "the write waited for mutter";
  EXPECT_TRUE(reads(*b_, "gdy mutter milczy"));

  const auto endStart = std::chrono::steady_clock::now();
  a_.reset();
  const auto endTook = std::chrono::steady_clock::now() - endStart;
  released = true;
  lastResort.join();
  EXPECT_LT(endTook, 5s) << "the end waited for the stalled application";
  EXPECT_FALSE(logged("nie przyjął")) << "mutter's late answers are no failure";
}

}  // namespace
}  // namespace tavlo
