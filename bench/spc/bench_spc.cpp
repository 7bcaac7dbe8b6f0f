// bench_spc: the SPC task's road against floors measured in the same run, on SQLite and on
// PostgreSQL (when the private cluster can start). Qualtrend's data task (-TDATA) and graph task
// (-TGRAPH), Rowvault, the SPC feeder and chartsim (the graphics run-time's stand-in) run as
// processes on a kernel application made for the run in a temporary Kvapp, configured with the SPC
// test kits (spc/tests, spc/charts/tests) and removed afterwards.
//
//   bench_spc [--rows N] [--subgroups N] [--db sqlite|postgres|both] [--keep]
//
// 1. Accepted transactions per second through the whole road: the feeder writes the values of an
//    application with three dimensions and a characteristic (five calculations, the built-in run
//    rules) and pulses its accept trigger, N samples (1000) a run, until the last transaction's
//    rows are in the history tables; against the same rows inserted through the call layer
//    (platform/oci7) into tables of the same columns and indexes, one commit per transaction.
// 2. Chart loads: an X-bar chart in history mode opened by chartsim with 500 and with N stored
//    subgroups (2000), from the OPEN to the code-10 pens message in chartsim's dump; against the
//    raw select of the rows the chart reads. The time ratio of the large to the small load (4
//    when linear) and whether it stays below 6.
// 3. Limits and rules over the N stored subgroups: the data task's calc-limits trigger until both
//    limits-computed tags read YES; an ad hoc chart's calc-limits trigger (limits, the run rules
//    and the redraw) until chartsim has the redraw; against the same rows read raw and the same
//    arithmetic (subgroup means and ranges, the limits with the control-chart factors, the run
//    rules) on plain arrays.
//
// The N subgroups are stored through the road itself before 2 and 3 (not measured). Each side
// runs three times and its best run counts. --keep copies the Kvapp directory (daily logs, the
// SQLite file, chartsim's dumps and pictures) to /tmp before it is removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_spc.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: bench_spc [--rows N] [--subgroups N] [--db sqlite|postgres|both] [--keep]\n");
  return 2;
}

bool number(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// One backend: its plant, the three measurements, and everything stopped and removed.
int run_backend(spckit::Backend backend, const spcb::Options& o) {
  std::printf("\n== %s ==\n", spckit::backend_name(backend));
  std::fflush(stdout);
  try {
    spcb::Bench b(backend, o);
    spcb::measure_road(b);
    spcb::fill_load(b);
    b.start_graphics();
    spcb::measure_charts(b);
    spcb::measure_limits(b);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_spc (%s): %s\n", spckit::backend_name(backend), e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spcb::Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) {
      if (!number(argv[++i], 10, 1000000, &o.rows)) return usage();
    } else if (a == "--subgroups" && i + 1 < argc) {
      // The chart shows at most 10 000 subgroups; the small load is a quarter of the large one.
      if (!number(argv[++i], 8, 10000, &o.subgroups)) return usage();
    } else if (a == "--db" && i + 1 < argc) {
      const std::string d = argv[++i];
      if (d != "sqlite" && d != "postgres" && d != "both") return usage();
      o.sqlite = d != "postgres";
      o.postgres = d != "sqlite";
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return usage();
    }
  }
  o.small = o.subgroups / 4;
  int rc = 0;
  if (o.sqlite) rc |= run_backend(spckit::SQLITE, o);
  if (o.postgres) {
    if (spckit::postgres_available()) rc |= run_backend(spckit::POSTGRES, o);
    else std::printf("\n== postgres ==\n   skipped: the private PostgreSQL cluster cannot start on this machine\n");
  }
  // The kits report what they check (a sanitizer report, a task that did not end cleanly) as
  // failures of their own.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) {
    std::fprintf(stderr, "bench_spc: the kits reported a failure (above)\n");
    rc = 1;
  }
  return rc;
}
