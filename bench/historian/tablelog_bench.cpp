// tablelog_bench: the database logger's road from a trigger tag to a committed row: a bench task
// changes Tablelog's trigger tag, Tablelog reads the column tags, logs the row through the
// historian client, the kernel's mailboxes and Rowvault into SQLite and commits. Measures
//   - trigger-to-commit latency: one trigger at a time, the time until the row can be read from
//     the database file (median, 95th percentile, worst), after one row that opens the session
//     and prepares the statement;
//   - rows per second: triggers back to back (each one waits only until Tablelog has taken the
//     change), until the last row is committed.
// Each with and without -E. The rows per second are printed beside a floor measured in the same
// run: the same rows inserted one per commit straight through the database layer (platform/oci7)
// into an SQLite file with the same settings, the road's own pace of one row per dispatch.
//
//   tablelog_bench [--rows N] [--latency N] [--keep]
//
// Rowvault and Tablelog run as processes of their own on a kernel application made for the run
// (and removed afterwards) in a temporary Kvapp directory; --keep leaves the directory.
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stop.h"
#include "ctgen.h"
#include "histkit.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "oci7.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL, T_DIG, T_LNG };
uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
using histkit::NOTAG;
const uint32_t kHistMbx = tag(T_MBX, 0), kReplyMbx = tag(T_MBX, 1), kMinute = tag(T_CTRL, 0);
const uint32_t kRvStatus = tag(T_STAT, 0), kRvMsg = tag(T_TEXT, 0), kTlStatus = tag(T_STAT, 1), kTlMsg = tag(T_TEXT, 1);
const uint32_t kTrigger = tag(T_LNG, 0), kValue = tag(T_LNG, 1);

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Reads the row count of the log table; -1 while the file or table is not there.
struct Counter {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  explicit Counter(const std::string& path)
  {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      die("cannot open " + path);
    sqlite3_busy_timeout(db, 1000);
  }
  ~Counter()
  {
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  long rows()
  {
    if (!st && sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM BENCHLOG", -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
      return -1;
    }
    long n = -1;
    if (sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return n;
  }
};

pid_t spawn(const std::string& bin, const std::vector<std::string>& args, const std::string& name, const std::string& dir)
{
  pid_t p = fork();
  if (p == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    kvkit::apply_env(kvkit::task_env(name, dir, "U1", "D1", KV_HOME_DIR));
    std::vector<char*> av{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args)
      av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(bin.c_str(), av.data());
    _exit(127);
  }
  return p;
}

// One run: a fresh Kvapp, kernel application, Rowvault and Tablelog with the given options.
struct Run {
  std::string name;
  std::string dir;
  int slot = -1;
  int16_t task = -1;
  pid_t rowvault = -1, tablelog = -1;
  bool keep = false;

  Run(int n, const std::vector<std::string>& tl_args, bool keep_dir) : keep(keep_dir)
  {
    name = "TB" + std::to_string(getpid() % 100000) + "_" + std::to_string(n);
    char tmpl[] = "/tmp/bench-tablelog-XXXXXX";
    if (!mkdtemp(tmpl))
      die("cannot make a temporary directory");
    dir = tmpl;
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 120, 0},
                                {"MBX", KV_MAILBOX, 4, 0, 0}, {"CTRL", KV_ANALOG, 4, 0, 0},
                                {"DIG", KV_DIGITAL, 4, 0, 0}, {"LNG", KV_LONG, 4, 0, 0}});
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    std::string err;
    slot = kva_create(d, &err);
    if (slot < 0)
      die("cannot create the kernel application: " + err);
    histkit::write_global_objects(dir + "/d1/ct/global.ct",
                                  {{10u, kHistMbx}, {11u, kMinute}, {46u, kReplyMbx}, {24u, tag(T_LNG, 2)}});
    histkit::write_historian_config(dir + "/d1/ct/ro7hist.ct", {histkit::sqlite_alias("HIST", db(), "bench")},
                                    {kHistMbx});
    // The log table: the trigger's value, a value tag and the time tag, on every change of the
    // (long) trigger.
    histkit::Job j;
    j.ct_name = "BENCH";
    j.log_trig = kTrigger;
    j.hist = kHistMbx;
    j.table = "BENCHLOG";
    j.job = "BENCH";
    j.cols = {{kTrigger, "N"}, {kValue, "VAL"}, {NOTAG, "STAMP", 0, 0, 1}};
    histkit::write_jobs(dir + "/d1/ct/tablelog.ct", {j});
    {
      sqlite3* h = nullptr;
      if (sqlite3_open(db().c_str(), &h) != SQLITE_OK ||
          sqlite3_exec(h, "PRAGMA journal_mode=WAL; CREATE TABLE BENCHLOG (N INTEGER, VAL INTEGER, STAMP INTEGER)",
                       nullptr, nullptr, nullptr) != SQLITE_OK)
        die("cannot create the log table");
      sqlite3_close(h);
    }

    pid_t p = fork();
    if (p == 0) {
      std::string e;
      bool ok = kva_define_task(name, "U1", "D1", "ROWVAULT", "", kRvStatus, kRvMsg, &e) >= 0 &&
                kva_define_task(name, "U1", "D1", "TABLELOG", "", kTlStatus, kTlMsg, &e) >= 0;
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      die("cannot define the tasks");
    task = int16_t(kv_register_task_in("BENCH", "tablelog bench", name.c_str(), "D1", "U1"));
    if (task < 0)
      die("cannot register the bench task");
    rowvault = spawn(KV_BIN "/rowvault", {}, name, dir);
    wait_status(kRvStatus, kRvMsg, "Rowvault");
    tablelog = spawn(KV_BIN "/tablelog", tl_args, name, dir);
    wait_status(kTlStatus, kTlMsg, "Tablelog");
  }

  std::string db() const { return dir + "/hist.db"; }

  void wait_status(uint32_t status, uint32_t msg, const char* who)
  {
    auto end = Clock::now() + std::chrono::seconds(15);
    for (;;) {
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      if (kv_read(task, &status, 1, &v) == 0 && v.i == 1)
        return;
      if (Clock::now() > end) {
        char text[200] = "";
        std::memset(&v, 0, sizeof v);
        v.msg.text = text;
        v.msg.size = sizeof text - 1;
        kv_read(task, &msg, 1, &v);
        die(std::string(who) + " did not start: " + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void write_long(uint32_t t, int32_t value)
  {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.l = value;
    if (kv_write(task, &t, 1, &v) != 0)
      die("cannot write a tag");
  }

  // Waits (bounded) until Tablelog has taken the change of the trigger.
  void wait_taken()
  {
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      uint16_t pending = 1;
      uint32_t t = kTrigger;
      if (kv_test_chng(task, tl_task(), &t, 1, &pending) == 0 && pending == 0)
        return;
      if (Clock::now() > end)
        die("Tablelog does not take its trigger");
      std::this_thread::yield();
    }
  }

  int16_t tl_task()
  {
    if (tl_id < 0)
      tl_id = int16_t(kv_find_task(task, "TABLELOG"));
    return tl_id;
  }
  int16_t tl_id = -1;

  ~Run()
  {
    bench_stop_task(task, "TABLELOG", tablelog);
    bench_stop_task(task, "ROWVAULT", rowvault);
    if (task >= 0)
      kv_exit_task(task);
    if (slot >= 0)
      kvkit::scrub(name, slot);
    if (!dir.empty() && !keep) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    } else if (!dir.empty()) {
      std::printf("Kvapp kept in %s\n", dir.c_str());
    }
  }
};

// Waits until the table holds n rows; false after the limit.
bool wait_rows(Counter& c, long n, int limit_ms)
{
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (c.rows() < n) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// The floor: n rows, one per commit, through the database layer into a fresh SQLite file of the
// same table; rows per second.
double floor_rate(int n)
{
  char tmpl[] = "/tmp/bench-tablelog-floor-XXXXXX";
  if (!mkdtemp(tmpl))
    die("cannot make a temporary directory");
  std::string dir = tmpl, logon = "bench/@" + dir + "/floor.db";
  OCI_LDA lda{};
  OCI_CDA cda{};
  auto fail = [&](const char* what) {
    ologof(&lda);
    fs::remove_all(dir);
    die(std::string("floor: ") + what);
  };
  if (olog(&lda, nullptr, logon.c_str(), -1, nullptr, -1, nullptr, -1, 0) != 0)
    fail("olog");
  if (oopen(&cda, &lda, nullptr, -1, -1, nullptr, -1) != 0 ||
      oparse(&cda, "CREATE TABLE BENCHLOG (N INTEGER, VAL INTEGER, STAMP INTEGER)", -1, 0, 2) != 0 || oexec(&cda) != 0)
    fail("create");
  int32_t v[3] = {0, 0, 0};
  if (oparse(&cda, "INSERT INTO BENCHLOG (N, VAL, STAMP) VALUES (:1, :2, :3)", -1, 0, 2) != 0)
    fail("oparse");
  for (int c = 0; c < 3; c++)
    obndrn(&cda, c + 1, reinterpret_cast<unsigned char*>(&v[c]), 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1);
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    v[0] = i + 1;
    v[1] = i;
    v[2] = i;
    if (oexec(&cda) != 0 || ocom(&lda) != 0)
      fail("insert");
  }
  double s = ms_since(t0) / 1000.0;
  oclose(&cda);
  ologof(&lda);
  fs::remove_all(dir);
  return n / s;
}

void measure(int index, const char* label, const std::vector<std::string>& args, int nlat, int nrows, bool keep,
             double floor)
{
  Run r(index, args, keep);
  Counter c(r.db());
  int32_t trig = 0;
  // The first row opens the session and prepares the statement: not counted.
  r.write_long(kTrigger, ++trig);
  if (!wait_rows(c, trig, 20000))
    die(std::string(label) + ": the first row did not arrive");
  // Latency: one trigger at a time.
  std::vector<double> lat;
  for (int i = 0; i < nlat; i++) {
    r.write_long(kValue, i);
    auto t0 = Clock::now();
    r.write_long(kTrigger, ++trig);
    if (!wait_rows(c, trig, 10000))
      die(std::string(label) + ": row " + std::to_string(trig) + " did not arrive");
    lat.push_back(ms_since(t0));
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(q * double(lat.size())))]; };
  std::printf("%-10s trigger to commit over %d rows: median %.2f ms, 95%% %.2f ms, worst %.2f ms\n", label, nlat,
              pct(0.5), pct(0.95), lat.empty() ? 0.0 : lat.back());
  // Throughput: triggers back to back.
  long base = c.rows();
  auto t0 = Clock::now();
  for (int i = 0; i < nrows; i++) {
    r.write_long(kTrigger, ++trig);
    r.wait_taken();
  }
  if (!wait_rows(c, base + nrows, 60000))
    die(std::string(label) + ": only " + std::to_string(c.rows() - base) + " of " + std::to_string(nrows) + " rows arrived");
  double s = ms_since(t0) / 1000.0;
  std::printf("%-10s %d rows back to back: %.0f rows/s (floor, one row per commit through the database layer: %.0f "
              "rows/s, ratio %.2f)\n",
              label, nrows, nrows / s, floor, nrows / s / floor);
}

}  // namespace

int main(int argc, char** argv)
{
  int nrows = 2000, nlat = 200;
  bool keep = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc)
      nrows = std::atoi(argv[++i]);
    else if (a == "--latency" && i + 1 < argc)
      nlat = std::atoi(argv[++i]);
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr, "usage: tablelog_bench [--rows N] [--latency N] [--keep]\n");
      return 2;
    }
  }
  if (nrows < 1 || nrows > 1000000 || nlat < 1 || nlat > 100000) {
    std::fprintf(stderr, "tablelog_bench: --rows 1 to 1000000, --latency 1 to 100000\n");
    return 2;
  }
  try {
    double floor = floor_rate(nrows);
    measure(0, "default", {}, nlat, nrows, keep, floor);
    measure(1, "-E", {"-E"}, nlat, nrows, keep, floor);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tablelog_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
