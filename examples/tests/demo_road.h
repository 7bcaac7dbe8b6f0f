// The demo road as tests start it without the run script: the Kvapp compiled from
// examples/plant-demo on SQLite or on a private PostgreSQL cluster, the kernel application, the
// run manager stand-in and the three tasks, each a process whose output is collected; the rows the
// database holds. Everything is killed and removed at the end, also on failure.
#pragma once

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "pgcluster.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace demo {

using Clock = std::chrono::steady_clock;

struct Row {
  long sample;
  std::string time;
  double level, temp;
  int pump;
};

// The rows the SQLite file holds now (committed ones: another process's reader sees no others), by
// their sample numbers, or with `order` "ROWID" in the order they were written; of the demo's
// table PLANTLOG, or of another `table` with its columns.
inline std::vector<Row> database_rows(const std::string& file, const std::string& order = "SAMPLENO",
                                      const std::string& table = "PLANTLOG")
{
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT SAMPLENO, LOGTIME, TANKLEVEL, TEMPERATURE, PUMP FROM " + table + " ORDER BY " + order;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 1);
      rows.push_back({long(sqlite3_column_int64(st, 0)), t ? reinterpret_cast<const char*>(t) : "",
                      sqlite3_column_double(st, 2), sqlite3_column_double(st, 3), sqlite3_column_int(st, 4)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The same rows from a PostgreSQL database.
inline std::vector<Row> postgres_rows(const std::string& conninfo)
{
  std::vector<Row> rows;
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT SAMPLENO, LOGTIME, TANKLEVEL, TEMPERATURE, PUMP FROM PLANTLOG ORDER BY SAMPLENO");
    if (PQresultStatus(r) == PGRES_TUPLES_OK)
      for (int i = 0; i < PQntuples(r); i++)
        rows.push_back({std::atol(PQgetvalue(r, i, 0)), PQgetvalue(r, i, 1), std::atof(PQgetvalue(r, i, 2)),
                        std::atof(PQgetvalue(r, i, 3)), std::atoi(PQgetvalue(r, i, 4))});
    PQclear(r);
  }
  PQfinish(c);
  return rows;
}

struct Place {
  kvkit::TempDir tmp{"dmo"};
  std::string name = kvkit::unique_name("DMO");
  std::string kvapp = tmp.path + "/kvapp";
  ~Place() { kvkit::scrub(name, -1); }
};

const std::string kBin = std::string(KV_BIN_DIR);

// The demo road started by the test as the script starts it, each program's output collected;
// everything killed and removed at the end.
struct Road {
  Place p;
  std::unique_ptr<kvpg::Cluster> pg;  // the database when the road runs on PostgreSQL
  std::string home = std::string(KV_SOURCE_DIR) + "/kvhome";
  std::map<std::string, std::unique_ptr<kvkit::Program>> tasks;
  std::string err;
  // How long the plant waits for the logger's done tag after each sample (plantsim -w).
  int plant_wait_ms = 1000;
  // More arguments of the plant, and the other roads' tasks started before it (as the run
  // script's start hooks do).
  std::vector<std::string> plant_extra;
  std::function<::testing::AssertionResult()> roads;
  int slot = -1;  // the application's kernel slot

  std::map<std::string, std::string> env() const {
    return {{"KVHOME", home}, {"KVPATH", ""}, {"KVAPP", p.kvapp}, {"KVNAME", p.name}, {"STATEFIX_SECOND_MS", "250"}};
  }
  // A console call, bounded; its status and output.
  std::pair<int, std::string> kv(std::vector<std::string> args, int ms = 15000) const {
    args.insert(args.begin(), kBin + "/kvkern");
    kvkit::Program k;
    if (!k.start(args, env())) return {-1, ""};
    int rc = k.wait_exit(ms);
    return {rc, k.output()};
  }
  std::string tag(const std::string& t) const {
    auto [rc, out] = kv({"read", p.name, "OPERATOR", t});
    size_t eq = out.find(" = ");
    return rc == 0 && eq != std::string::npos ? out.substr(eq + 3, out.find('\n') - eq - 3) : "";
  }
  bool start(const std::string& name, int elem, std::vector<std::string> prog) {
    std::vector<std::string> args = {kBin + "/kvkern", "task", p.name, "OPERATOR", name, "-s",
                                      "STATUS[" + std::to_string(elem) + "]", "-m", "TEXT[" + std::to_string(elem) + "]", "--"};
    args.insert(args.end(), prog.begin(), prog.end());
    auto t = std::make_unique<kvkit::Program>();
    if (!t->start(args, env())) return false;
    tasks[name] = std::move(t);
    return true;
  }
  bool running(const std::string& name, int elem) {
    std::string st = "STATUS[" + std::to_string(elem) + "]";
    return kvkit::eventually([&] { return !alive(name) || tag(st) == "1"; }, 20000, 50) && alive(name);
  }
  bool alive(const std::string& name) {
    auto it = tasks.find(name);
    return it != tasks.end() && it->second->running() && ::kill(it->second->pid(), 0) == 0;
  }
  // The Kvapp compiled as the script does, the application, the run manager and the three tasks.
  // The logger's arguments may be given (default -L), and the database ("sqlite", "postgres").
  ::testing::AssertionResult up(const std::vector<std::string>& logger = {"-L"}, const std::string& db = "sqlite") {
    std::string connect = p.kvapp + "/plant.db";
    if (db == "postgres") {
      try {
        pg = std::make_unique<kvpg::Cluster>();
        pg->exec("CREATE DATABASE plant");
      } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "PostgreSQL: " << e.what();
      }
      connect = "pg:host=" + pg->socket_dir() + " dbname=plant";
    }
    std::string src = std::string(KV_SOURCE_DIR) + "/examples/plant-demo";
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
      // CT texts live in ct directories; cnf/ and symbols/ feed the configuration road.
      if (e.path().extension() != ".txt" || e.path().parent_path().filename() != "ct") continue;
      std::string rel = std::filesystem::relative(e.path(), src).string();
      std::string text = kvkit::slurp(e.path().string()), in = e.path().string();
      if (e.path().filename() == "ro7hist.txt") {
        for (size_t at; (at = text.find("@CONNECT@")) != std::string::npos;) text.replace(at, 9, connect);
        in = p.tmp.path + "/ro7hist.txt";
        std::ofstream(in) << text;
      }
      std::string out = p.kvapp + "/" + rel.substr(0, rel.size() - 4) + ".ct";
      std::filesystem::create_directories(std::filesystem::path(out).parent_path());
      kvkit::Program g;
      if (!g.start({kBin + "/ctgen", "-k", src + "/ct/kernel.txt", "-o", out, in}) || g.wait_exit(10000) != 0)
        return ::testing::AssertionFailure() << "ctgen " << rel << ": " << g.output();
    }
    std::filesystem::copy_file(src + "/kvhst.ini", p.kvapp + "/kvhst.ini");
    auto since = Clock::now();
    std::pair<int, std::string> c;
    do c = kv({"create", p.name, p.kvapp, "-p", home});
    while (c.first == 1 && c.second.find("slots are in use") != std::string::npos && kvkit::wait_for_slot(since));
    if (c.first != 0) return ::testing::AssertionFailure() << "create: " << c.second;
    if (size_t at = c.second.rfind(" in slot "); at != std::string::npos) slot = std::atoi(c.second.c_str() + at + 9);
    auto pilot = std::make_unique<kvkit::Program>();
    pilot->start({kBin + "/kvkern", "pilot", p.name}, env());
    kvkit::Program* pl = pilot.get();
    tasks["PILOT"] = std::move(pilot);
    if (!kvkit::eventually([&] { return pl->output().find("pilot: holding") != std::string::npos; }, 5000, 20))
      return ::testing::AssertionFailure() << "pilot: " << pl->output();
    if (!start("ROWVAULT", 0, {kBin + "/rowvault", "-L"}) || !running("ROWVAULT", 0))
      return ::testing::AssertionFailure() << "rowvault: " << tasks["ROWVAULT"]->output();
    std::vector<std::string> tl = {kBin + "/tablelog"};
    tl.insert(tl.end(), logger.begin(), logger.end());
    if (!start("TABLELOG", 1, tl) || !running("TABLELOG", 1))
      return ::testing::AssertionFailure() << "tablelog: " << tasks["TABLELOG"]->output();
    if (roads) {
      ::testing::AssertionResult r = roads();
      if (!r) return r;
    }
    std::vector<std::string> plant = {kBin + "/plantsim", "-p", "40", "-w", std::to_string(plant_wait_ms)};
    plant.insert(plant.end(), plant_extra.begin(), plant_extra.end());
    if (!start("PLANTSIM", 2, plant) || !running("PLANTSIM", 2))
      return ::testing::AssertionFailure() << "plantsim: " << tasks["PLANTSIM"]->output();
    return ::testing::AssertionSuccess();
  }
  std::vector<Row> rows() const {
    return pg ? postgres_rows(pg->conninfo("plant")) : database_rows(p.kvapp + "/plant.db");
  }
  std::string outputs() {
    std::string o;
    for (auto& [n, t] : tasks) o += "----- " + n + "\n" + t->output();
    return o;
  }
  // Statefix once on the application (-a), with a dump file; its status and the dump's text.
  std::pair<int, std::string> statefix(const std::vector<std::string>& opts) const {
    std::string dump = p.tmp.path + "/statefix.txt";
    std::filesystem::remove(dump);
    std::vector<std::string> args = {kBin + "/statefix"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.push_back(dump);
    kvkit::Program sf;
    if (!sf.start(args, env())) return {-1, ""};
    int rc = sf.wait_exit(60000);
    return {rc, sf.output() + "\n----- dump\n" + kvkit::slurp(dump)};
  }
  ~Road() {
    for (auto& [n, t] : tasks) t->kill_now();
    kvkit::scrub(p.name, -1);
  }
};

inline long max_sample(const std::vector<Row>& rows) {
  long m = 0;
  for (const Row& r : rows) m = std::max(m, r.sample);
  return m;
}


}  // namespace demo
