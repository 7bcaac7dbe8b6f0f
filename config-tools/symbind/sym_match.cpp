// sym_match.cpp: wildcard matchers and number tests (sym_match.h).
#include "sym_match.h"

#include <cstdio>
#include <cstring>

// Compares texts with wildcard patterns and tests or compares numbers written as text. The two
// matchers differ at '*': glob_match calls itself for each place where the rest could begin, while
// wild_match commits to the first one. For WXYX against W*X, glob_match goes on to the second X
// and returns 1, but wild_match stops at the first X, finds text left over and returns 0.
int glob_match(const char* t, const char* p) {
  for (;;) {
    if (!*p) return *t == '\0';
    if (*p == '*') {
      // "**" and "*?" behave as "*".
      const char* q = p + 1;
      while (*q == '*' || *q == '?') q++;
      if (!*q) return 1;
      // The first c of the text, then the next one while the rest does not match.
      for (const char* s = std::strchr(t, *q); s; s = std::strchr(s + 1, *q)) {
        if (glob_match(s + 1, q + 1)) return 1;
      }
      return 0;
    }
    if (*p == '?') {
      if (!p[1]) return t[0] != '\0' && t[1] == '\0';
      if (p[1] == '*' || p[1] == '?') {
        if (*t) t++;
        p++;
        continue;
      }
      if (!t[0] || t[1] != p[1]) return 0;
      t += 2;
      p += 2;
      continue;
    }
    if (*t != *p) return 0;
    t++;
    p++;
  }
}

int wild_match(const char* t, const char* p) {
  bool star_step = false;
  for (; *t; ) {
    if (!*p) return 0;
    if (*p == '*') {
      if (!p[1]) return 1;
      const char* s = std::strchr(t, p[1]);
      if (!s) return 0;
      t = s + 1;
      p += 2;
      star_step = true;
      continue;
    }
    if (*p != '?' && *p != *t) return 0;
    t++;
    p++;
    star_step = false;
  }
  return star_step ? 0 : 1;
}

int is_hex_number(const char* text) {
  unsigned v;
  char rest[2];
  // Exactly one conversion means a number with nothing but blanks after it: "1F" gives 1, while
  // "1FG" also fills rest and gives 2.
  return text && std::sscanf(text, "%x%1s", &v, rest) == 1;
}

int is_dec_number(const char* text) {
  int v;
  char rest[2];
  return text && std::sscanf(text, "%d%1s", &v, rest) == 1;
}

int hex_greater(const char* a, const char* b) {
  // A null or unreadable text counts as 0.
  unsigned long x = 0, y = 0;
  if (a) std::sscanf(a, "%lx", &x);
  if (b) std::sscanf(b, "%lx", &y);
  return x > y;
}

int count_char(const char* text, char c) {
  int n = 0;
  for (; text && *text; text++)
    if (*text == c) n++;
  return n;
}
