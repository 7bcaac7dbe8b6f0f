// Helpers of the lexer tests: scanning a text into its token stream.
#pragma once

#include <string>
#include <vector>

#include "analex.h"
#include "synlex.h"

namespace lextest {

struct TOK {
  int token;
  std::string text;
};

// Every token of a text up to the end, white space left out unless asked for.
inline std::vector<TOK> scan(AnaLex& lx, bool keep_white = false, int limit = 100000) {
  std::vector<TOK> out;
  for (int n = 0; n < limit; n++) {
    int t = lx.yylex();
    if (t == 0) break;
    if (!keep_white && (t == ' ' || t == '\t' || t == '\n' || t == '\r')) continue;
    out.push_back({t, lx.getText()});
  }
  return out;
}

inline std::vector<TOK> scan_text(const std::string& text, UsAts& rec, bool keep_white = false) {
  AnaLex lx;
  lx.init(text.c_str(), &rec);
  return scan(lx, keep_white);
}

// The text SynLex writes for a record.
inline std::string synth(UsAts& rec, int* error = nullptr) {
  SynLex s;
  s.init(&rec);
  std::string t = s.synthetise();
  if (error) *error = s.getError();
  return t;
}

}  // namespace lextest
