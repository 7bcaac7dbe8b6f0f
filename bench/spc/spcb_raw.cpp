// spcb_raw.cpp: the floors' way to the database: the call layer (platform/oci7) as the historian
// uses it, on the plant's own database: statements without binds, one number, the rows of a query
// fetched in arrays, and rows inserted with one array execute per table.
#include <cstring>

#include "bench_spc.h"

namespace spcb {

namespace {

// SQL runs here in the fixed order of the call layer: open a cursor, parse, bind or define,
// execute, fetch. Db's methods and select_rows open a cursor for each call, while an Inserter
// keeps one parsed statement for its whole life, so its Db must outlive it. Rows are held by
// column, and a type letter 'i' means a 4-byte integer, any other an 8-byte double, for reading
// and inserting alike. Inserting does not commit; the caller does that through commit().
constexpr int FETCH_ROWS = 500;

std::string failed(Db& db, const std::string& what, int rc) { return what + " (" + std::to_string(rc) + "): " + db.text(rc); }

// A cursor closed at the end of the scope.
struct Cursor {
  OCI_CDA cda{};
  bool open = false;
  explicit Cursor(Db& db) {
    if (oopen(&cda, db.lda(), nullptr, -1, -1, nullptr, -1) != 0) die(failed(db, "oopen", cda.rc));
    open = true;
  }
  ~Cursor() {
    if (open) oclose(&cda);
  }
};

}  // namespace

Db::Db(const std::string& logon) {
  if (olog(&lda_, nullptr, logon.c_str(), -1, nullptr, -1, nullptr, -1, 0) != 0) {
    std::string why = text(lda_.rc);
    die("the call layer cannot log on: " + why);
  }
}

Db::~Db() { ologof(&lda_); }

std::string Db::text(int rc) {
  char b[512] = "";
  oerhms(&lda_, short(rc), b, sizeof b);
  return b;
}

void Db::exec(const std::string& sql) {
  Cursor c(*this);
  if (oparse(&c.cda, sql.c_str(), -1, 0, 2) != 0) die(failed(*this, "oparse " + sql, c.cda.rc));
  int rc = oexec(&c.cda);
  // No data is no failure here: CREATE TABLE ... AS SELECT ... WHERE 1 = 0 selects no rows on
  // purpose.
  if (rc != 0 && rc != OCI_E_NODATA) die(failed(*this, "oexec " + sql, rc));
}

void Db::commit() {
  if (ocom(&lda_) != 0) die(failed(*this, "ocom", lda_.rc));
}

// -1 stands for both no row and NULL, such as MAX over an empty table, so it suits only queries
// whose values are not negative. Fractions are cut off: 2.7 gives 2.
long Db::number(const std::string& sql) {
  Cursor c(*this);
  double v = -1;
  short ind = 0;
  if (oparse(&c.cda, sql.c_str(), -1, 0, 2) != 0) die(failed(*this, "oparse " + sql, c.cda.rc));
  if (odefin(&c.cda, 1, &v, 8, OCI_FLOAT, -1, &ind, nullptr, -1, -1, nullptr, nullptr) != 0)
    die(failed(*this, "odefin", c.cda.rc));
  if (oexec(&c.cda) != 0) die(failed(*this, "oexec " + sql, c.cda.rc));
  int rc = ofetch(&c.cda);
  if (rc == OCI_E_NODATA || ind != 0) return -1;
  if (rc != 0) die(failed(*this, "ofetch " + sql, rc));
  return long(v);
}

Rows select_rows(Db& db, const std::string& sql, const std::string& types, const std::vector<int32_t>& binds) {
  Cursor c(db);
  if (oparse(&c.cda, sql.c_str(), -1, 0, 2) != 0) die(failed(db, "oparse " + sql, c.cda.rc));
  // obndrn keeps the addresses of these elements until oexec, so the vector must not be resized or
  // go away before then.
  std::vector<int32_t> b = binds;
  for (size_t i = 0; i < b.size(); i++)
    if (obndrn(&c.cda, int(i + 1), &b[i], 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1) != 0)
      die(failed(db, "obndrn", c.cda.rc));
  const size_t n = types.size();
  std::vector<std::vector<int32_t>> ib(n);
  std::vector<std::vector<double>> fb(n);
  // odefin is given the addresses of these arrays and every ofen writes into them, so they keep
  // their size until the last fetch.
  std::vector<std::vector<short>> ind(n, std::vector<short>(FETCH_ROWS));
  for (size_t j = 0; j < n; j++) {
    int rc;
    if (types[j] == 'i') {
      ib[j].resize(FETCH_ROWS);
      rc = odefin(&c.cda, int(j + 1), ib[j].data(), 4, OCI_INTEGER, -1, ind[j].data(), nullptr, -1, -1, nullptr, nullptr);
    } else {
      fb[j].resize(FETCH_ROWS);
      rc = odefin(&c.cda, int(j + 1), fb[j].data(), 8, OCI_FLOAT, -1, ind[j].data(), nullptr, -1, -1, nullptr, nullptr);
    }
    if (rc != 0) die(failed(db, "odefin", c.cda.rc));
  }
  if (oexec(&c.cda) != 0) die(failed(db, "oexec " + sql, c.cda.rc));
  Rows r;
  r.types = types;
  r.ints.resize(n);
  r.dbls.resize(n);
  uint32_t had = 0;
  for (;;) {
    int rc = ofen(&c.cda, FETCH_ROWS);
    // rpc counts all rows since the execute. With 1200 rows it reads 500, 1000 and 1200, so the
    // batches are 500, 500 and 200.
    const size_t got = c.cda.rpc - had;
    had = c.cda.rpc;
    for (size_t j = 0; j < n; j++) {
      // A NULL column reads as 0 (the history's NULL limits are not used by the floors).
      for (size_t k = 0; k < got; k++) {
        if (types[j] == 'i') r.ints[j].push_back(ind[j][k] ? 0 : ib[j][k]);
        else r.dbls[j].push_back(ind[j][k] ? 0.0 : fb[j][k]);
      }
    }
    r.count += got;
    // The last, partly filled batch arrives together with this code, which is why the rows are
    // stored before it is tested.
    if (rc == OCI_E_NODATA) break;
    if (rc != 0 && rc != OCI_E_NULLFETCH) die(failed(db, "ofen " + sql, rc));
  }
  return r;
}

Inserter::Inserter(Db& db, const std::string& table, const std::vector<std::string>& cols, const std::string& types)
    : db_(db), types_(types) {
  if (oopen(&cda_, db.lda(), nullptr, -1, -1, nullptr, -1) != 0) die(failed(db, "oopen", cda_.rc));
  // For columns A and B of table T this makes INSERT INTO T (A, B) VALUES (:1, :2); the bind
  // numbers follow the order of types.
  std::string sql = "INSERT INTO " + table + " (", vals;
  for (size_t j = 0; j < cols.size(); j++) {
    sql += (j ? ", " : "") + cols[j];
    vals += (j ? ", :" : ":") + std::to_string(j + 1);
  }
  sql += ") VALUES (" + vals + ")";
  if (oparse(&cda_, sql.c_str(), -1, 0, 2) != 0) die(failed(db, "oparse " + sql, cda_.rc));
  ints_.resize(types.size());
  dbls_.resize(types.size());
}

Inserter::~Inserter() { oclose(&cda_); }

void Inserter::bind(size_t n) {
  // The arrays only grow. After 5 rows, an insert of 3 uses the same binding; 8 rows resize the
  // arrays, which can move them, so every column is bound again.
  if (n <= bound_) return;
  for (size_t j = 0; j < types_.size(); j++) {
    int rc;
    if (types_[j] == 'i') {
      ints_[j].resize(n);
      rc = obndrn(&cda_, int(j + 1), ints_[j].data(), 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1);
    } else {
      dbls_[j].resize(n);
      rc = obndrn(&cda_, int(j + 1), dbls_[j].data(), 8, OCI_FLOAT, -1, nullptr, nullptr, -1, -1);
    }
    if (rc != 0) die(failed(db_, "obndrn", cda_.rc));
  }
  bound_ = n;
}

// Takes rows from up to but not including to. An empty range does nothing, as when a transaction
// has no rows in this table. The columns of r must have the types given to the constructor.
void Inserter::insert(const Rows& r, size_t from, size_t to) {
  if (to <= from) return;
  const size_t n = to - from;
  bind(n);
  for (size_t j = 0; j < types_.size(); j++) {
    if (types_[j] == 'i') std::memcpy(ints_[j].data(), r.ints[j].data() + from, n * 4);
    else std::memcpy(dbls_[j].data(), r.dbls[j].data() + from, n * 8);
  }
  // n limits the execute to the rows just copied, as larger arrays still hold older rows behind
  // them.
  if (oexn(&cda_, int(n), 0) != 0) die(failed(db_, "oexn", cda_.rc));
}

}  // namespace spcb
