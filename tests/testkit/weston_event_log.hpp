#pragma once
// What weston-eventdemo (started with --log-key) says it received, read back from its log.
#include <string>

namespace tavlo::testkit {

// The characters of the keys it saw pressed, in order; modifier keys, which give none, left out. Its
// lines read "key key: 38, unicode: 419, state: pressed, …", where "unicode" is the keysym its own keymap
// state gives the key.
std::u32string westonPressedCharacters(const std::string& log);

// "U+0141 U+00F3 …", for a failure message.
std::string codePointsText(const std::u32string& text);

}  // namespace tavlo::testkit
