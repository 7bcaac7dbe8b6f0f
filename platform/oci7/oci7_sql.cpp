// oci7_sql.cpp: the SQL lexer, statement kinds, Oracle type names and select-list reading.
#include "oci7_sql.h"

#include <cstdlib>
#include <cstring>

namespace kvoci {

// Bytes from 0x80 up count as letters, so a UTF-8 name such as É1 stays one Word token. The
// parameter is unsigned char because a plain char may be negative there; callers cast first.
static bool is_word_start(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
static bool is_word_char(unsigned char c) {
  return is_word_start(c) || (c >= '0' && c <= '9') || c == '$' || c == '#';
}
static bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Folds ASCII letters only and ignores the locale, so bytes of multi-byte characters pass through
// unchanged.
static char up(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

static bool eq_nocase(std::string_view a, const char *b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

// An index past the end gives false, so callers can look ahead at i + 1 or i + 2 without checking
// size() first. A quoted "SELECT" does not match, because its kind is QWord.
bool Statement::word(size_t i, const char *w) const {
  return i < toks.size() && toks[i].kind == Tok::Word && eq_nocase(tok(i), w);
}

// The length test keeps two-character operators apart: '<' does not match the token "<=". Like
// word(), it accepts an index past the end.
bool Statement::punct(size_t i, char c) const {
  return i < toks.size() && toks[i].kind == Tok::Punct && toks[i].len == 1 &&
         text[toks[i].pos] == c;
}

// Unlike word() and punct(), this reads toks[i] unchecked, so i must be a valid index. A quoted
// token loses its outer quotes and keeps its case: "a""b" gives a"b.
std::string Statement::name(size_t i) const {
  std::string_view t = tok(i);
  std::string out;
  if (toks[i].kind == Tok::QWord) {
    for (size_t k = 1; k + 1 < t.size(); k++) {
      out += t[k];
      if (t[k] == '"') k++;  // "" stands for one quote
    }
    return out;
  }
  for (char c : t) out += up(c);
  return out;
}

// The lexer stores the same depth on a '(' and its ')', so the first later ')' of equal depth is
// the match. In f(a(b)) the outer pair has depth 0 and the inner pair depth 1. An index that is
// not a '(' also gives size().
size_t Statement::close_paren(size_t i) const {
  if (!punct(i, '(')) return toks.size();
  for (size_t k = i + 1; k < toks.size(); k++)
    if (punct(k, ')') && toks[k].depth == toks[i].depth) return k;
  return toks.size();
}

// The comparison is exact, so a lower-case word is not found; callers fold it first.
bool needs_quoting(std::string_view upper) {
  static const char *words[] = {
      "ARRAY",    "ASYMMETRIC", "AUTHORIZATION", "AUTOINCREMENT", "BINARY",
      "BOTH",     "COLLATION",  "CONCURRENTLY",  "DEFERRABLE",    "DO",
      "FETCH",    "FREEZE",     "ILIKE",         "INITIALLY",     "ISNULL",
      "LATERAL",  "LEADING",    "LIMIT",         "LOCALTIME",     "LOCALTIMESTAMP",
      "NOTHING",  "NOTNULL",    "OFFSET",        "OVERLAPS",      "PLACING",
      "RAISE",    "RETURNING",  "SIMILAR",       "SYMMETRIC",     "TABLESAMPLE",
      "TRAILING", "VARIADIC",   "VERBOSE",       "WINDOW"};
  for (const char *w : words)
    if (upper == w) return true;
  return false;
}

// The depth test skips words inside parentheses, so the FROM of a sub-query or of TRIM(x FROM y)
// is not taken for the statement's own.
size_t find_word(const Statement &st, size_t from, const char *w) {
  for (size_t k = from; k < st.size(); k++)
    if (st.toks[k].depth == 0 && st.word(k, w)) return k;
  return st.size();
}

// Leading parentheses are looked through only to find a query, as in (SELECT ...) UNION (SELECT
// ...). Any other statement must begin with its keyword, or it is Other.
static Kind classify(const Statement &st) {
  size_t i = 0;
  while (st.punct(i, '(')) i++;
  if (st.word(i, "SELECT") || st.word(i, "WITH")) return Kind::Select;
  if (i != 0) return Kind::Other;
  if (st.word(0, "INSERT")) return Kind::Insert;
  if (st.word(0, "UPDATE")) return Kind::Update;
  if (st.word(0, "DELETE")) return Kind::Delete;
  static const char *ddl[] = {"CREATE", "DROP",    "ALTER",   "TRUNCATE", "RENAME", "GRANT",
                              "REVOKE", "COMMENT", "ANALYZE", "AUDIT",    "NOAUDIT"};
  for (const char *w : ddl)
    if (st.word(0, w)) return Kind::Ddl;
  if (st.word(0, "BEGIN") || st.word(0, "DECLARE")) return Kind::Block;
  // COMMIT [WORK] and ROLLBACK [WORK]; ROLLBACK TO a savepoint stays an ordinary statement.
  bool only_work = st.size() == 1 || (st.size() == 2 && st.word(1, "WORK"));
  if (st.word(0, "COMMIT") && only_work) return Kind::Commit;
  if (st.word(0, "ROLLBACK") && only_work) return Kind::Rollback;
  return Kind::Other;
}

// Each round of the loop skips the gap before a token, finds the token's end and stores both
// ranges with the depth. The kind is set only after the whole text is read, so an error return
// from inside the loop leaves st with the tokens read so far and kind Other.
int analyse(std::string_view sql, Statement &st, std::string &detail) {
  st = Statement();
  // Tokens hold offsets into this copy, not into the caller's buffer. Views from tok() and space()
  // therefore last only as long as st.text is alive and unchanged.
  st.text.assign(sql.data(), sql.size());
  const std::string &t = st.text;
  const size_t n = t.size();
  size_t pos = 0;
  int depth = 0;
  // A ';' cannot be judged when it is met, since it is legal inside a block and the kind is not
  // known yet. Its presence is remembered and checked after classify().
  size_t semicolon = std::string::npos;
  for (;;) {
    size_t sp = pos;
    while (pos < n) {
      unsigned char c = static_cast<unsigned char>(t[pos]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        pos++;
      } else if (c == '-' && pos + 1 < n && t[pos + 1] == '-') {
        while (pos < n && t[pos] != '\n') pos++;
      } else if (c == '/' && pos + 1 < n && t[pos + 1] == '*') {
        size_t e = t.find("*/", pos + 2);
        pos = e == std::string::npos ? n : e + 2;
      } else {
        break;
      }
    }
    if (pos >= n) {
      // The gap after the last token belongs to no token, so it is kept here. Writing space(i) and
      // tok(i) for each token and then tail_space() gives back the client's text exactly, which
      // token-by-token rewriting relies on.
      st.tail = static_cast<uint32_t>(sp);
      break;
    }
    Token tk{};
    tk.sp = static_cast<uint32_t>(sp);
    tk.splen = static_cast<uint32_t>(pos - sp);
    tk.pos = static_cast<uint32_t>(pos);
    unsigned char c = static_cast<unsigned char>(t[pos]);
    size_t end = pos + 1;
    if (is_word_start(c)) {
      tk.kind = Tok::Word;
      while (end < n && is_word_char(static_cast<unsigned char>(t[end]))) end++;
    } else if (c == '"' || c == '\'') {
      tk.kind = c == '"' ? Tok::QWord : Tok::String;
      for (;;) {
        if (end >= n) {
          detail = c == '"' ? "a quoted name is not closed" : "a quoted text is not closed";
          return c == '"' ? 1740 : 1756;
        }
        if (t[end] == static_cast<char>(c)) {
          // A doubled quote is part of the text, so the scan steps over both characters. 'it''s'
          // is one String token, not two.
          if (end + 1 < n && t[end + 1] == static_cast<char>(c)) {
            end += 2;
            continue;
          }
          end++;
          break;
        }
        end++;
      }
      // Two characters means nothing stands between the quotes. Only names are refused for this;
      // the empty string '' passes.
      if (c == '"' && end - pos == 2) {
        detail = "a quoted name is empty";
        return 1740;
      }
    } else if (is_digit(static_cast<char>(c)) || (c == '.' && end < n && is_digit(t[end]))) {
      // A sign is not part of the token: -5 is a Punct followed by a Number. A token that began
      // with '.' takes no second point, so .5.2 splits into .5 and .2.
      tk.kind = Tok::Number;
      while (end < n && is_digit(t[end])) end++;
      if (c != '.' && end < n && t[end] == '.') {
        end++;
        while (end < n && is_digit(t[end])) end++;
      }
      if (end < n && (t[end] == 'e' || t[end] == 'E')) {
        // The exponent is tried on a separate index and accepted only if a digit follows.
        // Otherwise the letter is left for the next token: 12em gives the Number 12 and the Word
        // em.
        size_t e = end + 1;
        if (e < n && (t[e] == '+' || t[e] == '-')) e++;
        if (e < n && is_digit(t[e])) {
          while (e < n && is_digit(t[e])) e++;
          end = e;
        }
      }
    } else if (c == ':' && end < n && is_word_char(static_cast<unsigned char>(t[end]))) {
      tk.kind = Tok::Param;
      while (end < n && is_word_char(static_cast<unsigned char>(t[end]))) end++;
      // Names are folded before the lookup, so :v1 and :V1 share one entry. For ":a, :B, :A"
      // params becomes A, B and the three tokens get the indexes 0, 1, 0.
      std::string name;
      for (size_t k = pos + 1; k < end; k++) name += up(t[k]);
      int idx = -1;
      for (size_t k = 0; k < st.params.size(); k++)
        if (st.params[k] == name) idx = static_cast<int>(k);
      if (idx < 0) {
        idx = static_cast<int>(st.params.size());
        st.params.push_back(name);
      }
      tk.param = idx;
    } else if (c == '?') {
      detail = "'?' is not a placeholder of this interface: write :1, :2, ...";
      return 911;
    } else {
      tk.kind = Tok::Punct;
      // A ';' inside a string, quoted name or comment does not get here, since those were consumed
      // whole above.
      if (c == ';' && semicolon == std::string::npos) semicolon = pos;
      static const char *two[] = {"<=", ">=", "<>", "!=", "^=", "||", "=>", ":="};
      for (const char *op : two)
        if (pos + 1 < n && t[pos] == op[0] && t[pos + 1] == op[1]) end = pos + 2;
    }
    tk.len = static_cast<uint32_t>(end - pos);
    // The depth drops before a ')' is stored and rises after a '(' is stored, so both carry the
    // outer depth: f(a) gives 0, 0, 1, 0. close_paren() and split_list() depend on this. A stray
    // ')' leaves the depth at 0.
    if (tk.kind == Tok::Punct && tk.len == 1 && c == ')' && depth > 0) depth--;
    tk.depth = depth;
    if (tk.kind == Tok::Punct && tk.len == 1 && c == '(') depth++;
    st.toks.push_back(tk);
    pos = end;
  }
  if (st.toks.empty()) {
    detail = "the statement is empty";
    return 900;
  }
  st.kind = classify(st);
  // Even a single ';' at the very end is refused outside a block: "SELECT 1 FROM DUAL;" gives 911.
  if (semicolon != std::string::npos && st.kind != Kind::Block) {
    detail = "';' ends a statement: send one statement per parse, without ';'";
    return 911;
  }
  return 0;
}

// Reads "( n [, m] )" at i; values may be '*' (taken as 0) or negative.
static bool paren_numbers(const Statement &st, size_t i, size_t end, int v[2], int &count,
                          size_t &next) {
  count = 0;
  if (i >= end || !st.punct(i, '(')) return false;
  size_t k = i + 1;
  while (k < end && count < 2) {
    // The lexer makes '-' a token of its own, so the sign is read here: (5,-2) yields 5 and -2.
    bool neg = false;
    if (st.punct(k, '-')) {
      neg = true;
      k++;
    }
    if (k < end && st.punct(k, '*')) {
      v[count++] = 0;
    } else if (k < end && st.toks[k].kind == Tok::Number) {
      // Conversion stops at the first non-digit, so 10.5 counts as 10. The cap makes the later
      // cast to int fit however many digits were written.
      long x = std::strtol(std::string(st.tok(k)).c_str(), nullptr, 10);
      if (x > 100000) x = 100000;
      v[count++] = static_cast<int>(neg ? -x : x);
    } else {
      return false;
    }
    k++;
    // Length semantics words of newer servers: VARCHAR2(10 BYTE), CHAR(5 CHAR).
    if (st.word(k, "BYTE") || st.word(k, "CHAR")) k++;
    if (st.punct(k, ',')) {
      k++;
      continue;
    }
    break;
  }
  // On failure next is left untouched, though v and count may already have changed.
  if (k >= end || !st.punct(k, ')')) return false;
  next = k + 1;
  return true;
}

bool parse_type(const Statement &st, size_t i, size_t end, OraType &t, size_t &next) {
  if (i >= end || st.toks[i].kind != Tok::Word) return false;
  // The result is cleared once the first token is known to be a word, so an unknown type name
  // leaves t as Unknown.
  t = OraType();
  next = i + 1;
  int v[2] = {0, 0};
  int cnt = 0;
  size_t after = 0;
  // Steps over a parenthesis only when all of it could be read. Otherwise next stays on the '('
  // and the type counts as written without arguments.
  auto args = [&]() {
    if (paren_numbers(st, next, end, v, cnt, after)) {
      next = after;
      return true;
    }
    return false;
  };
  if (st.word(i, "NUMBER") || st.word(i, "NUMERIC") || st.word(i, "DECIMAL") || st.word(i, "DEC")) {
    t.t = OT::Number;
    if (args()) {
      // A '*' arrives as 0, the same as no precision. NUMBER(*,2) keeps precision 0 with scale 2,
      // while NUMBER(*) ends up equal to plain NUMBER.
      t.prec = v[0];
      if (cnt == 2) {
        t.scale = v[1];
        t.has_scale = true;
      } else if (t.prec > 0) {
        t.has_scale = true;  // NUMBER(p) is NUMBER(p,0)
      }
    }
    return true;
  }
  if (st.word(i, "INTEGER") || st.word(i, "INT")) {
    t.t = OT::Integer;
    return true;
  }
  if (st.word(i, "SMALLINT")) {
    t.t = OT::Smallint;
    return true;
  }
  if (st.word(i, "FLOAT") || st.word(i, "REAL")) {
    t.t = OT::Float;
    // Called only to move next past the parenthesis; the precision of FLOAT(n) is dropped.
    args();
    return true;
  }
  if (st.word(i, "DOUBLE") && st.word(i + 1, "PRECISION") && i + 1 < end) {
    t.t = OT::Float;
    next = i + 2;
    return true;
  }
  if (st.word(i, "CHAR") || st.word(i, "CHARACTER")) {
    t.t = OT::Char;
    // CHAR without a length means one byte. For CHARACTER VARYING the default goes back to 0,
    // which stands for "no length given", as it does for VARCHAR2.
    t.len = 1;
    if (st.word(next, "VARYING") && next < end) {
      t.t = OT::Varchar2;
      t.len = 0;
      next++;
    }
    if (args()) t.len = v[0];
    return true;
  }
  if (st.word(i, "VARCHAR2") || st.word(i, "VARCHAR")) {
    t.t = OT::Varchar2;
    if (args()) t.len = v[0];
    return true;
  }
  if (st.word(i, "LONG")) {
    t.t = OT::Long;
    if (st.word(next, "RAW") && next < end) {
      t.t = OT::LongRaw;
      next++;
    } else if (st.word(next, "VARCHAR") && next < end) {
      next++;
    }
    return true;
  }
  if (st.word(i, "RAW")) {
    t.t = OT::Raw;
    if (args()) t.len = v[0];
    return true;
  }
  if (st.word(i, "DATE")) {
    t.t = OT::Date;
    return true;
  }
  return false;
}

// The type must use up the whole text: "DATE NOT NULL" gives Unknown because tokens remain, and so
// does "VARCHAR2(x)", where next stays on the '('.
OraType parse_type_text(std::string_view text) {
  Statement st;
  std::string detail;
  OraType t;
  size_t next = 0;
  if (analyse(text, st, detail) != 0 || !parse_type(st, 0, st.size(), t, next) || next != st.size())
    return OraType();
  return t;
}

std::string type_text(const OraType &t) {
  switch (t.t) {
    case OT::Number:
      // Plain NUMBER has neither value, while precision 0 with a scale came from '*' and is
      // written that way again. A zero scale is left out, so NUMBER(10,0) comes back as
      // NUMBER(10).
      if (t.prec <= 0 && !t.has_scale) return "NUMBER";
      if (t.prec <= 0) return "NUMBER(*," + std::to_string(t.scale) + ")";
      if (t.scale == 0) return "NUMBER(" + std::to_string(t.prec) + ")";
      return "NUMBER(" + std::to_string(t.prec) + "," + std::to_string(t.scale) + ")";
    case OT::Float:
      return "FLOAT";
    case OT::Smallint:
      return "SMALLINT";
    case OT::Integer:
      return "INTEGER";
    case OT::Char:
      return "CHAR(" + std::to_string(t.len) + ")";
    case OT::Varchar2:
      return t.len > 0 ? "VARCHAR2(" + std::to_string(t.len) + ")" : "VARCHAR2";
    case OT::Long:
      return "LONG";
    case OT::Date:
      return "DATE";
    case OT::Raw:
      return "RAW(" + std::to_string(t.len) + ")";
    case OT::LongRaw:
      return "LONG RAW";
    case OT::Unknown:
      break;
  }
  return "";
}

Described describe_type(const OraType &t) {
  switch (t.t) {
    case OT::Number: {
      // NUMBER(10,2) is reported with display size 12, precision 10 and scale 2. Plain NUMBER gets
      // display size 40, precision 0 and scale -127, which tells it apart from a declared scale of
      // 0.
      short p = static_cast<short>(t.prec);
      short s = static_cast<short>(t.has_scale ? t.scale : -127);
      return {22, 2, p > 0 ? p + 2 : 40, p, s};
    }
    case OT::Float:
      return {22, 2, 40, 126, -127};
    case OT::Smallint:
      return {22, 2, 7, 5, 0};
    case OT::Integer:
      return {22, 2, 12, 10, 0};
    case OT::Char:
      return {t.len, 96, t.len, 0, 0};
    case OT::Varchar2:
      return {t.len, 1, t.len, 0, 0};
    case OT::Long:
      return {0, 8, 0, 0, 0};
    case OT::Date:
      return {7, 12, 19, 0, 0};
    case OT::Raw:
      // The display size is doubled because each byte is shown as two hex digits: RAW(16) is 32
      // wide.
      return {t.len, 23, 2 * t.len, 0, 0};
    case OT::LongRaw:
      return {0, 24, 0, 0, 0};
    case OT::Unknown:
      break;
  }
  // An Unknown type is described exactly like the VARCHAR2(2000) of expression_text_type(); keep
  // the two in step.
  return {2000, 1, 2000, 0, 0};
}

OraType expression_text_type() {
  OraType t;
  t.t = OT::Varchar2;
  t.len = 2000;
  return t;
}

bool is_name(const Statement &st, size_t i) {
  return i < st.size() && (st.toks[i].kind == Tok::Word || st.toks[i].kind == Tok::QWord);
}

bool table_name(const Statement &st, size_t i, size_t &next, std::string *name) {
  if (!is_name(st, i)) return false;
  // The owner is skipped and not reported. Only one qualifier is read, so for a.b.c next is left
  // on the second '.'.
  if (st.punct(i + 1, '.') && is_name(st, i + 2)) i += 2;
  if (name) *name = st.name(i);
  next = i + 1;
  return true;
}

std::vector<std::pair<size_t, size_t>> split_list(const Statement &st, size_t open, size_t close) {
  std::vector<std::pair<size_t, size_t>> parts;
  // Commas count only at the depth just inside open, so (a NUMBER(10,2), b DATE) gives two ranges.
  // open and close must be a matching pair, with close a valid index. An empty parenthesis yields
  // one empty range, not an empty list.
  int depth = st.toks[open].depth + 1;
  size_t a = open + 1;
  for (size_t k = open + 1; k <= close; k++) {
    if (k == close || (st.punct(k, ',') && st.toks[k].depth == depth)) {
      parts.emplace_back(a, k);
      a = k + 1;
    }
  }
  return parts;
}

bool column_type(const Statement &st, size_t a, size_t b, OraType &t, size_t &next) {
  static const char *constraints[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"};
  // These words start a table constraint where a column name would stand. A column named with a
  // quoted "CHECK" still passes, since word() matches unquoted tokens only.
  for (const char *w : constraints)
    if (st.word(a, w)) return false;
  return a + 1 < b && parse_type(st, a + 1, b, t, next);
}

std::vector<std::pair<size_t, size_t>> created_columns(const Statement &st) {
  if (st.kind != Kind::Ddl || !st.word(0, "CREATE")) return {};
  size_t t = find_word(st, 1, "TABLE");
  size_t open;
  // TABLE may be at most the fourth token, which admits CREATE GLOBAL TEMPORARY TABLE but not a
  // TABLE further on in another kind of CREATE. If the word is absent from a very short statement,
  // table_name() fails on the index past the end.
  if (t >= 4 || !table_name(st, t + 1, open) || !st.punct(open, '(')) return {};
  size_t close = st.close_paren(open);
  if (close >= st.size()) return {};
  return split_list(st, open, close);
}

bool added_columns(const Statement &st, AddedColumns &out) {
  out = AddedColumns();
  if (st.kind != Kind::Ddl || !st.word(0, "ALTER") || !st.word(1, "TABLE")) return false;
  if (!table_name(st, 2, out.add) || !st.word(out.add, "ADD")) return false;
  size_t k = out.add + 1;
  if (st.punct(k, '(')) {
    size_t close = st.close_paren(k);
    if (close >= st.size()) return false;
    out.listed = true;
    out.open = k;
    out.close = close;
    out.defs = split_list(st, k, close);
    return true;
  }
  if (st.word(k, "COLUMN")) k++;
  // Without parentheses the definition runs to the end of the statement, so it may hold more than
  // the type; column_type() tells where the type ends. The range is empty when nothing follows
  // ADD.
  out.defs.emplace_back(k, st.size());
  return true;
}

std::string quote_name(const std::string &n) {
  std::string q = "\"";
  for (char c : n) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

// [a, b) is name or name.name (or name.name.name): the last name is put in col.
static bool dotted_name(const Statement &st, size_t a, size_t b, std::string &col) {
  if (a >= b || !is_name(st, a)) return false;
  // Moves from name to name over the dots and succeeds only if a name ends exactly at b. So t.a+1
  // is not a dotted name, and col stays unset.
  size_t k = a;
  for (;;) {
    if (k + 1 == b) {
      col = st.name(k);
      return true;
    }
    if (k + 2 < b && st.punct(k + 1, '.') && is_name(st, k + 2)) {
      k += 2;
      continue;
    }
    return false;
  }
}

static SelectItem classify_item(const Statement &st, size_t a, size_t b) {
  SelectItem it;
  // A trailing alias: expr [AS] alias.
  if (b - a >= 2 && is_name(st, b - 1)) {
    // The last name is an alias only if the token before it can end an operand. In SUM(x) total
    // the ')' does, so total is dropped; in a + b and t.a the '+' and '.' do not, so the name
    // stays part of the expression.
    size_t p = b - 2;
    bool operand_before = st.word(p, "AS") || is_name(st, p) || st.punct(p, ')') ||
                          st.toks[p].kind == Tok::String || st.toks[p].kind == Tok::Number;
    if (operand_before && !st.punct(p, '.')) {
      b--;
      if (st.word(b - 1, "AS")) b--;
    }
  }
  if (b - a == 1 && st.punct(a, '*')) {
    it.k = SelectItem::Star;
    return it;
  }
  if (b - a >= 3 && st.punct(b - 1, '*') && st.punct(b - 2, '.')) {
    it.k = SelectItem::Star;
    return it;
  }
  if (b - a == 1 && st.toks[a].kind == Tok::String) {
    it.k = SelectItem::String;
    it.len = 0;
    std::string_view t = st.tok(a);
    // Counts bytes between the outer quotes, with a doubled quote as one: 'it''s' has length 4.
    for (size_t k = 1; k + 1 < t.size(); k++) {
      it.len++;
      if (t[k] == '\'') k++;
    }
    return it;
  }
  if ((b - a == 1 && st.toks[a].kind == Tok::Number) ||
      (b - a == 2 && (st.punct(a, '-') || st.punct(a, '+')) &&
       st.toks[a + 1].kind == Tok::Number)) {
    it.k = SelectItem::Number;
    return it;
  }
  // Must come before dotted_name(), which would take NULL for a column. The item keeps its default
  // kind, Expr.
  if (st.word(a, "NULL") && b - a == 1) return it;
  std::string col;
  if (dotted_name(st, a, b, col)) {
    it.k = SelectItem::Column;
    it.column = col;
    return it;
  }
  // True only when one call spans the whole item, its ')' being the last token. ROUND(a) + 1 fails
  // this and is judged by its operators below, while a call to a function not listed stays Expr
  // whatever its arguments hold.
  if (st.toks[a].kind == Tok::Word && st.punct(a + 1, '(') && st.close_paren(a + 1) == b - 1) {
    static const char *numeric[] = {"COUNT", "SUM",   "AVG",  "STDDEV", "VARIANCE", "ABS",
                                    "ROUND", "TRUNC", "MOD",  "LENGTH", "SIGN",     "CEIL",
                                    "FLOOR", "POWER", "SQRT", "INSTR"};
    for (const char *f : numeric)
      if (st.word(a, f)) {
        it.k = SelectItem::Numeric;
        return it;
      }
    // The result has the type of the argument, so the column name is kept for the caller to look
    // up. With an expression inside, as in MAX(a + b), the item stays Expr.
    if ((st.word(a, "MIN") || st.word(a, "MAX")) && dotted_name(st, a + 2, b - 1, col)) {
      it.k = SelectItem::MinMax;
      it.column = col;
      return it;
    }
    return it;
  }
  bool arith = false, concat = false;
  // Operators count at any depth, and one "||" outweighs all arithmetic because the result is then
  // text: a || (b + 1) stays Expr, a * (b + 1) is Numeric.
  for (size_t k = a; k < b; k++) {
    if (st.toks[k].kind != Tok::Punct) continue;
    std::string_view p = st.tok(k);
    if (p == "||") concat = true;
    if (p == "+" || p == "-" || p == "*" || p == "/") arith = true;
  }
  if (arith && !concat) it.k = SelectItem::Numeric;
  return it;
}

bool select_items(const Statement &st, std::vector<SelectItem> &items,
                  std::vector<std::string> &tables) {
  items.clear();
  tables.clear();
  // Kind::Select also covers WITH queries and parenthesised ones; those are refused here.
  if (st.kind != Kind::Select || !st.word(0, "SELECT")) return false;
  size_t i = 1;
  if (st.word(i, "DISTINCT") || st.word(i, "ALL") || st.word(i, "UNIQUE")) i++;
  // Without a FROM this is size(): the list then runs to the end of the statement and tables stays
  // empty.
  size_t from = find_word(st, i, "FROM");
  size_t a = i;
  for (size_t k = i; k <= from; k++) {
    // The end test comes first because toks[from] does not exist when there is no FROM. Stopping
    // on from itself, not before it, is what stores the last item.
    if (k == from || (st.toks[k].depth == 0 && st.punct(k, ','))) {
      // An empty item, as in "a,,b", makes the statement unreadable; items may already hold the
      // earlier ones, so use it only on true.
      if (k == a) return false;
      items.push_back(classify_item(st, a, k));
      a = k + 1;
    }
  }
  static const char *ends[] = {"WHERE",     "GROUP", "ORDER",   "HAVING", "UNION",
                               "INTERSECT", "MINUS", "CONNECT", "START",  "FOR"};
  size_t stop = st.size();
  for (const char *w : ends) {
    // The nearest of these words ends the FROM list, whichever order they are tried in.
    size_t e = find_word(st, from, w);
    if (e < stop) stop = e;
  }
  a = from + 1;
  for (size_t k = from + 1; k <= stop && from < st.size(); k++) {
    if (k == stop || (st.toks[k].depth == 0 && st.punct(k, ','))) {
      // table [alias], owner.table [alias]; sub-queries are skipped
      size_t e = a;
      while (e + 2 < k && st.punct(e + 1, '.')) e += 2;
      // By now e is on the last part of a dotted name, so owner.emp e records EMP. A sub-query
      // starts with '(' and fails is_name().
      if (a < k && is_name(st, e)) tables.push_back(st.name(e));
      a = k + 1;
    }
  }
  return true;
}

int parse_call(const Statement &st, CallSpec &c, std::string &detail) {
  c = CallSpec();
  auto refuse = [&detail]() {
    detail =
        "only calls of the form \"begin [:V1 := ] name(arguments); end;\" are run, "
        "not other PL/SQL";
    return 900;
  };
  size_t i = 0;
  if (!st.word(i++, "BEGIN")) return refuse();
  // ":V1 :=": a function's value.
  if (i + 1 < st.size() && st.toks[i].kind == Tok::Param && st.tok(i + 1) == ":=") {
    c.result = st.toks[i].param;
    i += 2;
  }
  // Without the NULL test, "begin NULL; end;" would read as a call to a procedure of that name.
  if (!is_name(st, i) || st.word(i, "NULL")) return refuse();
  c.quoted = st.toks[i].kind == Tok::QWord;
  c.name = st.name(i++);
  if (st.punct(i, '.')) {
    if (!is_name(st, i + 1)) return refuse();
    // What was read as the name turns out to be the schema once a '.' follows. Quotes on either
    // part set quoted.
    c.schema = c.name;
    c.quoted = c.quoted || st.toks[i + 1].kind == Tok::QWord;
    c.name = st.name(i + 1);
    i += 2;
  }
  if (st.punct(i, '(')) {
    size_t close = st.close_paren(i);
    if (close >= st.size()) return refuse();
    // For "()" split_list() returns one empty range, which the tests below would refuse, so a call
    // with empty parentheses skips the loop.
    if (close > i + 1) {
      for (auto [a, b] : split_list(st, i, close)) {
        CallSpec::Arg arg;
        // A negative number is two tokens, and arg.tok then points at the '-'; whoever reads the
        // literal must take the following token too.
        bool neg = b == a + 2 && st.punct(a, '-') && st.toks[a + 1].kind == Tok::Number;
        if (b == a + 1 && st.toks[a].kind == Tok::Param)
          arg.param = st.toks[a].param;
        else if ((b == a + 1 && (st.toks[a].kind == Tok::Number ||
                                 st.toks[a].kind == Tok::String || st.word(a, "NULL"))) ||
                 neg)
          arg.tok = a;
        else
          return refuse();
        // One placeholder may not be both the function's result and an argument. The first test is
        // needed because -1 marks both a literal argument and a call without a result, which would
        // otherwise compare equal.
        if (arg.param >= 0 && arg.param == c.result) return refuse();
        c.args.push_back(arg);
      }
    }
    i = close + 1;
  }
  // The closing tokens must be exactly "; end ;" with nothing after them, so a second statement in
  // the block or a label after END is refused.
  if (!st.punct(i, ';') || !st.word(i + 1, "END") || !st.punct(i + 2, ';') || i + 3 != st.size())
    return refuse();
  return 0;
}

}  // namespace kvoci
