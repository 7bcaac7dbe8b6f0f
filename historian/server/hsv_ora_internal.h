// hsv_ora_internal.h: what the files of the database layer share among themselves (the retry
// rule, the recording of codes, the kept failure around tolerated failures).
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>

#include "hsfault.h"
#include "hsv_ora.h"
#include "rowvault.h"

// The pause between two tries on a busy database, held to 1..1000 ms.
int ora_pause_ms();

// Records a call's code: the last code always, the first failure of the request once.
void ora_set_code(int rc, OCI_LDA* lda);

// Tells the layer above that the connection is lost, or that the database stayed busy, with the
// database's text of the code.
void ora_lost(OCI_LDA* lda, int rc);

// Keeps the failure state of the request around a step whose failure is handled (the key table
// that does not exist yet is created): restore() puts it back.
struct ORA_KEEP {
  int failed;
  char text[132];
  ORA_KEEP();
  void restore();
};

bool ora_begins_word(const char* sql, const char* word);

// The retry rule: while the database is busy the call is repeated after a pause, until the busy
// limit has passed since the first try (the time of the tries counts too: a database that waits
// for its lock before it reports busy does not stretch the limit); a lost connection, or a
// database that stays busy, is told to the layer above when `marks` is set.
template <class F>
int ora_retry(F call, OCI_LDA* lda, bool marks)
{
  int pause = ora_pause_ms();
  auto limit = std::chrono::seconds(hsv.ora_timeout > 0 ? hsv.ora_timeout : 0);
  auto start = std::chrono::steady_clock::now();
  int rc = call();
  while (rc == OCI_E_BUSY && std::chrono::steady_clock::now() - start < limit) {
    usleep(useconds_t(pause) * 1000);
    rc = call();
  }
  // A lost connection by the clients' own rule (hsfault.h), so that what marks the alias fatal
  // here is what the clients take as lost work.
  if (marks && (hs_db_link_lost(rc) || rc == OCI_E_BUSY))
    ora_lost(lda, rc);
  return rc;
}

// A cursor of its own for one statement without parameters (DDL of the key service, catalogue
// queries): open, parse, run; the cursor is closed again. 0 or the code.
int ora_run_once(SVSESS* db, const char* sql);

// The logon data area of a database session, null without connection.
OCI_LDA* ora_lda(SVSESS* db);
// The same for a call that needs the connection: without one the code says so.
OCI_LDA* ora_logged_on(SVSESS* db);

// Defines the result columns and binds the parameter columns of a parsed statement. 0 or a code.
int ora_define_bind(SVSTMT* sv);
