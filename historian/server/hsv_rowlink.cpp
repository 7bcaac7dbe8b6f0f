// Registered statements and pushed rows: the names in the statement texts, the table nodes with
// their row links, the filters of FLTR, and the rows a log insert sends to the registered clients.
#include "hsv_rowlink.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hsv_alias.h"
#include "hsv_ora.h"
#include "hsv_rows.h"
#include "hsv_session.h"
#include "kvkernel.h"
#include "rowvault.h"

namespace {

// Names are cut to this length on both sides before they are compared, so two names that differ
// only after the 32nd character count as equal.
constexpr size_t kNameMax = 32;

// One pair of equally named columns, as zero-based positions. res and par stay fixed for the life
// of the link; filt is rewritten by refilter when the statement's filter changes.
struct LINKCOL {
  int16_t res;     // result column of the register statement
  int16_t par;     // parameter column of the insert
  int16_t filt;    // filter column of the register statement, -1 when none
};

struct REG {       // a register statement of a table node
  HSPREP* st;
  std::vector<std::string> cols;   // its result column names
  // Owned by the node. REG has no destructor, so the area is freed by hand when it is replaced,
  // when the statement leaves and in hsv_link_free_all.
  SVDA* filter;                    // null: no filter
  std::vector<std::string> fnames; // the filter's column names
};

struct LOGI {      // a log insert of a table node
  HSPREP* st;
  std::vector<std::string> cols;   // the column of each parameter
};

// Refers to the statements and not to the REG and LOGI entries, because those sit in vectors that
// move their elements on growth and erase. The push looks the REG up again through reg_of.
struct LINK {
  HSPREP* reg;
  HSPREP* log;
  std::vector<LINKCOL> cols;
};

// Keeps one link for each pairing of a register statement with a log insert: 2 register statements
// and 3 inserts give 6 links. Joining and leaving must therefore change links together with regs
// or logs.
struct TABLENODE {
  std::string table;
  DBALIAS* alias;
  std::vector<LOGI> logs;
  std::vector<REG> regs;
  std::vector<LINK> links;
  TABLENODE* next;
};

TABLENODE* g_nodes = nullptr;

std::string upper_name(const std::string& s)
{
  std::string u = s.substr(0, kNameMax);
  for (char& c : u)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

std::vector<std::string> words_of(const char* sql)
{
  std::vector<std::string> w;
  const char* p = sql;
  while (*p) {
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
      p++;
    const char* b = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)))
      p++;
    if (p > b)
      w.emplace_back(b, size_t(p - b));
  }
  return w;
}

// Splits a list at the commas outside parentheses and quotes.
std::vector<std::string> split_list(const std::string& s)
{
  // The commas of a call stay inside their item: "a, f(b, c)" gives "a" and "f(b, c)". Empty items
  // are kept, so positions still match the list, and an empty text gives one empty item.
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    if (!ora_quoted(c, &quote)) {
      if (c == '(') {
        depth++;
      } else if (c == ')') {
        depth--;
      } else if (c == ',' && depth == 0) {
        out.push_back(cur);
        cur.clear();
        continue;
      }
    }
    cur += c;
  }
  out.push_back(cur);
  for (std::string& x : out) {
    size_t b = x.find_first_not_of(" \t\r\n");
    size_t e = x.find_last_not_of(" \t\r\n");
    x = b == std::string::npos ? std::string() : x.substr(b, e - b + 1);
  }
  return out;
}

// The text inside the parentheses that open at `at` (balanced); npos when they do not close.
size_t close_paren(const std::string& s, size_t at)
{
  // `at` must be the opening parenthesis itself: it raises the depth to 1, and the matching one
  // brings it back to 0.
  int depth = 0;
  char quote = 0;
  for (size_t i = at; i < s.size(); i++) {
    char c = s[i];
    if (ora_quoted(c, &quote))
      continue;
    if (c == '(')
      depth++;
    else if (c == ')' && --depth == 0)
      return i;
  }
  return std::string::npos;
}

// Counts the parameters in one item of a VALUES list. A question mark inside a quoted literal is
// text and takes no parameter.
int count_marks(const std::string& s)
{
  int n = 0;
  char quote = 0;
  for (char c : s)
    if (!ora_quoted(c, &quote) && c == '?')
      n++;
  return n;
}

// Returns -1 when the text is no "log into" statement or its column list does not close. When only
// the parameters cannot be named it returns 0 with no columns: the insert then still joins its
// table node, but its links pair nothing.
int log_names(const char* sql, std::string* table, std::vector<std::string>* cols)
{
  std::string s = sql;
  size_t p = s.find_first_not_of(" \t\r\n");
  if (p == std::string::npos || strncasecmp(s.c_str() + p, "log", 3) != 0)
    return -1;
  p += 3;
  p = s.find_first_not_of(" \t\r\n", p);
  if (p == std::string::npos || strncasecmp(s.c_str() + p, "into", 4) != 0)
    return -1;
  p = s.find_first_not_of(" \t\r\n", p + 4);
  if (p == std::string::npos)
    return -1;
  // The table name ends at a blank or at the parenthesis, so "T(A)" and "T (A)" both give T.
  size_t e = p;
  while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e])) && s[e] != '(')
    e++;
  *table = upper_name(s.substr(p, e - p));
  cols->clear();
  size_t open = s.find_first_not_of(" \t\r\n", e);
  if (open == std::string::npos || s[open] != '(')
    return 0;  // no column list: the parameters cannot be named
  size_t close = close_paren(s, open);
  if (close == std::string::npos)
    return -1;
  std::vector<std::string> names = split_list(s.substr(open + 1, close - open - 1));
  size_t v = s.find_first_not_of(" \t\r\n", close + 1);
  if (v == std::string::npos || strncasecmp(s.c_str() + v, "values", 6) != 0)
    return 0;
  size_t vo = s.find('(', v + 6);
  size_t vc = vo == std::string::npos ? vo : close_paren(s, vo);
  if (vc == std::string::npos)
    return 0;
  std::vector<std::string> items = split_list(s.substr(vo + 1, vc - vo - 1));
  for (size_t k = 0; k < items.size(); k++) {
    // Adds one entry per mark, not per item, so that the index in cols stays the parameter's
    // index. Columns (A, B, C) with VALUES (?, f(?, ?), 5) give A, B and an empty name; C takes no
    // parameter.
    int marks = count_marks(items[k]);
    for (int m = 0; m < marks; m++)
      cols->push_back(m == 0 && k < names.size() ? upper_name(names[k]) : std::string());
  }
  return 0;
}

// From "register x y tab a, b" come the table TAB and the columns A and B. The second and third
// words are not looked at.
int register_names(const char* sql, std::string* table, std::vector<std::string>* cols)
{
  std::vector<std::string> w = words_of(sql);
  if (w.size() < 5 || strcasecmp(w[0].c_str(), "register") != 0)
    return -1;
  *table = upper_name(w[3]);
  std::string list;
  for (size_t i = 4; i < w.size(); i++)
    list += w[i] + " ";
  cols->clear();
  for (const std::string& c : split_list(list))
    if (!c.empty())
      cols->push_back(upper_name(c));
  return 0;
}

// The alias is compared by pointer, so equal table names of two aliases get separate nodes.
// Returns null when the node is absent and `make` is false, or when memory runs out.
TABLENODE* node_for(const std::string& table, DBALIAS* alias, bool make)
{
  for (TABLENODE* n = g_nodes; n; n = n->next)
    if (n->alias == alias && n->table == table)
      return n;
  if (!make)
    return nullptr;
  TABLENODE* n = new (std::nothrow) TABLENODE();
  if (!n)
    return nullptr;
  n->table = table;
  n->alias = alias;
  n->next = g_nodes;
  g_nodes = n;
  return n;
}

// The pointer holds only until regs changes next, since an insertion or erase can move the
// entries.
REG* reg_of(TABLENODE* n, const HSPREP* st)
{
  for (REG& r : n->regs)
    if (r.st == st)
      return &r;
  return nullptr;
}

// -1 stands both for a statement without a filter and for a name the filter does not list;
// selected passes over such pairs.
int filter_col(const REG& r, const std::string& name)
{
  if (!r.filter)
    return -1;
  for (size_t i = 0; i < r.fnames.size() && i < size_t(r.filter->ncols); i++)
    if (r.fnames[i] == name)
      return int(i);
  return -1;
}

// Register columns TIME, VALUE and insert columns VALUE, TIME give the pairs (0,1) and (1,0). When
// a name occurs twice in the insert, its first parameter is taken. Parameters with an empty name
// never pair.
LINK make_link(const REG& r, const LOGI& l)
{
  LINK k;
  k.reg = r.st;
  k.log = l.st;
  for (size_t i = 0; i < r.cols.size(); i++)
    for (size_t j = 0; j < l.cols.size(); j++)
      if (!r.cols[i].empty() && r.cols[i] == l.cols[j]) {
        k.cols.push_back({int16_t(i), int16_t(j), int16_t(filter_col(r, r.cols[i]))});
        break;
      }
  return k;
}

// Only the filter positions depend on the filter, so the column pairs are kept and each is looked
// up again by its result column's name.
void refilter(TABLENODE* n, const REG& r)
{
  for (LINK& k : n->links)
    if (k.reg == r.st)
      for (LINKCOL& c : k.cols)
        c.filt = int16_t(filter_col(r, r.cols[size_t(c.res)]));
}

// ---- values ----

struct VAL {
  bool null = true;
  int kind = 0;        // 0 integer, 1 floating, 2 text
  long l = 0;
  double d = 0;
  std::string s;
};

// A position outside the area, a column without values, an indicator of -1 and an unknown type all
// give a null value, so callers need no checks of their own.
VAL value_at(const SVDA* da, int col, int row)
{
  VAL v;
  if (!da || col < 0 || col >= da->ncols || row < 0 || row >= da->cap)
    return v;
  const SVCOL& c = da->col[col];
  if (!c.value || (c.ind && c.ind[row] == -1))
    return v;
  const uint8_t* p = c.value + size_t(row) * size_t(c.length);
  v.null = false;
  switch (c.type) {
  case 0:
  case 1: {
    // Copied bytewise, because a value inside the row buffer need not be aligned for its type.
    int16_t x;
    std::memcpy(&x, p, sizeof x);
    v.l = x;
    break;
  }
  case 2:
    v.kind = 1;
    std::memcpy(&v.d, p, sizeof v.d);
    break;
  case 4: {
    int32_t x;
    std::memcpy(&x, p, sizeof x);
    v.l = x;
    break;
  }
  case 3: {
    v.kind = 2;
    // The length bound matters for a text that fills its column without a terminator. Trailing
    // blanks are then dropped, so a padded "AB  " compares equal to "AB".
    v.s.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(c.length)));
    size_t e = v.s.find_last_not_of(' ');
    v.s.resize(e == std::string::npos ? 0 : e + 1);
    break;
  }
  default:
    v.null = true;
  }
  return v;
}

std::string number_text(const VAL& v)
{
  char b[64];
  if (v.kind == 1)
    std::snprintf(b, sizeof b, "%Lf", static_cast<long double>(v.d));
  else
    std::snprintf(b, sizeof b, "%ld", v.l);
  return b;
}

// Null matches only null. Two numbers compare as doubles when either is floating; a text and a
// number compare as texts, where integer 5 is "5" and floating 2.5 is "2.500000".
bool same(const VAL& a, const VAL& b)
{
  if (a.null || b.null)
    return a.null && b.null;
  if (a.kind == 2 && b.kind == 2)
    return a.s == b.s;
  if (a.kind == 2)
    return a.s == number_text(b);
  if (b.kind == 2)
    return b.s == number_text(a);
  if (a.kind == 1 || b.kind == 1)
    return (a.kind == 1 ? a.d : double(a.l)) == (b.kind == 1 ? b.d : double(b.l));
  return a.l == b.l;
}

// Writes v into row `row` of column `col` of the area, converted to the column's kind.
void put_value(SVDA* da, int col, int row, const VAL& v)
{
  SVCOL& c = da->col[col];
  uint8_t* p = c.value + size_t(row) * size_t(c.length);
  // Clearing the whole field first leaves zeros behind a short text, including its terminator, and
  // no old bytes under a null.
  std::memset(p, 0, size_t(c.length));
  if (v.null) {
    c.ind[row] = -1;
    return;
  }
  c.ind[row] = 0;
  double d = v.kind == 1 ? v.d : v.kind == 2 ? std::atof(v.s.c_str()) : double(v.l);
  long l = v.kind == 1 ? long(v.d) : v.kind == 2 ? std::atol(v.s.c_str()) : v.l;
  switch (c.type) {
  case 0:
  case 1: {
    int16_t x = int16_t(v.kind == 2 ? std::atoi(v.s.c_str()) : l);
    std::memcpy(p, &x, sizeof x);
    break;
  }
  case 2:
    std::memcpy(p, &d, sizeof d);
    break;
  case 4: {
    int32_t x = int32_t(l);
    std::memcpy(p, &x, sizeof x);
    break;
  }
  case 3: {
    std::string t;
    if (v.kind == 2) {
      t = v.s;
    } else if (v.kind == 1) {
      char b[64];
      std::snprintf(b, sizeof b, "%.15g", v.d);
      t = b;
    } else {
      t = std::to_string(v.l);
    }
    // One byte is held back for the terminator. With length 5, "ABCDEFG" is stored as "ABCD" with
    // indicator 7; a positive indicator makes hsv_row_put flag the value as cut.
    size_t room = c.length > 0 ? size_t(c.length) - 1 : 0;
    if (t.size() > room)
      c.ind[row] = int16_t(t.size() > 32767 ? 32767 : t.size());
    std::memcpy(p, t.data(), t.size() < room ? t.size() : room);
    break;
  }
  default:
    c.ind[row] = -1;
  }
}

// A row passes when one filter row matches in every compared column: columns combine as "and",
// filter rows as "or". A filter area with no used rows lets nothing pass, unlike no filter at all.
bool selected(const REG& r, const LINK& k, const SVDA* par, int row)
{
  if (!r.filter)
    return true;
  for (int f = 0; f < r.filter->used && f < r.filter->cap; f++) {
    bool all = true;
    for (const LINKCOL& c : k.cols)
      if (c.filt >= 0 && !same(value_at(par, c.par, row), value_at(r.filter, c.filt, f))) {
        all = false;
        break;
      }
    if (all)
      return true;
  }
  return false;
}

void send_rows(const HSPREP* reg, const SVDA* out, int first, int count)
{
  HSOPEN* s = reg->session;
  // The 10 bytes are the two 32-bit references and the 16-bit row count. Three rows of at most 20
  // bytes make a buffer of 10 + 60 + 1 = 71.
  std::vector<uint8_t> body(10 + size_t(count) * hsv_row_bytes(out) + 1);
  HS_WR w;
  hs_wr_init(&w, body.data(), uint32_t(body.size()));
  hs_put_u32(&w, reg->client_ref);
  hs_put_u32(&w, reg->handle);
  hs_put_u16(&w, uint16_t(count));
  for (int r = first; r < first + count; r++)
    hsv_row_put(&w, out, r);
  if (w.fail)
    return;
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = body.data();
  // The message length has 16 bits, so the caller must limit `count`; hsv_link_push does so
  // through `per`.
  m.size = uint16_t(w.len);
  m.len = uint16_t(w.len);
  m.SrcTag = s->reply_mbx;
  m.Type = 0;
  m.User1 = HS_REGST;
  m.User2 = 0;
  m.SrcTsk = hsv.task;
  // Into the client's own instance: the registered statement's client, not the requester.
  if (kv_write_app_mbx(hsv.task, s->requester, s->reply_mbx, &m) != 0)
    hsv_report(HSV_M_LOG, 0, "ERR_WRITEMBX", {kv_get_errno(hsv.task)});
}

}  // namespace

int hsv_link_names(const char* sql, int kind, std::string* table, std::vector<std::string>* columns)
{
  if (!sql)
    return -1;
  if (kind == 1)
    return log_names(sql, table, columns);
  if (kind == 2)
    return register_names(sql, table, columns);
  return -1;
}

// The words are joined with single blanks and keep their case: "register x y tab a,  b" becomes
// "SELECT a, b FROM tab".
int hsv_register_select(const char* sql, std::string* out)
{
  std::vector<std::string> w = words_of(sql ? sql : "");
  if (w.size() < 5)
    return -1;
  std::string cols;
  for (size_t i = 4; i < w.size(); i++) {
    if (i > 4)
      cols += ' ';
    cols += w[i];
  }
  *out = "SELECT " + cols + " FROM " + w[3];
  return 0;
}

int hsv_link_join(HSPREP* st)
{
  std::string table;
  std::vector<std::string> cols;
  if (hsv_link_names(st->node ? st->node->sql : nullptr, st->kind, &table, &cols) != 0)
    return 0;  // nothing to link by
  try {
    TABLENODE* n = node_for(table, st->session->alias, true);
    if (!n)
      return -1;
    // Set before the entries are added, because hsv_link_leave finds the node through it when it
    // undoes a join that ran out of memory halfway.
    st->table_node = n;
    if (st->kind == 2) {
      n->regs.push_back({st, cols, nullptr, {}});
      for (const LOGI& l : n->logs)
        n->links.push_back(make_link(n->regs.back(), l));
    } else {
      n->logs.push_back({st, cols});
      for (const REG& r : n->regs)
        n->links.push_back(make_link(r, n->logs.back()));
    }
  } catch (const std::bad_alloc&) {
    hsv_link_leave(st);
    return -1;
  }
  return 0;
}

// Does nothing for a statement that never joined or has left already. An emptied node stays in the
// list for the next statement of that table.
void hsv_link_leave(HSPREP* st)
{
  TABLENODE* n = static_cast<TABLENODE*>(st->table_node);
  if (!n)
    return;
  st->table_node = nullptr;
  for (size_t i = 0; i < n->regs.size(); i++)
    if (n->regs[i].st == st) {
      hsv_da_free(n->regs[i].filter);
      n->regs.erase(n->regs.begin() + long(i));
      break;
    }
  for (size_t i = 0; i < n->logs.size(); i++)
    if (n->logs[i].st == st) {
      n->logs.erase(n->logs.begin() + long(i));
      break;
    }
  // Runs backwards, so that an erase does not shift the links still to be looked at.
  for (size_t i = n->links.size(); i-- > 0;)
    if (n->links[i].reg == st || n->links[i].log == st)
      n->links.erase(n->links.begin() + long(i));
}

// Takes over `filter` in every case: it is freed here when the statement has no register entry, so
// the caller must not use or free it afterwards.
int hsv_link_set_filter(HSPREP* st, SVDA* filter, std::vector<std::string> names)
{
  TABLENODE* n = static_cast<TABLENODE*>(st->table_node);
  REG* r = n ? reg_of(n, st) : nullptr;
  if (!r) {
    hsv_da_free(filter);
    return -1;
  }
  hsv_da_free(r->filter);
  r->filter = filter;
  r->fnames.clear();
  if (filter) {
    for (int i = 0; i < filter->ncols; i++) {
      // A filter without names names the result columns in order.
      std::string name = size_t(i) < names.size() && !names[i].empty()
                             ? upper_name(names[i])
                             : (size_t(i) < r->cols.size() ? r->cols[size_t(i)] : std::string());
      r->fnames.push_back(name);
    }
  }
  // Must come after filter and fnames are both replaced, since the links' positions are looked up
  // in them.
  refilter(n, *r);
  return 0;
}

void hsv_link_push(HSPREP* st, const SVDA* par, int rows, const std::vector<char>& stored)
{
  TABLENODE* n = static_cast<TABLENODE*>(st->table_node);
  if (!n || !par)
    return;
  for (const LINK& k : n->links) {
    if (k.log != st)
      continue;
    const REG* r = reg_of(n, k.reg);
    const SVDA* res = k.reg->node ? k.reg->node->res : nullptr;
    // Also a statement closed by an idle limit gets its rows: its client takes them without
    // asking the historian, so nothing would ever make it ready again.
    if (!r || !res || res->ncols <= 0)
      continue;
    // Holds the parameter rows to send: those within the area, marked as stored and passed by the
    // filter. Stored rows 0, 2 and 3 with row 2 filtered out leave 0 and 3, which become output
    // rows 0 and 1.
    std::vector<int> pick;
    for (int row = 0; row < rows && row < par->cap; row++)
      if (size_t(row) < stored.size() && stored[size_t(row)] && selected(*r, k, par, row))
        pick.push_back(row);
    if (pick.empty())
      continue;
    SVDA* out = hsv_da_copy(res);
    if (!out || hsv_da_alloc(out, int(pick.size())) != 0) {
      hsv_da_free(out);
      hsv_report(HSV_M_LOG, 0, "ERR_HSMEMORY");
      // Only this link loses its rows; the other registered statements are still served.
      continue;
    }
    for (size_t i = 0; i < pick.size(); i++) {
      // Every column starts as null, so a result column that the insert has no parameter for is
      // sent as null.
      for (int c = 0; c < out->ncols; c++)
        put_value(out, c, int(i), VAL());
      for (const LINKCOL& c : k.cols)
        if (c.res < out->ncols)
          put_value(out, c.res, int(i), value_at(par, c.par, pick[i]));
    }
    // One message per link, more when the rows do not fit one message.
    uint32_t per = hsv_row_bytes(out) ? (HS_PART_DATA - 16) / hsv_row_bytes(out) : uint32_t(pick.size());
    // A row larger than a message's share gives 0, and the loop below would then never advance.
    if (per == 0)
      per = 1;
    // With 10 picked rows and 4 to a message, the messages carry 4, 4 and 2 rows.
    for (size_t first = 0; first < pick.size(); first += per) {
      size_t cnt = pick.size() - first < per ? pick.size() - first : per;
      send_rows(k.reg, out, int(first), int(cnt));
    }
    hsv_da_free(out);
  }
}

// The statements' table_node pointers are not cleared here, so no statement may join, leave, push
// or set a filter through its old node afterwards.
void hsv_link_free_all()
{
  while (g_nodes) {
    TABLENODE* n = g_nodes;
    g_nodes = n->next;
    for (REG& r : n->regs)
      hsv_da_free(r.filter);
    delete n;
  }
}
