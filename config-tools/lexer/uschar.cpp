// Character classes of ISO 8859-1 text and the case and symbol conversions built on them.
#include <array>
#include <cstddef>

#include "ustoken.h"

namespace {

enum : uint16_t {
  C_UPPER = 1,     // A to Z
  C_LOWER = 2,     // a to z
  C_UNDER = 4,     // _
  C_UPPER1 = 8,    // Latin-1 capitals
  C_LOWER1 = 16,   // Latin-1 small letters
  C_NOCASE = 32,   // 0xDF and 0xFF: letters without the other case
  C_DIGIT = 64,
  C_XDIGIT = 128,
  C_SPACE = 256,
};

const std::array<uint16_t, 256>& classes() {
  static const std::array<uint16_t, 256> t = [] {
    std::array<uint16_t, 256> m{};
    for (int c = 'A'; c <= 'Z'; c++) m[c] |= C_UPPER;
    for (int c = 'a'; c <= 'z'; c++) m[c] |= C_LOWER;
    m['_'] |= C_UNDER;
    for (int c = 0xC0; c <= 0xDE; c++)
      if (c != 0xD7) m[c] |= C_UPPER1;
    for (int c = 0xE0; c <= 0xFE; c++)
      if (c != 0xF7) m[c] |= C_LOWER1;
    m[0xDF] |= C_NOCASE;
    m[0xFF] |= C_NOCASE;
    for (int c = '0'; c <= '9'; c++) m[c] |= C_DIGIT | C_XDIGIT;
    for (int c = 'A'; c <= 'F'; c++) m[c] |= C_XDIGIT;
    for (int c = 'a'; c <= 'f'; c++) m[c] |= C_XDIGIT;
    m['\t'] |= C_SPACE;
    m['\n'] |= C_SPACE;
    m['\r'] |= C_SPACE;
    m[' '] |= C_SPACE;
    return m;
  }();
  return t;
}

// Callers pass a plain (possibly signed) char or an unsigned byte; both index the same row.
int cls(int c, int mask) { return classes()[std::size_t(uint8_t(c))] & mask; }

}  // namespace

int analex_is_DIGIT(int c) { return cls(c, C_DIGIT); }
int analex_is_XDIGIT(int c) { return cls(c, C_XDIGIT); }
int analex_is_ALPHA(int c) { return cls(c, C_UPPER | C_LOWER | C_UPPER1 | C_LOWER1 | C_NOCASE); }
int analex_is_CSYN(int c) { return cls(c, C_UPPER | C_LOWER | C_UNDER | C_UPPER1 | C_LOWER1 | C_NOCASE | C_DIGIT); }
int analex_is_SPACE(int c) { return cls(c, C_SPACE); }
int analex_is_MAJUS(int c) { return cls(c, C_UPPER | C_UPPER1); }
int analex_is_MINUS(int c) { return cls(c, C_LOWER | C_LOWER1); }
int analex_is_ALPHA_1(int c) { return cls(c, C_UPPER | C_LOWER); }
int analex_is_ALPHA_2(int c) { return cls(c, C_UPPER1 | C_LOWER1 | C_NOCASE); }
int analex_is_SEPAR(int c) { return cls(c, C_UNDER); }

int analex_to_MAJUS(int c) { return analex_is_MINUS(c) ? c - 32 : c; }
int analex_to_MINUS(int c) { return analex_is_MAJUS(c) ? c + 32 : c; }

char* analex_to_MAJUS(char* text) {
  if (text)
    for (char* p = text; *p; p++) *p = char(analex_to_MAJUS(uint8_t(*p)));
  return text;
}

char* analex_to_MINUS(char* text) {
  if (text)
    for (char* p = text; *p; p++) *p = char(analex_to_MINUS(uint8_t(*p)));
  return text;
}

// A symbol name: the first letter in capital, the rest of the word (letters, underscores, digits)
// in small letters; anything else ends it. The text is rewritten in place.
int analex_to_Symbole(char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p && analex_is_SPACE(*p)) p++;
  int n = 0;
  if (analex_is_ALPHA(*p)) {
    text[n++] = char(analex_to_MAJUS(uint8_t(*p++)));
    while (*p && analex_is_CSYN(*p)) text[n++] = char(analex_to_MINUS(uint8_t(*p++)));
  }
  text[n] = 0;
  return n;
}

int analex_is_not_ASCII(const char* text) {
  if (!text) return 0;
  for (const char* p = text; *p; p++)
    if (uint8_t(*p) > 127) return int(int8_t(*p));
  return 0;
}
