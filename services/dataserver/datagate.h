// datagate.h: Datagate, the data server process: its resources (registration scripts), its command
// line and its start (one processor, the classes on the main thread's message loop).
#pragma once

#include "kvcom.h"

// Resource ids: the registration scripts of the application and of the three classes.
inline constexpr UINT IDR_DATAGATE = 100;
inline constexpr UINT IDR_DATASERVER = 101;
inline constexpr UINT IDR_DBSERVER = 102;
inline constexpr UINT IDR_FILESERVER = 103;

extern KVRES_MODULE g_dg_resources;

// What the command line asks for: a word after "-" or "/", compared without case with the rest of
// the command line (so it ends it). A switch other than RegServer, UnregServer and Embedding asks
// for the usage line (DG_USAGE).
enum DG_COMMAND { DG_RUN, DG_UNREGSERVER, DG_REGSERVER, DG_USAGE };
DG_COMMAND dg_command(int argc, char **argv);

// Pins the process to the lowest-numbered processor it may run on; 0 or an errno value.
int dg_pin_to_one_processor();
