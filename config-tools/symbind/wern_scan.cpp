// wern_scan.cpp: the declaration-section scanner (wern_scan.h).
#include "wern_scan.h"

#include <cstring>

#include "wern_parse.hpp"

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Letters of an identifier: ASCII and the Latin-1 letters a-grave..ae, e-grave..eth,
// o-grave..o-umlaut, u-grave..y-acute.
bool is_letter(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xE6) || (c >= 0xE8 && c <= 0xF0) ||
         (c >= 0xF2 && c <= 0xF6) || (c >= 0xF9 && c <= 0xFD);
}
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// c is one of the characters of set (never the end of the input nor a NUL).
bool in_set(const char* set, int c) { return c > 0 && std::strchr(set, c) != nullptr; }

}  // namespace

WernScanner::WernScanner(FILE* in, FILE* out, LineEnd on_line_end) : in_(in), out_(out), on_line_end_(std::move(on_line_end)) {}

int WernScanner::raw_get() {
  int c = eof_seen_ ? EOF : in_.get();
  if (c == '\n') {
    if (capture_mode == 1 && on_line_end_) on_line_end_(current_line, line);
    line++;
    current_line.clear();
  } else if (c == EOF) {
    // A last line without its line feed ends at the end of the file.
    if (!eof_seen_ && capture_mode == 1 && !current_line.empty() && on_line_end_) on_line_end_(current_line, line);
    if (!eof_seen_) current_line.clear();
    eof_seen_ = true;
  } else if (current_line.size() < LINE_KEPT) {
    // An entry shows 60 characters of its line: a line without end does not grow without end.
    current_line += char(c);
  }
  return c;
}

int WernScanner::peek(size_t i) {
  if (i >= TOKEN_MAX) {
    overflow = true;
    return EOF;
  }
  while (ahead_.size() <= i) {
    if (eof_seen_) return EOF;
    ahead_.push_back(raw_get());
  }
  return ahead_[i];
}

void WernScanner::consume(size_t n) {
  std::string& t = texts_[slot_];
  t.clear();
  for (size_t i = 0; i < n && !ahead_.empty(); i++) {
    t += char(ahead_.front());
    ahead_.pop_front();
  }
}

// The terminal belongs to the dialogs: a message written there would garble their screen.
void WernScanner::error(const char* message) const {
  if (!err) return;
  if (line != 0) std::fprintf(err, "%d: ", line);
  std::fprintf(err, "%s\n", message);
}

int WernScanner::outside_token() {
  for (;;) {
    int c = peek(0);
    if (c == EOF) return 0;
    size_t open = 0;
    if (c == 'V' && peek(1) == 'A' && peek(2) == 'R') {
      size_t i = 3;
      while (peek(i) == ' ') i++;
      static const char* const words[] = {"RETAIN", "CONSTANT"};
      for (const char* w : words) {
        size_t n = std::strlen(w), k = 0;
        while (k < n && peek(i + k) == w[k]) k++;
        if (k == n) {
          i += n;
          while (peek(i) == ' ') i++;
          break;
        }
      }
      if (peek(i) == '\r' || peek(i) == '\n') open = i + 1;
    }
    size_t end_var = 0;
    {
      static const char w[] = "END_VAR";
      size_t k = 0;
      while (k < 7 && peek(k) == w[k]) k++;
      if (k == 7) end_var = 7;
    }
    if (open && open >= end_var) {
      consume(open);
      inside = true;
      return WT_SECTION_OPEN;
    }
    if (end_var) {
      consume(end_var);
      return WT_END_VAR;
    }
    consume(1);
    if (c == '\n' && out_) std::fputc('\n', out_);
  }
}

// The longest match at the current position, its token in *token.
size_t WernScanner::match_inside(int* token) {
  size_t best = 0;
  int best_token = 0;
  auto offer = [&](size_t n, int t) {
    if (n > best) {
      best = n;
      best_token = t;
    }
  };
  auto word = [&](const char* w) {
    size_t k = 0;
    for (; w[k]; k++)
      if (peek(k) != static_cast<unsigned char>(w[k])) return size_t(0);
    return k;
  };
  auto digits = [&](size_t i, bool (*ok)(int)) {
    while (ok(peek(i))) i++;
    return i;
  };
  int c0 = peek(0);

  offer(word("END_VAR"), WT_END_VAR);
  offer(word("AT"), WT_AT);
  offer(word("ARRAY"), WT_ARRAY);
  // Identifier: a letter, or '_' and a letter or digit; then letters, digits, '_' before either.
  {
    size_t i = 0;
    if (is_letter(c0)) i = 1;
    else if (c0 == '_' && (is_letter(peek(1)) || is_digit(peek(1)))) i = 2;
    if (i) {
      for (;;) {
        int c = peek(i);
        if (is_letter(c) || is_digit(c)) i++;
        else if (c == '_' && (is_letter(peek(i + 1)) || is_digit(peek(i + 1)))) i += 2;
        else break;
      }
      offer(i, WT_IDENTIFIER);
    }
  }
  // Direct address: '%', one of I M Q, one of B D L W X, digits.
  if (c0 == '%' && in_set("IMQ", peek(1)) && in_set("BDLWX", peek(2)) &&
      is_digit(peek(3)))
    offer(digits(4, is_digit), WT_DIRECT_ADDRESS);
  // Integer and real number.
  {
    size_t i = (c0 == '+' || c0 == '-') ? 1 : 0;
    if (is_digit(peek(i))) {
      i = digits(i, is_digit);
      offer(i, WT_INTEGER);
      if (peek(i) == '.') {
        size_t r = digits(i + 1, is_digit);
        if (peek(r) == 'E' || peek(r) == 'e') {
          size_t e = r + 1;
          if (peek(e) == '+' || peek(e) == '-') e++;
          if (is_digit(peek(e))) r = digits(e, is_digit);
        }
        offer(r, WT_REAL_NUMBER);
      }
    }
  }
  // Based integers.
  if (word("16#") && is_hex(peek(3))) offer(digits(3, is_hex), WT_INT_BASE16);
  if (word("8#") && peek(2) >= '0' && peek(2) <= '7')
    offer(digits(2, [](int c) { return c >= '0' && c <= '7'; }), WT_INT_BASE8);
  if (word("2#") && (peek(2) == '0' || peek(2) == '1')) offer(digits(2, [](int c) { return c == '0' || c == '1'; }), WT_INT_BASE2);
  // String: at least one character; '$' escapes "$$", L N P R T or two hexadecimal digits.
  if (c0 == '\'') {
    size_t i = 1;
    for (;;) {
      int c = peek(i);
      if (c == EOF) break;
      if (c == '\'') {
        if (i > 1) offer(i + 1, WT_STRING_LITERAL);
        break;
      }
      if (c == '$') {
        int e = peek(i + 1);
        if (in_set("$LNPRTlnprt", e)) i += 2;
        else if (is_hex(e) && is_hex(peek(i + 2))) i += 3;
        else break;
      } else {
        i++;
      }
    }
  }
  // Time literals, prefix all upper or all lower case.
  {
    enum { DUR, TOD, DATE, DT };
    static const struct {
      const char* upper;
      const char* lower;
      int kind;
    } prefixes[] = {{"T#", "t#", DUR}, {"TIME#", "time#", DUR}, {"TOD#", "tod#", TOD}, {"TIME_OF_DAY#", "time_of_day#", TOD},
                    {"D#", "d#", DATE}, {"DATE#", "date#", DATE}, {"DT#", "dt#", DT}, {"DATE_AND_TIME#", "date_and_time#", DT}};
    auto number = [&](size_t i) {  // digits with a fraction allowed; 0 when none
      if (!is_digit(peek(i))) return size_t(0);
      i = digits(i, is_digit);
      if (peek(i) == '.' && is_digit(peek(i + 1))) i = digits(i + 1, is_digit);
      return i;
    };
    auto date = [&](size_t i) {  // yyyy-mm-dd; 0 when none
      if (!is_digit(peek(i))) return size_t(0);
      i = digits(i, is_digit);
      for (int part = 0; part < 2; part++) {
        if (peek(i) != '-' || !is_digit(peek(i + 1))) return size_t(0);
        i = digits(i + 1, is_digit);
      }
      return i;
    };
    for (const auto& p : prefixes) {
      size_t n = word(p.upper);
      if (!n) n = word(p.lower);
      if (!n) continue;
      size_t end = 0;
      if (p.kind == DUR) {
        size_t i = n;
        if (peek(i) == '-') i++;
        for (;;) {
          size_t k = number(i);
          if (!k) break;
          if (peek(k) == 'm' && peek(k + 1) == 's') k += 2;
          else if (in_set("dhms", peek(k))) k += 1;
          else break;
          i = end = k;
        }
      } else if (p.kind == TOD) {
        size_t i = n;
        if (is_digit(peek(i))) {
          i = digits(i, is_digit);
          if (peek(i) == ':' && is_digit(peek(i + 1))) {
            i = digits(i + 1, is_digit);
            if (peek(i) == ':' && is_digit(peek(i + 1))) end = digits(i + 1, is_digit);
          }
        }
      } else {
        size_t d = date(n);
        if (d && p.kind == DATE) end = d;
        if (d && p.kind == DT && peek(d) == '-') end = d + 1;
      }
      if (end) offer(end, WT_TIME_LITERAL);
    }
  }
  // Punctuation, then any other character.
  if (c0 == ':' && peek(1) == '=') offer(2, WT_ASSIGN);
  if (c0 == '.' && peek(1) == '.') offer(2, WT_DOTDOT);
  // A NUL byte is a character like any other, never the end of the input.
  offer(1, c0 == 0 ? WT_OTHER_CHAR : c0);
  *token = best_token;
  return best;
}

int WernScanner::nextToken() {
  if (overflow) return 0;
  slot_ = (slot_ + 1) & (TEXT_SLOTS - 1);
  if (!inside) return overflow ? 0 : outside_token();
  for (;;) {
    int c = peek(0);
    if (c == EOF) return 0;
    if (!is_blank(c)) break;
    consume(1);
  }
  int token = 0;
  size_t n = match_inside(&token);
  if (overflow) return 0;
  consume(n);
  if (token == WT_END_VAR) inside = false;
  return token;
}
