// kvado_batch.cpp: UpdateBatch writes a record set's pending rows to its base table: each row one
// statement with bound values, all of them in one transaction. A row is found by the table's
// primary key (else by all its original values) and, when it changes, by the original values of the
// columns it changes; a row that is not found exactly once fails the whole batch and nothing is
// written.
#include "kvado_internal.h"

#include <algorithm>

namespace {
// UpdateBatch does the checks and write_batch the work, in a fixed order: choose the pending rows,
// quote the names, settle which fields find a row, then run one statement per row with autocommit
// off. Params collects the values in the order in which the question marks enter the SQL text, and
// binds them by position. The record set's rows in memory are only read until the commit has
// succeeded; after that they are rebuilt with the new state and position.
const char kRsSource[] = "ADODB.Recordset";

struct Stmt {
  SQLHSTMT h = SQL_NULL_HSTMT;
  ~Stmt()
  {
    if (h != SQL_NULL_HSTMT)
      SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// The bound parameters of one statement; the buffers stay put until it has run.
struct Params {
  // Holds a copy of the value and only a pointer to its field, so the field must outlive the
  // statement. The members i, r, b and ind are the buffers the driver reads at execution, not when
  // they are bound.
  struct P {
    KVADO_VALUE v;
    const KVADO_FIELD *f;
    SQLBIGINT i;
    double r;
    unsigned char b;
    SQLLEN ind;
  };
  std::vector<P> list;
  void add(const KVADO_VALUE &v, const KVADO_FIELD &f)
  {
    list.push_back(P{v, &f, 0, 0, 0, 0});
  }
  // Call it after the last add: it hands out addresses inside list, which a growing vector would
  // move. Parameter numbers start at 1, so list[0] becomes parameter 1.
  SQLRETURN bind(SQLHSTMT st)
  {
    for (size_t k = 0; k < list.size(); k++) {
      P &p = list[k];
      SQLSMALLINT ctype = SQL_C_WCHAR;
      SQLPOINTER data = nullptr;
      SQLLEN len = 0;
      switch (p.v.kind) {
      case KVADO_INT:
        p.i = p.v.i;
        ctype = SQL_C_SBIGINT;
        data = &p.i;
        p.ind = 0;
        break;
      case KVADO_REAL:
        p.r = p.v.r;
        ctype = SQL_C_DOUBLE;
        data = &p.r;
        p.ind = 0;
        break;
      case KVADO_BOOL:
        p.b = p.v.i ? 1 : 0;
        ctype = SQL_C_BIT;
        data = &p.b;
        p.ind = 0;
        break;
      // Text goes out as wide characters whatever the column's SQL type, and the driver converts
      // it to sql_type. The length is in bytes: 3 characters of 2 bytes give 6.
      case KVADO_TEXT:
        data = p.v.s.data();
        len = SQLLEN(p.v.s.size() * sizeof(SQLWCHAR));
        p.ind = len;
        break;
      default:
        p.ind = SQL_NULL_DATA;
        break;
      }
      // The size counts characters. A column of size 10 holding a text of 14 is bound with 14, so
      // the value is not declared shorter than it is; a text whose column size is unknown gets its
      // own length plus 1.
      SQLULEN size = p.f->column_size ? p.f->column_size : (p.v.kind == KVADO_TEXT ? p.v.s.size() + 1 : 0);
      if (p.v.kind == KVADO_TEXT && size < p.v.s.size())
        size = p.v.s.size();
      SQLRETURN rc = SQLBindParameter(st, SQLUSMALLINT(k + 1), SQL_PARAM_INPUT, ctype, p.f->sql_type, size,
                                      p.f->digits, data, len, &p.ind);
      if (!SQL_SUCCEEDED(rc))
        return rc;
    }
    return SQL_SUCCESS;
  }
};

} // namespace

HRESULT CRecordset::UpdateBatch(AffectEnum affect)
{
  HRESULT hr = check_updatable();
  if (FAILED(hr))
    return hr;
  // A zero argument counts as adAffectAll.
  if (affect != 0 && affect != adAffectAll && affect != adAffectCurrent)
    return kvado_fail(adErrFeatureNotAvailable, kRsSource, "Object or provider is not capable of performing requested operation.");
  CConnection *c = conn_ ? kvado_connection_of(conn_.get()) : nullptr;
  if (!c || !c->is_open())
    return kvado_fail(adErrInvalidConnection, kRsSource,
                      KVADO_MSG_BAD_CONNECTION);
  // The edit is ended only after the checks above, and before write_batch looks at the rows'
  // status.
  end_edit();
  return write_batch(c, affect == adAffectCurrent);
}

HRESULT CRecordset::write_batch(CConnection *c, bool current_only)
{
  // A row both new and deleted is left out, since the table never held it. Otherwise new means
  // INSERT, deleted means DELETE and modified means UPDATE; deletion wins over modification.
  std::vector<size_t> pending;
  for (size_t r = 0; r < d_.rows.size(); r++) {
    if (current_only && long(r) != d_.pos)
      continue;
    const KVADO_ROW &row = d_.rows[r];
    bool is_new = row.status & KVADO_RS_NEW, deleted = row.status & KVADO_RS_DELETED;
    if ((is_new && !deleted) || (!is_new && (deleted || (row.status & KVADO_RS_MODIFIED))))
      pending.push_back(r);
  }
  if (pending.empty())
    return S_OK;
  // Reached only with something to write: a call without pending rows leaves the connection's
  // earlier errors in place.
  c->clear_errors();
  // The table and its columns, each checked and quoted.
  std::u16string qtable, qschema;
  if (!kvado_quote_ident(d_.base_table, &qtable) || (!d_.base_schema.empty() && !kvado_quote_ident(d_.base_schema, &qschema)))
    return kvado_fail(adErrInvalidArgument, kRsSource, "Insufficient base table information for updating or refreshing.");
  // Identifiers cannot be bound as parameters, so they become part of the SQL text and must have
  // passed kvado_quote_ident first. Without a schema the table name stands alone.
  std::u16string target = (qschema.empty() ? u"" : qschema + u".") + qtable;
  std::vector<std::u16string> qcols(d_.fields.size());
  for (size_t i = 0; i < d_.fields.size(); i++) {
    const KVADO_FIELD &f = d_.fields[i];
    if (!kvado_quote_ident(f.base_column.empty() ? f.name : f.base_column, &qcols[i]))
      return kvado_fail(adErrInvalidArgument, kRsSource, "A field's name is not a valid column name.");
  }
  SQLHDBC dbc = c->dbc();
  // The primary key, when every column of it is a field of the record set.
  std::vector<size_t> key;
  {
    // The inner block frees this statement before the transaction begins.
    Stmt st;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) {
      std::u16string s = d_.base_schema, t = d_.base_table;
      if (SQL_SUCCEEDED(SQLPrimaryKeysW(st.h, nullptr, 0, s.empty() ? nullptr : kvado_w(s), SQLSMALLINT(s.size()),
                                        kvado_w(t), SQLSMALLINT(t.size())))) {
        bool all = true;
        int found = 0;
        while (SQL_SUCCEEDED(SQLFetch(st.h))) {
          SQLWCHAR name[256] = {0};
          SQLLEN ind = 0;
          if (!SQL_SUCCEEDED(SQLGetData(st.h, 4, SQL_C_WCHAR, name, sizeof name, &ind)) || ind == SQL_NULL_DATA)
            continue;
          std::u16string col(reinterpret_cast<char16_t *>(name));
          found++;
          bool have = false;
          for (size_t i = 0; i < d_.fields.size(); i++) {
            const KVADO_FIELD &f = d_.fields[i];
            if (kvado_same_name(f.base_column.empty() ? f.name : f.base_column, col)) {
              key.push_back(i);
              have = true;
              break;
            }
          }
          all = all && have;
        }
        // A partial key could match several rows. With a key of (order, line) and only order among
        // the fields, all is false and the key is dropped in favour of the original values.
        if (!all || found == 0)
          key.clear();
      }
    }
  }
  if (key.empty()) {
    // No usable key: the row is found by all its original values (those that compare).
    for (size_t i = 0; i < d_.fields.size(); i++) {
      const KVADO_FIELD &f = d_.fields[i];
      if (!(f.attrs & adFldLong) && f.type != adBinary && f.type != adVarBinary && f.type != adLongVarBinary)
        key.push_back(i);
    }
    if (key.empty())
      return kvado_fail(adErrInvalidArgument, kRsSource, "Insufficient key column information for updating or refreshing.");
  }

  // From here on, each return must be preceded by finish, which ends the transaction and turns
  // autocommit on again for the connection's other users.
  SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  auto finish = [&](bool commit) {
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, commit ? SQL_COMMIT : SQL_ROLLBACK);
    SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return rc;
  };
  // An early return from this loop leaves every row as pending as it was, because nothing here
  // changes d_.
  for (size_t r : pending) {
    const KVADO_ROW &row = d_.rows[r];
    bool is_new = row.status & KVADO_RS_NEW, deleted = row.status & KVADO_RS_DELETED;
    std::u16string sql;
    Params params;
    // A changed row is found by its key and the original values of the columns it changes, so that
    // a change another writer made to one of them in the meantime is a conflict, not overwritten.
    auto where = [&](bool with_changed) {
      // Comparisons use row.orig, so a row whose key value itself was changed is still found under
      // its old key. A changed column that is already part of the key is not added twice.
      std::vector<size_t> cols = key;
      if (with_changed)
        for (size_t i = 0; i < d_.fields.size(); i++)
          if (!(row.cur[i] == row.orig[i]) && row.cur[i].kind != KVADO_EMPTY &&
              std::find(cols.begin(), cols.end(), i) == cols.end() && !(d_.fields[i].attrs & adFldLong))
            cols.push_back(i);
      std::u16string w = u" WHERE ";
      for (size_t k = 0; k < cols.size(); k++) {
        size_t i = cols[k];
        const KVADO_VALUE &v = row.orig[i];
        w += (k ? u" AND " : u"") + qcols[i];
        // In SQL a comparison with NULL by = is never true, hence IS NULL, which takes no
        // parameter.
        if (v.kind == KVADO_NULL || v.kind == KVADO_EMPTY) {
          w += u" IS NULL";
        } else {
          w += u" = ?";
          params.add(v, d_.fields[i]);
        }
      }
      return w;
    };
    if (is_new) {
      std::u16string cols, marks;
      for (size_t i = 0; i < d_.fields.size(); i++) {
        // A field still KVADO_EMPTY is left out of the column list, so that the table's own
        // default applies instead of an explicit NULL.
        if (row.cur[i].kind == KVADO_EMPTY)
          continue;
        cols += (cols.empty() ? u"" : u", ") + qcols[i];
        marks += marks.empty() ? u"?" : u", ?";
        params.add(row.cur[i], d_.fields[i]);
      }
      // An INSERT with empty parentheses is not valid SQL, so a row without any value uses DEFAULT
      // VALUES.
      sql = cols.empty() ? u"INSERT INTO " + target + u" DEFAULT VALUES"
                         : u"INSERT INTO " + target + u" (" + cols + u") VALUES (" + marks + u")";
    } else if (deleted) {
      sql = u"DELETE FROM " + target;
      sql += where(false);
    } else {
      std::u16string set;
      for (size_t i = 0; i < d_.fields.size(); i++) {
        if (row.cur[i] == row.orig[i] || row.cur[i].kind == KVADO_EMPTY)
          continue;
        set += (set.empty() ? u"" : u", ") + qcols[i] + u" = ?";
        params.add(row.cur[i], d_.fields[i]);
      }
      // Marked as modified, but no value differs: nothing is sent, and the row still becomes
      // unchanged after the commit.
      if (set.empty())
        continue;
      sql = u"UPDATE " + target + u" SET " + set;
      // where must come after the SET list, as both append to params. With key id 3 and qty
      // changed from 5 to 7, the text is SET qty = ? WHERE id = ? AND qty = ? and the values are
      // 7, 3, 5.
      sql += where(true);
    }
    Stmt st;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st.h))) {
      // The diagnostics are read before the rollback, because the next ODBC call on the same
      // handle discards them.
      HRESULT hr = c->odbc_fail(SQL_HANDLE_DBC, dbc, kRsSource);
      finish(false);
      return hr;
    }
    SQLRETURN rc = SQLPrepareW(st.h, const_cast<SQLWCHAR *>(kvado_w(sql)), SQLINTEGER(sql.size()));
    if (SQL_SUCCEEDED(rc))
      rc = params.bind(st.h);
    if (SQL_SUCCEEDED(rc))
      rc = SQLExecute(st.h);
    // SQL_NO_DATA is how ODBC 3 reports an UPDATE or DELETE that touched no row. It passes here so
    // that the count below reports a conflict instead of a driver error.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      HRESULT hr = c->odbc_fail(SQL_HANDLE_STMT, st.h, kRsSource);
      finish(false);
      return hr;
    }
    SQLLEN count = -1;
    if (!SQL_SUCCEEDED(SQLRowCount(st.h, &count)))
      count = -1;
    // Anything but exactly 1, even a count the driver could not give, rolls back the rows already
    // written in this batch as well.
    if (count != 1) {
      finish(false);
      return kvado_fail(DB_E_CONCURRENCYVIOLATION, kRsSource,
                        count == 0 ? "Row cannot be located for updating. Some values may have been changed since it was last read."
                                   : "The row to be updated is not unique: more than one row of the table has its key values.");
    }
  }
  if (!SQL_SUCCEEDED(finish(true))) {
    HRESULT hr = c->odbc_fail(SQL_HANDLE_DBC, dbc, kRsSource);
    finish(false);
    return hr;
  }
  // Written: deleted rows go, the others become unchanged with the values now stored.
  long cur = d_.pos;
  std::vector<KVADO_ROW> kept;
  // The value -2 means that no surviving row at or after the current one has been seen yet.
  long new_pos = -2;
  for (size_t r = 0; r < d_.rows.size(); r++) {
    KVADO_ROW &row = d_.rows[r];
    bool done = !current_only || long(r) == cur;
    if (done && (row.status & KVADO_RS_DELETED) && !(row.status & KVADO_RS_NEW))
      continue;
    if (done) {
      row.orig = row.cur;
      for (KVADO_VALUE &v : row.orig)
        if (v.kind == KVADO_EMPTY)
          v.kind = KVADO_NULL;
      // Both copies must end up equal, since the next batch takes any difference between cur and
      // orig as a change to write.
      row.cur = row.orig;
      row.status = 0;
    }
    // The position moves to the next row kept. With rows 0 to 4, position 2 and rows 1 and 2
    // deleted, row 3 is the first kept from there on and the new position is 1.
    if (long(r) >= cur && new_pos == -2)
      new_pos = long(kept.size());
    kept.push_back(std::move(row));
  }
  d_.rows = std::move(kept);
  // With no row kept from the old position on, the position is one past the last row.
  d_.pos = new_pos == -2 ? long(d_.rows.size()) : new_pos;
  return S_OK;
}
