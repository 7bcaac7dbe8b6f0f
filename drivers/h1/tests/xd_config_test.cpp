// Xtidrv's configuration load against a table of xtidrv.ct files written with ctgen: each
// damaged file stops the load with its key and arguments; a good one gives the devices, their
// addresses and the request-head templates; seeded damaged copies end with a key or load.
#include <functional>

#include "kvmutate.h"
#include "xd_fixture.h"
#include "xtidrv.h"

namespace xd_config_test {

namespace {

using namespace xdt;

Dev named(const std::string& n, unsigned type) {
  Dev d;
  d.name = n;
  d.type = type;
  return d;
}

// Loads run in the test's own process. load() fills the one cfg_ each time, so after a second load
// in a test the checks see whatever that load left there.
class XtidrvConfig : public ::testing::Test {
 protected:
  // The task must be registered first: me_ is the identity that set_text() and load() pass on. The
  // directory made here is the one that both path() and the relative name in load() point into.
  XtidrvConfig() : app_("KXC", app_def(), "kvxc") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("XTIDRV", "driver", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
  }
  ~XtidrvConfig() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  std::string path() const { return app_.app_dir() + "/D1/ct/xtidrv.ct"; }
  int load(XD_FAULT* f, XD_OPTIONS opt = {}) {
    return xd_load_config(me_, app_.app_dir().c_str(), "D1/ct/xtidrv.ct", opt, &cfg_, f);
  }
  // s may have 63 characters at most, because buf is cut at 64 bytes while both lengths are taken
  // from s. A failed ASSERT leaves only this helper; the calling test goes on.
  void set_text(uint32_t t, const std::string& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", s.c_str());
    KV_MSGVAL v{buf, uint16_t(s.size() + 1), uint16_t(s.size())};
    ASSERT_EQ(kv_write(me_, &t, 1, &v), 0);
  }

  kvkit::TestApp app_;
  int16_t me_ = -1;
  XD_CONFIG cfg_;
};

struct FaultCase {
  const char* key;
  std::function<void(Cfg&)> damage;
  std::vector<std::string> args;  // empty: not compared
  int status = DL_ST_ERROR;
};

TEST_F(XtidrvConfig, EveryFaultStopsTheLoadWithItsKey) {
  set_text(kMacTag, "08000601020");  // 11 digits
  set_text(kIpTag, "192.168.1");
  // Each damage works on a default Cfg of its own, so faults don't add up. Block 0x8900 is the
  // first one past the range: block n of area 1 becomes area 0x77 + n / 256, which gives 0xFF for
  // 0x88FF but 0x100, more than a byte, for 0x8900.
  const FaultCase cases[] = {
      {"NOTRIGGERS", [](Cfg& c) { c.tables = 2; }, {}},
      {"NO_DECODERS", [](Cfg& c) { c.decoders.clear(); }, {}},
      {"BAD_MAILBOX", [](Cfg& c) { c.decoders[1] = tag(T_DIG, 5); }, {"DECODER", "1", "0"}},
      {"BAD_MAILBOX", [](Cfg& c) { c.decoders[0] = tag(9, 0); }, {"DECODER", "0", "-3"}},
      {"BAD_MAILBOX", [](Cfg& c) { c.devices[1].sets[1].mbx = tag(T_ANA, 1); }, {"DEV3", "1", "1"}},
      {"UNKNOWN_DEC", [](Cfg& c) { c.devices[0].sets[0].mbx = kOtherMbx; }, {"DEV2", "0", "5"}},
      {"NO_DATASETS", [](Cfg& c) { c.devices[0].sets.clear(); c.devices[1].sets.clear(); }, {}},
      {"ETHERADDR", [](Cfg& c) { c.devices[1].ip = ""; }, {"PLC2"}, DL_ST_STOPPED},
      {"MAC_ADDRESS", [](Cfg& c) { c.devices[0].mac_tag = kMacTag; }, {"PLC1", "08000601020"}},
      {"IP_ADDRESS", [](Cfg& c) { c.devices[1].ip_tag = kIpTag; }, {"PLC2", "192.168.1"}},
      {"IMX_REGISTER", [](Cfg& c) { c.devices[0].sets[0].block = 0x8900; }, {"DS_WORDS"}},
      {"IMX_REGISTER", [](Cfg& c) { c.devices[1].ctrl_block = 0x9000; }, {"PLC2"}},
  };
  for (const FaultCase& fc : cases) {
    Cfg c;
    fc.damage(c);
    build(c).write(path());
    // A new XD_FAULT for each case, so a key left by the case before can't satisfy the check.
    XD_FAULT f;
    EXPECT_EQ(load(&f), -1) << fc.key;
    EXPECT_EQ(f.key, fc.key);
    EXPECT_EQ(f.status, fc.status) << fc.key;
    if (!fc.args.empty()) {
      EXPECT_EQ(f.args, fc.args) << fc.key;
    }
  }
  // A MAC tag with a character that is no hexadecimal digit.
  set_text(kMacTag, "08000601020G");
  Cfg c;
  c.devices[0].mac_tag = kMacTag;
  build(c).write(path());
  XD_FAULT f;
  EXPECT_EQ(load(&f), -1);
  EXPECT_EQ(f.key, "MAC_ADDRESS");
  // With the file gone, the load has to report NOCT. The separate g keeps the earlier MAC_ADDRESS
  // out of the comparison.
  std::filesystem::remove(path());
  XD_FAULT g;
  EXPECT_EQ(load(&g), -1);
  EXPECT_EQ(g.key, "NOCT");
}

TEST_F(XtidrvConfig, EveryDuplicateControlTagIsReportedAfterTheWholeTable) {
  Cfg c;
  c.devices[1].sets[0].ctrl = tag(T_DIG, 0);  // the first data set of PLC1
  c.devices[1].sets[1].ctrl = tag(T_DIG, 1);
  build(c).write(path());
  XD_FAULT f;
  EXPECT_EQ(load(&f), -1);
  EXPECT_EQ(f.key, "IMX_UNIQUE");
  // The later holder of a tag is the one named: DS_WORDS of PLC1 has DIG 0 too, but the list gives
  // DS_ODD. Two entries show that the check goes on after the first duplicate.
  EXPECT_EQ(f.duplicates, (std::vector<std::string>{"DS_ODD", "DS_FLAGS"}));
}

TEST_F(XtidrvConfig, AGoodTableLoads) {
  set_text(kMacTag, "0800060A0B0c");
  set_text(kIpTag, "192.168.1.10");
  Cfg c;
  c.devices[0].mac_tag = kMacTag;
  c.devices[1].tsap[0] = "ABCDEFGHIJ";       // a full field: length 10, no terminator in the file
  c.devices[1].ip = "1234567890123456";      // a full field, used without a check
  // This shifts the indexes: PLC2 is c.devices[1] above, c.devices[2] from here on, and
  // cfg_.devices[1] after the load, since EMPTY is dropped.
  c.devices.insert(c.devices.begin() + 1, named("EMPTY", 0));  // no records: no device
  c.devices[1].sets.clear();
  Dev ipdev = named("PLC3", 2);
  ipdev.ip_tag = kIpTag;
  ipdev.sets = {{kDec2, tag(T_DIG, 5), "DS_T2", 27, 0, 0, 3}, {kDec2, tag(T_DIG, 6), "DS_T2R", 251, 0, 0, 3}};
  c.devices.push_back(ipdev);
  build(c).write(path());
  XD_FAULT f;
  XD_OPTIONS even;
  even.even = 1;
  ASSERT_EQ(load(&f, even), 0) << f.key;
  EXPECT_EQ(cfg_.req_mbx, kReq);
  EXPECT_EQ(std::string(cfg_.station.tsap, cfg_.station.tsap_len), "LOCAL");
  ASSERT_EQ(cfg_.devices.size(), 3u);
  const H1_DEVICE& d1 = cfg_.devices[0].dev;
  EXPECT_STREQ(d1.mac, "0800060A0B0c");
  EXPECT_EQ(d1.ctrl.area, 1);
  EXPECT_EQ(d1.ctrl.block, 10);
  EXPECT_EQ(d1.status_tag, tag(T_ANA, 0));
  const XD_DATASET& words = cfg_.devices[0].sets[0];
  // The top hex digit of word0 is the element size in bytes, here 2 for a word area of type 0;
  // 0x300 are the swap flags.
  EXPECT_EQ(words.head.word0, 0x2000 | 0x300 | 3);
  EXPECT_EQ(cfg_.devices[0].sets[1].head.word0, 0x1000 | 0x300 | 3);

  const XD_DEVCFG& p2 = cfg_.devices[1];
  EXPECT_STREQ(p2.dev.name, "PLC2");
  EXPECT_STREQ(p2.dev.mac, "");
  EXPECT_STREQ(p2.dev.ip, "123456789012345");  // cut to 15 and terminated
  EXPECT_EQ(p2.dev.tsap_len[0], 10);
  EXPECT_EQ(std::string(p2.dev.tsap[0], 10), "ABCDEFGHIJ");
  EXPECT_EQ(p2.dev.tsap_len[2], 1);
  EXPECT_EQ(p2.dev.mode[0], 4);
  EXPECT_EQ(p2.dev.ctrl.area, 0x78);  // control block 300
  // 300 = 256 + 44: the low byte stays as the block, and the 1 above it turns area 1 into 0x77 + 1
  // = 0x78.
  EXPECT_EQ(p2.dev.ctrl.block, 44);
  EXPECT_EQ(p2.dev.ctrl.start, 2);
  EXPECT_EQ(p2.dev.ctrl.elem_size, 1);
  ASSERT_EQ(p2.sets.size(), 2u);
  EXPECT_EQ(p2.sets[0].addr.area, 0x78);  // block 300
  EXPECT_EQ(p2.sets[0].addr.block, 44);
  // The table's count is 5. Rounding goes by the area in the table, 1, although the loaded address
  // already says 0x78.
  EXPECT_EQ(p2.sets[0].head.count, 6);    // -e: area 1 rounded up
  EXPECT_EQ(p2.sets[0].head.word0, 0x1000 | 0x300 | 3);
  EXPECT_EQ(p2.sets[1].head.count, 5);    // area 2 keeps its count
  EXPECT_EQ(p2.sets[0].addr.extra[2], 3u);

  const XD_DEVCFG& p3 = cfg_.devices[2];
  EXPECT_STREQ(p3.dev.ip, "192.168.1.10");
  EXPECT_EQ(p3.sets[0].head.word0, 0x4000 | 0xF00 | 3);  // type 2, area 27: 4 bytes
  EXPECT_EQ(p3.sets[1].head.word0, 0x1000 | 0xC00 | 3);  // 251: size 1 without the swap flags
  // The listening address is that of PLC3, the type 2 device, although PLC2 comes earlier and has
  // an IP address too.
  EXPECT_EQ(cfg_.listen_type, 2);
  EXPECT_STREQ(cfg_.listen_ip, "192.168.1.10");

  // Without -e the odd count stays.
  ASSERT_EQ(load(&f), 0);
  // This also shows that a load replaces the devices of the one before: had they been kept, index
  // 1 would still hold the rounded 6.
  EXPECT_EQ(cfg_.devices[1].sets[0].head.count, 5);
}

TEST(XtidrvText, AddressChecksAndOptions) {
  EXPECT_EQ(valid_mac("0800060a0B0C"), 0);
  for (const char* bad : {"08000601020", "0800060102030", "08000601020G", ""}) EXPECT_EQ(valid_mac(bad), -1) << bad;
  EXPECT_EQ(valid_ip("192.168.1.10"), 0);
  for (const char* bad : {"192.168.1", "1.2.3.4.5", "1.2.3.a", "1234.5678.9012.3", ""}) EXPECT_EQ(valid_ip(bad), -1) << bad;
  int v = -1;
  EXPECT_EQ(xd_find_option("-d1 -m64 -c", "-m", &v), 1);
  EXPECT_EQ(v, 64);
  // An option that is absent sets the value to 0, overwriting the 64. As a bare "-m" gives 0 as
  // well, only the return value tells the two apart.
  EXPECT_EQ(xd_find_option("-d1 -c", "-m", &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(xd_find_option("-m -e", "-m", &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(xd_find_option("-E", "-e", nullptr), 0);  // case-sensitive
  EXPECT_EQ(xd_pipe_kb(1, 1), 1);
  EXPECT_EQ(xd_pipe_kb(1, 1023), 1023);
  // Sizes from 1 to 1023 are taken as given; others fall back to 32, as does an option that was
  // not found (first argument 0).
  for (int v : {0, 1024, 5000}) EXPECT_EQ(xd_pipe_kb(1, v), 32) << v;
  EXPECT_EQ(xd_pipe_kb(0, 0), 32);
}

// A failed wait adds 5 and a good one takes 1 away, so three failures make 15 and the 15th good
// wait returns nonzero. Further good waits at zero return 0, hence a single run in 20.
TEST(XtidrvText, ThreeFailedWaitsHoldTheErrorForFifteenGoodOnes) {
  int errors = 0;
  for (int i = 0; i < 3; i++) EXPECT_EQ(xd_count_wait(&errors, 4), 0);
  int runs = 0, at = 0;
  for (int i = 1; i <= 20; i++)
    if (xd_count_wait(&errors, 0)) runs++, at = i;
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(at, 15);
  errors = 998;
  xd_count_wait(&errors, 4);
  xd_count_wait(&errors, 4);
  // 998 + 5 = 1003; the second failure finds the count past 1000 and adds nothing.
  EXPECT_EQ(errors, 1003);  // no more added once at 1000
}

TEST(XtidrvText, TemplatesOfTypesWithoutSizes) {
  XD_OPTIONS o;
  // A template without a size doesn't stop the load. The driver refuses the data set's requests
  // later, with DS_E_ELEMSIZE.
  EXPECT_EQ(xd_template(6, 1, 0, 4, o).word0, 3);          // type above 5: size 0, no flags
  EXPECT_EQ(xd_template(6, 254, 0, 4, o).word0, 0x4000 | 0x300 | 3);
  EXPECT_EQ(xd_template(0, 99, 0, 4, o).word0, 3);         // an area the type does not size
  uint16_t a = 1, b = 0x88FF;
  EXPECT_EQ(xd_block_rule(&a, &b), 0);
  EXPECT_EQ(a, 0xFF);
  EXPECT_EQ(b, 0xFF);
  // Only area 1 is remapped: area 3 stays, though its block is still reduced to the low byte, 300
  // - 256 = 44.
  a = 3, b = 300;
  EXPECT_EQ(xd_block_rule(&a, &b), 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 44);
}

// A damaged copy may still load, as damage can hit bytes that no check covers. What must not
// happen is a failure without a key, or a crash, which would end this process.
TEST_F(XtidrvConfig, DamagedCopiesEndWithAKeyOrLoad) {
  std::string good_path = path() + ".good";
  build(Cfg{}).write(good_path);
  std::ifstream in(good_path, std::ios::binary);
  kvmut::Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this check, an unreadable good file would leave the rounds with nothing to mutate.
  ASSERT_GT(good.size(), 100u);
  for (uint64_t seed : kvmut::seeds()) {
    // One generator serves all rounds of a seed, so repeating round i means running the rounds
    // before it as well.
    kvmut::Rng r(seed);
    for (int i = 0; i < kvmut::rounds(40); i++) {
      kvmut::Bytes b = kvmut::mutated(good, r);
      // The temporary stream closes at the end of this statement, so the whole copy is in the file
      // before load() opens it.
      std::ofstream(path(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
      XD_FAULT f;
      int rc = load(&f);
      if (rc != 0) {
        EXPECT_FALSE(f.key.empty()) << seed << " " << i;
      }
    }
  }
}

}  // namespace

}  // namespace xd_config_test
