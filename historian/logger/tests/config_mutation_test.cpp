// Tablelog started again and again on damaged configuration: its table of logging jobs
// (tablelog.ct) and the domain's global objects, damaged in turn (bytes changed, counts, sizes and
// tag references set to edge numbers, cut short, grown). Each start must either come up running
// (and stop cleanly when asked) or end with an exit code of its own; never end by a signal, hang,
// or draw a report from the sanitizers.
#include <string>
#include <vector>

#include "kvmutate.h"
#include "tl_plant.h"

namespace config_mutation_test {

using namespace tlt;

namespace {

using kvmut::Bytes;

Bytes jobs_file()
{
  ctgen::CtFile f;
  Job a;
  a.id = 1, a.job = "J1", a.table = "T1", a.log_trig = tag(T_DIG, 0), a.log_prio = 2;
  a.cols = {{tag(T_ANA, 0), "VAL"}, {tag(T_MSG, 1), "TXT", 20}, {tag(T_LNG, 2), "SEQ", 0, 0, 2}, {time_tag(), "TS", 0, 0, 1}};
  Job b;
  b.id = 2, b.job = "J2", b.table = "T2", b.log_trig = tag(T_ANA, 5), b.batch_trig = tag(T_DIG, 3);
  b.cur_batch = tag(T_MSG, 4), b.batch_limit = 10;
  b.cols = {{tag(T_FLT, 1), "F", 0, 1}, {tag(T_MSG, 4), "BATCH", 16, 0, 3}};
  add_job(f, a);
  add_job(f, b);
  return f.bytes();
}

Bytes globals_file()
{
  ctgen::CtFile g(0x200);
  g.table(0, "GLOBAL")
      .fields("object:u32 tag:u32")
      .row({10u, hist_mbx()})
      .row({11u, tag(T_CTRL, 0)})
      .row({46u, reply_mbx()})
      .row({24u, time_tag()});
  return g.bytes();
}

}  // namespace

TEST(TablelogConfigMutation, DamagedConfigurationStopsTheStartOrIsServed)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  const Bytes jobs = jobs_file(), globals = globals_file();
  Stub stub(p, "");
  ASSERT_TRUE(stub.ready());
  int up = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0, n = kvmut::rounds(2); i < n; i++) {
      bool damage_jobs = (seed + uint64_t(i)) % 3 != 0;
      ctgen::write_bytes(p.dir() + "/d1/ct/tablelog.ct", damage_jobs ? kvmut::mutated(jobs, rng) : jobs);
      ctgen::write_bytes(p.dir() + "/d1/ct/global.ct", damage_jobs ? globals : kvmut::mutated(globals, rng));
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(i));
      p.write_int(tl_status(), 99);
      Tablelog tl(p, {"-L"});
      // Running (1), or ended with its message (0); a start that dies on the way shows neither.
      ASSERT_TRUE(eventually([&] { int st = tl.status(); return st == 0 || st == 1; }, 10000)) << tl.output();
      if (tl.status() == 1) {
        up++;
        EXPECT_EQ(tl.stop(), 0) << tl.output();
        continue;
      }
      int code = tl.wait_exit(5000);
      EXPECT_TRUE(code >= 0 && code < 128) << code << "\n" << tl.output() << tl.msg();
      refused++;
    }
  }
  // Both outcomes were seen: the damage was neither always harmless nor always fatal.
  EXPECT_GT(up, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace config_mutation_test
