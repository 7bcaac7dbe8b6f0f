// kvui_term.cpp: the terminal front end on ncurses: draws the running dialogs (the innermost on
// top, each centred), reads keys (with Shift, Ctrl and Alt as xterm-style terminals send them),
// runs the timers, and answers front requests of other processes with a redraw and the bell.
//
// Without a terminal on standard input and output no dialog can run: a dialog then ends at once
// with -1 and a message box is written to standard error and answered with its first button.
#include <locale.h>
#include <ncurses.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvui_boxes.h"
#include "kvui_dialog.h"
#include "kvui_front.h"
#include "kvui_winlist.h"

namespace {

// The part of a display text that fits `cols` characters.
std::string clip(const std::string& s, int cols) {
  // b counts bytes and w characters: the inner loop takes UTF-8 continuation bytes (10xxxxxx)
  // along with their lead byte, so no character is cut. In "aéb", 4 bytes long, cols = 2 gives the
  // 3 bytes of "aé".
  if (cols <= 0) return "";
  size_t b = 0;
  int w = 0;
  while (b < s.size() && w < cols) {
    b++;
    while (b < s.size() && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b++;
    w++;
  }
  return s.substr(0, b);
}

// Skips `n` characters of a display text.
std::string skip(const std::string& s, int n) {
  size_t b = 0;
  while (b < s.size() && n > 0) {
    b++;
    while (b < s.size() && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b++;
    n--;
  }
  return s.substr(b);
}

// Message boxes, help and menus are dialogs themselves, so their loops nest in the one that opened
// them and share the screen state kept here. changed() merely sets dirty_; the loop in control
// then draws the whole stack of dialogs from the state of their controls.
class Terminal : public KvuiFront {
 public:
  void run_modal(CDialog* dlg) override {
    if (!start()) {
      dlg->EndDialog(-1);
      return;
    }
    dirty_ = true;
    while (!dlg->ended()) {
      if (kvui_take_front_request()) {
        // clearok on curscr makes the next refresh repaint the whole screen instead of sending the
        // differences.
        clearok(curscr, TRUE);
        dirty_ = true;
        ::beep();
      }
      // Drawn here the dialog waits for the user: whatever the program's wait cursor, no wait mark.
      if (dirty_) draw(false);
      uint64_t now = now_ms(), next = dlg->next_timer();
      // The wait is capped at 200 ms so that front requests are noticed while no key comes. A
      // timer due in 30 ms gives 30, one due in 1500 gives 200, an overdue one 0.
      int wait = next == UINT64_MAX ? 200 : next <= now ? 0 : int(std::min<uint64_t>(next - now, 200));
      KVUI_KEY key{};
      if (read_key(wait, &key)) {
        dirty_ = true;
        if (key.code == 'l' && key.mods == KVUI_M_CTRL) {
          // Ctrl+L: the whole screen again from the dialogs, whatever was written over it.
          clearok(curscr, TRUE);
        } else {
          dlg->HandleKey(key);
        }
      }
      // The key may have ended the dialog, and its timers must then not run.
      if (!dlg->ended()) dlg->run_timers(now_ms());
    }
    // What lay under a box is drawn whole again: a program it ran may have written to the terminal.
    if (on_) {
      clearok(curscr, TRUE);
      dirty_ = true;
    }
  }

  int message_box(CWnd* owner, const std::string& text, const std::string& caption, UINT style) override {
    if (!start()) {
      std::fprintf(stderr, "%s: %s\n", kvui_display_text(caption).c_str(), kvui_display_text(text).c_str());
      return kvui_box_buttons(style)[0];
    }
    KvuiBoxDlg box(owner, text, caption, style);
    if (style & 0xF0) ::beep();
    int r = box.DoModal();
    // A negative result, such as the -1 of run_modal without a terminal, is turned into the first
    // button so that the caller gets a real answer.
    return r < 0 ? kvui_box_buttons(style)[0] : r;
  }

  void beep(UINT) override {
    if (on_) ::beep();
  }

  void help(const std::string& file, const std::string& text, UINT cmd) override {
    if (cmd == HELP_QUIT || !start()) return;
    std::string t = text.empty() ? "No help is available (" + file + ")." : text;
    // As wide as the help's longest line (its lines as written), within the terminal.
    int longest = 0;
    // Wrapping at 1 << 20 columns leaves ordinary lines unbroken, so the longest written line can
    // be measured.
    for (const std::string& l : kvui_wrap(t, 1 << 20)) longest = std::max(longest, kvui_width(l));
    // On 80 columns, a longest line of 50 gives a width of 54, one of 10 gives the minimum of 40
    // and one of 100 is held to 78. Up to 28 terminal lines the height is LINES - 4, above that
    // 24.
    KvuiTextDlg d("Help", t, std::min(std::max(longest + 4, 40), COLS - 2), LINES > 28 ? 24 : LINES - 4);
    d.DoModal();
  }

  UINT menu(CDialog*, const std::vector<KVUI_MENU_ITEM>& items) override {
    if (!start()) return 0;
    KvuiMenuDlg m(items);
    int r = m.DoModal();
    return r > 0 ? UINT(r) : 0;
  }

  uint64_t now_ms() override {
    using namespace std::chrono;
    // The steady clock does not jump when the system time is set, so timers keep their distance;
    // its values mean something only as differences.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  void changed() override { dirty_ = true; }
  void flush() override {
    uint64_t now = now_ms();
    // A call that comes too early leaves dirty_ set, so a later flush or the loop in run_modal
    // still draws the change. This holds flush to one drawing in 50 ms however often it is called.
    if (!on_ || !dirty_ || now < last_flush_ + 50) return;
    last_flush_ = now;
    draw();
  }
  void wait_cursor(int depth) override {
    wait_ = depth;
    if (on_) {
      // Drawn at once because the program is about to work and may not come back to the loop of
      // run_modal for a while.
      draw();
    }
  }
  void closed_all() override {
    if (on_) {
      endwin();
      // setup_ stays set, so the next dialog takes the screen back with refresh() and does not
      // call newterm again.
      on_ = false;
    }
  }

 private:
  bool start() {
    if (on_) return true;
    if (!isatty(0) || !isatty(1)) return false;
    if (!setup_) {
      // The locale has to be set before newterm for curses to handle multi-byte characters.
      // newterm reports a failure with null, where initscr would end the program.
      setlocale(LC_ALL, "");
      if (!newterm(nullptr, stdout, stdin)) return false;
      setup_ = true;
    } else {
      refresh();
    }
    // In raw mode Ctrl+C and the like arrive as keys instead of raising signals; plain() turns
    // them into Ctrl with a letter.
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(50);
    curs_set(0);
    on_ = true;
    return true;
  }

  // ---- keys ----

  // A CSI or SS3 sequence after ESC that the terminal description did not name.
  bool csi(KVUI_KEY* k) {
    std::string seq;
    wint_t c;
    // The terminal sends a sequence in one piece; the wait only covers a busy machine.
    for (int i = 0; i < 16; i++) {
      wtimeout(stdscr, 250);
      if (wget_wch(stdscr, &c) == ERR) return false;
      seq += char(c);
      // Bytes from 0x40 to 0x7E end a sequence, but the lead '[' or 'O' lies in that range too,
      // hence i > 0.
      if (c >= 0x40 && c <= 0x7E && i > 0) break;
    }
    if (seq.size() < 2) return false;
    char lead = seq[0], fin = seq.back();
    // Numbers left out count as 1. "[1;5A" gives p2 = 5, so m = 4 and, with the final 'A',
    // Ctrl+Up; "[3;2~" gives p1 = 3 and m = 1, Shift+Delete.
    int p1 = 1, p2 = 1;
    std::sscanf(seq.c_str() + 1, "%d;%d", &p1, &p2);
    if (seq.size() == 2) p1 = 1;
    unsigned mods = 0;
    int m = (std::strchr(seq.c_str(), ';') ? p2 : 1) - 1;
    if (m & 1) mods |= KVUI_M_SHIFT;
    if (m & 2) mods |= KVUI_M_ALT;
    if (m & 4) mods |= KVUI_M_CTRL;
    int code = 0;
    switch (fin) {
      case 'A': code = KVUI_K_UP; break;
      case 'B': code = KVUI_K_DOWN; break;
      case 'C': code = KVUI_K_RIGHT; break;
      case 'D': code = KVUI_K_LEFT; break;
      case 'H': code = KVUI_K_HOME; break;
      case 'F': code = KVUI_K_END; break;
      case 'Z': code = KVUI_K_TAB, mods |= KVUI_M_SHIFT; break;
      case 'P': case 'Q': case 'R': case 'S': code = KVUI_K_F(fin - 'P' + 1); break;
      case '~': {
        static const int tilde[][2] = {{1, KVUI_K_HOME}, {2, KVUI_K_INSERT}, {3, KVUI_K_DELETE}, {4, KVUI_K_END},
                                       {5, KVUI_K_PGUP}, {6, KVUI_K_PGDN},   {7, KVUI_K_HOME},   {8, KVUI_K_END},
                                       {11, KVUI_K_F(1)}, {12, KVUI_K_F(2)}, {13, KVUI_K_F(3)},  {14, KVUI_K_F(4)},
                                       {15, KVUI_K_F(5)}, {17, KVUI_K_F(6)}, {18, KVUI_K_F(7)},  {19, KVUI_K_F(8)},
                                       {20, KVUI_K_F(9)}, {21, KVUI_K_F(10)}, {23, KVUI_K_F(11)}, {24, KVUI_K_F(12)}};
        for (const auto& t : tilde)
          if (t[0] == p1) code = t[1];
        break;
      }
      default: break;
    }
    (void)lead;
    // A sequence with no entry is used up and dropped, so its characters do not reach the dialog
    // as typed text.
    if (!code) return false;
    *k = {code, mods};
    return true;
  }

  // Extended keys that the terminal description names (kUP5 = Ctrl+Up, kDC5 = Ctrl+Delete, ...).
  static bool named(int code, KVUI_KEY* k) {
    const char* n = keyname(code);
    if (!n || n[0] != 'k') return false;
    static const std::pair<const char*, int> base[] = {{"UP", KVUI_K_UP},   {"DN", KVUI_K_DOWN},  {"LFT", KVUI_K_LEFT},
                                                       {"RIT", KVUI_K_RIGHT}, {"HOM", KVUI_K_HOME}, {"END", KVUI_K_END},
                                                       {"DC", KVUI_K_DELETE}, {"IC", KVUI_K_INSERT}, {"NXT", KVUI_K_PGDN},
                                                       {"PRV", KVUI_K_PGUP}};
    for (const auto& [b, c] : base) {
      size_t l = std::strlen(b);
      // The name must be the base and then exactly one more character. "kUP5" gives m = '5' - '1'
      // = 4, the Ctrl bit; a bare "kUP" is passed over.
      if (std::strncmp(n + 1, b, l) != 0 || !n[l + 1] || n[l + 2]) continue;
      int m = n[l + 1] - '1';
      if (m < 1 || m > 7) return false;
      unsigned mods = 0;
      if (m & 1) mods |= KVUI_M_SHIFT;
      if (m & 2) mods |= KVUI_M_ALT;
      if (m & 4) mods |= KVUI_M_CTRL;
      *k = {c, mods};
      return true;
    }
    return false;
  }

  static bool function_key(int code, KVUI_KEY* k) {
    switch (code) {
      case KEY_UP: *k = {KVUI_K_UP, 0}; return true;
      case KEY_DOWN: *k = {KVUI_K_DOWN, 0}; return true;
      case KEY_LEFT: *k = {KVUI_K_LEFT, 0}; return true;
      case KEY_RIGHT: *k = {KVUI_K_RIGHT, 0}; return true;
      case KEY_SR: *k = {KVUI_K_UP, KVUI_M_SHIFT}; return true;
      case KEY_SF: *k = {KVUI_K_DOWN, KVUI_M_SHIFT}; return true;
      case KEY_SLEFT: *k = {KVUI_K_LEFT, KVUI_M_SHIFT}; return true;
      case KEY_SRIGHT: *k = {KVUI_K_RIGHT, KVUI_M_SHIFT}; return true;
      case KEY_HOME: *k = {KVUI_K_HOME, 0}; return true;
      case KEY_END: *k = {KVUI_K_END, 0}; return true;
      case KEY_SHOME: *k = {KVUI_K_HOME, KVUI_M_SHIFT}; return true;
      case KEY_SEND: *k = {KVUI_K_END, KVUI_M_SHIFT}; return true;
      case KEY_PPAGE: *k = {KVUI_K_PGUP, 0}; return true;
      case KEY_NPAGE: *k = {KVUI_K_PGDN, 0}; return true;
      case KEY_DC: *k = {KVUI_K_DELETE, 0}; return true;
      case KEY_SDC: *k = {KVUI_K_DELETE, KVUI_M_SHIFT}; return true;
      case KEY_IC: *k = {KVUI_K_INSERT, 0}; return true;
      case KEY_BACKSPACE: *k = {KVUI_K_BACKSPACE, 0}; return true;
      case KEY_ENTER: *k = {KVUI_K_ENTER, 0}; return true;
      case KEY_BTAB: *k = {KVUI_K_TAB, KVUI_M_SHIFT}; return true;
      default: break;
    }
    if (code >= KEY_F(1) && code <= KEY_F(60)) {
      // KEY_F(17) gives n = 16, so 16 % 12 + 1 = 5 with mods[1]: Shift+F5. The bound of 60 keeps n
      // / 12 at 4 or less, the last index of mods.
      int n = code - KEY_F(0) - 1;  // xterm: +12 Shift, +24 Ctrl, +36 Ctrl+Shift, +48 Alt
      static const unsigned mods[] = {0, KVUI_M_SHIFT, KVUI_M_CTRL, KVUI_M_CTRL | KVUI_M_SHIFT, KVUI_M_ALT};
      *k = {KVUI_K_F(n % 12 + 1), mods[n / 12]};
      return true;
    }
    return named(code, k);
  }

  // One plain character as a key.
  static KVUI_KEY plain(wint_t c) {
    switch (c) {
      case 9: return {KVUI_K_TAB, 0};
      case 10:
      case 13: return {KVUI_K_ENTER, 0};
      case 27: return {KVUI_K_ESCAPE, 0};
      case 127: return {KVUI_K_BACKSPACE, 0};
      case 8: return {KVUI_K_BACKSPACE, KVUI_M_CTRL};  // Backspace itself sends DEL here
      case 0: return {' ', KVUI_M_CTRL};
      default: break;
    }
    // Codes 1 to 26 are Ctrl with a letter: 12 gives 'l', the Ctrl+L of run_modal. The codes 8, 9,
    // 10 and 13 were taken as keys of their own above.
    if (c < 27) return {int('a' + c - 1), KVUI_M_CTRL};
    return {int(c), 0};
  }

  bool read_key(int wait_ms, KVUI_KEY* k) {
    wint_t c;
    wtimeout(stdscr, wait_ms);
    int r = wget_wch(stdscr, &c);
    if (r == ERR) return false;
    if (r == KEY_CODE_YES) {
      if (c == KEY_RESIZE) {
        dirty_ = true;
        return false;
      }
      return function_key(int(c), k);
    }
    if (c != 27) {
      *k = plain(c);
      return true;
    }
    // ESC: alone it is Escape; followed by a key it is Alt with that key.
    wtimeout(stdscr, 80);
    wint_t d;
    r = wget_wch(stdscr, &d);
    if (r == ERR) {
      *k = {KVUI_K_ESCAPE, 0};
      return true;
    }
    if (r == KEY_CODE_YES) {
      if (!function_key(int(d), k)) return false;
      k->mods |= KVUI_M_ALT;
      return true;
    }
    if (d == '[' || d == 'O') {
      unget_wch(d);
      if (csi(k)) return true;
      return false;
    }
    *k = plain(d);
    if (k->code >= 'A' && k->code <= 'Z') k->code += 'a' - 'A';
    k->mods |= KVUI_M_ALT;
    return true;
  }

  // ---- drawing ----

  void put(int y, int x, const std::string& shown, int cols, attr_t a) {
    if (y < 0 || y >= LINES || cols <= 0) return;
    attron(a);
    mvaddstr(y, x, clip(shown, cols).c_str());
    attroff(a);
  }

  // A label with its '&' letter underlined.
  void label(int y, int x, const std::string& text, int cols, attr_t a, bool prefix = true) {
    if (!prefix) {
      put(y, x, kvui_display_text(text), cols, a);
      return;
    }
    std::string plain = kvui_display_text(kvui_strip_mnemonic(text));
    put(y, x, plain, cols, a);
    // letter_at counts characters of the stripped text, where "&&" is a single '&': in "A&&B&C"
    // the letter C is found at 3, its place in "A&BC".
    int letter_at = -1, n = 0;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '&' && i + 1 < text.size()) {
        if (text[i + 1] != '&') {
          letter_at = n;
          break;
        }
        i++;
      }
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
    }
    if (letter_at >= 0 && letter_at < cols) {
      std::string one = clip(skip(plain, letter_at), 1);
      put(y, x + letter_at, one, 1, a | A_UNDERLINE);
    }
  }

  // Only the border cells are written, so a group box drawn after the controls inside it leaves
  // them in place.
  void frame(int y, int x, int w, int h, attr_t a) {
    attron(a);
    mvhline(y, x + 1, ACS_HLINE, w - 2);
    mvhline(y + h - 1, x + 1, ACS_HLINE, w - 2);
    mvvline(y + 1, x, ACS_VLINE, h - 2);
    mvvline(y + 1, x + w - 1, ACS_VLINE, h - 2);
    mvaddch(y, x, ACS_ULCORNER);
    mvaddch(y, x + w - 1, ACS_URCORNER);
    mvaddch(y + h - 1, x, ACS_LLCORNER);
    mvaddch(y + h - 1, x + w - 1, ACS_LRCORNER);
    attroff(a);
  }

  // cy and cx are set by a focused edit alone and stay as they were otherwise; draw uses that to
  // decide whether the cursor shows.
  void draw_control(const CDialog* d, const KVUI_CTRL* c, int oy, int ox, int* cy, int* cx) {
    if (!c->visible) return;
    bool focus = d->focus() == c && d == CDialog::stack().back();
    attr_t dim = c->enabled ? A_NORMAL : A_DIM;
    int y = oy + c->y, x = ox + c->x;
    switch (c->kind) {
      case KVUI_STATIC: {
        if (c->style & KVUI_S_NOPREFIX) {
          std::vector<std::string> lines = kvui_wrap(c->text, c->w);
          for (int i = 0; i < c->h && i < int(lines.size()); i++) put(y + i, x, lines[size_t(i)], c->w, dim);
        } else {
          // One column more than the box, since the '&' takes a place in the wrapping but is not
          // drawn; label cuts to c->w.
          std::vector<std::string> lines = kvui_wrap(c->text, c->w + 1);
          for (int i = 0; i < c->h && i < int(lines.size()); i++) label(y + i, x, lines[size_t(i)], c->w, dim);
        }
        break;
      }
      case KVUI_GROUP:
        frame(y, x, c->w, c->h, dim);
        label(y, x + 2, " " + c->text + " ", c->w - 4, dim);
        break;
      case KVUI_BUTTON: {
        bool def = d->GetDefID() == c->id;
        std::string t = kvui_strip_mnemonic(c->text);
        int tw = kvui_width(kvui_display_text(t));
        // For w = 12 and "OK", pad = (12 - 2 - 2) / 2 = 4. A text too long for the button starts
        // right after the bracket.
        int pad = (c->w - tw - 2) / 2;
        if (pad < 0) pad = 0;
        attr_t a = dim | (focus ? A_REVERSE : A_NORMAL) | (def ? A_BOLD : A_NORMAL);
        put(y, x, std::string(size_t(c->w), ' '), c->w, a);
        put(y, x, def ? "<" : "[", 1, a);
        put(y, x + c->w - 1, def ? ">" : "]", 1, a);
        label(y, x + 1 + pad, c->text, c->w - 2, a);
        break;
      }
      case KVUI_CHECK:
      case KVUI_RADIO: {
        std::string mark = c->kind == KVUI_CHECK ? (c->check ? "[x]" : "[ ]") : (c->check ? "(*)" : "( )");
        put(y, x, mark, 3, dim | (focus ? A_REVERSE : A_NORMAL));
        label(y, x + 4, c->text, c->w - 4, dim);
        break;
      }
      case KVUI_EDIT: {
        std::string shown = kvui_display_text(c->text);
        int n = kvui_width(shown), caret = int(c->caret);
        // Shifts the text just enough to keep the caret in the last column: with w = 10, caret 9
        // gives 0 and caret 15 gives 6.
        int first = caret >= c->w ? caret - c->w + 1 : 0;
        attr_t a = dim | ((c->style & KVUI_S_READONLY) ? A_NORMAL : A_UNDERLINE) | (focus ? A_BOLD : A_NORMAL);
        put(y, x, std::string(size_t(c->w), ' '), c->w, a);
        std::string part = skip(shown, first);
        int off = (c->style & KVUI_S_RIGHT) && n < c->w ? c->w - n : 0;
        put(y, x + off, part, c->w - off, a);
        if (focus) {
          *cy = y;
          *cx = x + off + caret - first;
        }
        break;
      }
      case KVUI_COMBO: {
        attr_t a = dim | (focus ? A_REVERSE : A_NORMAL);
        std::string t = c->cur >= 0 && c->cur < int(c->items.size()) ? c->items[size_t(c->cur)] : "";
        put(y, x, "[" + std::string(size_t(c->w > 2 ? c->w - 2 : 0), ' ') + "]", c->w, a);
        put(y, x + 1, kvui_display_text(t), c->w - 4, a);
        put(y, x + c->w - 2, "v", 1, a);
        break;
      }
      case KVUI_LIST: {
        frame(y, x, c->w, c->h, dim | (focus ? A_BOLD : A_NORMAL));
        // This has to match list_rows in kvui_keys.cpp, by which ensure_visible scrolls; otherwise
        // the caret row could lie outside the drawn rows.
        int rows = c->h > 2 ? c->h - 2 : 1;
        bool more = false;
        for (int i = 0; i < rows; i++) {
          int item = c->top + i;
          if (item >= int(c->items.size())) break;
          attr_t a = dim | (c->sel[size_t(item)] ? A_REVERSE : A_NORMAL) | (focus && item == c->cur ? A_BOLD : A_NORMAL);
          std::string line = kvui_list_line(c, size_t(item));
          if (kvui_width(line) > c->left + c->w - 2) more = true;
          put(y + 1 + i, x + 1, std::string(size_t(c->w - 2), ' '), c->w - 2, a);
          put(y + 1 + i, x + 1, skip(line, c->left), c->w - 2, a);
          // The caret gets its own mark on the frame because Ctrl with the arrows can move it away
          // from the selection.
          if (focus && item == c->cur) put(y + 1 + i, x, ">", 1, A_BOLD);
        }
        // Where the view stands across: its first column, with a mark on each side that has more.
        if (c->left > 0 || (more && c->hextent > 0)) {
          std::string across = std::string(c->left > 0 ? " <" : " ") + " col " + std::to_string(c->left + 1) +
                               (more ? " > " : " ");
          put(y + c->h - 1, x + 2, across, c->w - 4, dim);
        }
        if (int(c->items.size()) > rows) {
          std::string pos = " " + std::to_string(c->cur + 1) + "/" + std::to_string(c->items.size()) + " ";
          put(y + c->h - 1, x + c->w - 1 - int(pos.size()), pos, int(pos.size()), dim);
        }
        break;
      }
      case KVUI_PROGRESS: {
        int span = c->hi - c->lo, inner = c->w - 2;
        // The product is taken in long long so that a wide range does not overflow it. With lo =
        // 0, hi = 200, pos = 50 and w = 22, fill is 50 * 20 / 200 = 5.
        int fill = span > 0 ? int((long long)(c->pos - c->lo) * inner / span) : 0;
        put(y, x, "[" + std::string(size_t(fill), '#') + std::string(size_t(inner - fill), '.') + "]", c->w, dim);
        break;
      }
    }
  }

  // The dialogs, innermost on top; busy: the program works (its wait cursor shows as a mark on the
  // innermost caption, which is shortened to leave it room).
  void draw(bool busy = true) {
    if (!on_) return;
    dirty_ = false;
    erase();
    int cy = -1, cx = -1;
    for (const CDialog* d : CDialog::stack()) {
      int w = d->width(), h = d->height();
      int ox = (COLS - w) / 2, oy = (LINES - h) / 2;
      if (ox < 0) ox = 0;
      if (oy < 0) oy = 0;
      for (int i = 0; i < h; i++) put(oy + i, ox, std::string(size_t(w), ' '), w, A_NORMAL);
      frame(oy, ox, w, h, A_NORMAL);
      bool mark = busy && wait_ > 0 && d == CDialog::stack().back();
      std::string cap = " " + kvui_display_text(d->GetWindowText()) + " ";
      // With w = 60 and the mark, the caption gets 48 columns, 2 to 49, and the mark stands at 51
      // to 56, clear of the corner.
      put(oy, ox + 2, cap, mark ? w - 12 : w - 4, A_BOLD);
      if (mark) put(oy, ox + w - 9, " wait ", 6, A_BLINK);
      for (const auto& c : d->controls()) draw_control(d, c.get(), oy, ox, &cy, &cx);
    }
    // Placed after the drawing, which moves the cursor itself; cy still at -1 means that no edit
    // has the focus.
    if (cy >= 0) {
      curs_set(1);
      move(cy, cx);
    } else {
      curs_set(0);
    }
    refresh();
  }

  // setup_ stays true once newterm has succeeded; on_ says whether curses holds the screen at
  // present. Drawing and the bell of beep() depend on on_.
  bool setup_ = false, on_ = false, dirty_ = true;
  int wait_ = 0;
  uint64_t last_flush_ = 0;
};

}  // namespace

// The one Terminal is built at the first call and lives until the program ends; the caller does
// not own it. The screen is not touched until start() runs.
KvuiFront* kvui_terminal() {
  static Terminal t;
  return &t;
}
