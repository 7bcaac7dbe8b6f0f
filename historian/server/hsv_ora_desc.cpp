// Describing statements for clients: the select list of a query, the columns of a table, the
// parameters of any statement (through a query built from the columns its placeholders are
// compared with or assigned to), and the columns of a table's unique index from the catalogue.
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "hsnames.h"
#include "hsproto.h"
#include "hsv_ora.h"
#include "hsv_ora_internal.h"

namespace {

// Caps a described select list and also the number of index columns that ora_unique_columns reads.
constexpr int kMaxColumns = 1000;

// Raw answer of one describe, before column_of turns it into a column. dsize decides the length of
// texts, and nullok is nonzero when the column may be null.
struct Described {
  std::string name;
  int dbsize;
  short dbtype;
  int dsize;
  short prec, scale, nullok;
};

// One described column as the historian holds it.
void column_of(const Described& d, SVCOL& c)
{
  std::memset(&c, 0, sizeof c);
  // Trailing blanks are cut so that later comparisons by name, such as the one in name_vars, see
  // the bare name.
  std::string n = d.name;
  while (!n.empty() && n.back() == ' ')
    n.pop_back();
  std::snprintf(c.name, sizeof c.name, "%s", n.c_str());
  c.mode = HSV_MODE_RESULT;
  c.nullable = d.nullok ? 1 : 0;
  c.dbtype = d.dbtype;
  switch (d.dbtype) {
  case OCI_NUMBER:
  case OCI_INTEGER:
  case OCI_FLOAT:
    c.type = 2;
    c.length = 8;
    c.subtype = HSV_SUB_NUMBER;
    // The display width is a 16-bit field, so a larger size is held to 32767 instead of wrapping
    // to a negative number.
    c.display = int16_t(d.dsize > 32767 ? 32767 : d.dsize);
    break;
  // A LONG gets a fixed size whatever the database says: 255 characters and a terminator.
  case OCI_LONG:
    c.type = 3;
    c.length = 256;
    c.subtype = HSV_SUB_TEXT;
    c.display = 255;
    break;
  case OCI_DATE:
    c.type = 3;
    c.length = 20;
    c.subtype = HSV_SUB_DATE;
    c.display = 7;
    break;
  default: {
    // Without a display size a text gets 80 characters. The cap of 32766 leaves room for the
    // terminator: 32766 + 1 = 32767 still fits the 16-bit length. A VARCHAR2(30) thus gets display
    // 30 and length 31.
    int disp = d.dsize > 0 ? d.dsize : 80;
    if (disp > 32766)
      disp = 32766;
    c.type = 3;
    c.length = int16_t(disp + 1);
    c.subtype = HSV_SUB_TEXT;
    c.display = int16_t(disp);
    break;
  }
  }
}

}  // namespace

// Parses the text on a cursor of its own and asks for one column after the other until the
// database says there are no more. The statement is never executed, so no row is read. The caller
// owns the area returned; fnc merely names the request in the error line.
SVDA* ora_describe(SVSESS* db, const char* sql, int fnc)
{
  OCI_LDA* lda = ora_logged_on(db);
  if (!lda)
    return nullptr;
  if (!sql || !ora_single_statement(sql, HS_KIND_PLAIN)) {
    ora_set_code(OCI_E_BADCHAR, lda);
    ora_report(fnc, db, "osql3_oparse", sql);
    return nullptr;
  }
  // The one-character '?' grows to ":n" when rewritten, hence four characters of room for each one
  // of the source.
  std::string text(std::strlen(sql) * 4 + 64, '\0');
  if (ora_rewrite(sql, HS_KIND_PLAIN, 1, text.data(), unsigned(text.size())) != 0) {
    ora_set_code(-1, lda);
    return nullptr;
  }
  OCI_CDA cda;
  std::memset(&cda, 0, sizeof cda);
  // Follows the call being made, so that the error line after the loop names the one that failed.
  const char* call = "oopen";
  int rc = ora_retry([&] { return oopen(&cda, lda, nullptr, -1, -1, nullptr, -1); }, lda, false);
  std::vector<Described> cols;
  if (rc == 0) {
    call = "osql3_oparse";
    rc = ora_retry([&] { return oparse(&cda, text.c_str(), -1, 0, 2); }, lda, false);
    // Goes one position past the limit on purpose: a list of exactly 1000 columns meets its end at
    // position 1001, while a longer one still describes a column there and fails.
    for (int pos = 1; rc == 0 && pos <= kMaxColumns + 1; pos++) {
      Described d{};
      char name[64] = "";
      // Goes in as the size of the name buffer and comes back as the length of the name, so it is
      // set anew for each column.
      int namelen = int(sizeof name - 1);
      call = "odescr";
      int r = ora_retry([&] {
        return odescr(&cda, pos, &d.dbsize, &d.dbtype, name, &namelen, &d.dsize, &d.prec, &d.scale, &d.nullok);
      }, lda, true);
      // The normal end of the select list, not a failure: rc stays 0.
      if (r == OCI_E_NOSELECT)
        break;
      if (r != 0 || pos > kMaxColumns) {
        rc = r ? r : OCI_E_TOOMANYVALUES;
        break;
      }
      d.name.assign(name, size_t(namelen > 0 ? namelen : 0));
      cols.push_back(d);
    }
    // The cursor is closed after a failed parse or describe too. The result of the close is
    // ignored, so rc keeps the code of the earlier failure.
    ora_retry([&] { return oclose(&cda); }, lda, false);
  }
  if (rc != 0) {
    ora_set_code(rc, lda);
    ora_report(fnc, db, call, sql);
    return nullptr;
  }
  SVDA* da = hsv_da_new(int(cols.size()));
  if (!da) {
    ora_set_code(-1, lda);
    return nullptr;
  }
  for (size_t i = 0; i < cols.size(); i++)
    column_of(cols[i], da->col[i]);
  // The column loop normally ends on a code of its own, so success is set explicitly for callers
  // that read hsv_ora_code.
  hsv_ora_code = 0;
  return da;
}

SVDA* ora_describe_table(SVSESS* db, const char* table)
{
  // A table name cannot be bound as a parameter; it is pasted into the text below and so has to be
  // a plain name first.
  if (!ora_identifier_ok(table, 1)) {
    ora_set_code(903, ora_lda(db));
    ora_report(FNC_HS_DESC, db, "osql3_oparse", table);
    return nullptr;
  }
  std::string sql = std::string("SELECT * FROM ") + table;
  return ora_describe(db, sql.c_str(), FNC_HS_DESC);
}

// ---- parameters ----

namespace {

// A light lexer: words, quoted texts, numbers, '?' and punctuation (two-character comparison
// operators as one token); comments are skipped.
struct Tok {
  // QWORD and STR tokens keep their quotes, so a quoted name can be put back into a query
  // unchanged.
  enum K { WORD, QWORD, STR, NUM, MARK, PUNCT } k;
  std::string t;
  // Both parentheses of a pair carry the depth outside them. In "a IN (?)" the '(' and ')' have
  // depth 0 and the '?' depth 1; item_for, tables_of and insert_items rely on this.
  int depth;  // parentheses around the token
};

// A '?' inside a quoted text or a comment yields no MARK, so the marks are the real placeholders
// in the order of the text. An unclosed quote or comment runs to the end. A doubled quote, as in
// 'it''s', gives two STR tokens side by side, which hides its content just as well.
std::vector<Tok> lex(const std::string& s)
{
  std::vector<Tok> out;
  int depth = 0;
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isspace(c)) {
      i++;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n')
        i++;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      while (j < n && s[j] != char(c))
        j++;
      out.push_back({c == '"' ? Tok::QWORD : Tok::STR, s.substr(i, j + 1 - i), depth});
      i = j < n ? j + 1 : n;
    } else if (std::isalpha(c) || c == '_') {
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '$' || s[j] == '#'))
        j++;
      out.push_back({Tok::WORD, s.substr(i, j - i), depth});
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      size_t j = i;
      while (j < n && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.'))
        j++;
      out.push_back({Tok::NUM, s.substr(i, j - i), depth});
      i = j;
    } else if (c == '?') {
      out.push_back({Tok::MARK, "?", depth});
      i++;
    } else {
      std::string t(1, char(c));
      if (i + 1 < n && ((c == '<' && (s[i + 1] == '=' || s[i + 1] == '>')) || (c == '>' && s[i + 1] == '=') ||
                        (c == '!' && s[i + 1] == '=') || (c == '|' && s[i + 1] == '|')))
        t += s[i + 1];
      // Lowered before the push and, for '(', raised after it, which gives both parentheses the
      // outer depth.
      if (c == ')')
        depth--;
      out.push_back({Tok::PUNCT, t, depth});
      if (c == '(')
        depth++;
      i += t.size();
    }
  }
  return out;
}

// The index is signed and checked at both ends, here and in the helpers below, so callers may look
// at i - 2 or i + 2 without a check of their own.
bool is_word(const std::vector<Tok>& v, long i, const char* w)
{
  return i >= 0 && size_t(i) < v.size() && v[size_t(i)].k == Tok::WORD && strcasecmp(v[size_t(i)].t.c_str(), w) == 0;
}

bool is_punct(const std::vector<Tok>& v, long i, const char* p)
{
  return i >= 0 && size_t(i) < v.size() && v[size_t(i)].k == Tok::PUNCT && v[size_t(i)].t == p;
}

// LIKE counts as a comparison: its placeholder takes the type of the column on its left.
bool is_compare(const std::vector<Tok>& v, long i)
{
  static const char* ops[] = {"=", "<", ">", "<=", ">=", "<>", "!="};
  for (const char* o : ops)
    if (is_punct(v, i, o))
      return true;
  return is_word(v, i, "LIKE");
}

bool is_arith(const std::vector<Tok>& v, long i)
{
  return is_punct(v, i, "+") || is_punct(v, i, "-") || is_punct(v, i, "*") || is_punct(v, i, "/") ||
         is_punct(v, i, "||");
}

bool is_name(const std::vector<Tok>& v, long i)
{
  if (i < 0 || size_t(i) >= v.size())
    return false;
  const Tok& t = v[size_t(i)];
  if (t.k == Tok::QWORD)
    return true;
  if (t.k != Tok::WORD)
    return false;
  // Words that can stand next to a placeholder or an operator without being a column. A quoted
  // word is taken as a name even when it spells one of these.
  static const char* kw[] = {"AND", "OR", "NOT", "WHERE", "SET", "SELECT", "FROM", "VALUES", "IN", "LIKE",
                             "BETWEEN", "IS", "NULL", "EXISTS", "ANY", "ALL", "ON", "BY", "HAVING"};
  for (const char* k : kw)
    if (strcasecmp(t.t.c_str(), k) == 0)
      return false;
  return true;
}

// The (possibly qualified) column name ending at token i: "a" or "t.a"; "" when there is none.
std::string name_ending_at(const std::vector<Tok>& v, long i)
{
  if (!is_name(v, i))
    return "";
  // Of a longer name the last two parts are kept: "s.t.a" gives "t.a". After an expression, as in
  // "upper(a) = ?", the token is ')' and the result is empty.
  if (is_punct(v, i - 1, ".") && is_name(v, i - 2))
    return v[size_t(i - 2)].t + "." + v[size_t(i)].t;
  return v[size_t(i)].t;
}

// The name starting at token i, with the index after it.
std::string name_starting_at(const std::vector<Tok>& v, long i, long* after)
{
  // *after is left as it was when there is no name, so callers set it beforehand.
  if (!is_name(v, i))
    return "";
  if (is_punct(v, i + 1, ".") && is_name(v, i + 2)) {
    *after = i + 3;
    return v[size_t(i)].t + "." + v[size_t(i + 2)].t;
  }
  *after = i + 1;
  return v[size_t(i)].t;
}

// SQL literals, quotes included, that take the place of a column in the describe query: a text and
// a number. name_vars recognises them again, both in the items and in the column names that the
// database returns.
const char* kNull = "'NULLTYPE'";
const char* kNumber = "0.0";

// What the placeholder at token i is compared with or assigned to.
std::string item_for(const std::vector<Tok>& v, long i)
{
  // Arithmetic is looked at first, because the placeholder is then an operand and not the value
  // compared: in "a = ? + 1" it becomes 0.0 and not a.
  if (is_arith(v, i - 1) || is_arith(v, i + 1))
    return kNumber;
  long p = i - 1;
  if (is_word(v, p, "LIKE") && is_word(v, p - 1, "NOT"))
    p--;
  if (is_compare(v, p) || is_compare(v, i - 1)) {
    long op = is_compare(v, i - 1) ? i - 1 : p;
    long before = op - 1;
    // In "name NOT LIKE ?" the token before LIKE is NOT, so one more step back is needed to reach
    // the name.
    if (is_word(v, op, "LIKE") && is_word(v, before, "NOT"))
      before--;
    std::string n = name_ending_at(v, before);
    return n.empty() ? kNull : n;
  }
  if (is_word(v, i - 1, "BETWEEN")) {
    long b = i - 2;
    if (is_word(v, b, "NOT"))
      b--;
    std::string n = name_ending_at(v, b);
    return n.empty() ? kNull : n;
  }
  if (is_word(v, i - 1, "AND")) {
    // The upper bound of BETWEEN: back over the lower bound to the word.
    long b = i - 2;
    while (b >= 0 && !is_word(v, b, "BETWEEN") && !is_word(v, b, "AND") && !is_word(v, b, "WHERE") &&
           v[size_t(b)].depth >= v[size_t(i)].depth)
      b--;
    if (is_word(v, b, "BETWEEN")) {
      long c = b - 1;
      if (is_word(v, c, "NOT"))
        c--;
      std::string n = name_ending_at(v, c);
      return n.empty() ? kNull : n;
    }
  }
  if (is_punct(v, i - 1, ",") || is_punct(v, i - 1, "(")) {
    // An IN list: back to its '(' and the word in front of it.
    long b = i - 1;
    // The list's own '(' has a depth one less than the placeholder, so parentheses of inner calls
    // are passed over. In "a IN (f(1), ?)" the walk skips the '(' of f and finds the one after IN.
    int d = v[size_t(i)].depth;
    while (b >= 0 && !(is_punct(v, b, "(") && v[size_t(b)].depth == d - 1))
      b--;
    if (is_word(v, b - 1, "IN")) {
      long c = b - 2;
      if (is_word(v, c, "NOT"))
        c--;
      std::string n = name_ending_at(v, c);
      return n.empty() ? kNull : n;
    }
  }
  // The other way round: "? = column".
  if (is_compare(v, i + 1)) {
    long after = 0;
    std::string n = name_starting_at(v, i + 2, &after);
    return n.empty() ? kNull : n;
  }
  return kNull;
}

// The table list of every FROM (UPDATE and DELETE: their table with its alias).
std::string tables_of(const std::vector<Tok>& v)
{
  std::string out;
  auto add = [&](const std::string& t) {
    if (t.empty())
      return;
    if (!out.empty())
      out += ", ";
    out += t;
  };
  static const char* stops[] = {"WHERE", "GROUP", "ORDER", "HAVING", "UNION", "SET", "VALUES", "CONNECT",
                                "START", "MINUS", "INTERSECT", "FOR"};
  auto clause = [&](long from) {
    std::string t;
    // The depth of the first token is the level of the clause: stop words count at this level
    // alone, and a ')' that closes the surrounding subquery ends it. In "IN (SELECT b FROM t2
    // WHERE c = 1)" the clause is "t2".
    int d = from < long(v.size()) ? v[size_t(from)].depth : 0;
    for (long j = from; j < long(v.size()); j++) {
      const Tok& k = v[size_t(j)];
      if (k.depth < d || (k.depth == d && is_punct(v, j, ")")))
        break;
      bool stop = false;
      for (const char* s : stops)
        if (k.depth == d && is_word(v, j, s))
          stop = true;
      if (stop)
        break;
      // Tokens are joined with blanks except around '.' and before ',': "owner.t a, b" comes out
      // as it went in.
      if (!t.empty() && k.t != "," && k.t != "." && t.back() != '.')
        t += ' ';
      t += k.t;
    }
    return t;
  };
  if (is_word(v, 0, "UPDATE"))
    add(clause(1));
  // The name alone is taken, because the column list in parentheses after it is not part of a
  // table list.
  if (is_word(v, 0, "INSERT") && is_word(v, 1, "INTO")) {
    long after = 0;
    add(name_starting_at(v, 2, &after));
  }
  for (long j = 0; j < long(v.size()); j++)
    if (is_word(v, j, "FROM"))
      add(clause(j + 1));
  return out;
}

// The items of the describe query of an INSERT: the columns that the VALUES list's placeholders go
// into (from the column list, or else the table's columns in order).
bool insert_items(SVSESS* db, const std::vector<Tok>& v, std::vector<std::string>& items)
{
  long vals = -1;
  // Depth 0 keeps a VALUES inside parentheses from being taken for the statement's own.
  for (long j = 0; j < long(v.size()); j++)
    if (is_word(v, j, "VALUES") && v[size_t(j)].depth == 0)
      vals = j;
  // An INSERT fed by a query ends here with items still empty, so the caller can fill them with
  // item_for instead.
  if (vals < 0 || !is_punct(v, vals + 1, "("))
    return false;
  std::vector<std::string> cols;
  long after = 0;
  std::string table = name_starting_at(v, 2, &after);
  if (is_punct(v, after, "(")) {
    for (long j = after + 1; j < vals && !is_punct(v, j, ")"); j++)
      if (is_name(v, j))
        cols.push_back(v[size_t(j)].t);
  } else {
    // A failure to describe the table must not become the failure of the request: the state is put
    // back, cols stays empty and the lone placeholders become texts.
    ORA_KEEP keep;
    SVDA* da = ora_describe_table(db, table.c_str());
    keep.restore();
    for (int c = 0; da && c < da->ncols; c++)
      cols.push_back(da->col[c].name);
    hsv_da_free(da);
  }
  // The top-level values in order: a placeholder alone goes into its column; placeholders inside
  // an expression are told by what is around them.
  long j = vals + 2;
  size_t pos = 0;
  while (j < long(v.size())) {
    long start = j;
    // A value ends at a comma of depth 1 or at the closing ')' of depth 0; commas inside a
    // function call lie deeper and do not split it.
    while (j < long(v.size()) && !(v[size_t(j)].depth == 1 && is_punct(v, j, ",")) &&
           !(v[size_t(j)].depth == 0 && is_punct(v, j, ")")))
      j++;
    if (j == start + 1 && v[size_t(start)].k == Tok::MARK) {
      items.push_back(pos < cols.size() ? cols[pos] : kNull);
    } else {
      for (long k = start; k < j; k++)
        if (v[size_t(k)].k == Tok::MARK)
          items.push_back(item_for(v, k));
    }
    // Counts values, not placeholders, so that constants keep the columns aligned.
    pos++;
    if (j >= long(v.size()) || v[size_t(j)].depth == 0)
      break;
    j++;
  }
  return true;
}

int count_marks(const std::vector<Tok>& v)
{
  int n = 0;
  for (const Tok& t : v)
    if (t.k == Tok::MARK)
      n++;
  return n;
}

// Columns that stand for placeholders without a column of their own get their names and no
// subtype: 'NULLTYPE' a text of at most 80, "0.0" a number.
void name_vars(SVDA* da, const std::vector<std::string>& items)
{
  for (int c = 0; da && c < da->ncols; c++) {
    SVCOL& col = da->col[c];
    // The item may be missing: for a query's own select list the caller passes none, and the
    // column name alone tells the literals.
    const std::string& it = size_t(c) < items.size() ? items[size_t(c)] : std::string();
    bool nul = it == kNull || strcasecmp(col.name, "'NULLTYPE'") == 0;
    bool num = it == kNumber || std::strcmp(col.name, "0.0") == 0;
    if (nul) {
      // The width of the literal would be too small for a client's value, so the length is set to
      // 80 characters and a terminator. A number keeps the type and length it was described with.
      col.type = 3;
      col.length = 81;
      col.display = 80;
      col.subtype = 0;
    } else if (num) {
      col.subtype = 0;
    }
    if (nul || num)
      std::snprintf(col.name, sizeof col.name, "Var%d", c + 1);
  }
}

// A client's call text "{[? =] call name[(args)]}" read for its description: the name, whether a
// '?' takes a function's value, and for each argument whether it is a '?'.
struct CALLTEXT {
  std::string name;
  bool result = false;
  std::vector<bool> marks;
};

bool read_call_text(const char* sql, CALLTEXT& c)
{
  std::string t = sql;
  size_t open = t.find('{'), close = t.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return false;
  std::string body = t.substr(open + 1, close - open - 1);
  size_t at = 0;
  while (at < body.size() && !std::isalpha(static_cast<unsigned char>(body[at])))
    at++;
  // Everything before the first letter is the prefix; a '?' there stands for the function's value.
  c.result = body.substr(0, at).find('?') != std::string::npos;
  if (strncasecmp(body.c_str() + at, "call", 4) != 0)
    return false;
  at += 4;
  while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at])))
    at++;
  // The name ends at '(', a blank or a tab; without any of them it is the rest of the text.
  size_t end = body.find_first_of("( \t", at);
  c.name = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (c.name.empty())
    return false;
  size_t paren = body.find('(', at);
  if (paren == std::string::npos)
    return true;
  // The arguments: split at top-level commas outside quotes.
  int depth = 0;
  char quote = 0;
  std::string arg;
  for (size_t k = paren + 1; k < body.size(); k++) {
    char ch = body[k];
    if (quote) {
      if (ch == quote)
        quote = 0;
      arg += ch;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(') {
      depth++;
    } else if ((ch == ')' && depth == 0) || (ch == ',' && depth == 0)) {
      size_t b = arg.find_first_not_of(" \t"), e = arg.find_last_not_of(" \t");
      std::string a = b == std::string::npos ? "" : arg.substr(b, e - b + 1);
      // Empty parentheses are no argument: "f()" leaves marks empty, while "f(?)" gives one.
      if (!(ch == ')' && a.empty() && c.marks.empty()))
        c.marks.push_back(a == "?");
      arg.clear();
      if (ch == ')')
        return true;
      continue;
    } else if (ch == ')') {
      depth--;
    }
    arg += ch;
  }
  // The argument list was never closed.
  return false;
}

// The error of a call the description cannot match: the database's own words, from parsing the
// call as PREP would.
void report_call_error(SVSESS* db, OCI_LDA* lda, const char* sql, int fallback)
{
  std::string block(std::strlen(sql) * 4 + 64, '\0');
  int rc = fallback;
  if (ora_rewrite(sql, HS_KIND_CALL, 1, block.data(), unsigned(block.size())) == 0) {
    OCI_CDA cda;
    std::memset(&cda, 0, sizeof cda);
    if (ora_retry([&] { return oopen(&cda, lda, nullptr, -1, -1, nullptr, -1); }, lda, false) == 0) {
      // Parsing compiles the block without running the procedure, so it is a harmless way to get
      // the error text. When the parse succeeds, the fallback code stays.
      int p = ora_retry([&] { return oparse(&cda, block.c_str(), -1, 0, 2); }, lda, false);
      ora_retry([&] { return oclose(&cda); }, lda, false);
      if (p)
        rc = p;
    }
  }
  ora_set_code(rc, lda);
  ora_report(FNC_HS_DSQL, db, rc == fallback ? "odessp" : "osql3_oparse", sql);
}

// A procedure call: its arguments as the database describes them, one column ":Vn" per '?' of
// the call (the function's value first), in and in/out arguments into the parameter area, out
// arguments into the result area.
int describe_call(SVSESS* db, OCI_LDA* lda, const char* sql, SVDA** par, SVDA** res)
{
  CALLTEXT call;
  if (!read_call_text(sql, call)) {
    ora_set_code(OCI_E_INVALID_SQL, lda);
    ora_report(FNC_HS_DSQL, db, "odessp", sql);
    return -1;
  }
  // Room for the arguments of all definitions of the name together. The arrays run in parallel:
  // index k is the same argument in each of them.
  constexpr unsigned kArgs = 256;
  std::vector<unsigned short> ovrld(kArgs), pos(kArgs), level(kArgs), arnlen(kArgs), dtype(kArgs);
  std::vector<unsigned char> defsup(kArgs), mode(kArgs), radix(kArgs);
  std::vector<unsigned int> dtsiz(kArgs), spare(kArgs);
  std::vector<short> prec(kArgs), scale(kArgs);
  std::vector<std::array<char, 31>> names(kArgs);
  std::vector<char*> argnam(kArgs);
  for (unsigned i = 0; i < kArgs; i++)
    argnam[i] = names[i].data();
  unsigned int count = kArgs;
  int rc = ora_retry([&] {
    // The call overwrites the count, so each try has to start again from the full capacity.
    count = kArgs;
    return odessp(lda, call.name.c_str(), call.name.size(), nullptr, 0, nullptr, 0, ovrld.data(), pos.data(),
                  level.data(), argnam.data(), arnlen.data(), dtype.data(), defsup.data(), mode.data(),
                  dtsiz.data(), prec.data(), scale.data(), radix.data(), spare.data(), &count);
  }, lda, true);
  if (rc != 0) {
    ora_set_code(rc, lda);
    ora_report(FNC_HS_DSQL, db, "odessp", sql);
    return -1;
  }
  if (count > kArgs)
    count = kArgs;
  // The definition whose arguments the call names: as many, and a value exactly when the call
  // takes one.
  std::vector<unsigned short> fits;
  for (unsigned i = 0; i < count; i++) {
    unsigned short o = ovrld[i];
    bool seen = false;
    for (unsigned short f : fits)
      seen = seen || f == o;
    if (seen)
      continue;
    size_t args = 0;
    bool value = false;
    for (unsigned k = 0; k < count; k++)
      if (ovrld[k] == o) {
        if (pos[k] == 0)
          value = true;
        else
          args++;
      }
    if (args == call.marks.size() && value == call.result)
      fits.push_back(o);
  }
  // A procedure without arguments has no line in the description.
  bool bare = count == 0 && call.marks.empty() && !call.result;
  if (bare) {
    hsv_ora_code = 0;
    return 0;
  }
  // With no fitting definition, or more than one, the columns cannot be told; parsing the call
  // supplies the error instead.
  if (fits.size() != 1) {
    report_call_error(db, lda, sql, 6550);
    return -1;
  }
  std::vector<SVCOL> in, out;
  // One counter serves both areas, so the names follow the order of the '?' in the call: in "{? =
  // call f(5, ?)}" the value is :V1 and the second argument :V2, although they may land in
  // different areas.
  int n = 0;
  auto add = [&](unsigned k) {
    Described d{};
    char name[16];
    std::snprintf(name, sizeof name, ":V%d", ++n);
    d.name = name;
    d.dbtype = short(dtype[k]);
    d.dbsize = int(dtsiz[k]);
    d.dsize = int(dtsiz[k] > 32766 ? 32766 : dtsiz[k]);
    d.prec = prec[k];
    d.scale = scale[k];
    d.nullok = 1;
    SVCOL c;
    // column_of marks the column as a result and clears the rest, so the real mode is set after
    // it.
    column_of(d, c);
    c.mode = int16_t(mode[k] == 1 ? HSV_MODE_RESULT : mode[k] == 2 ? HSV_MODE_INOUT : HSV_MODE_PARAM);
    (c.mode == HSV_MODE_RESULT ? out : in).push_back(c);
  };
  // The function's value comes first, because its '?' is the first one in the call text.
  for (unsigned k = 0; k < count; k++)
    if (ovrld[k] == fits[0] && pos[k] == 0 && call.result)
      add(k);
  for (size_t a = 0; a < call.marks.size(); a++) {
    if (!call.marks[a])
      continue;
    // Argument positions start at 1 and marks at 0. A constant argument gets no column but still
    // takes up its position.
    for (unsigned k = 0; k < count; k++)
      if (ovrld[k] == fits[0] && pos[k] == a + 1)
        add(k);
  }
  auto area = [](const std::vector<SVCOL>& cols) -> SVDA* {
    if (cols.empty())
      return nullptr;
    SVDA* da = hsv_da_new(int(cols.size()));
    for (size_t i = 0; da && i < cols.size(); i++)
      da->col[i] = cols[i];
    return da;
  };
  *par = area(in);
  *res = area(out);
  // A null area is a failure only where columns were expected for it. Whichever area was made is
  // freed, so the caller gets both or neither.
  if ((!in.empty() && !*par) || (!out.empty() && !*res)) {
    hsv_da_free(*par);
    hsv_da_free(*res);
    *par = *res = nullptr;
    ora_set_code(-1, lda);
    return -1;
  }
  hsv_ora_code = 0;
  return 0;
}

}  // namespace

// For a query the select list gives *res directly. The parameters of other kinds than calls are
// found by describing a second query, whose select list has one item per placeholder in order; its
// columns become *par. On failure after *res was made, it is freed again.
int ora_describe_params(SVSESS* db, const char* sql, int kind, SVDA** par, SVDA** res)
{
  *par = *res = nullptr;
  if (!sql)
    return -1;
  OCI_LDA* lda = ora_logged_on(db);
  if (!lda)
    return -1;
  if (kind == HS_KIND_CALL)
    return describe_call(db, lda, sql, par, res);
  std::string text = sql;
  // "log into t values (?)" becomes "INSERT into t values (?)", so the steps below treat it as an
  // ordinary insert.
  if (kind == HS_KIND_LOG) {
    const char* p = sql;
    while (*p == ' ')
      p++;
    if (ora_begins_word(p, "LOG"))
      text = std::string("INSERT") + (p + 3);
  }
  if (!ora_single_statement(text.c_str(), kind)) {
    ora_set_code(OCI_E_BADCHAR, lda);
    ora_report(FNC_HS_DSQL, db, "osql3_oparse", sql);
    return -1;
  }
  std::vector<Tok> v = lex(text);
  if (is_word(v, 0, "SELECT")) {
    SVDA* r = ora_describe(db, text.c_str(), FNC_HS_DSQL);
    if (!r)
      return -1;
    name_vars(r, {});
    *res = r;
  }
  // Without placeholders *par stays null, and a query keeps the results found above.
  if (count_marks(v) == 0)
    return 0;

  std::vector<std::string> items;
  bool insert = is_word(v, 0, "INSERT") && is_word(v, 1, "INTO") && insert_items(db, v, items);
  if (!insert)
    for (long j = 0; j < long(v.size()); j++)
      if (v[size_t(j)].k == Tok::MARK)
        items.push_back(item_for(v, j));
  std::string tables = tables_of(v);
  if (tables.empty()) {
    // Placeholders with nothing to compare with: texts of their own.
    SVDA* p = hsv_da_new(int(items.size()));
    if (!p) {
      hsv_da_free(*res);
      *res = nullptr;
      ora_set_code(-1, lda);
      return -1;
    }
    // Without a table there is no query to describe, so number items become texts as well and
    // name_vars fills in the type and length.
    items.assign(items.size(), kNull);
    name_vars(p, items);
    for (int c = 0; c < p->ncols; c++) {
      p->col[c].mode = HSV_MODE_PARAM;
      p->col[c].nullable = 1;
    }
    *par = p;
    return 0;
  }
  // "UPDATE t SET a = ? WHERE b = ?" gives "SELECT a, b FROM t WHERE 1=2": column k of the answer
  // describes placeholder k.
  auto query = [&](const std::vector<std::string>& its) {
    std::string q = "SELECT ";
    for (size_t k = 0; k < its.size(); k++)
      q += (k ? ", " : "") + its[k];
    return q + " FROM " + tables + " WHERE 1=2";
  };
  ORA_KEEP keep;
  SVDA* p = ora_describe(db, query(items).c_str(), FNC_HS_DSQL);
  // A missing table is final, as the second query would name the same one. Otherwise, for example
  // with an ambiguous column, all items are replaced, since the failure does not tell which one
  // was at fault.
  if (!p && ora_result(hsv_ora_code) != HSNOTABLE) {
    // A placeholder told wrongly must not fail a statement the database takes: texts instead.
    keep.restore();
    items.assign(items.size(), kNull);
    p = ora_describe(db, query(items).c_str(), FNC_HS_DSQL);
  }
  if (!p) {
    hsv_da_free(*res);
    *res = nullptr;
    return -1;
  }
  name_vars(p, items);
  // ora_describe marks its columns as results; here they stand for values the client sends.
  for (int c = 0; c < p->ncols; c++)
    p->col[c].mode = HSV_MODE_PARAM;
  *par = p;
  return 0;
}

// ---- unique index ----

namespace {

// A query of the catalogue with text parameters; the first column of every row (up to `max`).
int catalogue(SVSESS* db, const char* sql, const std::vector<std::string>& params, std::vector<std::string>& rows,
              int max)
{
  SVDA* par = hsv_da_new(int(params.size()));
  SVDA* res = hsv_da_new(1);
  if (!par || !res) {
    hsv_da_free(par);
    hsv_da_free(res);
    ora_set_code(-1, ora_lda(db));
    return -1;
  }
  for (int i = 0; i < par->ncols; i++) {
    SVCOL& c = par->col[i];
    c.type = 3;
    // 128 characters and a terminator, the longest name ora_identifier_ok accepts.
    c.length = 129;
    c.mode = HSV_MODE_PARAM;
  }
  // The buffers have to exist before ora_prepare, which binds and defines them.
  if (par->ncols && hsv_da_alloc(par, 1) != 0) {
    hsv_da_free(par);
    hsv_da_free(res);
    ora_set_code(-1, ora_lda(db));
    return -1;
  }
  for (int i = 0; i < par->ncols; i++)
    std::snprintf(reinterpret_cast<char*>(par->col[i].value), 129, "%s", params[size_t(i)].c_str());
  SVCOL& r = res->col[0];
  r.type = 3;
  r.length = 129;
  r.mode = HSV_MODE_RESULT;
  if (hsv_da_alloc(res, 1) != 0) {
    hsv_da_free(par);
    hsv_da_free(res);
    ora_set_code(-1, ora_lda(db));
    return -1;
  }
  SVSTMT* sv = ora_prepare(db, sql, HS_KIND_PLAIN, par->ncols ? par : nullptr, res);
  int rc = -1;
  if (sv && ora_execute(sv) == 0) {
    rc = 0;
    // The result area holds a single row, so each name is copied out before the next fetch
    // overwrites it.
    while (int(rows.size()) < max) {
      int n = ora_fetch(sv, 1);
      if (n != 1)
        break;
      rows.emplace_back(reinterpret_cast<const char*>(r.value), strnlen(reinterpret_cast<const char*>(r.value), 128));
    }
    // End of data is the usual way out of the loop and no failure; any other code is, even after
    // some rows were read.
    if (hsv_ora_code != 0 && hsv_ora_code != OCI_E_NODATA)
      rc = -1;
  }
  // The statement refers to both areas and does not own them, so it is closed before they are
  // freed.
  ora_close(sv);
  hsv_da_free(par);
  hsv_da_free(res);
  return rc;
}

}  // namespace

int ora_index_table(SVSESS* db, const char* index, std::string* table)
{
  // The catalogue keeps unquoted names in upper case. The name is bound as a parameter and never
  // becomes part of the SQL text.
  std::string upper = index ? index : "";
  for (char& c : upper)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> rows;
  if (catalogue(db, "SELECT TABLE_NAME FROM ALL_INDEXES WHERE INDEX_NAME = ?", {upper}, rows, 1) != 0)
    return -1;
  if (rows.empty())
    return 1;
  *table = rows[0];
  return 0;
}

SVDA* ora_unique_columns(SVSESS* db, const char* table_text)
{
  std::string t = table_text ? table_text : "";
  // "owner\.table" names the owner as "owner.table" does.
  size_t dot = t.rfind('.');
  // The '\' is dropped before the check, which would refuse it.
  if (dot != std::string::npos && dot > 0 && t[dot - 1] == '\\')
    t.erase(dot - 1, 1);
  if (!ora_identifier_ok(t.c_str(), 1)) {
    ora_set_code(903, ora_lda(db));
    ora_report(FNC_HS_UNIQ, db, "osql3_oparse", table_text);
    return nullptr;
  }
  std::string upper = t;
  for (char& c : upper)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string owner, name = upper;
  // Searched again, because dropping a '\' moves the dot.
  dot = upper.rfind('.');
  if (dot != std::string::npos) {
    owner = upper.substr(0, dot);
    name = upper.substr(dot + 1);
  }
  std::vector<std::string> idx;
  std::string q = "SELECT INDEX_NAME FROM ALL_INDEXES WHERE TABLE_NAME = ? AND UNIQUENESS = 'UNIQUE'";
  std::vector<std::string> p{name};
  if (!owner.empty()) {
    q += " AND TABLE_OWNER = ?";
    p.push_back(owner);
  }
  // Of several unique indexes the first by name is taken, which gives the same answer on each
  // request.
  q += " ORDER BY INDEX_NAME";
  if (catalogue(db, q.c_str(), p, idx, 1) != 0)
    return nullptr;
  if (idx.empty()) {
    ora_set_code(OCI_E_NODATA, ora_lda(db));
    return nullptr;
  }
  std::string iname = idx[0].substr(0, 35);
  std::vector<std::string> cols;
  q = "SELECT COLUMN_NAME FROM ALL_IND_COLUMNS WHERE INDEX_NAME = ? AND TABLE_NAME = ?";
  p = {iname, name};
  if (!owner.empty()) {
    q += " AND TABLE_OWNER = ?";
    p.push_back(owner);
  }
  // Keeps the columns in the order of the index, and so the order of the area returned.
  q += " ORDER BY COLUMN_POSITION";
  if (catalogue(db, q.c_str(), p, cols, kMaxColumns) != 0)
    return nullptr;
  std::string list;
  for (const std::string& c : cols) {
    // These names become part of the SQL text below, so one that is not a plain identifier, such
    // as a quoted name with a blank, ends the request with 903.
    if (!ora_identifier_ok(c.c_str(), 0)) {
      ora_set_code(903, ora_lda(db));
      return nullptr;
    }
    list += (list.empty() ? "" : ", ") + c;
  }
  if (list.empty()) {
    ora_set_code(OCI_E_NODATA, ora_lda(db));
    return nullptr;
  }
  std::string sql = "select " + list + " from " + t;
  return ora_describe(db, sql.c_str(), FNC_HS_UNIQ);
}
