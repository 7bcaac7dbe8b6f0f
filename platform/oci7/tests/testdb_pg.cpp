// testdb_pg.cpp: PostgreSQL test databases (not built yet).
#include <stdexcept>

#include "testdb.h"

namespace kvtest {

std::unique_ptr<TestDb> make_pg_test_db() {
  throw std::runtime_error("no PostgreSQL backend in this build");
}

}  // namespace kvtest
