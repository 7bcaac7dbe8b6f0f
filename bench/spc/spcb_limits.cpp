// spcb_limits.cpp: measurement 3, control limits and run rules over LOAD's stored subgroups:
//  - the data task: its calc-limits trigger (one tag for the X-bar and the range calculation,
//    whose plan takes the limits over every stored subgroup) written, until both
//    limits-computed tags read YES; the X-bar limits it shows are checked against the floor's;
//  - the ad hoc chart ADHOC (open with every stored subgroup): its calc-limits trigger written,
//    until chartsim has the redraw that follows the limits and the run rules; the violations it
//    draws are checked against the floor's rules.
// The floors: the same transaction rows (and runs) read through the call layer, the subgroup
// means and ranges, the limits with the control-chart factors, and (for the chart) the five
// built-in run rules at every point, on plain arrays.
#include <cmath>
#include <cstdio>

#include "bench_spc.h"

namespace spcb {

namespace {

std::string field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2, end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void write_trigger(Bench& b, uint32_t t) {
  if (!b.until([&] { return b.p().read_int(t) == 0; }, 30000)) die("a calc-limits trigger does not read 0");
  if (kvkit::write_int(b.p().peer(), t, 1, true) != 0) die("cannot write a calc-limits trigger");
}

double data_limits(Bench& b) {
  if (b.p().write_text(L_XDONE, "NO") != 0 || b.p().write_text(L_RDONE, "NO") != 0) die("cannot write a computed tag");
  auto t0 = Clock::now();
  write_trigger(b, L_LIMITS);
  if (!b.until([&] { return b.p().read_text(L_XDONE) == "YES" && b.p().read_text(L_RDONE) == "YES"; }, 120000))
    die("the data task did not compute LOAD's limits\n" + b.tail());
  return secs_since(t0);
}

double chart_limits(Bench& b, std::string* line) {
  const long from = b.dump_size("ADHOC");
  auto t0 = Clock::now();
  write_trigger(b, A_LIMITS);
  const Bench::Done d = b.wait_done("ADHOC", from);
  const double s = std::chrono::duration<double>(d.at - t0).count();
  *line = b.drawn("ADHOC", d.seq);
  if (line->empty()) die("no redraw line of ADHOC");
  return s;
}

struct Floor {
  Limits x{}, r{};
  int violated = 0;
};

// The rows read raw and the arithmetic; with rules, also the run rules at every point.
double floor_limits(Bench& b, const LoadKeys& k, int n, bool rules, Floor* out) {
  auto t0 = Clock::now();
  Rows rows = load_rows(b, k, n);
  const int32_t lo = std::max<int32_t>(1, k.last - n * SIZE + 1);
  for (int32_t inst : {k.xinst, k.rinst})
    select_rows(b.raw(),
                "SELECT CALC_INST, CALC_TRAN, FIRST_TRAN, LAST_TRAN, CALC_HIST, CALC_SIZE FROM MEAS_TRAN "
                "WHERE CALC_INST = :1 AND LAST_TRAN >= :2 ORDER BY CALC_TRAN DESC",
                "iiiiii", {inst, lo});
  std::vector<double> means, ranges;
  subgroup_stats(rows, DIMN_VAL_COL, &means, &ranges);
  out->x = xbar_limits(means, ranges);
  out->r = range_limits(ranges);
  if (rules) out->violated = rules_on_arrays(means, out->x);
  return secs_since(t0);
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

}  // namespace

void measure_limits(Bench& b) {
  const int n = b.opt().subgroups;
  std::printf("3. Limits and rules over %d stored subgroups of LOAD\n", n);
  std::fflush(stdout);
  const LoadKeys k = load_keys(b);

  // The data task: X-bar and range limits from the stored subgroups.
  double road = 1e30, floor = 1e30;
  std::string runs;
  for (int run = 0; run < RUNS; run++) {
    const double s = data_limits(b);
    road = std::min(road, s);
    char t[32];
    std::snprintf(t, sizeof t, "%s%.3f", run ? " " : "", s);
    runs += t;
  }
  Floor f;
  for (int run = 0; run < RUNS; run++) floor = std::min(floor, floor_limits(b, k, n, false, &f));
  const double lcl = b.p().read_dbl(L_XLCL), ucl = b.p().read_dbl(L_XUCL), cen = b.p().read_dbl(L_XCEN);
  const bool same = near(lcl, f.x.lcl) && near(ucl, f.x.ucl) && near(cen, f.x.centre);
  std::printf("   data task, calc-limits trigger to both limits-computed tags YES: %.3f s (runs %s s)\n"
              "     floor: %zu rows read raw, means, ranges, X-bar and range limits on arrays: %.4f s; ratio %.3f\n"
              "     X-bar limits %.6f / %.6f / %.6f: %s the floor's\n",
              road, runs.c_str(), size_t(n) * SIZE, floor, floor / road, lcl, cen, ucl, same ? "equal to" : "NOT EQUAL TO");
  if (!same)
    std::printf("     (floor %.9f / %.9f / %.9f)\n", f.x.lcl, f.x.centre, f.x.ucl);
  std::fflush(stdout);

  // The ad hoc chart: its own subgroups, new limits, the rules at every point, the redraw.
  const long from = b.dump_size("ADHOC");
  if (b.sim("open " + std::string(DISPLAY) + " ADHOC - " + std::to_string(n)).rfind("OK open", 0) != 0)
    die("chartsim cannot open ADHOC");
  const Bench::Done opened = b.wait_done("ADHOC", from);
  const std::string first = b.drawn("ADHOC", opened.seq);
  if (field(first, "shown") != std::to_string(n)) die("ADHOC shows not " + std::to_string(n) + " subgroups: " + first);
  road = floor = 1e30;
  runs.clear();
  std::string line;
  for (int run = 0; run < RUNS; run++) {
    const double s = chart_limits(b, &line);
    road = std::min(road, s);
    char t[32];
    std::snprintf(t, sizeof t, "%s%.3f", run ? " " : "", s);
    runs += t;
  }
  for (int run = 0; run < RUNS; run++) floor = std::min(floor, floor_limits(b, k, n, true, &f));
  const std::string drawn = field(line, "violations");
  const double alcl = b.p().read_dbl(A_LCL), aucl = b.p().read_dbl(A_UCL), acen = b.p().read_dbl(A_CEN);
  const bool asame = near(alcl, f.x.lcl) && near(aucl, f.x.ucl) && near(acen, f.x.centre);
  std::printf("   ad hoc chart, calc-limits trigger to the redraw at chartsim (limits, run rules, %d points drawn):\n"
              "     %.3f s (runs %s s)\n"
              "     floor: the same rows read raw, the arithmetic and the five built-in rules at every point on\n"
              "     arrays: %.4f s; ratio %.3f\n"
              "     X-bar limits %.6f / %.6f / %.6f: %s the floor's; violating points: %s drawn, %d by the\n"
              "     floor's rules\n",
              n, road, runs.c_str(), floor, floor / road, alcl, acen, aucl, asame ? "equal to" : "NOT EQUAL TO",
              drawn.c_str(), f.violated);
  std::fflush(stdout);
}

}  // namespace spcb
