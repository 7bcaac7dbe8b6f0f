// The SPC road of the demo beside a demo road (Road), as demo-spc.sh starts it: Qualtrend's data
// task, its graph task and chartsim in place of the graphics run-time, each started as start/spc.txt
// starts it; what the SPC stored, from the road's SQLite file or PostgreSQL database; the data
// task's daily logs; the orderly stop of one task as the script makes it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo_road.h"

namespace demo {

// The rows a query gives on the road's database, each row's columns as texts.
inline std::vector<std::vector<std::string>> query(const Road& road, const std::string& sql)
{
  std::vector<std::vector<std::string>> rows;
  if (road.pg) {
    PGconn* c = PQconnectdb(road.pg->conninfo("plant").c_str());
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(r); i++) {
          std::vector<std::string> row;
          for (int k = 0; k < PQnfields(r); k++) row.push_back(PQgetvalue(r, i, k));
          rows.push_back(row);
        }
      PQclear(r);
    }
    PQfinish(c);
    return rows;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((road.p.kvapp + "/plant.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> r;
        for (int i = 0; i < sqlite3_column_count(st); i++) {
          const unsigned char* t = sqlite3_column_text(st, i);
          r.push_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(r);
      }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// The one value a query gives, or "".
inline std::string query_one(const Road& road, const std::string& sql)
{
  auto r = query(road, sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

// The SPC data task's daily logs below the Kvapp (sd<date>.log), all together.
inline std::string spc_log(const std::string& kvapp)
{
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kvapp, ec)) {
    const std::string n = e.path().filename();
    if (e.is_regular_file() && n.rfind("sd", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") {
      std::ifstream in(e.path());
      all += "----- " + e.path().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return all;
}

// The data task as start/spc.txt starts it, waited for while it starts.
inline bool start_spc_data(Road& road)
{
  return road.start("spcdata", 5, {kBin + "/qualtrend", "-TDATA"}) && road.running("spcdata", 5);
}

// The SPC's three tasks in the order of start/spc.txt (the data task first: a graph task that
// comes later finds it); chartsim draws into `run`.
inline bool start_spc(Road& road, const std::string& run)
{
  return start_spc_data(road) && road.start("spcgraph", 6, {kBin + "/qualtrend", "-TGRAPH"}) &&
         road.running("spcgraph", 6) &&
         road.start("CHARTSIM", 7, {kBin + "/chartsim", "-g", "spcgraph", "-o", run, "TANK:PHX::20"}) &&
         road.running("CHARTSIM", 7);
}

// Kernel signal 1 to a task, as the script's stop does; its exit status (-1: it was not running).
inline int stop_task(Road& road, const std::string& t)
{
  if (!road.alive(t))
    return -1;
  road.kv({"signal", road.p.name, "OPERATOR", t, "1"});
  return road.tasks[t]->wait_exit(15000);
}

}  // namespace demo
