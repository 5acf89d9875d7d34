#pragma once
// What a device's name reads as to a person, for flagging waiting devices that give one name: case and
// runs of spaces fold, characters that show nothing (the default-ignorable ones: U+200B, U+2060, U+FEFF,
// U+00AD, the variation selectors…) go, and the Cyrillic and Greek letters drawn like Latin ones become
// those ("Аni" with a Cyrillic А reads as "ani"). A small skeleton in the manner of the Unicode
// confusables: it covers the look-alikes a stranger reaches for first, not every script.
#include <string>

namespace tavlo {

// `name` is the client's own text (UTF-8; a byte that is not UTF-8 stands for itself).
std::string nameAsRead(const std::string& name);

}  // namespace tavlo
