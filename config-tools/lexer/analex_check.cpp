// The checking analyses: exactly one object, value or identifier in a text, with nothing but white
// space after it. Only a text given to init can be looked at past the token; on a file every token
// counts as followed by text.
#include "analex.h"

namespace {

// The range 5101 to 5200 is inclusive at both ends; a token inside it is returned unchanged by the
// analyses, so the first error found is the one the caller sees.
bool is_error(int t) { return t >= 5101 && t <= 5200; }
bool dg(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// The k-th character after the token may still sit in the scanner's read-ahead or may not have
// been read yet. With 3 characters buffered, k = 2 comes from the buffer and k = 5 from text_[pos_
// + 2]. Nothing is consumed.
int AnaLex::peek_rest(int k) const {
  if (!text_input_ || k < 0) return -1;
  int c = yy_after(k);
  if (c >= 0) return c;
  int buffered = yyavail_ - yyleng_;
  size_t at = pos_ + size_t(k - buffered);
  return at < text_.size() ? uint8_t(text_[at]) : -1;
}

bool AnaLex::rest_is_blank(int from) const {
  if (!text_input_) return false;
  for (int k = from;; k++) {
    int c = peek_rest(k);
    if (c < 0) return true;
    if (!analex_is_SPACE(c)) return false;
  }
}

int AnaLex::analyse_tail(int t) {
  if (is_error(t)) return t;
  if (!rest_is_blank()) {
    err_ = US_ERR_TRAILING;
    return last_ = fail(US_ERR_TRAILING);
  }
  return t;
}

int AnaLex::analyse_objet() {
  int t = yylex_filtre();
  if (t == '-' || t == '+') {
    int sign = t;
    t = yylex();
    if (t == US_VALUE && (rec_->classe == US_CL_DEC || rec_->classe == US_CL_FLOAT)) {
      if (sign == '-') {
        // t_long refuses decimals above 2147483647, so this negation cannot overflow.
        if (rec_->classe == US_CL_DEC) rec_->param(1).set_l(-rec_->param(1).get_l());
        else rec_->param(1).set_f(-rec_->param(1).get_f());
      }
      // The sign goes into the position kept before the token text, so the text itself need not
      // move.
      yysign()[0] = char(sign);
      signed_ = true;
    } else if (!is_error(t)) {
      t = last_ = fail(US_ERR_SIGN);
    }
  }
  return analyse_tail(t);
}

int AnaLex::analyse_objet_eoles() {
  int t = yylex_filtre();
  if (is_error(t)) return t;
  int from = 0;
  if (!rec_->option_end() && peek_rest(0) == ':') {
    if (!dg(peek_rest(1))) {
      err_ = US_ERR_TRAILING;
      return last_ = fail(US_ERR_TRAILING);
    }
    uint64_t n = 0;
    for (from = 1; dg(peek_rest(from)); from++) {
      n = n * 10 + uint64_t(peek_rest(from) - '0');
      // Clamping to 65535 on each digit keeps a long run of digits from overflowing, and the value
      // stays above the limit until the range test.
      if (n > 65534) n = 65535;
    }
    if (n > 65534) return last_ = fail(US_ERR_RANGE);
    if (n == 0) return last_ = fail(US_ERR_LEN0);
    rec_->length_kind = US_CL_DEC;
    rec_->length.set_i(uint32_t(n));
  }
  if (!rest_is_blank(from)) {
    err_ = US_ERR_TRAILING;
    return last_ = fail(US_ERR_TRAILING);
  }
  return t;
}

int AnaLex::analyse_objSymbolisable() {
  int t = yylex_filtre();
  if (t != US_OBJECT) return t;
  t = analyse_tail(t);
  if (t != US_OBJECT) return t;
  // An index on the object or on its bit is refused here, and a length below; a bit selection
  // without an index passes.
  if (rec_->index_kind || rec_->bitidx_kind) return last_ = fail(US_ERR_INDEXED);
  if (rec_->length_kind) return last_ = fail(US_ERR_LENGTH);
  rec_->token = US_CHECKED;
  return last_ = US_CHECKED;
}

int AnaLex::analyse_idNotReserved() {
  int t = yylex_filtre();
  // check_token has already turned a plain reserved word into its keyword token, so US_IDENT here
  // means a name that is not reserved.
  if (t != US_IDENT) return t;
  t = analyse_tail(t);
  if (t != US_IDENT) return t;
  rec_->token = US_CHECKED;
  return last_ = US_CHECKED;
}
