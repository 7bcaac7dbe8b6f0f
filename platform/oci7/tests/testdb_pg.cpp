// testdb_pg.cpp: a PostgreSQL database of its own for each test, in the process's private cluster.
#include <unistd.h>

#include <atomic>

#include "pgcluster.h"
#include "testdb.h"

namespace kvtest {

namespace {

class PgDb : public TestDb {
 public:
  PgDb() : dir_(make_temp_dir("kvoci7-pg")) {
    static std::atomic<int> n{0};
    // The process id keeps parallel test processes apart and the counter keeps databases within
    // one process apart: process 4711 creates kvt_4711_1, then kvt_4711_2.
    name_ = "kvt_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    kvpg::Cluster::shared().exec("CREATE DATABASE " + name_ + " STRATEGY = FILE_COPY");
  }
  ~PgDb() override {
    // An exception leaving a destructor would end the process, so a failed drop is swallowed and
    // the directory is still removed. FORCE ends sessions that are still connected, which would
    // otherwise block the drop.
    try {
      kvpg::Cluster::shared().exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {}
    remove_tree(dir_);
  }
  std::string logon() const override { return "kv/kv@" + connect(); }
  std::string connect() const override { return "pg:" + kvpg::Cluster::shared().conninfo(name_); }
  std::string dir() const override { return dir_; }

 private:
  std::string name_;
  std::string dir_;
};

}  // namespace

std::unique_ptr<TestDb> make_pg_test_db() {
  return std::make_unique<PgDb>();
}

}  // namespace kvtest
