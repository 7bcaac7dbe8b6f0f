// The set-up gate of the alarm task: the process-wide group-list-received flag. Each set-up of the
// task closes it before it asks the alarm logger for the group list, and the first group list
// that arrives after it opens it; the alarm server objects refuse construction while it is shut.
// No lock is held while the gate is shut: a set-up repeated before the list came just leaves it
// shut, and a list nobody asked for finds it open and changes nothing.
#pragma once

// Shuts the gate (the flag is 0 afterwards).
void kvalgate_close();
// Opens it; true when it was shut (this list is the one the set-up waited for).
bool kvalgate_open();
// The flag: 1 once the group list of the current set-up has arrived, else 0.
int kvalgate_received();
// Waits at most ms milliseconds for the gate to open; the flag afterwards.
int kvalgate_wait(int ms);
