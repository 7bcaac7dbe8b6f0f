// The SPC plant with a database: the SPC test plant (spckit.h) and a Rowvault serving the alias
// "SPCDB" on an SQLite file of the Kvapp or on a database of the private PostgreSQL cluster, on
// the historian request mailbox MBX:0 (global object 10 of D1), and more aliases of the same kind
// when a test adds them; or the historian stand-in on the same mailbox instead. The application
// definitions of the tests name that mailbox and alias.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "histkit.h"
#include "kvapp.h"
#include "pgcluster.h"
#include "spckit.h"
#include "spckit_pg.h"

namespace spckit {

enum Backend { SQLITE, POSTGRES };
inline const char* backend_name(Backend b) { return b == SQLITE ? "sqlite" : "postgres"; }

inline const uint32_t HIST_MBX = tag(T_MBX, 0);
constexpr const char* SPC_ALIAS = "SPCDB";

class DbPlant {
 public:
  explicit DbPlant(Backend b) : backend_(b) {
    p_.write_globals("D1", spc_globals(), {{10u, HIST_MBX}, {11u, tag(T_ANA, 15)}});
    add_alias(SPC_ALIAS);
  }
  ~DbPlant() { stop_rowvault(); }
  DbPlant(const DbPlant&) = delete;
  DbPlant& operator=(const DbPlant&) = delete;

  Plant& plant() { return p_; }
  Backend backend() const { return backend_; }
  // One more alias of the same backend served by the same Rowvault on the same mailbox: an SQLite
  // file of the Kvapp named after it, or a database of the cluster of its own. Before
  // start_rowvault.
  void add_alias(const std::string& name) {
    histkit::Alias a;
    std::string lower;
    for (char c : name) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (backend_ == SQLITE) {
      std::string file = p_.dir() + "/" + (name == SPC_ALIAS ? std::string("spc") : lower) + ".db";
      a = histkit::sqlite_alias(name, file);
      clients_[name] = "sqlite3 -cmd '.timeout 10000' '" + file + "'";
      queries_[name] = "sqlite3 -cmd '.timeout 10000' -separator '|' '" + file + "'";
    } else {
      kvpg::Cluster& cl = kvpg::Cluster::shared();
      static int serial = 0;
      std::string db = "spca" + std::to_string(getpid()) + "_" + std::to_string(serial++);
      cl.exec("CREATE DATABASE " + db);
      a.name = name;
      a.conn = "pg:" + cl.conninfo(db);
      a.user = kvpg::Cluster::superuser();
      a.pwd = "";
      clients_[name] = "psql -q '" + cl.conninfo(db) + "' -c";
      queries_[name] = "psql -qAt -F '|' '" + cl.conninfo(db) + "' -c";
    }
    aliases_.push_back(a);
    histkit::write_historian_config(p_.dir() + "/d1/ct/ro7hist.ct", aliases_, {HIST_MBX});
  }
  // The record of an alias (its connect text, user and password), nullptr for none.
  const histkit::Alias* alias(const std::string& name = SPC_ALIAS) const {
    for (const histkit::Alias& a : aliases_)
      if (a.name == name) return &a;
    return nullptr;
  }
  // One statement on the database of an alias through its own command-line client (no single
  // quotes in it): the client's exit code. On SQLite it waits out a moment when the historian
  // holds the database locked, as a query does.
  int sql(const std::string& statement, const std::string& alias = SPC_ALIAS) const {
    auto it = clients_.find(alias);
    if (it == clients_.end()) return -1;
    return std::system((it->second + " '" + statement + "' >/dev/null 2>&1").c_str());
  }
  // The rows a query gives through the same client: one line per row, fields separated by "|".
  // On SQLite it waits out a moment when the historian holds the database locked.
  std::string query(const std::string& statement, const std::string& alias = SPC_ALIAS) const {
    auto it = queries_.find(alias);
    if (it == queries_.end()) return "";
    std::string quoted;
    for (char c : statement) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::string out;
    FILE* f = popen((it->second + " '" + quoted + "' 2>/dev/null").c_str(), "r");
    if (!f) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    pclose(f);
    return out;
  }
  bool start_rowvault() {
    if (p_.define_task("U1", "D1", "ROWVAULT", tag(T_STAT, 5), tag(T_TEXT, 5)) < 0) return false;
    rv_ = std::make_unique<kvkit::Program>();
    return rv_->start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, p_.env());
  }
  // Rowvault killed at once (SIGKILL: no session ends in order), and started again as the demo
  // starts it, on the same task entry.
  void kill_rowvault() {
    if (rv_) rv_->kill_now();
  }
  bool restart_rowvault() {
    kill_rowvault();
    rv_ = std::make_unique<kvkit::Program>();
    return rv_->start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, p_.env());
  }
  // The running Rowvault's process, for a test that holds it still (SIGSTOP) a moment; -1 for none.
  pid_t rowvault_pid() const { return rv_ && rv_->running() ? rv_->pid() : -1; }
  // What the running Rowvault wrote so far, for the report of a failure.
  std::string rowvault_output() { return rv_ ? rv_->output() : std::string(); }
  void stop_rowvault() {
    if (!rv_ || !rv_->running()) return;
    signal_stop("ROWVAULT");
    rv_->wait_exit(10000);
    EXPECT_TRUE(kvkit::sanitizer_clean(rv_->output())) << rv_->output();
  }
  // Asks a task of U1 in D1 to stop, as the kernel's console does.
  void signal_stop(const std::string& task) {
    kvkit::in_child([&] {
      std::string err;
      return kva_signal(p_.name(), "U1", task, 1, &err) < 0 ? 1 : 0;
    });
  }

 private:
  Backend backend_;
  Plant p_;
  std::vector<histkit::Alias> aliases_;
  std::map<std::string, std::string> clients_, queries_;
  std::unique_ptr<kvkit::Program> rv_;
};

// A test run once on each database: the plant with Rowvault started (serving the aliases the test
// asks for besides SPCDB); skipped on PostgreSQL where no cluster can be started.
class DbPlantTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == POSTGRES && !postgres_available()) GTEST_SKIP() << "no PostgreSQL cluster on this machine";
    db_ = std::make_unique<DbPlant>(GetParam());
    ASSERT_TRUE(db_->plant().ok());
    for (const std::string& a : more_aliases()) db_->add_alias(a);
    ASSERT_TRUE(db_->start_rowvault());
  }
  // The aliases the plant serves besides SPCDB.
  virtual std::vector<std::string> more_aliases() const { return {}; }
  Plant& p() { return db_->plant(); }
  std::unique_ptr<DbPlant> db_;
};

}  // namespace spckit
