// kvodbctest.cpp: the private ODBC configuration of a test program.
#include "kvodbctest.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace kvodbc {
namespace {

std::string find_lib(const char *name)
{
  static const char *const dirs[] = {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                                     "/usr/lib/i386-linux-gnu/odbc", "/usr/lib/odbc", "/usr/lib64/odbc", "/usr/lib"};
  // The first directory that holds the file wins; an empty result means not installed, which the
  // skip macros test for.
  for (const char *d : dirs) {
    std::string p = std::string(d) + "/" + name;
    if (std::filesystem::exists(p))
      return p;
  }
  return "";
}

// Removes the configuration directory when the program ends. An empty path means setup() never
// made one, and the error_code overload keeps remove_all from throwing out of a destructor.
struct Dir {
  std::string path;
  ~Dir()
  {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
Dir g_dir;

} // namespace

const std::string &sqlite_driver()
{
  static const std::string p = find_lib("libsqlite3odbc.so");
  return p;
}

const std::string &pg_driver()
{
  static const std::string p = find_lib("psqlodbcw.so");
  return p;
}

std::string database_of(const char *dsn)
{
  // Going through setup() makes sure the directory exists first. The result, such as
  // <directory>/KvPlantA.db, is the same path that odbc.ini gives as Database for that source.
  return setup() + "/" + dsn + ".db";
}

const std::string &setup()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // mkdtemp replaces the X's in place, so this must be a writable array. If it fails, the
    // exception leaves the once flag unset and the next call tries again.
    char tmpl[] = "/tmp/kvodbc_XXXXXX";
    if (!mkdtemp(tmpl))
      throw std::runtime_error("cannot make the ODBC configuration directory");
    g_dir.path = tmpl;
    // The driver section's name, SQLite3, is what the Driver= lines of odbc.ini below refer to;
    // the two have to match.
    std::ofstream inst(g_dir.path + "/odbcinst.ini");
    inst << "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=" << sqlite_driver() << "\n\n";
    inst << "[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode version)\nDriver=" << pg_driver()
         << "\n";
    std::ofstream ini(g_dir.path + "/odbc.ini");
    struct {
      const char *name, *desc;
    } dsns[] = {{kPlantA, "Plant A line data"}, {kPlantB, "Plant B quality data"}, {kLongName, "A long name"}};
    for (const auto &d : dsns)
      ini << "[" << d.name << "]\nDescription=" << d.desc << "\nDriver=SQLite3\nDatabase=" << g_dir.path << "/"
          << d.name << ".db\nTimeout=5000\n\n";
    // Creates an empty file for ODBCINI to name, so the user's own ~/.odbc.ini is not consulted
    // and the sources come from odbc.ini in the ODBCSYSINI directory.
    std::ofstream(g_dir.path + "/user.ini").flush();
    setenv("ODBCSYSINI", g_dir.path.c_str(), 1);
    setenv("ODBCINI", (g_dir.path + "/user.ini").c_str(), 1);
    // The driver manager unloads its configuration library and a driver when it no longer needs
    // them; references of our own keep them loaded, so that what they still hold stays visible to
    // the leak checker.
    for (const std::string &lib : {std::string("libodbcinst.so.2"), sqlite_driver(), pg_driver()})
      if (!lib.empty())
        dlopen(lib.c_str(), RTLD_NOW | RTLD_NODELETE);
  });
  return g_dir.path;
}

void sqlite_exec(const std::string &file, const std::string &sql)
{
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    // SQLite usually gives out a handle even when opening fails, and it has to be closed all the
    // same.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  // Waits up to five seconds for a lock, since a connection under test may have the same file
  // open.
  sqlite3_busy_timeout(db, 5000);
  char *err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message belongs to SQLite, so it is copied before sqlite3_free; err stays null on success.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK)
    throw std::runtime_error("sqlite: " + msg);
}

std::string sqlite_value(const std::string &file, const std::string &sql)
{
  sqlite3 *db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt *st = nullptr;
  std::string out = "NOROW";
  // Only the first column of the first row is read. "NOROW" remains when there is no row, and also
  // when the statement does not prepare. The text is copied before sqlite3_finalize ends its life.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

} // namespace kvodbc
