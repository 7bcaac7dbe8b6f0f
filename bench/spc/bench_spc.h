// The pieces of bench_spc shared by its files: the options, the clock, the plant of one backend
// (the SPC test plant with Rowvault, Qualtrend's data task and graph task, chartsim and the
// feeder as processes), the values fed, the call-layer helpers of the floors and the three
// measurements. The plant and its configuration come from the SPC test kits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chart_plant.h"
#include "oci7.h"

namespace spcb {

using namespace spckit;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 3;     // each side runs three times, the best run counts
constexpr int SIZE = 5;     // the subgroup size of the dimensions measured in subgroups
constexpr int POLL_US = 50; // the feeder looks at a trigger it pulsed this often

// A failure ends the run of the backend through main, so that every process and segment goes.
[[noreturn]] inline void die(const std::string& what) { throw std::runtime_error(what); }

inline double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Options {
  int rows = 1000;        // samples per run through the whole road
  int subgroups = 2000;   // stored subgroups of the chart and limit measurements (the large load)
  int small = 500;        // the small chart load
  bool sqlite = true, postgres = true;
  bool keep = false;
};

// ---- tags of the plant (spckit.h types; elements the kits leave free) ----
// The road's application ROAD (location ROAD1, subgroup S1, plan PR): state, disable, collect
// status; its accept trigger is the kit's KIT_ACCEPT; three dimensions and one characteristic.
const uint32_t R_STATE = tag(T_ANA, 0), R_DISABLE = tag(T_MSG, 0), R_CSTAT = tag(T_MSG, 1);
const uint32_t R_BORE = tag(T_FLT, 1), R_LENGTH = tag(T_FLT, 2), R_WIDTH = tag(T_FLT, 3), R_FAILS = tag(T_LNG, 1),
               R_DEFECTS = tag(T_LNG, 2);
// The stored subgroups' application LOAD (location LINE1, subgroup SHIFT_A, plan PL, as the chart
// kit's charts name them): state, disable, accept, the BORE value; one calc-limits trigger for its
// X-bar and range calculations, their limits-computed tags and the X-bar limits.
const uint32_t L_STATE = tag(T_ANA, 1), L_DISABLE = tag(T_MSG, 6), L_ACCEPT = tag(T_DIG, 14), L_BORE = tag(T_FLT, 4);
const uint32_t L_LIMITS = tag(T_DIG, 2), L_XDONE = tag(T_MSG, 2), L_RDONE = tag(T_MSG, 3), L_XLCL = tag(T_FLT, 5),
               L_XUCL = tag(T_FLT, 6), L_XCEN = tag(T_FLT, 7);
// The charts of display DISP, all of X-bar BORE of LOAD: HISTS and HISTL in history mode (opened
// with the small and the large number of subgroups), ADHOC in ad hoc mode; the ad hoc calc tag
// set's limits trigger and limits.
const uint32_t A_LIMITS = tag(T_DIG, 4), A_LCL = tag(T_FLT, 8), A_UCL = tag(T_FLT, 9), A_CEN = tag(T_FLT, 10);
// The graph task's status tag (its task entry in U1) and chartsim's request and reply mailboxes.
const uint32_t G_STATUS = tag(T_STAT, 1), REQUEST_MBX = tag(T_IMBX, 6), REPLY_MBX = tag(T_IMBX, 5);
const char* const DISPLAY = chartplant::DISPLAY;

// ---- the values fed ----
// BORE of sample k of an application: 10 with a reproducible spread (sigma 0.001); every 97th
// subgroup lies 0.004 higher, beyond the X-bar limits of the plans.
double bore_at(long k);
double length_at(long k);
double width_at(long k);
int fails_at(long k);
// The X-bar limits of the plans (three sigmas of a mean of five), as texts for the plan records.
constexpr const char* XLCL = "9.99866";
constexpr const char* XUCL = "10.00134";
constexpr const char* XCEN = "10.0";

// The SPC configuration files (plans PR and PL, applications ROAD and LOAD, charts HISTS, HISTL
// and ADHOC) and the global objects of D1; PL computes its limits over `subgroups` subgroups.
constexpr const char* ROAD_ALIAS = "ROADDB";
void write_config(Plant& p, int subgroups);

// ---- the call layer (platform/oci7), as the floors use it ----
class Db {
 public:
  explicit Db(const std::string& logon);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  OCI_LDA* lda() { return &lda_; }
  // A statement without binds (DDL, or DML committed by the caller).
  void exec(const std::string& sql);
  void commit();
  // The first column of the first row as a number (-1 for no row or NULL).
  long number(const std::string& sql);
  // The error text of a return code of this logon.
  std::string text(int rc);

 private:
  OCI_LDA lda_{};
};

// Column types of the floors' rows: 'i' an integer (smallint or int), 'f' a double.
struct Rows {
  std::string types;
  std::vector<std::vector<int32_t>> ints;   // per column (empty for 'f')
  std::vector<std::vector<double>> dbls;    // per column (empty for 'i')
  size_t count = 0;
};
// The rows of a query with integer binds, fetched in arrays of 500 through one cursor.
Rows select_rows(Db& db, const std::string& sql, const std::string& types, const std::vector<int32_t>& binds = {});
// Inserts rows[from..to) of a query's result into a table with the same columns, in one array
// execute of a prepared cursor (made once per table by the caller).
class Inserter {
 public:
  Inserter(Db& db, const std::string& table, const std::vector<std::string>& cols, const std::string& types);
  ~Inserter();
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;
  void insert(const Rows& r, size_t from, size_t to);

 private:
  Db& db_;
  OCI_CDA cda_{};
  std::string types_;
  std::vector<std::vector<int32_t>> ints_;
  std::vector<std::vector<double>> dbls_;
  size_t bound_ = 0;
  void bind(size_t n);
};

// ---- the plant of one backend ----
class Bench {
 public:
  Bench(Backend b, const Options& o);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  Backend backend() const { return backend_; }
  const Options& opt() const { return opt_; }
  Plant& p() { return db_->plant(); }
  DbPlant& dbp() { return *db_; }
  // The call layer on the plant's two databases: SPCDB (LOAD's subgroups, the charts) and ROADDB
  // (ROAD's transactions of measurement 1, apart so that their ids do not share LOAD's ranges).
  Db& raw() { return *raw_; }
  Db& road_db() { return *road_; }
  Feeder& feed() { return *feed_; }

  // The graph task and chartsim, once the data are stored.
  void start_graphics();
  // A command of chartsim and its answer (redraw lines kept for drawn()).
  std::string sim(const std::string& cmd, int ms = 30000);
  // The redraw line of that chart whose event count is seq (waited for at most ms; the chart's
  // earlier lines are dropped), "" when none came.
  std::string drawn(const std::string& chart, long seq, int ms = 60000);
  // Size of a chart's dump now, and the first code-10 pens message after that offset as chartsim
  // wrote it: the time it appeared and its event count (waited for at most ms; throws when none
  // came).
  long dump_size(const std::string& chart);
  struct Done {
    Clock::time_point at;
    long seq = 0;
  };
  Done wait_done(const std::string& chart, long from, int ms = 120000);
  // Polls pred every 100 microseconds for at most ms: true when it held.
  template <class P>
  bool until(P pred, int ms) {
    return kvkit::eventually_every(pred, ms, std::chrono::microseconds(100));
  }
  // The SPC_ID and SUB_ID of an application's rows (by its location and subgroup names).
  static void keys(Db& db, const std::string& loc, const std::string& subg, int32_t* spc, int32_t* sub);
  // The CALC_INST of an application's calculation of that type.
  static int32_t instance(Db& db, int32_t spc, int32_t sub, int type);
  // The data task's and graph task's traces and outputs, for a failure's report.
  std::string tail();

 private:
  void start_data();
  std::string logon(const std::string& alias) const;
  void stop(const char* task, std::unique_ptr<Task>& t);

  Backend backend_;
  Options opt_;
  std::unique_ptr<DbPlant> db_;
  std::unique_ptr<Db> raw_, road_;
  std::unique_ptr<Task> data_, graph_;
  std::unique_ptr<kvkit::Child> sim_;
  std::vector<std::string> drawn_;
  std::unique_ptr<Feeder> feed_;
};

// ---- the measurements; each prints its lines ----
void measure_road(Bench& b);
void measure_charts(Bench& b);
void measure_limits(Bench& b);
// The stored subgroups of LOAD through the road (not measured).
void fill_load(Bench& b);

// ---- the floors' arithmetic on plain arrays ----
struct Limits {
  double lcl, ucl, centre;
};
// The means and ranges of the subgroups of five of transaction rows (one value each, oldest
// first) in column value_col.
void subgroup_stats(const Rows& dimn, size_t value_col, std::vector<double>* means, std::vector<double>* ranges);
// The X-bar limits (mean of the means, A2 times the mean range) and the range limits (D3 and D4).
Limits xbar_limits(const std::vector<double>& means, const std::vector<double>& ranges);
Limits range_limits(const std::vector<double>& ranges);
// The five built-in run rules applied at every point of v (oldest first) under the limits: the
// number of points where one of them fires.
int rules_on_arrays(const std::vector<double>& v, const Limits& l);

// The keys and ids of LOAD's stored subgroups, once they are stored.
struct LoadKeys {
  int32_t spc = 0, sub = 0, last = 0, xinst = 0, rinst = 0;
};
LoadKeys load_keys(Bench& b);
// The transaction rows of LOAD's last n subgroups as the charts and the limits read them.
const char* const DIMN_COLS = "SPC_ID, SUB_ID, DIMN_ID, DIMN_TRAN, DIMN_SEQ, DIMN_TIME, DIMN_QTY, DIMN_VAL, DIMN_FLAGS";
const char* const DIMN_TYPES = "iiiiiiifi";
constexpr size_t DIMN_VAL_COL = 7;
Rows load_rows(Bench& b, const LoadKeys& k, int n);

}  // namespace spcb
