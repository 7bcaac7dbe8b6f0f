// kvui.h: the dialog toolkit of the configuration tools, all of it: the application object,
// dialogs from templates with their controls and data exchange, message boxes, timers,
// accelerators, the system menu, the wait cursor, beeps, the file dialog, the session's window
// list. The front end is the terminal unless a test sets the headless driver (kvui_headless.h).
#pragma once

#include "kvui_app.h"
#include "kvui_defs.h"
#include "kvui_dialog.h"
#include "kvui_filedlg.h"
#include "kvui_front.h"
#include "kvui_res.h"
#include "kvui_tmpl.h"
#include "kvui_winlist.h"
#include "kvui_wnd.h"
