// kvui_fixture.h: what the toolkit's tests share: a private installation (KVHOME) with the test
// module's templates, a private registry and window list, an application object, the headless
// driver, and a dialog that records the notifications it gets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kvtestenv.h"
#include "kvtestkit.h"
#include "kvui.h"
#include "kvui_headless.h"

namespace kvuit {

using kvkit::Env;
using kvkit::write_file;

class TestApp : public CWinApp {
 public:
  TestApp() : CWinApp("KVUIT") { m_pszExeName = "kvuit"; }
  BOOL OnCmdMsg(UINT id, UINT code) override {
    if (id == ID_HELP) {
      OnHelp();
      return TRUE;
    }
    return CWinApp::OnCmdMsg(id, code);
  }
};

struct Fixture : ::testing::Test {
  kvkit::TempDir home{"kvuih"};
  kvkit::TempDir reg{"kvuir"};
  kvkit::TempDir run{"kvuix"};
  Env e1{"KVHOME", home.path};
  Env e2{"KVREGISTRY", reg.path};
  Env e3{"XDG_RUNTIME_DIR", run.path};
  Env e4{"KVPATH", ""};
  TestApp app;
  KvuiHeadless ui;

  Fixture() { kvui_tmpl_reset(); }
  ~Fixture() override { kvui_tmpl_reset(); }
  void templates(const std::string& text, const std::string& lang = "en") {
    write_file(home.path + "/res/" + lang + "/kvuit.dlg", text);
    kvui_tmpl_reset();
  }
};

// A dialog that records every notification, and can be told what to do with some.
class Recorder : public CDialog {
 public:
  explicit Recorder(int id, CWnd* parent = nullptr) : CDialog(id, parent) {}
  BOOL OnCommand(UINT id, UINT code) override {
    got.push_back({int(id), code});
    return CDialog::OnCommand(id, code);
  }
  void OnTimer(UINT id) override {
    ticks.push_back({int(id), int(clock ? *clock : 0)});
    if (on_timer) on_timer(this, id);
  }
  void OnSysCommand(UINT cmd) override {
    syscmds.push_back(cmd);
    CDialog::OnSysCommand(cmd);
  }
  BOOL PreTranslateMessage(const KVUI_KEY& key) override { return accel ? TranslateAccelerator(accel, key) : FALSE; }
  int count(int id, UINT code) const {
    int n = 0;
    for (const auto& g : got) n += g.first == id && g.second == code;
    return n;
  }
  std::vector<std::pair<int, UINT>> got;
  std::vector<std::pair<int, int>> ticks;
  std::vector<UINT> syscmds;
  const uint64_t* clock = nullptr;
  const void* accel = nullptr;
  void (*on_timer)(Recorder*, UINT) = nullptr;
};

// The ids of the selected items of a list.
inline std::vector<int> selected(const KVUI_CTRL* c) {
  std::vector<int> s;
  for (size_t i = 0; i < c->sel.size(); i++)
    if (c->sel[i]) s.push_back(int(i));
  return s;
}

}  // namespace kvuit
