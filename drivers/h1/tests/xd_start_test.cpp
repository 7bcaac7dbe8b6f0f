// Xtidrv as a process: started through `kvkern task` on a test Kvapp, it reports a faulty table
// with its key and ends with 1; a good one runs until `kvkern signal` or SIGTERM ends it.
#include <signal.h>

#include <algorithm>

#include "xd_fixture.h"

namespace xd_start_test {

namespace {

using namespace xdt;

class XtidrvStart : public ::testing::Test {
 protected:
  XtidrvStart() : app_("KXS", app_def(), "kvxs") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
    write_objects();
  }
  ~XtidrvStart() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  void write_objects() {
    std::vector<std::pair<std::string, uint32_t>> rows;
    for (const Dev& d : Cfg{}.devices)
      for (const Set& s : d.sets) rows.push_back({s.name, s.ctrl});
    std::sort(rows.begin(), rows.end());
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32");
    for (const auto& r : rows) t.row({r.first, ctgen::Value(), "", r.second});
    std::filesystem::create_directories(app_.app_dir() + "/ct");
    f.write(app_.app_dir() + "/ct/object.ct");
  }
  void write_ct(const Cfg& c) { build(c).write(app_.app_dir() + "/D1/ct/xtidrv.ct"); }
  // No PLC answers here: the devices connect per request, so no kept connection fails at the start.
  static Cfg without_plc() {
    Cfg c;
    for (Dev& d : c.devices) d.mode[0] = d.mode[1] = 4;
    return c;
  }
  bool start(kvkit::Program& p, const std::string& args = "-d7") {
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", app_.name(), "U1", "XTIDRV", "-d", "D1",
                                  "-a", args, "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_BIN_DIR) + "/xtidrv"};
    auto env = app_.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    // A quarter second: the stop's last wait for the listener (two seconds) stays long enough for a
    // loaded machine under the sanitizers, and no test here waits on a driver's time-out.
    env["KVDRV_SECOND_MS"] = "250";
    return p.start(a, env);
  }
  int stop() {
    kvkit::Program k;
    if (!k.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", app_.name(), "U1", "XTIDRV", "1"})) return -1;
    return k.wait_exit(20000);
  }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  std::string text() { return kvkit::read_text(me_, tag(T_TEXT, 0)); }
  static bool in_order(const std::string& out, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& t : texts) {
      at = out.find(t, at);
      if (at == std::string::npos) return false;
    }
    return true;
  }

  kvkit::TestApp app_;
  int16_t me_ = -1;
};

TEST_F(XtidrvStart, AFaultyTableEndsTheTaskWithItsKey) {
  Cfg c;
  c.tables = 2;
  write_ct(c);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 0; }, 5000));
  EXPECT_NE(text().find("fewer than three tables"), std::string::npos) << text();
}

TEST_F(XtidrvStart, DuplicatesAreAllReportedBeforeTheEnd) {
  Cfg c;
  c.devices[1].sets[0].ctrl = tag(T_DIG, 0);
  c.devices[1].sets[1].ctrl = tag(T_DIG, 1);
  write_ct(c);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
  EXPECT_TRUE(in_order(p.output(), {"Data set DS_ODD: its control", "Data set DS_FLAGS: its control"})) << p.output();
}

TEST_F(XtidrvStart, RunsUntilTheKernelStopsIt) {
  write_ct(without_plc());
  KV_VALUE seven{};
  seven.i = 7;
  uint32_t dev_status = tag(T_ANA, 0);
  ASSERT_EQ(kv_write(me_, &dev_status, 1, &seven), 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d7 -m64 -e"));
  ASSERT_TRUE(kvkit::eventually([&] { return status() == 1; }, 20000)) << p.output();
  EXPECT_EQ(kvkit::read_int(me_, dev_status), 0);  // the device status starts at 0
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(status(), 0);
  EXPECT_TRUE(in_order(p.output(), {"Xtidrv: starting", "Option -m 64", "Option -e", "Xtidrv: running",
                                    "Xtidrv: closing", "Calling dl_exit_task", "Xtidrv: stopped"}))
      << p.output();
}

TEST_F(XtidrvStart, SigtermEndsTheTaskThroughItsShutdown) {
  write_ct(without_plc());
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1 -m0 -c"));
  ASSERT_TRUE(kvkit::eventually([&] { return status() == 1; }, 20000)) << p.output();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(status(), 0);
  EXPECT_TRUE(in_order(p.output(), {"Xtidrv: running", "Xtidrv: closing", "Xtidrv: stopped"})) << p.output();
  EXPECT_NE(p.output().find("Option -c"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("pipes of 32 KB"), std::string::npos) << p.output();
}

}  // namespace

}  // namespace xd_start_test
