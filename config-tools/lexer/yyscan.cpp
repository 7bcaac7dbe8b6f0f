// The scanner's buffer: characters come in through yygetc only when a rule asks for them, stay
// buffered past the token that did not take them, and never go past the buffer's 264 places.
#include <cstring>

#include "analex.h"

void yy_scan::yy_reset() {
  yyleng_ = yyavail_ = yyread_ = 0;
  yyeof_ = yyoverflow_ = false;
  yysaved_ = false;
  yysave_ = 0;
  yyprev_ = '\n';
  yystart_ = 0;
  yylineno_ = 1;
  yyrule_ = YY_RULE{};
  std::memset(yybuf_, 0, sizeof yybuf_);
}

void yy_scan::yy_release() {
  if (yysaved_) {
    yybuf_[1 + yyleng_] = yysave_;
    yysaved_ = false;
  }
  if (yyleng_ > 0) {
    yyprev_ = uint8_t(yybuf_[yyleng_]);
    int rest = yyavail_ - yyleng_;
    std::memmove(yybuf_ + 1, yybuf_ + 1 + yyleng_, size_t(rest));
    yyavail_ = rest;
    yyleng_ = 0;
  }
  yybuf_[0] = 0;
}

int yy_scan::yy_peek(int i) {
  if (i < 0) return -1;
  if (i >= YYLMAX) {
    yyoverflow_ = true;
    return -2;
  }
  while (i >= yyavail_) {
    if (yyeof_) return -1;
    int c = yygetc();
    if (c < 0) {
      yyeof_ = true;
      return -1;
    }
    yybuf_[1 + yyavail_++] = char(uint8_t(c));
  }
  if (i + 1 > yyread_) yyread_ = i + 1;
  return uint8_t(yybuf_[1 + i]);
}

int yy_scan::yy_take_buffered() {
  yy_release();
  if (yyavail_ == 0) return -1;
  int c = uint8_t(yybuf_[1]);
  std::memmove(yybuf_ + 1, yybuf_ + 2, size_t(yyavail_ - 1));
  yyavail_--;
  return c;
}

yy_scan::YY_RULE yy_scan::yy_scan_token() {
  yy_release();
  yyread_ = 0;
  yyoverflow_ = false;
  YY_RULE r;
  if (yy_peek(0) < 0) {
    yyrule_ = r;  // the end of the input: token 0
    return r;
  }
  r = yy_match();
  if (yyoverflow_ || r.leng >= YYLMAX) {
    // The token would not fit: the most the buffer can give is taken as one error token.
    r = YY_RULE{YYLMAX - 1, US_ERR_RANGE, US_ERR_RANGE, nullptr, 0};
  }
  yyleng_ = r.leng;
  for (int i = 0; i < yyleng_; i++)
    if (yybuf_[1 + i] == '\n') yylineno_++;
  yysave_ = yybuf_[1 + yyleng_];
  yysaved_ = true;
  yybuf_[1 + yyleng_] = 0;
  yyrule_ = r;
  return r;
}

void yy_scan::yy_take_empty() {
  yy_release();
  yyread_ = 0;
  yysave_ = yybuf_[1];
  yysaved_ = true;
  yybuf_[1] = 0;
  yyrule_ = YY_RULE{};
}

int yy_scan::yy_after(int k) const {
  int i = yyleng_ + k;
  if (k < 0 || i >= yyavail_) return -1;
  return uint8_t(k == 0 && yysaved_ ? yysave_ : yybuf_[1 + i]);
}
