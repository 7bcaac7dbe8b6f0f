// kvui_front.cpp: the choice of front end and what every front end shares: texts for display and
// the buttons of a message box.
#include "kvui_front.h"

#include "kvcon.h"

namespace {
// Not owned; null means that kvui_front() gives the terminal.
KvuiFront* g_front = nullptr;

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of bytes to follow: 0xC3 gives 1, 0xE2 gives 2, and a stray
    // continuation byte gives -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || (n == 1 && c < 0xC2)) return false;
    for (int k = 1; k <= n; k++) {
      if (i + size_t(k) >= s.size()) return false;
      if ((static_cast<unsigned char>(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
    }
    i += size_t(n) + 1;
  }
  return true;
}
}  // namespace

KvuiFront* kvui_front() { return g_front ? g_front : kvui_terminal(); }

void kvui_set_front(KvuiFront* front) { g_front = front; }

std::string kvui_display_text(const std::string& text) {
  if (valid_utf8(text)) return text;
  // A character of a single-byte code page takes at most three bytes in UTF-8, and one byte is
  // added on top. If the console's code page fails, 1252 is tried, then "?" is returned.
  std::string out(text.size() * 3 + 1, '\0');
  int n = kvcon_to_utf8(GetConsoleOutputCP(), text.c_str(), out.data(), out.size());
  if (n < 0) n = kvcon_to_utf8(1252, text.c_str(), out.data(), out.size());
  if (n < 0) return "?";
  out.resize(size_t(n));
  return out;
}

std::vector<int> kvui_box_buttons(UINT style) {
  // Only the low four bits choose the buttons, so icon flags do not matter. The list is never
  // empty.
  switch (style & 0xF) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    default: return {IDOK};
  }
}
