// Helpers of the lexer tests: scanning a text into its token stream.
#pragma once

#include <cstdio>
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

namespace lextest {

inline std::string value_text(const UsAtsValue& v) {
  switch (v.get_check()) {
    case USV_UINT: return "u" + std::to_string(v.get_i());
    case USV_LONG: return "l" + std::to_string(v.get_l());
    case USV_FLOAT: {
      char b[32];
      std::snprintf(b, sizeof b, "f%.7g", double(v.get_f()));
      return b;
    }
    case USV_IDENT: return std::string("s") + v.get_id();
    case USV_STRING: return "t" + std::string(v.get_buffer(), size_t(v.get_length()));
    case USV_COMMENT: return std::string("c") + v.get_text();
    case USV_NODES: {
      std::string s = "n";
      for (int i = 0; i < v.get_node_nbr(); i++) s += (i ? "." : "") + std::to_string(v.get_node(i));
      return s;
    }
    case USV_INVALID: return "invalid";
    default: return "";
  }
}

// The record in a short text: parameters, then the parts that are present, e.g.
// "u10 bit=u3" or "u0 u1 u0 path=n1.2".
inline std::string describe(const UsAts& r) {
  std::string s;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!s.empty()) s += ' ';
    s += part;
  };
  for (int i = 1; i <= 3; i++) add(value_text(r.param(i)));
  if (r.net_mark) add("net=" + std::to_string(r.net_mark) + ":" + value_text(r.net) + "." + value_text(r.station));
  if (r.path_mark) add("path=" + value_text(r.path));
  if (r.index_kind)
    add("idx=" + std::to_string(r.index_kind) + ":" + value_text(r.index) +
        (r.index_kind == US_CL_IDID ? "." + value_text(r.index2) : ""));
  if (r.bit_kind) add("bit=" + value_text(r.bit));
  if (r.bitidx_kind)
    add("bidx=" + std::to_string(r.bitidx_kind) + ":" + value_text(r.bitidx) +
        (r.bitidx_kind == US_CL_IDID ? "." + value_text(r.bitidx2) : ""));
  if (r.length_kind) add("len=" + value_text(r.length));
  return s;
}

}  // namespace lextest
