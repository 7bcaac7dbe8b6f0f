// hsv_ora.h: the historian's database layer over the version-7 call interface (platform/oci7):
// logon connections, server statements, the retry rule for a busy database, the marking of the
// current alias when the connection is lost, and the error table that maps database codes to
// historian results.
//
// In place now: logon and logoff, prepare (placeholder rewrite, open, parse), close, execute
// without parameter rows, commit, rollback, error texts. Still to come: defining and binding the
// data areas, execution with rows, fetch, the describe calls, procedure calls, the value pool and
// the key service.
#pragma once

#include <cstdint>

#include "hsv_da.h"
#include "oci7.h"

struct SVSESS;

// One logon connection per distinct logon text; shared by every database session with that text.
struct HSV_LOGON {
  OCI_LDA lda;
  uint8_t hda[OCI_HDA_SIZE];
  char* text;            // the logon text: never written to a trace, log, tag or reply
  int users;             // database sessions using it
  HSV_LOGON* next;
};

// A prepared statement on the database.
struct SVSTMT {
  char tag[8];           // "SVSTMT"
  SVDA* par;             // the node's areas (not owned)
  SVDA* res;
  SVSESS* db;
  SVSTMT* next;          // next statement of the database session
  char* sql;             // copy of the client's SQL text
  int16_t kind;          // statement kind (9 marks the key-service insert)
  int has_cursor;        // a register statement has none
  OCI_CDA cda;
};

// The last database code: 0, a database error code, -3 a date that cannot be converted, -1 out of
// memory, 101 unknown value kind, 102 unsupported kind.
extern int hsv_ora_code;

// The historian result of a database code (by absolute value).
int ora_result(int code);
// The log-on text of user, password and connect string.
void ora_logon_text(const char* user, const char* pwd, const char* conn, char* out, unsigned size);
// The connection with this logon text, made when there is none; null on failure (hsv_ora_code).
HSV_LOGON* ora_logon(const char* logon_text);
// One user of the connection less; the last one logs off and frees it.
void ora_logoff(HSV_LOGON* logon);
// Logs off and frees every connection (at exit).
void ora_logoff_all();
// A server statement for the text on the database session; null on failure (hsv_ora_code).
SVSTMT* ora_prepare(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res);
// A server statement without cursor that only holds the areas (register statements).
SVSTMT* ora_holder(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res);
// Closes the cursor (when it has one), unlinks and frees the statement; the areas stay.
void ora_close(SVSTMT* sv);
int ora_commit(SVSESS* db);
int ora_rollback(SVSESS* db);
// Executes a statement without parameter rows: 0 or -1.
int ora_execute(SVSTMT* sv);
// The database's text of a code (at most 131 characters).
const char* ora_error_text(SVSESS* db, int code);
// The statement text with the placeholders rewritten for the database (tests and the describe
// calls): "log " inserts become INSERT, each '?' outside quotes becomes :1, :2, ...
int ora_rewrite(const char* sql, int kind, int has_columns, char* out, unsigned size);
