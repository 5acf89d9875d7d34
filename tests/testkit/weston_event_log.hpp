#pragma once
// What weston-eventdemo (started with --log-key) says it received, read back from its log.
#include <chrono>
#include <functional>
#include <string>

#include "tests/testkit/child_process.hpp"

namespace tavlo::testkit {

// The characters of the keys it saw pressed, in order; modifier keys, which give none, left out. Its
// lines read "key key: 38, unicode: 419, state: pressed, …", where "unicode" is the keysym its own keymap
// state gives the key.
std::u32string westonPressedCharacters(const std::string& log);

// Waits until the keys `application` logged end with `text` (running `eachTurn` between looks), up to
// `within`; false when they did not.
bool westonTypedEventually(const ChildProcess& application, const std::u32string& text,
                           std::chrono::milliseconds within, const std::function<void()>& eachTurn = {});
// What the application received, for a failure message: its characters as "U+0141 U+00F3 …", then its log.
std::string westonKeysReport(const ChildProcess& application);

}  // namespace tavlo::testkit
