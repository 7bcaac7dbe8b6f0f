// sym_app.cpp: Symbind's application object, command line, profile and message boxes
// (sym_app.h).
#include "sym_app.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kvbdefs.h"
#include "kvmsg.h"
#include "kvstart.h"
#include "obxbase.h"
#include "sym_linker_dlg.h"
#include "sym_lookup.h"
#include "sym_process.h"
#include "sym_reader.h"

CWnd* g_main_dialog = nullptr;
int g_prefix_mode = 1;
char g_delete_caption[DRV_LINE_SIZE] = "";

namespace {

// A "-A" that is a switch: at the start, after a blank or after a quote.
bool switch_at(const std::string& s, size_t p) {
  return p + 1 < s.size() && s[p] == '-' && s[p + 1] == 'A' && (p == 0 || s[p - 1] == ' ' || s[p - 1] == '"');
}

size_t find_switch(const std::string& s) {
  for (size_t p = 0; p + 1 < s.size(); p++)
    if (switch_at(s, p)) return p;
  return std::string::npos;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

void clear_args() { g_ctx.arg1[0] = g_ctx.arg2[0] = g_ctx.arg3[0] = '\0'; }

int show_box(int id, const char* caption_id_text, UINT style, bool one_arg) {
  std::string text = one_arg ? msg_format(sym_res_string(id), {g_ctx.arg1})
                             : msg_format(sym_res_string(id), {g_ctx.arg1, g_ctx.arg2, g_ctx.arg3});
  std::string caption = sym_res_string(95);
  if (caption_id_text) caption += std::string(" - ") + caption_id_text;
  clear_args();
  return kvui_front()->message_box(g_main_dialog, text, caption, style);
}

}  // namespace

int app_parse_command_line(const char* cmdline, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  std::string s = cmdline ? cmdline : "";
  if (s.empty()) return APP_E_ARGS;
  // "-a" is taken as "-A" only where it is a switch, so that a path holding "-a" stays as written.
  for (size_t p = 0; p + 1 < s.size(); p++)
    if (s[p] == '-' && s[p + 1] == 'a' && (p == 0 || s[p - 1] == ' ' || s[p - 1] == '"')) s[p + 1] = 'A';
  if (find_switch(s) == std::string::npos) s = "-A" + s;
  s = " " + s + " ";
  size_t quoted = std::string::npos, plain = std::string::npos;
  for (size_t p = 1; p + 1 < s.size(); p++) {
    if (!switch_at(s, p)) continue;
    if (s[p - 1] == '"' && quoted == std::string::npos) quoted = p;
    if (s[p - 1] == ' ' && plain == std::string::npos) plain = p;
  }
  std::string dir;
  if (quoted != std::string::npos) {
    dir = s.substr(quoted + 2);
    size_t q = dir.find('"');
    if (q == 0) return APP_E_ARGS;
    if (q != std::string::npos) dir.resize(q);
    // Linux has no short path forms: the path stays as written.
  } else if (plain != std::string::npos) {
    dir = s.substr(plain + 2);
    size_t sp = dir.find(' ');
    if (sp != std::string::npos) dir.resize(sp);
  } else {
    return APP_E_ARGS;
  }
  dir = trim(dir);
  // The Kvapp directory must fit the context's 128 characters whole.
  if (!out || dir.size() >= size || dir.size() >= sizeof g_ctx.kvapp) return APP_E_ARGS;
  std::memcpy(out, dir.c_str(), dir.size() + 1);
  return 0;
}

// ---- profile ----

int profile_load(TYPE_PROFILE* p) {
  p->current = 0;
  for (int i = 0; i < DRV_TYPE_COUNT; i++) {
    p->types[i].index = i;
    p->types[i].symbol_dir[0] = '\0';
  }
  CWinApp* app = AfxGetApp();
  if (!app) return APP_E_PROFILE;
  int type = int(app->GetProfileInt("Current_Type", "Type", -1));
  // A type outside the four is as good as none.
  if (type < 0 || type >= DRV_TYPE_COUNT) return APP_E_PROFILE;
  p->current = type;
  for (int i = 0; i < DRV_TYPE_COUNT; i++) {
    std::string d = app->GetProfileString("Path", std::to_string(i).c_str(), "");
    if (d.size() < sizeof p->types[i].symbol_dir) std::memcpy(p->types[i].symbol_dir, d.c_str(), d.size() + 1);
  }
  return 0;
}

int profile_save(const TYPE_PROFILE* p) {
  CWinApp* app = AfxGetApp();
  if (!app || !app->WriteProfileInt("Current_Type", "Type", p->current)) return APP_E_PROFILE;
  for (int i = 0; i < DRV_TYPE_COUNT; i++) {
    char d[sizeof p->types[i].symbol_dir];
    std::memcpy(d, p->types[i].symbol_dir, sizeof d);
    d[sizeof d - 1] = '\0';
    if (!app->WriteProfileString("Path", std::to_string(i).c_str(), d)) return APP_E_PROFILE;
  }
  return 0;
}

// ---- boxes ----

void box_error(int id) { show_box(id, sym_res_string(20), MB_ICONSTOP | MB_OK | MB_SYSTEMMODAL, false); }

void box_info(int id) { show_box(id, sym_res_string(10), MB_ICONINFORMATION | MB_OK | MB_SYSTEMMODAL, false); }

int box_question(int id) { return show_box(id, nullptr, MB_ICONQUESTION | MB_YESNO, true); }

bool app_terminal_fits(int* cols, int* lines) {
  *cols = *lines = 0;
  // Only the terminal front end draws; without a terminal the dialog cannot run anyway.
  if (kvui_front() != kvui_terminal() || !isatty(0) || !isatty(1)) return true;
  struct winsize ws {};
  if (ioctl(1, TIOCGWINSZ, &ws) != 0) return true;
  *cols = ws.ws_col;
  *lines = ws.ws_row;
  return *cols >= APP_MIN_COLS && *lines >= APP_MIN_LINES;
}

int station_type_name(int type, char* out, size_t size) {
  const DRV_TYPE_INFO* t = drv_type_info(unsigned(type));
  if (!out || size == 0) return -1;
  out[0] = '\0';
  if (type < 0 || !t) return -1;
  return kvb_copy(out, size, t->name) == 0 ? 0 : -1;
}

// ---- the application ----

BOOL CLinkerApp::OnCmdMsg(UINT id, UINT code) {
  if (id == ID_HELP) {
    OnHelp();
    return TRUE;
  }
  return CWinApp::OnCmdMsg(id, code);
}

BOOL CLinkerApp::InitInstance() {
  Enable3dControls();
  m_pszHelpFilePath = "SYMBIND.HLP";
  BeginWaitCursor();
  KVSetThreadLocaleFromKVBase();
  const char* title = sym_res_string(95);
  if (!title[0]) {
    EndWaitCursor();
    AfxMessageBox("Cannot load any string from the resources.");  // the loader said which file, where
    m_exit_code = 1;
    return FALSE;
  }
  // Asked for the usage: shown, and the program ends.
  if (kv_start_is_help(trim(m_lpCmdLine).c_str())) {
    EndWaitCursor();
    std::printf("%s\n", sym_res_string(APP_USAGE));
    return FALSE;
  }
  // One Symbind at a time: a second start brings the first to the front, says so in its own
  // terminal (no dialog of its own runs) and ends.
  KVUI_WINDOW other{};
  if (find_window_by_title(title, &other)) {
    kvui_window_to_front(other);
    EndWaitCursor();
    std::fprintf(stderr, "%s\n", msg_format(sym_res_string(APP_E_RUNNING), {other.title}).c_str());
    return FALSE;
  }
  SetRegistryKey("Halvorn Automation S.A.");
  char kvapp[sizeof g_ctx.kvapp];
  if (app_parse_command_line(m_lpCmdLine.c_str(), kvapp, sizeof kvapp) != 0) {
    EndWaitCursor();
    box_error(APP_E_ARGS);
    std::fprintf(stderr, "%s\n", sym_res_string(APP_USAGE));
    m_exit_code = 1;
    return FALSE;
  }
  // The main dialog needs its whole template on the screen: a smaller terminal is told so before
  // anything is opened.
  int cols = 0, lines = 0;
  if (!app_terminal_fits(&cols, &lines)) {
    EndWaitCursor();
    std::fprintf(stderr, "%s\n",
                 msg_format(sym_res_string(APP_E_TERMINAL), {std::to_string(APP_MIN_COLS), std::to_string(APP_MIN_LINES),
                                                              std::to_string(cols), std::to_string(lines)})
                     .c_str());
    m_exit_code = 1;
    return FALSE;
  }
  std::memcpy(g_ctx.kvapp, kvapp, sizeof kvapp);
  clear_args();
  g_ctx.reader = nullptr;
  g_ctx.symbols = nullptr;
  g_ctx.loaded_station[0] = '\0';
  g_ctx.sort_state = -1;
  app_install_ui();
  EndWaitCursor();
  CLinkerDlg dlg;
  m_pMainWnd = &dlg;
  g_main_dialog = &dlg;
  dlg.DoModal();
  g_main_dialog = nullptr;
  m_pMainWnd = nullptr;
  return FALSE;
}
