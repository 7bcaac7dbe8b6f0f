// main_fixture.h: what the main dialog's tests share: a Kvapp made by cnftool with a Modbus AC
// (tables T1 and T2, ports 1 and 2 with their stations, port 3 without) and a Pelk AC, the WERN symbols of
// stations plc1 and plc2 in a symbol directory, the profile naming it, and readers of the
// dialog's controls and of the configuration's rows and tags.
#pragma once

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "chg_records.h"
#include "link_logic.h"
#include "sym_linker_dlg.h"

namespace symt {

using V = std::vector<std::string>;

inline const char* kMainSchema = R"(ac EDI mbus.ac
  cdb MBUS_HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb MBUS_INFO related MBUS_HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TAG 48
    field STATION 3
    field ADDRESS 18
    field BITOFFSET 2
    field DATATYPE 40
  end
  cdb MBUSSHDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field LOGIC_PORT 16
  end
  cdb MBUSSTA related MBUSSHDR
    field LOGIC_PORT 16 selection
    field DOMAIN 8 domain
    field COMMENT 40
    field LOGSTA 8
  end
  row MBUS_HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1
    row MBUS_INFO SEQ=1 TAG=OLD STATION=1 ADDRESS=7 DATATYPE=COIL
  row MBUS_HDR DOMAIN=SHARED SEQ=2 TABLE_NAME=T2
)";

// The Modbus AC with `rows` added to table T1 after its row OLD, and the ports.
inline std::string main_config(const std::string& rows = "") {
  std::string s = kMainSchema;
  size_t t2 = s.find("  row MBUS_HDR DOMAIN=SHARED SEQ=2");
  return s.substr(0, t2) + rows + s.substr(t2);
}

inline const char* kMainPorts = R"(  row MBUSSHDR DOMAIN=SHARED SEQ=1 LOGIC_PORT=1
    row MBUSSTA COMMENT=plc1 LOGSTA=1
    row MBUSSTA COMMENT=plc2 LOGSTA=2
    row MBUSSTA COMMENT=plc3 LOGSTA=3
    row MBUSSTA COMMENT=plc_toolong LOGSTA=4
  row MBUSSHDR DOMAIN=SHARED SEQ=2 LOGIC_PORT=2
    row MBUSSTA COMMENT=plc2 LOGSTA=5
  row MBUSSHDR DOMAIN=SHARED SEQ=3 LOGIC_PORT=3
end
ac QNDBASE qn__.ac
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field XPROSTA 31
    field STATION 3
    field TAG 48
    field ADDRESS 18
    field PARM0 4
  end
  cdb QN__PHDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field LOGIC_PORT 16
  end
  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=P1
end
tag OLD domain=SHARED type=DIGITAL description="old one"
)";

// Symbols of plc1 (WERN line list): kind, name, type, address, flag, comment.
inline const char* kMainSymbols =
    "1,Motor,BOOL,000001,,first motor\n"  // 0
    "4,A,INT,400001\n"                    // 1
    "4,R,REAL,400010,,ratio\n"            // 2
    "1,Valve,BOOL,000002,,valve\n";       // 3

struct MainFx : AppFixture {
  kvkit::TempDir kvapp{"symm"};
  kvkit::TempDir syms{"syms"};
  CLinkerDlg dlg;

  MainFx() {
    app.SetRegistryKey("Halvorn Automation S.A.");
    app.m_pszHelpFilePath = "SYMBIND.HLP";
    write_file(syms.path + "/plc1.txt", kMainSymbols);
    write_file(syms.path + "/plc2.txt", "1,Pump,BOOL,000005,,pump\n");
    app.WriteProfileInt("Current_Type", "Type", 2);
    app.WriteProfileString("Path", "2", syms.path.c_str());
    std::strcpy(g_ctx.kvapp, kvapp.path.c_str());
    app.m_pMainWnd = &dlg;
    g_main_dialog = &dlg;
    g_prefix_mode = 1;
    std::strcpy(g_all_text, "ALL");
  }
  ~MainFx() override {
    chg_fail_alloc_at(0);
    g_main_dialog = nullptr;
    app.m_pMainWnd = nullptr;
  }

  std::string cnftool(const std::vector<std::string>& args, int* code) {
    kvkit::Program p;
    std::vector<std::string> argv = {KV_BIN_DIR "/cnftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv, {{"KVHOME", KV_SOURCE_DIR "/kvhome"}})) return "cannot start cnftool";
    *code = p.wait_exit(60000);
    return p.output();
  }
  void load(const std::string& text) {
    write_file(kvapp.path + "/in.cnf", text);
    int code = -1;
    std::string out = cnftool({"load", kvapp.path, kvapp.path + "/in.cnf"}, &code);
    ASSERT_EQ(code, 0) << out;
  }
  // The Modbus rows and the tags of the configuration, as cnftool writes them.
  V dump_rows_and_tags() {
    int code = -1;
    std::string out = cnftool({"dump", kvapp.path}, &code);
    EXPECT_EQ(code, 0) << out;
    V lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("    row MBUS_INFO ", 0) == 0 || l.rfind("tag ", 0) == 0) lines.push_back(l);
    return lines;
  }

  // Runs the dialog over the queued steps: its result, and no step left over.
  int run_dialog() {
    int r = dlg.DoModal();
    EXPECT_FALSE(ui.ran_out) << "the dialog waited with no step left";
    EXPECT_EQ(ui.pending(), 0u);
    return r;
  }
  // The answer of the next message box, queued when the step before it runs.
  void answer_next(int id) {
    ui.step([this, id](CDialog*) { ui.answer(id); });
  }
  void check(std::function<void(CDialog*)> f) { ui.step(std::move(f)); }
  // The texts of the boxes since the last call.
  V boxes() {
    V t;
    for (auto& b : ui.boxes) t.push_back(b.text);
    ui.boxes.clear();
    return t;
  }
};

// The lines of a list, tabs shown as '|'.
inline V lines(CDialog* d, int id) {
  V out;
  for (std::string s : d->control(id)->items) {
    for (char& c : s)
      if (c == '\t') c = '|';
    out.push_back(s);
  }
  return out;
}

inline std::string combo(CDialog* d, int id) {
  KVUI_CTRL* c = d->control(id);
  return c->cur >= 0 && c->cur < int(c->items.size()) ? c->items[size_t(c->cur)] : "";
}

// An edit as "text", or "-text" when disabled.
inline std::string field(CDialog* d, int id) {
  KVUI_CTRL* c = d->control(id);
  return (c->enabled ? "" : "-") + c->text;
}

// Validate, Cancel, Type, Table, Consistency, Directory: which are enabled.
inline std::string usable(CDialog* d) {
  std::string s;
  for (int id : {1013, 1011, 331, 1004, 326, 328}) s += d->control(id)->enabled ? '1' : '0';
  return s == "001111" ? "clean" : s == "110000" ? "modified" : s;
}

// The dialog in one line: table, row counter, port, station, symbol counter, array fields, state.
inline std::string state(CDialog* d) {
  return combo(d, 1004) + " " + d->control(1009)->text + " | " + combo(d, 1005) + " " + combo(d, 1003) + " " +
         d->control(1008)->text + " | " + field(d, 324) + " " + field(d, 320) + " " + field(d, 322) + " | " +
         usable(d);
}

}  // namespace symt
