#include "host/controller/device_names.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace tavlo {

namespace {

bool defaultIgnorable(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Spaces of every width read as one space.
bool space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Cyrillic and Greek letters drawn as a Latin letter is in common fonts (small letters: capitals are
// folded first).
constexpr std::array<std::pair<char32_t, char>, 29> lookAlikes{{
    {U'а', 'a'}, {U'в', 'b'}, {U'е', 'e'}, {U'к', 'k'}, {U'м', 'm'}, {U'н', 'h'}, {U'о', 'o'}, {U'р', 'p'},
    {U'с', 'c'}, {U'т', 't'}, {U'у', 'y'}, {U'х', 'x'}, {U'ѕ', 's'}, {U'і', 'i'}, {U'ј', 'j'}, {U'ԁ', 'd'},
    {U'һ', 'h'}, {U'ԛ', 'q'}, {U'ԝ', 'w'}, {U'ӏ', 'l'}, {U'α', 'a'}, {U'ο', 'o'}, {U'ν', 'v'}, {U'ρ', 'p'},
    {U'ι', 'i'}, {U'κ', 'k'}, {U'υ', 'u'}, {U'χ', 'x'}, {U'ϲ', 'c'},
}};

// Capitals of Latin, Latin-1, Greek and Cyrillic to small letters; the Greek and Cyrillic capitals that
// have no small look-alike of their own map to the Latin capital's small letter.
char32_t folded(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) {
    switch (c) {
      case U'Β': return 'b';
      case U'Ε': return 'e';
      case U'Ζ': return 'z';
      case U'Η': return 'h';
      case U'Μ': return 'm';
      case U'Ν': return 'n';
      case U'Τ': return 't';
      case U'Υ': return 'y';
      default: return c + 0x20;
    }
  }
  if (c == 0x3F9) return U'ϲ';
  if (c == 0x37F) return 'j';
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x4C0) return 'l';
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// The code point at `at` and its length; a byte that starts no well-formed sequence stands for itself
// (as a code point no letter has, 0xDC00 + byte, so it never equals a letter).
std::pair<char32_t, size_t> decodeAt(const std::string& text, size_t at) {
  const auto lead = static_cast<uint8_t>(text[at]);
  size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 1) return {lead, 1};
  if (length == 0 || at + length > text.size()) return {char32_t(0xDC00 + lead), 1};
  char32_t c = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {char32_t(0xDC00 + lead), 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, length};
}

}  // namespace

std::string nameAsRead(const std::string& name) {
  std::string out;
  bool pendingSpace = false;
  for (size_t at = 0; at < name.size();) {
    auto [c, length] = decodeAt(name, at);
    at += length;
    if (defaultIgnorable(c)) continue;
    if (space(c)) {
      pendingSpace = !out.empty();
      continue;
    }
    c = folded(c);
    for (const auto& [alike, latin] : lookAlikes) {
      if (c == alike) {
        c = char32_t(latin);
        break;
      }
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace tavlo
