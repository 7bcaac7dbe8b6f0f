// sym_ui.cpp: the process-wide user-interface table of sym_ui.h.
#include "sym_ui.h"

namespace {
SYM_UI g_ui{};
}

void sym_ui_set(const SYM_UI* ui) { g_ui = ui ? *ui : SYM_UI{}; }

const SYM_UI* sym_ui() { return &g_ui; }
