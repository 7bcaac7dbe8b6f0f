// dbs_base.h: the database client library's common ground: the last-error record with its DBE
// codes, the shared work area (SQL text, error text, trace text), the request trace switches,
// the small text functions and the INSERT / REGISTER builders that every module uses.
//
// The library runs in the task's one thread; the error record, the work area and the trace
// settings are process-wide. A failing function returns -1 (or null, or the special value it
// names) and leaves a code and a text in the error record.
//
// Texts of the DBE_ keys come from the message file "hslib" (msg/<language>/hslib.txt); a key
// that no file defines shows as the key itself. Every buffer size in this library is the size of
// the buffer in bytes, its terminating NUL included.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- error codes of the error record ----
enum {
  DBE_INVARG = -45,       // a null or out-of-range argument (also a name that is no identifier)
  DBE_DBC2SESS = -44,     // a cursor that belongs to another session is added
  DBE_DBCNOSESS = -43,    // a cursor without session is used
  DBE_DATA_IN_TMP = -42,  // a rebuilt table's rows were left in the temporary table
  DBE_FH_RETVAL = -41,    // a row callback returned other than 0 or 1
  DBE_Q2LONG = -39,       // a built text does not fit its buffer
  DBE_NOID = -38,         // a name-id table has no entry of that name
  DBE_NONAME = -37,       // a name-id table has no entry of that id
  DBE_NOEXEC = -36,       // fetch on a cursor that was not executed
  DBE_NOPREP = -35,       // execute on a cursor that was not prepared
  DBE_DUP_CSR = -34,      // a cursor with the same keys already exists in the session
  DBE_NOMEM = -33,        // out of memory
  DBE_MIS_FLDSIZE = -32,  // a char column's length differs from its definition
  DBE_MIS_FLDTYPE = -31,  // a column's type differs from its definition
  DBE_NO_FIELD = -30,     // a defined field has no column in the table
  DBE_MIS_FLDNUM = -29,   // the table has another number of columns than its definition
  DBE_BAD_FLDTYPE = -28,  // a field type outside 1 to 5
  DBE_NOTBL = -22,        // a described table does not exist
  // -1 to -28 are also the negated historian statuses after a failed request.
};

// Results that callers test besides 0 and -1.
enum {
  DBS_NOSID = -2,      // no such serial id (also: a session that is not in the list)
  DBS_NOTABLE = -22,   // no such table
  DBS_DIFFERS = -40,   // a table differs from its definition
};

// ---- the last-error record ----
struct DBS_ERROR {
  int16_t code;    // 0, a DBE code, or the negated historian status
  int32_t dbcode;  // the historian's database error code after a historian failure, else 0
  char* text;      // at most 1023 characters, in the work area
};

const DBS_ERROR* dbs_last_error();
int dbs_get_errcode();
int32_t dbs_get_errnum();
const char* dbs_get_errtext();

void dbs_clear_error();
// Code, second number 0, the text copied (at most 1023 characters; null: empty).
void dbs_set_error(int code, const char* text);
// Appends "; " and the text.
void dbs_append_error(const char* text);
// Puts the text and "; " in front; when both do not fit in 1023 characters the text alone remains.
void dbs_prefix_error(const char* text);
// From the historian client's status s: code s (s not positive) or -s, second number the
// historian's database error code, text "SQLERR(code, dbcode): historian text" with the given
// text in front; a status 0 gives an empty text and code 0.
void dbs_set_hist_error(const char* text);
// 1 when a historian failure since the last call said that a historian session is gone (see
// hs_session_lost): the task's sessions must be opened again. The mark is cleared.
int dbs_take_lost();

// The text of a DBE_ or HSIPC_ key from the message file "hslib" (loaded on first use, and again
// on later uses until a load succeeds); the key itself when no file defines it.
const char* dbs_errtext(const char* key);

// ---- the work area ----
constexpr int DBS_SQL_SIZE = 5120;   // SQL text: callers append at most 5119 characters
constexpr int DBS_ERR_SIZE = 1024;   // error text
constexpr int DBS_TEXT_SIZE = 1024;  // trace and format text (the field-list builders)

struct DBS_WORK {
  char sql[DBS_SQL_SIZE];
  char err[DBS_ERR_SIZE];
  char text[DBS_TEXT_SIZE];
};
static_assert(sizeof(DBS_WORK) == 7168, "the work area is 7168 bytes");

// The shared work area. It is counted by references (session lists take one); its memory stays in
// place for the whole run, so an error can be recorded also before the first reference.
DBS_WORK* dbs_work();
char* dbs_sql_buffer();  // dbs_work()->sql
int dbs_work_init();     // one more reference; 0
void dbs_work_term();    // one reference less; the last one clears the texts

// ---- request trace ----
// Bit 0 of dbs_trace_flag traces every request of every session (each session has its own flags
// too). Trace lines go to dbs_trace_hook when it is set, else to the standard output.
typedef int (*DBS_TRACE_HOOK)(const char* text);
extern uint16_t dbs_trace_flag;
extern DBS_TRACE_HOOK dbs_trace_hook;

// Prints one trace line: to the hook when set; else to the standard output, wrapped with a line
// feed and a tab before each character whose running count reaches a multiple of 79 (the count
// restarting at 9), and ended by a line feed. Null: nothing.
void dbs_print_trace(const char* text);

// ---- memory and text functions ----
// Zero-filled memory, or null (DBE_NOMEM; size 0 gives null without error).
void* dbs_alloc(size_t size);
// A copy made with dbs_alloc (DBE_INVARG for null).
char* dbs_strdup(const char* text);
char* dbs_upper(char* text);  // in place; returns text
char* dbs_rtrim(char* text);  // trailing white space removed in place
char* dbs_ltrim(char* text);  // leading white space removed in place (the text moves to its start)
char* dbs_trim(char* text);
// Appends as much of text as fits a buffer of `size` bytes and keeps it NUL-terminated. 0, or -1
// when the text was cut (or an argument is bad); the error record is left alone.
int dbs_strncat(char* buf, const char* text, size_t size);

// An identifier that may be spliced into SQL: letters, digits, '_', '$', '#', 1 to 30 characters,
// not starting with a digit. 1 / 0.
int dbs_is_identifier(const char* name);
constexpr int DBS_NAME_MAX = 30;
// 0 when name is an identifier, else -1 with DBE_INVARG and the text of DBE_BAD_NAME (name).
int dbs_check_name(const char* name);
// The same for a list of identifiers separated by ',' (blanks around the items allowed).
int dbs_check_name_list(const char* list);

// ---- builders ----
// "(?,?,...,?)" with n marks; DBE_INVARG for n below 1, DBE_Q2LONG when it does not fit.
int dbs_build_params(int n, char* out, size_t size);
// "REGISTER FOR LOG " table " " columns.
int dbs_build_register(const char* table, const char* cols, char* out, size_t size);
// "INSERT" (insert not 0) or "LOG", " INTO " table " (" columns ") VALUES " and n marks.
int dbs_build_insert(const char* table, const char* cols, int n, int insert, char* out, size_t size);
