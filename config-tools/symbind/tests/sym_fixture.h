// sym_fixture.h: what the tests of Symbind's configuration layer share: a temporary Kvapp whose
// configuration is made and read back with cnftool, KVHOME on the installation's kvhome, a
// recording user interface, and builders of Pelk change entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "chg_records.h"
#include "kvtestkit.h"
#include "sym_ui.h"

namespace symtest {

// What the user interface was asked to do.
struct Recorded {
  std::vector<std::string> boxes;  // "caption|text|style"
  std::vector<std::string> tables, ports;
  int progress_range = -1;  // -1: no bar made
  int steps = 0;
  bool bar = false;
};
inline Recorded& rec() {
  static Recorded r;
  return r;
}
inline void use_recording_ui() {
  rec() = Recorded{};
  SYM_UI ui{};
  ui.message_box = [](void*, const char* c, const char* t, int s) {
    rec().boxes.push_back(std::string(c) + "|" + t + "|" + std::to_string(s));
    return 1;
  };
  ui.progress_create = [](void*, int range) {
    rec().progress_range = range;
    rec().bar = true;
  };
  ui.progress_step = [](void*) { rec().steps++; };
  ui.progress_destroy = [](void*) { rec().bar = false; };
  ui.add_table = [](const char* n) { rec().tables.push_back(n); };
  ui.add_port = [](const char* n) { rec().ports.push_back(n); };
  sym_ui_set(&ui);
}

// A Kvapp in a temporary directory, its configuration loaded and dumped by cnftool.
struct Kvapp {
  kvkit::TempDir dir{"symb"};
  Kvapp() { setenv("KVHOME", KV_SOURCE_DIR "/kvhome", 1); }
  static std::string run(const std::vector<std::string>& args, int* code = nullptr) {
    kvkit::Program p;
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/cnftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv)) return "cannot start cnftool";
    int c = p.wait_exit(60000);
    if (code) *code = c;
    return p.output();
  }
  void load(const std::string& text) {
    std::string f = dir.path + "/in.cnf";
    std::ofstream(f) << text;
    int code = -1;
    std::string out = run({"load", dir.path, f}, &code);
    ASSERT_EQ(code, 0) << out;
  }
  std::string dump() {
    int code = -1;
    std::string out = run({"dump", dir.path}, &code);
    EXPECT_EQ(code, 0) << out;
    return out;
  }
  const char* path() const { return dir.path.c_str(); }
};

// The Pelk driver's AC: communication tables T1 and T2, ports 1 and 2 with their stations.
inline const char* kPelkSchema = R"(ac QNDBASE qn__.ac "Pelk stations"
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TAG 60
    field ADDRESS 40
    field XPROSTA 400
    field STATION 8
    field PARM0 8
    field PARM1 8
    field PARM2 8
    field PARM3 8
    field PARM4 8
    field PARM5 8
    field PARM6 8
    field PARM7 8
  end
  cdb QN__PHDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field LOGIC_PORT 16
  end
  cdb QN__STA related QN__PHDR
    field LOGIC_PORT 16 selection
    field DOMAIN 8 domain
    field NAMSTA 40
    field LOGSTA 8
  end
)";

// Secondary part of a Pelk row: the tag group, then ADDRESS, XPROSTA, STATION, PARM0..PARM7.
inline std::string pelk_secondary(const TAG_RECORD& t, const char* address, const char* xprosta,
                                  const char* station, const char* parm0 = "") {
  char out[260];
  int r = chg_format_values(12, out, sizeof out, &t, t.name, address, xprosta, station, parm0, "", "", "", "", "",
                            "", "");
  EXPECT_EQ(r, 0);
  return out;
}

// A change entry of a Pelk row of table `table`, keyed by station and tag.
inline CHANGE_ENTRY pelk_entry(const char* table, const char* station, const char* tag, const char* type,
                               const char* desc, const char* dim, const char* address, const char* xprosta = "ST1",
                               const char* parm0 = "") {
  TAG_RECORD t;
  EXPECT_EQ(chg_make_tag_record(&t, tag, "SHARED", dim, type, desc), 0);
  char path[100], primary[100];
  EXPECT_EQ(chg_format_pairs(2, path, sizeof path, "TABLE_NAME", table), 0);
  EXPECT_EQ(chg_format_pairs(4, primary, sizeof primary, "STATION", station, "TAG", tag), 0);
  std::string sec = pelk_secondary(t, address, xprosta, station, parm0);
  CHANGE_ENTRY* e = nullptr;
  EXPECT_EQ(chg_make_entry(&e, "$comm_def", path, primary, sec.c_str()), 0);
  CHANGE_ENTRY copy{};
  if (e) copy = *e;
  chg_entry_free(e);
  return copy;
}

// A list of the entries given (each with action ' ').
inline CHANGE_BLOCK* list_of(const std::vector<CHANGE_ENTRY>& entries) {
  CHANGE_BLOCK* l = nullptr;
  EXPECT_EQ(chg_list_create(&l, nullptr), 0);
  for (const CHANGE_ENTRY& e : entries) EXPECT_EQ(chg_list_add(l, &e, ' '), 0);
  return l;
}

}  // namespace symtest
