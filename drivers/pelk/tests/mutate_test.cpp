// Damaged configuration files (seeded, bounded): every start of the driver either refuses with
// one of its keys (exit 5, status 0) or on the console (exit 3), or runs and stops when asked;
// never a crash or a sanitizer report. Also the drop windows by COM number and station type.
#include <cstring>
#include <set>

#include "dravik.h"
#include "dravik_fixture.h"
#include "kvmutate.h"

namespace mutate_test {

namespace {

using namespace drvt;

const char* const kKeys[] = {"LPORT_MISS", "NOQNCT", "NO_LPORT", "HIGHDROP", "LS_COR", "NODCT", "MAXTABLES",
                             "CTFILEBAD", "ERRNETOPEN", "NOSOCKET", "NOCONECT", "INITFAIL"};

// The process has ended (a zombie not reaped yet), without reaping it.
bool ended(pid_t pid) {
  std::string st = kvkit::slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  return st.empty() || (p != std::string::npos && p + 2 < st.size() && st[p + 2] == 'Z');
}

bool refused_with_key(const std::string& text) {
  for (const char* k : kKeys)
    if (text.rfind(key_text(k), 0) == 0) return true;
  return false;
}

TEST(DravikMutation, DamagedFilesAreRefusedOrRun) {
  Kvapp k;
  Config c;
  k.write(c);
  const std::string dct = k.path("dct/" + c.dct.begin()->first);
  const std::vector<std::string> files = {dct, k.home + "/ctgen/dravik.prm", k.path("ct/edi_dev.ct"), k.path("ct/qn__.ct")};
  std::vector<kvmut::Bytes> good;
  for (const std::string& f : files) {
    std::string s = kvkit::slurp(f);
    good.emplace_back(s.begin(), s.end());
  }
  int rounds = kvmut::rounds(6), ran = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < rounds; round++) {
      size_t which = rng.below(files.size());
      kvmut::Bytes bad = kvmut::mutated(good[which], rng, 4, 1 << 14);
      ctgen::write_bytes(files[which], bad);
      SCOPED_TRACE(files[which] + " seed " + std::to_string(seed) + " round " + std::to_string(round));
      kvkit::write_text(k.me, tag(T_TEXT, 0), "");
      // A damaged parameter file may name another task: its tags are not the ones read here.
      std::string task, driver;
      bool ours = which != 1 || (drv_read_prm(files[1], 7, &task, &driver) == 0 && task == "DRAVIK1");
      Driver r({"7"}, k.env());
      kvkit::eventually([&] { return k.text() == key_text("RUNNING") || ended(r.p.pid()); }, ours ? 20000 : 5000);
      if (!ended(r.p.pid())) {
        EXPECT_TRUE(!ours || k.text() == key_text("RUNNING")) << k.text();
        k.stop(ours ? "DRAVIK1" : "");
        EXPECT_EQ(r.wait(), 0) << r.out();
        ran++;
      } else {
        int code = r.wait();
        EXPECT_TRUE(code == DRV_EXIT_FATAL || code == DRV_EXIT_PRM || code == 0) << code << r.out();
        if (code == DRV_EXIT_FATAL && ours) {
          EXPECT_TRUE(refused_with_key(k.text())) << k.text();
          EXPECT_EQ(k.status(), 0);
        }
        refused++;
      }
      ctgen::write_bytes(files[which], good[which]);
    }
  }
  EXPECT_GT(refused, 0);
  RecordProperty("ran", ran);
}

TEST(DravikWindows, ByComNumberAndStationType) {
  struct Case {
    int com;
    uint8_t gate, flag;
    uint16_t type;
    int window, window0;
  } cases[] = {
      {5, 0, 0, 11, 16, 16}, {8, 0, 0, 11, 2, 32}, {7, 0, 0, 11, 32, 32}, {9, 0, 0, 11, 10, 10},
      {10, 3, 1, 5, 10, 10}, {7, 0, 0, 10, 1, 32}, {7, 0, 0, 21, 1, 32},  {7, 1, 0, 11, 1, 32},
      {5, 0, 1, 11, 1, 16},
  };
  for (const Case& c : cases) {
    DRAVIK d;
    d.com = c.com;
    DRV_STATION s{};
    s.cls = 0;
    s.type = c.type;
    s.adr[3] = c.gate;
    s.flag = c.flag;
    s.drop = 3;
    d.stations = {s};
    drv_set_windows(&d);
    EXPECT_EQ(d.drops[3].window, c.window) << c.com << " type " << c.type;
    EXPECT_EQ(d.drops[0].window, c.window0) << c.com;
    EXPECT_EQ(d.high_drop, 3);
  }
}

}  // namespace

}  // namespace mutate_test
