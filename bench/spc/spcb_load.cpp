// spcb_load.cpp: the stored subgroups of application LOAD that measurements 2 and 3 work on,
// fed through the whole road as the data task stores them (not measured), their keys, and their
// transaction rows read through the call layer.
#include <cstdio>

#include "bench_spc.h"

namespace spcb {

void fill_load(Bench& b) {
  const long samples = long(b.opt().subgroups) * SIZE;
  auto t0 = Clock::now();
  for (long k = 0; k < samples; k++) {
    if (!b.feed().num(L_BORE, bore_at(k))) die("the feeder cannot write LOAD's BORE");
    const std::string r = b.feed().pulse({L_ACCEPT}, 30000, POLL_US);
    if (r != "0") die("LOAD sample " + std::to_string(k) + ": " + r);
  }
  const LoadKeys k = load_keys(b);
  if (!b.until([&] { return b.raw().number("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN WHERE SPC_ID = " + std::to_string(k.spc) +
                                           " AND SUB_ID = " + std::to_string(k.sub)) >= samples; },
               60000))
    die("LOAD's last transaction was not stored\n" + b.tail());
  std::printf("   (LOAD: %d subgroups of %d stored through the same road in %.1f s, not measured)\n", b.opt().subgroups,
              SIZE, secs_since(t0));
  std::fflush(stdout);
}

LoadKeys load_keys(Bench& b) {
  LoadKeys k;
  Bench::keys(b.raw(), "LINE1", "SHIFT_A", &k.spc, &k.sub);
  k.last = int32_t(b.raw().number("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN WHERE SPC_ID = " + std::to_string(k.spc) +
                                  " AND SUB_ID = " + std::to_string(k.sub)));
  k.xinst = Bench::instance(b.raw(), k.spc, k.sub, CALC_XBARR);
  k.rinst = Bench::instance(b.raw(), k.spc, k.sub, CALC_RANGE);
  return k;
}

Rows load_rows(Bench& b, const LoadKeys& k, int n) {
  const int32_t lo = std::max<int32_t>(1, k.last - n * SIZE + 1);
  return select_rows(b.raw(),
                     std::string("SELECT ") + DIMN_COLS +
                         " FROM DIMN_TRAN WHERE SPC_ID = :1 AND SUB_ID = :2 AND DIMN_TRAN BETWEEN :3 AND :4 ORDER BY DIMN_TRAN",
                     DIMN_TYPES, {k.spc, k.sub, lo, k.last});
}

}  // namespace spcb
