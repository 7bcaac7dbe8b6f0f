// kvado_fetch.cpp: opening a record set: a table, SQL text or a made-up set of fields; every row of
// the result is fetched before Open returns, so a disconnected record set holds all of them.
#include "kvado_internal.h"

#include <cstdio>

namespace {
// Runs a query through ODBC and copies its whole result into the record set's own memory, so later
// reads need no statement. Open turns its source into SQL, executes it and hands the statement to
// fetch, which describes the columns first and then reads each row by those descriptions. A source
// left out skips ODBC: the fields appended earlier become an open set without rows. The table list
// of a connection takes the same path through fetch, starting from a catalog call. The open flag
// is set only after the steps that can fail.
const char kRsSource[] = "ADODB.Recordset";

// Frees the handle on every way out of the function that holds it. A return expression is
// evaluated before locals are destroyed, so odbc_fail can still read the diagnostics from the
// handle.
struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Stmt()
  {
    if (h != SQL_NULL_HSTMT)
      SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// A column attribute as text (empty when the driver has none).
std::u16string col_text(SQLHSTMT st, SQLUSMALLINT col, SQLUSMALLINT attr)
{
  SQLWCHAR buf[256] = {0};
  SQLSMALLINT len = 0;
  if (!SQL_SUCCEEDED(SQLColAttributeW(st, col, attr, buf, sizeof buf, &len, nullptr)))
    return u"";
  // The driver gives the length in bytes and may report more than fitted: 10 bytes are 5
  // characters, and an attribute of 600 characters is cut to the 255 that fit beside the NUL.
  size_t n = len < 0 ? 0 : std::min<size_t>(size_t(len) / sizeof(SQLWCHAR), 255);
  std::u16string s(reinterpret_cast<char16_t *>(buf), n);
  size_t z = s.find(u'\0');
  return z == std::u16string::npos ? s : s.substr(0, z);
}

// A single name (or schema.name) that Open with an unknown command type takes as a table.
bool looks_like_table(const std::u16string &s)
{
  if (s.empty() || s.size() > 257)
    return false;
  // A blank is refused, so "SELECT * FROM t" runs as SQL, while "dbo.Orders" passes as a table.
  for (char16_t c : s)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$' ||
          c == u'.' || c > 0x7F))
      return false;
  return !(s[0] >= u'0' && s[0] <= u'9');
}

// Reads one column of the current row.
SQLRETURN get_value(SQLHSTMT st, SQLUSMALLINT col, const KVADO_FIELD &f, KVADO_VALUE *out)
{
  SQLLEN ind = 0;
  SQLRETURN rc;
  KVADO_VALUE v;
  // The field's kind picks the C type asked of the driver, which does the conversion.
  v.kind = kvado_kind_of(f.type);
  bool binary = f.type == adBinary || f.type == adVarBinary || f.type == adLongVarBinary;
  if (v.kind == KVADO_INT) {
    SQLBIGINT x = 0;
    rc = SQLGetData(st, col, SQL_C_SBIGINT, &x, sizeof x, &ind);
    v.i = x;
  } else if (v.kind == KVADO_REAL) {
    double x = 0;
    rc = SQLGetData(st, col, SQL_C_DOUBLE, &x, sizeof x, &ind);
    v.r = x;
  } else if (v.kind == KVADO_BOOL) {
    unsigned char x = 0;
    rc = SQLGetData(st, col, SQL_C_BIT, &x, sizeof x, &ind);
    v.i = x ? 1 : 0;
  } else if (binary) {
    // Binary data as hexadecimal text, in parts.
    unsigned char buf[4096];
    static const char hex[] = "0123456789ABCDEF";
    while (true) {
      rc = SQLGetData(st, col, SQL_C_BINARY, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) {
        rc = SQL_SUCCESS;
        break;
      }
      if (!SQL_SUCCEEDED(rc) || ind == SQL_NULL_DATA)
        break;
      // The indicator holds what was left before this call, not what was copied. For 5000 bytes
      // the first call reports 5000 and fills all 4096, the second reports 904 and ends with
      // SQL_SUCCESS, giving 10000 hexadecimal digits.
      size_t got = (ind == SQL_NO_TOTAL || ind > SQLLEN(sizeof buf)) ? sizeof buf : size_t(ind);
      for (size_t k = 0; k < got; k++) {
        v.s.push_back(char16_t(hex[buf[k] >> 4]));
        v.s.push_back(char16_t(hex[buf[k] & 15]));
      }
      if (rc == SQL_SUCCESS)
        break;
    }
  } else {
    // Text in parts: each part ends with a NUL that does not belong to the value.
    SQLWCHAR buf[2048];
    const size_t room = sizeof buf / sizeof buf[0] - 1;
    while (true) {
      rc = SQLGetData(st, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) {
        rc = SQL_SUCCESS;
        break;
      }
      if (!SQL_SUCCEEDED(rc) || ind == SQL_NULL_DATA)
        break;
      // The indicator counts bytes without the NUL. A text of 3000 characters reports 6000 bytes
      // first, so 2047 characters are taken; the next call reports 1906 bytes, the remaining 953.
      // SQL_NO_TOTAL is negative and has to be tested before the cast.
      size_t got = (ind == SQL_NO_TOTAL || size_t(ind) / sizeof(SQLWCHAR) > room) ? room : size_t(ind) / sizeof(SQLWCHAR);
      v.s.append(reinterpret_cast<char16_t *>(buf), got);
      if (rc == SQL_SUCCESS)
        break;
    }
  }
  // Starting from a fresh value clears the other members, which operator== compares too, so two
  // nulls are equal.
  if (SQL_SUCCEEDED(rc) && ind == SQL_NULL_DATA) {
    v = KVADO_VALUE{};
    v.kind = KVADO_NULL;
  }
  *out = std::move(v);
  return rc;
}
} // namespace

// Collects into local vectors and moves them into the record set at the end, so a failure halfway
// leaves the former fields and rows in place. A max_rows of 0 or less sets no limit.
HRESULT CRecordset::fetch(SQLHSTMT st, CConnection *conn, long max_rows, bool base_from_columns)
{
  SQLSMALLINT ncols = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(st, &ncols)))
    return conn->odbc_fail(SQL_HANDLE_STMT, st, kRsSource);
  std::vector<KVADO_FIELD> fields;
  std::u16string base_schema, base_table;
  bool one_base = base_from_columns;
  for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(ncols); c++) {
    SQLWCHAR name[256] = {0};
    SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!SQL_SUCCEEDED(SQLDescribeColW(st, c, name, 255, &name_len, &type, &size, &digits, &nullable)))
      return conn->odbc_fail(SQL_HANDLE_STMT, st, kRsSource);
    KVADO_FIELD f;
    f.name = std::u16string(reinterpret_cast<char16_t *>(name), std::min<size_t>(size_t(std::max<SQLSMALLINT>(name_len, 0)), 255));
    // Unnamed columns, such as computed ones, get a name from their position: the third becomes
    // Expr3.
    if (f.name.empty())
      f.name = kvado_u16(("Expr" + std::to_string(c)).c_str());
    f.sql_type = type;
    f.type = kvado_type_of_sql(type);
    // Capped so that defined_size, a signed 32-bit number, cannot turn negative when a driver
    // reports a huge size for a long column.
    f.column_size = size > 0x7FFFFFFF ? 0x7FFFFFFF : uint32_t(size);
    f.defined_size = int32_t(f.column_size);
    f.digits = digits;
    f.attrs = adFldUnknownUpdatable;
    // Unknown nullability counts as nullable; only a definite SQL_NO_NULLS leaves the bits out.
    if (nullable != SQL_NO_NULLS)
      f.attrs |= adFldIsNullable | adFldMayBeNull;
    if (f.type == adLongVarChar || f.type == adLongVarWChar || f.type == adLongVarBinary)
      f.attrs |= adFldLong;
    if (f.type == adBinary || f.type == adVarBinary || f.type == adLongVarBinary)
      f.attrs &= ~adFldUnknownUpdatable; // held as hexadecimal text: read only
    f.base_column = col_text(st, c, SQL_DESC_BASE_COLUMN_NAME);
    if (base_from_columns) {
      std::u16string t = col_text(st, c, SQL_DESC_BASE_TABLE_NAME), s = col_text(st, c, SQL_DESC_SCHEMA_NAME);
      // One column without a table, or from a second table or schema, rules out a single base
      // table. The flag is not set back, so columns from A, an expression and A again still end
      // with none.
      if (t.empty() || (!base_table.empty() && (t != base_table || s != base_schema)))
        one_base = false;
      base_table = t;
      base_schema = s;
    }
    fields.push_back(std::move(f));
  }
  std::vector<KVADO_ROW> rows;
  while (max_rows <= 0 || long(rows.size()) < max_rows) {
    SQLRETURN rc = SQLFetch(st);
    if (rc == SQL_NO_DATA)
      break;
    if (!SQL_SUCCEEDED(rc))
      return conn->odbc_fail(SQL_HANDLE_STMT, st, kRsSource);
    KVADO_ROW row;
    row.cur.resize(fields.size());
    // Columns are read from left to right, the order that many ODBC drivers demand of SQLGetData.
    for (size_t c = 0; c < fields.size(); c++)
      if (!SQL_SUCCEEDED(get_value(st, SQLUSMALLINT(c + 1), fields[c], &row.cur[c])))
        return conn->odbc_fail(SQL_HANDLE_STMT, st, kRsSource);
    // Status stays 0, so the row counts as unchanged, with orig as the copy to compare against
    // later.
    row.orig = row.cur;
    rows.push_back(std::move(row));
  }
  d_.fields = std::move(fields);
  d_.rows = std::move(rows);
  if (base_from_columns) {
    d_.base_table = one_base ? base_table : u"";
    d_.base_schema = one_base ? base_schema : u"";
  }
  return S_OK;
}

HRESULT CRecordset::Open(VARIANT source, VARIANT conn, CursorTypeEnum cursor, LockTypeEnum lock, LONG options)
{
  if (d_.open)
    return kvado_fail(adErrObjectOpen, kRsSource, "Operation is not allowed when the object is open.");
  // COM passes an omitted optional argument as VT_ERROR with DISP_E_PARAMNOTFOUND; an empty
  // VARIANT is taken the same way.
  auto missing = [](const VARIANT &v) { return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND); };
  // Without this argument the connection set earlier stays in use.
  if (!missing(conn)) {
    HRESULT hr = put_ActiveConnection(conn);
    if (FAILED(hr))
      return hr;
  }
  // A client cursor is always static (ADO's rule); an omitted lock type is read-only.
  int32_t lock_type = lock == 0 || lock == adLockUnspecified ? adLockReadOnly : lock;
  if (lock_type < adLockReadOnly || lock_type > adLockBatchOptimistic || cursor < adOpenUnspecified || cursor > adOpenStatic)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  const VARIANT *src = &source;
  // Script callers may pass a VARIANT that refers to another one, so references are followed to
  // the actual value.
  while (src->vt == (VT_BYREF | VT_VARIANT))
    src = src->pvarVal;
  if (missing(*src) || src->vt == VT_NULL) {
    // A made-up record set: its fields were appended, and it starts without rows.
    if (d_.fields.empty())
      return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
    d_.rows.clear();
    d_.source.clear();
    d_.cursor_type = adOpenStatic;
    d_.lock_type = lock_type;
    d_.pos = 0;
    d_.edit_mode = adEditNone;
    d_.open = true;
    return S_OK;
  }
  if (src->vt != VT_BSTR)
    return kvado_fail(adErrInvalidArgument, kRsSource, KVADO_MSG_BAD_ARGS);
  CConnection *c = conn_ ? kvado_connection_of(conn_.get()) : nullptr;
  if (!c || !c->is_open())
    return kvado_fail(adErrInvalidConnection, kRsSource,
                      KVADO_MSG_BAD_CONNECTION);
  // Errors of earlier calls are dropped here, so the list afterwards tells only of this Open.
  c->clear_errors();
  std::u16string text = kvado_u16(src->bstrVal);
  // The mask keeps the command type and drops the execution flags, so adCmdText with an
  // asynchronous flag still compares as adCmdText.
  int32_t cmd = options == 0 || options == -1 ? adCmdUnknown : (options & 0x20F);
  // Asynchronous execution and fetch are accepted but not used: Open comes back with every row.
  bool table = cmd == adCmdTable || cmd == adCmdTableDirect || (cmd == adCmdUnknown && looks_like_table(text));
  std::u16string sql, schema, name;
  if (table) {
    std::u16string qs, qt;
    size_t dot = text.find(u'.');
    // Only an unknown command type splits the name, and only at a single dot: "sales.orders"
    // becomes schema sales and table orders. With adCmdTable the same text is quoted whole, as one
    // name that contains a dot.
    if (dot != std::u16string::npos && text.find(u'.', dot + 1) == std::u16string::npos && cmd == adCmdUnknown) {
      schema = text.substr(0, dot);
      name = text.substr(dot + 1);
    } else {
      name = text;
    }
    // Quoting both parts keeps the text of a name from being read as SQL syntax.
    if (!kvado_quote_ident(name, &qt) || (!schema.empty() && !kvado_quote_ident(schema, &qs)))
      return kvado_fail(adErrInvalidArgument, kRsSource, "The table name is not a valid identifier.");
    sql = u"SELECT * FROM " + (schema.empty() ? u"" : qs + u".") + qt;
  } else {
    sql = text;
  }
  Stmt st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c->dbc(), &st.h)))
    return c->odbc_fail(SQL_HANDLE_DBC, c->dbc(), kRsSource);
  // Spares the driver from producing surplus rows. The result of the call is not needed, since
  // fetch stops at the same count itself.
  if (d_.max_records > 0)
    SQLSetStmtAttrW(st.h, SQL_ATTR_MAX_ROWS, reinterpret_cast<SQLPOINTER>(SQLULEN(d_.max_records)), 0);
  SQLRETURN rc = SQLExecDirectW(st.h, const_cast<SQLWCHAR *>(kvado_w(sql)), SQLINTEGER(sql.size()));
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
    return c->odbc_fail(SQL_HANDLE_STMT, st.h, kRsSource);
  HRESULT hr = fetch(st.h, c, d_.max_records, !table);
  if (FAILED(hr))
    return hr;
  // The names are already known for a table, so fetch was told not to derive them from the
  // columns; the unquoted forms are stored.
  if (table) {
    d_.base_schema = schema;
    d_.base_table = name;
  }
  d_.source = text;
  d_.cursor_type = adOpenStatic;
  d_.lock_type = lock_type;
  d_.pos = 0;
  d_.edit_mode = adEditNone;
  d_.open = true;
  return S_OK;
}

// Builds a read-only record set of the tables the connection can list. No base table is set, so it
// stays unknown to UpdateBatch.
HRESULT kvado_open_tables_schema(CConnection *conn, _Recordset **out)
{
  Stmt st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn->dbc(), &st.h)))
    return conn->odbc_fail(SQL_HANDLE_DBC, conn->dbc(), "ADODB.Connection");
  conn->clear_errors();
  if (!SQL_SUCCEEDED(SQLTablesW(st.h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)))
    return conn->odbc_fail(SQL_HANDLE_STMT, st.h, "ADODB.Connection");
  KvComObject<CRecordset> *rs = nullptr;
  HRESULT hr = KvComObject<CRecordset>::CreateInstance(&rs);
  if (FAILED(hr))
    return hr;
  // Holds the new object from here on, so a failed fetch releases it; detach at the end passes the
  // reference to the caller.
  KvComPtr<_Recordset> keep(static_cast<_Recordset *>(rs));
  hr = rs->fetch(st.h, conn, 0, false);
  if (FAILED(hr))
    return hr;
  // The columns under the names of the schema rowset.
  static const char16_t *names[] = {u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"TABLE_TYPE", u"DESCRIPTION"};
  KVADO_RSDATA &d = rs->data();
  // ODBC calls these columns TABLE_CAT, TABLE_SCHEM, TABLE_NAME, TABLE_TYPE and REMARKS, in this
  // order, so renaming by position is enough. Further columns keep the driver's names.
  for (size_t i = 0; i < d.fields.size() && i < 5; i++)
    d.fields[i].name = names[i];
  for (KVADO_FIELD &f : d.fields)
    f.attrs &= ~(adFldUpdatable | adFldUnknownUpdatable);
  d.source = u"";
  d.cursor_type = adOpenStatic;
  d.lock_type = adLockReadOnly;
  d.pos = 0;
  d.open = true;
  *out = keep.detach();
  return S_OK;
}
