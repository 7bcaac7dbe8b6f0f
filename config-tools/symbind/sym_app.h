// sym_app.h: Symbind's application: start-up (single instance, profile key, command line), the
// process-wide state it owns, the registry profile of the station types and the message boxes
// through which every part of Symbind reports.
#pragma once

#include <cstddef>

#include "drv_model.h"
#include "kvui.h"

// Message numbers of the application.
enum {
  APP_E_ARGS = 15,      // number of arguments not valid
  APP_E_PROFILE = 70,   // the profile cannot be read or written
  APP_E_DIRLONG = 141,  // a chosen directory does not fit the profile
  APP_E_TERMINAL = 142, // the terminal is smaller than the main dialog
  APP_E_RUNNING = 143,  // Symbind runs already (its window title)
  APP_USAGE = 145,      // the usage lines (-h, -?, --help; and after message 15)
};

// The smallest terminal that shows the main dialog whole.
enum { APP_MIN_COLS = 120, APP_MIN_LINES = 36 };

class CLinkerApp : public CWinApp {
 public:
  CLinkerApp() : CWinApp(nullptr) {}
  BOOL InitInstance() override;
  BOOL OnCmdMsg(UINT id, UINT code) override;  // ID_HELP goes to OnHelp
};

// The main dialog, owner of every message box (null before it runs).
extern CWnd* g_main_dialog;
// 1: a new tag is named STATION__SYMBOL, 2: it is named as the symbol.
extern int g_prefix_mode;
// What the delete dialog asks about (tag " / " address).
extern char g_delete_caption[DRV_LINE_SIZE];

// The Kvapp directory from the command line (the program's arguments as one text): 0, or 15 when
// the text names none that Symbind can use (also one of 128 characters or more). `out` takes
// `size` bytes.
int app_parse_command_line(const char* cmdline, char* out, size_t size);

// The registry profile of the station types: 0, or 70 (no profile: current type 0 and every
// directory empty; a write that fails).
int profile_load(TYPE_PROFILE* profile);
int profile_save(const TYPE_PROFILE* profile);

// Message boxes of string `id` filled with the context's message arguments (which are emptied
// afterwards). box_question gives IDYES or IDNO.
void box_error(int id);
void box_info(int id);
int box_question(int id);

// False when the program runs in a terminal smaller than APP_MIN_COLS x APP_MIN_LINES (its size
// is then given); true without a terminal or with another front end.
bool app_terminal_fits(int* cols, int* lines);

// The display name of station type 0..3 ("" outside): 0, or -1 outside.
int station_type_name(int type, char* out, size_t size);

// The user-interface table of the configuration layer over the toolkit (message boxes, the
// progress bar along the bottom of the main dialog).
void app_install_ui();
