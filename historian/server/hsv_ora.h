// hsv_ora.h: the historian's database layer over the version-7 call interface (platform/oci7).
// It is the historian's only contact with the database.
//
// How to use it (every call is single-threaded and may block while the database is busy):
//
//   Connections   ora_logon (logon text) gives a connection shared by every database session with
//                 the same text; ora_logoff lets one user of it go.
//   Statements    ora_prepare (session, SQL, kind, parameter area, result area) rewrites the
//                 placeholders, opens and parses a cursor, defines the result columns and binds the
//                 parameter columns by value kind. The areas must have their buffers already
//                 (hsv_da_alloc or hsv_da_alloc_pooled); they stay the caller's. ora_close frees the
//                 statement (and the areas only of statements made here, such as the key service's).
//   Running       ora_execute runs once without parameter rows. ora_execute_rows (statement, count,
//                 &pos) runs parameter rows pos .. count-1: on failure pos names the failing row, so
//                 that the caller can record it and go on with pos + 1. ora_fetch (statement, wanted)
//                 gives the rows fetched into the result area (0 .. wanted, at most its capacity):
//                 end of data leaves code 1403 with the rows that came.
//   Describing    ora_describe (select list), ora_describe_table ("SELECT * FROM <table>"),
//                 ora_describe_params (the parameters and results of any statement),
//                 ora_unique_columns (the columns of a table's unique index): new areas without
//                 buffers, or null; free them with hsv_da_free.
//   Key service   ora_next_id, ora_read_id, ora_set_id on the key table SERIAL_TABLE.
//   Transactions  ora_commit, ora_rollback.
//
// Codes: every call leaves its database code in hsv_ora_code (0 success; a database error number;
// -3 a date that cannot be converted; -1 out of memory; 101 unknown value kind; 102 unsupported
// kind; 911 a text of more than one statement; 903 a name that is not an identifier). The first
// failure since ora_clear () is kept apart with its text (ora_failed_code, ora_failed_text), so that
// a rollback or commit after a failure does not make the reply a success; the layer above calls
// ora_clear before every request and answers a failure with the kept one (ora_reply_code,
// ora_error_text). ora_result maps a code to a historian result.
//
// Names that clients send (tables, owners) reach SQL only after ora_identifier_ok; a client text
// with more than one statement is refused before it reaches the database.
//
// Busy database: every call is repeated while the database reports itself busy (-3123), pausing
// hsv.ora_sleep milliseconds (held to 1..1000) between the tries, until hsv.ora_timeout seconds of
// pauses have passed. A lost connection (-3114), or a database that stays busy, is told to the
// layer above through what it installed (ORA_UPPER), which marks the alias of the request fatal.
// The layer knows nothing above it: no alias, client session or request.
#pragma once

#include <cstdint>
#include <string>

#include "hsv_da.h"
#include "oci7.h"

struct HSOPENS;
struct SVSTMT;

// One logon connection per distinct logon text; shared by every database session with that text.
struct HSV_LOGON {
  OCI_LDA lda;
  uint8_t hda[OCI_HDA_SIZE];
  char* text;            // the logon text: never written to a trace, log, tag or reply
  int users;             // database sessions using it
  HSV_LOGON* next;
};

// A database session: the server statements and the connection that client sessions share. The
// session links are the layer above's (the client sessions on it); this layer never reads them.
struct SVSESS {
  char tag[8];           // "SVSESS"
  uint16_t server_word;
  SVSTMT* stmts;
  SVSESS* next;
  HSOPENS* links;
  char client[32];       // client task name for error lines
  int16_t mode;          // HSV_BATCH or HSV_NONBATCH
  SVSTMT* key_read;      // statements of the key service, null until used
  SVSTMT* key_update;
  HSV_LOGON* logon;
};

// Statement kinds beyond those of the protocol.
enum { HSV_KIND_KEYINSERT = 9 };

// A prepared statement on the database.
struct SVSTMT {
  char tag[8];           // "SVSTMT"
  SVDA* par;             // parameter and result areas (the caller's unless owns_areas)
  SVDA* res;
  SVSESS* db;
  SVSTMT* next;          // next statement of the database session
  char* sql;             // copy of the client's SQL text
  int16_t kind;          // statement kind (HSV_KIND_KEYINSERT marks the key-service insert)
  int has_cursor;        // a register statement has none
  int owns_areas;        // the areas go with the statement
  uint16_t* call_len;    // a procedure call: the length word of each bound column, or null
  OCI_CDA cda;
};

// ---- the layer above ----

// What the layer above (the sessions) is told while a call runs, and what it is asked for an error
// line. Installed once; without it no alias is marked and error lines are named by the call.
struct ORA_UPPER {
  // A call found the connection lost (-3114), or the database stayed busy past the busy limit:
  // the code and the database's text of it, at the moment it happened.
  void (*lost)(int code, const char* text);
  // The function code of the request being served, 0 while none is (a callback's work); *client
  // becomes the name of the client on the database session whose request it is, when there is one.
  int (*serving)(const SVSESS* db, const char** client);
};
void ora_set_upper(const ORA_UPPER* upper);

// ---- codes ----

extern int hsv_ora_code;
// Forgets the kept failure (the start of a request).
void ora_clear();
// The first failure since ora_clear (0 when none) and its database text.
int ora_failed_code();
const char* ora_failed_text();
// The code a reply should carry: the kept failure, else the last code.
int ora_reply_code();
// The historian result of a database code (by absolute value).
int ora_result(int code);
// The database's text of a code (at most 131 characters).
const char* ora_error_text(SVSESS* db, int code);
// The error line of the last failure in the daily log, through the message of the function code's
// name: "(<call>) <database text>" with the client and, for texts with a statement, the SQL.
void ora_report(int fnc, SVSESS* db, const char* call, const char* sql);

// ---- checks of client texts ----

// 1 when name is a plain identifier (a letter, then letters, digits, '_', '$', '#'; at most 128
// characters), or with allow_owner also "owner.name" of two such identifiers.
int ora_identifier_ok(const char* name, int allow_owner);
// 1 when the text holds one statement: no ';' outside quotes and comments (blocks, kind 3, and
// procedure calls, kind 4, are exempt: the database parses them whole).
int ora_single_statement(const char* sql, int kind);
// Follows the quotes of a statement text, one character after the other from a *quote of 0: 1 when
// c is part of a quoted text (its opening and closing quote too), 0 when it is outside; *quote
// holds the quote that is open.
int ora_quoted(char c, char* quote);

// ---- connections ----

// The log-on text of user, password and connect string.
void ora_logon_text(const char* user, const char* pwd, const char* conn, char* out, unsigned size);
// The connection with this logon text, made when there is none; null on failure (hsv_ora_code).
HSV_LOGON* ora_logon(const char* logon_text);
// One user of the connection less; the last one logs off and frees it.
void ora_logoff(HSV_LOGON* logon);
// Logs off and frees every connection (at exit).
void ora_logoff_all();

// ---- statements ----

// A server statement for the text on the database session, with the result columns defined and
// the parameter columns bound; null on failure (hsv_ora_code).
SVSTMT* ora_prepare(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res);
// A server statement without cursor that only holds the areas (register statements).
SVSTMT* ora_holder(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res);
// Closes the cursor (when it has one), unlinks and frees the statement; the caller's areas stay.
void ora_close(SVSTMT* sv);
int ora_commit(SVSESS* db);
int ora_rollback(SVSESS* db);
// Executes once without parameter rows: 0 or -1. An UPDATE or DELETE that touches no row fails
// with 1403.
int ora_execute(SVSTMT* sv);
// Executes parameter rows *pos .. count-1 of the parameter area (one row per call in NONBATCH
// mode, all at once in BATCH mode): 0 with *pos = count, or -1 with *pos at the failing row. A
// date that cannot be converted fails its row with -3; an UPDATE or DELETE row that touches
// nothing fails with 1403 (in BATCH mode then reported once for the batch, *pos = count).
int ora_execute_rows(SVSTMT* sv, int count, int* pos);
// Fetches up to `wanted` rows (held to the result area's capacity) into the result area from row
// 0 and converts them for the client: rows fetched (also 0 at the end of data, code 1403), or -1.
int ora_fetch(SVSTMT* sv, int wanted);

// ---- describing ----

// The select list of a statement as a new area (text, number and date columns), or null.
SVDA* ora_describe(SVSESS* db, const char* sql, int fnc);
// The columns of a table ("SELECT * FROM <table>"); the table must be an identifier (with owner).
SVDA* ora_describe_table(SVSESS* db, const char* table);
// The parameters (*par) and results (*res) of a statement of the kind: new areas or null (a
// statement without parameters or results). 0, or -1 (both null then).
int ora_describe_params(SVSESS* db, const char* sql, int kind, SVDA** par, SVDA** res);
// The columns of the table's unique index as an area, described by "select <columns> from
// <table>"; null (code 1403 when the table has no unique index). The table text may name an owner
// ("owner.table"; a '\' before the '.' is dropped).
SVDA* ora_unique_columns(SVSESS* db, const char* table);

// The table of the index of that name (0, *table set), 1 when there is no such index, -1 when the
// catalogue cannot be read.
int ora_index_table(SVSESS* db, const char* index, std::string* table);

// ---- key service ----

// The next value of a serial id: CUR_VAL + INCR_VAL written back and committed. 0, or -1 (1403: no
// such serial id; 942: no key table). *value is 0 on failure.
int ora_next_id(SVSESS* db, const char* table_ref, const char* key_ref, uint32_t* value);
// The current value of a serial id, as for ora_next_id.
int ora_read_id(SVSESS* db, const char* table_ref, const char* key_ref, uint32_t* value);
// Creates a serial id (the key table first, when it does not exist); an existing one is left as
// it is and counts as success. Committed. 0 or -1.
int ora_set_id(SVSESS* db, const char* table_ref, const char* key_ref, uint32_t value, uint16_t incr);

// ---- rewriting ----

// The statement text with the placeholders rewritten for the database: "log " inserts become
// INSERT, procedure calls PL/SQL blocks with :V1, :V2, ..., and each '?' outside quotes :1, :2, ...
int ora_rewrite(const char* sql, int kind, int has_columns, char* out, unsigned size);
