// oci7_sqlite.cpp: the embedded backend, one SQLite connection per database file.
//
// All logons of the process on one file share one connection in WAL mode: the historian keeps
// several logons open on one database (reader and writer sides of its clients) from one thread,
// and separate connections would wait on each other's write locks for ever. The price is one
// transaction for all of them; a logon that changed nothing takes no part in commits and
// rollbacks (see oci7.h).
//
// Oracle behaviour that SQLite lacks is added by rewriting the SQL: unquoted names fold to upper
// case, :n placeholders become ?n, Oracle type names keep their spelling (so that a describe
// reports them) with the affinity SQLite needs, CHAR columns compare without trailing blanks, and
// every value written into a typed column goes through a check function that pads CHAR, rounds
// NUMBER(p,s) and refuses what does not fit (KVCHAR, KVNUM, ...).
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <limits.h>
#include <stdlib.h>

#include "oci7.h"
#include "oci7_backend.h"
#include "oci7_conv.h"

namespace kvoci {

namespace {

// ---------------------------------------------------------------------------------------------
// Errors

int error_from_message(const std::string &msg) {
  auto has = [&](const char *w) { return msg.find(w) != std::string::npos; };
  if (has("no such table")) return 942;
  if (has("no such column") || has("has no column named") || has("no such function")) return 904;
  if (has("already exists") || has("already another table or index")) return 955;
  if (has("duplicate column name")) return 957;
  if (has("no such index")) return 1418;
  if (has("ambiguous column name")) return 918;
  if (has("misuse of aggregate")) return 934;
  if (has("values for") && has("columns")) {
    // "3 values for 2 columns"; a message that only quotes those words (a name near a syntax
    // error) holds no counts and is not this one.
    size_t d = msg.find_first_of("0123456789");
    size_t f = msg.find("for ");
    if (d != std::string::npos && f != std::string::npos) {
      long v = std::strtol(msg.c_str() + d, nullptr, 10);
      long c = std::strtol(msg.c_str() + f + 4, nullptr, 10);
      return v > c ? 913 : 947;
    }
  }
  if (has("has ") && has(" columns but ") && has(" values were supplied")) {
    size_t h = msg.find("has ");
    long c = std::strtol(msg.c_str() + h + 4, nullptr, 10);
    size_t b = msg.find(" but ");
    long v = std::strtol(msg.c_str() + b + 5, nullptr, 10);
    return v > c ? 913 : 947;
  }
  if (has("datatype mismatch")) return 932;
  return 900;
}

// Maps a SQLite failure to an Oracle number; messages of our own check functions carry theirs.
void set_error(Error &e, int ext, const char *msg_c) {
  std::string msg = msg_c ? msg_c : "";
  if (msg.compare(0, 6, "KVORA-") == 0) {
    int code = std::atoi(msg.c_str() + 6);
    size_t colon = msg.find(": ");
    e.set(code, colon == std::string::npos ? msg : msg.substr(colon + 2),
          static_cast<unsigned>(ext));
    return;
  }
  int code;
  switch (ext & 0xff) {
    case SQLITE_BUSY:
      code = -3123;
      break;
    case SQLITE_LOCKED:
      code = 54;
      break;
    case SQLITE_CONSTRAINT:
      switch (ext) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
          code = 1;
          break;
        case SQLITE_CONSTRAINT_NOTNULL:
          code = 1400;
          break;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
          code = 2291;
          break;
        default:
          code = 2290;
          break;
      }
      break;
    case SQLITE_NOMEM:
      code = 4030;
      break;
    case SQLITE_FULL:
      code = 1653;
      break;
    case SQLITE_READONLY:
      code = ext == SQLITE_READONLY_DBMOVED ? -3114 : 1031;
      break;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      code = 1031;
      break;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
      code = -3114;
      break;
    case SQLITE_INTERRUPT:
      code = 1013;
      break;
    case SQLITE_TOOBIG:
      code = 1401;
      break;
    case SQLITE_MISMATCH:
      code = 932;
      break;
    case SQLITE_RANGE:
      code = 1036;
      break;
    case SQLITE_ERROR:
      code = error_from_message(msg);
      break;
    default:
      code = 600;
      break;
  }
  e.set(code, msg, static_cast<unsigned>(ext));
}

void set_db_error(Error &e, sqlite3 *db) {
  set_error(e, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// ---------------------------------------------------------------------------------------------
// Check functions for values written into typed columns

void fn_fail(sqlite3_context *cx, int code, const std::string &msg) {
  std::string m = "KVORA-" + std::to_string(code) + ": " + msg;
  sqlite3_result_error(cx, m.c_str(), -1);
}

// The value of an argument as a number; false (with the error set) when it is not one.
bool arg_number(sqlite3_context *cx, sqlite3_value *v, bool &is_int, int64_t &i, double &d) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      is_int = true;
      i = sqlite3_value_int64(v);
      d = static_cast<double>(i);
      return true;
    case SQLITE_FLOAT:
      is_int = false;
      d = sqlite3_value_double(v);
      return true;
    case SQLITE_TEXT: {
      const char *s = reinterpret_cast<const char *>(sqlite3_value_text(v));
      size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      std::string t(s, n);
      char *end = nullptr;
      errno = 0;
      long long x = std::strtoll(t.c_str(), &end, 10);
      while (end && *end == ' ') end++;
      if (end != t.c_str() && end && *end == '\0' && errno == 0 &&
          t.find_first_not_of(' ') != std::string::npos) {
        is_int = true;
        i = x;
        d = static_cast<double>(x);
        return true;
      }
      if (parse_number(s, n, d)) {
        is_int = false;
        return true;
      }
      fn_fail(cx, 1722, "'" + t.substr(0, 40) + "' is not a number");
      return false;
    }
    default:
      fn_fail(cx, 932, "binary data is not a number");
      return false;
  }
}

void result_number(sqlite3_context *cx, bool is_int, int64_t i, double d) {
  if (is_int) {
    sqlite3_result_int64(cx, i);
  } else if (d == std::floor(d) && std::fabs(d) < 9e15) {
    sqlite3_result_int64(cx, static_cast<int64_t>(d));
  } else {
    sqlite3_result_double(cx, d);
  }
}

// KVNUM(x, p, s): NUMBER(p,s); p = 0 only converts.
void fn_num(sqlite3_context *cx, int, sqlite3_value **a) {
  if (sqlite3_value_type(a[0]) == SQLITE_NULL) {
    sqlite3_result_null(cx);
    return;
  }
  bool is_int;
  int64_t i;
  double d;
  if (!arg_number(cx, a[0], is_int, i, d)) return;
  int p = sqlite3_value_int(a[1]);
  int s = sqlite3_value_int(a[2]);
  if (p <= 0) {
    result_number(cx, is_int, i, d);
    return;
  }
  // Round to the scale the way Oracle does (half away from zero).
  if (!is_int || s < 0) {
    // A decimal half that the binary double misses by a hair (1.235 is 1.23499999...) still
    // rounds away from zero, as the decimal value the client wrote would.
    double f = std::pow(10.0, s);
    double scaled = d * f;
    double whole = std::trunc(scaled);
    double frac = std::fabs(scaled - whole);
    double r = std::round(scaled);
    if (std::fabs(frac - 0.5) <= 1e-9 * std::max(1.0, std::fabs(scaled)))
      r = whole + (scaled < 0 ? -1 : 1);
    d = r / f;
    is_int = false;
    if (d == std::floor(d) && std::fabs(d) < 9e15) {
      is_int = true;
      i = static_cast<int64_t>(d);
    }
  }
  int digits = p - s;  // digits allowed before the point
  bool over;
  if (is_int && digits <= 18) {
    int64_t lim = 1;
    for (int k = 0; k < digits; k++) lim *= 10;
    over = digits <= 0 ? i != 0 : (i >= lim || i <= -lim);
  } else {
    over = std::fabs(d) >= std::pow(10.0, digits);
  }
  if (over) {
    std::string v = is_int ? std::to_string(i) : number_text(d);
    fn_fail(cx, 1438,
            "the value " + v + " does not fit NUMBER(" + std::to_string(p) + "," +
                std::to_string(s) + ")");
    return;
  }
  result_number(cx, is_int, i, d);
}

void int_range(sqlite3_context *cx, sqlite3_value *v, int64_t lo, int64_t hi, const char *what) {
  if (sqlite3_value_type(v) == SQLITE_NULL) {
    sqlite3_result_null(cx);
    return;
  }
  bool is_int;
  int64_t i;
  double d;
  if (!arg_number(cx, v, is_int, i, d)) return;
  if (!is_int) {
    if (!(std::fabs(d) < 9e18)) {
      fn_fail(cx, 1438, std::string(what) + " out of range");
      return;
    }
    i = std::llround(d);
  }
  if (i < lo || i > hi) {
    fn_fail(cx, 1438, std::string(what) + " out of range: " + std::to_string(i));
    return;
  }
  sqlite3_result_int64(cx, i);
}

void fn_smallint(sqlite3_context *cx, int, sqlite3_value **a) {
  int_range(cx, a[0], -32768, 32767, "smallint");
}
void fn_integer(sqlite3_context *cx, int, sqlite3_value **a) {
  int_range(cx, a[0], INT32_MIN, INT32_MAX, "integer");
}

void fn_float(sqlite3_context *cx, int, sqlite3_value **a) {
  int type = sqlite3_value_type(a[0]);
  if (type == SQLITE_NULL || type == SQLITE_FLOAT) {
    sqlite3_result_value(cx, a[0]);
    return;
  }
  bool is_int;
  int64_t i;
  double d;
  if (!arg_number(cx, a[0], is_int, i, d)) return;
  sqlite3_result_double(cx, d);
}

// The text of a value written into a text column, as Oracle converts numbers.
std::string arg_text(sqlite3_value *v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return number_text(sqlite3_value_double(v));
    default: {
      const char *s = reinterpret_cast<const char *>(sqlite3_value_blob(v));
      return std::string(s ? s : "", static_cast<size_t>(sqlite3_value_bytes(v)));
    }
  }
}

void text_fit(sqlite3_context *cx, sqlite3_value **a, bool pad) {
  int type = sqlite3_value_type(a[0]);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(cx);
    return;
  }
  size_t n = static_cast<size_t>(sqlite3_value_int(a[1]));
  std::string num;
  const char *s;
  size_t len;
  if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
    num = arg_text(a[0]);
    s = num.data();
    len = num.size();
  } else {
    s = static_cast<const char *>(sqlite3_value_blob(a[0]));
    len = static_cast<size_t>(sqlite3_value_bytes(a[0]));
    if (!s) s = "";
  }
  if (n > 0 && len > n) {
    // Blanks beyond the length are dropped, as the standard says; anything else does not fit.
    for (size_t k = n; k < len; k++)
      if (s[k] != ' ') {
        fn_fail(cx, 1401,
                "a value of " + std::to_string(len) + " bytes is too long for " +
                    (pad ? "CHAR(" : "VARCHAR2(") + std::to_string(n) + ")");
        return;
      }
    len = n;
  }
  if (type == SQLITE_TEXT && (!pad || len == n) &&
      len == static_cast<size_t>(sqlite3_value_bytes(a[0]))) {
    sqlite3_result_value(cx, a[0]);  // fits as it is
    return;
  }
  size_t out = pad && len < n ? n : len;
  // SQLite copies a transient result into the result register's own buffer, which it keeps from
  // row to row: no allocation for the usual short values.
  char stack[512];
  char *buf = out < sizeof stack ? stack : static_cast<char *>(sqlite3_malloc64(out + 1));
  if (!buf) {
    sqlite3_result_error_nomem(cx);
    return;
  }
  std::memcpy(buf, s, len);
  std::memset(buf + len, ' ', out - len);
  sqlite3_result_text64(cx, buf, out, SQLITE_TRANSIENT, SQLITE_UTF8);
  if (buf != stack) sqlite3_free(buf);
}

void fn_char(sqlite3_context *cx, int, sqlite3_value **a) {
  text_fit(cx, a, true);
}
void fn_varchar(sqlite3_context *cx, int, sqlite3_value **a) {
  text_fit(cx, a, false);
}

void fn_date(sqlite3_context *cx, int, sqlite3_value **a) {
  int type = sqlite3_value_type(a[0]);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(cx);
    return;
  }
  if (type != SQLITE_TEXT) {
    fn_fail(cx, 932, "a number cannot be stored in a DATE column");
    return;
  }
  const char *s = reinterpret_cast<const char *>(sqlite3_value_text(a[0]));
  size_t n = static_cast<size_t>(sqlite3_value_bytes(a[0]));
  DateTime d;
  if (!date_parse(std::string_view(s, n), d)) {
    fn_fail(cx, 1861,
            "'" + std::string(s, n > 40 ? 40 : n) + "' is not a date (YYYY-MM-DD HH:MM:SS)");
    return;
  }
  // A valid text of 19 characters with a blank in the middle is already the stored form.
  if (n == kDateTextLen && s[10] == ' ') {
    sqlite3_result_value(cx, a[0]);
    return;
  }
  char buf[kDateTextLen + 1];
  date_format(d, buf);
  sqlite3_result_text(cx, buf, static_cast<int>(kDateTextLen), SQLITE_TRANSIENT);
}

// ---------------------------------------------------------------------------------------------
// The shared connection of a database file

struct ColInfo {
  std::string name;  // upper case
  OraType type;
};

class SqliteSession;

struct SqliteFile {
  std::string path;
  sqlite3 *db = nullptr;
  bool in_txn = false;
  std::vector<SqliteSession *> sessions;
  // Column types of tables, for the check functions of INSERT and UPDATE.
  std::map<std::string, std::vector<ColInfo>> tables;
  int schema_version = -1;

  ~SqliteFile() {
    if (db) sqlite3_close_v2(db);
  }
  int exec(const char *sql, Error &e) {
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      set_error(e, sqlite3_extended_errcode(db), msg ? msg : sqlite3_errmsg(db));
      sqlite3_free(msg);
      return e.code;
    }
    return 0;
  }
  void ended();  // the transaction is over: no session has changes any more
  // Brings in_txn into line with the connection after a statement (a failure may have rolled
  // the transaction back; a statement of the client may have begun or ended one).
  void sync(Error *e);
  // Whether the file was removed or replaced since it was opened: writing on would put the
  // data into a file that nobody can open any more.
  bool moved() {
    int m = 0;
    if (path == ":memory:") return false;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &m) == SQLITE_OK && m != 0;
  }
  int check_moved(Error &e) {
    if (!moved()) return 0;
    e.set(-3114, "the database file " + path + " was removed or replaced since it was opened");
    return e.code;
  }
  int begin(Error &e) {
    if (in_txn) return 0;
    if (check_moved(e)) return e.code;
    int rc = exec("BEGIN IMMEDIATE", e);
    if (rc == 0) in_txn = true;
    return rc;
  }
  int commit(Error &e) {
    if (!in_txn) return 0;
    int rc = exec("COMMIT", e);
    if (rc == 0)
      ended();
    else
      sync(&e);
    return rc;
  }
  const std::vector<ColInfo> *table_columns(const std::string &table);
};

std::map<std::string, SqliteFile *> g_files;

int query_int(sqlite3 *db, const char *sql) {
  sqlite3_stmt *s = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

const std::vector<ColInfo> *SqliteFile::table_columns(const std::string &table) {
  int v = query_int(db, "PRAGMA schema_version");
  if (v != schema_version) {
    tables.clear();
    schema_version = v;
  }
  auto it = tables.find(table);
  if (it != tables.end()) return &it->second;
  std::string sql = "PRAGMA table_info(" + quote_name(table) + ")";
  sqlite3_stmt *s = nullptr;
  std::vector<ColInfo> cols;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      ColInfo c;
      c.name = upper(reinterpret_cast<const char *>(sqlite3_column_text(s, 1)));
      const unsigned char *t = sqlite3_column_text(s, 2);
      c.type = parse_type_text(t ? reinterpret_cast<const char *>(t) : "");
      cols.push_back(c);
    }
  }
  sqlite3_finalize(s);
  if (cols.empty()) return nullptr;
  return &(tables[table] = std::move(cols));
}

class SqliteSession : public Session {
 public:
  explicit SqliteSession(SqliteFile *f) : f_(f) { f_->sessions.push_back(this); }
  ~SqliteSession() override { release(); }

  const char *backend() const override { return "SQLite"; }
  std::unique_ptr<Cursor> prepare(const Statement &st, Error &e) override;
  int commit(Error &e) override {
    if (!dirty) return 0;
    return f_->commit(e);
  }
  int rollback(Error &e) override {
    if (!dirty) return 0;
    if (!f_->in_txn) {
      dirty = false;
      return 0;
    }
    int rc = f_->exec("ROLLBACK", e);
    f_->ended();
    return rc;
  }
  int logoff(Error &e) override {
    int rc = commit(e);
    if (rc == -3123) return rc;
    release();
    return rc;
  }
  int list_indexes(const std::string &table, std::vector<IndexInfo> &out, Error &e) override;

  SqliteFile *file() { return f_; }
  bool dirty = false;

 private:
  void release() {
    if (!f_) return;
    auto &v = f_->sessions;
    for (size_t i = 0; i < v.size(); i++)
      if (v[i] == this) {
        v.erase(v.begin() + static_cast<long>(i));
        break;
      }
    if (v.empty()) {
      // The last logon on the file: pending work has been committed by logoff.
      if (f_->in_txn) {
        Error ignore;
        f_->exec("ROLLBACK", ignore);
      }
      auto it = g_files.find(f_->path);
      if (it != g_files.end() && it->second == f_) g_files.erase(it);
      delete f_;
    }
    f_ = nullptr;
  }
  SqliteFile *f_;
};

void SqliteFile::ended() {
  in_txn = false;
  for (SqliteSession *s : sessions) s->dirty = false;
}

void SqliteFile::sync(Error *e) {
  bool open = sqlite3_get_autocommit(db) == 0;
  if (in_txn && !open) {
    ended();
    if (e && e->code != 0) e->detail += "; the open transaction was rolled back";
  } else if (!in_txn && open) {
    in_txn = true;
  }
}

int SqliteSession::list_indexes(const std::string &table, std::vector<IndexInfo> &out, Error &e) {
  sqlite3 *db = f_->db;
  sqlite3_stmt *t = nullptr;
  const char *sql =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE "
      "'\\' "
      "AND (?1 IS NULL OR upper(name) = ?1) ORDER BY name";
  if (sqlite3_prepare_v2(db, sql, -1, &t, nullptr) != SQLITE_OK) {
    set_db_error(e, db);
    return e.code;
  }
  if (!table.empty())
    sqlite3_bind_text(t, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(t)) == SQLITE_ROW)
    names.push_back(reinterpret_cast<const char *>(sqlite3_column_text(t, 0)));
  sqlite3_finalize(t);
  if (rc != SQLITE_DONE) {
    set_db_error(e, db);
    return e.code;
  }
  for (const std::string &tn : names) {
    std::string q = "PRAGMA index_list(" + quote_name(tn) + ")";
    sqlite3_stmt *il = nullptr;
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &il, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(il) == SQLITE_ROW) {
      IndexInfo ix;
      ix.owner = "MAIN";
      ix.table = upper(tn);
      std::string iname = reinterpret_cast<const char *>(sqlite3_column_text(il, 1));
      ix.name = upper(iname);
      ix.unique = sqlite3_column_int(il, 2) != 0;
      std::string qi = "PRAGMA index_info(" + quote_name(iname) + ")";
      sqlite3_stmt *ii = nullptr;
      bool expr = false;
      if (sqlite3_prepare_v2(db, qi.c_str(), -1, &ii, nullptr) == SQLITE_OK) {
        while (sqlite3_step(ii) == SQLITE_ROW) {
          const unsigned char *cn = sqlite3_column_text(ii, 2);
          if (!cn)
            expr = true;
          else
            ix.columns.push_back(upper(reinterpret_cast<const char *>(cn)));
        }
      }
      sqlite3_finalize(ii);
      if (!expr && !ix.columns.empty()) out.push_back(std::move(ix));
    }
    sqlite3_finalize(il);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// SQL rewriting

// The SQLite spelling of an Oracle type: the Oracle name where its affinity is right.
std::string sqlite_type(const OraType &t) {
  if (t.t == OT::Long) return "LONG VARCHAR";  // TEXT affinity; LONG alone would be NUMERIC
  return type_text(t);
}

// The check function a value written into a column of that type goes through ("" for none).
void wrapper(const OraType &t, std::string &pre, std::string &post) {
  pre.clear();
  post.clear();
  switch (t.t) {
    case OT::Number: {
      int p = t.prec > 0 ? t.prec : (t.has_scale ? 38 : 0);
      pre = "KVNUM(";
      post = "," + std::to_string(p) + "," + std::to_string(t.has_scale ? t.scale : 0) + ")";
      break;
    }
    case OT::Smallint:
      pre = "KVSMALLINT(";
      post = ")";
      break;
    case OT::Integer:
      pre = "KVINTEGER(";
      post = ")";
      break;
    case OT::Float:
      pre = "KVFLOAT(";
      post = ")";
      break;
    case OT::Char:
      pre = "KVCHAR(";
      post = "," + std::to_string(t.len) + ")";
      break;
    case OT::Varchar2:
      if (t.len > 0) {
        pre = "KVVARCHAR(";
        post = "," + std::to_string(t.len) + ")";
      }
      break;
    case OT::Date:
      pre = "KVDATE(";
      post = ")";
      break;
    default:
      break;
  }
}

class Rewriter {
 public:
  explicit Rewriter(const Statement &st)
      : st_(st), out_(st.size()), pre_(st.size()), post_(st.size()), keep_space_(st.size(), true) {
    for (size_t i = 0; i < st.size(); i++) out_[i] = plain(i);
  }

  std::string plain(size_t i) const {
    const Token &t = st_.toks[i];
    if (t.kind == Tok::Param) return "?" + std::to_string(t.param + 1);
    if (t.kind == Tok::Word) {
      std::string w = st_.name(i);
      return needs_quoting(w) ? quote_name(w) : w;
    }
    return std::string(st_.tok(i));
  }

  // Replaces the tokens [a, b) by text.
  void replace(size_t a, size_t b, const std::string &text) {
    out_[a] = text;
    for (size_t k = a + 1; k < b; k++) {
      out_[k].clear();
      keep_space_[k] = false;
    }
  }
  void wrap(size_t a, size_t b, const std::string &pre, const std::string &post) {
    if (pre.empty() || a >= b) return;
    pre_[a] = pre + pre_[a];
    post_[b - 1] += post;
  }
  std::string join(size_t a, size_t b) const {
    std::string s;
    for (size_t i = a; i < b; i++) {
      if (keep_space_[i] && i > a) s += st_.space(i);
      s += pre_[i];
      s += out_[i];
      s += post_[i];
    }
    return s;
  }
  std::string all() const { return join(0, st_.size()); }

 private:
  const Statement &st_;
  std::vector<std::string> out_, pre_, post_;
  std::vector<bool> keep_space_;
};

// Translates the type of a column definition [a, b) in place.
void column_def(const Statement &st, Rewriter &rw, size_t a, size_t b) {
  OraType t;
  size_t next;
  if (column_type(st, a, b, t, next)) {
    std::string text = sqlite_type(t);
    if (t.t == OT::Char) text += " COLLATE RTRIM";
    rw.replace(a + 1, next, text);
  }
}

// Oracle sorts nulls after every value (before them with DESC); SQLite does the opposite.
void null_order(const Statement &st, Rewriter &rw) {
  for (size_t i = 0; i + 1 < st.size(); i++) {
    if (!st.word(i, "ORDER") || !st.word(i + 1, "BY")) continue;
    int depth = st.toks[i].depth;
    size_t a = i + 2;
    for (size_t k = i + 2;; k++) {
      bool end = k >= st.size() || st.toks[k].depth < depth ||
                 (st.toks[k].depth == depth && st.word(k, "FOR"));
      if (end || (st.toks[k].depth == depth && st.punct(k, ','))) {
        bool given = false;
        for (size_t j = a; j < k; j++) given = given || st.word(j, "NULLS");
        if (k > a && !given)
          rw.wrap(a, k, " ", st.word(k - 1, "DESC") ? " NULLS FIRST" : " NULLS LAST");
        a = k + 1;
      }
      if (end) break;
    }
  }
}

// A value written into a typed column through its check function; a placeholder on its own may
// not need the check, depending on what is bound to it.
struct Checked {
  int param;  // the placeholder that is the whole value, or -1
  OraType type;
};

struct Translation {
  std::vector<std::string> texts;  // one, or several for ALTER TABLE ... ADD (a, b)
  std::vector<Checked> checked;    // every checked value, in the order of the text
};

// Translates st; elide (when given) says per checked value whether its check is left out.
Translation translate(const Statement &st, SqliteFile &f,
                      const std::vector<bool> *elide = nullptr) {
  Rewriter rw(st);
  Translation tr;
  auto check = [&](size_t a, size_t b, const OraType &type) {
    std::string pre, post;
    wrapper(type, pre, post);
    if (pre.empty()) return;
    Checked c{b == a + 1 && st.toks[a].kind == Tok::Param ? st.toks[a].param : -1, type};
    size_t n = tr.checked.size();
    tr.checked.push_back(c);
    if (elide && n < elide->size() && (*elide)[n]) return;
    rw.wrap(a, b, pre, post);
  };
  AddedColumns added;
  if (st.kind == Kind::Ddl && st.word(0, "CREATE")) {
    for (auto [a, b] : created_columns(st)) column_def(st, rw, a, b);
  } else if (added_columns(st, added)) {
    // SQLite adds one column per statement.
    if (added.listed) {
      for (auto [a, b] : added.defs) {
        column_def(st, rw, a, b);
        tr.texts.push_back(rw.join(0, added.add) + " ADD COLUMN " + rw.join(a, b));
      }
      return tr;
    }
    column_def(st, rw, added.defs[0].first, added.defs[0].second);
  } else if (st.kind == Kind::Insert && st.word(1, "INTO")) {
    std::string name;
    size_t k;
    if (table_name(st, 2, k, &name)) {
      std::vector<std::string> cols;
      if (st.punct(k, '(')) {
        size_t close = st.close_paren(k);
        if (close < st.size())
          for (auto [a, b] : split_list(st, k, close))
            if (b == a + 1 && is_name(st, a)) cols.push_back(st.name(a));
        k = close + 1;
      }
      const std::vector<ColInfo> *info = f.table_columns(name);
      if (info && cols.empty())
        for (const ColInfo &c : *info) cols.push_back(c.name);
      if (info && st.word(k, "VALUES") && st.punct(k + 1, '(')) {
        size_t close = st.close_paren(k + 1);
        auto exprs = split_list(st, k + 1, close);
        if (close < st.size() && exprs.size() == cols.size()) {
          for (size_t i = 0; i < exprs.size(); i++)
            for (const ColInfo &c : *info)
              if (c.name == cols[i]) check(exprs[i].first, exprs[i].second, c.type);
        }
      }
    }
  } else if (st.kind == Kind::Update) {
    std::string name;
    size_t k;
    size_t set = find_word(st, 1, "SET");
    const std::vector<ColInfo> *info = table_name(st, 1, k, &name) ? f.table_columns(name) : nullptr;
    if (info && set < st.size()) {
      size_t end = find_word(st, set, "WHERE");
      size_t a = set + 1;
      for (size_t i = set + 1; i <= end; i++) {
        if (i == end || (st.toks[i].depth == 0 && st.punct(i, ','))) {
          // [alias.]column = expression
          size_t c = a;
          if (st.punct(c + 1, '.')) c += 2;
          if (is_name(st, c) && st.punct(c + 1, '=') && c + 2 < i) {
            std::string col = st.name(c);
            for (const ColInfo &ci : *info)
              if (ci.name == col) check(c + 2, i, ci.type);
          }
          a = i + 1;
        }
      }
    }
  }
  null_order(st, rw);
  tr.texts.push_back(rw.all());
  return tr;
}

// ---------------------------------------------------------------------------------------------
// Cursors

class SqliteCursor : public Cursor {
 public:
  SqliteCursor(SqliteSession &s, const Statement &st)
      : s_(s), kind_(st.kind), nparams_(st.params.size()) {}
  ~SqliteCursor() override {
    if (base_) sqlite3_finalize(base_);
    for (auto &v : variants_) sqlite3_finalize(v.second);
  }

  int init(const Statement &st, Error &e) {
    SqliteFile &f = *s_.file();
    Translation tr = translate(st, f);
    checked_ = tr.checked;
    if (!checked_.empty()) st_ = st;  // kept to translate variants without some checks
    if (kind_ == Kind::Ddl) {
      // DDL runs at execute, after the implicit commit; nothing is prepared now.
      ddl_ = tr.texts;
      return 0;
    }
    const char *tail = nullptr;
    const std::string &sql = tr.texts.front();
    if (sqlite3_prepare_v3(f.db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt_, &tail) != SQLITE_OK) {
      set_db_error(e, f.db);
      return e.code;
    }
    base_ = stmt_;
    if (!stmt_) {
      e.set(900, "the statement is empty");
      return 900;
    }
    if (kind_ == Kind::Select) describe(st);
    return 0;
  }

  const std::vector<Column> &columns() const override { return cols_; }

  int execute(ParamSource &p, int from, int to, ExecResult &r, Error &e) override {
    SqliteFile &f = *s_.file();
    if (kind_ == Kind::Ddl) return run_ddl(e);
    bool writes = kind_ == Kind::Insert || kind_ == Kind::Update || kind_ == Kind::Delete;
    if (writes) {
      int rc = f.begin(e);
      if (rc) return rc;
      s_.dirty = true;
    }
    choose(p);
    for (int row = from; row < to; row++) {
      sqlite3_reset(stmt_);
      int rc = bind_row(p, row, e);
      if (rc) return rc;
      int sr;
      while ((sr = sqlite3_step(stmt_)) == SQLITE_ROW) {}
      if (sr != SQLITE_DONE) {
        set_db_error(e, f.db);
        sqlite3_reset(stmt_);
        f.sync(&e);
        return e.code;
      }
      r.rows += sqlite3_changes(f.db);
      r.done++;
    }
    sqlite3_reset(stmt_);
    if (!writes) {
      f.sync(nullptr);
      if (f.in_txn) s_.dirty = true;
    }
    return 0;
  }

  int open(ParamSource &p, int row, Error &e) override {
    sqlite3_reset(stmt_);
    ahead_ = done_ = false;
    ahead_error_.clear();
    return bind_row(p, row, e);
  }

  int next(Error &e) override {
    if (ahead_error_.code) {
      e = ahead_error_;
      ahead_error_.clear();
      return e.code;
    }
    if (done_) return 0;
    if (ahead_) {
      ahead_ = false;
      return 1;  // the row fetched() stepped to
    }
    return step(e);
  }

  // After a fetch call: one step ahead, so that a query whose last row has gone ends now and
  // gives up its read transaction (a pending read keeps the WAL from being restarted, and a
  // lookup that fetched its one row would otherwise hold one until it runs again).
  void fetched() override {
    if (ahead_ || done_ || ahead_error_.code) return;
    int rc = step(ahead_error_);
    if (rc == 1) ahead_ = true;
  }

  int step(Error &e) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) {
      sqlite3_reset(stmt_);  // ends the read transaction of a finished query
      done_ = true;
      return 0;
    }
    set_db_error(e, s_.file()->db);
    sqlite3_reset(stmt_);
    s_.file()->sync(&e);
    done_ = true;
    return e.code;
  }

  Cell cell(int col) override {
    Cell c;
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_INTEGER:
        c.kind = Cell::Int;
        c.i = sqlite3_column_int64(stmt_, col);
        break;
      case SQLITE_FLOAT:
        c.kind = Cell::Real;
        c.d = sqlite3_column_double(stmt_, col);
        break;
      case SQLITE_TEXT:
        c.kind = Cell::Text;
        c.s = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, col));
        c.n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
        break;
      case SQLITE_BLOB:
        c.kind = Cell::Text;
        c.s = static_cast<const char *>(sqlite3_column_blob(stmt_, col));
        c.n = static_cast<size_t>(sqlite3_column_bytes(stmt_, col));
        if (!c.s) c.s = "";
        break;
      default:
        break;
    }
    return c;
  }

 private:
  // Whether a value bound with that buffer type always passes the check of its column: such a
  // check costs a function call per value and is left out (array inserts are the historian's
  // busiest path). The layer itself has validated dates and converted numbers by then.
  static bool needs_no_check(const OraType &t, int ftype, int len) {
    bool integer = ftype == OCI_INTEGER || ftype == OCI_UNSIGNED;
    // Decimal digits of the largest value of the integer buffer.
    int digits = ftype == OCI_UNSIGNED ? (len == 1   ? 3
                                          : len == 2 ? 5
                                                     : 10)
                                       : (len == 1   ? 3
                                          : len == 2 ? 5
                                          : len == 4 ? 10
                                                     : 19);
    switch (t.t) {
      case OT::Date:
        return ftype == OCI_DATE;
      case OT::Float:
        return integer || ftype == OCI_FLOAT;
      case OT::Number:
        if (t.prec <= 0 && !t.has_scale) return integer || ftype == OCI_FLOAT;
        // NUMBER(p,s) holds p-s digits before the point.
        return integer && t.scale >= 0 && digits <= (t.prec > 0 ? t.prec : 38) - t.scale;
      case OT::Smallint:
        return integer && (ftype == OCI_INTEGER ? len <= 2 : len == 1);
      case OT::Integer:
        return integer && (ftype == OCI_INTEGER ? len <= 4 : len <= 2);
      case OT::Varchar2:
        if (ftype == OCI_STRING || ftype == OCI_CHARZ) return len > 0 && len - 1 <= t.len;
        return (ftype == OCI_VARCHAR2 || ftype == OCI_CHAR || ftype == OCI_LONG) && len <= t.len;
      default:
        return false;
    }
  }

  // Picks the statement for the buffers bound now: without the checks they make needless.
  void choose(ParamSource &p) {
    stmt_ = base_;
    if (checked_.empty()) return;
    std::vector<bool> elide(checked_.size(), false);
    bool any = false;
    for (size_t i = 0; i < checked_.size(); i++) {
      int ftype = 0, len = 0;
      if (checked_[i].param >= 0 && p.buffer(checked_[i].param, ftype, len) &&
          needs_no_check(checked_[i].type, ftype, len))
        elide[i] = any = true;
    }
    if (!any) return;
    for (auto &v : variants_)
      if (v.first == elide) {
        stmt_ = v.second;
        return;
      }
    if (variants_.size() >= 4) return;  // unusual binding patterns keep the checks
    Translation tr = translate(st_, *s_.file(), &elide);
    sqlite3_stmt *vs = nullptr;
    const std::string &sql = tr.texts.front();
    if (sqlite3_prepare_v3(s_.file()->db, sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &vs, nullptr) != SQLITE_OK ||
        !vs) {
      sqlite3_finalize(vs);
      return;
    }
    variants_.emplace_back(elide, vs);
    stmt_ = vs;
  }

  int bind_row(ParamSource &p, int row, Error &e) {
    dates_.resize(nparams_);
    for (size_t k = 0; k < nparams_; k++) {
      Value v;
      int rc = p.get(row, static_cast<int>(k), v, e);
      if (rc) return rc;
      int idx = static_cast<int>(k) + 1;
      switch (v.kind) {
        case Value::Null:
          sqlite3_bind_null(stmt_, idx);
          break;
        case Value::Int:
          sqlite3_bind_int64(stmt_, idx, v.i);
          break;
        case Value::Real:
          sqlite3_bind_double(stmt_, idx, v.d);
          break;
        case Value::Text:
          sqlite3_bind_text(stmt_, idx, v.s, static_cast<int>(v.n), SQLITE_STATIC);
          break;
        case Value::Date:
          date_format(v.dt, dates_[k].data());
          sqlite3_bind_text(stmt_, idx, dates_[k].data(), static_cast<int>(kDateTextLen),
                            SQLITE_STATIC);
          break;
      }
    }
    return 0;
  }

  int run_ddl(Error &e) {
    SqliteFile &f = *s_.file();
    // Oracle commits before DDL and runs it on its own.
    int rc = f.commit(e);
    if (rc) return rc;
    if (f.check_moved(e)) return e.code;
    for (const std::string &sql : ddl_) {
      rc = f.exec(sql.c_str(), e);
      f.sync(nullptr);
      if (rc) return rc;
    }
    return 0;
  }

  // Column types from the declared types; expressions from what the select list says.
  void describe(const Statement &st) {
    int n = sqlite3_column_count(stmt_);
    std::vector<SelectItem> items;
    std::vector<std::string> tables;
    bool have_items = select_items(st, items, tables) && static_cast<int>(items.size()) == n;
    for (int i = 0; i < n; i++) {
      Column c;
      c.name = sqlite3_column_name(stmt_, i);
      const char *decl = sqlite3_column_decltype(stmt_, i);
      if (!decl && sqlite3_column_origin_name(stmt_, i)) decl = "";  // a column without type
      if (decl) {
        c.type = decl_type(decl);
        const char *tab = sqlite3_column_table_name(stmt_, i);
        const char *orig = sqlite3_column_origin_name(stmt_, i);
        const char *dbn = sqlite3_column_database_name(stmt_, i);
        int notnull = 0, pk = 0, autoinc = 0;
        if (tab && orig &&
            sqlite3_table_column_metadata(s_.file()->db, dbn, tab, orig, nullptr, nullptr, &notnull,
                                          &pk, &autoinc) == SQLITE_OK)
          c.nullable = notnull == 0;
      } else if (have_items) {
        c.type = item_type(items[static_cast<size_t>(i)], tables);
      } else {
        c.type = expression_text_type();
      }
      cols_.push_back(c);
    }
  }

  static OraType decl_type(const char *decl) {
    OraType t = parse_type_text(decl);
    if (t.t != OT::Unknown) return t;
    // A table made outside this layer: go by SQLite's affinity rules.
    std::string u = upper(decl);
    if (u.find("INT") != std::string::npos)
      t.t = OT::Number;
    else if (u.find("CHAR") != std::string::npos || u.find("CLOB") != std::string::npos ||
             u.find("TEXT") != std::string::npos)
      t.t = OT::Long;
    else if (u.find("BLOB") != std::string::npos || u.empty())
      t.t = OT::LongRaw;
    else if (u.find("REAL") != std::string::npos || u.find("FLOA") != std::string::npos ||
             u.find("DOUB") != std::string::npos)
      t.t = OT::Float;
    else
      t.t = OT::Number;
    return t;
  }

  OraType item_type(const SelectItem &it, const std::vector<std::string> &tables) {
    OraType t;
    switch (it.k) {
      case SelectItem::String:
        t.t = OT::Char;
        t.len = it.len;
        return t;
      case SelectItem::Number:
      case SelectItem::Numeric:
        t.t = OT::Number;
        return t;
      case SelectItem::MinMax:
        for (const std::string &tb : tables)
          if (const std::vector<ColInfo> *info = s_.file()->table_columns(tb))
            for (const ColInfo &c : *info)
              if (c.name == it.column) return c.type;
        t.t = OT::Number;
        return t;
      default:
        return expression_text_type();
    }
  }

  SqliteSession &s_;
  Kind kind_;
  size_t nparams_;
  sqlite3_stmt *stmt_ = nullptr;  // the statement in use: base_ or a variant
  sqlite3_stmt *base_ = nullptr;  // with every check
  std::vector<Checked> checked_;
  Statement st_;
  std::vector<std::pair<std::vector<bool>, sqlite3_stmt *>> variants_;
  std::vector<Column> cols_;
  std::vector<std::string> ddl_;
  std::vector<std::array<char, kDateTextLen + 1>> dates_;
  bool ahead_ = false, done_ = false;
  Error ahead_error_;
};

std::unique_ptr<Cursor> SqliteSession::prepare(const Statement &st, Error &e) {
  auto c = std::make_unique<SqliteCursor>(*this, st);
  if (c->init(st, e) != 0) return nullptr;
  return c;
}

// The key under which a file's connection is shared: its absolute path.
bool file_key(const std::string &path, std::string &key, std::string &why) {
  if (path == ":memory:") {
    key = path;
    return true;
  }
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) {
    key = buf;
    return true;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || !realpath(dir.c_str(), buf)) {
    why = "the directory of the database file " + path + " does not exist";
    return false;
  }
  key = std::string(buf) + (std::strcmp(buf, "/") == 0 ? "" : "/") + base;
  return true;
}

}  // namespace

std::unique_ptr<Session> sqlite_logon(const LogonText &l, Error &e) {
  std::string key, why;
  if (!file_key(l.connect, key, why)) {
    e.set(12154, why);
    return nullptr;
  }
  auto it = g_files.find(key);
  if (it != g_files.end()) {
    if (!it->second->moved()) return std::make_unique<SqliteSession>(it->second);
    // The shared connection's file is gone: new logons get a connection to the new file,
    // the old logons keep theirs until they log off.
    g_files.erase(it);
  }
  auto f = std::make_unique<SqliteFile>();
  f->path = key;
  int rc =
      sqlite3_open_v2(key.c_str(), &f->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = f->db ? sqlite3_errmsg(f->db) : "out of memory";
    e.set(rc == SQLITE_BUSY ? -3123 : 12154, msg + ": " + key, static_cast<unsigned>(rc));
    return nullptr;
  }
  // Every call of the layer holds its process-wide lock, so the connection needs no mutex of its
  // own.
  sqlite3_extended_result_codes(f->db, 1);
  sqlite3_busy_timeout(f->db, 20);
  // A file that is not a database shows here, at the first read.
  {
    sqlite3_stmt *s = nullptr;
    rc = sqlite3_prepare_v2(f->db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    if (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) rc = SQLITE_OK;
    if (rc != SQLITE_OK) {
      int ext = sqlite3_extended_errcode(f->db);
      e.set((ext & 0xff) == SQLITE_BUSY ? -3123 : 12154,
            std::string(sqlite3_errmsg(f->db)) + ": " + key, static_cast<unsigned>(ext));
      sqlite3_finalize(s);
      return nullptr;
    }
    sqlite3_finalize(s);
  }
  Error ignore;
  f->exec("PRAGMA foreign_keys=ON", ignore);
  f->exec("PRAGMA case_sensitive_like=ON", ignore);
  struct Fn {
    const char *name;
    int args;
    void (*fn)(sqlite3_context *, int, sqlite3_value **);
  };
  static const Fn fns[] = {{"KVNUM", 3, fn_num},         {"KVSMALLINT", 1, fn_smallint},
                           {"KVINTEGER", 1, fn_integer}, {"KVFLOAT", 1, fn_float},
                           {"KVCHAR", 2, fn_char},       {"KVVARCHAR", 2, fn_varchar},
                           {"KVDATE", 1, fn_date}};
  for (const Fn &fn : fns)
    sqlite3_create_function_v2(f->db, fn.name, fn.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               fn.fn, nullptr, nullptr, nullptr);
  SqliteFile *raw = f.release();
  g_files[key] = raw;
  return std::make_unique<SqliteSession>(raw);
}

}  // namespace kvoci
