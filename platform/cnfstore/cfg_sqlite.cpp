// cfg_sqlite.cpp: the configuration of a Kvapp in one SQLite file (WAL, a busy timeout), so
// that several tools may have it open at once. The file is untrusted input: it is opened in
// defensive mode with triggers and views off, and must hold exactly this library's tables.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cfg_backend.h"
#include "kvcfg.h"

namespace kvcfg {

namespace {

constexpr const char* kFormat = "korvane-cnfstore";
constexpr const char* kVersion = "1";
constexpr int kBusyMs = 10000;

// How long a write waits for another writer: kBusyMs, or KVCFG_BUSY_MS (tests only, 1 to 60000).
int busy_ms() {
  // The whole text must be a number in range, or the default applies: 250 gives 250 ms, while
  // 250ms, 0 and 60001 all give 10000.
  const char* v = std::getenv("KVCFG_BUSY_MS");
  if (!v || !*v) return kBusyMs;
  char* end = nullptr;
  long ms = std::strtol(v, &end, 10);
  return *end == '\0' && ms >= 1 && ms <= 60000 ? int(ms) : kBusyMs;
}

// Run in this order by check_or_create() on an empty file. The name of each table and index must
// also be in known_objects(), or the next open would refuse the file that this one made.
const char* const kCreate[] = {
    "CREATE TABLE kv_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE kv_ac(id INTEGER PRIMARY KEY, task TEXT NOT NULL, file TEXT NOT NULL,"
    " title TEXT NOT NULL)",
    "CREATE TABLE kv_cdb(id INTEGER PRIMARY KEY, ac INTEGER NOT NULL, name TEXT NOT NULL,"
    " header INTEGER NOT NULL)",
    "CREATE TABLE kv_fld(id INTEGER PRIMARY KEY, cdb INTEGER NOT NULL, name TEXT NOT NULL,"
    " maxlen INTEGER NOT NULL, role INTEGER NOT NULL)",
    "CREATE TABLE kv_row(id INTEGER PRIMARY KEY, cdb INTEGER NOT NULL, domain TEXT NOT NULL,"
    " seq INTEGER NOT NULL, parent INTEGER NOT NULL)",
    "CREATE INDEX kv_row_cdb ON kv_row(cdb, seq, id)",
    "CREATE INDEX kv_row_parent ON kv_row(parent)",
    "CREATE TABLE kv_val(row INTEGER NOT NULL, fld INTEGER NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(row, fld)) WITHOUT ROWID",
    "CREATE TABLE kv_tag(id INTEGER PRIMARY KEY, name TEXT NOT NULL, domain TEXT NOT NULL,"
    " dim TEXT NOT NULL, type TEXT NOT NULL, descr TEXT NOT NULL)",
    "CREATE UNIQUE INDEX kv_tag_name ON kv_tag(name COLLATE NOCASE)",
};

const std::set<std::string>& known_objects() {
  static const std::set<std::string> s = {"kv_meta", "kv_ac",         "kv_cdb",        "kv_fld",
                                          "kv_row",  "kv_row_cdb",    "kv_row_parent", "kv_val",
                                          "kv_tag",  "kv_tag_name"};
  return s;
}

// Owns one prepared statement. A failed prepare is kept in rc_ and surfaces when run() or next()
// tests ok(), so callers can bind without a check. Parameters count from 1, columns from 0.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prep_rc() const { return rc_; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  std::string text(int c) {
    // The text is asked for before its length, since the call may convert the value and the byte
    // count must be that of the converted text. A NULL column becomes an empty string.
    const unsigned char* p = sqlite3_column_text(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_OK;
};

class SqliteBackend : public Backend {
 public:
  explicit SqliteBackend(sqlite3* db) : db_(db) {}
  ~SqliteBackend() override {
    // An open transaction is undone before the connection is closed.
    if (in_txn_) exec("ROLLBACK");
    sqlite3_close_v2(db_);
  }

  // A code for an SQLite result, with the detail in `why`.
  int fail(int rc, const char* what) {
    // The message is that of the connection's latest failed call, so it must be fetched before
    // anything else runs on db_.
    why = std::string(what) + ": " + sqlite3_errmsg(db_);
    // open_sqlite() turns extended codes on; the low byte is the primary code.
    // SQLITE_BUSY_SNAPSHOT, for instance, is 517, and 517 & 0xff is 5, SQLITE_BUSY.
    switch (rc & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return KVCFG_E_BUSY;
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_FORMAT:
      case SQLITE_SCHEMA:
      case SQLITE_MISMATCH:
        return KVCFG_E_DAMAGED;
      case SQLITE_NOMEM:
        return KVCFG_E_NOMEM;
      case SQLITE_ERROR:
        // A statement of ours that does not fit the file's tables: a foreign or damaged file.
        return KVCFG_E_DAMAGED;
      default:
        return KVCFG_E_STORAGE;
    }
  }
  int exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? 0 : fail(rc, sql);
  }
  // Runs a statement that returns no rows.
  int run(Stmt& s, const char* what) {
    if (!s.ok()) return fail(s.prep_rc(), what);
    int rc = s.step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : fail(rc, what);
  }
  // Steps a query: 1 for a row, 0 at its end, a negative code on failure.
  int next(Stmt& s, const char* what) {
    if (!s.ok()) return fail(s.prep_rc(), what);
    int rc = s.step();
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    return fail(rc, what);
  }

  // Checks that the file is one of ours, or creates the tables in an empty one. The check is a
  // read, so that an open does not wait for a writer; only an empty file takes the write lock
  // (and is looked at again under it: another process may have made the tables meanwhile).
  int prepare_file() {
    bool empty = false;
    int r = exec("BEGIN DEFERRED");
    if (!r) r = check_or_create(false, empty);
    // The first pass never writes, so ending it with a rollback loses nothing, and the read lock
    // is gone before the write lock is asked for.
    exec("ROLLBACK");
    if (r || !empty) return r;
    if ((r = exec("BEGIN IMMEDIATE")) != 0) return r;
    // If another process made the tables in the meantime, this pass finds them and checks them
    // like those of any existing file.
    r = check_or_create(true, empty);
    if (r) {
      exec("ROLLBACK");
      return r;
    }
    return exec("COMMIT");
  }

  int load_schema(Schema& s) override {
    s = Schema();
    {
      // ORDER BY id gives the order of creation here and below. check_schema() needs it for CDBs,
      // where a header must come before its related ones, and Cdb::flds follows it for fields.
      Stmt q(db_, "SELECT id, task, file, title FROM kv_ac ORDER BY id");
      for (int r; (r = next(q, "reading the ACs")) != 0;) {
        if (r < 0) return r;
        s.acs.push_back(AcDef{q.i64(0), q.text(1), q.text(2), q.text(3)});
      }
    }
    {
      Stmt q(db_, "SELECT id, ac, name, header FROM kv_cdb ORDER BY id");
      for (int r; (r = next(q, "reading the CDBs")) != 0;) {
        if (r < 0) return r;
        CdbDef c;
        c.id = q.i64(0);
        c.ac = q.i64(1);
        c.name = q.text(2);
        c.header = q.i64(3);
        s.cdbs.push_back(c);
      }
    }
    Stmt q(db_, "SELECT id, cdb, name, maxlen, role FROM kv_fld ORDER BY id");
    for (int r; (r = next(q, "reading the fields")) != 0;) {
      if (r < 0) return r;
      FldDef f;
      f.id = q.i64(0);
      int64_t cdb = q.i64(1);
      f.name = q.text(2);
      // Read at 64 bits and checked before narrowing: a stored length of 4294967297 would
      // otherwise turn into 1 as an int. Lengths from 0 to 65535 are accepted.
      int64_t maxlen = q.i64(3), role = q.i64(4);
      if (maxlen < 0 || maxlen > 0xFFFF || role < 0 || role > ROLE_SELECTION) {
        why = "field " + f.name + " has a length or role out of range";
        return KVCFG_E_DAMAGED;
      }
      f.maxlen = int(maxlen);
      f.role = int(role);
      // A field whose CDB is not in the list makes the whole load fail instead of being dropped
      // silently.
      bool placed = false;
      for (CdbDef& c : s.cdbs)
        if (c.id == cdb) {
          c.flds.push_back(f);
          placed = true;
        }
      if (!placed) {
        why = "field " + f.name + " belongs to no CDB";
        return KVCFG_E_DAMAGED;
      }
    }
    return 0;
  }
  int add_ac(AcDef& a) override {
    Stmt s(db_, "INSERT INTO kv_ac(task, file, title) VALUES(?, ?, ?)");
    s.bind(1, a.task).bind(2, a.file).bind(3, a.title);
    int r = run(s, "adding an AC");
    // The rowid is kept per connection, so an insert by another process cannot be mistaken for
    // this one. On failure the caller's id stays as it was.
    if (!r) a.id = sqlite3_last_insert_rowid(db_);
    return r;
  }
  int set_ac_title(int64_t ac, const std::string& title) override {
    Stmt s(db_, "UPDATE kv_ac SET title = ? WHERE id = ?");
    s.bind(1, title).bind(2, ac);
    return run(s, "changing an AC's title");
  }
  int add_cdb(CdbDef& c) override {
    Stmt s(db_, "INSERT INTO kv_cdb(ac, name, header) VALUES(?, ?, ?)");
    s.bind(1, c.ac).bind(2, c.name).bind(3, c.header);
    int r = run(s, "adding a CDB");
    if (!r) c.id = sqlite3_last_insert_rowid(db_);
    return r;
  }
  int add_fld(int64_t cdb, FldDef& f) override {
    Stmt s(db_, "INSERT INTO kv_fld(cdb, name, maxlen, role) VALUES(?, ?, ?, ?)");
    s.bind(1, cdb).bind(2, f.name).bind(3, int64_t(f.maxlen)).bind(4, int64_t(f.role));
    int r = run(s, "adding a field");
    if (!r) f.id = sqlite3_last_insert_rowid(db_);
    return r;
  }

  int list_rows(int64_t cdb, const RowFilter& f, std::vector<int64_t>& ids) override {
    // One statement serves all filters: a flag of 0 makes its condition true for every row. With
    // ?2 = 0 and ?4 = 0 all rows of the CDB are listed, whatever ?3 and ?5 hold. Ties in seq are
    // settled by id, as in the in-memory store.
    Stmt q(db_,
           "SELECT id FROM kv_row WHERE cdb = ?1 AND (?2 = 0 OR domain = ?3)"
           " AND (?4 = 0 OR parent = ?5) ORDER BY seq, id");
    q.bind(1, cdb).bind(2, int64_t(f.by_domain)).bind(3, f.domain);
    q.bind(4, int64_t(f.by_parent)).bind(5, f.parent);
    ids.clear();
    for (int r; (r = next(q, "selecting rows")) != 0;) {
      if (r < 0) return r;
      ids.push_back(q.i64(0));
    }
    return 0;
  }
  // The row and its values come from two statements, so they are sure to belong together only if
  // the caller has a transaction open, be it from begin() or begin_read().
  int get_row(int64_t id, RowRec& row, bool& found) override {
    Stmt q(db_, "SELECT cdb, domain, seq, parent FROM kv_row WHERE id = ?");
    q.bind(1, id);
    int r = next(q, "reading a row");
    if (r < 0) return r;
    found = r == 1;
    if (!found) return 0;
    row = RowRec();
    row.id = id;
    row.cdb = q.i64(0);
    row.domain = q.text(1);
    int64_t seq = q.i64(2);
    // RowRec holds 32 bits; without the check, a stored 4294967296 would come back as sequence
    // number 0.
    if (seq < 0 || seq > int64_t(UINT32_MAX)) {
      why = "row " + std::to_string(id) + " has a sequence number out of range";
      return KVCFG_E_DAMAGED;
    }
    row.seq = uint32_t(seq);
    row.parent = q.i64(3);
    Stmt v(db_, "SELECT fld, value FROM kv_val WHERE row = ?");
    v.bind(1, id);
    while ((r = next(v, "reading a row's values")) != 0) {
      if (r < 0) return r;
      row.vals[v.i64(0)] = v.text(1);
    }
    return 0;
  }
  int max_seq(int64_t cdb, int64_t& max) override {
    // MAX over no rows is NULL, which COALESCE turns into -1, below any valid sequence number.
    Stmt q(db_, "SELECT COALESCE(MAX(seq), -1) FROM kv_row WHERE cdb = ?");
    q.bind(1, cdb);
    int r = next(q, "finding the last row");
    if (r < 0) return r;
    max = r == 1 ? q.i64(0) : -1;
    return 0;
  }
  int insert_row(RowRec& row) override {
    Stmt s(db_, "INSERT INTO kv_row(cdb, domain, seq, parent) VALUES(?, ?, ?, ?)");
    s.bind(1, row.cdb).bind(2, row.domain).bind(3, int64_t(row.seq)).bind(4, row.parent);
    int r = run(s, "inserting a row");
    if (r) return r;
    // put_values() needs the new id as the key of the values. The row and its values are separate
    // statements, so the caller must have a transaction open: if a value fails, only a rollback
    // takes the row away again.
    row.id = sqlite3_last_insert_rowid(db_);
    return put_values(row);
  }
  int update_row(const RowRec& row) override {
    Stmt s(db_, "UPDATE kv_row SET domain = ?, seq = ? WHERE id = ?");
    s.bind(1, row.domain).bind(2, int64_t(row.seq)).bind(3, row.id);
    int r = run(s, "updating a row");
    // Only the values in row.vals are written; other stored values of the row stay as they are.
    return r ? r : put_values(row);
  }
  int put_values(const RowRec& row) {
    for (const auto& [f, v] : row.vals) {
      // The key is (row, fld), so the same statement adds a first value or replaces an older one.
      Stmt s(db_, "INSERT OR REPLACE INTO kv_val(row, fld, value) VALUES(?, ?, ?)");
      s.bind(1, row.id).bind(2, f).bind(3, v);
      if (int r = run(s, "writing a value")) return r;
    }
    return 0;
  }
  int delete_row(int64_t id) override {
    // No foreign key links the tables, so the values have to be deleted explicitly. Rows that name
    // this one as their parent are not touched; count_children() tells a caller whether there are
    // some.
    Stmt v(db_, "DELETE FROM kv_val WHERE row = ?");
    v.bind(1, id);
    if (int r = run(v, "deleting a row's values")) return r;
    Stmt s(db_, "DELETE FROM kv_row WHERE id = ?");
    s.bind(1, id);
    return run(s, "deleting a row");
  }
  int count_children(int64_t row, int64_t& n) override {
    Stmt q(db_, "SELECT COUNT(*) FROM kv_row WHERE parent = ?");
    q.bind(1, row);
    int r = next(q, "counting related rows");
    if (r < 0) return r;
    n = r == 1 ? q.i64(0) : 0;
    return 0;
  }

  int count_tags(int64_t& n) override {
    Stmt q(db_, "SELECT COUNT(*) FROM kv_tag");
    int r = next(q, "counting tags");
    if (r < 0) return r;
    n = r == 1 ? q.i64(0) : 0;
    return 0;
  }
  int list_tags(std::vector<int64_t>& ids) override {
    // Follows the rule of the in-memory store: by name regardless of case, then by id.
    Stmt q(db_, "SELECT id FROM kv_tag ORDER BY name COLLATE NOCASE, id");
    ids.clear();
    for (int r; (r = next(q, "listing tags")) != 0;) {
      if (r < 0) return r;
      ids.push_back(q.i64(0));
    }
    return 0;
  }
  // Shared by find_tag() and get_tag(). Their SELECT lists must name the id first and then the
  // five attributes in the order of TagRec::attr, since attribute i is read from column i + 1.
  // When no row matches, t is left unchanged.
  int read_tag(Stmt& q, TagRec& t, bool& found) {
    int r = next(q, "reading a tag");
    if (r < 0) return r;
    found = r == 1;
    if (found) {
      t.id = q.i64(0);
      for (int i = 0; i < kTagAttrs; i++) t.attr[i] = q.text(i + 1);
    }
    return 0;
  }
  int find_tag(const std::string& name, TagRec& t, bool& found) override {
    Stmt q(db_,
           "SELECT id, name, domain, dim, type, descr FROM kv_tag"
           " WHERE name = ? COLLATE NOCASE ORDER BY id LIMIT 1");
    q.bind(1, name);
    return read_tag(q, t, found);
  }
  int get_tag(int64_t id, TagRec& t, bool& found) override {
    Stmt q(db_, "SELECT id, name, domain, dim, type, descr FROM kv_tag WHERE id = ?");
    q.bind(1, id);
    return read_tag(q, t, found);
  }
  int insert_tag(TagRec& t) override {
    // The columns stand in the order of TagRec::attr, which the loop binds to parameters 1 to 5.
    // The unique index on the name refuses a duplicate even if the caller has not looked for one.
    Stmt s(db_, "INSERT INTO kv_tag(name, domain, dim, type, descr) VALUES(?, ?, ?, ?, ?)");
    for (int i = 0; i < kTagAttrs; i++) s.bind(i + 1, t.attr[i]);
    int r = run(s, "adding a tag");
    if (!r) t.id = sqlite3_last_insert_rowid(db_);
    return r;
  }
  int update_tag(const TagRec& t) override {
    Stmt s(db_, "UPDATE kv_tag SET name = ?, domain = ?, dim = ?, type = ?, descr = ? WHERE id = ?");
    for (int i = 0; i < kTagAttrs; i++) s.bind(i + 1, t.attr[i]);
    // The five attributes take parameters 1 to 5, which leaves 6 for the id.
    s.bind(6, t.id);
    return run(s, "updating a tag");
  }
  int delete_tag(int64_t id) override {
    Stmt s(db_, "DELETE FROM kv_tag WHERE id = ?");
    s.bind(1, id);
    return run(s, "deleting a tag");
  }

  int begin() override {
    if (in_txn_) return KVCFG_E_TXN;
    // IMMEDIATE takes the write lock at once. The wait for another writer thus happens here, and a
    // unit that reads first and then writes cannot fail halfway for want of the lock.
    int r = exec("BEGIN IMMEDIATE");
    if (!r) in_txn_ = true;
    return r;
  }
  // A deferred transaction takes no write lock; in WAL mode its reads see one state, fixed at the
  // first read, while another process may go on writing. It shares in_txn_ with begin(), so the
  // two cannot be nested.
  int begin_read() override {
    if (in_txn_) return KVCFG_E_TXN;
    int r = exec("BEGIN DEFERRED");
    if (!r) in_txn_ = true;
    return r;
  }
  // Nothing was written, so a rollback is enough to let go of the read state.
  int end_read() override { return rollback(); }
  int commit() override {
    if (!in_txn_) return KVCFG_E_TXN;
    int r = exec("COMMIT");
    if (r) {
      // A failed COMMIT, for instance on a busy file, can leave the transaction open in SQLite; it
      // is ended here so that the next BEGIN is not refused. The code returned is still that of
      // the COMMIT.
      exec("ROLLBACK");
    }
    in_txn_ = false;
    return r;
  }
  int rollback() override {
    if (!in_txn_) return KVCFG_E_TXN;
    in_txn_ = false;
    return exec("ROLLBACK");
  }

 private:
  // Looks at the file inside the transaction that prepare_file() has opened. `empty` tells whether
  // the file held no objects at all; only then, and only with `create` set, are the tables made.
  // Otherwise the names, the structure and the format mark are checked in turn.
  int check_or_create(bool create, bool& empty) {
    int objects = 0;
    {
      Stmt q(db_, "SELECT type, name FROM sqlite_master");
      for (int r; (r = next(q, "reading the file's tables")) != 0;) {
        if (r < 0) return r;
        std::string name = q.text(1);
        objects++;
        // SQLite itself adds indexes such as sqlite_autoindex_kv_meta_1 for a text primary key;
        // they are accepted by their prefix. Any other unknown name refuses the file.
        if (!known_objects().count(name) && name.rfind("sqlite_autoindex_kv_", 0) != 0) {
          why = "the file holds an object " + name + " of another program";
          return KVCFG_E_DAMAGED;
        }
      }
    }
    empty = objects == 0;
    if (empty && !create) return 0;
    if (empty) {
      for (const char* sql : kCreate)
        if (int r = exec(sql)) return r;
      // The mark is written in the same transaction as the tables, so another process sees either
      // both or an empty file.
      Stmt m(db_, "INSERT INTO kv_meta(key, value) VALUES('format', ?), ('version', ?)");
      m.bind(1, std::string(kFormat)).bind(2, std::string(kVersion));
      return run(m, "marking the file");
    }
    {
      Stmt q(db_, "PRAGMA quick_check");
      int r = next(q, "checking the file");
      if (r < 0) return r;
      // quick_check answers with a single row "ok" when it finds nothing wrong; otherwise the
      // first row describes a problem and goes into `why`.
      if (r == 0 || q.text(0) != "ok") {
        why = "the file is damaged: " + (r ? q.text(0) : std::string("no answer"));
        return KVCFG_E_DAMAGED;
      }
    }
    Stmt q(db_, "SELECT key, value FROM kv_meta");
    std::string format, version;
    for (int r; (r = next(q, "reading the file's mark")) != 0;) {
      if (r < 0) return r;
      if (q.text(0) == "format") format = q.text(1);
      if (q.text(0) == "version") version = q.text(1);
    }
    // Both must match exactly. A missing entry leaves its string empty and fails here too.
    if (format != kFormat || version != kVersion) {
      why = "the file is not a configuration database of this version";
      return KVCFG_E_DAMAGED;
    }
    return 0;
  }

  sqlite3* db_;
  bool in_txn_ = false;
};

}  // namespace

int open_sqlite(const std::string& file, std::unique_ptr<Backend>& out, std::string& why) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking of the connection; instead, every call into the
  // library holds lib_lock().
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    why = std::string("cannot open ") + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite usually hands back a connection even when the open fails; it carries the message and
    // must still be closed. Closing null does nothing.
    sqlite3_close_v2(db);
    return KVCFG_E_STORAGE;
  }
  sqlite3_extended_result_codes(db, 1);
  // Set before the first statement, so that the change of journal mode and the file check also
  // wait for a busy file.
  sqlite3_busy_timeout(db, busy_ms());
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // From here the backend owns db and closes it on the error return below.
  auto b = std::make_unique<SqliteBackend>(db);
  // The journal mode is asked first: a file that is not a database shows here.
  int r = b->exec("PRAGMA journal_mode=WAL");
  if (!r) r = b->prepare_file();
  if (r) {
    why = file + ": " + b->why;
    return r;
  }
  out = std::move(b);
  return 0;
}

int open_backend(const std::string& kvapp, std::unique_ptr<Backend>& out, std::string& why) {
  // A name such as mem:test selects the in-memory store "test" and touches no file.
  if (kvapp.rfind("mem:", 0) == 0) {
    out = open_memory(kvapp.substr(4));
    return 0;
  }
  struct stat st;
  // The Kvapp directory itself must exist already, so a mistyped path does not create a new
  // configuration; only the cnf directory below it is made on demand.
  if (kvapp.empty() || stat(kvapp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "the Kvapp directory \"" + kvapp + "\" does not exist";
    return KVCFG_E_NOKVAPP;
  }
  std::string dir = kvapp + "/cnf";
  // EEXIST is the normal case from the second open on, and also covers another process making the
  // directory at the same moment.
  if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST) {
    why = "cannot make " + dir + ": " + std::strerror(errno);
    return KVCFG_E_STORAGE;
  }
  return open_sqlite(dir + "/cnfstore.db", out, why);
}

}  // namespace kvcfg
