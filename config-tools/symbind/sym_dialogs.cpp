// sym_dialogs.cpp: delete, consistency, about and directory dialogs (sym_dialogs.h).
#include "sym_dialogs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvbdefs.h"
#include "kvmsg.h"
#include "sym_app.h"
#include "sym_process.h"
#include "sym_reader.h"

// Small modal dialogs that answer through their end code and take their inputs from shared state:
// the delete caption, the profile and the context. The consistency dialog locates an external
// checker and runs it with arguments built from that state. The directory chooser bends a
// file-open dialog to pick a directory: a hook keeps files unselected, and the dummy file name is
// then cut off the returned path.
const char* const PARCOURS_FILTER = "*.scy;*.scz|*.scy;*.scz|*.*| *.*|*.*| *.*|*.*| *.*||";

BOOL CDeleteDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(351, msg_format(sym_res_string(80), {g_delete_caption}).c_str());
  return TRUE;
}

BOOL CDeleteDlg::OnCommand(UINT id, UINT code) {
  if (code == BN_CLICKED && (id == 1 || id == 5 || id == 4 || id == 2)) {
    EndDialog(int(id));
    return TRUE;
  }
  return CDialog::OnCommand(id, code);
}

BOOL CConsistencyDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CheckRadioButton(101, 102, 102);
  return TRUE;
}

std::string symaudit_path() {
  const char* home = std::getenv("KVHOME");
  if (!home || !home[0]) return "";
  return case_blind_path(home, {"BIN", "Symaudit.exe"});
}

void CConsistencyDlg::OnOK() {
  std::string prog = symaudit_path();
  if (prog.empty()) {
    box_error(121);
  } else {
    // An index outside the station types falls back to 0, so the lookup in types stays within the
    // array.
    int type = g_profile.current >= 0 && g_profile.current < DRV_TYPE_COUNT ? g_profile.current : 0;
    std::string type_text = std::to_string(g_profile.current);
    // The vector holds bare pointers, so type_text must stay alive until run_and_wait returns.
    std::vector<const char*> args{g_profile.types[type].symbol_dir, g_ctx.kvapp, type_text.c_str()};
    // The table is an optional fourth argument; leaving it out selects all tables.
    if (IsDlgButtonChecked(101)) args.push_back(g_ctx.table);
    CWaitCursor wait;
    if (!run_and_wait(prog.c_str(), int(args.size()), args.data())) {
      kvb_copy(g_ctx.arg1, sizeof g_ctx.arg1, prog.c_str());
      box_error(120);
    }
  }
  EndDialog(IDOK);
}

UINT parcours_hook(CDialog* dlg, UINT msg, UINT id, UINT) {
  if (msg != WM_COMMAND || id != 1120 || !dlg) return 0;
  CListBox files;
  files.Attach(dlg->control(1120));
  files.SetSel(-1, FALSE);
  return 1;
}

// With "/data/st1/junk" and offset 10, the first 9 characters remain: "/data/st1". "/junk" with
// offset 1 leaves nothing and becomes "/", as does an offset of 0 or past the end. On failure a
// non-empty buffer holds "".
int parcours_result(const std::string& path, size_t name_offset, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = '\0';
  std::string dir = path.substr(0, name_offset > 0 && name_offset <= path.size() ? name_offset - 1 : 0);
  if (dir.empty()) dir = "/";  // the root keeps its separator
  if (dir.size() >= size) return -1;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return 0;
}

int dir_choose(int type, const char* start_dir, char* out, size_t size) {
  CParcours dlg(TRUE, nullptr, "junk", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_ENABLEHOOK | OFN_ENABLETEMPLATE,
                PARCOURS_FILTER, nullptr);
  dlg.m_ofn.nFilterIndex = DWORD(type + 1);
  dlg.m_ofn.lpstrInitialDir = start_dir ? start_dir : "";
  dlg.m_ofn.hInstance = "symbind";
  dlg.m_ofn.lpTemplateName = 5000;
  dlg.m_ofn.Flags &= ~OFN_EXPLORER;
  dlg.m_ofn.lpfnHook = parcours_hook;
  if (dlg.DoModal() != IDOK) return IDCANCEL;
  if (parcours_result(dlg.m_ofn.lpstrFile, dlg.m_ofn.nFileOffset, out, size) != 0) {
    std::string dir = dlg.m_ofn.lpstrFile.substr(0, dlg.m_ofn.nFileOffset ? dlg.m_ofn.nFileOffset - 1 : 0);
    // Cut to what arg1 can hold with its terminator, so the message shows the start of the refused
    // directory.
    kvb_copy(g_ctx.arg1, sizeof g_ctx.arg1, dir.substr(0, sizeof g_ctx.arg1 - 1).c_str());
    box_error(APP_E_DIRLONG);
    return IDCANCEL;
  }
  return IDOK;
}
