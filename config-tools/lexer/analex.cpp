// AnaLex: the input (a file or a text), the character reader with its comment and string modes,
// the token operation and what it tells about the current token (text, cursor, error).
#include <cstring>

#include "analex.h"

namespace {

// The record a scanner fills until it is given one; shared by every scanner of the process.
UsAts g_scratch;

bool is_white(int32_t t) { return t == '\t' || t == '\n' || t == '\r' || t == ' '; }

}  // namespace

AnaLex::AnaLex() : rec_(&g_scratch) { reset_input(); }

AnaLex::~AnaLex() {
  if (file_) std::fclose(file_);
}

void AnaLex::reset_input() {
  yy_reset();
  pos_ = 0;
  offset_ = 0;
  last_ = 0;
  entry_ = 0;
  future_ = 0;
  mode_ = 0;
  rprev_ = 0;
  rescape_ = false;
  raw_ = false;
  err_ = err_off_ = err_len_ = 0;
  signed_ = false;
  prev_word_ = 0;
}

void AnaLex::init(const char* text, UsAts* record) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  text_ = text ? text : "";
  text_input_ = true;
  rec_ = record ? record : &g_scratch;
  reset_input();
}

int AnaLex::initFile(const char* path, UsAts* record) {
  init("", record);
  if (!path || !*path) return 0;
  file_ = std::fopen(path, "rb");
  if (!file_) return 1;
  text_input_ = false;
  return 0;
}

int AnaLex::closeFile() {
  if (!file_) return -1;
  int r = std::fclose(file_);
  file_ = nullptr;
  return r;
}

int AnaLex::raw_getc() {
  if (file_) {
    int c = std::fgetc(file_);
    return c == EOF ? -1 : c;
  }
  if (pos_ >= text_.size()) return -1;
  return uint8_t(text_[pos_++]);
}

// Letters are folded to capitals outside comments and strings; the modes follow "(*" ... "*)" and
// quotes. Inside a string "$" escapes the next character, so "$$" followed by a quote ends the
// string; a string never goes past the end of its line.
int AnaLex::yygetc() {
  int c = raw_getc();
  return c < 0 ? c : yyfold(c);
}

int AnaLex::yyfold(int c) {
  if (raw_) return c;
  int prev = rprev_;
  rprev_ = c;
  switch (mode_) {
    case 0:
      if (c == '*' && prev == '(') {
        mode_ = 1;
        rprev_ = 0;  // the "*" that opened the comment does not close it
      } else if (c == '\'') {
        mode_ = 2;
        rescape_ = false;
      } else {
        c = analex_to_MAJUS(c);
        rprev_ = c;
      }
      break;
    case 1:
      if (c == ')' && prev == '*') mode_ = 0;
      break;
    default:
      if (rescape_) {
        rescape_ = false;
      } else if (c == '$') {
        rescape_ = true;
      } else if (c == '\'' || c == '\n') {
        mode_ = 0;
        rprev_ = 0;
      }
      break;
  }
  return c;
}

int AnaLex::input() {
  offset_ += yyleng_;  // the current token is given back first
  int c = yy_take_buffered();
  yy_take_empty();
  if (c < 0) {
    raw_ = true;  // through yygetc, so that a derived reader sees every character
    c = yygetc();
    raw_ = false;
  }
  if (c < 0) return -1;
  offset_++;
  prev_word_ = 0;  // a character taken between two words separates them
  if (c == '\n') yylineno_++;
  return c;
}

int AnaLex::fail(int32_t err) {
  rec_->init();
  rec_->token = rec_->classe = err;
  return err;
}

int AnaLex::yylex() {
  err_ = err_off_ = err_len_ = 0;
  signed_ = false;
  rec_->init();
  if (entry_) {
    int32_t t = entry_;
    entry_ = 0;
    offset_ += yyleng_;
    yy_take_empty();
    rec_->token = rec_->classe = t;
    prev_word_ = 0;
    return last_ = t;
  }
  offset_ += yyleng_;
  YY_RULE r = yy_scan_token();
  rec_->token = r.token;
  rec_->classe = r.classe;
  int word = r.word;
  int32_t t = r.token;
  if (t == US_ERR_NORULE || t == US_ERR_RANGE) {
    t = fail(t);
  } else if (word && prev_word_ == 1) {
    t = fail(US_ERR_NOSEP);
  } else if (t != 0) {
    t = eval_template();
    if (t == 0) t = check_token();
  }
  prev_word_ = word;
  return last_ = t;
}

int AnaLex::yylex_filtre() {
  int t;
  do t = yylex();
  while (is_white(t));
  if (t == 0) return last_ = fail(US_ERR_NOTHING);
  return t;
}

const char* AnaLex::getText() const { return signed_ ? yysign() : yytext(); }
int AnaLex::getLengText() const { return yyleng_ + (signed_ ? 1 : 0); }

int AnaLex::getCursor() const {
  if (err_ && err_len_ > 0) return offset_ + err_off_;
  return offset_ - (signed_ ? 1 : 0);
}

int AnaLex::getCursorLeng() const {
  if (err_ && err_len_ > 0) return err_len_;
  int32_t t = last_;
  if (t == 0) return 0;
  bool lookahead = t <= 255 || t == US_ADR_ALONE || (t == US_ERR_TRAILING && yyrule_.token == US_ERR_TRAILING);
  if (lookahead && yyread_ > yyleng_) return yyread_ - (yyeof_ && yyread_ == yyavail_ ? 0 : 1);
  return getLengText();
}

int AnaLex::getError() const {
  int32_t t = last_;
  if (t >= 5101 && t <= 5200) return t;
  if (t == 0) return US_ERR_EOT;
  if ((t == US_STRUCT_ID || t == US_SUFFIX_ID || t == US_IDENT) && getSdkData()) return US_ERR_SDK;
  if (rec_->classe == US_CL_KEYWORD) return US_ERR_KEYWORD;
  return US_ERR_UNEXPECTED;
}
