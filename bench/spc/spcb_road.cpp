// spcb_road.cpp: measurement 1, accepted transactions per second through the whole road: the
// feeder writes the three dimensions and the characteristic of application ROAD and pulses its
// accept trigger, waiting (as a device must) until the data task has taken it before the next
// sample; the data task collects, stores, calculates and monitors each sample through Rowvault;
// the run ends when the last transaction's rows can be read from the history tables. The floor:
// the rows the road stored for a run, inserted again through the call layer into tables of the
// same columns and indexes in the same database, one commit per transaction as the data task
// commits one pass per sample.
#include <cstdio>

#include "bench_spc.h"

namespace spcb {

namespace {

// A history table the road writes per transaction: its columns, their types, the column that
// names the transaction a row belongs to, and its indexes (as the history library makes them).
struct Table {
  const char* name;
  std::vector<std::string> cols;
  std::string types;
  size_t key;
  std::vector<std::string> indexes;
  std::string where;  // the rows of ROAD's transactions 1..N (binds: spc, sub, N)
};

std::vector<Table> tables() {
  const std::string inst = "CALC_INST IN (SELECT CALC_INST FROM %INST WHERE SPC_ID = :1 AND SUB_ID = :2)";
  auto of = [&](const char* kind) {
    std::string w = inst;
    w.replace(w.find("%INST"), 5, std::string(kind) + "_INST");
    return w;
  };
  return {
      {"DIMN_TRAN", {"SPC_ID", "SUB_ID", "DIMN_ID", "DIMN_TRAN", "DIMN_SEQ", "DIMN_TIME", "DIMN_QTY", "DIMN_VAL", "DIMN_FLAGS"},
       "iiiiiiifi", 3, {"DIMN_TRAN, SPC_ID, SUB_ID, DIMN_ID", "DIMN_TIME, SPC_ID, SUB_ID, DIMN_ID"},
       "SPC_ID = :1 AND SUB_ID = :2 AND DIMN_TRAN <= :3 ORDER BY DIMN_TRAN, DIMN_SEQ, DIMN_ID"},
      {"CHAR_TRAN", {"SPC_ID", "SUB_ID", "CHAR_ID", "CHAR_TRAN", "CHAR_SEQ", "CHAR_TIME", "CHAR_QTY", "CHAR_FAIL", "CHAR_DEF", "CHAR_FLAGS"},
       "iiiiiiiiii", 3, {"CHAR_TRAN, SPC_ID, SUB_ID, CHAR_ID", "CHAR_TIME, SPC_ID, SUB_ID, CHAR_ID"},
       "SPC_ID = :1 AND SUB_ID = :2 AND CHAR_TRAN <= :3 ORDER BY CHAR_TRAN, CHAR_SEQ, CHAR_ID"},
      {"MEAS_TRAN", {"CALC_INST", "CALC_TRAN", "FIRST_TRAN", "LAST_TRAN", "CALC_HIST", "CALC_SIZE"}, "iiiiii", 3,
       {"CALC_INST, CALC_TRAN"}, of("MEAS") + " AND FIRST_TRAN <= :3 ORDER BY LAST_TRAN, CALC_INST"},
      {"INSP_TRAN", {"CALC_INST", "CALC_TRAN", "FIRST_TRAN", "LAST_TRAN", "CALC_HIST", "CALC_SIZE"}, "iiiiii", 3,
       {"CALC_INST, CALC_TRAN"}, of("INSP") + " AND FIRST_TRAN <= :3 ORDER BY LAST_TRAN, CALC_INST"},
      {"MEAS_MNTR", {"CALC_INST", "CALC_TRAN", "MASK_NUM", "VIO_MASK"}, "iiii", 1, {"CALC_INST, CALC_TRAN"},
       of("MEAS") + " AND CALC_TRAN <= :3 ORDER BY CALC_TRAN, CALC_INST"},
      {"INSP_MNTR", {"CALC_INST", "CALC_TRAN", "MASK_NUM", "VIO_MASK"}, "iiii", 1, {"CALC_INST, CALC_TRAN"},
       of("INSP") + " AND CALC_TRAN <= :3 ORDER BY CALC_TRAN, CALC_INST"},
  };
}

std::string columns(const Table& t) {
  std::string s;
  for (size_t j = 0; j < t.cols.size(); j++) s += (j ? ", " : "") + t.cols[j];
  return s;
}

void road_sample(Feeder& f, long k) {
  if (!f.num(R_BORE, bore_at(k)) || !f.num(R_LENGTH, length_at(k)) || !f.num(R_WIDTH, width_at(k)) ||
      !f.num(R_FAILS, fails_at(k)) || !f.num(R_DEFECTS, 1))
    die("the feeder cannot write the values of sample " + std::to_string(k));
  const std::string r = f.pulse({KIT_ACCEPT}, 30000, POLL_US);
  if (r != "0") die("ROAD sample " + std::to_string(k) + ": " + r);
}

// Samples first..first+n-1 through the road: seconds from the first value written until the
// last transaction (id first + n) is in the history tables.
double road_run(Bench& b, long first, int n) {
  auto t0 = Clock::now();
  for (long k = first; k < first + n; k++) road_sample(b.feed(), k);
  const long want = first + n;
  if (!b.until([&] { return b.road_db().number("SELECT MAX(CHAR_TRAN) FROM CHAR_TRAN") >= want; }, 60000))
    die("the road's last transaction " + std::to_string(want) + " was not stored\n" + b.tail());
  return secs_since(t0);
}

// The rows of ROAD's transactions 1..n, by table, each sorted by its transaction.
std::vector<Rows> road_rows(Bench& b, const std::vector<Table>& ts, int32_t spc, int32_t sub, int32_t n) {
  std::vector<Rows> out;
  for (const Table& t : ts) {
    Rows r = select_rows(b.road_db(), "SELECT " + columns(t) + " FROM " + t.name + " WHERE " + t.where, t.types, {spc, sub, n});
    // A run that goes on past the last transaction is stored with it.
    for (int32_t& k : r.ints[t.key]) k = std::min(k, n);
    out.push_back(std::move(r));
  }
  return out;
}

// One floor run into tables of its own: seconds of the inserts and commits.
double floor_run(Bench& b, const std::vector<Table>& ts, const std::vector<Rows>& rows, int run, int32_t n) {
  Db& db = b.road_db();
  std::vector<std::string> names;
  for (const Table& t : ts) {
    const std::string name = "FLR" + std::to_string(run) + "_" + t.name;
    db.exec("CREATE TABLE " + name + " AS SELECT " + columns(t) + " FROM " + t.name + " WHERE 1 = 0");
    for (size_t i = 0; i < t.indexes.size(); i++)
      db.exec("CREATE INDEX " + name + std::to_string(i + 1) + " ON " + name + " (" + t.indexes[i] + ")");
    names.push_back(name);
  }
  std::vector<std::unique_ptr<Inserter>> ins;
  for (size_t i = 0; i < ts.size(); i++) ins.push_back(std::make_unique<Inserter>(db, names[i], ts[i].cols, ts[i].types));
  std::vector<size_t> at(ts.size(), 0);
  auto t0 = Clock::now();
  for (int32_t tran = 1; tran <= n; tran++) {
    for (size_t i = 0; i < ts.size(); i++) {
      const std::vector<int32_t>& key = rows[i].ints[ts[i].key];
      size_t to = at[i];
      while (to < rows[i].count && key[to] <= tran) to++;
      ins[i]->insert(rows[i], at[i], to);
      at[i] = to;
    }
    db.commit();
  }
  const double s = secs_since(t0);
  ins.clear();
  for (const std::string& name : names) db.exec("DROP TABLE " + name);
  return s;
}

}  // namespace

void measure_road(Bench& b) {
  const int n = b.opt().rows;
  std::printf("1. Accepted transactions through the whole road: application ROAD (dimensions BORE, LENGTH, WIDTH,\n"
              "   characteristic SCRATCH; X-bar R, range, individuals, X-bar S and p calculations; the five built-in\n"
              "   rules on two of them; database ROADDB), %d samples a run, each accepted by its trigger, until its\n"
              "   rows are stored\n",
              n);
  std::fflush(stdout);
  double road = 1e30;
  std::string each;
  for (int run = 0; run < RUNS; run++) {
    const double s = road_run(b, long(run) * n, n);
    road = std::min(road, s);
    char t[32];
    std::snprintf(t, sizeof t, "%s%.2f", run ? " " : "", s);
    each += t;
  }
  const long total = long(RUNS) * n;
  if (b.p().read_text(R_CSTAT) != "ACCEPT") die("ROAD's collect status is " + b.p().read_text(R_CSTAT));

  int32_t spc = 0, sub = 0;
  Bench::keys(b.road_db(), "ROAD1", "S1", &spc, &sub);
  const std::vector<Table> ts = tables();
  std::vector<Rows> rows = road_rows(b, ts, spc, sub, n);
  size_t per_run = 0;
  std::string counts;
  for (size_t i = 0; i < ts.size(); i++) {
    per_run += rows[i].count;
    counts += std::string(counts.empty() ? "" : ", ") + std::to_string(rows[i].count) + " " + ts[i].name;
  }
  const long stored = b.road_db().number("SELECT COUNT(*) FROM DIMN_TRAN WHERE SPC_ID = " + std::to_string(spc) +
                                     " AND SUB_ID = " + std::to_string(sub));
  if (stored != 3 * total) die("ROAD stored " + std::to_string(stored) + " dimension rows of " + std::to_string(3 * total));
  double floor = 1e30;
  for (int run = 0; run < RUNS; run++) floor = std::min(floor, floor_run(b, ts, rows, run, n));
  const double rr = n / road, fr = n / floor;
  std::printf("   road:  %8.0f transactions/s (runs %s s)\n", rr, each.c_str());
  std::printf("   floor: %8.0f transactions/s: the same %zu rows of a run (%s) inserted through the call layer,\n"
              "          one commit per transaction (best run %.3f s)\n",
              fr, per_run, counts.c_str(), floor);
  std::printf("   ratio road/floor: %.3f\n", rr / fr);
  std::fflush(stdout);
}

}  // namespace spcb
