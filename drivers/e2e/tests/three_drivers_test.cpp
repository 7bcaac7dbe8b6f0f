// The three PLC drivers at once in one Kvapp, each a real process started through `kvkern task`:
// Xtidrv with h1plc, Plusnet with two devices (mbplc, a libmodbus server, and a pymodbus server)
// and Dravik with two pelkstn stations. The test task reads and writes through each. Then one
// peer of each driver falls silent while the others' requests are still answered within a bound,
// and answers again; one is killed and started again on its port; every driver reports the fault
// through its tags and recovers without a restart. `kvkern stop` ends all three within a bound,
// and their outputs hold no sanitizer report.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "dataset.h"
#include "dravik_fixture.h"
#include "h1_fixture.h"
#include "pelkbuild.h"
#include "pn_testct.h"
#include "simplant.h"
#include "xd_fixture.h"

namespace three_drivers_test {

namespace {

// The Kvapp's types: the same numbering as the H1 configuration builder's.
enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_MBX };
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
std::string tag_text(uint32_t t) { return std::to_string(t & 0xFFFF) + ":" + std::to_string(t >> 16); }

constexpr uint32_t kNone = 0xFFFFFFFFu;
// Xtidrv: status and message 0, request and decoder mailboxes, one data set, device status.
// Words in the PLC's byte and bit order, format marker 3.
constexpr uint16_t kWordW0 = 0x2000 | 0x300 | 3;
constexpr uint32_t kXReq = xdt::kReq, kXDec = xdt::kDec1, kXSet = tag(T_DIG, 0), kXDev = tag(T_ANA, 0);
// Plusnet: status and message 1, PD and decoder mailboxes; device 1 mbplc, device 2 pymodbus.
constexpr uint32_t kPd = tag(T_MBX, 4), kPDec = tag(T_MBX, 5);
constexpr uint32_t kPSet1 = tag(T_DIG, 4), kPSet2 = tag(T_DIG, 5), kPCmd1 = tag(T_DIG, 8);
constexpr uint32_t kPDone1 = tag(T_DIG, 6), kPDone2 = tag(T_DIG, 7), kPDev1 = tag(T_ANA, 1), kPDev2 = tag(T_ANA, 2);
// Dravik: status and message 2, its error text 3; station A (kA) and B (kB).
constexpr uint32_t kDTrigA = tag(T_DIG, 10), kDDoneA = tag(T_DIG, 11), kDTrigB = tag(T_DIG, 12), kDDoneB = tag(T_DIG, 13);
constexpr uint32_t kDWTrig = tag(T_DIG, 14), kDWDone = tag(T_DIG, 15);
constexpr uint32_t kDValA = tag(T_ANA, 3), kDValB = tag(T_ANA, 4), kDOut = tag(T_ANA, 5);
constexpr uint32_t kDStatA = tag(T_STAT, 3), kDStatB = tag(T_STAT, 4);
const std::string kSecondMs = "50";  // the drivers' and the peers' scaled second

std::string bin(const std::string& p) { return std::string(KV_BIN_DIR) + "/" + p; }

class ThreeDrivers : public ::testing::Test {
 protected:
  ThreeDrivers()
      : app_("K3D",
             kvkit::app_def({{"STAT", KV_ANALOG, 8, 0, 0},
                             {"TEXT", KV_MESSAGE, 8, 200, 0},
                             {"DIG", KV_DIGITAL, 32, 0, 0},
                             {"ANA", KV_ANALOG, 16, 0, 0},
                             {"MBX", KV_MAILBOX, 8, 0, 0}}),
             "kv3d") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("CLIENT", "client of the drivers", "D1", "U1"));
    EXPECT_GE(me_, 0);
    home_ = app_.dir() + "/home";
    for (const char* d : {"/D1/ct", "/ct", "/dct"}) std::filesystem::create_directories(app_.app_dir() + d);
    std::filesystem::create_directories(home_ + "/ctgen");
    std::filesystem::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/msg", home_ + "/msg");
  }
  ~ThreeDrivers() override {
    for (auto& [name, p] : drv_) p->kill_now();
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }

  // ---- the peers ----
  bool start_h1plc(const std::string& port = "") {
    std::vector<std::string> a = {bin("h1plc")};
    if (!port.empty()) a.push_back("127.0.0.1:" + port);
    h1plc_ = std::make_unique<kvkit::Child>();
    if (!h1plc_->start(a)) return false;
    std::string l = h1plc_->line(20000);
    if (l.rfind("PORT ", 0) != 0) return false;
    h1port_ = l.substr(5);
    return true;
  }
  bool start_mbplc(const std::string& port = "") {
    std::vector<std::string> a = {bin("mbplc")};
    if (!port.empty()) a.push_back(port);
    mbplc_ = std::make_unique<kvkit::Child>();
    if (!mbplc_->start(a)) return false;
    std::string l = mbplc_->line(20000);
    if (l.rfind("PORT ", 0) != 0) return false;
    mbport_ = l.substr(5);
    return true;
  }
  bool start_pymodbus() {
    if (!py_.start({"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/platform/netlib/tests/peers/pymb_server.py"}))
      return false;
    std::string l = py_.line(30000);
    if (l.rfind("port ", 0) != 0) return false;
    pyport_ = l.substr(5);
    return true;
  }
  bool start_pelkstn() {
    pelkstn_ = std::make_unique<kvkit::Child>();
    if (!pelkstn_->start({bin("pelkstn"), "-a", app_.app_dir(), "-m", app_.path("qpost.map")}, {{"KVDRV_SECOND_MS", kSecondMs}}))
      return false;
    return pelkstn_->line(20000).rfind("READY", 0) == 0;
  }
  std::string stn(const std::string& cmd) { return pelkstn_->call(cmd, 10000); }

  // ---- the configuration of the three drivers ----
  void write_xtidrv() {
    xdt::Cfg c;
    c.decoders = {kXDec};
    c.devices.resize(1);
    c.devices[0].mac = h1t::kMac;
    c.devices[0].status = kXDev;
    c.devices[0].sets = {{kXDec, kXSet, "DS_WORDS", 1, 10, 0, 8}};
    ctgen::CtFile o(0x200);
    o.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32").row({"DS_WORDS", ctgen::Value(), "", kXSet});
    o.write(app_.path("ct/object.ct"));
    xdt::build(c).write(app_.path("D1/ct/xtidrv.ct"));
    std::ofstream(app_.path("xti.map")) << "listen 127.0.0.1:" << h1t::free_port() << "\nconnect_timeout 20\nplc " << h1t::kMac
                                        << " 127.0.0.1:" << h1port_ << "\n";
  }
  void write_plusnet() {
    pnt::Dev d1, d2;
    d1.name = "MBPLC";
    d1.node = 7;
    d1.status = kPDev1;
    d1.sets = {{kPDec, kPSet1, 4, 1, SIM_REG_MODEL, kPDone1, 0, 0}, {kPDec, kPCmd1, 4, SIM_REG_CMD_LO + 1, 2, 0, 0, 0}};
    d2.name = "PYMB";
    d2.node = 8;
    d2.status = kPDev2;
    d2.sets = {{kPDec, kPSet2, 4, 11, 2, kPDone2, 0, 0}};
    pnt::write_ct(app_.path("D1/ct/plusnet.ct"), kPd, {{kPDec, 100}}, {d1, d2});
    std::ofstream(app_.path("netlib.map")) << "timeout 20\nadapter 0 node 1\ndm DM.3.7.0.0.0 127.0.0.1:" << mbport_
                                           << "\ndm DM.3.8.0.0.0 127.0.0.1:" << pyport_ << " unit 1\n";
  }
  void write_dravik() {
    using drvt::kA;
    using drvt::kB;
    pelkb::prm_write(home_ + "/ctgen/dravik.prm", {{99, "OTHER", "X"}, {7, "DRAVIK1", "QNET"}});
    pelkb::edi_dev({{1, 0, "qn_1", 0x20}}).write(app_.path("ct/edi_dev.ct"));
    pelkb::StationTable t;
    t.lport = 1;
    t.com = 7;
    t.first = 16;
    t.last = 18;
    t.errmsg_tag = tag(T_TEXT, 3);
    t.stations = {{1, kDStatA, 1, 11, kA, 0, 1}, {1, kDStatB, 2, 11, kB, 0, 2}};
    pelkb::qn_ct({t}).write(app_.path("ct/qn__.ct"));
    auto read_table = [&](const std::string& three, uint32_t trig, uint32_t done, const pelkb::Addr& a, uint16_t lsta,
                          uint8_t drop, uint32_t value, uint16_t mem) {
      pelkb::Dct r;
      r.read_trigger = trig;
      r.read_done = done;
      r.rows.push_back({lsta, KV_ANALOG, {value}, pelkb::read_template(a, drop, mem, {{pelkb::OBJ_WORD}}, 20).bytes()});
      r.write(app_.path("dct/" + pelkb::dct_name('R', 1, three)));
    };
    read_table("sta", kDTrigA, kDDoneA, kA, 1, 1, kDValA, 200);
    read_table("stb", kDTrigB, kDDoneB, kB, 2, 2, kDValB, 10);
    pelkb::Dct w;
    w.write_trigger = kDWTrig;
    w.write_done = kDWDone;
    w.rows.push_back({1, KV_ANALOG, {kDOut}, pelkb::write_template(kA, 1, 300, {pelkb::OBJ_WORD}, 20).bytes()});
    w.write(app_.path("dct/" + pelkb::dct_name('W', 1, "wra")));
    std::vector<int> ports = pelkb::free_udp_ports(2);
    pelkb::write_text(app_.path("qpost.map"), pelkb::map_text({pelkb::MapDriver{}}, {{kA.text(), ports[0]}, {kB.text(), ports[1]}}));
  }

  // ---- the drivers ----
  bool start_driver(const std::string& task, int elem, const std::string& prog, const std::vector<std::string>& args,
                    std::map<std::string, std::string> env) {
    std::vector<std::string> a = {bin("kvkern"), "task", app_.name(), "U1", task, "-d", "D1", "-s", tag_text(tag(T_STAT, elem)),
                                  "-m", tag_text(tag(T_TEXT, elem)), "--", bin(prog)};
    a.insert(a.end(), args.begin(), args.end());
    auto e = app_.env("U1", "D1", home_);
    e["KVDRV_SECOND_MS"] = kSecondMs;
    for (const auto& [k, v] : env) e[k] = v;
    drv_[task] = std::make_unique<kvkit::Program>();
    return drv_[task]->start(a, e) && kvkit::eventually([&] { return num(tag(T_STAT, elem)) == 1; }, 30000);
  }
  std::string outputs() {
    std::string s;
    for (auto& [name, p] : drv_) s += "---- " + name + "\n" + p->output();
    return s;
  }

  // ---- the client's requests ----
  int num(uint32_t t) { return kvkit::read_int(me_, t); }
  void fire(uint32_t t) { ASSERT_EQ(kvkit::write_int(me_, t, 1, true), 0); }
  int send(uint32_t mbx, int kind, uint32_t ctrl, uint16_t w0, uint16_t count, uint16_t first, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> b = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(count), uint8_t(count >> 8),
                              uint8_t(first), uint8_t(first >> 8), 0x00, 0x0C};  // whole elements
    b.insert(b.end(), data.begin(), data.end());
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = uint16_t(b.size());
    m.SrcTag = mbx == kXReq ? kXDec : kPDec;
    m.Type = uint16_t(kind);
    m.User2 = ctrl;
    return kv_write_mbx(me_, mbx, &m);
  }
  struct Answer {
    int kind = -1;
    std::vector<uint8_t> body;
  };
  // The next answer for data set `ctrl` in `mbx` within ms; answers of other data sets are kept.
  Answer answer(uint32_t mbx, uint32_t ctrl, int ms = 20000) {
    Answer a;
    kvkit::eventually(
        [&] {
          uint16_t n = 0;
          while (kv_count_mbx(me_, mbx, &n) == 0 && n > 0) {
            std::vector<uint8_t> b(1024);
            MBXMSG h{};
            h.body = b.data();
            h.size = uint16_t(b.size());
            if (kv_read_mbx(me_, mbx, &h, 0) != 0) break;
            b.resize(h.len);
            kept_[h.User2].push_back({h.Type & 0xF, b});
          }
          auto& q = kept_[ctrl];
          if (q.empty()) return false;
          a = q.front();
          q.erase(q.begin());
          return true;
        },
        ms, 10);
    return a;
  }
  static uint16_t be(const Answer& a, int i) {
    size_t at = 8 + 2 * size_t(i);
    return a.body.size() >= at + 2 ? uint16_t(a.body[at] << 8 | a.body[at + 1]) : 0xFFFF;
  }
  // A Dravik table fired and done within ms.
  bool dravik_once(uint32_t trig, uint32_t done, int ms) {
    kvkit::write_int(me_, done, 0);
    fire(trig);
    return kvkit::eventually([&] { return num(done) == 1; }, ms);
  }
  // Plusnet's read of the PLC model: its sample number, -1 on an error answer or none.
  long mbplc_sample(int ms = 10000) {
    fire(kPSet1);
    Answer a = answer(kPDec, kPSet1, ms);
    if (a.kind != 3) return -1;
    return long(be(a, SIM_REG_SAMPLE_LO)) | long(be(a, SIM_REG_SAMPLE_HI)) << 16;
  }
  // Xtidrv's read of its data set: the first word, -1 on an error answer or none.
  long h1_word(int ms = 20000) {
    if (send(kXReq, DS_READ, kXSet, kWordW0, 8, 0) != 0) return -1;
    Answer a = answer(kXDec, kXSet, ms);
    return a.kind == DS_READ_ANSWER ? long(be(a, 0)) : -1;
  }

  kvkit::TestApp app_;
  int16_t me_ = -1;
  std::string home_;
  std::unique_ptr<kvkit::Child> h1plc_, mbplc_, pelkstn_;
  kvkit::Child py_;
  std::string h1port_, mbport_, pyport_;
  std::map<std::string, std::unique_ptr<kvkit::Program>> drv_;
  std::map<uint32_t, std::vector<Answer>> kept_;
};

TEST_F(ThreeDrivers, ServeTogetherThroughSilentAndRestartedPeersAndStopWithTheApplication) {
  using drvt::kA;
  using drvt::kB;
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is missing (package python3)";
  ASSERT_TRUE(start_h1plc());
  ASSERT_TRUE(start_mbplc());
  ASSERT_TRUE(start_pymodbus()) << "pymodbus server did not start (package python3-pymodbus)";
  write_xtidrv();
  write_plusnet();
  write_dravik();
  ASSERT_TRUE(start_pelkstn());
  ASSERT_TRUE(start_driver("XTIDRV", 0, "xtidrv", {}, {{"KVXTIMAP", app_.path("xti.map")}})) << outputs();
  ASSERT_TRUE(start_driver("PLUSNET", 1, "plusnet", {}, {{"KVNETLIBMAP", app_.path("netlib.map")}})) << outputs();
  ASSERT_TRUE(start_driver("DRAVIK1", 2, "dravik", {"7"},
                           {{"KVQPOSTMAP", app_.path("qpost.map")}, {"DRAVIKSLP", ""}, {"DRAVIKDBG", ""}}))
      << outputs();

  // ---- all three read and write ----
  ASSERT_EQ(h1plc_->call("mem 1 10 0 1234", 8000), "OK");
  EXPECT_EQ(h1_word(), 0x1234) << outputs();
  ASSERT_EQ(send(kXReq, DS_WRITE, kXSet, kWordW0, 1, 1, {0xBE, 0xEF}), 0);
  EXPECT_EQ(answer(kXDec, kXSet).kind, DS_WRITE_ANSWER) << outputs();
  EXPECT_EQ(h1plc_->call("get 1 10 2 2", 8000), "DATA BEEF");

  ASSERT_EQ(send(kPd, 4, kPCmd1, 0x2001, 2, SIM_REG_CMD_LO + 1, {0, 30, 0, 0}), 0);  // go to sample 30
  EXPECT_EQ(answer(kPDec, kPCmd1).kind, 5) << outputs();
  EXPECT_EQ(mbplc_sample(), 30) << outputs();
  ASSERT_EQ(py_.call("set hr 10 4096 4097"), "ok");
  fire(kPSet2);
  Answer a = answer(kPDec, kPSet2);
  EXPECT_EQ(a.kind, 3) << outputs();
  EXPECT_EQ(be(a, 0), 4096);

  ASSERT_EQ(stn("set " + kA.text() + " 200 u16 11"), "OK");
  ASSERT_EQ(stn("set " + kB.text() + " 10 u16 22"), "OK");
  ASSERT_TRUE(dravik_once(kDTrigA, kDDoneA, 10000)) << outputs();
  ASSERT_TRUE(dravik_once(kDTrigB, kDDoneB, 10000)) << outputs();
  EXPECT_EQ(num(kDValA), 11);
  EXPECT_EQ(num(kDValB), 22);
  ASSERT_EQ(kvkit::write_int(me_, kDOut, 321), 0);
  ASSERT_TRUE(dravik_once(kDWTrig, kDWDone, 10000)) << outputs();
  EXPECT_EQ(stn("get " + kA.text() + " 300 u16"), "OK 321");

  // ---- one peer of each falls silent: the others are still answered within a bound ----
  ASSERT_EQ(::kill(py_.pid(), SIGSTOP), 0);
  ASSERT_EQ(stn("silent " + kA.text() + " on"), "OK");
  ASSERT_EQ(h1plc_->call("fault silence", 8000), "OK");
  fire(kPSet2);
  fire(kDTrigA);
  ASSERT_EQ(send(kXReq, DS_READ, kXSet, kWordW0, 8, 0), 0);
  for (int i = 1; i <= 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_GE(mbplc_sample(5000), 30) << "the libmodbus device waits behind the silent pymodbus one";
    ASSERT_EQ(stn("set " + kB.text() + " 10 u16 " + std::to_string(100 + i)), "OK");
    EXPECT_TRUE(dravik_once(kDTrigB, kDDoneB, 5000)) << "station B waits behind the silent station A";
    EXPECT_EQ(num(kDValB), 100 + i);
  }
  // Each driver reports its silent peer: an error answer, a station status.
  EXPECT_EQ(answer(kPDec, kPSet2, 30000).kind, 11) << outputs();
  EXPECT_TRUE(kvkit::eventually([&] { return num(kDStatA) == 3; }, 30000)) << num(kDStatA);
  EXPECT_EQ(answer(kXDec, kXSet, 60000).kind, DS_ERR_READ) << outputs();
  // They answer again: every driver serves them again, without a restart.
  ASSERT_EQ(::kill(py_.pid(), SIGCONT), 0);
  ASSERT_EQ(stn("silent " + kA.text() + " off"), "OK");
  ASSERT_EQ(h1plc_->call("fault none", 8000), "OK");
  EXPECT_TRUE(kvkit::eventually(
      [&] {
        fire(kPSet2);
        Answer r = answer(kPDec, kPSet2, 3000);
        return r.kind == 3 && be(r, 0) == 4096;
      },
      60000))
      << outputs();
  EXPECT_TRUE(kvkit::eventually([&] { return dravik_once(kDTrigA, kDDoneA, 2000) && num(kDStatA) == 0; }, 60000));
  EXPECT_TRUE(kvkit::eventually([&] { return h1_word(3000) == 0x1234; }, 60000)) << outputs();

  // ---- one peer of each killed and started again on its port ----
  std::string mbport = mbport_, h1port = h1port_;
  mbplc_->kill();
  h1plc_->kill();
  pelkstn_->kill();
  EXPECT_TRUE(kvkit::eventually([&] { return mbplc_sample(3000) == -1; }, 30000)) << "a read of the killed PLC fails";
  EXPECT_TRUE(kvkit::eventually([&] { return dravik_once(kDTrigA, kDDoneA, 2000) && num(kDStatA) == 1; }, 30000))
      << "the killed station is reported";
  EXPECT_TRUE(kvkit::eventually([&] { return h1_word(3000) == -1; }, 30000)) << "a fetch from the killed PLC fails";
  // The pymodbus device is not held by the dead one next to it.
  fire(kPSet2);
  EXPECT_EQ(answer(kPDec, kPSet2, 5000).kind, 3) << outputs();
  ASSERT_TRUE(start_mbplc(mbport));
  ASSERT_TRUE(start_h1plc(h1port));
  ASSERT_TRUE(start_pelkstn());
  ASSERT_EQ(h1plc_->call("mem 1 10 0 4242", 8000), "OK");
  ASSERT_EQ(stn("set " + kA.text() + " 200 u16 77"), "OK");
  // A new PLC starts at sample 0.
  EXPECT_TRUE(kvkit::eventually([&] { return mbplc_sample(3000) == 0; }, 60000)) << outputs();
  EXPECT_TRUE(kvkit::eventually([&] { return dravik_once(kDTrigA, kDDoneA, 2000) && num(kDValA) == 77; }, 60000));
  EXPECT_EQ(num(kDStatA), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return h1_word(3000) == 0x4242; }, 60000)) << outputs();
  EXPECT_TRUE(kvkit::eventually([&] { return num(kPDev1) == 0 && num(kXDev) == 0; }, 30000))
      << num(kPDev1) << " " << num(kXDev);

  // ---- the application stops: all three end within a bound ----
  kvkit::Program stop;
  ASSERT_TRUE(stop.start({bin("kvkern"), "stop", app_.name()}));
  EXPECT_EQ(stop.wait_exit(30000), 0) << stop.output();
  for (auto& [name, p] : drv_) {
    EXPECT_EQ(p->wait_exit(30000), 0) << name << "\n" << p->output();
    EXPECT_TRUE(kvkit::sanitizer_clean(p->output())) << name << "\n" << p->output();
  }
  EXPECT_EQ(num(kPDev1), 502);
  EXPECT_EQ(num(kPDev2), 502);
  py_.send("quit");
}

}  // namespace

}  // namespace three_drivers_test
