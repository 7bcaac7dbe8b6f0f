// wern_scan.h: the scanner of WERN declaration sections.
//
// Outside a section it skips everything but a section opener ("VAR", optionally "RETAIN" or
// "CONSTANT", then the line end) and "END_VAR", copying line feeds to its scratch output; inside
// it returns the tokens of the declaration syntax (wern_parse.y), the longest match first and the
// earlier row of the token table on a tie. Characters are read one at a time, only as far as a
// match needs them; reading a line feed while the parser runs (capture mode 1) reports the line
// that it ends.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "sym_files.h"

class WernReader;

class WernScanner {
 public:
  enum { TOKEN_MAX = 2000, TEXT_SLOTS = 8, LINE_KEPT = 4096 };
  using LineEnd = std::function<void(const std::string& line, int line_no)>;

  WernScanner(FILE* in, FILE* out, LineEnd on_line_end);
  // The next token number (wern_parse.hpp), 0 at the end of the file or after an overflow.
  int nextToken();
  // The text of the last token, and the slot it is kept in (the token's semantic value).
  int last_slot() const { return slot_; }
  const std::string& text(int slot) const { return texts_[slot & (TEXT_SLOTS - 1)]; }
  // "%d: <message>" in the error file (nothing without one).
  void error(const char* message) const;

  WernReader* reader = nullptr;  // the reader the parser's actions report to
  FILE* err = nullptr;           // its error file
  int capture_mode = 0;      // 1 while the parser runs
  int line = 1;              // every line feed read counts
  bool inside = false;       // the scanner's state
  bool overflow = false;     // a token needed more than TOKEN_MAX characters
  std::string current_line;  // the characters of the line being read

 private:
  int peek(size_t i);
  void consume(size_t n);
  int raw_get();
  int outside_token();
  size_t match_inside(int* token);

  SymTextIn in_;
  FILE* out_;
  LineEnd on_line_end_;
  std::deque<int> ahead_;
  bool eof_seen_ = false;
  std::string texts_[TEXT_SLOTS];
  int slot_ = 0;
};
