// sym_linker_dlg.cpp: Symbind's main dialog (sym_linker_dlg.h).
#include "sym_linker_dlg.h"

#include <cstring>
#include <string>

#include "drv_model.h"
#include "sym_app.h"
#include "sym_dialogs.h"
#include "sym_reader.h"

namespace {
enum : UINT { IDM_ABOUTBOX = 16 };
}

CLinkerDlg::CLinkerDlg() : CDialog(102) {}

void CLinkerDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, 327, m_dir);
  DDX_Control(dx, 331, m_type);
}

BOOL CLinkerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_accel = LoadAccelerators(102);
  const char* about = sym_res_string(101);
  if (about[0]) {
    CMenu* m = GetSystemMenu(FALSE);
    m->AppendMenu(MF_SEPARATOR);
    m->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
  }
  std::string caption = sym_res_string(95);
  if (g_ctx.kvapp[0]) caption += std::string(" - ") + g_ctx.kvapp;
  SetWindowText(caption.c_str());
  profile_load(&g_profile);
  g_ctx.station_type = uint16_t(g_profile.current);
  for (int t = 0; t < DRV_TYPE_COUNT; t++) {
    char name[32];
    station_type_name(t, name, sizeof name);
    m_type.AddString(name);
  }
  m_type.SetCurSel(g_profile.current);
  OnSelchangeType();
  return TRUE;
}

BOOL CLinkerDlg::PreTranslateMessage(const KVUI_KEY& key) { return TranslateAccelerator(m_accel, key); }

void CLinkerDlg::WinHelp(DWORD data, UINT cmd) {
  // Every help request opens the contents; the end of help is passed on as it is.
  CDialog::WinHelp(cmd == HELP_QUIT ? data : 0, cmd == HELP_QUIT ? cmd : HELP_FINDER);
}

BOOL CLinkerDlg::OnCommand(UINT id, UINT code) {
  if (id == 331 && code == CBN_SELCHANGE) {
    OnSelchangeType();
    return TRUE;
  }
  if (code != BN_CLICKED && code != 1) return CDialog::OnCommand(id, code);
  switch (id) {
    case 326: OnConsistency(); return TRUE;
    case 328: OnDirectory(); return TRUE;
    case ID_HELP: WinHelp(0, HELP_FINDER); return TRUE;
    case ID_APP_EXIT: OnClose(); return TRUE;
    default: return CDialog::OnCommand(id, BN_CLICKED);
  }
}

void CLinkerDlg::OnSysCommand(UINT cmd) {
  if (cmd == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.DoModal();
    return;
  }
  CDialog::OnSysCommand(cmd);
}

void CLinkerDlg::OnSelchangeType() {
  int t = m_type.GetCurSel();
  if (t < 0 || t >= DRV_TYPE_COUNT) return;
  g_profile.current = t;
  g_ctx.station_type = uint16_t(t);
  std::memcpy(g_ctx.symbol_dir, g_profile.types[t].symbol_dir, sizeof g_ctx.symbol_dir);
  m_dir.SetWindowText(g_ctx.symbol_dir);
  if (CWnd* c = GetDlgItem(326)) c->EnableWindow(g_ctx.symbol_dir[0] != '\0');
}

void CLinkerDlg::OnConsistency() {
  CConsistencyDlg dlg(this);
  dlg.DoModal();
}

void CLinkerDlg::OnDirectory() {
  int t = g_profile.current >= 0 && g_profile.current < DRV_TYPE_COUNT ? g_profile.current : 0;
  char dir[sizeof g_profile.types[0].symbol_dir];
  if (dir_choose(t, g_profile.types[t].symbol_dir, dir, sizeof dir) != IDOK) return;
  std::memcpy(g_profile.types[t].symbol_dir, dir, sizeof dir);
  std::memcpy(g_ctx.symbol_dir, dir, sizeof dir);
  m_dir.SetWindowText(dir);
  if (CWnd* c = GetDlgItem(326)) c->EnableWindow(TRUE);
}

void CLinkerDlg::OnClose() {
  profile_save(&g_profile);
  WinHelp(0, HELP_QUIT);
  EndDialog(IDCANCEL);
}
