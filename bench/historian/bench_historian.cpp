// bench_historian: rows per second inserted through the whole road of a historian client, the
// client library, the kernel's mailboxes, Rowvault and its database layer into SQLite, in batches
// of 1, 100 and 1000 rows; and, in the same run as the floor, the same rows with SQLite's own
// prepared inserts in one transaction. Prints each rate and its ratio to the floor (a ratio above 1:
// the database layer's array execution beats SQLite's row-at-a-time prepared inserts).
//
//   bench_historian [--rows N] [--rowvault PATH] [--keep]
//
// N rows (20 000) per batch size, committed once at the end of each run, into a fresh table of
// its own; each side runs three times and its best run counts. Rowvault runs as a process of its own on a kernel application made for the run (and
// removed afterwards) in a temporary Kvapp directory; --keep leaves the directory for a look at
// the daily log.
//
// Then the same N single-row inserts (one EXEC per row, each waited for) from 1, 4 and 16 client
// processes at once, N/clients rows each, into one table: the aggregate rows per second of each
// run, printed beside the single client's. Each client is this program again (--client), a
// kernel task of its own with its own reply mailbox.
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stop.h"
#include "ctgen.h"
#include "histkit.h"
#include "hsclient.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Data types of the bench application.
enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL };
uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
const uint32_t kHistMbx = tag(T_MBX, 0), kReplyMbx = tag(T_MBX, 1), kMinute = tag(T_CTRL, 0);
const uint32_t kStatus = tag(T_STAT, 0), kMsg = tag(T_TEXT, 0);

constexpr int kMaxClients = 16;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A failure ends the run through main, so that the application and the directory are removed.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

struct Row {
  char name[33];
  double value;
  int32_t seq;
};

std::vector<Row> make_rows(int n)
{
  std::vector<Row> rows(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    Row& r = rows[size_t(i)];
    std::snprintf(r.name, sizeof r.name, "PLANT.LINE%02d.TEMP", i % 50);
    r.value = 20.0 + (i % 1000) / 10.0;
    r.seq = i;
  }
  return rows;
}

constexpr int kRuns = 3;  // each side's best run counts
constexpr const char* kColumns = "(TAGNAME VARCHAR(32), TAGVALUE FLOAT, SEQNO INTEGER)";

// The floor: SQLite's prepared inserts of the same values in one transaction, WAL as the
// database layer runs it; like the road, each run goes into a fresh table of a file that stays
// open. Seconds of the best run.
double raw_sqlite(const std::string& path, const std::vector<Row>& rows)
{
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    die("cannot open " + path);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  double best = 1e30;
  for (int run = 0; run < kRuns; run++) {
    std::string table = "RAW" + std::to_string(run);
    sqlite3_exec(db, ("CREATE TABLE " + table + " " + kColumns).c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string ins = "INSERT INTO " + table + " (TAGNAME, TAGVALUE, SEQNO) VALUES (?1, ?2, ?3)";
    if (sqlite3_prepare_v2(db, ins.c_str(), -1, &s, nullptr) != SQLITE_OK)
      die("sqlite3_prepare");
    auto t0 = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const Row& r : rows) {
      sqlite3_bind_text(s, 1, r.name, -1, SQLITE_STATIC);
      sqlite3_bind_double(s, 2, r.value);
      sqlite3_bind_int(s, 3, r.seq);
      if (sqlite3_step(s) != SQLITE_DONE)
        die("sqlite3_step");
      sqlite3_reset(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    best = std::min(best, seconds_since(t0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return best;
}

// The kernel application, the Kvapp directory and Rowvault, removed again at the end.
struct Bench {
  std::string name = "BH" + std::to_string(getpid());
  std::string dir;
  int slot = -1;
  pid_t rowvault = -1;
  int16_t task = -1;
  bool keep = false;

  void create()
  {
    char tmpl[] = "/tmp/bench-historian-XXXXXX";
    if (!mkdtemp(tmpl))
      die("cannot make a temporary directory");
    dir = tmpl;
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 120, 0},
                                {"MBX", KV_MAILBOX, 2 + kMaxClients, 0, 0}, {"CTRL", KV_ANALOG, 4, 0, 0}});
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    std::string err;
    slot = kva_create(d, &err);
    if (slot < 0)
      die("cannot create the kernel application: " + err);

    histkit::write_global_objects(dir + "/d1/ct/global.ct", {{10u, kHistMbx}, {11u, kMinute}});
    std::string db = dir + "/hist.db";
    if (db.size() >= 136)
      die("the temporary directory's name is too long");
    histkit::Alias alias = histkit::sqlite_alias("HIST", db, "bench");
    alias.pwd = "bench";
    histkit::write_historian_config(dir + "/d1/ct/ro7hist.ct", {alias}, {kHistMbx});
    std::ofstream(dir + "/kvhst.ini") << "[ROWVAULT]\n";
  }

  void start(const std::string& bin)
  {
    // The task entry is defined from a child: the application calls detach their caller.
    pid_t p = fork();
    if (p == 0) {
      std::string err;
      _exit(kva_define_task(name, "U1", "D1", "ROWVAULT", "", kStatus, kMsg, &err) < 0 ? 1 : 0);
    }
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      die("cannot define the ROWVAULT task");
    task = int16_t(kv_register_task_in("BENCH", "historian bench", name.c_str(), "D1", "U1"));
    if (task < 0)
      die("cannot register the bench task");
    rowvault = fork();
    if (rowvault == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      kvkit::apply_env(kvkit::task_env(name, dir, "U1", "D1", KV_HOME_DIR));
      execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      uint32_t t = kStatus;
      if (kv_read(task, &t, 1, &v) == 0 && v.i == 1)
        break;
      if (Clock::now() > end || waitpid(rowvault, &st, WNOHANG) == rowvault)
        die("Rowvault did not start (" + bin + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Bench()
  {
    bench_stop_task(task, "ROWVAULT", rowvault);
    if (task >= 0)
      kv_exit_task(task);
    if (slot >= 0)
      kvkit::scrub(name, slot);
    if (!dir.empty() && !keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

// N rows through the road in batches of `batch`, into a table of its own; seconds.
double through_rowvault(HS_SESSION* s, int batch, int run, const std::vector<Row>& rows)
{
  std::string table = "ROAD" + std::to_string(batch) + "_" + std::to_string(run);
  HS_STMT* ddl = hs_prepare(s, ("CREATE TABLE " + table + " " + kColumns).c_str(), nullptr, nullptr);
  if (!ddl || hs_execute(ddl, HS_WAIT) != 0)
    die(std::string("CREATE TABLE: ") + hs_get_errtext());
  hs_close_stmt(ddl, HS_WAIT);

  HS_DA* par = hs_da_new(3);
  HS_COLDESC cols[3] = {{3, 33, 50, 32}, {2, 8, 0, 0}, {4, 4, 0, 0}};
  for (int i = 0; i < 3; i++) {
    par->col[i].type = cols[i].type;
    par->col[i].length = cols[i].length;
    par->col[i].code = cols[i].code;
    par->col[i].fourth = cols[i].fourth;
  }
  if (hs_da_alloc_rows(par, batch) != 0)
    die("out of memory");
  std::string ins = "INSERT INTO " + table + " (TAGNAME, TAGVALUE, SEQNO) VALUES (?, ?, ?)";
  HS_STMT* st = hs_prepare(s, ins.c_str(), par, nullptr);
  if (!st)
    die(std::string("PREP: ") + hs_get_errtext());

  auto t0 = Clock::now();
  for (size_t first = 0; first < rows.size(); first += size_t(batch)) {
    int n = int(std::min(rows.size() - first, size_t(batch)));
    for (int i = 0; i < n; i++) {
      const Row& r = rows[first + size_t(i)];
      std::memcpy(par->col[0].data + i * 33, r.name, 33);
      std::memcpy(par->col[1].data + i * 8, &r.value, 8);
      std::memcpy(par->col[2].data + i * 4, &r.seq, 4);
      par->col[0].ind[i] = par->col[1].ind[i] = par->col[2].ind[i] = 0;
    }
    par->used = int16_t(n);
    if (hs_execute(st, HS_WAIT) != 0)
      die(std::string("EXEC: ") + hs_get_errtext());
  }
  if (hs_commit(s, HS_WAIT) != 0)
    die(std::string("COMM: ") + hs_get_errtext());
  double t = seconds_since(t0);
  hs_close_stmt(st, HS_WAIT);
  hs_da_free_data(par);
  hs_da_free(par);
  return t;
}

// One client process of the multi-client run: opens its own session, prepares the insert,
// reports ready on fd `ready`, waits until fd `go` closes, inserts its rows one EXEC each and
// commits. Exit code 0 when every row went in.
int client_main(int index, int first, int nrows, const std::string& table, int ready, int go)
{
  const std::vector<Row> rows = make_rows(first + nrows);
  char name[16];
  std::snprintf(name, sizeof name, "BCLI%02d", index);
  int16_t task = int16_t(kv_register_task(name, "historian bench client"));
  if (task < 0)
    return 3;
  hs_set_wait_limit(60);
  HS_SESSION* s = hs_open(task, tag(T_MBX, 2 + index), kHistMbx, "HIST", "WRITER");
  if (!s) {
    kv_exit_task(task);
    return 4;
  }
  HS_DA* par = hs_da_new(3);
  HS_COLDESC cols[3] = {{3, 33, 50, 32}, {2, 8, 0, 0}, {4, 4, 0, 0}};
  for (int i = 0; i < 3; i++) {
    par->col[i].type = cols[i].type;
    par->col[i].length = cols[i].length;
    par->col[i].code = cols[i].code;
    par->col[i].fourth = cols[i].fourth;
  }
  int rc = 0;
  HS_STMT* st = nullptr;
  if (hs_da_alloc_rows(par, 1) != 0)
    rc = 5;
  std::string ins = "INSERT INTO " + table + " (TAGNAME, TAGVALUE, SEQNO) VALUES (?, ?, ?)";
  if (rc == 0 && !(st = hs_prepare(s, ins.c_str(), par, nullptr)))
    rc = 6;
  char c = 'r';
  if (write(ready, &c, 1) != 1)
    rc = 7;
  while (read(go, &c, 1) > 0) {
  }
  for (int i = first; rc == 0 && i < first + nrows; i++) {
    const Row& r = rows[size_t(i)];
    std::memcpy(par->col[0].data, r.name, 33);
    std::memcpy(par->col[1].data, &r.value, 8);
    std::memcpy(par->col[2].data, &r.seq, 4);
    par->col[0].ind[0] = par->col[1].ind[0] = par->col[2].ind[0] = 0;
    par->used = 1;
    if (hs_execute(st, HS_WAIT) != 0)
      rc = 8;
  }
  if (rc == 0 && hs_commit(s, HS_WAIT) != 0)
    rc = 9;
  if (st)
    hs_close_stmt(st, HS_WAIT);
  hs_close(s);
  hs_da_free_data(par);
  hs_da_free(par);
  kv_exit_task(task);
  return rc;
}

// N rows from `clients` processes at once into a fresh table; seconds from the go to the last
// client's end.
double multi_clients(Bench& b, HS_SESSION* s, int clients, int run, int nrows)
{
  std::string table = "MULTI" + std::to_string(clients) + "_" + std::to_string(run);
  HS_STMT* ddl = hs_prepare(s, ("CREATE TABLE " + table + " " + kColumns).c_str(), nullptr, nullptr);
  if (!ddl || hs_execute(ddl, HS_WAIT) != 0)
    die(std::string("CREATE TABLE: ") + hs_get_errtext());
  hs_close_stmt(ddl, HS_WAIT);
  hs_commit(s, HS_WAIT);
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0)
    die("pipe");
  std::vector<pid_t> pids;
  std::string self = "/proc/self/exe";
  char exe[4096];
  ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
  if (n <= 0)
    die("cannot find this program");
  exe[n] = 0;
  int per = nrows / clients;
  for (int k = 0; k < clients; k++) {
    int first = k * per, count = k + 1 == clients ? nrows - first : per;
    pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      close(go[1]);
      kvkit::apply_env(kvkit::task_env(b.name, b.dir, "U1", "D1", KV_HOME_DIR));
      std::vector<std::string> a = {exe, "--client", std::to_string(k), std::to_string(first), std::to_string(count), table,
                                    std::to_string(ready[1]), std::to_string(go[0])};
      std::vector<char*> argv;
      for (std::string& x : a)
        argv.push_back(x.data());
      argv.push_back(nullptr);
      execv(exe, argv.data());
      _exit(127);
    }
    if (p < 0)
      die("fork");
    pids.push_back(p);
  }
  close(ready[1]);
  close(go[0]);
  int got = 0;
  char c;
  while (got < clients && read(ready[0], &c, 1) == 1)
    got++;
  close(ready[0]);
  auto t0 = Clock::now();
  close(go[1]);
  int bad = 0;
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      bad = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  double t = seconds_since(t0);
  if (got < clients || bad != 0)
    die("a client of the " + std::to_string(clients) + "-client run failed (" + std::to_string(bad) + ")");
  return t;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc == 8 && std::string(argv[1]) == "--client")
    return client_main(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], std::atoi(argv[6]),
                       std::atoi(argv[7]));
  int nrows = 20000;
  std::string bin = ROWVAULT_BIN;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc)
      nrows = std::atoi(argv[++i]);
    else if (a == "--rowvault" && i + 1 < argc)
      bin = argv[++i];
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr, "usage: bench_historian [--rows N] [--rowvault PATH] [--keep]\n");
      return 2;
    }
  }
  if (nrows < 1 || nrows > 10000000) {
    std::fprintf(stderr, "bench_historian: --rows must be 1 to 10000000\n");
    return 2;
  }
  std::vector<Row> rows = make_rows(nrows);
  try {
    Bench b;
    b.keep = keep;
    b.create();
    double raw = raw_sqlite(b.dir + "/raw.db", rows);
    b.start(bin);
    hs_set_wait_limit(60);
    HS_SESSION* s = hs_open(b.task, kReplyMbx, kHistMbx, "HIST", "WRITER");
    if (!s)
      die(std::string("OPEN: ") + hs_get_errtext());

    std::printf("%d rows per run; SQLite raw prepared inserts in one transaction: %10.0f rows/s\n", nrows, nrows / raw);
    double ratio100 = 0;
    for (int batch : {1, 100, 1000}) {
      double t = 1e30;
      for (int run = 0; run < kRuns; run++)
        t = std::min(t, through_rowvault(s, batch, run, rows));
      double ratio = raw / t;
      if (batch == 100)
        ratio100 = ratio;
      std::printf("through Rowvault, batches of %4d rows:                   %10.0f rows/s  ratio to raw %.3f\n", batch,
                  nrows / t, ratio);
    }
    std::printf("batches of 100: %.3f of raw SQLite (target at least 0.25)%s\n", ratio100,
                ratio100 >= 0.25 ? "" : "  BELOW TARGET");

    // Many clients at once, single-row inserts: the aggregate against the single client's.
    double one = 0;
    bool ok16 = false;
    for (int clients : {1, 4, 16}) {
      double t = 1e30;
      for (int run = 0; run < kRuns; run++)
        t = std::min(t, multi_clients(b, s, clients, run, nrows));
      double rate = nrows / t;
      if (clients == 1)
        one = rate;
      if (clients == 16)
        ok16 = rate >= one;
      std::printf("%2d client processes, single-row inserts, aggregate:      %10.0f rows/s  (1 client: %.0f rows/s, %.2fx)\n",
                  clients, rate, one, rate / one);
    }
    std::printf("16 clients: %s the single client's aggregate rows per second\n", ok16 ? "at least" : "BELOW");
    hs_close(s);
    if (keep)
      std::printf("Kvapp kept in %s\n", b.dir.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_historian: %s\n", e.what());
    return 1;
  }
  return 0;
}
