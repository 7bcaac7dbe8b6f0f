// The configuration load against a table of plusnet.ct files written with ctgen: each damaged
// file stops the load with its key and arguments; a good one gives the records and path texts.
// Seeded damaged copies of the good file end with a key or load, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "ctgen.h"
#include "kvkernel.h"
#include "kvmutate.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "pn_config.h"

namespace config_test {

namespace {

// Builds small configuration tables in memory, writes them as a ct file into an application made
// for the test and checks what pn_load_config makes of them. Cfg describes a good table by
// default; a test changes it, build() turns it into a CtFile, and load() reads the written file
// into the fixture's cfg_ and a PN_FAULT. The type numbers follow the order in which the fixture
// defines DIG, ANA and MBX, so the two must change together. Path texts and the message file are
// checked without the fixture.
enum { T_DIG = 1, T_ANA, T_MBX };
// The type sits in the low 16 bits and the element in the high 16: tag(T_DIG, 5) is 0x00050001.
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
// kOtherMbx is a mailbox the application has but no decoder row names, which the UNKNOWN_DEC case
// needs.
constexpr uint32_t kPd = tag(T_MBX, 0), kDec1 = tag(T_MBX, 1), kDec2 = tag(T_MBX, 2), kOtherMbx = tag(T_MBX, 3);

struct Set {
  uint32_t mbx, ctrl;
  unsigned type, first, count;
};
struct Dev {
  std::string name;
  unsigned node;
  std::vector<unsigned> route_a, route_b;
  unsigned slave;
  std::vector<Set> sets;
};
// The defaults must load without a fault, since each fault case damages a fresh copy and expects
// its own key. PLC1 has hops on route A only and PLC2 on route B only.
struct Cfg {
  std::vector<uint32_t> decoders = {kDec1, kDec2};
  std::vector<Dev> devices = {{"PLC1", 7, {3}, {}, 2, {{kDec1, tag(T_DIG, 0), 4, 1, 10}, {kDec2, tag(T_DIG, 1), 0, 17, 16}}},
                              {"PLC2", 9, {}, {4, 5}, 0, {{kDec1, tag(T_DIG, 2), 6, 1, 122}}}};
  int tables = -1;  // -1: all; else only the first n tables
};

std::vector<unsigned> route(std::vector<unsigned> r) {
  r.resize(4, 0);
  return r;
}

// Tables 0 and 1 are the driver and the decoders; each device follows in its own table from 2 on.
// The names count from 1, so the first device is table 2 and is called DEV3, the name the expected
// fault arguments use.
ctgen::CtFile build(const Cfg& c) {
  ctgen::CtFile f;
  auto& t0 = f.table(0, "DRIVER").header("pd:u32 adapter:u16").fields("x:u8");
  t0.header_values({kPd, 0});
  if (c.tables == 1) return f;
  auto& t1 = f.table(1, "DECODER").fields("mbx:u32 max:u16 spare:u16");
  for (uint32_t d : c.decoders) t1.row({d, 100, 0});
  int n = 2;
  for (const Dev& d : c.devices) {
    if (c.tables >= 0 && n >= c.tables) break;
    auto& t = f.table(uint16_t(n), "DEV" + std::to_string(n + 1));
    n++;
    // header_values() below fills these fields by position, so the two lists must change together;
    // its five zeros are trans, pad, adapter, pad2 and enc.
    t.header("name:char[18] node:u16 ra:u16[4] sw:u32 rb:u16[4] slave:u16 trans:u8 pad:u8 adapter:u8 pad2:u8 "
             "enc:u16 status:u32 rebuild:u32 rdis:u32 wdis:u32 rcvdis:u32");
    auto ra = route(d.route_a), rb = route(d.route_b);
    t.header_values({d.name, d.node, {ra[0], ra[1], ra[2], ra[3]}, tag(T_ANA, 0), {rb[0], rb[1], rb[2], rb[3]}, d.slave,
                     0, 0, 0, 0, 0, tag(T_ANA, 1), tag(T_DIG, 20), tag(T_DIG, 21), tag(T_DIG, 22), tag(T_DIG, 23)});
    t.fields("mbx:u32 ctrl:u32 type:u16 first:u16 count:u16 rd:u32 wd:u32 rcv:u32");
    for (const Set& s : d.sets) t.row({s.mbx, s.ctrl, s.type, s.first, s.count, tag(T_DIG, 30), tag(T_DIG, 31), tag(T_DIG, 32)});
  }
  return f;
}

// Each test runs in its own application, removed again at the end. cfg_ serves all loads of one
// test, so a later load gets the record that an earlier, perhaps failed, one has used.
class PlusnetConfig : public ::testing::Test {
 protected:
  PlusnetConfig()
      : app_("KPC",
             kvkit::app_def({{"DIG", KV_DIGITAL, 40, 0, 0}, {"ANA", KV_ANALOG, 4, 0, 0}, {"MBX", KV_MAILBOX, 4, 0, 0}}),
             "kvpc") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    EXPECT_GE(app_.register_task("PLUSNET", "driver", "D1", "U1"), 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
  }
  ~PlusnetConfig() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  std::string path() const { return app_.app_dir() + "/D1/ct/plusnet.ct"; }
  int load(PN_FAULT* fault) { return pn_load_config(app_.app_dir().c_str(), "D1/ct/plusnet.ct", &cfg_, fault); }

  kvkit::TestApp app_;
  PN_CONFIG cfg_;
};

struct FaultCase {
  const char* key;
  std::function<void(Cfg&)> damage;
  std::vector<std::string> args;  // empty: not compared
};

TEST_F(PlusnetConfig, EveryFaultStopsTheLoadWithItsKey) {
  // The arguments begin with the table's name and, for a row, its number from 0. For a wrong tag
  // the third is the kind found: 0 for DIG, 1 for ANA, -1 for type 9, which the application lacks.
  // DS_SIZE adds first and count. Upper limits are missed by one: 123 registers against 122, 1953
  // bits against 1952, and 38 elements from 65500, whose last would be 65500 + 38 - 1 = 65537
  // against 65536.
  const FaultCase cases[] = {
      {"NOTRIGGERS", [](Cfg& c) { c.tables = 1; }, {}},
      {"NODECODERS", [](Cfg& c) { c.decoders.clear(); }, {}},
      {"BAD_MAILBOX", [](Cfg& c) { c.decoders[1] = tag(T_DIG, 5); }, {"DECODER", "1", "0"}},
      {"BAD_MAILBOX", [](Cfg& c) { c.decoders[0] = tag(9, 0); }, {"DECODER", "0", "-1"}},
      {"BAD_DSCTRL", [](Cfg& c) { c.devices[0].sets[1].ctrl = tag(T_ANA, 2); }, {"DEV3", "1", "1"}},
      {"BAD_MAILBOX", [](Cfg& c) { c.devices[1].sets[0].mbx = tag(T_ANA, 2); }, {"DEV4", "0", "1"}},
      {"UNKNOWN_DEC", [](Cfg& c) { c.devices[0].sets[0].mbx = kOtherMbx; }, {"DEV3", "0", "5"}},
      {"DUP_DSCTRL", [](Cfg& c) { c.devices[1].sets[0].ctrl = tag(T_DIG, 1); }, {"DEV4", "0", "0"}},
      {"DUP_DSCTRL", [](Cfg& c) { c.devices[0].sets[1].ctrl = tag(T_DIG, 0); }, {"DEV3", "1", "0"}},
      {"COM_UNKOWN_DS_TYPE", [](Cfg& c) { c.devices[0].sets[0].type = 2; }, {"DEV3", "0", "2"}},
      {"COM_UNKOWN_DS_TYPE", [](Cfg& c) { c.devices[1].sets[0].type = 17; }, {"DEV4", "0", "17"}},
      {"MISSING_DATASETS", [](Cfg& c) { c.devices[0].sets.clear(); }, {"DEV3"}},
      {"MISSING_DATASETS", [](Cfg& c) { c.devices.insert(c.devices.begin(), Dev{"EMPTY", 1, {}, {}, 0, {}}); }, {"DEV3"}},
      {"NO_DATASETS", [](Cfg& c) { c.tables = 2; }, {}},
      {"DS_SIZE", [](Cfg& c) { c.devices[0].sets[0].count = 0; }, {"DEV3", "0", "1", "0"}},
      {"DS_SIZE", [](Cfg& c) { c.devices[0].sets[0].first = 0; }, {"DEV3", "0", "0", "10"}},
      {"DS_SIZE", [](Cfg& c) { c.devices[0].sets[0] = {kDec1, tag(T_DIG, 0), 4, 65500, 38}; }, {}},
      {"DS_SIZE", [](Cfg& c) { c.devices[1].sets[0].count = 123; }, {"DEV4", "0", "1", "123"}},
      {"DS_SIZE", [](Cfg& c) { c.devices[0].sets[1].count = 1953; }, {"DEV3", "1", "17", "1953"}},
  };
  for (const FaultCase& fc : cases) {
    Cfg c;
    fc.damage(c);
    build(c).write(path());
    PN_FAULT f;
    EXPECT_EQ(load(&f), -1) << fc.key;
    EXPECT_EQ(f.key, fc.key);
    if (!fc.args.empty()) {
      EXPECT_EQ(f.args, fc.args) << fc.key;
    }
  }
  // The last damaged file still lies there and must go before a missing file can be tested.
  std::filesystem::remove(path());
  PN_FAULT f;
  EXPECT_EQ(load(&f), -1);
  EXPECT_EQ(f.key, "NOCT");
}

TEST_F(PlusnetConfig, AGoodTableLoads) {
  Cfg c;
  c.devices[0].sets[0].count = 122;                          // largest register set
  c.devices[0].sets[1].count = 1952;                         // largest bit set
  c.devices[1].sets.push_back({kDec2, tag(T_DIG, 3), 4, 65415, 122});  // ends at 65536
  c.devices[1].sets.push_back({kDec2, tag(T_DIG, 4), 5, 1, 32});
  build(c).write(path());
  PN_FAULT f;
  ASSERT_EQ(load(&f), 0) << f.key;
  EXPECT_EQ(cfg_.pd_mbx, kPd);
  ASSERT_EQ(cfg_.devices.size(), 2u);
  EXPECT_EQ(cfg_.ctrl_tags, (std::vector<uint32_t>{kPd, tag(T_DIG, 0), tag(T_DIG, 1), tag(T_DIG, 2), tag(T_DIG, 3), tag(T_DIG, 4)}));
  const PN_DEVICE& d0 = cfg_.devices[0];
  EXPECT_STREQ(d0.name, "PLC1");
  EXPECT_STREQ(d0.dm_a, "DM.3.7.0.0.0");
  // Without hops on route B the node itself is the first number; PLC2's hops 4 and 5 put its node
  // 9 third.
  EXPECT_STREQ(d0.dm_b, "DM.7.0.0.0.0");
  EXPECT_STREQ(d0.ds, "DS.2.0.0.0.0");
  EXPECT_EQ(d0.sets[1].decoder, 1);
  EXPECT_EQ(d0.sets[1].elem_size, 0);
  EXPECT_EQ(d0.sets[0].flags, 0xF00);
  EXPECT_FALSE(d0.global);
  const PN_DEVICE& d1 = cfg_.devices[1];
  EXPECT_STREQ(d1.dm_b, "DM.4.5.9.0.0");
  EXPECT_EQ(d1.sets[0].flags, 0xB00);
  EXPECT_EQ(d1.sets[2].flags, 0xE00);
  EXPECT_TRUE(d1.global);
  EXPECT_EQ(d1.status_tag, tag(T_ANA, 1));
  EXPECT_EQ(d1.recv_dis, tag(T_DIG, 23));
}

// Path texts stay within their buffers whatever the hops and node hold.
TEST(PlusnetPaths, BoundedTexts) {
  // The node takes the place of the first zero hop, so the 9s behind the zero in three never reach
  // the text.
  const uint16_t full[4] = {65535, 65535, 65535, 65535}, none[4] = {0, 0, 0, 0}, three[4] = {3, 0, 9, 9};
  char t[PN_PATH_TEXT];
  pn_master_path(full, 65535, t, sizeof t);
  // The longest text: 2 letters and five times a dot with 5 digits make 32 characters, so
  // PN_PATH_TEXT must be at least 33.
  EXPECT_STREQ(t, "DM.65535.65535.65535.65535.65535");
  pn_master_path(none, 12, t, sizeof t);
  EXPECT_STREQ(t, "DM.12.0.0.0.0");
  pn_master_path(three, 12, t, sizeof t);
  EXPECT_STREQ(t, "DM.3.12.0.0.0");
  char small[8];
  pn_master_path(full, 1, small, sizeof small);
  // Eight bytes hold seven characters and the closing zero; the text is cut, not refused.
  EXPECT_STREQ(small, "DM.6553");
  pn_slave_path(65535, t, sizeof t);
  EXPECT_STREQ(t, "DS.65535.0.0.0.0");
}

// Damaged copies of a good file: a key or a load, never a crash or a read past a block.
TEST_F(PlusnetConfig, DamagedCopiesEndWithAKeyOrLoad) {
  std::vector<uint8_t> good = build(Cfg{}).bytes();
  int loaded = 0, refused = 0, total = 0;
  for (uint64_t seed : kvmut::seeds()) {
   kvmut::Rng rng(seed);
   for (int i = 0; i < kvmut::rounds(60); i++, total++) {
    std::vector<uint8_t> b = kvmut::mutated(good, rng);
    // The temporary stream closes at the end of this statement, so the file is written out before
    // load() opens it.
    std::ofstream(path(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    PN_FAULT f;
    if (load(&f) == 0) {
      loaded++;
    } else {
      refused++;
      EXPECT_FALSE(f.key.empty()) << "seed " << seed << " round " << i;
    }
   }
  }
  // Fails if the damage never reaches the load's checks, when the rounds would pass without
  // testing a refusal.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(loaded + refused, total);
}

}  // namespace

namespace {

// Every key the load can stop with has a text, with no more conversions than it has arguments.
TEST(PlusnetTexts, EveryLoadKeyHasAText) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/plusnet.txt");
  ASSERT_TRUE(in.good());
  std::map<std::string, std::string> texts;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '*') continue;
    size_t sp = line.find(' ');
    texts[line.substr(0, sp)] = line.substr(line.find('"'));
  }
  const std::pair<const char*, int> keys[] = {
      {"NOCT", 2},       {"NOTRIGGERS", 0}, {"CTINDEX", 1},         {"CTHEADER", 1},         {"CTRECORD", 1},
      {"NODECODERS", 0}, {"BAD_MAILBOX", 3}, {"BAD_DSCTRL", 3},     {"UNKNOWN_DEC", 3},      {"DUP_DSCTRL", 3},
      {"COM_UNKOWN_DS_TYPE", 3}, {"DS_SIZE", 4}, {"MISSING_DATASETS", 1}, {"NO_DATASETS", 0}, {"START", 0},
      {"RUN", 0},        {"CLOSE", 0},      {"STOP", 0}};
  for (const auto& [key, nargs] : keys) {
    // Checked before texts[key] is used, which would quietly add an empty text for a missing key.
    ASSERT_TRUE(texts.count(key)) << key;
    int conv = 0;
    for (size_t p = texts[key].find('%'); p != std::string::npos; p = texts[key].find('%', p + 1)) conv++;
    // Equality, so a text that drops one of its arguments fails as well as one that asks for too
    // many.
    EXPECT_EQ(conv, nargs) << key;
  }
}

}  // namespace

}  // namespace config_test
