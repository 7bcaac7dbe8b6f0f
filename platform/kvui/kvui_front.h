// kvui_front.h: what a front end of the toolkit does: run a dialog's loop, show message boxes,
// help texts and the system menu, beep, keep time. Two exist: the terminal (kvui_term.cpp, the
// default) and the headless driver of the tests (kvui_headless.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvui_defs.h"

class CDialog;
class CWnd;
struct KVUI_MENU_ITEM;

class KvuiFront {
 public:
  virtual ~KvuiFront() = default;
  // Runs the dialog's loop until EndDialog (the dialog is built and initialised already).
  virtual void run_modal(CDialog* dlg) = 0;
  // A message box; the id of the button chosen.
  virtual int message_box(CWnd* owner, const std::string& text, const std::string& caption, UINT style) = 0;
  virtual void beep(UINT type) = 0;
  // The help text of a help file (already loaded), or its end (HELP_QUIT).
  virtual void help(const std::string& file, const std::string& text, UINT cmd) = 0;
  // The user's pick among the items (0: none).
  virtual UINT menu(CDialog* dlg, const std::vector<KVUI_MENU_ITEM>& items) = 0;
  // Milliseconds of the front end's clock (timers).
  virtual uint64_t now_ms() = 0;
  // Something shown has changed.
  virtual void changed() {}
  // The wait cursor came or went.
  virtual void wait_cursor(int /*depth*/) {}
  // Shows what has changed now, from inside a long handler (at most every 50 ms).
  virtual void flush() {}
  // The last dialog has ended.
  virtual void closed_all() {}
};

// The front end in use: the one set, else the terminal.
KvuiFront* kvui_front();
// Sets the front end (null: back to the terminal). The caller keeps ownership.
void kvui_set_front(KvuiFront* front);
// The terminal front end (made on first use).
KvuiFront* kvui_terminal();

// Texts of the program are 8-bit code-page text, the resources UTF-8: the terminal shows a text
// that is valid UTF-8 as it is and converts any other from the console's code page.
std::string kvui_display_text(const std::string& text);

// The buttons of a message-box style, in order, as ids.
std::vector<int> kvui_box_buttons(UINT style);
