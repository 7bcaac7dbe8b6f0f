// tagupgrade.h: Tagupgrade, the one-time converter of QSL's configuration tables to the form in
// which a constant in a tag-or-constant field starts with an apostrophe.
//
// The second field of every row of QSL's related tables names a tag or holds a constant: a name
// of an existing tag stays a tag reference (the row is written with the field empty, then with the
// name again), anything else, and every value under a SERVER header row, becomes "'value". The
// conversion report "<Kvapp>/admin/qsl.dat" says what was done; its presence marks the Kvapp as
// converted. The whole conversion is one Cnfstore transaction, and the report appears only after
// its commit: a run that fails leaves neither a change nor a report, so a later run tries again.
#pragma once

#include <cstdio>
#include <string>

#include "kvcfg.h"

// The state of one run.
struct TU_STATE {
  std::string instdir;     // installation directory (KVHOME, -P)
  std::string kvapp;       // Kvapp directory (KVAPP, -A)
  int force = 0;           // -C: convert even when the report exists
  FILE* report = nullptr;  // the report being written (null before it is created)
  KVCFG_SESS sess = 0;
  int failed = 0;          // a step of the conversion failed: nothing is kept
  std::string messages;    // Cnfstore's messages of the run, shown when it fails
};

enum { TU_MAX_DIR = 255, TU_VALUE_SIZE = 256 };

// One command-line argument into the state (unknown ones are printed).
void parse_argument(TU_STATE* st, const char* arg);
// Report lines 1 to 7; `now` is the start of the conversion (seconds since 1970, UTC).
void write_banner(TU_STATE* st, uint32_t now);
// The header CDB's rows and, under each, its own rows of every related CDB.
void convert_header_table(TU_STATE* st, KVCFG_CDB header);
void convert_related_table(TU_STATE* st, KVCFG_CDB related, int server);
void convert_row(TU_STATE* st, KVCFG_CDB related, int server);
// 1 when a tag of exactly that name exists, 0 when none does, -1 when the object database cannot
// be read (the conversion then stops).
int tag_exists(TU_STATE* st, const char* name);
// Cnfstore's message-box handler: the message into the report (standard output before it
// exists); 1 when the style is nonzero.
int report_message_box(const char* caption, const char* text, int style);

// The whole program: its exit code (0 converted, 1 already converted or failed).
int tagupgrade_main(int argc, char** argv);

// Test hook: the n-th row update from now fails as a storage failure would (0 turns it off).
void tu_fail_update_at(int n);
