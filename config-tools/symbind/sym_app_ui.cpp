// sym_app_ui.cpp: the configuration layer's user interface (sym_ui.h) over the toolkit: message
// boxes owned by the main dialog, the progress bar along the bottom of a dialog.
#include "sym_app.h"
#include "sym_ui.h"

namespace {

enum { PROGRESS_ID = 0xFFF0 };

CDialog* dialog_of(void* window) {
  CWnd* w = window ? static_cast<CWnd*>(window) : g_main_dialog;
  return dynamic_cast<CDialog*>(w);
}

int ui_box(void* window, const char* caption, const char* text, int style) {
  CWnd* owner = window ? static_cast<CWnd*>(window) : g_main_dialog;
  return kvui_front()->message_box(owner, text ? text : "", caption ? caption : "", UINT(style));
}

void ui_progress_create(void* window, int range) {
  CDialog* d = dialog_of(window);
  if (!d) return;
  d->RemoveControl(PROGRESS_ID);
  KVUI_CTRL* c = d->AddControl(KVUI_PROGRESS, PROGRESS_ID, "", 1, d->height() - 2, d->width() - 2, 1);
  CProgressCtrl p;
  p.Attach(c);
  p.SetRange(0, range);
  p.SetStep(1);
  kvui_front()->flush();
}

void ui_progress_step(void* window) {
  CDialog* d = dialog_of(window);
  if (!d || !d->control(PROGRESS_ID)) return;
  CProgressCtrl p;
  p.Attach(d->control(PROGRESS_ID));
  p.StepIt();
  kvui_front()->flush();
}

void ui_progress_destroy(void* window) {
  if (CDialog* d = dialog_of(window)) d->RemoveControl(PROGRESS_ID);
}

}  // namespace

void app_install_ui() {
  SYM_UI ui = *sym_ui();  // the combos stay as the main dialog sets them
  ui.message_box = ui_box;
  ui.progress_create = ui_progress_create;
  ui.progress_step = ui_progress_step;
  ui.progress_destroy = ui_progress_destroy;
  sym_ui_set(&ui);
}
