// Text typed through the keys of the session's keymap: each character's key and the modifier keys of
// its level (Shift, AltGr) on the layouts the system ships, a character a layout lacks reported missing,
// never another one in its place, several layouts with the active one unknown, and keymap text that
// does not hold a usable keymap refused.
#include "platform/gnome/xkb_text_keys.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

namespace tavlo {
namespace {

// Evdev codes of the keys the expectations name.
constexpr uint32_t kLeftShift = 42, kRightAlt = 100;
constexpr uint32_t kKey2 = 3, kKeyA = 30, kKeyL = 38, kKeyZ = 44, kKeyEnter = 28;

std::shared_ptr<const XkbTextKeys> keymapOf(const std::string& layouts) {
  std::string error;
  auto keys = XkbTextKeys::fromNames(layouts, {}, &error);
  EXPECT_TRUE(keys) << error;
  return keys;
}

TEST(XkbTextKeys, APolishLayoutTypesItsThirdAndFourthLevelsWithAltGrAndShift) {
  auto polish = keymapOf("pl");
  ASSERT_TRUE(polish);
  ASSERT_EQ(polish->layouts(), 1u);
  EXPECT_EQ(polish->chordIn(U'a', 0), (KeyChord{kKeyA, {}}));
  EXPECT_EQ(polish->chordIn(U'A', 0), (KeyChord{kKeyA, {kLeftShift}}));
  EXPECT_EQ(polish->chordIn(U'@', 0), (KeyChord{kKey2, {kLeftShift}}));
  // ł and ż are AltGr's (the third level); Ł is Shift with AltGr (the fourth), which mutter's keysym
  // typing sent as a plain l.
  EXPECT_EQ(polish->chordIn(U'ł', 0), (KeyChord{kKeyL, {kRightAlt}}));
  EXPECT_EQ(polish->chordIn(U'Ł', 0), (KeyChord{kKeyL, {kLeftShift, kRightAlt}}));
  EXPECT_EQ(polish->chordIn(U'ż', 0), (KeyChord{kKeyZ, {kRightAlt}}));
  // A line break is the Return key.
  EXPECT_EQ(polish->chordIn(U'\n', 0), (KeyChord{kKeyEnter, {}}));
  // With one layout, that is the active one.
  const TypingStep step = polish->stepFor(U'Ł', std::nullopt);
  EXPECT_EQ(step.kind, TypingStep::Kind::chord);
  EXPECT_EQ(step.chord, (KeyChord{kKeyL, {kLeftShift, kRightAlt}}));
}

TEST(XkbTextKeys, ACharacterTheLayoutLacksIsMissingNotReplaced) {
  auto us = keymapOf("us");
  ASSERT_TRUE(us);
  // The US layout's AltGr is a plain Alt: its third level cannot be reached, and ł is on no key.
  EXPECT_FALSE(us->chordIn(U'ł', 0));
  EXPECT_EQ(us->stepFor(U'ł', 0).kind, TypingStep::Kind::missing);
  EXPECT_EQ(us->stepFor(U'😀', std::nullopt).kind, TypingStep::Kind::missing);
  EXPECT_EQ(us->stepFor(U'@', std::nullopt).chord, (KeyChord{kKey2, {kLeftShift}}));
  // A layout index the keymap does not have is an unknown one.
  EXPECT_EQ(us->stepFor(U'a', 3).chord, (KeyChord{kKeyA, {}}));
}

TEST(XkbTextKeys, WithSeveralLayoutsAndTheActiveOneUnknownOnlyWhatTypesTheSameEverywhereIsPressed) {
  auto both = keymapOf("us,pl");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->layouts(), 2u);
  // a is the same key on both.
  EXPECT_EQ(both->stepFor(U'a', std::nullopt).chord, (KeyChord{kKeyA, {}}));
  // ł is Polish AltGr: on the US layout the same keys type an Alt-l, so it goes only when Polish is
  // known to be active, and mutter's keysym typing would send an l: it is missing.
  EXPECT_EQ(both->stepFor(U'ł', std::nullopt).kind, TypingStep::Kind::missing);
  EXPECT_EQ(both->stepFor(U'ł', 1).chord, (KeyChord{kKeyL, {kRightAlt}}));
  EXPECT_EQ(both->stepFor(U'ł', 0).kind, TypingStep::Kind::missing);
  // z and y swap places between the US and the German layouts: no one key types z on both, but both
  // have it at their first level, where mutter's keysym typing finds it on the active one.
  auto swapped = keymapOf("us,de");
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->stepFor(U'z', std::nullopt).kind, TypingStep::Kind::keysym);
}

TEST(XkbTextKeys, TheCompositorsKeymapTextIsReadUpToItsEndAndGarbageIsRefused) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{"evdev", "pc105", "pl", "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_TRUE(keymap);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  // As the compositor hands it over: with its closing NUL, in a block that may be larger.
  std::string block(text, std::strlen(text) + 1);
  block += "trailing bytes after the NUL";
  std::free(text);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);

  std::string error;
  auto keys = XkbTextKeys::fromText(block, &error);
  ASSERT_TRUE(keys) << error;
  EXPECT_EQ(keys->chordIn(U'Ł', 0), (KeyChord{kKeyL, {kLeftShift, kRightAlt}}));
  EXPECT_EQ(keys->layoutsText(), "Polish");

  EXPECT_FALSE(XkbTextKeys::fromText("xkb_keymap { not a keymap", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(XkbTextKeys::fromText(std::string(XkbTextKeys::kMaxKeymapBytes + 1, ' '), &error));
  // A keycode near 2^32 would stop the process inside libxkbcommon: refused before it compiles.
  EXPECT_FALSE(XkbTextKeys::fromText("xkb_keymap { XKB_KEYCODES { <A> = 9; <B> = 4294967290; };\n"
                                     "xkb_types { include \"complete\" }; xkb_compat { include \"complete\" };\n"
                                     "xkb_symbols { key <A> { [ a ] }; key <B> { [ b ] }; }; };",
                                     &error));
  EXPECT_EQ(error, "the keymap names keycodes past the last evdev key");
  // A key whose body opens with a comma makes libxkbcommon 1.5 write through a null pointer: the child
  // that compiles it dies, this process does not.
  EXPECT_FALSE(XkbTextKeys::fromText("xkb_keymap{xkb_symbols{key<A>{,[a]};};};", &error));
  EXPECT_EQ(error.rfind("the keymap does not compile", 0), 0u) << error;
}

}  // namespace
}  // namespace tavlo
