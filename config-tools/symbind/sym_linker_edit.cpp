// sym_linker_edit.cpp: what the main dialog (sym_linker_dlg.h) changes: Add of single tags and
// arrays with the Size, From and To fields, Delete, Validate and Cancel, the consistency check,
// the directory chooser and the symbol search.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "drv_model.h"
#include "link_logic.h"
#include "sym_app.h"
#include "sym_dialogs.h"
#include "sym_linker_dlg.h"
#include "sym_lookup.h"
#include "sym_match.h"

namespace {

// No sign or blank is accepted, so read_unsigned turns "-5" into 0, just like an empty field.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The field's text as an unsigned number (0 when empty or not one); at most 5 characters.
unsigned read_unsigned(const std::string& s) { return all_digits(s) ? unsigned(std::strtoul(s.c_str(), nullptr, 10)) : 0; }

// The selected lines of a list, in list order.
std::vector<int> selected_lines(const CListBox& list) {
  // A negative count, as a list box gives on an error, ends up as an empty selection.
  int n = list.GetSelCount();
  std::vector<int> items(size_t(n > 0 ? n : 0));
  if (n > 0) list.GetSelItems(n, items.data());
  return items;
}

}  // namespace

// ---- the array fields ----

void CLinkerDlg::ui_update_array_fields() {
  CWnd* size = GetDlgItem(324);
  CWnd* from = GetDlgItem(320);
  CWnd* to = GetDlgItem(322);
  if (!size || !from || !to) return;
  auto off = [](CWnd* w) {
    w->EnableWindow(FALSE);
    w->SetWindowText("");
  };
  std::vector<int> sel = selected_lines(m_symbols);
  // Arrays are made from one symbol at a time; with none or several selected the three fields are
  // emptied and locked.
  if (sel.size() != 1) {
    off(size);
    off(from);
    off(to);
    return;
  }
  int is_new = 0, n = 0;
  // State 2 brings a known element count: n = 10 shows Size 10, From 0, To 9. State 1 for a tag
  // that is not new locks the fields. Otherwise Size opens at 0 for the user to fill in.
  int st = link_array_state(sel[0], g_prefix_mode, &is_new, &n, &g_ctx);
  if (st == 2) {
    size->EnableWindow(TRUE);
    // Size is written before From and To, because its change handler sets those two itself.
    size->SetWindowText(std::to_string(n).c_str());
    from->EnableWindow(TRUE);
    to->EnableWindow(TRUE);
    from->SetWindowText("0");
    to->SetWindowText(std::to_string(n - 1).c_str());
  } else if (st == 1 && !is_new) {
    off(size);
    off(from);
    off(to);
  } else {
    size->EnableWindow(TRUE);
    size->SetWindowText("0");
    off(from);
    off(to);
  }
}

void CLinkerDlg::OnChangeSize() {
  // UpdateData overwrites m_size, so the old text is kept to be put back after a wrong character.
  std::string previous = m_size;
  UpdateData(TRUE);
  if (!m_size.empty() && !all_digits(m_size)) {
    SetDlgItemText(324, previous.c_str());
    MessageBeep(KVUI_BEEP_EXCLAMATION);
    return;
  }
  unsigned size = read_unsigned(m_size);
  CWnd* from = GetDlgItem(320);
  CWnd* to = GetDlgItem(322);
  // Size 0 stands for a single tag: From and To have no meaning then, and OnAdd takes the
  // link_single way.
  if (size == 0) {
    from->EnableWindow(FALSE);
    from->SetWindowText("");
    to->EnableWindow(FALSE);
    to->SetWindowText("");
    return;
  }
  if (size > LNK_MAX_ARRAY) {
    MessageBeep(KVUI_BEEP_EXCLAMATION);
    SetDlgItemText(324, std::to_string(LNK_MAX_ARRAY).c_str());  // its own change sets From and To
    return;
  }
  from->EnableWindow(TRUE);
  to->EnableWindow(TRUE);
  // A new size selects the whole array again: 10 gives From 0 and To 9, whatever was typed there
  // before.
  from->SetWindowText("0");
  to->SetWindowText(std::to_string(size - 1).c_str());
}

void CLinkerDlg::OnChangeFrom() {
  std::string previous = m_from;
  UpdateData(TRUE);
  if (!m_from.empty() && !is_dec_number(m_from.c_str())) {
    SetDlgItemText(320, previous.c_str());
    MessageBeep(KVUI_BEEP_EXCLAMATION);
    return;
  }
  if (!m_from.empty() && std::atoi(m_from.c_str()) > std::atoi(m_size.c_str())) {
    SetDlgItemText(320, "0");
    MessageBeep(KVUI_BEEP_EXCLAMATION);
  }
}

void CLinkerDlg::OnChangeTo() {
  std::string previous = m_to;
  UpdateData(TRUE);
  // Only the form of the number is tested here; OnAdd hands the value to link_array as typed.
  if (!m_to.empty() && !is_dec_number(m_to.c_str())) {
    SetDlgItemText(322, previous.c_str());
    MessageBeep(KVUI_BEEP_EXCLAMATION);
  }
}

void CLinkerDlg::OnPrefix() {
  // The mode goes into the tag name, so the state of the selected symbol may differ under the new
  // mode and the fields are worked out again.
  g_prefix_mode = m_prefix.GetCheck() ? 1 : 2;
  ui_update_array_fields();
}

// ---- Add and Delete ----

void CLinkerDlg::OnAdd() {
  CWaitCursor wait;
  std::vector<int> sel;
  try {
    sel = selected_lines(m_symbols);
  } catch (const std::bad_alloc&) {
    box_error(DRV_E_NOMEM);
    return;
  }
  if (m_symbols.GetCount() == 0 || sel.empty()) return;
  // Fetches Size, From and To as they stand now, before m_size decides between an array and single
  // tags.
  UpdateData(TRUE);
  int created = 0;
  // The array fields count only for a single selected symbol; with several, each one is linked as
  // a single tag.
  if (sel.size() == 1 && read_unsigned(m_size) != 0) {
    int is_new = 0, size = 0;
    if (link_array_state(sel[0], g_prefix_mode, &is_new, &size, &g_ctx) == 1) {
      char name[SYM_NAME_SIZE] = "", tag[LNK_TAG_SIZE] = "";
      sym_get(sel[0], nullptr, name, nullptr, nullptr, &g_ctx);
      link_tag_name(name, g_prefix_mode, tag, &g_ctx);
      std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%s", tag);
      box_error(38);
      return;
    }
    int r = link_array(sel[0], g_prefix_mode, std::atoi(m_from.c_str()), std::atoi(m_to.c_str()),
                       std::atoi(m_size.c_str()), &created, &g_ctx);
    if (r >= 11 && r <= 19) {
      box_info(r);
    } else if (r != 0) {
      box_error(r);
      if (CEdit* from = static_cast<CEdit*>(GetDlgItem(320))) {
        from->SetSel(0, -1);
        GotoDlgCtrl(from);
      }
      if (r != LNK_E_RANGE && r != LNK_E_INDEX && r != LNK_E_MAXSIZE && r != LNK_E_NOADDRESS && r != LNK_E_FULL_ARRAY)
        return;
    }
  } else {
    // Result 2 passes without a message and is not counted. Other errors are shown and the loop
    // goes on, except for LNK_E_FULL, which ends it.
    for (int line : sel) {
      int r = link_single(line, g_prefix_mode, &g_ctx);
      if (r == 0) {
        created++;
      } else if (r != 2) {
        box_error(r);
        if (r == LNK_E_FULL) break;
      }
    }
  }
  int r = fill_row_list();
  if (r != 0) box_error(r);
  if (created > 0) {
    // Under a narrower filter the new rows might not be listed, so the filter returns to "ALL"
    // before they are selected.
    m_table_filter.SetCurSel(0);
    OnSelchangeTableFilter();
    std::snprintf(g_ctx.arg1, sizeof g_ctx.arg1, "%d", created);
    box_info(created == 1 ? 12 : 13);
    int n = m_rows.GetCount();
    m_rows.SetSel(-1, FALSE);
    int first = n - created < 0 ? 0 : n - created;
    for (int i = first; i < n; i++) m_rows.SetSel(i, TRUE);
    m_rows.SetTopIndex(first);
    OnSelchangeRows();
  }
  GotoDlgCtrl(GetDlgItem(1013));
  set_modified(0);
}

int CLinkerDlg::remove_row_line(int n) {
  // The row goes first and its line only after success, so list and rows keep the same numbering
  // even when the removal fails.
  int r = drv_remove_row(n, &g_ctx);
  if (r != 0) return r;
  m_rows.DeleteString(n);
  return 0;
}

void CLinkerDlg::OnDelete() {
  int removed = 0;
  // Each pass takes the first selected line and either removes it, deselects it or leaves the
  // loop, so the loop comes to an end.
  while (m_rows.GetSelCount() > 0) {
    int line = selected_lines(m_rows)[0];
    // The caption is built before the box opens, to name the row being asked about.
    if (drv_row_caption(line, g_delete_caption, &g_ctx) != 0) {
      box_error(DRV_E_NOROW);
      break;
    }
    CDeleteDlg dlg(this);
    int answer = dlg.DoModal();
    if (answer == 1) {  // Yes
      CWaitCursor wait;
      int r = remove_row_line(line);
      if (r != 0) {
        box_error(r);
        break;
      }
      removed++;
      OnSelchangeRows();
    } else if (answer == 4) {  // All
      CWaitCursor wait;
      m_rows.SetRedraw(FALSE);
      int r = 0;
      while (r == 0 && m_rows.GetSelCount() > 0) {
        r = remove_row_line(selected_lines(m_rows)[0]);
        if (r == 0) removed++;
      }
      m_rows.SetRedraw(TRUE);
      if (r != 0) box_error(r);
      OnSelchangeRows();
      break;
    } else if (answer == 5) {  // No
      m_rows.SetSel(line, FALSE);
    } else {  // Cancel, or the box closed
      break;
    }
  }
  OnSelchangeRows();  // the lines answered with No are no longer selected
  m_rows.SetFocus();
  if (removed > 0) {
    set_modified(0);
    GotoDlgCtrl(GetDlgItem(1013));
  }
}

// ---- Validate and Cancel ----

void CLinkerDlg::OnValidate() {
  if (box_question(83) != IDYES) return;
  CWaitCursor wait;
  // Takes the edited rows as the after list. If this fails nothing has been applied yet, and the
  // changes stay pending.
  int r = link_snapshot_table_after(&g_ctx);
  if (r != 0) {
    box_error(r);
    return;
  }
  // A before list lost for memory makes the change application refuse without touching the
  // configuration: the table is then reloaded to show what the configuration holds.
  bool had_before = g_chg_before != nullptr;
  r = link_validate(&g_ctx);
  // A busy database has been told: the links stay as they are, for the user to validate again.
  if (r == LNK_BUSY) return;
  if (r != 0) {
    box_error(r);
    // With a before list at hand, the failure may have come while changes were being applied, so
    // the rows shown can no longer be relied on and the dialog ends.
    if (had_before) {
      fatal_quit();
      return;
    }
  }
  // Besides showing what is now stored, the reload takes a new before list, the starting point of
  // the next validation.
  load_table_rows();
  if (quitting()) return;
  set_modified(1);
  ui_update_array_fields();
}

void CLinkerDlg::OnCancelChanges() {
  if (box_question(84) != IDYES) return;
  // Pending changes live only in the rows and lists, so loading the table again is enough to undo
  // them.
  load_table_rows();
  if (quitting()) return;
  set_modified(1);
}

// ---- consistency, directory, search ----

void CLinkerDlg::OnConsistency() {
  CConsistencyDlg dlg(this);
  if (dlg.DoModal() == IDOK) load_table_rows();
}

void CLinkerDlg::OnDirectory() {
  // Without a chosen type, current is -1; type 0 then stands in, so that the index stays inside
  // the array.
  int t = g_profile.current >= 0 && g_profile.current < DRV_TYPE_COUNT ? g_profile.current : 0;
  char dir[sizeof g_profile.types[0].symbol_dir];
  if (dir_choose(t, g_profile.types[t].symbol_dir, dir, sizeof dir) != IDOK) return;
  m_dir.SetWindowText(dir);
  // The profile must have the new directory before switch_station_type runs, because that copies
  // the directory from the profile into g_ctx; the old one would come back otherwise.
  std::memcpy(g_profile.types[t].symbol_dir, dir, sizeof dir);
  std::memcpy(g_ctx.symbol_dir, dir, sizeof dir);
  if (!switch_station_type()) {
    fatal_quit();
    return;
  }
  fill_ports();
  if (quitting()) return;
  // fill_ports may find the same station again and then loads nothing, so its symbols are read
  // here from the new directory.
  load_station_symbols();
  GetDlgItem(326)->EnableWindow(TRUE);
  GetDlgItem(302)->EnableWindow(TRUE);
}

void CLinkerDlg::OnSearch() {
  char pattern[256];
  // A pattern longer than 255 characters is cut.
  std::snprintf(pattern, sizeof pattern, "%s", m_search.GetWindowText().c_str());
  CWaitCursor wait;
  int hit = sym_search(address_first(), pattern, &g_ctx, m_symbols.GetCaretIndex(), m_symbols.GetCount());
  if (hit < 0 || hit >= m_symbols.GetCount()) {
    box_error(SYM_E_NOMATCH);
    return;
  }
  // The hit replaces the whole selection and takes the caret, which is the position handed to the
  // next search.
  m_symbols.SetSel(-1, FALSE);
  m_symbols.SetSel(hit, TRUE);
  m_symbols.SetCaretIndex(hit);
  m_symbols.SetTopIndex(hit);
  // Brings the counter and the array fields in line with the newly selected symbol.
  OnSelchangeSymbols();
}
