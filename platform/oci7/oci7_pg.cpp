// oci7_pg.cpp: the PostgreSQL backend, for plants that outgrow one machine (libpq).
//
// One connection per logon. What Oracle does and PostgreSQL does not is made up here:
// - statement-level rollback: PostgreSQL aborts the whole transaction on any error, and the
//   historian shares one writer session between its clients, so every statement runs inside a
//   savepoint; a failing array row is undone by rolling back to the savepoint and running the
//   rows before it again;
// - cursors that survive commits: queries run as WITH HOLD cursors, fetched in blocks;
// - names: unquoted names are left to PostgreSQL's folding (lower case), quoted names have their
//   case swapped so that Oracle's upper case meets PostgreSQL's lower case, and names come back
//   upper case; words PostgreSQL reserves and Oracle does not (OFFSET) are quoted;
// - types: NUMBER(p,s) is numeric(p,s), DATE a timestamp without time zone, LONG text.
// Commands go out in libpq pipelines, so that a savepoint, a batch of rows and the release cost
// one round trip.
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "oci7_backend.h"
#include "oci7_conv.h"

namespace kvoci {

namespace {

// Type oids of the built-in types the layer meets.
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kUnknown = 705,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700
};

// Commands of a pipeline are sent in chunks of this many, each chunk with its own sync, so that
// neither side's socket buffer fills up while the other waits.
constexpr size_t kChunk = 512;
// Rows a query cursor fetches at a time.
constexpr int kFetchRows = 256;
// Rows one INSERT statement carries at most in array execution.
constexpr size_t kMultiRows = 250;

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Oracle's name for a PostgreSQL name and back: the case of every letter swapped, so that
// unquoted names (upper case on Oracle, lower case here) meet and mixed case survives.
std::string swap_case(std::string s) {
  for (char &c : s) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c + 32);
    else if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  }
  return s;
}

// PostgreSQL quotes the names in its messages; show them as the client spells them.
std::string client_names(const std::string &msg) {
  std::string out;
  bool in = false;
  for (char c : msg) {
    if (c == '"') in = !in;
    if (in && c != '"') {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
      else if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 32);
    }
    out += c;
  }
  return out;
}

bool has(const std::string &s, const char *w) {
  return s.find(w) != std::string::npos;
}

int code_of(const std::string &state, const std::string &msg) {
  struct Map {
    const char *state;
    int code;
  };
  static const Map exact[] = {
      {"23505", 1},     {"23502", 1400},  {"23514", 2290},  {"42P01", 942},  {"42703", 904},
      {"42883", 904},   {"42P07", 955},   {"42710", 955},   {"42701", 957},  {"42702", 918},
      {"42803", 979},   {"42804", 932},   {"42846", 932},   {"42P18", 932},  {"42P02", 1008},
      {"42501", 1031},  {"22003", 1438},  {"22001", 1401},  {"22P02", 1722}, {"22007", 1861},
      {"22008", 1861},  {"22012", 1476},  {"22021", 1460},  {"22023", 1460}, {"40P01", 60},
      {"40001", 8177},  {"55P03", -3123}, {"55006", 54},    {"57014", 1013}, {"57P01", -3114},
      {"57P02", -3114}, {"57P03", -3114}, {"53100", 1653},  {"53200", 4030}, {"53300", 12541},
      {"28000", 1017},  {"28P01", 1017},  {"3D000", 12154}, {"34000", 1002}, {"0A000", 3001},
      {"P0001", 6510},  {"42P13", 6550},
  };
  if (state == "23503") return has(msg, "still referenced") ? 2292 : 2291;
  if (state == "42601") {
    if (has(msg, "more expressions than target columns")) return 913;
    if (has(msg, "more target columns than expressions")) return 947;
    return 900;
  }
  if (state == "42704") return has(msg, "index") ? 1418 : has(msg, "type") ? 902 : 4043;
  for (const Map &m : exact)
    if (state == m.state) return m.code;
  if (state.compare(0, 2, "08") == 0) return -3114;
  if (state.compare(0, 2, "42") == 0) return 900;
  return 600;
}

// Frees a result when it goes.
struct ResultPtr {
  PGresult *r = nullptr;
  ResultPtr() = default;
  explicit ResultPtr(PGresult *p) : r(p) {}
  ResultPtr(ResultPtr &&o) noexcept : r(o.r) { o.r = nullptr; }
  ResultPtr &operator=(ResultPtr &&o) noexcept {
    if (this != &o) {
      if (r) PQclear(r);
      r = o.r;
      o.r = nullptr;
    }
    return *this;
  }
  ~ResultPtr() {
    if (r) PQclear(r);
  }
};

const char *state_of(PGresult *r) {
  const char *s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

bool failed(PGresult *r) {
  if (!r) return true;
  ExecStatusType s = PQresultStatus(r);
  return s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK && s != PGRES_PIPELINE_SYNC;
}

// ---------------------------------------------------------------------------------------------
// SQL rewriting

std::string pg_type(const OraType &t) {
  switch (t.t) {
    case OT::Number:
      if (t.prec <= 0 && !t.has_scale) return "numeric";
      if (t.prec <= 0) return "numeric(38," + std::to_string(t.scale) + ")";
      return "numeric(" + std::to_string(t.prec) + "," + std::to_string(t.scale) + ")";
    case OT::Float:
      return "double precision";
    case OT::Smallint:
      return "smallint";
    case OT::Integer:
      return "integer";
    case OT::Char:
      return "char(" + std::to_string(t.len) + ")";
    case OT::Varchar2:
      return t.len > 0 ? "varchar(" + std::to_string(t.len) + ")" : "varchar";
    case OT::Long:
      return "text";
    case OT::Date:
      return "timestamp(0) without time zone";
    case OT::Raw:
    case OT::LongRaw:
      return "bytea";
    case OT::Unknown:
      break;
  }
  return "";
}

class Rewriter {
 public:
  explicit Rewriter(const Statement &st) : st_(st), out_(st.size()), keep_space_(st.size(), true) {
    for (size_t i = 0; i < st.size(); i++) out_[i] = plain(i);
  }
  std::string plain(size_t i) const {
    const Token &t = st_.toks[i];
    if (t.kind == Tok::Param) return "$" + std::to_string(t.param + 1);
    if (t.kind == Tok::Word) {
      std::string w = st_.name(i);
      return needs_quoting(w) ? quote_name(lower(w)) : std::string(st_.tok(i));
    }
    if (t.kind == Tok::QWord) return quote_name(swap_case(st_.name(i)));
    return std::string(st_.tok(i));
  }
  void replace(size_t a, size_t b, const std::string &text) {
    out_[a] = text;
    for (size_t k = a + 1; k < b; k++) {
      out_[k].clear();
      keep_space_[k] = false;
    }
  }
  void set(size_t i, const std::string &text) { out_[i] = text; }
  std::string all() const { return join(0, st_.size()); }
  std::string join(size_t a, size_t b) const {
    std::string s;
    for (size_t i = a; i < b; i++) {
      if (keep_space_[i] && i > 0) s += st_.space(i);
      s += out_[i];
    }
    return s;
  }

 private:
  const Statement &st_;
  std::vector<std::string> out_;
  std::vector<bool> keep_space_;
};

void column_def(const Statement &st, Rewriter &rw, size_t a, size_t b) {
  OraType t;
  size_t next;
  if (column_type(st, a, b, t, next)) rw.replace(a + 1, next, pg_type(t));
}

std::string translate(const Statement &st) {
  Rewriter rw(st);
  for (auto [a, b] : created_columns(st)) column_def(st, rw, a, b);
  AddedColumns added;
  if (added_columns(st, added)) {
    const auto &defs = added.defs;
    for (size_t i = 0; i < defs.size(); i++) {
      column_def(st, rw, defs[i].first, defs[i].second);
      // Oracle's ADD (a t, b u) is ADD a t, ADD b u here.
      if (added.listed && i + 1 < defs.size()) rw.set(defs[i].second, ", ADD");
    }
    if (added.listed) {
      rw.set(added.open, "");
      rw.set(added.close, "");
    }
  }
  return rw.all();
}

// An INSERT ... VALUES (...) of one row, taken apart so that one statement can carry many rows:
// the text up to VALUES, and the row's parts with its placeholders apart.
struct MultiRow {
  bool ok = false;
  std::string head;
  std::vector<std::pair<std::string, int>> row;  // text, or a placeholder index (text empty)
};

MultiRow multi_row(const Statement &st) {
  MultiRow m;
  if (st.kind != Kind::Insert || !st.word(1, "INTO")) return m;
  size_t values = find_word(st, 2, "VALUES");
  if (values + 1 >= st.size() || !st.punct(values + 1, '(')) return m;
  size_t close = st.close_paren(values + 1);
  if (close + 1 != st.size()) return m;  // RETURNING or anything else after the row: one at a time
  for (size_t k = values + 1; k <= close; k++)
    if (st.word(k, "SELECT")) return m;  // a sub-query per row: keep it simple
  Rewriter rw(st);
  m.head = rw.join(0, values + 1);
  for (size_t k = values + 1; k <= close; k++) {
    std::string space = k > values + 1 ? std::string(st.space(k)) : std::string(" ");
    if (st.toks[k].kind == Tok::Param) {
      m.row.emplace_back(space, -1);
      m.row.emplace_back(std::string(), st.toks[k].param);
    } else {
      m.row.emplace_back(space + rw.plain(k), -1);
    }
  }
  m.ok = true;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Session and cursors

// The Oracle type of a PostgreSQL type (with its modifier).
OraType type_of(Oid t, int mod, bool table_column) {
  OraType o;
  switch (t) {
    case kInt2:
      o.t = OT::Smallint;
      break;
    case kInt4:
      o.t = OT::Integer;
      break;
    case kInt8:
    case kOid:
      o.t = OT::Number;
      o.prec = 19;
      o.has_scale = true;
      break;
    case kFloat4:
    case kFloat8:
      o.t = OT::Float;
      break;
    case kNumeric:
      o.t = OT::Number;
      if (mod >= 4) {
        o.prec = ((mod - 4) >> 16) & 0xffff;
        o.scale = (((mod - 4) & 0x7ff) ^ 1024) - 1024;
        o.has_scale = true;
      }
      break;
    case kBpchar:
      o.t = OT::Char;
      o.len = mod >= 4 ? mod - 4 : 1;
      break;
    case kVarchar:
      o.t = OT::Varchar2;
      o.len = mod >= 4 ? mod - 4 : 0;
      break;
    case kName:
      o.t = OT::Varchar2;
      o.len = 63;
      break;
    case kText:
      o = table_column ? OraType{OT::Long} : expression_text_type();
      break;
    case kDate:
    case kTimestamp:
    case kTimestamptz:
      o.t = OT::Date;
      break;
    case kBytea:
      o.t = OT::LongRaw;
      break;
    default:
      o = expression_text_type();
      break;
  }
  return o;
}

// The text of a value (never empty: empty texts are nulls before they get here).
void text_of(const Value &v, Oid t, std::string &out) {
  char b[64];
  switch (v.kind) {
    case Value::Int:
      out = std::to_string(v.i);
      return;
    case Value::Real:
      if ((t == kInt2 || t == kInt4 || t == kInt8) && std::fabs(v.d) < 9.2e18) {
        // Oracle rounds a number to the column; the server would refuse "1.5" for an integer.
        out = std::to_string(std::llround(v.d));
        return;
      }
      std::snprintf(b, sizeof b, (t == kFloat8 || t == kFloat4) ? "%.17g" : "%.15g", v.d);
      out = b;
      return;
    case Value::Text:
      out.assign(v.s, v.n);
      // A text with a zero byte cannot travel as text: it ends there.
      out.resize(std::strlen(out.c_str()));
      return;
    case Value::Date: {
      char d[kDateTextLen + 1];
      date_format(v.dt, d);
      out = d;
      return;
    }
    case Value::Null:
      break;
  }
  out.clear();
}

// A value of a result row as the call layer takes it.
Cell cell_of(PGresult *r, int row, int col) {
  Cell c;
  if (PQgetisnull(r, row, col)) return c;
  const char *v = PQgetvalue(r, row, col);
  size_t n = static_cast<size_t>(PQgetlength(r, row, col));
  Oid t = PQftype(r, col);
  if (t == kInt2 || t == kInt4 || t == kInt8) {
    c.kind = Cell::Int;
    c.i = std::strtoll(v, nullptr, 10);
  } else if (t == kFloat4 || t == kFloat8) {
    c.kind = Cell::Real;
    c.d = std::strtod(v, nullptr);
  } else {
    c.kind = Cell::Text;
    c.s = v;
    c.n = n;
  }
  return c;
}

class PgCursor;

class PgSession : public Session {
 public:
  explicit PgSession(PGconn *c) : conn_(c) {}
  ~PgSession() override {
    if (conn_) PQfinish(conn_);
  }

  const char *backend() const override { return "PostgreSQL"; }
  std::unique_ptr<Cursor> prepare(const Statement &st, Error &e) override;

  int commit(Error &e) override {
    if (int rc = usable(e)) return rc;
    if (!in_txn_) return 0;
    return end_txn(true, e);
  }
  int rollback(Error &e) override {
    if (int rc = usable(e)) return rc;
    if (!in_txn_) return 0;
    // Without changes a commit ends the transaction just as well, and keeps its cursors.
    return end_txn(!dirty_, e);
  }
  int logoff(Error &e) override {
    int rc = 0;
    if (conn_ && !lost_ && in_txn_) rc = end_txn(true, e);
    if (rc == -3123) return rc;
    PQfinish(conn_);
    conn_ = nullptr;
    return rc;
  }
  int list_indexes(const std::string &table, std::vector<IndexInfo> &out, Error &e) override;
  bool has_procedures() const override { return true; }
  std::unique_ptr<Cursor> prepare_call(const Statement &st, const CallSpec &c, Error &e) override;
  int describe_procedure(const std::string &name, std::vector<ProcArg> &out, Error &e) override;

  // --- used by the cursors

  // A stored procedure or function as the catalogue has it.
  struct ProcDef {
    std::string qualified;  // schema.name, quoted by the server: safe to put into a text
    std::string shown;      // the name as messages give it
    char kind = 'p';        // 'p' procedure, 'f' function
    Oid ret = 0;
    std::string ret_type;  // the return type as a cast takes it
    struct Arg {
      Oid type = 0;
      std::string type_text;
      char mode = 'i';  // i in, o out, b in/out, v variadic, t table column
      std::string name;
    };
    std::vector<Arg> args;
    // Arguments a call names: every one of a procedure, the inputs of a function.
    size_t called() const {
      size_t n = 0;
      for (const Arg &a : args)
        if (kind == 'p' ? a.mode != 't' : (a.mode == 'i' || a.mode == 'b' || a.mode == 'v')) n++;
      return n;
    }
    bool has_outputs() const {
      for (const Arg &a : args)
        if (a.mode == 'o' || a.mode == 'b' || a.mode == 't') return true;
      return false;
    }
  };
  // The procedures and functions of that name (any case; in the search path when schema is
  // empty), in the catalogue's order. The names go to the server as bound values only.
  int find_procs(const std::string &schema, const std::string &name, std::vector<ProcDef> &out,
                 Error &e);

  struct Item {
    enum K { Sql, Prepared, Params } k;
    std::string sql;  // Sql and Params: the text; Prepared: the statement name
    int row = -1;     // Prepared and Params: the (first) parameter row to send
    int count = 1;    // Prepared: rows the statement carries
  };
  // Formats the parameters of a row and sends the command with them.
  class RowSender {
   public:
    virtual ~RowSender() = default;
    virtual int send(PGconn *c, const Item &it, Error &e) = 0;
  };

  // Runs items in a pipeline. Returns 0, or the failure's code with e set and *at the index of
  // the failing item; results of the items that ran are left in res (null for the others).
  int pipeline(const std::vector<Item> &items, RowSender *rows, std::vector<ResultPtr> &res,
               size_t *at, Error &e);
  // One statement without parameters, now.
  int simple(const std::string &sql, Error &e) {
    std::vector<ResultPtr> res;
    size_t at;
    return pipeline({Item{Item::Sql, sql}}, nullptr, res, &at, e);
  }

  // Items that begin the transaction if none is open and set the statement's savepoint; the
  // closes and deallocations waiting go inside the savepoint, where a failure of theirs cannot
  // abort the transaction. Returns the index of the BEGIN item, or -1.
  int open_items(std::vector<Item> &items, bool savepoint) {
    int begin = -1;
    if (!in_txn_) {
      begin = static_cast<int>(items.size());
      items.push_back(Item{Item::Sql, "BEGIN"});
    }
    if (savepoint) items.push_back(Item{Item::Sql, "SAVEPOINT kv_stmt"});
    if (savepoint || !in_txn_) {
      for (const std::string &p : pending_) items.push_back(Item{Item::Sql, p});
      pending_.clear();
    }
    return begin;
  }
  // After a pipeline: the transaction is open when its BEGIN went through.
  void began(const std::vector<ResultPtr> &res, int begin) {
    if (begin >= 0 && static_cast<size_t>(begin) < res.size() &&
        res[static_cast<size_t>(begin)].r && !failed(res[static_cast<size_t>(begin)].r)) {
      in_txn_ = true;
      txn_++;
    }
  }
  // After a failure inside the savepoint: undo the statement and keep the transaction. Should
  // even that fail, the transaction is rolled back whole rather than left aborted.
  void undo_statement(Error &e) {
    if (!in_txn_ || lost_) return;
    Error ignore;
    if (simple("ROLLBACK TO SAVEPOINT kv_stmt", ignore) == 0 &&
        simple("RELEASE SAVEPOINT kv_stmt", ignore) == 0)
      return;
    if (lost_) return;
    end_txn(false, ignore);
    e.detail += "; the transaction was rolled back";
  }

  int usable(Error &e) {
    if (!conn_ || lost_) {
      e.set(-3114, "the connection to the server is lost");
      return e.code;
    }
    return 0;
  }
  int run_ddl(const std::string &sql, Error &e) {
    if (int rc = usable(e)) return rc;
    // Oracle commits before DDL and runs it on its own.
    if (in_txn_) {
      int rc = end_txn(true, e);
      if (rc) return rc;
    }
    int rc = simple(sql, e);
    return rc;
  }

  PGconn *conn() { return conn_; }
  bool in_txn() const { return in_txn_; }
  bool lost() const { return lost_; }
  uint64_t txn() const { return txn_; }
  void mark_dirty() { dirty_ = true; }
  std::string new_name(const char *prefix) { return prefix + std::to_string(++names_); }
  void later(const std::string &sql) { pending_.push_back(sql); }
  std::set<PgCursor *> cursors;

  void set_error(PGresult *r, Error &e) {
    if (PQstatus(conn_) == CONNECTION_BAD) {
      lost_ = true;
      e.set(-3114, PQerrorMessage(conn_));
      trim(e.detail);
      return;
    }
    if (!r) {
      e.set(600, PQerrorMessage(conn_));
      trim(e.detail);
      return;
    }
    const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const char *msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    const char *det = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
    std::string m = msg ? msg : PQresultErrorMessage(r);
    // Names in the database's messages are shown as the client spells them; data exceptions
    // (class 22) quote values and raised exceptions (P0) the user's own text, which stay as
    // they are.
    bool values = state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "P0", 2) == 0);
    std::string detail = values ? m : client_names(m);
    if (det) detail += ": " + std::string(det);
    trim(detail);
    e.set(code_of(state ? state : "", m), detail);
  }
  static void trim(std::string &s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  }

 private:
  int end_txn(bool commit, Error &e);

  PGconn *conn_;
  bool lost_ = false;
  bool in_txn_ = false;
  bool dirty_ = false;
  uint64_t txn_ = 0;
  uint64_t names_ = 0;
  std::vector<std::string> pending_;  // closes and deallocations, sent with the next command
};

int PgSession::pipeline(const std::vector<Item> &items, RowSender *rows,
                        std::vector<ResultPtr> &res, size_t *at, Error &e) {
  if (int rc = usable(e)) return rc;
  res.clear();
  res.resize(items.size());
  for (size_t start = 0; start < items.size(); start += kChunk) {
    size_t end = std::min(items.size(), start + kChunk);
    if (PQenterPipelineMode(conn_) != 1) {
      set_error(nullptr, e);
      *at = start;
      return e.code;
    }
    size_t sent = start;
    int send_rc = 0;
    Error send_err;
    for (; sent < end; sent++) {
      const Item &it = items[sent];
      int ok;
      if (it.k == Item::Sql) {
        ok = PQsendQueryParams(conn_, it.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
      } else {
        send_rc = rows->send(conn_, it, send_err);
        if (send_rc) break;
        ok = 1;
      }
      if (!ok) {
        send_rc = -1;
        break;
      }
    }
    PQpipelineSync(conn_);
    // Read every result up to the sync, whatever happened.
    int fail_rc = 0;
    size_t fail_at = 0;
    for (size_t i = start; i < sent; i++) {
      PGresult *r = PQgetResult(conn_);
      if (!r) {
        if (!fail_rc) {
          set_error(nullptr, e);
          fail_rc = e.code ? e.code : 600;
          fail_at = i;
        }
        break;
      }
      res[i] = ResultPtr(r);
      while (PGresult *extra = PQgetResult(conn_)) PQclear(extra);  // the null after each result
      if (!fail_rc && failed(r)) {
        set_error(r, e);
        fail_rc = e.code;
        fail_at = i;
      }
    }
    for (int nulls = 0; nulls <= static_cast<int>(end - start) + 2;) {  // up to the sync
      PGresult *r = PQgetResult(conn_);
      if (!r) {
        if (PQstatus(conn_) == CONNECTION_BAD) break;
        nulls++;
        continue;
      }
      bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      PQclear(r);
      if (sync) break;
    }
    PQexitPipelineMode(conn_);
    if (PQstatus(conn_) == CONNECTION_BAD) {
      lost_ = true;
      if (!fail_rc) {
        e.set(-3114, PQerrorMessage(conn_));
        trim(e.detail);
        fail_rc = -3114;
        fail_at = sent;
      } else {
        e.code = -3114;
      }
      fail_rc = -3114;
    }
    if (fail_rc) {
      *at = fail_at;
      return fail_rc;
    }
    if (send_rc) {
      if (send_rc == -1) {
        set_error(nullptr, e);
        send_rc = e.code ? e.code : 600;
      } else {
        e = send_err;
      }
      *at = sent;
      return send_rc;
    }
  }
  return 0;
}

class PgCursor : public Cursor {
 public:
  PgCursor(PgSession &s, const Statement &st) : s_(s), kind_(st.kind), nparams_(st.params.size()) {
    s_.cursors.insert(this);
  }
  ~PgCursor() override {
    s_.cursors.erase(this);
    if (declared_) s_.later("CLOSE " + cursor_);
    if (!stmt_.empty()) s_.later("DEALLOCATE " + stmt_);
    for (auto &m : multi_names_) s_.later("DEALLOCATE " + m.second);
  }

  int init(const Statement &st, Error &e) {
    sql_ = translate(st);
    multi_ = multi_row(st);
    if (kind_ == Kind::Ddl) return 0;  // DDL runs at execute, after the implicit commit
    stmt_ = s_.new_name("kvs");
    cursor_ = s_.new_name("kvc");
    // Prepare and describe; inside a transaction a savepoint keeps a bad text from aborting it.
    if (int rc = s_.usable(e)) return rc;
    bool sp = s_.in_txn();
    PGconn *c = s_.conn();
    if (sp && PQexec_ok("SAVEPOINT kv_stmt", e)) return e.code;
    ResultPtr prep(PQprepare(c, stmt_.c_str(), sql_.c_str(), 0, nullptr));
    // Placeholders whose type the server cannot tell from their place (":1 + :2"): Oracle
    // takes them as numbers, then as texts.
    auto ambiguous = [](PGresult *r) {
      return !std::strcmp(state_of(r), "42725") || !std::strcmp(state_of(r), "42P18");
    };
    for (Oid guess : {Oid(kNumeric), Oid(kText)}) {
      if (!ambiguous(prep.r)) break;
      if (sp) {
        Error ignore;
        if (PQexec_ok("ROLLBACK TO SAVEPOINT kv_stmt", ignore)) break;
      }
      std::vector<Oid> types(nparams_, guess);
      ResultPtr again(
          PQprepare(c, stmt_.c_str(), sql_.c_str(), static_cast<int>(nparams_), types.data()));
      if (!failed(again.r)) {
        prep = std::move(again);
        break;
      }
      if (!ambiguous(again.r)) break;
    }
    if (failed(prep.r)) {
      s_.set_error(prep.r, e);
      stmt_.clear();
      if (sp) s_.undo_statement(e);
      return e.code;
    }
    ResultPtr desc(PQdescribePrepared(c, stmt_.c_str()));
    if (failed(desc.r)) {
      s_.set_error(desc.r, e);
      if (sp) s_.undo_statement(e);
      return e.code;
    }
    for (int i = 0; i < PQnparams(desc.r); i++) ptypes_.push_back(PQparamtype(desc.r, i));
    if (kind_ == Kind::Select) describe(st, desc.r, e);
    if (sp) {
      // (should the catalogue question of describe() have failed, the release fails too)
      Error ignore;
      if (PQexec_ok("RELEASE SAVEPOINT kv_stmt", ignore)) s_.undo_statement(ignore);
    }
    return 0;
  }

  const std::vector<Column> &columns() const override { return cols_; }

  int execute(ParamSource &p, int from, int to, ExecResult &r, Error &e) override {
    if (kind_ == Kind::Ddl) return s_.run_ddl(sql_, e);
    if (int rc = s_.usable(e)) return rc;
    s_.mark_dirty();
    Sender send(*this, p);
    if (to - from > 1 && multi_.ok && many(send, from, to, r, e) == 0) return 0;
    std::vector<PgSession::Item> items;
    int begin = s_.open_items(items, true);
    size_t first = items.size();
    int rc = rows(send, items, from, to, r, e, begin);
    if (rc == 0) return 0;
    if (!s_.in_txn() || s_.lost()) return rc;
    // The failing row is r.done rows on; the savepoint took back the rows before it too, so they
    // run again (a row that fails now becomes the reported one).
    bool at_row = r.done < to - from && last_at_ >= first;
    int target = at_row ? from + r.done : from;
    Error err = e;
    int code = rc;
    for (;;) {
      Error ignore;
      if (s_.simple("ROLLBACK TO SAVEPOINT kv_stmt", ignore)) {
        s_.undo_statement(err);
        r = ExecResult();
        e = err;
        return code;
      }
      if (target == from) {
        s_.simple("RELEASE SAVEPOINT kv_stmt", ignore);
        r = ExecResult();
        e = err;
        return code;
      }
      std::vector<PgSession::Item> again;
      ExecResult redo;
      Error e2;
      int rr = rows(send, again, from, target, redo, e2, -1);
      if (rr == 0) {
        r = redo;
        e = err;
        return code;
      }
      target = redo.done < target - from ? from + redo.done : from;
      err = e2;
      code = rr;
    }
  }

  int open(ParamSource &p, int row, Error &e) override {
    if (int rc = s_.usable(e)) return rc;
    rows_ = ResultPtr();
    at_ = 0;
    eof_ = false;
    lost_by_rollback_ = false;
    if (declared_) {
      s_.later("CLOSE " + cursor_);
      declared_ = false;
    }
    Sender send(*this, p);
    std::string declare = "DECLARE " + cursor_ + " NO SCROLL CURSOR WITH HOLD FOR " + sql_;
    std::vector<PgSession::Item> items;
    std::vector<ResultPtr> res;
    size_t at = 0;
    if (!s_.in_txn()) {
      // Nothing uncommitted to see: the query gets a transaction of its own that ends at once,
      // so that a logon that only reads never holds a transaction (and old rows) open.
      s_.open_items(items, false);
      items.push_back({PgSession::Item::Params, declare, row});
      items.push_back({PgSession::Item::Sql, "COMMIT"});
      int rc = s_.pipeline(items, &send, res, &at, e);
      if (rc && !s_.lost()) {
        Error ignore;
        s_.simple("ROLLBACK", ignore);  // a failed DECLARE left the transaction aborted
      }
      if (rc) return rc;
      declared_ = true;
      txn_ = 0;  // held already: no rollback can take it
      return 0;
    }
    s_.open_items(items, true);
    items.push_back({PgSession::Item::Params, declare, row});
    items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
    int rc = s_.pipeline(items, &send, res, &at, e);
    if (rc) {
      s_.undo_statement(e);
      return rc;
    }
    declared_ = true;
    txn_ = s_.txn();
    return 0;
  }

  int next(Error &e) override {
    if (rows_.r && at_ < PQntuples(rows_.r)) {
      cur_ = at_++;
      return 1;
    }
    if (lost_by_rollback_) {
      e.set(1002, "the query's cursor was closed by the rollback of the transaction it began in");
      return e.code;
    }
    if (eof_ || !declared_) return 0;
    if (int rc = s_.usable(e)) return rc;
    std::vector<PgSession::Item> items;
    bool sp = s_.in_txn();
    if (sp) items.push_back({PgSession::Item::Sql, "SAVEPOINT kv_stmt"});
    items.push_back(
        {PgSession::Item::Sql, "FETCH FORWARD " + std::to_string(kFetchRows) + " FROM " + cursor_});
    if (sp) items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
    std::vector<ResultPtr> res;
    size_t at = 0;
    int rc = s_.pipeline(items, nullptr, res, &at, e);
    if (rc) {
      if (sp) s_.undo_statement(e);
      return rc;
    }
    rows_ = std::move(res[sp ? 1 : 0]);
    at_ = 0;
    int n = PQntuples(rows_.r);
    if (n < kFetchRows) {
      // The end: close the cursor with the next command rather than hold its rows.
      eof_ = true;
      declared_ = false;
      s_.later("CLOSE " + cursor_);
    }
    if (n == 0) return 0;
    cur_ = at_++;
    return 1;
  }

  Cell cell(int col) override { return cell_of(rows_.r, cur_, col); }

  // The transaction ended: cursors opened in it either survive (commit) or are gone (rollback).
  void txn_ended(bool committed, uint64_t txn) {
    if (!declared_ || txn_ != txn) return;
    if (!committed) {
      declared_ = false;
      lost_by_rollback_ = !eof_;
    }
  }

 private:
  // Formats the parameters of a row for the types the server inferred.
  class Sender : public PgSession::RowSender {
   public:
    Sender(PgCursor &c, ParamSource &p) : c_(c), p_(p) {}
    int send(PGconn *conn, const PgSession::Item &it, Error &e) override {
      size_t per = c_.nparams_;
      size_t n = per * static_cast<size_t>(it.count);
      if (buf_.size() < n) buf_.resize(n);
      ptrs_.assign(n, nullptr);
      for (int r = 0; r < it.count; r++)
        for (size_t k = 0; k < per; k++) {
          Value v;
          std::string &out = buf_[static_cast<size_t>(r) * per + k];
          out.clear();
          int rc = p_.get(it.row + r, static_cast<int>(k), v, e);
          if (rc) return rc;
          if (v.kind == Value::Null) continue;  // a null pointer is a null
          Oid t = k < c_.ptypes_.size() ? c_.ptypes_[k] : 0;
          text_of(v, t, out);
        }
      for (size_t k = 0; k < n; k++)
        if (!buf_[k].empty()) ptrs_[k] = buf_[k].c_str();
      int ok;
      if (it.k == PgSession::Item::Prepared)
        ok = PQsendQueryPrepared(conn, it.sql.c_str(), static_cast<int>(n), ptrs_.data(), nullptr,
                                 nullptr, 0);
      else
        ok = PQsendQueryParams(conn, it.sql.c_str(), static_cast<int>(n),
                               c_.ptypes_.size() == n ? c_.ptypes_.data() : nullptr, ptrs_.data(),
                               nullptr, nullptr, 0);
      return ok ? 0 : -1;
    }

   private:
    PgCursor &c_;
    ParamSource &p_;
    std::vector<std::string> buf_;
    std::vector<const char *> ptrs_;
  };

  int PQexec_ok(const char *sql, Error &e) {
    ResultPtr r(PQexec(s_.conn(), sql));
    if (failed(r.r)) {
      s_.set_error(r.r, e);
      return e.code;
    }
    return 0;
  }

  // Array inserts: many rows per INSERT statement, one round trip for the batch. Any failure
  // undoes the lot (the savepoint) and returns non-zero: the caller then runs the rows one by
  // one, which finds the failing row and keeps the rows before it.
  int many(Sender &send, int from, int to, ExecResult &r, Error &e) {
    if (s_.lost()) return -1;
    int per_stmt =
        static_cast<int>(std::min<size_t>(kMultiRows, 60000 / std::max<size_t>(1, nparams_)));
    if (per_stmt < 2) return -1;
    std::vector<PgSession::Item> items;
    int begin = s_.open_items(items, true);
    size_t first = items.size();
    for (int row = from; row < to;) {
      int n = std::min(per_stmt, to - row);
      Error ignore_prep;
      const std::string *name = multi_statement(n, ignore_prep);
      if (!name) {
        // Nothing was sent yet: send what open_items gave (it holds the waiting closes), then
        // go row by row.
        items.resize(first);
        items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
        std::vector<ResultPtr> res;
        size_t at = 0;
        Error ignore;
        s_.pipeline(items, nullptr, res, &at, ignore);
        s_.began(res, begin);
        return -1;
      }
      PgSession::Item it{PgSession::Item::Prepared, *name, row};
      it.count = n;
      items.push_back(it);
      row += n;
    }
    items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
    std::vector<ResultPtr> res;
    size_t at = 0;
    Error err;
    int rc = s_.pipeline(items, &send, res, &at, err);
    s_.began(res, begin);
    if (rc == 0) {
      r = ExecResult();
      for (size_t i = first; i + 1 < items.size(); i++) r.rows += std::atol(PQcmdTuples(res[i].r));
      r.done = to - from;
      return 0;
    }
    if (s_.lost()) {
      e = err;
      return rc;
    }
    // Take the whole attempt back; the row-by-row run decides what stays.
    Error ignore;
    if (s_.in_txn()) s_.undo_statement(ignore);
    return rc;
  }

  // The prepared statement of this INSERT for n rows (made once per row count).
  const std::string *multi_statement(int n, Error &e) {
    for (auto &m : multi_names_)
      if (m.first == n) return &m.second;
    if (multi_names_.size() >= 4) return nullptr;  // odd batch sizes go row by row
    std::string sql = multi_.head;
    std::vector<Oid> types;
    for (int r = 0; r < n; r++) {
      if (r) sql += ",";
      for (auto &[text, param] : multi_.row) {
        if (param < 0)
          sql += text;
        else
          sql += "$" + std::to_string(r * static_cast<int>(nparams_) + param + 1);
      }
      types.insert(types.end(), ptypes_.begin(), ptypes_.end());
    }
    std::string name = stmt_ + "_" + std::to_string(n);
    bool sp = s_.in_txn();
    if (sp && PQexec_ok("SAVEPOINT kv_stmt", e)) return nullptr;
    ResultPtr prep(PQprepare(s_.conn(), name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                             types.data()));
    bool ok = !failed(prep.r);
    if (sp) {
      Error ignore;
      if (ok)
        PQexec_ok("RELEASE SAVEPOINT kv_stmt", ignore);
      else
        s_.undo_statement(ignore);
    }
    if (!ok) {
      multi_.ok = false;  // the server will not take this text for many rows: stay row by row
      return nullptr;
    }
    multi_names_.emplace_back(n, name);
    return &multi_names_.back().second;
  }

  // Runs the rows [from, to) after the items given (the beginning of the statement), then
  // releases the savepoint. r.done counts the rows that succeeded before a failure; last_at_ is
  // the index of the failing item.
  int rows(Sender &send, std::vector<PgSession::Item> &items, int from, int to, ExecResult &r,
           Error &e, int begin) {
    size_t first = items.size();
    for (int row = from; row < to; row++) items.push_back({PgSession::Item::Prepared, stmt_, row});
    items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
    std::vector<ResultPtr> res;
    size_t at = 0;
    int rc = s_.pipeline(items, &send, res, &at, e);
    s_.began(res, begin);
    last_at_ = at;
    r = ExecResult();
    for (size_t i = first; i < first + static_cast<size_t>(to - from) && i < res.size(); i++) {
      if (!res[i].r || failed(res[i].r)) break;
      r.rows += std::atol(PQcmdTuples(res[i].r));
      r.done++;
    }
    return rc;
  }

  void describe(const Statement &st, PGresult *d, Error &) {
    std::vector<SelectItem> items;
    std::vector<std::string> tables;
    int n = PQnfields(d);
    bool have_items = select_items(st, items, tables) && static_cast<int>(items.size()) == n;
    std::vector<std::pair<Oid, int>> origins;
    for (int i = 0; i < n; i++) {
      Column c;
      c.name = swap_case(PQfname(d, i));
      c.type = type_of(PQftype(d, i), PQfmod(d, i), PQftable(d, i) != 0);
      if (have_items && items[static_cast<size_t>(i)].k == SelectItem::String) {
        c.type = OraType();
        c.type.t = OT::Char;
        c.type.len = items[static_cast<size_t>(i)].len;
      }
      cols_.push_back(c);
      origins.emplace_back(PQftable(d, i), PQftablecol(d, i));
    }
    // Whether table columns may be null: one question to the catalogue.
    std::string q;
    for (auto [tab, col] : origins)
      if (tab && col > 0)
        q += (q.empty() ? "" : ",") + std::string("(") + std::to_string(tab) + "," +
             std::to_string(col) + ")";
    if (q.empty()) return;
    q = "SELECT attrelid, attnum, attnotnull FROM pg_attribute WHERE (attrelid, attnum) IN (" + q +
        ")";
    ResultPtr r(PQexec(s_.conn(), q.c_str()));
    if (failed(r.r)) return;
    for (int row = 0; row < PQntuples(r.r); row++) {
      Oid tab = static_cast<Oid>(std::strtoul(PQgetvalue(r.r, row, 0), nullptr, 10));
      int col = std::atoi(PQgetvalue(r.r, row, 1));
      bool notnull = PQgetvalue(r.r, row, 2)[0] == 't';
      for (size_t i = 0; i < origins.size(); i++)
        if (origins[i].first == tab && origins[i].second == col) cols_[i].nullable = !notnull;
    }
  }

  PgSession &s_;
  Kind kind_;
  size_t nparams_;
  std::string sql_;
  std::string stmt_;    // name of the prepared statement
  std::string cursor_;  // name of the query's cursor
  std::vector<Oid> ptypes_;
  std::vector<Column> cols_;
  bool declared_ = false;
  bool eof_ = false;
  bool lost_by_rollback_ = false;
  uint64_t txn_ = 0;
  size_t last_at_ = 0;
  MultiRow multi_;
  std::vector<std::pair<int, std::string>> multi_names_;
  ResultPtr rows_;
  int at_ = 0, cur_ = 0;
};

// A call of a stored procedure (CALL, its out and in/out arguments coming back as the one row
// of the result) or of a function (SELECT of its value). Runs inside the statement savepoint as
// every other statement does.
class PgCall : public Cursor {
 public:
  explicit PgCall(PgSession &s) : s_(s) {}
  ~PgCall() override {
    if (!stmt_.empty()) s_.later("DEALLOCATE " + stmt_);
  }

  // sql: the CALL or SELECT text with $1.. for the placeholders inputs names, typed as types.
  int init(const std::string &sql, std::vector<int> inputs, std::vector<Oid> types,
           std::vector<int> outputs, Error &e) {
    inputs_ = std::move(inputs);
    types_ = std::move(types);
    outputs_ = std::move(outputs);
    if (int rc = s_.usable(e)) return rc;
    stmt_ = s_.new_name("kvp");
    bool sp = s_.in_txn();
    PGconn *c = s_.conn();
    Error ignore;
    if (sp && exec_ok("SAVEPOINT kv_stmt", e)) return e.code;
    ResultPtr prep(PQprepare(c, stmt_.c_str(), sql.c_str(), static_cast<int>(types_.size()),
                             types_.data()));
    ResultPtr desc;
    if (!failed(prep.r)) desc = ResultPtr(PQdescribePrepared(c, stmt_.c_str()));
    PGresult *bad = failed(prep.r) ? prep.r : failed(desc.r) ? desc.r : nullptr;
    if (bad) {
      s_.set_error(bad, e);
      if (failed(prep.r)) stmt_.clear();
      if (sp) s_.undo_statement(e);
      return e.code;
    }
    if (sp && exec_ok("RELEASE SAVEPOINT kv_stmt", ignore)) s_.undo_statement(ignore);
    for (int i = 0; i < PQnfields(desc.r); i++) {
      Column col;
      col.name = swap_case(PQfname(desc.r, i));
      col.type = type_of(PQftype(desc.r, i), PQfmod(desc.r, i), false);
      cols_.push_back(col);
    }
    // The result row holds exactly the outputs (the server's own count, checked).
    if (cols_.size() != outputs_.size()) {
      e.set(6550, "the call returns " + std::to_string(cols_.size()) + " values for " +
                      std::to_string(outputs_.size()) + " output arguments");
      return e.code;
    }
    return 0;
  }

  const std::vector<Column> &columns() const override { return cols_; }
  const std::vector<int> *outputs() const override { return &outputs_; }

  int execute(ParamSource &p, int from, int to, ExecResult &r, Error &e) override {
    (void)to;  // a call runs once, with the values of its first row
    r = ExecResult();
    row_ = ResultPtr();
    if (int rc = s_.usable(e)) return rc;
    std::vector<std::string> texts(inputs_.size());
    std::vector<const char *> ptrs(inputs_.size(), nullptr);
    for (size_t k = 0; k < inputs_.size(); k++) {
      Value v;
      if (int rc = p.get(from, inputs_[k], v, e)) return rc;
      if (v.kind == Value::Null) continue;
      text_of(v, types_[k], texts[k]);
      ptrs[k] = texts[k].c_str();
    }
    s_.mark_dirty();
    Sender send(stmt_, ptrs);
    std::vector<PgSession::Item> items;
    int begin = s_.open_items(items, true);
    size_t at_call = items.size();
    items.push_back({PgSession::Item::Prepared, stmt_, from});
    items.push_back({PgSession::Item::Sql, "RELEASE SAVEPOINT kv_stmt"});
    std::vector<ResultPtr> res;
    size_t at = 0;
    int rc = s_.pipeline(items, &send, res, &at, e);
    s_.began(res, begin);
    if (rc) {
      s_.undo_statement(e);
      return rc;
    }
    row_ = std::move(res[at_call]);
    if (!outputs_.empty() && PQntuples(row_.r) != 1) {
      e.set(6550, "the call returned " + std::to_string(PQntuples(row_.r)) + " rows");
      return e.code;
    }
    r.rows = 1;
    r.done = 1;
    return 0;
  }

  int open(ParamSource &, int, Error &e) override {
    e.set(1002, "a procedure call is executed, not opened");
    return e.code;
  }
  int next(Error &) override { return 0; }
  Cell cell(int col) override {
    if (!row_.r || col < 0 || col >= PQnfields(row_.r) || PQntuples(row_.r) < 1) return Cell();
    return cell_of(row_.r, 0, col);
  }

 private:
  class Sender : public PgSession::RowSender {
   public:
    Sender(const std::string &stmt, const std::vector<const char *> &ptrs)
        : stmt_(stmt), ptrs_(ptrs) {}
    int send(PGconn *conn, const PgSession::Item &, Error &) override {
      return PQsendQueryPrepared(conn, stmt_.c_str(), static_cast<int>(ptrs_.size()),
                                 ptrs_.data(), nullptr, nullptr, 0)
                 ? 0
                 : -1;
    }

   private:
    const std::string &stmt_;
    const std::vector<const char *> &ptrs_;
  };

  int exec_ok(const char *sql, Error &e) {
    ResultPtr r(PQexec(s_.conn(), sql));
    if (failed(r.r)) {
      s_.set_error(r.r, e);
      return e.code;
    }
    return 0;
  }

  PgSession &s_;
  std::string stmt_;
  std::vector<int> inputs_;
  std::vector<Oid> types_;
  std::vector<int> outputs_;
  std::vector<Column> cols_;
  ResultPtr row_;
};

int PgSession::find_procs(const std::string &schema, const std::string &name,
                          std::vector<ProcDef> &out, Error &e) {
  out.clear();
  if (int rc = usable(e)) return rc;
  // One row per argument (or one row without argument), definitions in oid order.
  const char *sql =
      "SELECT p.oid, p.prokind, quote_ident(n.nspname) || '.' || quote_ident(p.proname), "
      "n.nspname || '.' || p.proname, p.prorettype, format_type(p.prorettype, NULL), "
      "a.ord, a.typ, format_type(a.typ, NULL), a.mode, a.name "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "LEFT JOIN LATERAL (SELECT t.ord, t.typ, coalesce(p.proargmodes[t.ord], 'i') AS mode, "
      "coalesce(p.proargnames[t.ord], '') AS name FROM unnest(coalesce(p.proallargtypes, "
      "p.proargtypes::oid[])) WITH ORDINALITY AS t(typ, ord)) a ON true "
      "WHERE p.prokind IN ('f', 'p') AND lower(p.proname) = lower($1) AND "
      "CASE WHEN $2 = '' THEN n.nspname = ANY (current_schemas(false)) "
      "ELSE lower(n.nspname) = lower($2) END "
      "ORDER BY p.oid, a.ord";
  const char *vals[2] = {name.c_str(), schema.c_str()};
  bool sp = in_txn_;
  if (sp && simple("SAVEPOINT kv_stmt", e)) return e.code;
  ResultPtr r(PQexecParams(conn_, sql, 2, nullptr, vals, nullptr, nullptr, 0));
  Error ignore;
  if (failed(r.r)) {
    set_error(r.r, e);
    if (sp) undo_statement(e);
    return e.code;
  }
  if (sp && simple("RELEASE SAVEPOINT kv_stmt", ignore)) undo_statement(ignore);
  std::string last;
  for (int row = 0; row < PQntuples(r.r); row++) {
    std::string oid = PQgetvalue(r.r, row, 0);
    if (out.empty() || oid != last) {
      ProcDef d;
      d.kind = PQgetvalue(r.r, row, 1)[0];
      d.qualified = PQgetvalue(r.r, row, 2);
      d.shown = PQgetvalue(r.r, row, 3);
      d.ret = static_cast<Oid>(std::strtoul(PQgetvalue(r.r, row, 4), nullptr, 10));
      d.ret_type = PQgetvalue(r.r, row, 5);
      out.push_back(std::move(d));
      last = oid;
    }
    if (PQgetisnull(r.r, row, 6)) continue;  // no arguments
    ProcDef::Arg a;
    a.type = static_cast<Oid>(std::strtoul(PQgetvalue(r.r, row, 7), nullptr, 10));
    a.type_text = PQgetvalue(r.r, row, 8);
    a.mode = PQgetvalue(r.r, row, 9)[0];
    a.name = PQgetvalue(r.r, row, 10);
    out.back().args.push_back(std::move(a));
  }
  return 0;
}

// "schema.name" or "name" of a text from the client; either part may be quoted (the quotes are
// not part of the name: the catalogue is searched without regard to case either way).
static void split_proc_name(const std::string &text, std::string &schema, std::string &name) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  std::string t = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  size_t dot = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '"') quoted = !quoted;
    else if (t[i] == '.' && !quoted) dot = i;
  }
  auto unquote = [](std::string p) {
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
    return p;
  };
  schema = dot == std::string::npos ? std::string() : unquote(t.substr(0, dot));
  name = unquote(dot == std::string::npos ? t : t.substr(dot + 1));
}

int PgSession::describe_procedure(const std::string &text, std::vector<ProcArg> &out, Error &e) {
  out.clear();
  std::string schema, name;
  split_proc_name(text, schema, name);
  std::vector<ProcDef> defs;
  if (int rc = find_procs(schema, name, defs, e)) return rc;
  if (defs.empty()) {
    e.set(4043, text + ": no such procedure or function");
    return e.code;
  }
  for (size_t d = 0; d < defs.size(); d++) {
    const ProcDef &def = defs[d];
    int overload = defs.size() > 1 ? static_cast<int>(d + 1) : 0;
    if (def.kind == 'f' && !def.has_outputs()) {
      ProcArg v;
      v.overload = overload;
      v.position = 0;
      v.type = type_of(def.ret, -1, false);
      v.mode = 1;
      out.push_back(v);
    }
    int pos = 0;
    for (const ProcDef::Arg &a : def.args) {
      ProcArg v;
      v.overload = overload;
      v.position = ++pos;
      v.name = swap_case(a.name);
      v.type = type_of(a.type, -1, false);
      v.mode = a.mode == 'o' || a.mode == 't' ? 1 : a.mode == 'b' ? 2 : 0;
      out.push_back(v);
    }
  }
  return 0;
}

std::unique_ptr<Cursor> PgSession::prepare_call(const Statement &st, const CallSpec &c,
                                                Error &e) {
  std::vector<ProcDef> defs;
  if (find_procs(c.schema, c.name, defs, e)) return nullptr;
  std::string shown = (c.schema.empty() ? "" : c.schema + ".") + c.name;
  if (defs.empty()) {
    e.set(6550, "identifier '" + shown + "' must be declared");
    return nullptr;
  }
  bool function = c.result >= 0;
  std::vector<const ProcDef *> fit;
  bool other_kind = false, outputs_refused = false;
  for (const ProcDef &d : defs) {
    if ((d.kind == 'f') != function) {
      other_kind = true;
      continue;
    }
    if (d.called() != c.args.size()) continue;
    if (function && d.has_outputs()) {
      outputs_refused = true;
      continue;
    }
    fit.push_back(&d);
  }
  if (fit.empty()) {
    if (outputs_refused)
      e.set(6550, "'" + shown +
                      "' is a function with output arguments: only the value of a function is "
                      "taken; make it a procedure");
    else if (other_kind && function)
      e.set(6550, "'" + shown + "' is a procedure: it has no value to assign");
    else if (other_kind)
      e.set(6550, "'" + shown + "' is a function: assign its value (begin :V1 := " + shown +
                      "(...); end;)");
    else
      e.set(6550, "wrong number or types of arguments in call to '" + shown + "'");
    return nullptr;
  }
  if (fit.size() > 1) {
    e.set(6550, "the call to '" + shown + "' is ambiguous: " + std::to_string(fit.size()) +
                    " definitions take " + std::to_string(c.args.size()) + " arguments");
    return nullptr;
  }
  const ProcDef &d = *fit[0];
  std::vector<int> inputs, outputs;
  std::vector<Oid> types;
  std::string sql = (function ? "SELECT " : "CALL ") + d.qualified + "(";
  size_t k = 0;
  for (const ProcDef::Arg &a : d.args) {
    if (function ? !(a.mode == 'i' || a.mode == 'v') : a.mode == 't') continue;
    const CallSpec::Arg &arg = c.args[k];
    if (k++) sql += ", ";
    bool out = a.mode == 'o' || a.mode == 'b';
    if (out && arg.param < 0) {
      e.set(6550, "argument " + std::to_string(k) + " of '" + shown +
                      "' is an output and must be a placeholder, not a literal");
      return nullptr;
    }
    if (a.mode == 'o') {
      sql += "NULL::" + a.type_text;  // an output: the server wants the place, not a value
    } else if (arg.param >= 0) {
      inputs.push_back(arg.param);
      types.push_back(a.type);
      sql += "$" + std::to_string(inputs.size()) + "::" + a.type_text;
    } else {
      // A literal of the call text: a number, a string or NULL, as the lexer read it.
      size_t t = arg.tok;
      std::string lit(st.tok(t));
      if (st.punct(t, '-')) lit += std::string(st.tok(t + 1));
      sql += "(" + lit + ")::" + a.type_text;
    }
    if (out) outputs.push_back(arg.param);
  }
  sql += ")";
  if (function) outputs.push_back(c.result);
  auto call = std::make_unique<PgCall>(*this);
  if (call->init(sql, inputs, types, outputs, e) != 0) return nullptr;
  return call;
}

int PgSession::end_txn(bool commit, Error &e) {
  // The closes and deallocations waiting go after the end, where they cannot spoil a commit.
  std::vector<Item> items;
  items.push_back(Item{Item::Sql, commit ? "COMMIT" : "ROLLBACK"});
  for (const std::string &p : pending_) items.push_back(Item{Item::Sql, p});
  pending_.clear();
  std::vector<ResultPtr> res;
  size_t at = 0;
  int rc = pipeline(items, nullptr, res, &at, e);
  if (rc && at > 0) rc = 0;  // the end went through; a close after it does not matter
  if (rc == 0) e.clear();
  // A failed COMMIT rolls back; either way the transaction is over.
  bool committed = commit && rc == 0;
  uint64_t t = txn_;
  for (PgCursor *c : cursors) c->txn_ended(committed, t);
  in_txn_ = false;
  dirty_ = false;
  return rc;
}

std::unique_ptr<Cursor> PgSession::prepare(const Statement &st, Error &e) {
  auto c = std::make_unique<PgCursor>(*this, st);
  if (c->init(st, e) != 0) return nullptr;
  return c;
}

int PgSession::list_indexes(const std::string &table, std::vector<IndexInfo> &out, Error &e) {
  if (int rc = usable(e)) return rc;
  const char *sql =
      "SELECT n.nspname, ci.relname, ct.relname, i.indisunique, a.attname "
      "FROM pg_index i JOIN pg_class ci ON ci.oid = i.indexrelid "
      "JOIN pg_class ct ON ct.oid = i.indrelid JOIN pg_namespace n ON n.oid = ct.relnamespace "
      "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
      "LEFT JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
      "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
      "AND n.nspname NOT LIKE 'pg\\_toast%' AND k.ord <= i.indnkeyatts "
      "AND ($1::text IS NULL OR ct.relname = $1) ORDER BY 1, 3, 2, k.ord";
  std::string name = swap_case(table);
  const char *vals[1] = {table.empty() ? nullptr : name.c_str()};
  // Inside a transaction a savepoint keeps a failure from aborting it.
  bool sp = in_txn_;
  if (sp && simple("SAVEPOINT kv_stmt", e)) return e.code;
  ResultPtr r(PQexecParams(conn_, sql, 1, nullptr, vals, nullptr, nullptr, 0));
  if (failed(r.r)) {
    set_error(r.r, e);
    if (sp) undo_statement(e);
    return e.code;
  }
  if (sp) {
    Error ignore;
    simple("RELEASE SAVEPOINT kv_stmt", ignore);
  }
  std::string last_owner, last_index;
  bool expr = false;
  for (int row = 0; row < PQntuples(r.r); row++) {
    std::string owner = swap_case(PQgetvalue(r.r, row, 0));
    std::string index = swap_case(PQgetvalue(r.r, row, 1));
    if (out.empty() || owner != last_owner || index != last_index) {
      if (expr && !out.empty()) out.pop_back();
      expr = false;
      IndexInfo ix;
      ix.owner = owner;
      ix.name = index;
      ix.table = swap_case(PQgetvalue(r.r, row, 2));
      ix.unique = PQgetvalue(r.r, row, 3)[0] == 't';
      out.push_back(ix);
      last_owner = owner;
      last_index = index;
    }
    if (PQgetisnull(r.r, row, 4))
      expr = true;  // an expression index: no column names
    else
      out.back().columns.push_back(swap_case(PQgetvalue(r.r, row, 4)));
  }
  if (expr && !out.empty()) out.pop_back();
  return 0;
}

// The Oracle number of a failed connection, from libpq's words (it gives no SQLSTATE there).
int logon_code(PGconn *c, const std::string &msg) {
  if (PQconnectionNeedsPassword(c) || has(msg, "password authentication failed") ||
      has(msg, "role \"") || has(msg, "authentication failed"))
    return 1017;
  if (has(msg, "database \"") && has(msg, "does not exist")) return 12154;
  if (has(msg, "could not translate host name") || has(msg, "invalid connection option") ||
      has(msg, "missing \"=\"") || has(msg, "invalid URI") || has(msg, "unterminated quoted"))
    return 12154;
  if (has(msg, "too many clients") || has(msg, "remaining connection slots")) return 12541;
  return 12541;
}

}  // namespace

std::unique_ptr<Session> pg_logon(const LogonText &l, Error &e) {
  // The connect text goes whole as the database name, which libpq expands (conninfo or URI);
  // the logon text's user and password come after it and so take precedence.
  std::vector<const char *> keys, vals;
  keys.push_back("client_encoding");  // 8-bit code-page texts pass unchanged
  vals.push_back("LATIN1");
  keys.push_back("application_name");
  vals.push_back("korvane");
  keys.push_back("dbname");
  vals.push_back(l.connect.c_str());
  if (!l.user.empty()) {
    keys.push_back("user");
    vals.push_back(l.user.c_str());
  }
  if (!l.password.empty()) {
    keys.push_back("password");
    vals.push_back(l.password.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn *c = PQconnectdbParams(keys.data(), vals.data(), 1);
  if (!c) {
    e.set(4030, "out of memory");
    return nullptr;
  }
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(c);
    PgSession::trim(msg);
    e.set(logon_code(c, msg), msg);
    PQfinish(c);
    return nullptr;
  }
  // ISO dates ("2004-03-19 05:35:27"); a lock held by another session is waited for briefly and
  // then reported as busy, so that the caller's retry rule decides how long to wait.
  PGresult *r = PQexec(c,
                       "SET datestyle = 'ISO, YMD'; SET lock_timeout = '100ms'; "
                       "SET standard_conforming_strings = on");
  bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) {
    std::string msg = r ? PQresultErrorMessage(r) : PQerrorMessage(c);
    PgSession::trim(msg);
    e.set(600, msg);
  }
  if (r) PQclear(r);
  if (!ok) {
    PQfinish(c);
    return nullptr;
  }
  PQsetNoticeProcessor(
      c, [](void *, const char *) {}, nullptr);  // notices are not errors
  return std::make_unique<PgSession>(c);
}

}  // namespace kvoci
