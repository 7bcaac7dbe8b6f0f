// dbs_da.cpp: typed access to data areas: columns, row storage, single values with conversion,
// name lists and column maps.
#include "dbs_da.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbs_internal.h"

namespace {

bool col_ok(const HS_DA* da, int col) { return da && col >= 0 && col < da->ncols; }

// The column when (col, row) names a stored value, else null.
const HS_COL* stored(const HS_DA* da, int col, int row) {
  // A null value passes this test too; callers look at ind[row] themselves. The check for a
  // positive length lets them clear the value and address its last byte.
  if (!col_ok(da, col) || row < 0 || row >= da->cap) return nullptr;
  const HS_COL* c = &da->col[col];
  if (!c->data || !c->ind || c->length <= 0) return nullptr;
  return c;
}

// Values of one column lie one after another, length bytes apart: with length 8, row 3 starts at
// byte 24.
uint8_t* value_at(const HS_COL* c, int row) { return c->data + size_t(row) * size_t(c->length); }

// A double truncated toward zero and held to [lo, hi]; NaN gives 0.
long long to_integer(double v, long long lo, long long hi) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast, because casting a double that does not fit the integer
  // type is undefined. For a 16-bit column 40000.7 gives 32767 and -2.9 gives -2.
  double t = std::trunc(v);
  if (t <= double(lo)) return lo;
  if (t >= double(hi)) return hi;
  return static_cast<long long>(t);
}

// Writes the value in the column's own type and clears the whole field first, so no bytes of an
// older value remain. The indicator is left to the caller.
void store_number(const HS_COL* c, int row, double v) {
  uint8_t* p = value_at(c, row);
  std::memset(p, 0, size_t(c->length));
  switch (c->type) {
    case HS_T_INT16:
    case HS_T_SHORT: {
      int16_t x = int16_t(to_integer(v, INT16_MIN, INT16_MAX));
      std::memcpy(p, &x, c->length < 2 ? size_t(c->length) : 2);
      break;
    }
    case HS_T_LONG: {
      int32_t x = int32_t(to_integer(v, INT32_MIN, INT32_MAX));
      std::memcpy(p, &x, c->length < 4 ? size_t(c->length) : 4);
      break;
    }
    case HS_T_DOUBLE:
      std::memcpy(p, &v, c->length < 8 ? size_t(c->length) : 8);
      break;
    case HS_T_TEXT: {
      char b[64];
      // Eight significant digits are kept: 123456789 is stored as 1.2345679e+08.
      std::snprintf(b, sizeof b, "%.8g", v);
      dbs_copy_text(reinterpret_cast<char*>(p), size_t(c->length), b);
      break;
    }
    default:
      break;
  }
}

// Does not look at the indicator, so callers test for null first. A numeric column too short for
// its type reads as 0.
double read_number(const HS_COL* c, int row) {
  const uint8_t* p = value_at(c, row);
  switch (c->type) {
    case HS_T_INT16:
    case HS_T_SHORT: {
      int16_t x = 0;
      if (c->length >= 2) std::memcpy(&x, p, 2);
      return x;
    }
    case HS_T_LONG: {
      int32_t x = 0;
      if (c->length >= 4) std::memcpy(&x, p, 4);
      return x;
    }
    case HS_T_DOUBLE: {
      double x = 0;
      if (c->length >= 8) std::memcpy(&x, p, 8);
      return x;
    }
    case HS_T_TEXT: {
      // Text may fill the column without a terminator, so its length is bounded and a terminated
      // copy goes to atof. That reads a leading number: "12abc" gives 12, and text with no number
      // gives 0.
      std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(c->length)));
      return std::atof(s.c_str());
    }
    default:
      return 0;
  }
}

}  // namespace

HS_DA* dbs_new_cols(int n) {
  if (n < 0 || n >= 0x8000) {
    dbs_invarg("dbs_new_cols()");
    return nullptr;
  }
  HS_DA* da = hs_da_new(n);
  if (!da) dbs_nomem();
  return da;
}

int dbs_alloc_rows(HS_DA* da, int rows) {
  if (!da || rows < 0 || rows >= 0x8000) return dbs_invarg("dbs_alloc_rows()");
  // Zero rows is a successful call that does nothing; storage already there is not released.
  if (rows == 0) return 0;
  int r = hs_da_alloc_rows(da, rows);
  if (r == HSMEMORY) return dbs_nomem();
  if (r != 0) return dbs_invarg("dbs_alloc_rows()");
  return 0;
}

int dbs_drop_rows(HS_DA* da) {
  if (!da) return 0;
  hs_da_free_data(da);
  // The area itself outlives its row storage: its column count is still read here, after the data
  // is gone.
  return da->ncols;
}

void dbs_free_cols(HS_DA* da, int with_storage) {
  if (!da) return;
  if (with_storage) dbs_drop_rows(da);
  hs_da_free(da);
}

// The names must agree exactly, including case. Columns without a name are skipped, and of several
// equal names the first one wins.
int dbs_find_col(const HS_DA* da, const char* name) {
  if (!da || !name) return -1;
  for (int i = 0; i < da->ncols; i++)
    if (da->col[i].name && std::strcmp(da->col[i].name, name) == 0) return i;
  return -1;
}

// Sets type, length, code and name of a column. For the numeric types the length argument is
// ignored. It should run before rows are allocated, since value_at computes positions from the
// length set here.
int dbs_define_col(HS_DA* da, int col, int type, int code, int length, const char* name) {
  if (!col_ok(da, col) || type < 0 || type > 4) return dbs_invarg("dbs_define_col()");
  HS_COL& c = da->col[col];
  int len = 0, fourth = 0;
  switch (type) {
    case HS_T_INT16:
    case HS_T_SHORT:
      len = 2;
      break;
    case HS_T_DOUBLE:
      len = 8;
      break;
    case HS_T_LONG:
      len = 4;
      break;
    default:  // text
      // The upper limit leaves room for the terminator in the 16-bit length field. A length of 20
      // with code HS_CODE_TEXT gives 21 bytes of storage and 20 in fourth; with another code both
      // are 20.
      if (length < 1 || length >= INT16_MAX) return dbs_invarg("dbs_define_col()");
      len = code == HS_CODE_TEXT ? length + 1 : length;
      fourth = length;
  }
  // The name is set first because it is the step that can fail; the type and length fields are
  // then still unchanged.
  if (hs_da_set_name(da, col, name) != 0) return dbs_nomem();
  c.type = int16_t(type);
  c.length = int16_t(len);
  c.code = int16_t(code);
  c.fourth = int16_t(fourth);
  return 0;
}

int dbs_share_col(HS_DA* a, int acol, const HS_DA* b, int bcol) {
  if (!col_ok(a, acol) || !col_ok(b, bcol)) {
    dbs_invarg("dbs_share_col()");
    return 0;
  }
  // Copies the description only; names, row storage and indicators stay with their own columns.
  a->col[acol].type = b->col[bcol].type;
  a->col[acol].length = b->col[bcol].length;
  a->col[acol].code = b->col[bcol].code;
  a->col[acol].fourth = b->col[bcol].fourth;
  return 0;
}

void* dbs_get_raw(const HS_DA* da, int col, int row, void* buf, int size) {
  if (!buf || size < 0) return nullptr;
  // The buffer is cleared before anything else, so it never keeps old bytes. A null result means
  // there is no such value, while a null value returns buf filled with zeros.
  std::memset(buf, 0, size_t(size));
  const HS_COL* c = stored(da, col, row);
  if (!c) return nullptr;
  if (c->ind[row] != 0) return buf;
  size_t n = size_t(size < c->length ? size : c->length);
  std::memcpy(buf, value_at(c, row), n);
  return buf;
}

void dbs_put_raw(HS_DA* da, int col, int row, const void* bytes, int size) {
  const HS_COL* c = stored(da, col, row);
  if (!c) return;
  uint8_t* p = value_at(c, row);
  std::memset(p, 0, size_t(c->length));
  if (!bytes || size <= 0) {
    c->ind[row] = -1;
    return;
  }
  size_t n = size_t(size < c->length ? size : c->length);
  std::memcpy(p, bytes, n);
  // The last copied byte of a text becomes the terminator, so size has to count it: "abc" is
  // passed with size 4, and size 3 would store "ab". n is at least 1 here, so the index is in
  // range.
  if (c->type == HS_T_TEXT) p[n - 1] = 0;
  c->ind[row] = 0;
}

// Returns null when there is no such value, but buf with an empty string when the value is null.
char* dbs_get_text(const HS_DA* da, int col, int row, char* buf, int size) {
  if (!buf || size < 1) return nullptr;
  buf[0] = '\0';
  const HS_COL* c = stored(da, col, row);
  if (!c) return nullptr;
  if (c->ind[row] != 0) return buf;
  const uint8_t* p = value_at(c, row);
  char num[64];
  switch (c->type) {
    case HS_T_TEXT: {
      std::string s(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size_t(c->length)));
      dbs_copy_text(buf, size_t(size), s.c_str());
      return buf;
    }
    case HS_T_INT16:
    case HS_T_SHORT:
    case HS_T_LONG:
      // A 32-bit integer is exact in a double, so the way through read_number loses nothing.
      std::snprintf(num, sizeof num, "%ld", long(read_number(c, row)));
      break;
    case HS_T_DOUBLE:
      std::snprintf(num, sizeof num, "%.8g", read_number(c, row));
      break;
    default:
      return buf;
  }
  dbs_copy_text(buf, size_t(size), num);
  return buf;
}

void dbs_put_text(HS_DA* da, int col, int row, const char* text) {
  const HS_COL* c = stored(da, col, row);
  if (!c) return;
  const char* t = text ? text : "";
  if (c->type == HS_T_TEXT) {
    uint8_t* p = value_at(c, row);
    std::memset(p, 0, size_t(c->length));
    dbs_copy_text(reinterpret_cast<char*>(p), size_t(c->length), t);
  } else {
    store_number(c, row, std::atof(t));
  }
  // Only a null pointer makes the value null. An empty string is stored as a real value: empty
  // text, or 0 in a numeric column.
  c->ind[row] = text ? 0 : -1;
}

double dbs_get_double(const HS_DA* da, int col, int row) {
  const HS_COL* c = stored(da, col, row);
  // A null value and a missing column or row both read as 0; a caller that must tell them apart
  // has to look at the indicator.
  if (!c || c->ind[row] != 0) return 0;
  return read_number(c, row);
}

void dbs_put_double(HS_DA* da, int col, int row, double v) {
  const HS_COL* c = stored(da, col, row);
  if (!c) return;
  store_number(c, row, v);
  c->ind[row] = 0;
}

// A missing or null source makes the target null. Otherwise text travels as text and numbers as
// doubles, and the put function converts to the target's type: the text "12.7" arrives in a 16-bit
// column as 12.
void dbs_copy_value(HS_DA* to, int tcol, int trow, const HS_DA* from, int fcol, int frow) {
  if (!stored(to, tcol, trow)) return;
  const HS_COL* s = stored(from, fcol, frow);
  if (!s || s->ind[frow] < 0) {
    dbs_put_text(to, tcol, trow, nullptr);
    return;
  }
  if (s->type == HS_T_TEXT) {
    // One byte more than the column, so that text filling it completely still fits with its
    // terminator.
    std::string b(size_t(s->length) + 1, '\0');
    dbs_get_text(from, fcol, frow, b.data(), int(b.size()));
    dbs_put_text(to, tcol, trow, b.c_str());
  } else {
    dbs_put_double(to, tcol, trow, dbs_get_double(from, fcol, frow));
  }
}

void dbs_null_row(HS_DA* da, int row) {
  if (!da || row < 0 || row >= da->cap) return;
  // Columns without storage are passed over; in the others the bytes are cleared along with
  // setting the indicator.
  for (int i = 0; i < da->ncols; i++) {
    const HS_COL* c = stored(da, i, row);
    if (!c) continue;
    std::memset(value_at(c, row), 0, size_t(c->length));
    c->ind[row] = -1;
  }
}

int dbs_col_names(const HS_DA* da, int n, const int16_t* idx, char* out, size_t size) {
  if (!da || !out || size == 0 || n < 0) return dbs_invarg("dbs_col_names()");
  out[0] = '\0';
  std::string s;
  bool first = true;
  // Without idx the first n columns are listed, stopping at the last one; with idx its order is
  // kept and numbers out of range are skipped. For columns a, b, c an idx of 2, 0 gives "c,a".
  for (int i = 0; i < n; i++) {
    int k = idx ? idx[i] : i;
    if (!idx && k >= da->ncols) break;
    if (k < 0 || k >= da->ncols) continue;
    // A flag and not a test for an empty string, because a first column without a name adds
    // nothing but still needs a comma after it.
    if (!first) s += ",";
    s += da->col[k].name ? da->col[k].name : "";
    first = false;
  }
  if (dbs_strncat(out, s.c_str(), size) != 0) return dbs_fail(DBE_Q2LONG, "DBE_Q2LONG");
  return 0;
}

int dbs_build_register_cols(const HS_DA* da, const char* table, char* out, size_t size) {
  if (!da || !table || !out || size == 0) return dbs_invarg("dbs_build_register_cols()");
  // The name list is built in the shared work buffer, so table must not point into it: it would be
  // overwritten before it is used.
  char* names = dbs_work()->text;
  if (dbs_col_names(da, da->ncols, nullptr, names, DBS_TEXT_SIZE) != 0) return -1;
  return dbs_build_register(table, names, out, size);
}

int dbs_build_insert_cols(const HS_DA* da, const char* table, int insert, char* out, size_t size) {
  if (!da || !table || !out || size == 0) return dbs_invarg("dbs_build_insert_cols()");
  char* names = dbs_work()->text;
  if (dbs_col_names(da, da->ncols, nullptr, names, DBS_TEXT_SIZE) != 0) return -1;
  return dbs_build_insert(table, names, da->ncols, insert, out, size);
}

// ---- column maps ----

DBS_COLMAP* dbs_col_map_new(int n) {
  if (n < 1 || n >= 0x8000) {
    dbs_invarg("dbs_col_map_new()");
    return nullptr;
  }
  // Header and pairs share one block, with the pairs right behind the header, so a single free
  // releases the map.
  void* block = dbs_alloc(sizeof(DBS_COLMAP) + size_t(n) * sizeof(DBS_COLPAIR));
  if (!block) return nullptr;
  DBS_COLMAP* m = static_cast<DBS_COLMAP*>(block);
  m->n = int16_t(n);
  m->pair = reinterpret_cast<DBS_COLPAIR*>(m + 1);
  return m;
}

// The two areas a map points to are not released with it.
void dbs_col_map_free(DBS_COLMAP* map) { std::free(map); }

// Pairs the columns of two areas by name. For a with id, name, x and b with name, id, y, two
// match, so n = 3 + 3 - 2 = 4 and the pairs are (0,1), (1,0), (2,-1) and (-1,2).
DBS_COLMAP* dbs_col_map(HS_DA* a, HS_DA* b) {
  if (!a || !b) {
    dbs_invarg("dbs_col_map()");
    return nullptr;
  }
  std::vector<int> in_b(size_t(a->ncols), -1);
  std::vector<bool> named(size_t(b->ncols), false);
  int matched = 0;
  for (int j = 0; j < a->ncols; j++) {
    int k = a->col[j].name ? dbs_find_col(b, a->col[j].name) : -1;
    // Each column of b is given out once; a second column of a with the same name ends up without
    // a partner.
    if (k >= 0 && !named[size_t(k)]) {
      in_b[size_t(j)] = k;
      named[size_t(k)] = true;
      matched++;
    }
  }
  int n = a->ncols + b->ncols - matched;
  // dbs_col_map_new refuses 0, so two areas without columns get room for one pair and the count is
  // then set back to 0.
  DBS_COLMAP* m = dbs_col_map_new(n < 1 ? 1 : n);
  if (!m) return nullptr;
  m->n = int16_t(n);
  // The map keeps plain pointers, so both areas must live as long as they are reached through it.
  m->a = a;
  m->b = b;
  int p = 0;
  for (int j = 0; j < a->ncols; j++) {
    DBS_COLPAIR& pr = m->pair[p++];
    int k = in_b[size_t(j)];
    pr.a = int16_t(j);
    pr.b = int16_t(k);
    if (k < 0) {
      pr.code = DBS_MAP_ABSENT;
      continue;
    }
    const HS_COL& x = a->col[j];
    const HS_COL& y = b->col[k];
    // A difference in type or code outranks one in length. Length counts only for text with
    // HS_CODE_TEXT: 21 against 11 bytes gives DBS_MAP_LENGTH, while other columns of equal type
    // and code count as the same.
    if (x.type != y.type || x.code != y.code) pr.code = DBS_MAP_TYPE;
    else if (x.type == HS_T_TEXT && x.code == HS_CODE_TEXT && x.length != y.length) pr.code = DBS_MAP_LENGTH;
    else pr.code = DBS_MAP_SAME;
  }
  // The columns of b without a partner follow after all columns of a, in their own order, and fill
  // the map up to n.
  for (int k = 0; k < b->ncols; k++)
    if (!named[size_t(k)]) m->pair[p++] = DBS_COLPAIR{-1, int16_t(k), DBS_MAP_ABSENT};
  return m;
}
