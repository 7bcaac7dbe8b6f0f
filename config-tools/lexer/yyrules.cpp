// The scanner's rules in their order of priority. Each rule looks at the characters it needs
// (through yy_peek, which reads them in when they are not buffered) and offers the longest text it
// accepts; a longer text wins, and between texts of the same length the earlier rule.
#include <cstring>

#include "analex.h"

struct yy_matcher {
  yy_scan& s;
  yy_scan::YY_RULE best;

  int c(int i) { return s.yy_peek(i); }
  static bool dg(int ch) { return ch >= '0' && ch <= '9'; }
  static bool hx(int ch) { return dg(ch) || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f'); }
  // A capital letter that may begin an identifier (after case folding).
  static bool id0(int ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 0xC0 && ch <= 0xDE && ch != 0xD7); }
  static bool id1(int ch) { return id0(ch) || dg(ch) || ch == '_' || ch == 0xDF || ch == 0xFF; }

  void offer(int len, int32_t tok, int32_t cls, const char* tmpl, int word) {
    if (len > best.leng) best = yy_scan::YY_RULE{len, tok, cls, tmpl, word};
  }

  bool lit(int i, const char* w) {
    for (int k = 0; w[k]; k++)
      if (c(i + k) != uint8_t(w[k])) return false;
    return true;
  }
  int num(int i) {
    int e = i;
    while (dg(c(e))) e++;
    return e > i ? e : -1;
  }
  int num_all(int i) { return lit(i, "ALL") ? i + 3 : num(i); }
  int ident(int i) {
    if (!id0(c(i))) return -1;
    int e = i + 1;
    while (id1(c(e))) e++;
    return e;
  }
  // {n} or {n.n}, ALL allowed
  int netpart(int i) {
    if (c(i) != '{') return -1;
    int e = num_all(i + 1);
    if (e < 0) return -1;
    if (c(e) == '.') {
      e = num_all(e + 1);
      if (e < 0) return -1;
    }
    return c(e) == '}' ? e + 1 : -1;
  }
  // \n.n...\ , ALL allowed
  int path(int i) {
    if (c(i) != '\\') return -1;
    int e = num_all(i + 1);
    while (e > 0 && c(e) == '.') e = num_all(e + 1);
    return e > 0 && c(e) == '\\' ? e + 1 : -1;
  }
  // [%MWn], [%KWn], [id], [id.id], [n]
  int index(int i) {
    if (c(i) != '[') return -1;
    int e;
    if (c(i + 1) == '%') {
      if (!(lit(i + 2, "MW") || lit(i + 2, "KW"))) return -1;
      e = num(i + 4);
    } else if (dg(c(i + 1))) {
      e = num(i + 1);
    } else {
      e = ident(i + 1);
      if (e > 0 && c(e) == '.') e = ident(e + 1);
    }
    return e > 0 && c(e) == ']' ? e + 1 : -1;
  }
  int bitsfx(int i) { return c(i) == ':' && c(i + 1) == 'X' ? num(i + 2) : -1; }
  int lensfx(int i) { return c(i) == ':' ? num(i + 1) : -1; }
  // The optional suffixes after an object or identifier: [index] then a bit suffix (with its
  // optional bit index) or a length.
  int sfx(int i, bool idx, bool bit, bool len, bool bitidx = true) {
    int e = i;
    if (idx) {
      int j = index(e);
      if (j > 0) e = j;
    }
    if (bit) {
      int j = bitsfx(e);
      if (j > 0) {
        int k = bitidx ? index(j) : -1;
        return k > 0 ? k : j;
      }
    }
    if (len) {
      int j = lensfx(e);
      if (j > 0) return j;
    }
    return e;
  }
  // "n" after a prefix with an optional X (%M, %S, %I, %Q)
  int num_x(int i) {
    int e = num(i);
    if (e < 0 && c(i) == 'X') e = num(i + 1);
    return e;
  }

  void comment_and_string();
  void addresses_and_numbers();
  void objects();
  void objects_module();
  void words();
  void the_rest();
};

void yy_matcher::comment_and_string() {
  if (lit(0, "(*")) {
    for (int i = 2;; i++) {
      int ch = c(i);
      if (ch <= 0) break;  // the end, the buffer's end, or a NUL byte: not a comment
      if (ch == '*' && c(i + 1) == ')') {
        offer(i + 2, US_COMMENT, US_COMMENT, "2t", 0);
        break;
      }
    }
    offer(2, US_ERR_TRAILING, US_ERR_TRAILING, nullptr, 0);
  }
  if (c(0) == '\'') {
    for (int i = 1;;) {
      int ch = c(i);
      if (ch <= 0 || ch == '\n') break;
      if (ch == '\'') {
        offer(i + 1, US_VALUE, US_CL_STRING, "1t", 1);
        break;
      }
      if (ch == '$') {
        int n = c(i + 1);
        if (n > 0 && std::strchr("$'LNPRTlnprt", n)) {
          i += 2;
        } else if (hx(n) && hx(c(i + 2))) {
          i += 3;
        } else {
          break;
        }
      } else {
        i++;
      }
    }
    offer(1, US_ERR_TRAILING, US_ERR_TRAILING, nullptr, 0);
  }
}

void yy_matcher::addresses_and_numbers() {
  if (lit(0, "ADR#")) {
    int i = 4, j = netpart(i);
    if (j > 0) i = j;
    j = path(i);
    if (j > 0) i = j;
    int a = num_all(i);
    if (a > 0 && c(a) == '.') {
      int b = num_all(a + 1);
      if (b > 0) {
        offer(b, US_VALUE, 361, "rpyyy", 1);
        if (c(b) == '.') {
          int d = num_all(b + 1);
          if (d > 0) offer(d, US_VALUE, 361, "rpyyy", 1);
          else if (lit(b + 1, "SYS")) offer(b + 4, US_VALUE, 362, "rpyy", 1);
        }
      } else if (lit(a + 1, "SYS")) {
        offer(a + 4, US_VALUE, 363, "rpy", 1);
      }
    }
    if (lit(i, "SYS")) offer(i + 3, US_VALUE, 364, "rp", 1);
    if (lit(i, "APP")) {
      offer(i + 3, US_VALUE, 365, "rp", 1);
      if (c(i + 3) == '.') {
        int e = num(i + 4);
        if (e > 0) offer(e, US_VALUE, 366, "rpi", 1);
      }
    }
    offer(4, US_ADR_ALONE, US_ADR_ALONE, nullptr, 0);
  }
  auto based = [&](const char* pre, int32_t cls, const char* tmpl, bool (*ok)(int)) {
    int n = int(std::strlen(pre));
    if (!lit(0, pre)) return;
    int e = n;
    while (ok(c(e))) e++;
    if (e > n) offer(e, US_VALUE, cls, tmpl, 1);
  };
  based("2#", US_CL_BIN, "2l", [](int ch) { return ch == '0' || ch == '1'; });
  based("8#", US_CL_OCT, "2l", [](int ch) { return ch >= '0' && ch <= '7'; });
  based("16#", US_CL_HEX, "3l", [](int ch) { return hx(ch); });
  int e = num(0);
  if (e > 0) {
    offer(e, US_VALUE, US_CL_DEC, "l", 1);
    if (c(e) == '.') {
      int f = num(e + 1);
      if (f > 0) {
        offer(f, US_VALUE, US_CL_FLOAT, "f", 1);
        if (c(f) == 'E') {
          int k = f + 1;
          if (c(k) == '+' || c(k) == '-') k++;
          int g = num(k);
          if (g > 0) offer(g, US_VALUE, US_CL_FLOAT, "f", 1);
        }
      }
    }
  }
  if (lit(0, "%L")) {
    int l = num(2);
    if (l > 0) {
      offer(l, US_LABEL, US_LABEL, "i", 1);
      if (c(l) == ':') offer(l + 1, US_LABEL_DEF, US_LABEL_DEF, "i", 2);
    }
  }
}

void yy_matcher::objects() {
  if (c(0) != '%') return;
  struct PLAIN {
    const char* pre;
    int32_t cls;
    bool x, bit;
  };
  // %M[X] n, %MW n, ... with an optional index and length; the word forms also with a bit suffix
  static const PLAIN kPlain[] = {{"%M", 464, true, false},  {"%MW", US_CL_MW, false, true}, {"%MD", 462, false, false},
                                 {"%MF", 463, false, false}, {"%KW", US_CL_KW, false, true}, {"%KD", 442, false, false},
                                 {"%KF", 443, false, false}};
  for (const auto& p : kPlain) {
    if (!lit(0, p.pre)) continue;
    int n = int(std::strlen(p.pre));
    int e = p.x ? num_x(n) : num(n);
    if (e > 0) offer(sfx(e, true, p.bit, true), US_OBJECT, p.cls, "i[:", 1);
  }
  const bool isx = lit(0, "%X") && dg(c(2));
  int xn = isx ? num(2) : -1;
  if (isx) {
    offer(sfx(xn, true, false, true), US_OBJECT, 601, "i[:", 1);
    if (lit(xn, ".T")) offer(sfx(xn + 2, true, false, true), US_OBJECT, 608, "i[:", 1);
  }
  int xm = -1;  // %X n.n
  if (isx && c(xn) == '.') {
    xm = num(xn + 1);
    if (xm > 0) {
      offer(sfx(xm, true, false, true), US_OBJECT, 603, "ii[:", 1);
      if (lit(xm, ".T")) offer(sfx(xm + 2, true, false, true), US_OBJECT, 605, "ii[:", 1);
    }
  }
  if (lit(0, "%SW")) {
    int e = num(3);
    if (e > 0) {
      offer(sfx(e, false, true, false, false), US_OBJECT, 574, "i:", 1);
      if (e == 5 && lit(3, "50:4")) offer(7, US_OBJECT, 574, "i:", 1);
    }
  }
  for (auto [pre, cls] : {std::pair{"%MB", 461}, std::pair{"%KB", 441}}) {
    if (!lit(0, pre)) continue;
    int e = num(3);
    if (e > 0) offer(sfx(e, false, false, true), US_OBJECT, cls, "i:", 1);
  }
  if (lit(0, "%NW")) {
    int e = netpart(3);
    if (e > 0) e = num(e);
    if (e > 0) offer(sfx(e, false, true, false, false), US_OBJECT, US_CL_NW, "ri:", 1);
  }
  // objects with a number and fixed fields
  if (lit(0, "%S")) {
    int e = num_x(2);
    if (e > 0) offer(e, US_OBJECT, 575, "i", 1);
  }
  if (lit(0, "%SD")) {
    int e = num(3);
    if (e > 0) offer(e, US_OBJECT, 572, "i", 1);
  }
  if (lit(0, "%XM")) {
    int e = num(3);
    if (e > 0) offer(e, US_OBJECT, 611, "i", 1);
  }
  if (isx) {
    struct FIELD {
      const char* f;
      int32_t cls;
    };
    static const FIELD kX[] = {{".IN", 602},        {".IN.T", 604},      {".OUT", 606},       {".OUT.T", 607},
                               {".TMIN", 621},      {".TMAX", 622},      {".ERR", 623},       {".IN.TMIN", 627},
                               {".IN.TMAX", 628},   {".IN.ERR", 629},    {".OUT.TMIN", 630},  {".OUT.TMAX", 631},
                               {".OUT.ERR", 632}};
    for (const auto& f : kX)
      if (lit(xn, f.f)) offer(xn + int(std::strlen(f.f)), US_OBJECT, f.cls, "i", 1);
  }
  struct FIELDS {
    const char* pre;
    int32_t base;
    const char* fields;  // one letter each, in the order of their classes after the base
  };
  static const FIELDS kFields[] = {{"%T", 581, "DPRV"}, {"%TM", 591, "PQV"}, {"%MN", 481, "PRV"},
                                   {"%C", 401, "DEFPV"}, {"%R", 541, "EFIO"}, {"%DR", 411, "FSV"}};
  for (const auto& f : kFields) {
    int n = int(std::strlen(f.pre));
    if (!lit(0, f.pre)) continue;
    int e = num(n);
    if (e < 0) continue;
    offer(e, US_OBJECT, f.base, "i", 1);
    if (c(e) == '.') {
      const char* k = c(e + 1) > 0 ? std::strchr(f.fields, c(e + 1)) : nullptr;
      if (k) offer(e + 2, US_OBJECT, f.base + 1 + int32_t(k - f.fields), "i", 1);
    }
  }
  if (xm > 0) {
    if (lit(xm, ".TMIN")) offer(xm + 5, US_OBJECT, 624, "ii", 1);
    if (lit(xm, ".TMAX")) offer(xm + 5, US_OBJECT, 625, "ii", 1);
    if (lit(xm, ".ERR")) offer(xm + 4, US_OBJECT, 626, "ii", 1);
  }
  if (lit(0, "%DR")) {
    int e = num(3);
    if (e > 0 && lit(e, ".W")) {
      int w = num(e + 2);
      if (w > 0) offer(w, US_OBJECT, 415, "ii", 1);
    }
  }
  // objects of the system function blocks
  for (auto [pre, cls] : {std::pair{"%SBR", 551}, std::pair{"%SC", 561}}) {
    int n = int(std::strlen(pre));
    if (!lit(0, pre)) continue;
    int e = num(n);
    if (e < 0) continue;
    offer(e, US_OBJECT_SFB, cls, "i", 1);
    if (c(e) == '.') {
      int g = num(e + 1);
      if (g > 0) offer(g, US_OBJECT_SFB, cls + 1, "ii", 1);
    }
  }
  struct NAMED {
    const char* pre;
    int32_t base;
    const char* fields[7];  // in the order of their classes after the base
  };
  static const NAMED kNamed[] = {{"%PWM", 521, {".R"}},
                                 {"%PLS", 511, {".D", ".N", ".P", ".R"}},
                                 {"%FC", 421, {".F", ".P", ".S0", ".S1", ".TH0", ".TH1", ".V"}},
                                 {"%MSG", 491, {".D", ".E"}}};
  for (const auto& f : kNamed) {
    if (!lit(0, f.pre)) continue;
    int n = int(std::strlen(f.pre));
    offer(n, US_OBJECT_SFB, f.base, nullptr, 1);
    for (int k = 0; k < 7 && f.fields[k]; k++)
      if (lit(n, f.fields[k])) offer(n + int(std::strlen(f.fields[k])), US_OBJECT_SFB, f.base + 1 + k, nullptr, 1);
  }
  objects_module();
}

// Objects of a module: [path] rack.module[.channel].
void yy_matcher::objects_module() {
  auto after_path = [&](int i) {
    int j = path(i);
    return j > 0 ? j : i;
  };
  if (lit(0, "%CH")) {
    int i = after_path(3), e = num(i);
    if (e > 0 && c(e) == '.') {
      int m = lit(e + 1, "MOD") ? e + 4 : num(e + 1);
      if (m > 0) offer(m, US_OBJECT, 391, "pim", 1);
    }
  }
  if (lit(0, "%I")) {
    int i = after_path(c(2) == 'X' ? 3 : 2), e = num(i);
    if (e > 0 && c(e) == '.') {
      int m = num(e + 1);
      if (m > 0 && lit(m, ".ERR")) offer(m + 4, US_OBJECT, 436, "pim", 1);
    }
  }
  struct MODULE {
    const char* pre;
    int32_t cls;
    bool x, bit;
  };
  static const MODULE kMod[] = {{"%I", 435, true, false},  {"%IW", 434, false, true}, {"%ID", 432, false, false},
                                {"%IF", 433, false, false}, {"%Q", 535, true, false},  {"%QW", 534, false, true},
                                {"%QD", 532, false, false}, {"%QF", 533, false, false}, {"%MW", 474, false, true},
                                {"%MD", 472, false, false}, {"%MF", 473, false, false}, {"%KW", 454, false, true},
                                {"%KD", 452, false, false}, {"%KF", 453, false, false}, {"%KB", 451, false, false}};
  for (const auto& m : kMod) {
    if (!lit(0, m.pre)) continue;
    int n = int(std::strlen(m.pre));
    if (m.x && c(n) == 'X') n++;
    int i = after_path(n), e = num(i);
    if (e < 0 || c(e) != '.') continue;
    int f = num(e + 1);
    if (f < 0) continue;
    if (c(f) == '.') {
      int g = num(f + 1);
      if (g > 0) f = g;
    }
    if (m.cls == 451) offer(sfx(f, false, false, true), US_OBJECT, 451, "pimi:", 1);
    else offer(sfx(f, true, m.bit, true), US_OBJECT, m.cls, "pimi[:", 1);
  }
}

void yy_matcher::words() {
  static const struct {
    const char* w;
    int32_t tok;
  } kSections[] = {{"SR", 313}, {"AUX", 311}, {"EVT", 312}, {"XM", 314}, {"M", 315}};
  for (const auto& s : kSections) {
    int n = int(std::strlen(s.w));
    if (!lit(0, s.w)) continue;
    int e = num(n);
    if (e > 0) offer(e, s.tok, US_CL_KEYWORD, "i", 1);
  }
  if (lit(0, "T---0")) offer(5, 1102, US_CL_KEYWORD, nullptr, 0);
  if (lit(0, "0---T")) offer(5, 1101, US_CL_KEYWORD, nullptr, 0);
  int e = ident(0);
  if (e < 0) return;
  for (int i = 0; i + 4 <= e; i++)
    if (lit(i, "_TO_")) {
      offer(e, US_EXT_FUNC, US_CL_KEYWORD, "s", 1);
      break;
    }
  offer(e, US_IDENT, US_IDENT, "s", 1);
  int f = sfx(e, true, true, true);
  if (f > e) offer(f, US_SUFFIX_ID, US_SUFFIX_ID, "s[:", 1);
  if (c(e) == '.') {
    int g = ident(e + 1);
    if (g > 0) offer(sfx(g, true, true, true), US_STRUCT_ID, US_STRUCT_ID, "ss[:", 1);
  }
}

void yy_matcher::the_rest() {
  static const struct {
    const char* w;
    int32_t tok;
  } kOps[] = {{":=", 1103}, {"<=", 1105}, {">=", 1104}, {"<>", 1106}},
    kBlocks[] = {{"[APPLICATION]", 2001}, {"[DATA_UNIT]", 2002},   {"[EOF]", 2003},
                 {"[HEADER]", 2004},      {"[SOURCE_UNIT]", 2005}, {"[VENDOR]", 2006}};
  for (const auto& o : kOps)
    if (lit(0, o.w)) offer(2, o.tok, US_CL_OPER, nullptr, 0);
  for (const auto& b : kBlocks)
    if (lit(0, b.w)) offer(int(std::strlen(b.w)), b.tok, US_CL_KEYWORD, nullptr, 0);
  int ch = c(0);
  if (ch > 0) offer(1, ch, US_CL_OPER, nullptr, 0);
  else if (ch == 0) offer(1, US_ERR_NORULE, US_ERR_NORULE, nullptr, 0);  // a NUL byte starts no rule
}

yy_scan::YY_RULE yy_scan::yy_match() {
  yy_matcher m{*this, {}};
  m.comment_and_string();
  m.addresses_and_numbers();
  m.objects();
  m.words();
  m.the_rest();
  return m.best;
}
