// The PLC-language scanner: yy_scan, a longest-match scanner over a buffer of 264 characters, and
// AnaLex, which reads a file or a text through its character reader (case folding outside comments
// and strings), fills a token record (ustoken.h) by each rule's template, and offers the checking
// analyses that accept exactly one object, value or identifier in a text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "ustoken.h"

class yy_scan {
 public:
  static constexpr int YYLMAX = 264;  // characters in the buffer; a token is at most YYLMAX - 1

  yy_scan() = default;
  yy_scan(const yy_scan&) = delete;
  yy_scan& operator=(const yy_scan&) = delete;
  virtual ~yy_scan() = default;

  void setTrace(int setting) { trace_ = setting; }

  // The rule that accepted the current token.
  struct YY_RULE {
    int leng = 0;              // characters taken
    int32_t token = 0;
    int32_t classe = 0;
    const char* tmpl = nullptr;  // template, nullptr for none
    int word = 0;              // 1 objects, values, labels, identifiers; 2 label definition
  };

 protected:
  // Next character of the input through the reader, -1 at the end.
  virtual int yygetc() { return -1; }

  // Runs the rules from the end of the previous token and takes the token (its text is made
  // zero-terminated in the buffer). Returns the rule; token 0 at the end of the input.
  YY_RULE yy_scan_token();
  // Empties the buffer (a new input).
  void yy_reset();
  // Character i of the token being matched, read through yygetc when not yet buffered;
  // -1 at the end of the input, -2 past the buffer.
  int yy_peek(int i);
  // Takes the next buffered read-ahead character raw, -1 when there is none.
  int yy_take_buffered();

  char* yytext() { return yybuf_ + 1; }
  const char* yytext() const { return yybuf_ + 1; }
  char* yysign() { return yybuf_; }  // the one position before the token text
  const char* yysign() const { return yybuf_; }
  // The k-th buffered character after the current token, -1 when not buffered.
  int yy_after(int k) const;
  // Gives back the previous token and makes the current one empty (an entry token).
  void yy_take_empty();

  int yyleng_ = 0;     // characters of the current token
  int yyavail_ = 0;    // buffered characters from the token start (token and read ahead)
  int yyread_ = 0;     // characters the last match looked at
  bool yyeof_ = false; // the reader has given the end
  bool yyoverflow_ = false;
  int yyprev_ = '\n';  // character before the current token
  int yystart_ = 0;    // start condition
  int yylineno_ = 1;
  YY_RULE yyrule_;
  int trace_ = 0;

 private:
  friend struct yy_matcher;
  YY_RULE yy_match();  // the rules (yyrules.cpp)
  void yy_release();  // give back the previous token: restore its saved character, shift the rest

  char yybuf_[YYLMAX + 2] = {};  // [0] the sign position, then the characters, then room for a zero
  char yysave_ = 0;              // the character where the token's terminating zero was written
  bool yysaved_ = false;
};

class AnaLex : public yy_scan {
 public:
  AnaLex();
  ~AnaLex() override;

  void init(const char* text, UsAts* record);
  int initFile(const char* path, UsAts* record);
  int closeFile();

  virtual int yylex();
  virtual int yygetc() override;
  virtual int yywrap() { return 1; }
  virtual void yyerror(const char* format, ...) { (void)format; }
  virtual void yyoutput(int c) { (void)c; }
  virtual void yyerrorhook(const char* text) { yyerror("%s", text); }
  virtual void yyhook() {}
  virtual int yyend() { return 1; }
  virtual int getCursor() const;
  virtual int getCursorLeng() const;
  virtual int getLineNo() const { return yylineno_; }
  virtual int analyse_objet();
  virtual int analyse_objet_eoles();
  virtual const void* getSdkData() const { return nullptr; }

  int analyse_objSymbolisable();
  int analyse_idNotReserved();

  int input();
  const char* getText() const;
  int getLengText() const;
  int getError() const;
  void setEntry(int32_t token) { entry_ = token; }
  void setFuture(int mode) { future_ = mode ? 1 : 0; }
  UsAts& record() { return *rec_; }

 protected:
  int yylex_filtre();
  // The two halves of yygetc, for a derived reader that also wants the characters as they are
  // in the input: the next byte (-1 at the end), and the reader's modes and folding over it.
  int raw_getc();
  int yyfold(int c);

 private:
  int peek_rest(int k) const;     // k-th character after the current token (text input only)
  bool rest_is_blank(int from = 0) const;
  void reset_input();
  int fail(int32_t err);          // store an error token in the record
  int eval_template();            // fill the record from the current token's text
  int check_token();              // keyword lookup and the checks after the template
  int analyse_tail(int token);    // the trailing-text rule of the analyses

  // Template evaluation, one part each; 0 or an error token.
  int t_uint(int which);
  int t_long();
  int t_float();
  int t_ident();
  int t_text();
  int t_net();
  int t_path();
  int t_index(int32_t& kind, UsAtsValue& v1, UsAtsValue& v2);
  int t_colon();
  UsAtsValue* next_param(int& err);
  void skip_name();
  void part_error(int at, int end);

  FILE* file_ = nullptr;
  std::string text_;
  size_t pos_ = 0;
  int offset_ = 0;        // offset of the current token in the input
  int32_t last_ = 0;      // last token returned
  int32_t entry_ = 0;
  int future_ = 0;
  int mode_ = 0;          // reader: 0 normal, 1 comment, 2 string
  int rprev_ = 0;         // reader: the character read before
  bool rescape_ = false;  // reader: the "$" of an escape was just read inside a string
  bool raw_ = false;
  int32_t err_ = 0;       // error found inside the current token
  int err_off_ = 0;
  int err_len_ = 0;
  bool signed_ = false;   // a sign stands before the token text
  int tpos_ = 0;          // template evaluation: position in the token text
  int tparam_ = 1;        // next parameter
  int prev_word_ = 0;     // word flag of the previous token
  bool text_input_ = true;
  UsAts* rec_;
};
