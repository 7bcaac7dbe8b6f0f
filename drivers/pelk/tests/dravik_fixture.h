// The test Kvapp of the driver: a kernel application with the driver's task entry, KVHOME with
// dravik.prm and the message files, edi_dev.ct, qn__.ct, the DCT files and the network map, and
// the driver run as a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "pelkbuild.h"

namespace drvt {

// The numbers run from 1 in the same order as the rows of def(), so a new type needs its row at
// the same place there.
enum { T_STAT = 1, T_TEXT, T_AN, T_DG, T_LG, T_FL, T_DTXT, T_MBX };
// Type in the low half, element in the high half: tag(T_DG, 7) is 4 | 7 << 16 = 0x00070004.
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

// The tests use the last elements of some types (AN 15, DG 7), so the counts can't shrink. DTXT
// has 256 characters to hold a forwarded diagnostic reply of up to 255 bytes; TEXT, with 128,
// could not.
inline KVA_DEF def() {
  return kvkit::app_def({{"STAT", KV_ANALOG, 8, 0, 0},
                         {"TEXT", KV_MESSAGE, 8, 128, 0},
                         {"AN", KV_ANALOG, 16, 0, 0},
                         {"DG", KV_DIGITAL, 8, 0, 0},
                         {"LG", KV_LONG, 4, 0, 0},
                         {"FL", KV_FLOAT, 4, 0, 0},
                         {"DTXT", KV_MESSAGE, 4, 256, 0},
                         {"MBX", KV_MAILBOX, 2, 0, 0}},
                        "D1", "U1");
}

const pelkb::Addr kA{1, 2, 0, 1, 0, 0};
const pelkb::Addr kB{1, 3, 0, 0, 0, 0};

// What the driver is started with; tests change a field or two.
struct Config {
  int com = 7;
  std::string task = "DRAVIK1", driver = "QNET";
  std::vector<pelkb::Port> ports = {{1, 0, "qn_1", 0x20}};
  std::vector<pelkb::StationTable> tables;
  std::map<std::string, std::vector<uint8_t>> dct;  // file name -> bytes
  pelkb::MapDriver map;
  std::vector<pelkb::MapStation> stations;

  Config() {
    pelkb::StationTable t;
    t.lport = 1;
    t.com = 7;
    t.first = 16;
    t.last = 18;
    t.errmsg_tag = tag(T_TEXT, 1);
    // Station kA is LSTA 1 with its status in STAT 2, kB is LSTA 2 with its status in STAT 3.
    // Tests check these tags by number.
    t.stations = {{1, tag(T_STAT, 2), 1, 11, kA, 0, 1}, {1, tag(T_STAT, 3), 2, 11, kB, 0, 2}};
    tables = {t};
    map.name = "QNET";
    pelkb::Dct r;
    r.read_trigger = tag(T_DG, 0);
    r.read_done = tag(T_DG, 1);
    r.read_status = tag(T_AN, 1);
    r.rows.push_back({1, KV_ANALOG, {tag(T_AN, 0)}, pelkb::read_template(kA, 1, 100, {{pelkb::OBJ_WORD}}, 1).bytes()});
    dct[pelkb::dct_name('R', 1, "rda")] = r.bytes();
  }
  // Changes the number in the tables and the port names along with com; setting com alone would
  // leave them disagreeing. The test for 9 and 10 must match the one in write() that chooses
  // eths.ct or qn__.ct.
  void set_com(int c) {
    com = c;
    for (auto& t : tables) t.com = uint16_t(c);
    for (auto& p : ports) p.name = c == 9 || c == 10 ? "eths_1" : "qn_1";
  }
  // When false, write() leaves out the station table file, whichever of the two names it would
  // have had.
  bool write_qn = true;
};

class Kvapp {
 public:
  kvkit::TestApp app{"DRV", def(), "dravik"};
  std::string home;
  int16_t me = -1;

  Kvapp() {
    EXPECT_TRUE(app.ok()) << app.error();
    home = app.dir() + "/home";
    std::filesystem::create_directories(home + "/ctgen");
    std::filesystem::create_directories(app.app_dir() + "/dct");
    std::filesystem::create_directories(app.app_dir() + "/ct");
    std::filesystem::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/msg", home + "/msg");
    me = int16_t(app.register_task("TESTER", "dravik test", "D1", "U1"));
    EXPECT_GE(me, 0);
  }
  ~Kvapp() {
    app.remove();
    EXPECT_TRUE(kvkit::app_gone(app.name(), app.slot()));
  }
  std::string path(const std::string& rel) const { return app.path(rel); }

  // Writes every file of the configuration (map ports picked now).
  void write(const Config& c) {
    // The row for 99 comes first, so a reader that took the first row instead of looking up its
    // number would get the wrong task.
    pelkb::prm_write(home + "/ctgen/dravik.prm", {{99, "OTHER", "X"}, {uint16_t(c.com), c.task, c.driver}});
    pelkb::edi_dev(c.ports).write(path("ct/edi_dev.ct"));
    if (c.write_qn) pelkb::qn_ct(c.tables).write(path(c.com == 9 || c.com == 10 ? "ct/eths.ct" : "ct/qn__.ct"));
    for (const auto& [name, bytes] : c.dct) ctgen::write_bytes(path("dct/" + name), bytes);
    std::vector<pelkb::MapStation> st = c.stations;
    // Without stations of its own in the configuration, each call picks new ports; a test that
    // writes twice and needs the same ports must fill c.stations.
    if (st.empty()) st = {{kA.text(), pelkb::free_udp_port()}, {kB.text(), pelkb::free_udp_port()}};
    pelkb::write_text(path("qpost.map"), pelkb::map_text({c.map}, st));
    // Once define_ is positive, later calls skip this, so a changed c.task in a second write() is
    // not defined as a task.
    if (define_ <= 0) define_ = app.define_task("U1", "D1", c.task, "", tag(T_STAT, 0), tag(T_TEXT, 0));
    EXPECT_GE(define_, 0);
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    auto e = app.env("U1", "D1", home);
    e["KVQPOSTMAP"] = path("qpost.map");
    // A driver second lasts 10 ms: a time-out of 300 s passes in 3 s, one of 20 s in 200 ms.
    e["KVDRV_SECOND_MS"] = "10";
    e["DRAVIKSLP"] = "";
    e["DRAVIKDBG"] = "";
    // Applied last, so a test's values replace the defaults above.
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // STAT 0 and TEXT 0 are the tags write() gives to define_task, so these two show the task's own
  // state; errtext() reads the errmsg_tag of the default station table.
  int status() { return kvkit::read_int(me, tag(T_STAT, 0)); }
  std::string text() { return kvkit::read_text(me, tag(T_TEXT, 0)); }
  std::string errtext() { return kvkit::read_text(me, tag(T_TEXT, 1)); }

  // Asks the driver to stop.
  void stop(const std::string& task = "DRAVIK1") {
    kvkit::in_child([&] {
      std::string err;
      return kva_signal(app.name(), "U1", task, KV_SIG_TERM, &err) < 0 ? 1 : 0;
    });
  }

 private:
  int define_ = 0;
};

// The driver as a process; its exit code or -1 after ms.
struct Driver {
  kvkit::Program p;
  Driver(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/dravik"};
    a.insert(a.end(), args.begin(), args.end());
    EXPECT_TRUE(p.start(a, env));
  }
  // Killed before its output is judged, so no more can be added. A sanitizer report fails the test
  // even if its other checks passed.
  ~Driver() {
    p.kill_now();
    EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
  }
  int wait(int ms = 20000) { return p.wait_exit(ms); }
  std::string out() { return p.output(); }
};

// The message file's text of a key.
inline std::string key_text(const std::string& key) {
  std::istringstream in(kvkit::slurp(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/dravik.txt"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(key + " ", 0) != 0) continue;
    size_t a = l.find('"'), b = l.rfind('"');
    return l.substr(a + 1, b - a - 1);
  }
  return key;
}

}  // namespace drvt
