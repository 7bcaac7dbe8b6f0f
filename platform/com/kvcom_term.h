// kvcom_term.h: SIGTERM (and SIGINT, Ctrl-C at the terminal) ends a COM server in order. The
// signal only wakes a watcher thread (a handler may not take locks); the watcher runs the stop the
// program gave (a server with a message loop ends the loop, Alerthub stops its alarm task), after
// which the program revokes its classes as at any orderly end. Without a stop, the watcher takes
// away what the process published (its entries and socket) and lets the signal end the process as
// it would have.
#pragma once

#include <functional>

// Installs the watcher once (the listener does at its start), unless the program handles SIGTERM
// itself (a handler of its own, or the signal ignored); SIGINT is watched too when it has its
// default action.
void kvcom_term_watch();

// The stop that SIGTERM or SIGINT runs from now on (an empty one: the default above). It runs on the
// watcher's thread, once per signal.
void kvcom_term_set_stop(std::function<void()> stop);
