// The tables of an external SPC database: its sample tables (SMP5) and subgroup tables (SUB5),
// selected and deleted over an id range of one subgroup name, and the cause-code lookup of a code
// of a class in CAUSE_CODE. Values are always bound as parameters.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "hist_internal.h"

using namespace hist;

namespace {

// Reads and deletes rows of two table layouts through one implementation, ext_fetch and
// ext_delete, with a Layout constant supplying what differs. An operation looks for a statement
// registered with the session, builds and registers one when there is none, then binds the two id
// bounds and the name and runs it. Fetched rows pass through row_handler, which converts them by a
// slot table and gives the record to the caller's handler. Column position ties the field arrays,
// slot tables and index constants together, so they must change together. exca_find takes the same
// path but reads a single row.
constexpr int16_t SI = DBS_FT_SMALLINT, FL = DBS_FT_FLOAT, CH = DBS_FT_CHAR, IN = DBS_FT_INT;
DBS_FIELD f(int16_t type, const char* name, int16_t length = 0) { return DBS_FIELD{type, length, name, 0}; }

// The position here is the column number that SMP5_SLOTS and the index constants rely on: NAME
// sits at 1 and ID at 11, as SMP5_NAME and SMP5_ID say. A field added in the middle shifts all
// that follow.
DBS_FIELD smp5_f[] = {f(CH, "RDATE", 20), f(CH, "NAME", 42),    f(FL, "VAL"),         f(CH, "AUX1", 18),
                      f(CH, "AUX2", 18),  f(CH, "AUX3", 18),    f(CH, "MODFLG", 2),   f(CH, "VLDFLG", 2),
                      f(SI, "INSPNUM"),   f(SI, "ATTRCNT"),     f(CH, "ATTR", 21),    f(IN, "ID"),
                      f(CH, "USERNAME", 16)};
// Same rule as for the sample fields: NAME is column 1, ID column 9, and the 28 entries line up
// one to one with SUB5_SLOTS.
DBS_FIELD sub5_f[] = {f(CH, "RDATE", 20), f(CH, "NAME", 42),  f(SI, "CALTYPE"),  f(CH, "MODFLG", 2),
                      f(CH, "VLDFLG", 2), f(CH, "AUX1", 18),  f(CH, "AUX2", 18), f(CH, "AUX3", 18),
                      f(FL, "CALVAL"),    f(IN, "ID"),        f(FL, "UCL"),      f(FL, "LCL"),
                      f(FL, "USP"),       f(FL, "LSP"),       f(FL, "UCNTR"),    f(FL, "LCNTR"),
                      f(FL, "OFFSET"),    f(FL, "NORM"),      f(FL, "LAMDA"),    f(IN, "ALARM"),
                      f(CH, "CAUSE", 11), f(CH, "ATTR", 21),  f(IN, "BEGIN_ID"), f(IN, "END_ID"),
                      f(SI, "SUBSIZE"),   f(CH, "USERNAME", 16), f(CH, "LINE", 4), f(IN, "RULEVIO")};
constexpr int SMP5_NAME = 1, SMP5_ID = 11, SUB5_NAME = 1, SUB5_ID = 9, SUB5_LINE = 26;

// Where each column of a row goes in the record.
enum Kind { K_TEXT, K_DBL, K_I16, K_I32, K_RAW4 };
// A slot carries no column number; its index in the slot array is the column that fill reads.
struct Slot {
  Kind kind;
  size_t offset;
  // Only K_TEXT uses this. The other kinds copy a fixed 8, 2 or 4 bytes, so their slots must name
  // a member of exactly that width.
  size_t size;  // text fields: the buffer with its terminator
};
#define T(r, m) Slot{K_TEXT, offsetof(r, m), sizeof(r::m)}
#define D(r, m) Slot{K_DBL, offsetof(r, m), 8}
#define S(r, m) Slot{K_I16, offsetof(r, m), 2}
#define I(r, m) Slot{K_I32, offsetof(r, m), 4}
const Slot SMP5_SLOTS[13] = {T(SMP5_REC, rdate),  T(SMP5_REC, name),   D(SMP5_REC, val),     T(SMP5_REC, aux1),
                             T(SMP5_REC, aux2),   T(SMP5_REC, aux3),   T(SMP5_REC, modflg),  T(SMP5_REC, vldflg),
                             S(SMP5_REC, inspnum), S(SMP5_REC, attrcnt), T(SMP5_REC, attr), I(SMP5_REC, id),
                             T(SMP5_REC, username)};
// LINE is the one column taken as raw bytes: its four bytes fill the member completely and leave
// no room for a terminator.
const Slot SUB5_SLOTS[28] = {
    T(SUB5_REC, rdate), T(SUB5_REC, name),     S(SUB5_REC, caltype),
    T(SUB5_REC, modflg), T(SUB5_REC, vldflg),  T(SUB5_REC, aux1),   T(SUB5_REC, aux2),    T(SUB5_REC, aux3),
    D(SUB5_REC, calval), I(SUB5_REC, id),      D(SUB5_REC, ucl),    D(SUB5_REC, lcl),     D(SUB5_REC, usp),
    D(SUB5_REC, lsp),   D(SUB5_REC, ucntr),    D(SUB5_REC, lcntr),  D(SUB5_REC, offset),  D(SUB5_REC, norm),
    D(SUB5_REC, lamda), I(SUB5_REC, alarm),    T(SUB5_REC, cause),  T(SUB5_REC, attr),    I(SUB5_REC, begin_id),
    I(SUB5_REC, end_id), S(SUB5_REC, subsize), T(SUB5_REC, username), Slot{K_RAW4, offsetof(SUB5_REC, line), 4},
    I(SUB5_REC, rulevio)};
const Slot EXCA_SLOTS[4] = {T(EXCA_REC, class_name), T(EXCA_REC, code_name), T(EXCA_REC, code_desc),
                            S(EXCA_REC, assignable)};
#undef T
#undef D
#undef S
#undef I

// Copies the first n columns of one row into rec. Numbers are written with memcpy, so a member's
// offset need not be aligned for its type.
void fill(void* rec, const HS_DA* da, int row, const Slot* slots, int n)
{
  char* base = static_cast<char*>(rec);
  for (int i = 0; i < n; i++) {
    char* p = base + slots[i].offset;
    switch (slots[i].kind) {
      case K_TEXT:
        // Clearing first leaves zeros behind a short text, and the forced last byte keeps the
        // member a valid string even when the column fills the buffer.
        std::memset(p, 0, slots[i].size);
        dbs_get_text(da, i, row, p, int(slots[i].size));
        p[slots[i].size - 1] = '\0';
        break;
      case K_DBL: {
        double v = dbs_get_double(da, i, row);
        std::memcpy(p, &v, 8);
        break;
      }
      case K_I16: {
        // Integer columns are read as double too. A double holds each 32-bit integer exactly, so
        // narrowing loses nothing while the value fits the member.
        int16_t v = int16_t(dbs_get_double(da, i, row));
        std::memcpy(p, &v, 2);
        break;
      }
      case K_I32: {
        int32_t v = int32_t(dbs_get_double(da, i, row));
        std::memcpy(p, &v, 4);
        break;
      }
      case K_RAW4:
        // Cleared first so that all four bytes are defined even if fewer are delivered.
        std::memset(p, 0, 4);
        dbs_get_raw(da, i, row, p, 4);
        break;
    }
  }
}

// What tells the two external layouts apart.
struct Layout {
  const char* mod;   // "SMP5" / "SUB5"
  const char* fetch_name;
  const char* select_op;
  const char* delete_op;
  // Column indexes that serve twice: they give the names in the WHERE clause and the types of the
  // bound parameters.
  int id_fid, name_fid;
  DA2REC conv;
  size_t rec_size;
};

// The state of one fetch, handed to the row handler.
struct DSQLREC {
  void* udata;
  SPC_FH fh;
  // Separates a handler's failure from a stop it asked for; row_handler returns 1 in both cases,
  // so dbc_fetch_all alone cannot tell them apart.
  int32_t failed;
  DA2REC conv;
  size_t rec_size;
};

// Called by dbc_fetch_all for a fetched row; 0 goes on, 1 stops the loop. The record lives on this
// function's stack, so a caller's handler must copy whatever it wants to keep.
int row_handler(void* user, HS_DA* da, int row)
{
  DSQLREC* x = static_cast<DSQLREC*>(user);
  if (!x || !da) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || DSQLREC"}), SPC_SEV_CODE);
    return 1;
  }
  // Without a handler the rows are only counted, and the conversion is skipped.
  if (!x->fh)
    return 0;
  // Large enough for either record.
  alignas(8) char rec[sizeof(SUB5_REC) > sizeof(SMP5_REC) ? sizeof(SUB5_REC) : sizeof(SMP5_REC)];
  // Gives padding bytes and members without a slot a defined value.
  std::memset(rec, 0, sizeof rec);
  x->conv(rec, da, row);
  int h = x->fh(rec, x->udata);
  if (h == 0)
    return 0;
  // A handler result of 1 ends the fetch early as a success; any other nonzero value, such as 2 or
  // -1, ends it and makes ext_fetch return -1.
  if (h != 1)
    x->failed = 1;
  return 1;
}

const char* fname(const BTBL* b, int i) { return b->def->fields[i].name; }

// A subgroup name that fits the NAME column; a longer one would be cut and match another name.
bool key_ok(const BTBL* b, const QDEF* q, int name_fid)
{
  // With a NAME column of length 42, a name of 42 bytes passes and one of 43 is refused. Null and
  // empty names are refused too, so neither a select nor a delete runs without a name.
  return q->key_text && q->key_text[0] && std::strlen(q->key_text) <= size_t(b->def->fields[name_fid].length);
}

// Returns the number of rows, or -1 after an error or a failed handler. Both bounds are inclusive:
// low 5 and high 7 select the ids 5, 6 and 7.
int ext_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata, const Layout& l)
{
  if (!s || !b || !q) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {std::string("DBS || ") + l.mod + " || QDEF"}), SPC_SEV_CODE);
    return -1;
  }
  if (!key_ok(b, q, l.name_fid)) {
    spc_report(nullptr, nullptr, spc_msg_fmt(12520, {l.fetch_name}), SPC_SEV_CODE);
    return -1;
  }
  bool desc = (q->flags & QDEF_DESC) != 0;
  // The direction is part of the SQL text, so each direction needs an identity of its own; with a
  // shared one, a descending fetch could get the ascending statement.
  int variant = desc ? 16 : 0;
  DBS_CURSOR* c = find(s, l.select_op, variant, b);
  if (!c) {
    char* cols = dbs_work()->text;
    // The select list comes from the row buffer's own columns, so the result column i is the
    // column i that the slot tables expect.
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_errtext();
      return -1;
    }
    const char* id = fname(b, l.id_fid);
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name + " WHERE (" + id + " >= ?) AND (" + id +
                      " <= ?) AND (" + fname(b, l.name_fid) + " = ?) ORDER BY " + id + (desc ? " DESC" : "");
    // One entry per question mark, in the same order. The id column stands twice because both
    // bounds take its type.
    const int pc[3] = {l.id_fid, l.id_fid, l.name_fid};
    HS_DA* p = params(b->hsdata, 3, pc);
    if (!p) {
      msg_errtext();
      return -1;
    }
    // The cursor takes over the parameter buffer but not the row buffer, which stays with the
    // binding. Only when no cursor was made does the parameter buffer have to be freed here.
    c = dbc_new_cursor(sql.c_str(), b->hsdata, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_READER);
    if (!c) {
      dbs_free_cols(p, 1);
      spc_report(nullptr, nullptr, spc_msg_fmt(9002, {b->name, dbs_get_errtext()}), SPC_SEV_CODE);
      return -1;
    }
    // A failed add has already freed the statement, so c must not be touched afterwards.
    if (add(s, c, l.select_op, variant, b) != 0)
      return -1;
  }
  // Bound on each call, because a statement found again still carries the values of its previous
  // run.
  dbs_put_double(c->bind, 0, 0, q->low);
  dbs_put_double(c->bind, 1, 0, q->high);
  dbs_put_text(c->bind, 2, 0, q->key_text);
  DSQLREC x{udata, fh, 0, l.conv, l.rec_size};
  // Only the commit and keep bits are passed to the library; the direction flag has done its work
  // in the SQL text.
  int rows = dbc_fetch_all(c, row_handler, &x, q->flags & (DBC_RUN_COMMIT | DBC_RUN_KEEP), q->max_rows);
  if (rows < 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(9005, {b->name, dbs_get_errtext()}), SPC_SEV_CODE);
    return -1;
  }
  // A failing handler is no database error, so rows is not negative here and the flag has to turn
  // the result into -1.
  return x.failed ? -1 : rows;
}

// Deletes over the same inclusive id range as ext_fetch and returns 0 or -1, not a number of rows.
// One variant is enough, since a delete has no direction.
int ext_delete(DBS_SESSION* s, BTBL* b, QDEF* q, const Layout& l)
{
  if (!s || !b || !q) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"DBS || BTBL || QDEF"}), SPC_SEV_CODE);
    return -1;
  }
  if (!key_ok(b, q, l.name_fid)) {
    spc_report(nullptr, nullptr, spc_msg_fmt(12520, {"sub_name"}), SPC_SEV_CODE);
    return -1;
  }
  DBS_CURSOR* c = find(s, l.delete_op, 0, b);
  if (!c) {
    const char* id = fname(b, l.id_fid);
    std::string sql = std::string("DELETE FROM ") + b->name + " WHERE (" + id + " >= ?) AND (" + id + " <= ?) AND (" +
                      fname(b, l.name_fid) + " = ?)";
    c = dbs_open_cursor(s, sql.c_str(), DBS_READER, 1);
    if (!c) {
      spc_report(nullptr, nullptr, spc_msg_fmt(9002, {b->name, dbs_get_errtext()}), SPC_SEV_CODE);
      return -1;
    }
    // Re-keyed under its identity: the library added it without one.
    dbs_remove_cursor(c);
    if (add(s, c, l.delete_op, 0, b) != 0)
      return -1;
  }
  // A statement found again may have been closed after its last run. Preparing comes before
  // binding and is skipped when the statement is still open.
  if (ready(c) != 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(9012, {b->name, dbs_get_errtext()}), SPC_SEV_CODE);
    return -1;
  }
  dbs_put_double(c->bind, 0, 0, q->low);
  dbs_put_double(c->bind, 1, 0, q->high);
  dbs_put_text(c->bind, 2, 0, q->key_text);
  if (dbc_run_once(c, q->flags & (DBC_RUN_COMMIT | DBC_RUN_KEEP)) != 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(9012, {b->name, dbs_get_errtext()}), SPC_SEV_CODE);
    return -1;
  }
  return 0;
}

const Layout SMP5{"SMP5", "smp5_fetch", &OP_SMP5_SELECT, &OP_SMP5_DELETE, SMP5_ID, SMP5_NAME, smp5_da2rec,
                  sizeof(SMP5_REC)};
const Layout SUB5{"SUB5", "sub5_fetch", &OP_SUB5_SELECT, &OP_SUB5_DELETE, SUB5_ID, SUB5_NAME, sub5_da2rec,
                  sizeof(SUB5_REC)};

// Returns true when the caller must give up, with the message already reported; the converters
// then return 1 and leave the record untouched.
bool null_da(void* rec, HS_DA* da)
{
  if (rec && da)
    return false;
  spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
  return true;
}

}  // namespace

// The field count is computed from the array, so a new field is counted by itself; only the slot
// table and its literal count need attention.
DBS_TBLDEF spc_smp5_def{int16_t(sizeof smp5_f / sizeof smp5_f[0]), 0, smp5_f, nullptr, 0};
DBS_TBLDEF spc_sub5_def{int16_t(sizeof sub5_f / sizeof sub5_f[0]), 0, sub5_f, nullptr, 0};

int smp5_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata) { return ext_fetch(s, b, q, fh, udata, SMP5); }
int sub5_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata) { return ext_fetch(s, b, q, fh, udata, SUB5); }
int smp5_delete(DBS_SESSION* s, BTBL* b, QDEF* q) { return ext_delete(s, b, q, SMP5); }
int sub5_delete(DBS_SESSION* s, BTBL* b, QDEF* q) { return ext_delete(s, b, q, SUB5); }

int smp5_da2rec(void* rec, HS_DA* da, int row)
{
  if (null_da(rec, da))
    return 1;
  // The count must equal the length of the slot array, since fill has no other limit.
  fill(rec, da, row, SMP5_SLOTS, 13);
  return 0;
}

int sub5_da2rec(void* rec, HS_DA* da, int row)
{
  if (null_da(rec, da))
    return 1;
  fill(rec, da, row, SUB5_SLOTS, 28);
  return 0;
}

int exca_da2rec(void* rec, HS_DA* da, int row)
{
  if (null_da(rec, da))
    return 1;
  fill(rec, da, row, EXCA_SLOTS, 4);
  return 0;
}

// Returns 1 when the code exists, 0 when it does not and -1 on failure. A null rec is allowed and
// turns the call into a pure existence test.
int exca_find(DBS_SESSION* s, BTBL* b, const char* class_name, const char* code_name, EXCA_REC* rec)
{
  if (!s || !b || !class_name || !code_name) {
    msg_null("DBS || EXCA || CLASS || CODE");
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_EXCA_SELECT, 0, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_errtext();
      return -1;
    }
    // Relies on columns 0 and 1 of the binding being the class and the code name, the order
    // EXCA_SLOTS assumes as well.
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name + " WHERE (" + fname(b, 0) + " = ?) AND (" +
                      fname(b, 1) + " = ?)";
    c = dbs_open_cursor(s, sql.c_str(), DBS_READER, 1);
    if (!c) {
      msg_db(9002, b->name);
      return -1;
    }
    dbs_remove_cursor(c);
    if (add(s, c, &OP_EXCA_SELECT, 0, b) != 0)
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  dbs_put_text(c->bind, 0, 0, class_name);
  dbs_put_text(c->bind, 1, 0, code_name);
  if (dbc_execute_cursor(c, 0) != 0) {
    msg_db(9010, b->name);
    return -1;
  }
  struct Found {
    EXCA_REC* rec;
    int rows;
  } found{rec, 0};
  int r = dbc_fetch_row(c, [](void* u, HS_DA* da, int row) {
    Found* x = static_cast<Found*>(u);
    // Set rather than counted, so the function's result can only be 0 or 1.
    x->rows = 1;
    if (x->rec)
      exca_da2rec(x->rec, da, row);
    return 0;
  }, &found);
  // Commit and close come before the result is checked, so a failed fetch does not leave the
  // statement open.
  dbc_commit_cursor(c, 0);
  dbc_close_cursor(c, 1);
  // Finding no row is a normal outcome: found.rows is still 0 and is returned as such.
  if (r != DBC_ROW && r != DBC_NOROWS)
    return -1;
  return found.rows;
}
