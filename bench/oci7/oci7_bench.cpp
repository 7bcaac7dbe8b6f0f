// oci7_bench.cpp: how much the call interface costs on the historian's hottest path, rows inserted
// with array execution, measured against the database's own fastest way in the same run.
//
//   oci7bench [--rows N] [--batch N] [--dir DIR] [--pg CONNECT | --no-pg]
//
// SQLite: N rows (100 000) through oexn in batches of 100 and one commit, against prepared SQLite
// inserts of the same stored values in one transaction; the ratio is raw time / layer time
// (1.0 = the layer costs nothing). Each side runs five times on fresh files; the best counts.
//
// PostgreSQL: the same rows through oexn in batches of 100 and of 1000, against COPY of the same
// rows (the floor: the fastest way into the server), best of three; the ratio is COPY time / layer
// time. The server is a private cluster started for the run (fsync off, Unix socket), or the one
// that --pg names with a connect text such as "pg:host=/run/postgresql dbname=bench"; the tables
// OCI7BENCH_* are made and dropped there.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "oci7.h"
#include "pgcluster.h"

#include <libpq-fe.h>

namespace {

struct Row {
  unsigned char date[7];
  char text[20];
  char name[33];
  char padded[33];  // the name as a CHAR(32) column stores it
  double value;
  int seq;
};

// The rows of a tag log: a time stamp a second apart, 50 tag names, a value, a sequence number.
std::vector<Row> make_rows(int n) {
  std::vector<Row> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Row &r = rows[static_cast<size_t>(i)];
    unsigned u = unsigned(i);  // unsigned: each part has two digits, as the text's size expects
    unsigned s = u % 60, m = (u / 60) % 60, h = (u / 3600) % 24, d = 1 + (u / 86400) % 28;
    unsigned char b[7] = {120,
                          104,
                          3,
                          static_cast<unsigned char>(d),
                          static_cast<unsigned char>(h + 1),
                          static_cast<unsigned char>(m + 1),
                          static_cast<unsigned char>(s + 1)};
    std::memcpy(r.date, b, 7);
    std::snprintf(r.text, sizeof r.text, "2004-03-%02u %02u:%02u:%02u", d, h, m, s);
    std::snprintf(r.name, sizeof r.name, "PLANT.LINE%02u.TEMP", u % 50);
    std::snprintf(r.padded, sizeof r.padded, "%-32s", r.name);
    r.value = 20.0 + (i % 1000) / 10.0;
    r.seq = i;
  }
  return rows;
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A failure ends the run; main cleans up (files, the private cluster) and reports it.
[[noreturn]] void die(const char *what, OCI_LDA *lda, int rc) {
  char buf[300] = "";
  if (lda) oerhms(lda, static_cast<short>(rc), buf, sizeof buf);
  throw std::runtime_error(std::string(what) + " failed (" + std::to_string(rc) + ") " + buf);
}

const char *kTable = "(LOGTIME DATE, TAGNAME CHAR(32), TAGVALUE FLOAT, SEQNO NUMBER(10))";

// Runs one statement through the call interface (DROP before CREATE may fail: that is fine).
void layer_exec(const std::string &logon, const std::string &sql, bool must) {
  OCI_LDA lda{};
  OCI_CDA cda{};
  int rc = olog(&lda, nullptr, logon.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  if (rc) die("olog", &lda, rc);
  oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1);
  rc = oparse(&cda, sql.c_str(), -1, 0, 2);
  if (!rc) rc = oexec(&cda);
  if (rc && must) die(sql.c_str(), &lda, rc);
  oclose(&cda);
  ologof(&lda);
}

// Inserts the rows through the call interface in batches, one commit at the end.
double layer_insert(const std::string &logon, const char *table, const std::vector<Row> &rows,
                    int batch) {
  OCI_LDA lda{};
  OCI_CDA cda{};
  unsigned char hda[OCI_HDA_SIZE] = {};
  int rc = olog(&lda, hda, logon.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  if (rc) die("olog", &lda, rc);
  if ((rc = oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1))) die("oopen", &lda, rc);
  std::string create = std::string("CREATE TABLE ") + table + " " + kTable;
  if ((rc = oparse(&cda, create.c_str(), -1, 0, 2)) || (rc = oexec(&cda))) die("create", &lda, rc);
  std::string ins = std::string("INSERT INTO ") + table +
                    " (LOGTIME, TAGNAME, TAGVALUE, SEQNO) VALUES (:1, :2, :3, :4)";
  if ((rc = oparse(&cda, ins.c_str(), -1, 0, 2))) die("oparse", &lda, rc);
  // The historian's parameter area: one array per column.
  std::vector<unsigned char> dates(static_cast<size_t>(batch) * 7);
  std::vector<char> names(static_cast<size_t>(batch) * 33);
  std::vector<double> values(static_cast<size_t>(batch));
  std::vector<int> seqs(static_cast<size_t>(batch));
  std::vector<short> ind(static_cast<size_t>(batch), 0);
  obndrn(&cda, 1, dates.data(), 7, OCI_DATE, -1, ind.data(), nullptr, -1, -1);
  obndrn(&cda, 2, names.data(), 33, OCI_STRING, -1, ind.data(), nullptr, -1, -1);
  obndrn(&cda, 3, values.data(), 8, OCI_FLOAT, -1, ind.data(), nullptr, -1, -1);
  obndrn(&cda, 4, seqs.data(), 4, OCI_INTEGER, -1, ind.data(), nullptr, -1, -1);
  double t0 = now();
  for (size_t at = 0; at < rows.size(); at += static_cast<size_t>(batch)) {
    int n = static_cast<int>(std::min(rows.size() - at, static_cast<size_t>(batch)));
    for (int i = 0; i < n; i++) {
      const Row &r = rows[at + static_cast<size_t>(i)];
      std::memcpy(&dates[static_cast<size_t>(i) * 7], r.date, 7);
      std::memcpy(&names[static_cast<size_t>(i) * 33], r.name, 33);
      values[static_cast<size_t>(i)] = r.value;
      seqs[static_cast<size_t>(i)] = r.seq;
    }
    if ((rc = oexn(&cda, n, 0))) die("oexn", &lda, rc);
  }
  if ((rc = ocom(&lda))) die("ocom", &lda, rc);
  double t = now() - t0;
  oclose(&cda);
  ologof(&lda);
  return t;
}

// The same rows with SQLite's own prepared inserts in one transaction, storing the same values
// (dates as text, names blank-padded as CHAR keeps them), so that the ratio is the layer's cost.
double raw_sqlite_insert(const std::string &path, const char *table, const std::vector<Row> &rows) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite3_open", nullptr, 0);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  std::string create = std::string("CREATE TABLE ") + table + " " + kTable;
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  std::string ins = std::string("INSERT INTO ") + table +
                    " (LOGTIME, TAGNAME, TAGVALUE, SEQNO) VALUES (?1, ?2, ?3, ?4)";
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, ins.c_str(), -1, &s, nullptr) != SQLITE_OK)
    die("sqlite3_prepare", nullptr, 0);
  double t0 = now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const Row &r : rows) {
    sqlite3_bind_text(s, 1, r.text, 19, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, r.padded, 32, SQLITE_STATIC);
    sqlite3_bind_double(s, 3, r.value);
    sqlite3_bind_int(s, 4, r.seq);
    if (sqlite3_step(s) != SQLITE_DONE) die("sqlite3_step", nullptr, 0);
    sqlite3_reset(s);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double t = now() - t0;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return t;
}

// The same rows with COPY into a table made by the layer (so with the same column types).
double pg_copy(const std::string &logon, const std::string &conninfo, const char *table,
               const std::vector<Row> &rows) {
  layer_exec(logon, std::string("DROP TABLE ") + table, false);
  layer_exec(logon, std::string("CREATE TABLE ") + table + " " + kTable, true);
  PGconn *c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::string why = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(why);
  }
  std::string text;
  text.reserve(rows.size() * 64);
  for (const Row &r : rows) {
    char line[128];
    std::snprintf(line, sizeof line, "%s\t%s\t%.17g\t%d\n", r.text, r.name, r.value, r.seq);
    text += line;
  }
  double t0 = now();
  PGresult *res = PQexec(c, (std::string("COPY ") + table + " FROM STDIN").c_str());
  if (PQresultStatus(res) != PGRES_COPY_IN) die("COPY", nullptr, 0);
  PQclear(res);
  for (size_t at = 0; at < text.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, text.size() - at);
    if (PQputCopyData(c, text.data() + at, static_cast<int>(n)) != 1)
      die("PQputCopyData", nullptr, 0);
  }
  PQputCopyEnd(c, nullptr);
  res = PQgetResult(c);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    std::string why = std::string("COPY: ") + PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(c);
    throw std::runtime_error(why);
  }
  PQclear(res);
  double t = now() - t0;
  PQfinish(c);
  return t;
}

void pg_bench(const std::string &logon, const std::string &conninfo, const std::vector<Row> &rows) {
  const int kRounds = 3;
  double b100 = 1e30, b1000 = 1e30, copy = 1e30;
  for (int round = 0; round < kRounds; round++) {
    layer_exec(logon, "DROP TABLE OCI7BENCH_100", false);
    b100 = std::min(b100, layer_insert(logon, "OCI7BENCH_100", rows, 100));
    layer_exec(logon, "DROP TABLE OCI7BENCH_1000", false);
    b1000 = std::min(b1000, layer_insert(logon, "OCI7BENCH_1000", rows, 1000));
    copy = std::min(copy, pg_copy(logon, conninfo, "OCI7BENCH_COPY", rows));
  }
  for (const char *t : {"OCI7BENCH_100", "OCI7BENCH_1000", "OCI7BENCH_COPY"})
    layer_exec(logon, std::string("DROP TABLE ") + t, false);
  double n = static_cast<double>(rows.size());
  std::printf("pg      oexn x100       %8.3f s  %9.0f rows/s\n", b100, n / b100);
  std::printf("pg      oexn x1000      %8.3f s  %9.0f rows/s\n", b1000, n / b1000);
  std::printf("pg      COPY            %8.3f s  %9.0f rows/s\n", copy, n / copy);
  std::printf("pg      ratio COPY/oexn x100 = %.2f, COPY/oexn x1000 = %.2f\n", copy / b100,
              copy / b1000);
}

}  // namespace

int main(int argc, char **argv) {
  int nrows = 100000, batch = 100;
  std::string dir, pg;
  bool no_pg = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc)
      nrows = std::atoi(argv[++i]);
    else if (a == "--batch" && i + 1 < argc)
      batch = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--pg" && i + 1 < argc)
      pg = argv[++i];
    else if (a == "--no-pg")
      no_pg = true;
    else {
      std::fprintf(
          stderr, "usage: oci7bench [--rows N] [--batch N] [--dir DIR] [--pg CONNECT | --no-pg]\n");
      return 2;
    }
  }
  if (nrows < 1 || batch < 1 || batch > 32767) {
    std::fprintf(stderr, "oci7bench: rows and batch must be positive (batch at most 32767)\n");
    return 2;
  }
  bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/oci7bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::fprintf(stderr, "oci7bench: cannot make a directory under /tmp\n");
      return 1;
    }
    dir = tmpl;
  }
  std::vector<Row> rows = make_rows(nrows);
  std::printf("oci7bench: %d rows, batches of %d\n", nrows, batch);
  int status = 0;
  const int kRounds = 5;
  try {
    // SQLite: best of five rounds each, alternating, each round on fresh files.
    double best_layer = 1e30, best_raw = 1e30;
    for (int round = 0; round < kRounds; round++) {
      std::string layer_db = dir + "/layer" + std::to_string(round) + ".db";
      std::string raw_db = dir + "/raw" + std::to_string(round) + ".db";
      best_layer =
          std::min(best_layer, layer_insert("bench/bench@" + layer_db, "BENCH", rows, batch));
      best_raw = std::min(best_raw, raw_sqlite_insert(raw_db, "BENCH", rows));
    }
    std::printf("sqlite  oexn x%-5d  %8.3f s  %9.0f rows/s\n", batch, best_layer,
                nrows / best_layer);
    std::printf("sqlite  raw prepared %8.3f s  %9.0f rows/s\n", best_raw, nrows / best_raw);
    std::printf("sqlite  ratio raw/oexn = %.2f (target at least 0.70)\n", best_raw / best_layer);

    if (!no_pg) {
      std::unique_ptr<kvpg::Cluster> cluster;
      std::string conninfo;
      if (pg.empty()) {
        cluster = std::make_unique<kvpg::Cluster>();
        conninfo = cluster->conninfo("postgres");
        std::printf("pg      private cluster in %s (fsync off, Unix socket)\n",
                    cluster->socket_dir().c_str());
      } else {
        conninfo = pg.compare(0, 3, "pg:") == 0 ? pg.substr(3) : pg;
      }
      pg_bench("/@pg:" + conninfo, conninfo, rows);
    }
  } catch (const std::exception &ex) {
    std::fprintf(stderr, "oci7bench: %s\n", ex.what());
    status = 1;
  }

  if (own_dir) {
    for (int round = 0; round < kRounds; round++)
      for (const char *suffix : {"", "-wal", "-shm"}) {
        unlink((dir + "/layer" + std::to_string(round) + ".db" + suffix).c_str());
        unlink((dir + "/raw" + std::to_string(round) + ".db" + suffix).c_str());
      }
    rmdir(dir.c_str());
  }
  return status;
}
