// sym_ui.h: what Symbind's configuration layer asks of the user interface.
//
// The layer itself draws nothing: message boxes, the progress bar of a change application and the
// combo boxes that the driver-table model fills go through this one table of functions, which the
// dialog toolkit sets when the program starts (tests set a recording one). Entries left null do
// nothing (a message box then answers 0).
#pragma once

struct SYM_UI {
  // A message box owned by `window` (null: no owner): caption, text, style bits as the program
  // gives them (0x10 stop icon, 0x1000 system modal, ...). The user's answer.
  int (*message_box)(void* window, const char* caption, const char* text, int style);
  // The progress bar along the bottom of `window`, range 0..`range`, step 1.
  void (*progress_create)(void* window, int range);
  void (*progress_step)(void* window);
  void (*progress_destroy)(void* window);
  // The combos of the main dialog: a communication table's name, a logical port.
  void (*add_table)(const char* name);
  void (*add_port)(const char* name);
};

// Sets the interface (copied; null restores the empty one).
void sym_ui_set(const SYM_UI* ui);
// The interface in use (never null).
const SYM_UI* sym_ui();

// Message-box style bits the layer uses.
enum { SYM_MB_OK = 0x0, SYM_MB_ICONSTOP = 0x10, SYM_MB_SYSTEMMODAL = 0x1000 };
