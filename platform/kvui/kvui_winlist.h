// kvui_winlist.h: the top-level windows of the toolkit's programs in this login session.
//
// Each running dialog has an entry in "$XDG_RUNTIME_DIR/kvui" (a directory of mode 0700 that the
// user owns; one file per window, named "<pid>-<serial>", holding the process's start time and the
// title). Entries of processes that have ended are ignored (and removed). Without XDG_RUNTIME_DIR, or
// with a directory that is not the user's own, nothing is listed.
//
// Bringing a window to the front sends its process SIGUSR2; the toolkit's loop then redraws and
// rings the bell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct KVUI_WINDOW {
  pid_t pid;
  int serial;
  std::string title;
};

// Lists a window of this process: its serial, or -1 when there is no list.
int kvui_winlist_add(const char* title);
void kvui_winlist_set_title(int serial, const char* title);
void kvui_winlist_remove(int serial);
// The windows of live processes, in no particular order.
std::vector<KVUI_WINDOW> kvui_winlist_read();
// Asks the window's process to come to the front: 0, or -1 when it is gone.
int kvui_window_to_front(const KVUI_WINDOW& w);
// Front requests this process has received (and not yet taken).
int kvui_front_requests();
// Takes one pending request: true when there was one.
bool kvui_take_front_request();
