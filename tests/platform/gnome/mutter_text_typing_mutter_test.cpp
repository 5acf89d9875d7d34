// Text typed through mutter's remote desktop on a Polish layout (mutter reads it from a stand-in
// org.freedesktop.locale1 at its start) reaches a Wayland client character for character: the third
// and fourth levels (AltGr, Shift with AltGr) arrive as themselves, not as their base key, and a
// character the layout lacks is left out, never replaced by another. weston-eventdemo logs each key it
// receives with the keysym its own keymap state gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/gnome/mutter_event_poster.hpp"
#include "platform/gnome/wayland_keymap_watch.hpp"
#include "tests/testkit/fake_desktop_bus.hpp"
#include "tests/testkit/headless_mutter.hpp"
#include "tests/testkit/temp_dir.hpp"
#include "tests/testkit/weston_event_log.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class MutterTextTypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(systemBus_.start(home_.path(), "system-bus")) << systemBus_.failureText();
    ASSERT_TRUE(locale_.start(systemBus_.address()));
    mutter_.addEnvironment({"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_.address()});
    ASSERT_TRUE(mutter_.start()) << mutter_.failureText();
    mutter_.applyToThisProcess();
    std::string error;
    bus_ = BusConnection::openSession(&error);
    ASSERT_TRUE(bus_) << error;
    displays_ = MutterDisplaySystem::open({bus_, frames_, {}, {}}, &error);
    ASSERT_TRUE(displays_) << error;
    keymap_ = WaylandKeymapWatch::open(mutter_.waylandDisplay(), {}, &error);
    ASSERT_TRUE(keymap_) << error;
    poster_ = std::make_shared<MutterEventPoster>(displays_, frames_, bus_, keymap_);
  }

  testkit::TempDir home_;
  testkit::PrivateBus systemBus_;
  testkit::FakeLocale locale_{"pl"};
  testkit::HeadlessMutter mutter_;
  std::shared_ptr<BusConnection> bus_;
  std::shared_ptr<ScreenCastFrames> frames_ = std::make_shared<ScreenCastFrames>();
  std::shared_ptr<MutterDisplaySystem> displays_;
  std::shared_ptr<WaylandKeymapWatch> keymap_;
  std::shared_ptr<MutterEventPoster> poster_;
};

TEST_F(MutterTextTypingTest, ThirdAndFourthLevelCharactersArriveAsThemselvesAndAMissingOneIsLeftOut) {
  const auto id = displays_->createVirtualDisplay({"Tavlo Display"});
  ASSERT_TRUE(id) << mutter_.logs();
  ASSERT_TRUE(displays_->applySettings(*id, {false, 1280, 720})) << mutter_.logs();
  const auto rect = poster_->displayBounds(*id);
  ASSERT_TRUE(rect);
  testkit::ChildProcess client;
  ASSERT_TRUE(mutter_.startClient(client,
                                  {"stdbuf", "-oL", "weston-eventdemo", "--log-key", "-b", "--width=1280",
                                   "--height=720"},
                                  "eventdemo.log"));
  // A click gives the window the keyboard once it is mapped: the a key is pressed until it arrives.
  const ScreenPoint middle{rect->x + 640, rect->y + 360};
  ASSERT_TRUE(eventually([&] {
    poster_->post(SystemEvent::mouse(SystemEventType::leftMouseDown, middle, 0, *id));
    poster_->post(SystemEvent::mouse(SystemEventType::leftMouseUp, middle, 0, *id));
    poster_->post(SystemEvent::keyboard(0, 0x04, true));
    poster_->post(SystemEvent::keyboard(0, 0x04, false));
    poster_->flush();
    return testkit::westonPressedCharacters(client.log()).find(U'a') != std::u32string::npos;
  })) << client.log() << mutter_.logs();

  // A headless mutter's seat has a keyboard (and so a keymap for clients) since the session's virtual
  // one pressed a key.
  ASSERT_TRUE(keymap_->waitForKeymap(10s));
  EXPECT_EQ(keymap_->current().keys->layoutsText(), "Polish") << mutter_.logs();
  SystemEvent text = SystemEvent::keyboard(0, 0, true);
  // Ł and ź are Shift+AltGr and AltGr; the emoji is on no key of the layout. Every a came before.
  text.unicodeString = u"Łódź x\U0001F600y";
  poster_->post(text);
  poster_->flush();
  EXPECT_TRUE(eventually([&] { return testkit::westonPressedCharacters(client.log()).ends_with(U"Łódź xy"); }))
      << testkit::codePointsText(testkit::westonPressedCharacters(client.log())) << "\n" << client.log();
}

}  // namespace
}  // namespace tavlo
