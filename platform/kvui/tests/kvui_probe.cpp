// kvui_probe.cpp: a small dialog program for the terminal test of the toolkit. It runs dialog 10
// of module "kvuit" (written by the test) and shows, in static 200, what the keys did: the
// selection and caret of list 140, the focused control, the text of edit 100 in hexadecimal, and
// the last command that came from an accelerator.
#include <cstdio>
#include <string>

#include "kvui.h"

namespace {

class Probe : public CDialog {
 public:
  Probe() : CDialog(10) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    accel_ = LoadAccelerators(10);
    CListBox l;
    l.Attach(control(140));
    for (const char* s : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"}) l.AddString(s);
    SetTimer(1, 50);
    return TRUE;
  }
  BOOL PreTranslateMessage(const KVUI_KEY& key) override {
    key_ = key;
    return TranslateAccelerator(accel_, key);
  }
  BOOL OnCommand(UINT id, UINT code) override {
    if (code == 1 && id >= 300) {
      last_ = int(id);
      return TRUE;
    }
    return CDialog::OnCommand(id, code);
  }
  void OnTimer(UINT) override {
    const KVUI_CTRL* l = control(140);
    std::string s = "sel=";
    for (size_t i = 0; i < l->sel.size(); i++)
      if (l->sel[i]) s += std::to_string(i) + ",";
    s += " caret=" + std::to_string(l->cur) + " focus=" + std::to_string(focus() ? focus()->id : 0) + " edit=";
    for (unsigned char c : control(100)->text) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      s += b;
    }
    s += " cmd=" + std::to_string(last_) + " key=" + std::to_string(key_.code) + "/" + std::to_string(key_.mods) + " .";
    if (s != control(200)->text) SetDlgItemText(200, s.c_str());
  }

 private:
  const void* accel_ = nullptr;
  int last_ = 0;
  KVUI_KEY key_{};
};

class ProbeApp : public CWinApp {
 public:
  ProbeApp() : CWinApp("KVUIT") {}
  BOOL InitInstance() override {
    m_pszExeName = "kvuit";
    Probe p;
    m_pMainWnd = &p;
    m_exit_code = p.DoModal() == IDOK ? 0 : 3;
    m_pMainWnd = nullptr;
    return FALSE;
  }
};

ProbeApp theApp;

}  // namespace

int main(int argc, char** argv) { return kvui_app_main(argc, argv); }
