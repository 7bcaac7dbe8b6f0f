// Template evaluation: the rule's template is read letter by letter against the token text and
// fills the token record; then the keyword lookup and the checks that need the whole record.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "analex.h"

namespace {

// This limit stays below kAll and kModule, so a written number can never be mistaken for one of
// the words stored in the same field.
constexpr uint32_t kMaxNumber = 65500;  // i, m, y, network and path numbers
constexpr uint32_t kMaxIndex = 65534;   // a plain number index, a length
constexpr uint32_t kModule = 65534;     // "MOD"
constexpr uint32_t kAll = 65533;        // "ALL"

bool dg(int c) { return c >= '0' && c <= '9'; }
// Capitals only, in ASCII and the Latin-1 range; 0xD7 is the multiplication sign in the middle of
// that range. The reader folds case before the text gets here.
bool id0(int c) { return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7); }
bool id1(int c) { return id0(c) || dg(c) || c == '_' || c == 0xDF || c == 0xFF; }

}  // namespace

// A view of the token text for the template letters.
#define CH(i) ((i) < yyleng_ ? int(uint8_t(yytext()[i])) : 0)

// Offsets are relative to the token text; an end at or before the start gives length 0.
void AnaLex::part_error(int at, int end) {
  err_off_ = at;
  err_len_ = end > at ? end - at : 0;
}

// Parameters are handed out in template order, and a fourth request gives an error instead of a
// pointer, so callers test the result before storing.
UsAtsValue* AnaLex::next_param(int& err) {
  if (tparam_ > 3) {
    err = US_ERR_PARAMS;
    return nullptr;
  }
  return &rec_->param(tparam_++);
}

// The object's name at the start of the text: "%" and its letters, or "ADR#".
void AnaLex::skip_name() {
  // Only the first part evaluated skips the name. When t_path runs after t_net has moved on, the
  // position is left where it is.
  if (tpos_ != 0) return;
  if (CH(tpos_) == '%') tpos_++;
  while (CH(tpos_) >= 'A' && CH(tpos_) <= 'Z') tpos_++;
  if (CH(tpos_) == '#') tpos_++;
}

// Reads a decimal number at tpos_ (no more than limit), or "ALL" when all is set.
static int read_number(const char* s, int len, int& pos, uint32_t limit, bool all, uint32_t& v) {
  auto ch = [&](int i) { return i < len ? int(uint8_t(s[i])) : 0; };
  if (all && ch(pos) == 'A' && ch(pos + 1) == 'L' && ch(pos + 2) == 'L') {
    pos += 3;
    v = kAll;
    return 0;
  }
  if (!dg(ch(pos))) return US_ERR_PART;
  uint64_t n = 0;
  while (dg(ch(pos))) {
    n = n * 10 + uint64_t(ch(pos) - '0');
    // With a limit of 65500, "70000" becomes 65501 and further digits keep it there. The position
    // still ends after the last digit, so the caller can mark the whole number as the error.
    if (n > limit) n = uint64_t(limit) + 1;  // saturates; the rest of the digits are read
    pos++;
  }
  if (n > limit) return US_ERR_RANGE;
  v = uint32_t(n);
  return 0;
}

// Skips letters up to the next digit and stores one parameter. "MOD" is known only to the letter m
// and "ALL" only to y; both are stored as their reserved numbers.
int AnaLex::t_uint(int which) {
  int err = 0;
  while (tpos_ < yyleng_ && !dg(CH(tpos_))) {
    int c = CH(tpos_);
    if (which == 'm' && c == 'M' && CH(tpos_ + 1) == 'O' && CH(tpos_ + 2) == 'D') {
      tpos_ += 3;
      UsAtsValue* p = next_param(err);
      if (p) p->set_i(kModule);
      return err;
    }
    if (which == 'y' && c == 'A' && CH(tpos_ + 1) == 'L' && CH(tpos_ + 2) == 'L') {
      tpos_ += 3;
      UsAtsValue* p = next_param(err);
      if (p) p->set_i(kAll);
      return err;
    }
    // A separator ends the search, because digits behind it belong to an index, a network, a path
    // or a suffix.
    if (std::strchr(":[\\]{}", c)) break;
    tpos_++;
  }
  uint32_t v = 0;
  int at = tpos_;
  // With no digit here the parameter is still stored, as 0, so the parameters after it keep their
  // places.
  if (dg(CH(tpos_))) {
    err = read_number(yytext(), yyleng_, tpos_, kMaxNumber, false, v);
    if (err) {
      part_error(at, tpos_);
      return err;
    }
  }
  UsAtsValue* p = next_param(err);
  if (p) p->set_i(v);
  return err;
}

int AnaLex::t_long() {
  int base = rec_->classe == US_CL_HEX ? 16 : rec_->classe == US_CL_BIN ? 2 : rec_->classe == US_CL_OCT ? 8 : 10;
  int at = tpos_;
  uint64_t n = 0;
  int digits = 0;
  bool over = false;
  // Decimals must fit a signed 32-bit value, the other bases an unsigned one. Clamping n at the
  // limit keeps the 64-bit product from overflowing while the remaining digits are read.
  const uint64_t limit = base == 10 ? 2147483647u : 4294967295u;
  for (;; tpos_++, digits++) {
    int c = CH(tpos_), d;
    if (dg(c)) d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    if (d >= base) break;
    n = n * uint64_t(base) + uint64_t(d);
    if (n > limit) {
      over = true;
      n = limit;
    }
  }
  if (!digits) {
    part_error(at, tpos_);
    return US_ERR_PART;
  }
  if (over) {
    part_error(at, tpos_);
    return US_ERR_RANGE;
  }
  int err = 0;
  UsAtsValue* p = next_param(err);
  if (!p) return err;
  if (base == 10) {
    p->set_l(int32_t(n));
    return 0;
  }
  p->set_i(uint32_t(n));
  // The digit count goes into a second parameter because the value loses leading zeros:
  // hexadecimal digits 00FF give 255 and 4, from which SynLex writes 00FF again.
  p = next_param(err);
  if (p) p->set_i(uint32_t(digits));
  return err;
}

int AnaLex::t_float() {
  int at = tpos_;
  const char* s = yytext() + tpos_;
  const char* end = yytext() + yyleng_;
  double v = 0;
  auto r = std::from_chars(s, end, v);
  // An out-of-range result is let through here, since from_chars has then still found the end of
  // the number; it is sorted into too small or too large below.
  if (r.ptr == s || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    part_error(at, yyleng_);
    return US_ERR_PART;
  }
  tpos_ = int(r.ptr - yytext());
  // A text with a non-zero digit in its mantissa that still gives 0 has underflowed.
  bool nonzero = false;
  const char* q = s;
  for (; q < r.ptr && *q != 'E'; q++)
    if (*q >= '1' && *q <= '9') nonzero = true;
  // The value is not usable in this case, so the sign of the exponent decides: 1E-400 is
  // malformed, 1E400 is out of range.
  if (r.ec == std::errc::result_out_of_range) {
    part_error(at, tpos_);
    bool tiny = q + 1 < r.ptr && q[1] == '-';
    return tiny && nonzero ? US_ERR_MALFORMED : US_ERR_RANGE;
  }
  // Rounds to 7 significant digits, the precision synlex_float writes: 1.23456789 becomes
  // 1.234568. The range test below sees the rounded value.
  if (v != 0) {
    char buf[40];
    auto w = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, 6);
    std::from_chars(buf, w.ptr, v);
  }
  if (v == 0 && nonzero) {
    part_error(at, tpos_);
    return US_ERR_MALFORMED;
  }
  double a = std::fabs(v);
  // Values that would become denormal or infinite as a float are refused, as the synthesiser has
  // no number form for them; 1E-40 fits a double but fails here.
  if (v != 0 && (a < 1.17549435e-38 || a > 3.40282347e38)) {
    part_error(at, tpos_);
    return US_ERR_RANGE;
  }
  int err = 0;
  UsAtsValue* p = next_param(err);
  if (p) p->set_f(float(v));
  return err;
}

int AnaLex::t_ident() {
  while (tpos_ < yyleng_ && !id0(CH(tpos_)) && !std::strchr("[:", CH(tpos_))) tpos_++;
  int at = tpos_;
  while (tpos_ < yyleng_ && id1(CH(tpos_))) tpos_++;
  // The search stops at "[" or ":" as well as at a letter, so a missing name ends here instead of
  // being taken from inside an index.
  if (tpos_ == at || !id0(CH(at))) {
    part_error(at, tpos_);
    return US_ERR_PART;
  }
  // This test must come before the copy, whose buffer holds exactly USV_IDENT_MAX characters and
  // the zero.
  if (tpos_ - at > USV_IDENT_MAX) {
    part_error(at, tpos_);
    return US_ERR_RANGE;
  }
  char id[USV_IDENT_MAX + 1];
  std::memcpy(id, yytext() + at, size_t(tpos_ - at));
  id[tpos_ - at] = 0;
  int err = 0;
  UsAtsValue* p = next_param(err);
  if (p) p->set_id(id);
  return err;
}

// Comments are copied as they stand up to the closing "*)", while strings have their "$" escapes
// decoded and are stored with an explicit length.
int AnaLex::t_text() {
  int at = tpos_;
  int err = 0;
  if (rec_->classe != US_CL_STRING) {
    // a comment: the text between "(*" and "*)"
    int end = yyleng_ - 2;
    if (end < at || CH(end) != '*' || CH(end + 1) != ')') {
      part_error(at, yyleng_);
      return US_ERR_PART;
    }
    if (end - at > USV_TEXT_MAX) {
      part_error(at, end);
      return US_ERR_RANGE;
    }
    std::string t(yytext() + at, size_t(end - at));
    tpos_ = yyleng_;
    UsAtsValue* p = next_param(err);
    if (p) p->set_text(t.c_str());
    return err;
  }
  std::string t;
  int end = yyleng_ - 1;  // the closing quote
  auto hex = [](int c) { return dg(c) ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  while (tpos_ < end) {
    int c = CH(tpos_);
    if (c != '$') {
      t += char(c);
      tpos_++;
      continue;
    }
    int e = CH(tpos_ + 1), esc = tpos_;
    switch (e) {
      case '$': t += '$'; break;
      case '\'': t += '\''; break;
      case 'L': case 'l': t += '\n'; break;
      case 'N': case 'n': t += "\r\n"; break;
      case 'P': case 'p': t += '\f'; break;
      case 'R': case 'r': t += '\r'; break;
      case 'T': case 't': t += '\t'; break;
      default: {
        int h = hex(e), l = hex(CH(tpos_ + 2));
        // Any other escape needs two hexadecimal digits, and both must stand before the closing
        // quote.
        if (h < 0 || l < 0 || tpos_ + 2 >= end) {
          part_error(esc, tpos_ + 2);
          return US_ERR_PART;
        }
        if (h == 0 && l == 0) {
          part_error(esc, tpos_ + 3);
          return US_ERR_MALFORMED;
        }
        t += char(h * 16 + l);
        // A hexadecimal escape is three characters long, one more than the others: "$41" adds the
        // single character A and moves on by 3.
        tpos_++;
      }
    }
    tpos_ += 2;
  }
  // The limit applies to the decoded text, so "$41" counts as one character and "$N" as two.
  if (t.size() > size_t(USV_TEXT_MAX)) {
    part_error(at, end);
    return US_ERR_RANGE;
  }
  tpos_ = yyleng_;
  UsAtsValue* p = next_param(err);
  if (p) p->set_buffer(int(t.size()), t.data());
  return err;
}

// Reads "{station}" or "{net.station}". Text without a brace is no error and leaves the record's
// network fields alone.
int AnaLex::t_net() {
  skip_name();
  if (CH(tpos_) != '{') return 0;
  int at = tpos_++;
  uint32_t a = 0, b = 0;
  int err = read_number(yytext(), yyleng_, tpos_, kMaxNumber, true, a);
  bool two = false;
  if (!err && CH(tpos_) == '.') {
    tpos_++;
    err = read_number(yytext(), yyleng_, tpos_, kMaxNumber, true, b);
    two = true;
  }
  if (!err && CH(tpos_) != '}') err = US_ERR_PART;
  if (err) {
    part_error(at, tpos_ + 1);
    return err;
  }
  tpos_++;
  rec_->net_mark = US_CL_NET;
  // "{7}" stores net 0 and station 7, "{2.5}" stores net 2 and station 5; "ALL" is accepted in
  // either place.
  rec_->net.set_i(two ? a : 0);
  rec_->station.set_i(two ? b : a);
  return 0;
}

int AnaLex::t_path() {
  skip_name();
  if (CH(tpos_) != '\\') return 0;
  int at = tpos_++;
  int n = 0;
  for (;;) {
    uint32_t v = 0;
    int err = read_number(yytext(), yyleng_, tpos_, kMaxNumber, true, v);
    // The count is tested before set_node, so a path with too many nodes stops at the first one
    // beyond USV_NODES_MAX.
    if (!err && n >= USV_NODES_MAX) err = US_ERR_PATH;
    if (err) {
      while (tpos_ < yyleng_ && CH(tpos_) != '\\') tpos_++;
      part_error(at, tpos_ + 1);
      return err;
    }
    rec_->path.set_node(n++, v);
    if (CH(tpos_) == '.') {
      tpos_++;
      continue;
    }
    if (CH(tpos_) != '\\') {
      part_error(at, tpos_);
      return US_ERR_PART;
    }
    tpos_++;
    break;
  }
  // The mark is set only after the closing backslash. Nodes stored before an error therefore do
  // not count as a path.
  rec_->path_mark = US_CL_PATH;
  return 0;
}

// [%MWn], [%KWn], [n], [id], [id.id] at tpos_ (nothing when tpos_ is not at "[").
int AnaLex::t_index(int32_t& kind, UsAtsValue& v1, UsAtsValue& v2) {
  if (CH(tpos_) != '[') return 0;
  int at = tpos_++;
  int err = 0;
  uint32_t v = 0;
  if (CH(tpos_) == '%') {
    bool mw = CH(tpos_ + 1) == 'M';
    // Steps over "%", the class letter and the letter after it; any class letter other than M is
    // taken as a constant word.
    tpos_ += 3;
    err = read_number(yytext(), yyleng_, tpos_, kMaxNumber, false, v);
    if (!err) {
      kind = mw ? US_CL_MW : US_CL_KW;
      v1.set_i(v);
    }
  } else if (dg(CH(tpos_))) {
    err = read_number(yytext(), yyleng_, tpos_, kMaxIndex, false, v);
    if (!err) {
      kind = US_CL_DEC;
      v1.set_i(v);
    }
  } else {
    std::string a, b;
    while (id1(CH(tpos_))) { a += char(CH(tpos_)); tpos_++; }
    if (CH(tpos_) == '.') {
      tpos_++;
      while (id1(CH(tpos_))) { b += char(CH(tpos_)); tpos_++; }
    }
    // Refuses a missing first name and a point with nothing behind it, as in "[AB.]".
    if (a.empty() || (CH(tpos_) == ']' && b.empty() && CH(tpos_ - 1) == '.')) err = US_ERR_PART;
    else if (v1.set_id(a.c_str()) || (!b.empty() && v2.set_id(b.c_str()))) err = US_ERR_RANGE;
    else kind = b.empty() ? US_IDENT : US_CL_IDID;
  }
  if (!err && CH(tpos_) != ']') err = US_ERR_PART;
  if (err) {
    while (tpos_ < yyleng_ && CH(tpos_) != ']') tpos_++;
    part_error(at, tpos_ + 1);
    // The kind may already have been set when the closing bracket turns out to be missing, so it
    // is cleared to keep a half-read index from counting as present.
    kind = 0;
    return err;
  }
  tpos_++;
  return 0;
}

// Handles both uses of the colon: ":X3" selects bit 3, from 0 to 15, and may carry an index of its
// own, while ":20" is a length and must not be 0.
int AnaLex::t_colon() {
  while (tpos_ < yyleng_ && CH(tpos_) != ':') tpos_++;
  if (CH(tpos_) != ':') return 0;
  int at = tpos_++;
  uint32_t v = 0;
  if (CH(tpos_) == 'X') {
    tpos_++;
    int err = read_number(yytext(), yyleng_, tpos_, 15, false, v);
    if (err) {
      part_error(at, tpos_);
      return err;
    }
    rec_->bit_kind = US_CL_DEC;
    rec_->bit.set_i(v);
    return t_index(rec_->bitidx_kind, rec_->bitidx, rec_->bitidx2);
  }
  int err = read_number(yytext(), yyleng_, tpos_, kMaxIndex, false, v);
  if (!err && v == 0) err = US_ERR_LEN0;
  if (err) {
    part_error(at, tpos_);
    return err;
  }
  rec_->length_kind = US_CL_DEC;
  rec_->length.set_i(v);
  return 0;
}

// Runs the template letters from left to right over one shared position and one parameter counter,
// so their order matters. A digit in the template skips that many characters, and the first error
// ends the evaluation.
int AnaLex::eval_template() {
  const char* tm = yyrule_.tmpl;
  if (!tm) return 0;
  tpos_ = 0;
  tparam_ = 1;
  int err = 0;
  for (const char* p = tm; *p && !err; p++) {
    int c = uint8_t(*p);
    if (c >= '1' && c <= '9') {
      tpos_ += c - '0';
      if (tpos_ > yyleng_) tpos_ = yyleng_;
      continue;
    }
    switch (c) {
      case 'i': case 'm': case 'y': err = t_uint(c); break;
      case 'l': err = t_long(); break;
      case 'f': err = t_float(); break;
      case 's': err = t_ident(); break;
      case 't': err = t_text(); break;
      case 'r': err = t_net(); break;
      case 'p': err = t_path(); break;
      // The search stops at a colon so that an index behind a bit is not taken for the object's
      // own: in "%MW1:X2[3]" the "[3]" is left to t_colon.
      case '[':
        while (tpos_ < yyleng_ && CH(tpos_) != '[' && CH(tpos_) != ':') tpos_++;
        err = t_index(rec_->index_kind, rec_->index, rec_->index2);
        break;
      case ':': err = t_colon(); break;
      default: err = US_ERR_PART; break;
    }
  }
  if (err) {
    err_ = err;
    return fail(err);
  }
  return 0;
}

int AnaLex::check_token() {
  int32_t err = 0;
  const char* tm = yyrule_.tmpl;
  // A template starting with "s" has its identifier in parameter 1. If that is a keyword, the
  // plain template "s" turns the token into the keyword, while a longer one, where the name has
  // further parts, gives an error.
  if (tm && tm[0] == 's' && rec_->param(1).get_check() == USV_IDENT) {
    int32_t k = motcle(rec_->param(1).get_id());
    if (k) {
      if (std::strcmp(tm, "s") == 0) {
        rec_->token = k;
        rec_->classe = US_CL_KEYWORD;
      } else {
        err = US_ERR_KEYWORD;
      }
    }
  }
  if (!err && rec_->token == US_VALUE) {
    // Class 366 must have a network part, and neither 365 nor 366 may have a path.
    if (rec_->classe == 366 && !rec_->net_mark) err = US_ERR_MALFORMED;
    if ((rec_->classe == 365 || rec_->classe == 366) && rec_->path_mark) err = US_ERR_MALFORMED;
  }
  if (!err && future_) {
    if (rec_->index_kind && rec_->bitidx_kind) err = US_ERR_IDXBIT;
    else if (rec_->token == US_VALUE && rec_->classe == US_CL_OCT) err = US_ERR_MALFORMED;
  }
  if (err) {
    err_ = err;
    return fail(err);
  }
  // Read from the record, since the keyword lookup may have replaced the rule's token.
  return rec_->token;
}
