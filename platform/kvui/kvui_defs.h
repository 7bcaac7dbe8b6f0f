// kvui_defs.h: the numbers of the dialog toolkit: dialog results, message-box styles and answers,
// notification codes, command ids the toolkit answers itself, control kinds and styles, keys.
//
// The values are those the configuration tools were written against, so that code and string
// tables keep their numbers.
#pragma once

#include <cstdint>

#include "kvwin32.h"

// Dialog results and the ids of the standard buttons.
enum {
  IDOK = 1,
  IDCANCEL = 2,
  IDABORT = 3,
  IDRETRY = 4,
  IDIGNORE = 5,
  IDYES = 6,
  IDNO = 7,
};

// Message-box styles: buttons (low 4 bits), icon, modality.
enum : UINT {
  MB_OK = 0x0,
  MB_OKCANCEL = 0x1,
  MB_YESNOCANCEL = 0x3,
  MB_YESNO = 0x4,
  MB_ICONSTOP = 0x10,
  MB_ICONERROR = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
  MB_ICONINFORMATION = 0x40,
  MB_SYSTEMMODAL = 0x1000,
};

// Notification codes of WM_COMMAND (with the control's id).
enum : UINT {
  BN_CLICKED = 0,
  CBN_SELCHANGE = 1,
  LBN_SELCHANGE = 1,
  EN_SETFOCUS = 0x100,
  EN_KILLFOCUS = 0x200,
  EN_CHANGE = 0x300,
  LBN_DBLCLK = 2,
};

// Commands the toolkit and the application object know.
enum : UINT {
  ID_HELP = 57670,
  ID_APP_EXIT = 57665,
  SC_CLOSE = 0xF060,
};

// Help commands of WinHelp.
enum : UINT { HELP_CONTEXT = 0x1, HELP_QUIT = 0x2, HELP_FINDER = 0xB };

// List and combo results.
enum { LB_ERR = -1, LB_ERRSPACE = -2, CB_ERR = -1 };
// The most items a list box or combo holds.
enum { KVUI_MAX_ITEMS = 32767 };

// Control kinds of the templates.
enum KVUI_KIND {
  KVUI_STATIC,
  KVUI_EDIT,
  KVUI_BUTTON,
  KVUI_CHECK,
  KVUI_RADIO,
  KVUI_GROUP,
  KVUI_COMBO,
  KVUI_LIST,
  KVUI_PROGRESS,
};

// Control styles of the templates.
enum : uint32_t {
  KVUI_S_DISABLED = 1u << 0,
  KVUI_S_HIDDEN = 1u << 1,
  KVUI_S_READONLY = 1u << 2,   // edit
  KVUI_S_SORTED = 1u << 3,     // combo, list
  KVUI_S_EXTSEL = 1u << 4,     // list: extended selection
  KVUI_S_DEFAULT = 1u << 5,    // push button: the default button
  KVUI_S_GROUP = 1u << 6,      // starts a group (radio buttons)
  KVUI_S_RIGHT = 1u << 7,      // edit: right-aligned
  KVUI_S_NOTAB = 1u << 8,      // not reached with Tab
  KVUI_S_NOPREFIX = 1u << 9,   // static: '&' is shown as it is
};

// Beep kinds (MessageBeep).
enum : UINT { KVUI_BEEP_OK = 0, KVUI_BEEP_EXCLAMATION = 0x30 };

// Keys as the front ends hand them to a dialog: a Unicode character (printable, below
// KVUI_K_FIRST) or one of the codes below, with modifier bits.
enum : int {
  KVUI_K_FIRST = 0x110000,
  KVUI_K_TAB = KVUI_K_FIRST,
  KVUI_K_ENTER,
  KVUI_K_ESCAPE,
  KVUI_K_BACKSPACE,
  KVUI_K_DELETE,
  KVUI_K_INSERT,
  KVUI_K_UP,
  KVUI_K_DOWN,
  KVUI_K_LEFT,
  KVUI_K_RIGHT,
  KVUI_K_HOME,
  KVUI_K_END,
  KVUI_K_PGUP,
  KVUI_K_PGDN,
  KVUI_K_F1,  // F1 to F12 follow
};
inline constexpr int KVUI_K_F(int n) { return KVUI_K_F1 + n - 1; }
enum : unsigned { KVUI_M_SHIFT = 1, KVUI_M_CTRL = 2, KVUI_M_ALT = 4 };

struct KVUI_KEY {
  int code;
  unsigned mods;
};
