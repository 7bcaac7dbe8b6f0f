// kvui_keys.cpp: how a dialog answers the keys, the same for every front end: focus order, Alt
// and the '&' letter, Enter for the default button, Escape, and the keys of each kind of control
// (arrows and Space, with Shift and Ctrl in lists of extended selection).
#include <algorithm>

#include "kvui_app.h"
#include "kvui_dialog.h"
#include "kvui_front.h"

namespace {

bool is_printable(int code) { return code >= 0x20 && code < KVUI_K_FIRST && code != 0x7F; }

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Rows a list shows inside its frame.
int list_rows(const KVUI_CTRL* c) { return c->h > 2 ? c->h - 2 : 1; }

// Scrolls by the least that brings the caret row into view. With h = 7 there are 5 rows, so cur =
// 9 and top = 0 give top = 5, showing rows 5 to 9.
void ensure_visible(KVUI_CTRL* c) {
  if (c->cur < 0) return;
  int rows = list_rows(c);
  if (c->cur < c->top) c->top = c->cur;
  if (c->cur >= c->top + rows) c->top = c->cur - rows + 1;
}

// The first item after `from` (wrapping) whose text starts with the letter; -1 when none.
int item_by_letter(const KVUI_CTRL* c, int from, int letter) {
  int n = int(c->items.size());
  // k runs up to n, so the item at `from` itself is tried last: with 3 items and from = 1 the
  // order is 2, 0, 1. Typing the same letter again thus steps through the matching items.
  for (int k = 1; k <= n; k++) {
    int i = ((from < 0 ? -1 : from) + k) % n;
    const std::string& t = c->items[size_t(i)];
    if (!t.empty() && lower(static_cast<unsigned char>(t[0])) == lower(letter)) return i;
  }
  return -1;
}

}  // namespace

// Groups are made by position in m_ctrls: neighbouring radio buttons belong together until one
// carries KVUI_S_GROUP, which opens the next group. The result is empty when c is not a control of
// this dialog.
std::vector<KVUI_CTRL*> CDialog::radio_group(KVUI_CTRL* c) const {
  std::vector<KVUI_CTRL*> g;
  size_t i = 0;
  while (i < m_ctrls.size() && m_ctrls[i].get() != c) i++;
  if (i == m_ctrls.size()) return g;
  size_t b = i;
  while (b > 0 && m_ctrls[b - 1]->kind == KVUI_RADIO && !(m_ctrls[b]->style & KVUI_S_GROUP)) b--;
  for (size_t k = b; k < m_ctrls.size() && m_ctrls[k]->kind == KVUI_RADIO; k++) {
    // The k > b test lets the group's own first button carry KVUI_S_GROUP. For R0(group) R1 R2
    // R3(group), starting from R2 steps back to R0, and the forward pass stops at R3.
    if (k > b && (m_ctrls[k]->style & KVUI_S_GROUP)) break;
    g.push_back(m_ctrls[k].get());
  }
  return g;
}

bool CDialog::tabbable(const KVUI_CTRL* c) const {
  if (!c->visible || !c->enabled || (c->style & KVUI_S_NOTAB)) return false;
  switch (c->kind) {
    case KVUI_STATIC:
    case KVUI_GROUP:
    case KVUI_PROGRESS: return false;
    case KVUI_RADIO: {
      // Only one radio button of a group takes the focus: the one that is on, else the first.
      auto g = radio_group(const_cast<KVUI_CTRL*>(c));
      // A button that is on but hidden or disabled does not count here; the second loop then lets
      // the first usable button stand in, so the group stays reachable by Tab.
      for (KVUI_CTRL* r : g)
        if (r->check && r->visible && r->enabled) return r == c;
      for (KVUI_CTRL* r : g)
        if (r->visible && r->enabled) return r == c;
      return false;
    }
    default: return true;
  }
}

void CDialog::tab(bool back) {
  std::vector<KVUI_CTRL*> order;
  // The focused control joins the order even when it is no longer tabbable, for example after
  // being disabled, so that Tab goes on from its place instead of starting over.
  for (const auto& c : m_ctrls)
    if (tabbable(c.get()) || c.get() == m_focus) order.push_back(c.get());
  if (order.empty()) {
    set_focus(nullptr);
    return;
  }
  int n = int(order.size());
  int at = int(std::find(order.begin(), order.end(), m_focus) - order.begin());
  for (int k = 1; k <= n; k++) {
    // at == n means that nothing in the order has the focus: going forward starts at 0, going back
    // at n - 1. The double modulo keeps a step back in range: at = 0, k = 1, n = 3 gives (-1 % 3 +
    // 3) % 3 = 2.
    int i = at == n ? (back ? n - k : k - 1) : ((at + (back ? -k : k)) % n + n) % n;
    if (tabbable(order[size_t(i)])) {
      set_focus(order[size_t(i)]);
      return;
    }
  }
  if (m_focus && !tabbable(m_focus)) set_focus(nullptr);
}

bool CDialog::mnemonic(int letter) {
  letter = lower(letter);
  for (size_t i = 0; i < m_ctrls.size(); i++) {
    KVUI_CTRL* c = m_ctrls[i].get();
    if (!c->visible || kvui_mnemonic(c->text) != letter) continue;
    if (c->kind == KVUI_STATIC || c->kind == KVUI_GROUP) {
      // A label gives the focus to the control after it.
      for (size_t k = i + 1; k < m_ctrls.size(); k++)
        if (tabbable(m_ctrls[k].get()) || (m_ctrls[k]->kind == KVUI_RADIO && m_ctrls[k]->enabled && m_ctrls[k]->visible)) {
          set_focus(m_ctrls[k].get());
          return true;
        }
      // The letter counts as answered even when no control after the label can take the focus, so
      // later controls with the same letter are not tried.
      return true;
    }
    if (!c->enabled) continue;
    if (c->kind == KVUI_BUTTON || c->kind == KVUI_CHECK || c->kind == KVUI_RADIO) {
      set_focus(c);
      Click(c->id);
      return true;
    }
    set_focus(c);
    return true;
  }
  return false;
}

// The check marks change before OnCommand runs, so a handler reads the new state. A radio button
// clicked again stays on and still sends its command. Hidden or disabled controls and unknown ids
// do nothing.
void CDialog::Click(int id) {
  KVUI_CTRL* c = control(id);
  if (!c || !c->enabled || !c->visible) return;
  if (c->kind == KVUI_CHECK) c->check = !c->check;
  if (c->kind == KVUI_RADIO)
    for (KVUI_CTRL* r : radio_group(c)) r->check = r == c;
  if (m_running) kvui_front()->changed();
  OnCommand(UINT(id), BN_CLICKED);
}

void CDialog::UserSelect(int id, int index, unsigned mods) {
  KVUI_CTRL* c = control(id);
  if (!c || !c->enabled || index < 0 || index >= int(c->items.size())) return;
  if (c->kind == KVUI_COMBO) {
    c->cur = index;
    if (m_running) kvui_front()->changed();
    Notify(c, CBN_SELCHANGE);
    return;
  }
  if (c->kind != KVUI_LIST) return;
  bool ext = c->style & KVUI_S_EXTSEL;
  // Shift selects from the anchor to index and leaves the anchor, so with anchor 2 a first pick of
  // 5 selects 2 to 5 and a following pick of 3 shrinks that to 2 to 3. With Ctrl held too, the
  // earlier selection is kept.
  if (ext && (mods & KVUI_M_SHIFT)) {
    int a = std::min(c->anchor, index), b = std::max(c->anchor, index);
    if (!(mods & KVUI_M_CTRL))
      for (auto& s : c->sel) s = 0;
    for (int i = a; i <= b; i++) c->sel[size_t(i)] = 1;
  } else if (ext && (mods & KVUI_M_CTRL)) {
    c->sel[size_t(index)] = !c->sel[size_t(index)];
    c->anchor = index;
  } else {
    for (auto& s : c->sel) s = 0;
    c->sel[size_t(index)] = 1;
    c->anchor = index;
  }
  c->cur = index;
  ensure_visible(c);
  if (m_running) kvui_front()->changed();
  Notify(c, LBN_SELCHANGE);
}

// PreTranslateMessage has the first say, then come the keys that belong to the dialog as a whole,
// and what is left goes to the focused control.
void CDialog::HandleKey(const KVUI_KEY& key) {
  if (PreTranslateMessage(key)) return;
  const unsigned m = key.mods;
  if (key.code == KVUI_K_F1 && m == 0) {
    OnCommand(ID_HELP, BN_CLICKED);
    return;
  }
  // Tested before the mnemonics because a space is printable and Alt+Space would otherwise be
  // looked up as a letter.
  if (key.code == ' ' && m == KVUI_M_ALT) {
    ShowSystemMenu();
    return;
  }
  if (key.code == KVUI_K_F(4) && m == KVUI_M_ALT) {
    OnSysCommand(SC_CLOSE);
    return;
  }
  if (key.code == KVUI_K_TAB && !(m & (KVUI_M_ALT | KVUI_M_CTRL))) {
    tab(m & KVUI_M_SHIFT);
    return;
  }
  if (key.code == KVUI_K_ESCAPE && m == 0) {
    OnCommand(IDCANCEL, BN_CLICKED);
    return;
  }
  if (key.code == KVUI_K_ENTER && m == 0) {
    if (m_focus && m_focus->kind == KVUI_BUTTON) {
      Click(m_focus->id);
      return;
    }
    // A default id without a control still sends its command, so Enter works in a dialog that has
    // no such button; a disabled or hidden default button swallows the key.
    KVUI_CTRL* d = control(m_defid);
    if (d && d->kind == KVUI_BUTTON) {
      if (d->enabled && d->visible) Click(d->id);
    } else if (!d) {
      OnCommand(UINT(m_defid), BN_CLICKED);
    }
    return;
  }
  if (m == KVUI_M_ALT && is_printable(key.code)) {
    mnemonic(key.code);
    return;
  }
  if (m_focus) control_key(m_focus, key);
}

void CDialog::control_key(KVUI_CTRL* c, const KVUI_KEY& key) {
  switch (c->kind) {
    case KVUI_EDIT: edit_key(c, key); return;
    case KVUI_LIST: list_key(c, key); return;
    case KVUI_COMBO: combo_key(c, key); return;
    case KVUI_BUTTON:
    case KVUI_CHECK:
      // Space has to be tested before is_printable, which accepts it too. Letters work as
      // mnemonics without Alt here because these controls take no text.
      if (key.code == ' ' && key.mods == 0) Click(c->id);
      else if (is_printable(key.code) && key.mods == 0) mnemonic(key.code);
      else if (key.code == KVUI_K_DOWN || key.code == KVUI_K_RIGHT) tab(false);
      else if (key.code == KVUI_K_UP || key.code == KVUI_K_LEFT) tab(true);
      return;
    case KVUI_RADIO:
      if (key.code == ' ' && key.mods == 0) Click(c->id);
      else if (key.code == KVUI_K_DOWN || key.code == KVUI_K_RIGHT) radio_move(c, 1);
      else if (key.code == KVUI_K_UP || key.code == KVUI_K_LEFT) radio_move(c, -1);
      else if (is_printable(key.code) && key.mods == 0) mnemonic(key.code);
      return;
    default: return;
  }
}

void CDialog::radio_move(KVUI_CTRL* c, int dir) {
  auto g = radio_group(c);
  int n = int(g.size());
  int at = int(std::find(g.begin(), g.end(), c) - g.begin());
  for (int k = 1; k < n; k++) {
    KVUI_CTRL* r = g[size_t(((at + dir * k) % n + n) % n)];
    if (!r->enabled || !r->visible) continue;
    set_focus(r);
    Click(r->id);
    return;
  }
}

void CDialog::list_key(KVUI_CTRL* c, const KVUI_KEY& key) {
  // Left and Right scroll a list wider than its box by four columns, Ctrl with them to its edges.
  if (key.code == KVUI_K_LEFT || key.code == KVUI_K_RIGHT) {
    int most = kvui_list_hscroll_max(c);
    int to = key.mods & KVUI_M_CTRL ? (key.code == KVUI_K_LEFT ? 0 : most) : c->left + (key.code == KVUI_K_LEFT ? -4 : 4);
    to = std::clamp(to, 0, most);
    if (to != c->left) {
      c->left = to;
      if (m_running) kvui_front()->changed();
    }
    return;
  }
  int n = int(c->items.size());
  if (n == 0) return;
  int at = c->cur < 0 ? 0 : c->cur;
  int page = list_rows(c);
  int to = -1;
  switch (key.code) {
    case KVUI_K_UP: to = at - 1; break;
    // With no caret yet, Down goes to the first item; at + 1 would skip it, since at has been
    // raised to 0.
    case KVUI_K_DOWN: to = c->cur < 0 ? 0 : at + 1; break;
    case KVUI_K_HOME: to = 0; break;
    case KVUI_K_END: to = n - 1; break;
    case KVUI_K_PGUP: to = at - page; break;
    case KVUI_K_PGDN: to = at + page; break;
    case ' ':
      UserSelect(c->id, at, key.mods);
      return;
    default:
      if (is_printable(key.code) && key.mods == 0) {
        int i = item_by_letter(c, c->cur, key.code);
        if (i >= 0) UserSelect(c->id, i, 0);
      }
      return;
  }
  to = std::clamp(to, 0, n - 1);
  // No LBN_SELCHANGE goes out here, as the selection stays as it was; Ctrl+Space then toggles the
  // item the caret has reached.
  if ((c->style & KVUI_S_EXTSEL) && (key.mods & KVUI_M_CTRL) && !(key.mods & KVUI_M_SHIFT)) {
    c->cur = to;  // Ctrl moves the caret only
    ensure_visible(c);
    if (m_running) kvui_front()->changed();
    return;
  }
  UserSelect(c->id, to, key.mods & KVUI_M_SHIFT);
}

void CDialog::combo_key(KVUI_CTRL* c, const KVUI_KEY& key) {
  int n = int(c->items.size());
  if (n == 0) return;
  int at = c->cur;
  int to = at;
  switch (key.code) {
    case KVUI_K_UP:
    case KVUI_K_LEFT: to = at <= 0 ? 0 : at - 1; break;
    case KVUI_K_DOWN:
    case KVUI_K_RIGHT: to = at < 0 ? 0 : std::min(at + 1, n - 1); break;
    case KVUI_K_HOME: to = 0; break;
    case KVUI_K_END: to = n - 1; break;
    case KVUI_K_PGUP: to = std::max(0, at - 8); break;
    case KVUI_K_PGDN: to = std::min(n - 1, std::max(at, 0) + 8); break;
    default:
      if (is_printable(key.code) && key.mods == 0) to = item_by_letter(c, at, key.code);
      break;
  }
  if (to >= 0 && to != at) UserSelect(c->id, to, 0);
}

void CDialog::edit_key(KVUI_CTRL* c, const KVUI_KEY& key) {
  bool ro = c->style & KVUI_S_READONLY;
  std::string& t = c->text;
  // A caret past the end would make insert throw, so one left over from a longer text is pulled
  // back first.
  if (c->caret > t.size()) c->caret = t.size();
  bool changed_text = false;
  switch (key.code) {
    case KVUI_K_LEFT: if (c->caret > 0) c->caret--; break;
    case KVUI_K_RIGHT: if (c->caret < t.size()) c->caret++; break;
    case KVUI_K_HOME: c->caret = 0; break;
    case KVUI_K_END: c->caret = t.size(); break;
    case KVUI_K_BACKSPACE:
      if (!ro && c->caret > 0) {
        t.erase(--c->caret, 1);
        changed_text = true;
      }
      break;
    case KVUI_K_DELETE:
      if (!ro && c->caret < t.size()) {
        t.erase(c->caret, 1);
        changed_text = true;
      }
      break;
    default:
      if (!is_printable(key.code) || (key.mods & (KVUI_M_CTRL | KVUI_M_ALT)) || ro) return;
      // The edit holds 8-bit text: characters of Latin-1 are taken as their code-page bytes.
      if (key.code > 0xFF || (c->limit && t.size() >= c->limit)) {
        MessageBeep(KVUI_BEEP_OK);
        return;
      }
      t.insert(c->caret++, 1, char(key.code));
      changed_text = true;
  }
  if (m_running) kvui_front()->changed();
  if (changed_text) Notify(c, EN_CHANGE);
}
