// testdb.h: a fresh database per test on each backend, and small helpers over the calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "oci7.h"

namespace kvtest {

// One database that lives as long as the object: a SQLite file in its own temporary directory,
// or a PostgreSQL database of its own in the process's private cluster.
class TestDb {
 public:
  virtual ~TestDb() = default;
  // The logon text for olog: "user/password@connect".
  virtual std::string logon() const = 0;
  // The connect part alone.
  virtual std::string connect() const = 0;
  // The directory the test may put other files in.
  virtual std::string dir() const = 0;
};

// backend is "sqlite" or "pg".
std::unique_ptr<TestDb> make_test_db(const std::string &backend);

// Removes a directory and everything in it.
void remove_tree(const std::string &dir);
// A new directory under $TMPDIR (or /tmp).
std::string make_temp_dir(const char *prefix);

// A cursor that is closed when it goes.
struct Cur {
  OCI_CDA cda{};
  explicit Cur(OCI_LDA &lda);
  ~Cur();
  Cur(const Cur &) = delete;
  Cur &operator=(const Cur &) = delete;
  int parse(const std::string &sql);
  int exec() { return oexec(&cda); }
  // Parse and execute.
  int run(const std::string &sql);
};

// Runs a query and returns its rows, every value fetched as text (null as "<null>"); rc receives
// the result of the last call (1403 after all rows). Values longer than 255 bytes are cut.
std::vector<std::vector<std::string>> query(OCI_LDA &lda, const std::string &sql,
                                            int *rc = nullptr);

// The error text oerhms gives for a code on a logon.
std::string error_text(OCI_LDA &lda, int code);

}  // namespace kvtest
