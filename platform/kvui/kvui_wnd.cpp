// kvui_wnd.cpp: the operations of the control handles of kvui_wnd.h.
#include "kvui_wnd.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "kvui_boxes.h"
#include "kvui_dialog.h"
#include "kvui_front.h"

// Implements the control handles as thin operations on the KVUI_CTRL that m_ctrl points to, which
// holds the text, items, selection and scroll state. A handle without a control is tolerated: its
// calls do nothing or return a failure or neutral value. Operations that alter what is shown
// finish by calling changed(), which asks the front end for a redraw when the owning dialog is
// running. Lists keep items and sel the same length, so whatever adds or removes an item must
// treat both. The free functions here work out mnemonics and the visible form of list lines.
std::string kvui_strip_mnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Steps over the '&' so that the next character is copied as it is: "&Yes" gives "Yes" and "A
    // && B" gives "A & B". A lone '&' at the end is dropped.
    if (text[i] == '&' && i + 1 < text.size()) i++;
    else if (text[i] == '&') continue;
    out += text[i];
  }
  return out;
}

// Returns the first marked character, with ASCII capitals lowered, or 0 when there is none: "&Yes"
// gives 'y'. A "&&" pair is passed over whole, so its second '&' cannot mark the letter after it.
int kvui_mnemonic(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      i++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i + 1]);
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  }
  return 0;
}

// Asks for a redraw only while the owner runs and the control's redraw flag is on, so setting up a
// dialog beforehand costs no drawing.
void CWnd::changed() const {
  if (m_ctrl && m_ctrl->owner && m_ctrl->owner->running() && m_ctrl->redraw) kvui_front()->changed();
}

void CWnd::SetWindowText(const char* text) {
  if (!m_ctrl) return;
  // Copied before the control is touched, so text may even point into the control's own string.
  std::string t = text ? text : "";
  bool differs = t != m_ctrl->text;
  m_ctrl->text = t;
  if (m_ctrl->caret > t.size()) m_ctrl->caret = t.size();
  changed();
  // An edit tells its dialog that its text was set, as the platform's edits do.
  if (m_ctrl->kind == KVUI_EDIT && differs && m_ctrl->owner) m_ctrl->owner->OnCommand(UINT(m_ctrl->id), EN_CHANGE);
}

std::string CWnd::GetWindowText() const { return m_ctrl ? m_ctrl->text : std::string(); }

// size counts the closing zero byte: "Delete" into a buffer of 4 gives "Del" and returns 3. The
// cut is by bytes.
int CWnd::GetWindowText(char* buf, int size) const {
  if (!buf || size <= 0) return 0;
  std::string t = GetWindowText();
  size_t n = t.size() < size_t(size - 1) ? t.size() : size_t(size - 1);
  std::memcpy(buf, t.data(), n);
  buf[n] = '\0';
  return int(n);
}

// Returns the former state as "was disabled", not whether the call succeeded.
BOOL CWnd::EnableWindow(BOOL enable) {
  if (!m_ctrl) return FALSE;
  BOOL was_disabled = !m_ctrl->enabled;
  m_ctrl->enabled = enable != 0;
  // A control that loses its use gives the focus on, as the platform moves it away.
  if (!m_ctrl->enabled && m_ctrl->owner && m_ctrl->owner->focus() == m_ctrl) m_ctrl->owner->tab(false);
  changed();
  return was_disabled;
}

BOOL CWnd::IsWindowEnabled() const { return m_ctrl && m_ctrl->enabled; }

BOOL CWnd::ShowWindow(int show) {
  if (!m_ctrl) return FALSE;
  BOOL was = m_ctrl->visible;
  m_ctrl->visible = show != SW_HIDE;
  changed();
  return was;
}

BOOL CWnd::IsWindowVisible() const { return m_ctrl && m_ctrl->visible; }

CWnd* CWnd::SetFocus() {
  if (!m_ctrl || !m_ctrl->owner) return nullptr;
  KVUI_CTRL* old = m_ctrl->owner->focus();
  m_ctrl->owner->set_focus(m_ctrl);
  return old ? old->handle : nullptr;
}

// Switching redraw off makes changed() silent for this control; switching it on again asks for one
// redraw that covers everything altered in between. Long fills can be wrapped in such a pair.
void CWnd::SetRedraw(BOOL redraw) {
  if (!m_ctrl) return;
  m_ctrl->redraw = redraw != 0;
  changed();
}

// ---- edits, buttons ----

void CEdit::LimitText(int n) {
  if (m_ctrl) m_ctrl->limit = n > 0 ? size_t(n) : 0;
}

// Only the end of the range counts, as the place of the caret. A negative end or one past the text
// puts it after the last character, so (0, -1) moves it to the end.
void CEdit::SetSel(int, int end) {
  if (!m_ctrl) return;
  m_ctrl->caret = (end < 0 || size_t(end) > m_ctrl->text.size()) ? m_ctrl->text.size() : size_t(end);
  changed();
}

void CEdit::SetReadOnly(BOOL ro) {
  if (!m_ctrl) return;
  if (ro) m_ctrl->style |= KVUI_S_READONLY;
  else m_ctrl->style &= ~KVUI_S_READONLY;
  changed();
}

int CButton::GetCheck() const { return m_ctrl ? m_ctrl->check : 0; }

void CButton::SetCheck(int check) {
  if (!m_ctrl) return;
  m_ctrl->check = check;
  changed();
}

// ---- combos and lists ----

namespace {

// Where a sorted control puts a new text: after the items that compare lower or equal, case-blind.
int sorted_slot(const std::vector<std::string>& items, const char* text) {
  // Stops at the first item that compares greater, so equal texts keep the order in which they
  // were added: "b" into "A", "B", "c" goes to slot 2.
  int i = 0;
  while (i < int(items.size()) && strcasecmp(items[size_t(i)].c_str(), text) <= 0) i++;
  return i;
}

// Shared by combos and lists. An index out of range, such as the -1 passed for unsorted controls,
// appends. Returns the slot used, or LB_ERRSPACE when the control is full.
int insert_item(KVUI_CTRL* c, int index, const char* text) {
  if (int(c->items.size()) >= KVUI_MAX_ITEMS) return LB_ERRSPACE;
  if (index < 0 || index > int(c->items.size())) index = int(c->items.size());
  c->items.insert(c->items.begin() + index, text ? text : "");
  if (c->kind == KVUI_LIST) {
    // The new item starts unselected; without this entry the later flags would belong to the wrong
    // items.
    c->sel.insert(c->sel.begin() + index, 0);
    // Keeps cur on the same item: with cur at 2, inserting at 1 makes it 3. A list's cur then
    // rises from -1 to 0 with its first item, whereas a combo stays without a choice until one is
    // set.
    if (c->cur >= index) c->cur++;
    if (c->cur < 0) c->cur = 0;
  } else if (c->cur >= index) {
    c->cur++;
  }
  return index;
}

}  // namespace

int CComboBox::AddString(const char* text) {
  if (!m_ctrl || !text) return CB_ERR;
  int r = insert_item(m_ctrl, (m_ctrl->style & KVUI_S_SORTED) ? sorted_slot(m_ctrl->items, text) : -1, text);
  changed();
  // insert_item reports a full control with a list box code, which is turned into the combo's own
  // error here.
  return r < 0 ? CB_ERR : r;
}

int CComboBox::DeleteString(int index) {
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return CB_ERR;
  m_ctrl->items.erase(m_ctrl->items.begin() + index);
  // Deleting the chosen item leaves no choice; deleting one before it moves cur down so that it
  // names the same text. Returns the number of items left.
  if (m_ctrl->cur == index) m_ctrl->cur = -1;
  else if (m_ctrl->cur > index) m_ctrl->cur--;
  changed();
  return int(m_ctrl->items.size());
}

void CComboBox::ResetContent() {
  if (!m_ctrl) return;
  m_ctrl->items.clear();
  m_ctrl->cur = -1;
  m_ctrl->top = 0;
  changed();
}

int CComboBox::GetCount() const { return m_ctrl ? int(m_ctrl->items.size()) : CB_ERR; }
int CComboBox::GetCurSel() const { return m_ctrl ? m_ctrl->cur : CB_ERR; }

int CComboBox::SetCurSel(int index) {
  if (!m_ctrl) return CB_ERR;
  // An index out of range, -1 included, clears the choice and still returns CB_ERR, so that result
  // is expected when clearing on purpose.
  if (index < 0 || index >= int(m_ctrl->items.size())) {
    m_ctrl->cur = -1;
    changed();
    return CB_ERR;
  }
  m_ctrl->cur = index;
  changed();
  return index;
}

int CComboBox::GetLBText(int index, std::string& out) const {
  // Emptied first, so a failed call leaves no old text behind. A result of 0 means an empty item,
  // not an error.
  out.clear();
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return CB_ERR;
  out = m_ctrl->items[size_t(index)];
  return int(out.size());
}

// Compares whole texts without regard to case, starting after start and wrapping round to it last:
// with 5 items and start 3 the order is 4, 0, 1, 2, 3. A start out of range, such as -1, searches
// from item 0.
int CComboBox::FindStringExact(int start, const char* text) const {
  if (!m_ctrl || !text) return CB_ERR;
  int n = int(m_ctrl->items.size());
  for (int k = 1; k <= n; k++) {
    int i = (start + k) % n;
    if (start < 0 || start >= n) i = k - 1;
    if (strcasecmp(m_ctrl->items[size_t(i)].c_str(), text) == 0) return i;
  }
  return CB_ERR;
}

int CListBox::AddString(const char* text) {
  if (!m_ctrl || !text) return LB_ERR;
  int r = insert_item(m_ctrl, (m_ctrl->style & KVUI_S_SORTED) ? sorted_slot(m_ctrl->items, text) : -1, text);
  changed();
  return r;
}

// Ignores the sorted style and puts the text where it is told. A negative index appends, but one
// beyond the end is an error.
int CListBox::InsertString(int index, const char* text) {
  if (!m_ctrl || !text || index > int(m_ctrl->items.size())) return LB_ERR;
  int r = insert_item(m_ctrl, index, text);
  changed();
  return r;
}

int CListBox::DeleteString(int index) {
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return LB_ERR;
  m_ctrl->items.erase(m_ctrl->items.begin() + index);
  m_ctrl->sel.erase(m_ctrl->sel.begin() + index);
  int n = int(m_ctrl->items.size());
  // Pulls the positions back inside the shorter list. For an emptied list cur becomes -1, while
  // anchor and top rest at 0.
  if (m_ctrl->cur >= n) m_ctrl->cur = n - 1;
  if (m_ctrl->anchor >= n) m_ctrl->anchor = n > 0 ? n - 1 : 0;
  if (m_ctrl->top >= n) m_ctrl->top = n > 0 ? n - 1 : 0;
  changed();
  return n;
}

void CListBox::ResetContent() {
  if (!m_ctrl) return;
  m_ctrl->items.clear();
  m_ctrl->sel.clear();
  m_ctrl->cur = -1;
  m_ctrl->anchor = 0;
  m_ctrl->top = 0;
  m_ctrl->left = 0;
  changed();
}

int CListBox::GetCount() const { return m_ctrl ? int(m_ctrl->items.size()) : LB_ERR; }

int CListBox::GetText(int index, std::string& out) const {
  out.clear();
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return LB_ERR;
  out = m_ctrl->items[size_t(index)];
  return int(out.size());
}

// Index -1 sets or clears every item and leaves cur and anchor where they are; selecting a single
// item moves both to it. Other selected items stay selected.
int CListBox::SetSel(int index, BOOL select) {
  if (!m_ctrl || index >= int(m_ctrl->items.size()) || index < -1) return LB_ERR;
  if (index == -1) {
    for (auto& s : m_ctrl->sel) s = select ? 1 : 0;
  } else {
    m_ctrl->sel[size_t(index)] = select ? 1 : 0;
    if (select) m_ctrl->cur = m_ctrl->anchor = index;
  }
  changed();
  return 0;
}

int CListBox::GetSel(int index) const {
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return LB_ERR;
  return m_ctrl->sel[size_t(index)];
}

int CListBox::GetSelCount() const {
  if (!m_ctrl) return LB_ERR;
  int n = 0;
  for (auto s : m_ctrl->sel) n += s ? 1 : 0;
  return n;
}

// Writes at most max indices in rising order and returns how many were written, which can be less
// than the number selected.
int CListBox::GetSelItems(int max, int* out) const {
  if (!m_ctrl || !out) return LB_ERR;
  int n = 0;
  for (size_t i = 0; i < m_ctrl->sel.size() && n < max; i++)
    if (m_ctrl->sel[i]) out[n++] = int(i);
  return n;
}

// Reports the first selected item, which need not be the one at cur; GetCaretIndex gives that.
int CListBox::GetCurSel() const {
  if (!m_ctrl) return LB_ERR;
  for (size_t i = 0; i < m_ctrl->sel.size(); i++)
    if (m_ctrl->sel[i]) return int(i);
  return LB_ERR;
}

int CListBox::SetCurSel(int index) {
  if (!m_ctrl) return LB_ERR;
  // Clears the old selection before the index is checked, so an index out of range leaves nothing
  // selected. cur does not move in that case.
  for (auto& s : m_ctrl->sel) s = 0;
  if (index < 0 || index >= int(m_ctrl->items.size())) {
    changed();
    return LB_ERR;
  }
  m_ctrl->sel[size_t(index)] = 1;
  m_ctrl->cur = m_ctrl->anchor = index;
  changed();
  return index;
}

int CListBox::GetCaretIndex() const { return m_ctrl ? m_ctrl->cur : LB_ERR; }

int CListBox::SetCaretIndex(int index) {
  if (!m_ctrl || index < 0 || index >= int(m_ctrl->items.size())) return LB_ERR;
  m_ctrl->cur = index;
  changed();
  return 0;
}

int CListBox::GetTopIndex() const { return m_ctrl ? m_ctrl->top : LB_ERR; }

int CListBox::SetTopIndex(int index) {
  if (!m_ctrl || index < 0 || (index >= int(m_ctrl->items.size()) && index > 0)) return LB_ERR;
  // As a list box scrolls: no further than the last item at the bottom, so that a list with room
  // for every item keeps showing them all.
  int rows = m_ctrl->h > 2 ? m_ctrl->h - 2 : 1;
  // With h 10 there are 8 rows, so 20 items give a last top of 12: index 5 stays 5 and index 15
  // becomes 12. With 5 items the value is -3 and the top is 0.
  int last_top = int(m_ctrl->items.size()) - rows;
  m_ctrl->top = index < last_top ? index : last_top > 0 ? last_top : 0;
  changed();
  return 0;
}

BOOL CListBox::SetTabStops(int count, const int* stops) {
  if (!m_ctrl || count < 0 || (count > 0 && !stops)) return FALSE;
  // Copies the stops, so the caller's array need not outlive the call. A count of 0 removes them.
  m_ctrl->tabstops.assign(stops, stops + count);
  return TRUE;
}

int CListBox::InitStorage(int items, unsigned) {
  if (!m_ctrl || items < 0) return LB_ERRSPACE;
  // Reserves room only and adds no items. The request is capped at KVUI_MAX_ITEMS, so a huge
  // number cannot ask for as much memory; items and sel grow together and get the same room.
  size_t want = m_ctrl->items.size() + size_t(items > KVUI_MAX_ITEMS ? KVUI_MAX_ITEMS : items);
  m_ctrl->items.reserve(want);
  m_ctrl->sel.reserve(want);
  return items;
}

void CListBox::SetHorizontalExtent(int px) {
  if (!m_ctrl) return;
  m_ctrl->hextent = px < 0 ? 0 : px;
  // Done after the extent is stored, since the maximum depends on it; a smaller extent pulls the
  // view back to the left.
  m_ctrl->left = std::min(m_ctrl->left, kvui_list_hscroll_max(m_ctrl));
  changed();
}

// Builds the line as shown, with tabs widened to blanks. A stop divided by 4 is a column: with
// stops 40 and 80, "ab", tab, "cd", tab, "e" puts "cd" at column 10 and "e" at 20. item must be a
// valid index.
std::string kvui_list_line(const KVUI_CTRL* c, size_t item) {
  std::string shown = kvui_display_text(c->items[item]), out;
  const std::vector<int>& stops = c->tabstops;
  int col = 0, k = 0;
  for (size_t i = 0; i < shown.size(); i++) {
    if (shown[i] != '\t') {
      out += shown[i];
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so a character of several bytes
      // counts as one column.
      if ((static_cast<unsigned char>(shown[i]) & 0xC0) != 0x80) col++;
      continue;
    }
    int to = col + 1;
    while (k < int(stops.size()) && stops[size_t(k)] / 4 <= col) k++;
    // k only moves forward, so each stop serves one tab at most. When none is left, the next
    // multiple of 8 is used: from column 21 that is 24.
    if (k < int(stops.size())) to = stops[size_t(k++)] / 4;
    else to = (col / 8 + 1) * 8;
    while (col < to) out += ' ', col++;
  }
  return out;
}

// Returns how many columns the list can scroll sideways. It builds and measures every line, so the
// cost grows with the list. With a widest line of 120, an extent of 600 limits it to 100; a
// control 42 wide shows 40, which leaves 60.
int kvui_list_hscroll_max(const KVUI_CTRL* c) {
  if (c->kind != KVUI_LIST || c->hextent <= 0) return 0;
  int widest = 0;
  for (size_t i = 0; i < c->items.size(); i++) widest = std::max(widest, kvui_width(kvui_list_line(c, i)));
  widest = std::min(widest, c->hextent / 6);
  int inside = c->w > 2 ? c->w - 2 : 1;
  return widest > inside ? widest - inside : 0;
}

// ---- progress bars ----

void CProgressCtrl::SetRange(int lo, int hi) {
  if (!m_ctrl) return;
  m_ctrl->lo = lo;
  // An upper end below the lower one is raised to it, so lo never exceeds hi, as the clamping in
  // SetPos needs.
  m_ctrl->hi = hi > lo ? hi : lo;
  changed();
}

int CProgressCtrl::SetPos(int pos) {
  if (!m_ctrl) return 0;
  int old = m_ctrl->pos;
  m_ctrl->pos = pos < m_ctrl->lo ? m_ctrl->lo : pos > m_ctrl->hi ? m_ctrl->hi : pos;
  changed();
  return old;
}

int CProgressCtrl::GetPos() const { return m_ctrl ? m_ctrl->pos : 0; }

int CProgressCtrl::SetStep(int step) {
  if (!m_ctrl) return 0;
  int old = m_ctrl->step;
  m_ctrl->step = step;
  return old;
}

int CProgressCtrl::StepIt() {
  if (!m_ctrl) return 0;
  int old = m_ctrl->pos;
  int p = m_ctrl->pos + m_ctrl->step;
  // The bar starts again at the bottom when a step passes its top, as the platform's does.
  m_ctrl->pos = p > m_ctrl->hi ? m_ctrl->lo + (p - m_ctrl->hi) : p;
  changed();
  return old;
}
