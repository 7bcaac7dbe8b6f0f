// spcb_chart.cpp: measurement 2, the load of a chart in history mode: chartsim opens the X-bar
// chart of LOAD's stored subgroups (its plan's range calculation is loaded with it), HISTS with
// the small and HISTL with the large number of subgroups; the time runs from chartsim's OPEN
// command to the code-10 pens message (the end of the redraw) in chartsim's dump. The first run
// opens a new chart, the others reactivate it after a CLOSE. The floor: the rows the chart reads
// (the transactions of its subgroups, and per calculation its runs, monitor results, notes and
// histories) selected raw through the call layer.
#include <cstdio>

#include "bench_spc.h"

namespace spcb {

namespace {

struct Load {
  double road = 1e30, floor = 1e30;
  std::string runs, line;
  size_t rows = 0;
};

// The value of a field of a redraw line ("" when it has none).
std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2, end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// One OPEN of the chart with n subgroups: seconds to its redraw, checked in chartsim's line.
double open_chart(Bench& b, const std::string& chart, int n, bool reopen, std::string* drawn) {
  const std::string names = std::string(DISPLAY) + " " + chart + " -";
  if (reopen && b.sim("close " + names).rfind("OK close", 0) != 0) die("chartsim cannot close " + chart);
  const long from = b.dump_size(chart);
  auto t0 = Clock::now();
  const std::string ok = b.sim("open " + names + " " + std::to_string(n));
  if (ok.rfind("OK open", 0) != 0) die("chartsim cannot open " + chart + ": " + ok);
  const Bench::Done d = b.wait_done(chart, from);
  const double s = std::chrono::duration<double>(d.at - t0).count();
  const std::string line = b.drawn(chart, d.seq);
  if (field(line, "shown") != std::to_string(n))
    die("the redraw of " + chart + " shows not " + std::to_string(n) + " subgroups: " + line + "\n" + b.tail());
  *drawn = line;
  return s;
}

// The rows of the chart's last n subgroups selected raw: seconds, and the row count.
double raw_select(Bench& b, const LoadKeys& k, int n, size_t* rows) {
  const int32_t lo = std::max<int32_t>(1, k.last - n * SIZE + 1);
  auto t0 = Clock::now();
  size_t got = load_rows(b, k, n).count;
  for (int32_t inst : {k.xinst, k.rinst}) {
    got += select_rows(b.raw(),
                       "SELECT CALC_INST, CALC_TRAN, FIRST_TRAN, LAST_TRAN, CALC_HIST, CALC_SIZE FROM MEAS_TRAN "
                       "WHERE CALC_INST = :1 AND LAST_TRAN >= :2 ORDER BY CALC_TRAN DESC",
                       "iiiiii", {inst, lo})
               .count;
    got += select_rows(b.raw(),
                       "SELECT CALC_INST, CALC_TRAN, MASK_NUM, VIO_MASK FROM MEAS_MNTR WHERE CALC_INST = :1 AND "
                       "CALC_TRAN BETWEEN :2 AND :3 ORDER BY CALC_TRAN DESC",
                       "iiii", {inst, lo, k.last})
               .count;
    got += select_rows(b.raw(),
                       "SELECT CALC_INST, CALC_TRAN, CODE_ID, CLASS_ID, ASSIGNABLE FROM MEAS_NOTE WHERE CALC_INST = :1 "
                       "AND CALC_TRAN BETWEEN :2 AND :3 ORDER BY CALC_TRAN DESC",
                       "iiiii", {inst, lo, k.last})
               .count;
    got += select_rows(b.raw(),
                       "SELECT CALC_INST, CALC_HIST, PLAN_ID, RULE_HIST, LSL, USL, NOMINAL, LCL, UCL, CENTER, SCALE, "
                       "CONSTANT, FLAGS FROM MEAS_HIST WHERE CALC_INST = :1 ORDER BY CALC_HIST",
                       "iiiiffffffffi", {inst})
               .count;
  }
  *rows = got;
  return secs_since(t0);
}

}  // namespace

void measure_charts(Bench& b) {
  const int sizes[2] = {b.opt().small, b.opt().subgroups};
  const char* charts[2] = {"HISTS", "HISTL"};
  std::printf("2. Chart load: X-bar chart of LOAD in history mode (with its plan's range calculation), opened by\n"
              "   chartsim, from the OPEN to the code-10 pens message in chartsim's dump (the first run opens a new\n"
              "   chart, the others reactivate it after a CLOSE)\n");
  std::fflush(stdout);
  const LoadKeys k = load_keys(b);
  Load l[2];
  for (int run = 0; run < RUNS; run++)
    for (int i = 0; i < 2; i++) {
      const double s = open_chart(b, charts[i], sizes[i], run > 0, &l[i].line);
      l[i].road = std::min(l[i].road, s);
      char t[32];
      std::snprintf(t, sizeof t, "%s%.3f", run ? " " : "", s);
      l[i].runs += t;
    }
  for (int run = 0; run < RUNS; run++)
    for (int i = 0; i < 2; i++) l[i].floor = std::min(l[i].floor, raw_select(b, k, sizes[i], &l[i].rows));
  for (int i = 0; i < 2; i++)
    std::printf("   %5d subgroups: road %.3f s (runs %s s); floor: raw select of the same %zu rows %.4f s; ratio %.3f\n",
                sizes[i], l[i].road, l[i].runs.c_str(), l[i].rows, l[i].floor, l[i].floor / l[i].road);
  for (int i = 0; i < 2; i++) {
    // The points drawn as violating: those the data task stored violations for (MEAS_MNTR).
    const int32_t lo = std::max<int32_t>(1, k.last - sizes[i] * SIZE + 1);
    const long stored = b.raw().number("SELECT COUNT(DISTINCT CALC_TRAN) FROM MEAS_MNTR WHERE CALC_INST = " +
                                       std::to_string(k.xinst) + " AND CALC_TRAN >= " + std::to_string(lo));
    std::printf("   %5d subgroups: %s points drawn as violating, %ld with violations stored by the data task\n", sizes[i],
                field(l[i].line, "violations").c_str(), stored);
  }
  const double growth = l[1].road / l[0].road;
  std::printf("   time ratio %d/%d: %.2f (linear %.0f, quadratic %.0f; the floor's %.2f): %s\n", sizes[1], sizes[0], growth,
              double(sizes[1]) / sizes[0], double(sizes[1]) * sizes[1] / (double(sizes[0]) * sizes[0]),
              l[1].floor / l[0].floor, growth < 6 ? "below 6" : "NOT below 6");
  std::fflush(stdout);
}

}  // namespace spcb
