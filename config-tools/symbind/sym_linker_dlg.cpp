// sym_linker_dlg.cpp: Symbind's main dialog (sym_linker_dlg.h): start-up, the station type, the
// table, the ports and stations, both lists and their filters, and closing.
#include "sym_linker_dlg.h"

#include <cstring>
#include <string>

#include "cnf_access.h"
#include "drv_model.h"
#include "kvbdefs.h"
#include "link_logic.h"
#include "sym_app.h"
#include "sym_dialogs.h"
#include "sym_lookup.h"
#include "sym_reader.h"
#include "sym_ui.h"

namespace {

// START_DELAY_MS puts half a second between OnInitDialog and the first load of a station type,
// which OnTimer starts.
enum : UINT { IDM_ABOUTBOX = 16, TIMER_START = 100, START_DELAY_MS = 500 };

// The running main dialog, for the combos the driver-table model fills.
CLinkerDlg* g_running = nullptr;

// SYM_UI takes plain functions, which carry no dialog, so these two reach it through g_running and
// do nothing while no dialog runs.
void add_table(const char* name) {
  if (g_running) g_running->ui_add_table(name);
}
void add_port(const char* name) {
  if (g_running) g_running->ui_add_port(name);
}

// N comes from the array itself, so the size passed on is that of the destination; a plain pointer
// does not compile here.
template <size_t N>
void set_text(char (&dst)[N], const std::string& src) {
  kvb_copy(dst, N, src.c_str());
}

// Gives an empty string when nothing is selected. The handlers rely on this: it equals an empty
// table, port or station name in g_ctx.
std::string combo_text(const CComboBox& c) {
  std::string t;
  int i = c.GetCurSel();
  if (i >= 0) c.GetLBText(i, t);
  return t;
}

}  // namespace

CLinkerDlg::CLinkerDlg() : CDialog(102) {}

CLinkerDlg::~CLinkerDlg() {
  if (g_running == this) g_running = nullptr;
}

// The three text fields are exchanged as strings, not numbers, so that the change handlers can see
// and undo a wrong character. Their members hold the typed text only after UpdateData(TRUE).
void CLinkerDlg::DoDataExchange(CDataExchange* dx) {
  DDX_Control(dx, 314, m_search);
  DDX_Control(dx, 1006, m_table_filter);
  DDX_Control(dx, 1009, m_table_count);
  DDX_Control(dx, 334, m_prefix);
  DDX_Control(dx, 312, m_address_first);
  DDX_Control(dx, 327, m_dir);
  DDX_Control(dx, 1008, m_symbol_count);
  DDX_Control(dx, 1003, m_station);
  DDX_Control(dx, 1005, m_port);
  DDX_Control(dx, 1007, m_symbol_filter);
  DDX_Control(dx, 331, m_type);
  DDX_Control(dx, 1004, m_table);
  DDX_Control(dx, 1001, m_symbols);
  DDX_Control(dx, 1000, m_rows);
  DDX_Text(dx, 324, m_size);
  DDV_MaxChars(dx, m_size, 5);
  DDX_Text(dx, 320, m_from);
  DDV_MaxChars(dx, m_from, 5);
  DDX_Text(dx, 322, m_to);
  DDV_MaxChars(dx, m_to, 5);
}

bool CLinkerDlg::address_first() const { return m_address_first.GetCheck() != 0; }

void CLinkerDlg::enable(int id, bool on) {
  if (CWnd* c = GetDlgItem(id)) c->EnableWindow(on ? TRUE : FALSE);
}

BOOL CLinkerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  g_running = this;
  // Starts from a copy of the present table, so that its other entries stay and just the two combo
  // callbacks are replaced.
  SYM_UI ui = *sym_ui();
  ui.add_table = add_table;
  ui.add_port = add_port;
  sym_ui_set(&ui);
  m_accel = LoadAccelerators(102);
  const char* about = sym_res_string(101);
  if (about[0]) {
    CMenu* m = GetSystemMenu(FALSE);
    m->AppendMenu(MF_SEPARATOR);
    m->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
  }
  CWaitCursor wait;
  std::string caption = sym_res_string(95);
  if (g_ctx.kvapp[0]) caption += std::string(" - ") + g_ctx.kvapp;
  SetWindowText(caption.c_str());

  CheckRadioButton(311, 312, 312);
  // The "ALL" entry of the filters in the language of the installation.
  const char* all = sym_res_string(91);
  // The strict comparison leaves room for the terminator; a longer text leaves g_all_text as it
  // was. This has to come before the filters below are set from it, as the filter handlers compare
  // the combo text with them.
  if (all[0] && std::strlen(all) < sizeof g_all_text) std::strcpy(g_all_text, all);
  set_text(g_ctx.table_filter, g_all_text);
  set_text(g_ctx.symbol_filter, g_all_text);
  g_ctx.station[0] = g_ctx.port[0] = '\0';

  profile_load(&g_profile);
  g_ctx.station_type = uint16_t(g_profile.current);
  // After fatal_quit the dialog is already ended and m_quit is set, so the rest of the start-up is
  // skipped.
  int r = drv_open(&g_ctx, "SHARED");
  if (r != 0) {
    box_error(r);
    fatal_quit();
    return TRUE;
  }
  // The names go in by type number, because the selected index of this combo is used directly as
  // the station type.
  for (int t = 0; t < DRV_TYPE_COUNT; t++) {
    char name[32];
    station_type_name(t, name, sizeof name);
    m_type.AddString(name);
  }
  g_ctx.marked_only = 0;
  // Mode 1 is the state of the checked prefix box, as in OnPrefix; both are set here so that they
  // agree from the start.
  g_prefix_mode = 1;
  m_prefix.SetCheck(1);
  m_type.SetCurSel(g_profile.current);
  SetTimer(TIMER_START, START_DELAY_MS);
  enable(1013, false);
  enable(1011, false);
  // The list font of the original has no terminal form: the lists use the terminal's.
  return TRUE;
}

void CLinkerDlg::OnTimer(UINT id) {
  if (id != TIMER_START) return;
  // The timer would otherwise fire again every 500 ms and reload everything.
  KillTimer(TIMER_START);
  // With no type in the profile nothing is loaded; the directory button stays off until
  // OnSelchangeType enables it.
  if (g_profile.current == -1) {
    enable(328, false);
    return;
  }
  OnSelchangeType();
}

BOOL CLinkerDlg::PreTranslateMessage(const KVUI_KEY& key) { return TranslateAccelerator(m_accel, key); }

void CLinkerDlg::WinHelp(DWORD data, UINT cmd) {
  // Every help request opens the contents; the end of help is passed on as it is.
  CDialog::WinHelp(cmd == HELP_QUIT ? data : 0, cmd == HELP_QUIT ? cmd : HELP_FINDER);
}

BOOL CLinkerDlg::OnCommand(UINT id, UINT code) {
  // Once fatal_quit has freed the rows and lists, late notifications must not reach the handlers.
  if (m_quit) return TRUE;
  switch (code) {
    // An id not listed here falls through to the button part below. An accelerator for 1013
    // arrives with code 1, matches no combo or list, passes the test for code 1 and ends in
    // OnValidate.
    case CBN_SELCHANGE:  // also LBN_SELCHANGE, and the code of an accelerator
      switch (id) {
        case 331: OnSelchangeType(); return TRUE;
        case 1004: OnSelchangeTable(); return TRUE;
        case 1006: OnSelchangeTableFilter(); return TRUE;
        case 1005: OnSelchangePort(); return TRUE;
        case 1003: OnSelchangeStation(); return TRUE;
        case 1007: OnSelchangeSymbolFilter(); return TRUE;
        case 1001: OnSelchangeSymbols(); return TRUE;
        case 1000: OnSelchangeRows(); return TRUE;
        default: break;
      }
      break;
    case EN_CHANGE:
      switch (id) {
        case 324: OnChangeSize(); return TRUE;
        case 320: OnChangeFrom(); return TRUE;
        case 322: OnChangeTo(); return TRUE;
        default: return FALSE;
      }
    case EN_SETFOCUS:
      // While the search field has the focus, Enter presses the search button; when it loses the
      // focus, Validate is the default again.
      if (id == 314) SetDefID(315);
      return TRUE;
    case EN_KILLFOCUS:
      if (id == 314) SetDefID(1013);
      return TRUE;
    default: break;
  }
  if (code != BN_CLICKED && code != 1) return CDialog::OnCommand(id, code);
  switch (id) {
    case 302: OnAdd(); return TRUE;
    case 304: OnDelete(); return TRUE;
    case 1013: OnValidate(); return TRUE;
    case 1011: OnCancelChanges(); return TRUE;
    case 326: OnConsistency(); return TRUE;
    case 328: OnDirectory(); return TRUE;
    case 311:
    case 312: OnColumnOrder(); return TRUE;
    case 334: OnPrefix(); return TRUE;
    case 315: OnSearch(); return TRUE;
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

// ---- frame operations ----

void CLinkerDlg::set_modified(int clean) {
  // The argument means clean: 1 after a load, 0 after a change. While changes are pending, the
  // type, the table, the check and the directory are locked, since each of them can reload the
  // rows and drop the changes.
  bool c = clean != 0;
  enable(1013, !c);
  enable(1011, !c);
  enable(331, c);
  enable(1004, c);
  enable(326, c);
  enable(328, c);
}

// Runs its work once, however many nested callers reach it. It returns normally, so each caller
// has to test m_quit or return before it touches rows, stations or the session again.
void CLinkerDlg::fatal_quit() {
  if (m_quit) return;
  m_quit = true;
  KillTimer(TIMER_START);
  if (g_ctx.ac) drv_close(&g_ctx);
  else if (g_ctx.sess) kvCfgSess_close(&g_ctx.sess);  // the session opened without its AC
  drv_free_rows();
  drv_free_stations();
  chg_free_lists();
  sym_reset(&g_ctx);
  WinHelp(0, HELP_QUIT);
  EndDialog(IDCANCEL);
  // The program ends with a failure (not with 0, which would tell its caller all went well).
  if (CWinApp* app = AfxGetApp()) app->m_exit_code = 1;
}

void CLinkerDlg::ui_add_table(const char* text) { m_table.AddString(text ? text : ""); }
void CLinkerDlg::ui_add_port(const char* text) { m_port.AddString(text ? text : ""); }

// Gives false after showing the message itself; the callers then end the dialog with fatal_quit.
// The session stays open across types, and only the AC and the reader are replaced.
bool CLinkerDlg::switch_station_type() {
  sym_reset(&g_ctx);
  int t = m_type.GetCurSel();
  g_profile.current = t;
  g_ctx.station_type = uint16_t(t);
  // The lookup comes before t is used as an index into g_profile.types, so a type without an entry
  // ends here with message 75.
  const DRV_TYPE_INFO* info = drv_type_info(unsigned(t));
  if (!info) {
    box_error(75);
    return false;
  }
  std::memcpy(g_ctx.symbol_dir, g_profile.types[t].symbol_dir, sizeof g_ctx.symbol_dir);
  g_ctx.symbol_dir[sizeof g_ctx.symbol_dir - 1] = '\0';
  // The handle is zeroed right after the close. If a later step fails, fatal_quit then takes its
  // branch for a session without an AC instead of using a closed one.
  if (g_ctx.ac) kvCfgAC_close_cdbs(g_ctx.ac);
  g_ctx.ac = 0;
  g_ctx.reader = sym_reader_create(t, g_ctx.symbol_dir, this);
  if (!g_ctx.reader) {
    box_error(75);
    return false;
  }
  if (cnf_find_ac(info->ac_file, info->ac_task, g_ctx.sess, &g_ctx.ac) != 0) {
    g_ctx.ac = 0;
    // Message 122 takes the file name from arg1, so it is filled before the box is shown.
    std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%s", info->ac_file);
    box_error(122);
    return false;
  }
  return true;
}

// The order matters: the type is switched first, then come the tables with their rows, then the
// old symbols are cleared, and last the ports, which bring in the stations and their symbols.
void CLinkerDlg::OnSelchangeType() {
  m_table.ResetContent();
  g_ctx.station_type = uint16_t(m_type.GetCurSel());
  if (!switch_station_type()) {
    fatal_quit();
    return;
  }
  int r = drv_list_tables(&g_ctx);
  // A failed table list is only reported; the dialog goes on with the tables the combo received.
  if (r != 0) box_error(r);
  m_dir.SetWindowText(g_ctx.symbol_dir);
  m_table.SetCurSel(0);
  OnSelchangeTable();
  if (m_quit) return;
  // With no station name, load_station_symbols just empties the list, so no symbols of the former
  // type stay visible. It also makes the first station of the new type count as a change in
  // OnSelchangeStation.
  g_ctx.station[0] = '\0';
  load_station_symbols();
  enable(328, true);
  fill_ports();
  if (m_quit) return;
  // The consistency check and Add stay off while the type has no symbol directory.
  bool dir = !m_dir.GetWindowText().empty();
  enable(326, dir);
  enable(302, dir);
}

void CLinkerDlg::OnSelchangeTable() {
  set_text(g_ctx.table, combo_text(m_table));
  load_table_rows();
}

void CLinkerDlg::load_table_rows() {
  // Freeing the rows and change lists drops all pending changes, and this is what makes Cancel
  // work. A failure may end the dialog, so callers check for that afterwards.
  CWaitCursor wait;
  // The rows go before the filter is reset, so that no list is filled from rows about to go.
  m_rows.ResetContent();
  drv_free_rows();
  chg_free_lists();
  ui_fill_type_filter(m_table_filter);
  OnSelchangeTableFilter();
  // Without a table there is nothing to load or to snapshot; only the counter is brought up to
  // date.
  if (!g_ctx.table[0]) {
    OnSelchangeRows();
    return;
  }
  int r = drv_load_table(&g_ctx);
  if (r != 0) {
    box_error(r);
    if (r != DRV_E_FULL) {  // 1300 rows shown of more: the table stays editable
      fatal_quit();
      return;
    }
  }
  r = fill_row_list();
  if (r != 0) box_error(r);
  // The before list has to be taken here, from rows nobody has edited yet. OnValidate takes its
  // counterpart from the edited rows.
  r = link_snapshot_table_before(&g_ctx);
  if (r != 0) {
    box_error(r);
    fatal_quit();
  }
}

// ---- ports and stations ----

void CLinkerDlg::fill_ports() {
  m_port.ResetContent();
  m_station.ResetContent();
  int r = drv_list_ports(&g_ctx);
  if (r != 0) {
    box_error(r);
    // A configuration without ports is reported but keeps the dialog open; other failures end it.
    if (r != DRV_E_NOPORT) fatal_quit();
    return;
  }
  // The former port is selected again if the new list has it, otherwise the first one. The name is
  // then cleared, because OnSelchangePort returns at once when the selection equals g_ctx.port.
  int i = g_ctx.port[0] ? m_port.FindStringExact(-1, g_ctx.port) : -1;
  m_port.SetCurSel(i >= 0 ? i : 0);
  g_ctx.port[0] = '\0';
  OnSelchangePort();
}

void CLinkerDlg::OnSelchangePort() {
  std::string sel = combo_text(m_port);
  if (sel == g_ctx.port) return;
  std::string old = g_ctx.port;
  set_text(g_ctx.port, sel);
  int r = ui_fill_stations();
  if (r != 0) {
    box_error(r);
    // Goes back to the port shown before. Example: B fails after A, so A is selected and the name
    // cleared for the nested call to load it. If A fails as well, m_port_retry is 1 and no third
    // load starts.
    int i = old.empty() ? -1 : m_port.FindStringExact(-1, old.c_str());
    if (i >= 0) {
      m_port.SetCurSel(i);
      g_ctx.port[0] = '\0';
    } else {
      m_port.SetCurSel(0);
    }
    // The shown port is loaded once more; should it fail too, the retry ends there instead of
    // going back and forth between two failing ports.
    if (m_port_retry == 0) {
      m_port_retry++;
      OnSelchangePort();
      m_port_retry--;
      return;
    }
  }
  OnSelchangeStation();
}

// A nonzero result means that the stations could not be loaded at all. A single unfit station is
// reported and left out, and the result stays 0.
int CLinkerDlg::ui_fill_stations() {
  m_station.ResetContent();
  int r = station_load(&g_ctx);
  if (r != 0) return r;
  int added = 0;
  for (int i = 0; i < g_station_count; i++) {
    // The stored name may fill its array without a terminator, so the copy has one byte more and
    // is terminated by hand.
    char name[sizeof g_stations[i].name + 1];
    std::memcpy(name, g_stations[i].name, sizeof g_stations[i].name);
    name[sizeof g_stations[i].name] = '\0';
    std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%s", name);
    if (!g_ctx.reader || !g_ctx.reader->check_symbol_name(name)) {
      box_error(76);
      continue;
    }
    // Names of up to 8 characters pass; 9 or more give message 103.
    if (std::strlen(name) >= 9) {
      box_error(103);
      continue;
    }
    char path[SYM_PATH_SIZE];
    // The search gets its own larger buffer, so the name added to the combo below stays as it was
    // read.
    kvb_copy(path, sizeof path, name);
    if (g_ctx.reader->findFile(path) != 0) {
      box_info(23);
      continue;
    }
    g_ctx.arg1[0] = '\0';
    m_station.AddString(name);
    added++;
  }
  if (added == 0) {
    g_ctx.station[0] = '\0';
    return 0;
  }
  // A station found again keeps its name in g_ctx, and OnSelchangeStation then sees no change and
  // reloads nothing. In the other case the name is cleared to force the load.
  int i = g_ctx.station[0] ? m_station.FindStringExact(-1, g_ctx.station) : -1;
  if (i >= 0) {
    m_station.SetCurSel(i);
  } else {
    m_station.SetCurSel(0);
    g_ctx.station[0] = '\0';
  }
  return 0;
}

void CLinkerDlg::OnSelchangeStation() {
  if (m_station.GetCurSel() < 0) {
    load_station_symbols();
    return;
  }
  std::string sel = combo_text(m_station);
  if (sel == g_ctx.station) return;
  set_text(g_ctx.station, sel);
  load_station_symbols();
}

// ---- the symbols ----

void CLinkerDlg::load_station_symbols() {
  CWaitCursor wait;
  // The list and its counter are emptied first, so a station that fails to load does not leave the
  // symbols of the one before.
  m_symbols.ResetContent();
  OnSelchangeSymbols();
  // The filter is taken as it is reset; the list is filled once, below, from the new symbols.
  ui_fill_type_filter(m_symbol_filter);
  set_text(g_ctx.symbol_filter, combo_text(m_symbol_filter));
  if (g_ctx.station[0]) {
    int r = sym_count_displayed(&g_ctx);
    if (r != 0) {
      char type[32] = "";
      if (r == SYM_R_EMPTY) station_type_name(g_ctx.station_type, type, sizeof type);
      std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%s", g_ctx.station);
      std::snprintf(g_ctx.arg2, sizeof g_ctx.arg2, "%s", type);
      // The error file as it is on disk; none was written without a symbol file.
      std::string log = g_ctx.reader && r == SYM_R_EMPTY ? g_ctx.reader->error_file_name : "";
      if (log.empty()) log = std::string(g_ctx.station) + ".LOG";
      std::snprintf(g_ctx.arg3, sizeof g_ctx.arg3, "%s", log.c_str());
      box_error(133);
      // A missing symbol file gets a second message, which needs the station in arg1 once more.
      if (r == SYM_R_NOFILE) {
        std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%s", g_ctx.station);
        box_error(23);
      }
    }
    r = fill_symbol_list();
    if (r != 0) box_error(r);
  }
  // The search field and its button are usable only with symbols to search.
  bool any = m_symbols.GetCount() > 0;
  enable(314, any);
  enable(315, any);
}

void CLinkerDlg::ui_list_setup(CListBox& list, int count, int w1, int w2, int w3) {
  // Tab stops count in quarters of a character width. Widths 22 and 49 give stops at 92 and 292;
  // with 81 for the third column, 155 bytes are reserved per line.
  int stops[2] = {4 * w1 + 4, 4 * (w1 + w2) + 8};
  list.SetTabStops(2, stops);
  list.InitStorage(count, unsigned(count) * unsigned(w1 + w2 + w3 + 3));
  list.SetHorizontalExtent(1500);
}

int CLinkerDlg::fill_symbol_list() {
  bool af = address_first();
  int n = g_ctx.station[0] ? sym_displayed_count() : 0;
  m_symbols.ResetContent();
  ui_list_setup(m_symbols, n, af ? 22 : 49, af ? 49 : 22, 81);
  int result = 0;
  // Line i has to show displayed symbol i, because Add and the array fields pass the selected line
  // number on as the symbol index. The first failing line therefore ends the loop instead of being
  // skipped.
  for (int i = 0; i < n; i++) {
    char line[SYM_LIST_SIZE];
    int r = sym_list_text(i, af, line, sizeof line, &g_ctx);
    if (r != 0) {
      result = r;
      break;
    }
    // This failure is reported here and the result stays 0, so the caller shows no second message.
    if (m_symbols.AddString(line) < 0) {
      box_error(102);
      break;
    }
  }
  m_symbols.SetSel(-1, FALSE);
  if (m_symbols.GetCount() > 0) {
    m_symbols.SetSel(0, TRUE);
    m_symbols.SetCaretIndex(0);
  }
  OnSelchangeSymbols();
  return result;
}

// Works like fill_symbol_list: line i is displayed row i, and Delete uses the line number to
// remove the row. The caller shows the message for a nonzero result.
int CLinkerDlg::fill_row_list() {
  bool af = address_first();
  int n = drv_count_displayed(&g_ctx);
  m_rows.ResetContent();
  ui_list_setup(m_rows, n, af ? 22 : 49, af ? 49 : 22, 81);
  int result = 0;
  for (int i = 0; i < n; i++) {
    char line[DRV_LINE_SIZE];
    int r = drv_row_text(i, af, line, &g_ctx);
    if (r != 0) {
      result = r;
      break;
    }
    m_rows.AddString(line);
  }
  m_rows.SetSel(-1, FALSE);
  if (m_rows.GetCount() > 0) {
    m_rows.SetSel(0, TRUE);
    m_rows.SetCaretIndex(0);
  }
  OnSelchangeRows();
  return result;
}

void CLinkerDlg::ui_show_counts(CListBox& list, CEdit& counter) {
  std::string t = std::to_string(list.GetSelCount()) + " / " + std::to_string(list.GetCount());
  counter.SetWindowText(t.c_str());
}

void CLinkerDlg::ui_fill_type_filter(CComboBox& combo) {
  combo.ResetContent();
  combo.AddString(g_all_text);
  // The entries after the "ALL" text are type codes 1 to 4; the filter is kept as the text shown,
  // not as the code.
  for (int code = 1; code <= 4; code++) combo.AddString(sym_type_text(code));
  combo.SetCurSel(0);
}

void CLinkerDlg::OnSelchangeTableFilter() {
  std::string sel = combo_text(m_table_filter);
  // Without a change of text the list is left alone, which spares load_table_rows a second fill
  // when the filter was already at "ALL".
  if (sel == g_ctx.table_filter) return;
  set_text(g_ctx.table_filter, sel);
  int r = fill_row_list();
  if (r != 0) box_error(r);
}

void CLinkerDlg::OnSelchangeSymbolFilter() {
  std::string sel = combo_text(m_symbol_filter);
  if (sel == g_ctx.symbol_filter) return;
  set_text(g_ctx.symbol_filter, sel);
  if (g_ctx.station[0]) sym_count_displayed(&g_ctx);  // the count under the new filter
  int r = fill_symbol_list();
  if (r != 0) box_error(r);
}

void CLinkerDlg::OnSelchangeRows() { ui_show_counts(m_rows, m_table_count); }

void CLinkerDlg::OnSelchangeSymbols() {
  ui_show_counts(m_symbols, m_symbol_count);
  ui_update_array_fields();
}

// Both lists hold finished lines of text, so a new column order means building them again; the
// selection returns to the first line.
void CLinkerDlg::OnColumnOrder() {
  int r = fill_row_list();
  if (r != 0) box_error(r);
  r = fill_symbol_list();
  if (r != 0) box_error(r);
}

// ---- closing ----

void CLinkerDlg::OnClose() {
  if (m_quit) return;
  // An enabled Validate button is the sign of pending changes. Answering No to its question does
  // not stop the closing: the changes are dropped with the rows below.
  if (KVUI_CTRL* v = control(1013); v && v->enabled) {
    OnValidate();
    // fatal_quit has then already closed the session and freed the lists, and this must not happen
    // twice. The profile is not saved in that case.
    if (m_quit) return;
  }
  profile_save(&g_profile);
  drv_close(&g_ctx);
  drv_free_rows();
  drv_free_stations();
  chg_free_lists();
  sym_reset(&g_ctx);
  WinHelp(0, HELP_QUIT);
  EndDialog(IDCANCEL);
}
