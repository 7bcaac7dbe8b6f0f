// kvado_serial.cpp: the serialised form of a record set that travels by value (little-endian):
//
//   u32 magic "KVRS", u16 version 1, i32 cursor type, lock type, cursor location, max records,
//   position; texts source, base schema, base table; u32 field count, per field: texts name and base
//   column, i32 type, defined size, attributes, i16 ODBC type, u32 column size, i16 digits; u32 row
//   count, per row: u8 status, the current values, and the original values of a changed or deleted
//   row. A text is a u32 count of UTF-16 units and the units; a value is a u8 kind and its data
//   (INT i64, REAL f64, TEXT a text, BOOL u8; NULL and EMPTY nothing).
//
// The form comes from another process: loading checks every count, length, type, state and name
// before anything is used, and takes nothing from a malformed form.
#include "kvado_internal.h"

#include <set>

namespace {
constexpr uint32_t kMagic = 0x5352564Bu; // "KVRS"
constexpr uint16_t kVersion = 1;
constexpr uint32_t kMaxFields = 4096;
constexpr uint32_t kMaxText = 1u << 22; // units of one text

void put_text(KvWireWriter &w, const std::u16string &s)
{
  w.u32(uint32_t(s.size()));
  for (char16_t c : s)
    w.u16(uint16_t(c));
}

void put_value(KvWireWriter &w, const KVADO_VALUE &v)
{
  w.u8(v.kind);
  switch (v.kind) {
  case KVADO_INT: w.u64(uint64_t(v.i)); break;
  case KVADO_REAL: w.f64(v.r); break;
  case KVADO_TEXT: put_text(w, v.s); break;
  case KVADO_BOOL: w.u8(v.i ? 1 : 0); break;
  default: break;
  }
}

bool get_text(KvWireReader &r, std::u16string *out, uint32_t max)
{
  uint32_t n = 0;
  if (!r.count(&n, 2) || n > max)
    return false;
  out->resize(n);
  for (uint32_t i = 0; i < n; i++)
    (*out)[i] = char16_t(r.u16());
  return r.ok();
}

bool known_sql_type(int16_t t)
{
  static const int16_t k[] = {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR,
                              SQL_NUMERIC, SQL_DECIMAL, SQL_INTEGER, SQL_SMALLINT, SQL_TINYINT, SQL_BIGINT,
                              SQL_REAL, SQL_FLOAT, SQL_DOUBLE, SQL_BIT, SQL_DATE, SQL_TYPE_DATE, SQL_TIME,
                              SQL_TYPE_TIME, SQL_TIMESTAMP, SQL_TYPE_TIMESTAMP, SQL_BINARY, SQL_VARBINARY,
                              SQL_LONGVARBINARY, SQL_GUID};
  for (int16_t x : k)
    if (x == t)
      return true;
  return false;
}

std::u16string folded(std::u16string s)
{
  for (char16_t &c : s)
    if (c >= u'A' && c <= u'Z')
      c = char16_t(c + 32);
  return s;
}

constexpr int32_t kAttrMask = adFldMayDefer | adFldUpdatable | adFldUnknownUpdatable | adFldFixed | adFldIsNullable |
                              adFldMayBeNull | adFldLong | adFldRowID | adFldKeyColumn;
} // namespace

void kvado_save(const KVADO_RSDATA &d, std::vector<uint8_t> *bytes)
{
  KvWireWriter w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.i32(d.cursor_type);
  w.i32(d.lock_type);
  w.i32(d.cursor_location);
  w.i32(d.max_records);
  w.i32(int32_t(d.pos));
  put_text(w, d.source);
  put_text(w, d.base_schema);
  put_text(w, d.base_table);
  w.u32(uint32_t(d.fields.size()));
  for (const KVADO_FIELD &f : d.fields) {
    put_text(w, f.name);
    put_text(w, f.base_column);
    w.i32(f.type);
    w.i32(f.defined_size);
    w.i32(f.attrs);
    w.u16(uint16_t(f.sql_type));
    w.u32(f.column_size);
    w.u16(uint16_t(f.digits));
  }
  w.u32(uint32_t(d.rows.size()));
  for (const KVADO_ROW &row : d.rows) {
    w.u8(row.status);
    for (const KVADO_VALUE &v : row.cur)
      put_value(w, v);
    if (row.status & (KVADO_RS_MODIFIED | KVADO_RS_DELETED))
      for (const KVADO_VALUE &v : row.orig)
        put_value(w, v);
  }
  *bytes = std::move(w.data());
}

bool kvado_load(const uint8_t *p, size_t n, KVADO_RSDATA *out, std::string *why)
{
  auto bad = [&](const char *w) {
    *why = w;
    return false;
  };
  KvWireReader r(p, n);
  if (r.u32() != kMagic || !r.ok())
    return bad("not a record set");
  if (r.u16() != kVersion)
    return bad("unknown version");
  KVADO_RSDATA d;
  d.open = true;
  d.cursor_type = r.i32();
  d.lock_type = r.i32();
  d.cursor_location = r.i32();
  d.max_records = r.i32();
  int32_t pos = r.i32();
  if (!r.ok())
    return bad("cut short");
  if (d.cursor_type < adOpenUnspecified || d.cursor_type > adOpenStatic || d.lock_type < adLockReadOnly ||
      d.lock_type > adLockBatchOptimistic || d.cursor_location < adUseNone || d.cursor_location > adUseClient ||
      d.max_records < 0)
    return bad("cursor properties out of range");
  if (!get_text(r, &d.source, kMaxText) || !get_text(r, &d.base_schema, 128) || !get_text(r, &d.base_table, 128))
    return bad("a text is malformed");
  std::u16string q;
  if ((!d.base_table.empty() && !kvado_quote_ident(d.base_table, &q)) ||
      (!d.base_schema.empty() && !kvado_quote_ident(d.base_schema, &q)))
    return bad("the base table is not a valid name");
  uint32_t nf = 0;
  if (!r.count(&nf, 26) || nf > kMaxFields)
    return bad("field count out of range");
  std::set<std::u16string> names;
  for (uint32_t i = 0; i < nf; i++) {
    KVADO_FIELD f;
    if (!get_text(r, &f.name, 128) || !get_text(r, &f.base_column, 128))
      return bad("a field name is malformed");
    if (!kvado_quote_ident(f.name, &q) || (!f.base_column.empty() && !kvado_quote_ident(f.base_column, &q)))
      return bad("a field name is not a valid name");
    if (!names.insert(folded(f.name)).second)
      return bad("two fields have the same name");
    f.type = r.i32();
    f.defined_size = r.i32();
    f.attrs = r.i32();
    f.sql_type = int16_t(r.u16());
    f.column_size = r.u32();
    f.digits = int16_t(r.u16());
    if (!r.ok())
      return bad("cut short");
    if (!kvado_type_known(f.type) || f.defined_size < 0 || (f.attrs & ~kAttrMask) || !known_sql_type(f.sql_type) ||
        f.column_size > 0x7FFFFFFFu || f.digits < 0)
      return bad("a field's type is out of range");
    d.fields.push_back(std::move(f));
  }
  uint32_t nr = 0;
  if (!r.count(&nr, 1 + size_t(nf)))
    return bad("row count out of range");
  d.rows.reserve(nr);
  for (uint32_t k = 0; k < nr; k++) {
    KVADO_ROW row;
    row.status = r.u8();
    static const uint8_t states[] = {0, KVADO_RS_NEW, KVADO_RS_MODIFIED, KVADO_RS_DELETED, KVADO_RS_MODIFIED | KVADO_RS_DELETED};
    bool state_ok = false;
    for (uint8_t s : states)
      state_ok = state_ok || s == row.status;
    if (!r.ok() || !state_ok)
      return bad("a row's state is out of range");
    bool has_orig = row.status & (KVADO_RS_MODIFIED | KVADO_RS_DELETED);
    for (int part = 0; part < (has_orig ? 2 : 1); part++) {
      std::vector<KVADO_VALUE> &vals = part ? row.orig : row.cur;
      vals.resize(nf);
      for (uint32_t i = 0; i < nf; i++) {
        KVADO_VALUE &v = vals[i];
        uint8_t kind = r.u8();
        if (!r.ok() || kind > KVADO_EMPTY)
          return bad("a value's kind is out of range");
        v.kind = KVADO_KIND(kind);
        // A value must be of its field's kind; only a new row's fields may be unset.
        KVADO_KIND want = kvado_kind_of(d.fields[i].type);
        if (v.kind == KVADO_EMPTY ? !(row.status & KVADO_RS_NEW) : v.kind != KVADO_NULL && v.kind != want)
          return bad("a value does not fit its field");
        switch (v.kind) {
        case KVADO_INT: v.i = int64_t(r.u64()); break;
        case KVADO_REAL: v.r = r.f64(); break;
        case KVADO_TEXT:
          if (!get_text(r, &v.s, kMaxText))
            return bad("a text value is malformed");
          break;
        case KVADO_BOOL: {
          uint8_t b = r.u8();
          if (b > 1)
            return bad("a value does not fit its field");
          v.i = b;
          break;
        }
        default: break;
        }
        if (!r.ok())
          return bad("cut short");
      }
    }
    if (!has_orig)
      row.orig = row.cur;
    d.rows.push_back(std::move(row));
  }
  if (!r.at_end())
    return bad("bytes after the record set");
  if (pos < -1 || pos > int32_t(d.rows.size()))
    return bad("the position is out of range");
  d.pos = pos;
  *out = std::move(d);
  return true;
}
