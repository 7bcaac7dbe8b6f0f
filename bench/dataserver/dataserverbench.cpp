// dataserverbench: what the data server's whole road costs a display program that reads logged rows.
//
//   dataserverbench [--runs N]
//
// A table of 100 000 plant-log rows in an SQLite file behind the data source of a private unixODBC
// configuration. This program is the client process: it activates a new datagate process (the
// time from its first create to its first answer is printed) and reads 10 000 and 100 000 rows with
// Query through the whole road (the remoting, datagate, the data-access objects, unixODBC, the
// SQLite driver), every value of every row taken out of the record set it gets. The floor is a raw
// ODBC fetch of the same rows through the same driver in this process, columns bound, every row
// fetched. Each side runs N times (default 3); the best counts. The ratio is road rows/s over floor
// rows/s; the road should reach at least a quarter of the floor for 10 000 rows (said, not an exit
// code: the numbers depend on the machine's load). Exit 1 only when a step failed.
#include "kvado.h"
#include "dataserver.h"
#include "kvado_sql.h"
#include "kvodbctest.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char *const kTable = "benchlog";
const int kMaxRows = 100000;

std::string query_text(int rows)
{
  return "SELECT sampleno, logtime, tanklevel, temperature, pump FROM benchlog WHERE sampleno <= " +
         std::to_string(rows) + " ORDER BY sampleno";
}

// Runs a program to its end; its exit code.
int run(const std::vector<std::string> &argv)
{
  std::vector<char *> av;
  for (const std::string &a : argv)
    av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0)
    return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR)
      return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Bstr {
  BSTR b;
  explicit Bstr(const std::string &s) : b(kvcom_bstr_from_utf8(s.c_str())) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
};

// The rows through the road: Query, then every value of every row read from the record set.
// Returns the rows seen; throws on a failed call.
long road_read(IDataServer *ds, int rows)
{
  Bstr c(kvodbc::kPlantA), t(kTable), q(query_text(rows)), none("");
  KvComPtr<_Recordset> rs;
  HRESULT hr = ds->Query(c.b, t.b, q.b, none.b, none.b, &rs);
  if (hr != S_OK || !rs)
    throw std::runtime_error("Query failed");
  KvComPtr<Fields> fields;
  LONG count = 0;
  if (FAILED(rs->get_Fields(&fields)) || FAILED(fields->get_Count(&count)) || count != 5)
    throw std::runtime_error("the record set has not the five fields");
  std::vector<KvComPtr<Field>> cols(5);
  for (LONG i = 0; i < 5; i++) {
    VARIANT idx;
    VariantInit(&idx);
    idx.vt = VT_I4;
    idx.lVal = i;
    if (FAILED(fields->get_Item(idx, &cols[size_t(i)])))
      throw std::runtime_error("a field is missing");
  }
  long seen = 0;
  double sum = 0;
  rs->MoveFirst();
  VARIANT_BOOL eof = VARIANT_TRUE;
  while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
    for (auto &f : cols) {
      VARIANT v;
      VariantInit(&v);
      f->get_Value(&v);
      if (v.vt == VT_R8)
        sum += v.dblVal;
      VariantClear(&v);
    }
    seen++;
    if (FAILED(rs->MoveNext()))
      break;
  }
  if (sum < 0)
    std::puts("");  // keeps the values read
  return seen;
}

// The floor: the same rows fetched with bound columns through the same driver, on a connection
// opened once (datagate, too, keeps its connection between calls).
struct RawOdbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;

  RawOdbc()
  {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string dsn = std::string("DSN=") + kvodbc::kPlantA;
    connected = SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR *)dsn.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                               SQL_DRIVER_NOPROMPT));
  }
  ~RawOdbc()
  {
    if (connected)
      SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  RawOdbc(const RawOdbc &) = delete;
  RawOdbc &operator=(const RawOdbc &) = delete;

  long read(int rows)
  {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!connected || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st)))
      return -1;
    long seen = -1;
    std::string q = query_text(rows);
    if (SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR *)q.c_str(), SQL_NTS))) {
      SQLBIGINT no = 0, pump = 0;
      char when[32];
      double level = 0, temp = 0;
      SQLLEN ind[5];
      SQLBindCol(st, 1, SQL_C_SBIGINT, &no, 0, &ind[0]);
      SQLBindCol(st, 2, SQL_C_CHAR, when, sizeof when, &ind[1]);
      SQLBindCol(st, 3, SQL_C_DOUBLE, &level, 0, &ind[2]);
      SQLBindCol(st, 4, SQL_C_DOUBLE, &temp, 0, &ind[3]);
      SQLBindCol(st, 5, SQL_C_SBIGINT, &pump, 0, &ind[4]);
      seen = 0;
      while (SQL_SUCCEEDED(SQLFetch(st)))
        seen++;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return seen;
  }
};

// The best rows per second of `runs` reads of `rows` rows.
template <class F> double best_rate(int runs, int rows, F read)
{
  double best = 0;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    long seen = read(rows);
    double s = seconds_since(t0);
    if (seen != rows)
      throw std::runtime_error("read " + std::to_string(seen) + " rows of " + std::to_string(rows));
    best = std::max(best, rows / s);
  }
  return best;
}

// The pid that a class entry of the COM directory names, 0 without one.
pid_t server_pid(const std::string &com)
{
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(com, ec)) {
    if (e.path().extension() != ".entry")
      continue;
    std::ifstream f(e.path());
    long pid = 0;
    if (f >> pid)
      return pid_t(pid);
  }
  return 0;
}

bool process_running(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return !text.empty() && text.find(") Z ") == std::string::npos;
}

} // namespace

int main(int argc, char **argv)
{
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      if (runs < 1 || runs > 100) {
        std::fprintf(stderr, "dataserverbench: --runs takes 1 to 100\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: dataserverbench [--runs N]\n");
      return 2;
    }
  }
  if (kvodbc::sqlite_driver().empty()) {
    std::fprintf(stderr, "dataserverbench: the SQLite ODBC driver (Debian libsqliteodbc) is not installed\n");
    return 1;
  }
  std::string datagate = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/datagate";
  if (access(datagate.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "dataserverbench: %s is missing: build it first\n", datagate.c_str());
    return 1;
  }

  // The private configuration: ODBC (the data source and its file), the registry, the COM directory.
  const std::string &odbc = kvodbc::setup();
  std::string reg = odbc + "/registry", com = odbc + "/com";
  std::filesystem::create_directory(reg);
  std::filesystem::create_directory(com);
  setenv("KVREGISTRY", reg.c_str(), 1);
  setenv("KVCOMDIR", com.c_str(), 1);
  int rc = 1;
  pid_t server = 0;
  try {
    kvodbc::sqlite_exec(kvodbc::database_of(kvodbc::kPlantA),
                        "CREATE TABLE benchlog (sampleno INTEGER PRIMARY KEY, logtime VARCHAR(19), tanklevel DOUBLE,"
                        " temperature DOUBLE, pump INTEGER);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(kMaxRows) +
                            ") INSERT INTO benchlog SELECT i, datetime(1797500000 + i, 'unixepoch'), 50 + (i % 61) * 0.5,"
                            " 18 + (i % 37) * 0.97, i % 2 FROM n;");
    if (run({datagate, "-RegServer"}) != 0)
      throw std::runtime_error("datagate -RegServer failed");
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
      throw std::runtime_error("CoInitializeEx failed");
    kvps_register_DATAGATELib();
    kvado_register_classes();
    {
      // The first create starts a new datagate process; its first answer ends the activation.
      auto t0 = Clock::now();
      KvComPtr<IDataServer> ds;
      HRESULT hr = CoCreateInstance(CLSID_DataServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IDataServer,
                                    reinterpret_cast<void **>(&ds));
      BSTR name = nullptr;
      if (hr != S_OK || !ds || ds->get_MachineName(&name) != S_OK)
        throw std::runtime_error("the data server could not be activated");
      double activation = seconds_since(t0);
      SysFreeString(name);
      server = server_pid(com);

      std::printf("dataserverbench: Query through the client process, datagate, ADO, unixODBC and the SQLite driver\n"
                  "against a raw ODBC fetch (bound columns) through the same driver; best of %d\n",
                  runs);
      std::printf("  activation of a new datagate process, first create to first answer: %.1f ms\n", activation * 1e3);
      RawOdbc raw;
      if (!raw.connected)
        throw std::runtime_error("the raw ODBC connection failed");
      for (int rows : {10000, kMaxRows}) {
        double floor = best_rate(runs, rows, [&](int n) { return raw.read(n); });
        double road = best_rate(runs, rows, [&](int n) { return road_read(ds.get(), n); });
        double ratio = road / floor;
        std::printf("  %6d rows: road %9.0f rows/s, floor %9.0f rows/s, ratio %.3f%s\n", rows, road, floor, ratio,
                    rows == 10000 ? (ratio >= 0.25 ? " (target >= 0.25: met)" : " (target >= 0.25: NOT met)") : "");
      }
      rc = 0;
    }
    kvado_revoke_classes();
    CoUninitialize();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "dataserverbench: %s\n", e.what());
    rc = 1;
  }
  // Datagate ends by itself 5 s after its last object went; a server that does not is ended.
  if (server > 0) {
    auto t0 = Clock::now();
    while (process_running(server) && seconds_since(t0) < 30)
      usleep(50000);
    if (process_running(server))
      kill(server, SIGKILL);
  }
  run({datagate, "-UnregServer"});
  return rc;
}
