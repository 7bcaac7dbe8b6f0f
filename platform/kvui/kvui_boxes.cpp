// kvui_boxes.cpp: message box, help viewer and menu pick list (kvui_boxes.h).
#include "kvui_boxes.h"

#include <algorithm>

#include "kvui_front.h"

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so a two-byte letter such as
// é counts as one.
int kvui_width(const std::string& s) {
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Splits at line ends first, then cuts each paragraph to the width. cols must be at least 1: with
// 0 a cut would take no bytes and the inner loop would not end.
std::vector<std::string> kvui_wrap(const std::string& text, int cols) {
  std::vector<std::string> out;
  size_t start = 0;
  std::string shown = kvui_display_text(text);
  // The test is <= so that an empty text still gives one empty line, and "a" with a line end after
  // it gives "a" and an empty line.
  while (start <= shown.size()) {
    size_t nl = shown.find('\n', start);
    std::string para = shown.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!para.empty() && para.back() == '\r') para.pop_back();
    while (kvui_width(para) > cols) {
      // Cut at the last blank inside the width, else at the width.
      size_t bytes = 0;
      int w = 0;
      size_t blank = std::string::npos;
      while (bytes < para.size() && w < cols) {
        if (para[bytes] == ' ') blank = bytes;
        bytes++;
        while (bytes < para.size() && (static_cast<unsigned char>(para[bytes]) & 0xC0) == 0x80) bytes++;
        w++;
      }
      // With cols 5, "ab cdefg" is scanned up to "ab cd", cut at the blank into "ab", and goes on
      // with "cdefg". A blank in first place is not used, since it would give an empty line.
      size_t cut = (blank != std::string::npos && blank > 0) ? blank : bytes;
      out.push_back(para.substr(0, cut));
      para.erase(0, cut);
      // Only the blank at the cut is dropped; further ones stay at the start of the next line.
      if (!para.empty() && para[0] == ' ') para.erase(0, 1);
    }
    out.push_back(para);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {
const char* button_text(int id) {
  switch (id) {
    case IDOK: return "&OK";
    case IDCANCEL: return "&Cancel";
    case IDYES: return "&Yes";
    case IDNO: return "&No";
    default: return "?";
  }
}
const char* icon_text(UINT style) {
  // Masks out the button and modality bits. Null means no icon, and the constructor then neither
  // adds the control nor keeps room for it.
  switch (style & 0xF0) {
    case MB_ICONSTOP: return "(X)";
    case MB_ICONQUESTION: return "(?)";
    case MB_ICONEXCLAMATION: return "(!)";
    case MB_ICONINFORMATION: return "(i)";
    default: return nullptr;
  }
}
}  // namespace

KvuiBoxDlg::KvuiBoxDlg(CWnd* owner, const std::string& text, const std::string& caption, UINT style)
    : CDialog(0, owner), m_buttons(kvui_box_buttons(style)) {
  std::vector<std::string> lines = kvui_wrap(text, 60);
  const char* icon = icon_text(style);
  // The icon takes columns 1 to 3, so the text starts at 5 after a gap; without an icon it starts
  // at 2.
  int indent = icon ? 5 : 2;
  int tw = 0;
  for (const auto& l : lines) tw = std::max(tw, kvui_width(l));
  // Each button is 10 columns wide with 2 for the gap.
  int bw = int(m_buttons.size()) * 12;
  // The widest of text, button row and caption decides, with 20 as the least. A text of 13
  // characters with an icon needs 20, two buttons need 26: w is 26, and the buttons start at
  // columns 2 and 14.
  int w = std::max({tw + indent + 2, bw + 2, kvui_width(kvui_display_text(caption)) + 6, 20});
  int h = int(lines.size()) + 5;
  if (icon) AddControl(KVUI_STATIC, -1, icon, 1, 1, 3, 1, KVUI_S_NOPREFIX);
  AddControl(KVUI_STATIC, -1, text.c_str(), indent, 1, w - indent - 1, int(lines.size()), KVUI_S_NOPREFIX);
  int x = (w - bw) / 2 + 1;
  for (int id : m_buttons) {
    // The first button of the style is the default one.
    AddControl(KVUI_BUTTON, id, button_text(id), x, h - 2, 10, 1, id == m_buttons[0] ? uint32_t(KVUI_S_DEFAULT) : 0u);
    x += 12;
  }
  SetWindowText(caption.c_str());
  set_size(w, h);
}

BOOL KvuiBoxDlg::OnCommand(UINT id, UINT code) {
  if (code != BN_CLICKED) return FALSE;
  if (std::find(m_buttons.begin(), m_buttons.end(), int(id)) != m_buttons.end()) {
    EndDialog(int(id));
    return TRUE;
  }
  // A cancel command in a box without a Cancel button goes through OnCancel, which decides whether
  // the box may close. Any other click is swallowed as handled.
  if (id == IDCANCEL) OnCancel();
  return TRUE;
}

void KvuiBoxDlg::OnCancel() {
  // Escape answers Cancel, or OK in a box that has only OK; a Yes/No box needs an answer.
  if (std::find(m_buttons.begin(), m_buttons.end(), IDCANCEL) != m_buttons.end()) EndDialog(IDCANCEL);
  else if (m_buttons.size() == 1) EndDialog(m_buttons[0]);
}

KvuiTextDlg::KvuiTextDlg(const std::string& caption, const std::string& text, int cols, int rows) : CDialog(0) {
  // The lower bounds of 24 columns and 8 rows leave at least 20 columns for the wrapped text.
  int w = std::max(24, cols);
  // Wrapped at the inside of the list, which has its own frame inside the dialog's.
  std::vector<std::string> lines = kvui_wrap(text, w - 4);
  int h = std::max(8, rows);
  KVUI_CTRL* l = AddControl(KVUI_LIST, 1000, "", 1, 1, w - 2, h - 4);
  for (const auto& s : lines) {
    // items and sel run in parallel, so each line adds an entry to both.
    l->items.push_back(s);
    l->sel.push_back(0);
  }
  l->cur = 0;
  AddControl(KVUI_BUTTON, IDOK, "&OK", (w - 10) / 2, h - 2, 10, 1, KVUI_S_DEFAULT);
  SetWindowText(caption.c_str());
  set_size(w, h);
}

KvuiMenuDlg::KvuiMenuDlg(const std::vector<KVUI_MENU_ITEM>& items) : CDialog(0) {
  int w = 16;
  for (const auto& i : items) w = std::max(w, kvui_width(kvui_strip_mnemonic(i.text)) + 4);
  // The height counts separators for now and is corrected once they have been left out.
  KVUI_CTRL* l = AddControl(KVUI_LIST, 1000, "", 0, 0, w, int(items.size()) + 2);
  for (const auto& i : items) {
    if (i.id == 0) continue;  // separators have no line here
    l->items.push_back(kvui_strip_mnemonic(i.text));
    l->sel.push_back(0);
    // m_ids has the same order as the list's lines, which lets the current line index give the
    // chosen id.
    m_ids.push_back(i.id);
  }
  // Two items and a separator make h 5 at first and 4 here: two lines and the frame.
  l->h = int(l->items.size()) + 2;
  if (!l->items.empty()) {
    l->cur = 0;
    l->sel[0] = 1;
  }
  set_size(w, l->h);
}

// The pick list has no button that Enter could press, so the key is taken here; others go on to
// the dialog's usual handling.
BOOL KvuiMenuDlg::PreTranslateMessage(const KVUI_KEY& key) {
  if (key.code == KVUI_K_ENTER && key.mods == 0) {
    KVUI_CTRL* l = control(1000);
    // Without a current line, as in an empty menu, the result is 0. No item can have that id,
    // because those with 0 were skipped as separators.
    EndDialog(l && l->cur >= 0 && l->cur < int(m_ids.size()) ? int(m_ids[size_t(l->cur)]) : 0);
    return TRUE;
  }
  return FALSE;
}

BOOL KvuiMenuDlg::OnCommand(UINT id, UINT code) {
  if (id == IDCANCEL && code == BN_CLICKED) {
    // Cancelling gives the same 0, so the caller sees one value for no choice.
    EndDialog(0);
    return TRUE;
  }
  return FALSE;
}
