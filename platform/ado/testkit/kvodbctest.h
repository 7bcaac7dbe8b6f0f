// kvodbctest.h: a private unixODBC configuration for tests: its own driver list and data sources in
// a temporary directory (named by ODBCSYSINI and ODBCINI for the whole test program), with SQLite
// databases behind the data sources. Tests skip when the ODBC drivers are not installed.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kvodbc {

// The driver libraries on this machine; empty when missing.
const std::string &sqlite_driver();
const std::string &pg_driver();

// The data sources of the private configuration (made on first use): three SQLite catalogues,
// the third with a name longer than 30 bytes.
inline const char *const kPlantA = "KvPlantA";
inline const char *const kPlantB = "KvPlantB";
inline const char *const kLongName = "KvPlant_with_a_data_source_name_of_more_than_thirty_bytes";
// Writes the configuration and sets ODBCSYSINI and ODBCINI; returns its directory.
const std::string &setup();
// The SQLite database file behind a data source of the configuration.
std::string database_of(const char *dsn);
// Runs SQL on a SQLite file (several statements may be given); throws std::runtime_error.
void sqlite_exec(const std::string &file, const std::string &sql);
// A single value of a query on a SQLite file, as text ("NULL" for null).
std::string sqlite_value(const std::string &file, const std::string &sql);

} // namespace kvodbc

#define KVODBC_NEED_SQLITE()                                                                                        \
  do {                                                                                                             \
    if (kvodbc::sqlite_driver().empty())                                                                           \
      GTEST_SKIP() << "the SQLite ODBC driver (Debian libsqliteodbc) is not installed";                          \
    kvodbc::setup();                                                                                               \
  } while (0)
#define KVODBC_NEED_PG()                                                                                            \
  do {                                                                                                             \
    if (kvodbc::pg_driver().empty())                                                                               \
      GTEST_SKIP() << "the PostgreSQL ODBC driver (Debian odbc-postgresql) is not installed";                    \
    kvodbc::setup();                                                                                               \
  } while (0)
