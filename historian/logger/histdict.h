// The history dictionary: the table HistDict, in which the database logger records for every
// logged tag with a tag name in which table and column its history lies and which columns of that
// table hold the sequence and the time. An extension of the database client library that only
// the logger links: open (check or create the table), add an entry unless its key exists, fetch an
// entry by key. The statements are kept as cached cursors of the session.
#pragma once

#include <cstdint>

#include "kvdbs.h"

struct HISTDICT_ENTRY {
  int32_t logfmt;
  char tagname[49];
  char tablename[41];
  char valuecol[65];
  char namecol[65];
  char seqcol[65];
  char timecol[65];
  char qualitycol[65];
};

// The table definition of HistDict (owned by this module).
const DBS_TBLDEF* dbs_histdict_def();
// Makes sure HistDict exists and fits the definition: 0 or -1.
int dbs_histdict_open(DBS_SESSION* s);
// Adds the entry unless an entry with its key (tag name, table name, log format) exists: 0 or -1.
int dbs_histdict_add(DBS_SESSION* s, const HISTDICT_ENTRY* e);
// The entry of a key: 0 found, -1 not found (error DBE_NOID, -38) or an error.
int dbs_histdict_fetch(DBS_SESSION* s, const char* tagname, const char* tablename, int logfmt, HISTDICT_ENTRY* out);
