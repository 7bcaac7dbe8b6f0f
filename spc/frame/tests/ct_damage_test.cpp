// The data task on damaged SPC tables: a good spcapp or spcplan with its table count set to 0,
// cut short (in its index, in its records), or with a record size of 0xFFFF. The task cannot use
// the table: it ends with a non-zero status and says which file (its full path) and what is wrong,
// on its output and in its message tag, instead of running without applications.
#include <fstream>
#include <iterator>
#include <string>

#include "kvmutate.h"
#include "task_plant.h"

namespace ct_damage_test {

namespace {

using namespace taskplant;

// Layout of the tables the kit writes (version 0x300): an 8-byte file header whose table count
// is the u32 at 4, then 28-byte index entries whose record size is the u32 at 20.
constexpr size_t COUNT_AT = 4, INDEX_AT = 8, ENTRY = 28, REC_SIZE_AT = 20, REC_COUNT_AT = 24;

uint32_t get_le(const kvmut::Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | (at + size_t(i) < b.size() ? b[at + size_t(i)] : 0);
  return v;
}

// The record size of the n-th table (from 0) that has records set to 0xFFFF.
void record_size(kvmut::Bytes& b, int n) {
  const uint32_t count = get_le(b, COUNT_AT);
  for (uint32_t i = 0; i < count; i++) {
    const size_t e = INDEX_AT + i * ENTRY;
    if (get_le(b, e + REC_COUNT_AT) > 0 && n-- == 0) {
      kvmut::put_le(b, e + REC_SIZE_AT, 0xFFFF, 4);
      return;
    }
  }
}

struct Damage {
  const char* name;
  const char* file;  // spcapp (the domain's ct directory) or spcplan (the Kvapp's)
  void (*apply)(kvmut::Bytes&);
  const char* what;  // a part of the text that says what is wrong
};

const Damage kDamages[] = {
    {"AppCountZero", "spcapp", [](kvmut::Bytes& b) { kvmut::put_le(b, COUNT_AT, 0, 4); }, "no table"},
    {"AppIndexCut", "spcapp", [](kvmut::Bytes& b) { b.resize(INDEX_AT + 2 * ENTRY + 5); }, "cut short"},
    {"AppRecordsCut", "spcapp", [](kvmut::Bytes& b) { b.resize(b.size() - 7); }, "cut short"},
    {"AppRecordSize", "spcapp", [](kvmut::Bytes& b) { record_size(b, 0); }, "65535"},
    {"AppSecondRecordSize", "spcapp", [](kvmut::Bytes& b) { record_size(b, 1); }, "65535"},
    {"PlanRecordSize", "spcplan", [](kvmut::Bytes& b) { record_size(b, 0); }, "65535"},
    {"PlanRecordsCut", "spcplan", [](kvmut::Bytes& b) { b.resize(b.size() - 7); }, "cut short"},
};

class CtDamage : public DbPlantTest {
 protected:
  std::string path(const Damage& d) {
    return p().dir() + (std::string(d.file) == "spcapp" ? "/d1" : "") + "/ct/" + d.file + ".ct";
  }
};

TEST_P(CtDamage, ADamagedTableEndsTheTaskWithItsPathAndWhatIsWrong) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    PlanCfg plan = plan_def("PR");
    plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
    plan.calcs = {pcalc(CALC_INDIV, "LENGTH")};
    p().write_spc(spcplan({plan}), "spcplan");
    AppCfg a = collecting_app("DMG", "LINE1", "SHIFT_A", "PR");
    a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
    p().write_spc(spcapp({a}), "spcapp", "D1");
    ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
    ASSERT_EQ(p().write_text(tag(T_TEXT, 0), "-"), 0);

    const std::string file = path(d);
    kvmut::Bytes b;
    {
      std::ifstream in(file, std::ios::binary);
      b.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(b.size(), INDEX_AT + 3 * ENTRY);
    d.apply(b);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }

    Task t(p(), {"-TDATA", "-L5"});
    const int rc = t.wait_exit(60000);
    EXPECT_NE(rc, 0) << t.output() << p().trace("sd");
    EXPECT_NE(rc, -1) << "still running\n" << p().trace("sd");
    EXPECT_TRUE(has(t.output(), "An SPC table cannot be used, the task ends: " + file)) << t.output();
    EXPECT_TRUE(has(t.output(), d.what)) << t.output();
    EXPECT_TRUE(has(p().read_text(tag(T_TEXT, 0)), d.file)) << p().read_text(tag(T_TEXT, 0));
    EXPECT_NE(p().read_int(STATE), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CtDamage, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace ct_damage_test
