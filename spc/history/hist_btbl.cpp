// Table bindings: a history table's name, its definition and its row buffer; opening (checking or
// creating) the table, inserting one row, registration for the log, deleting all rows, the
// per-thread serial ids, and the statement identities that every history module uses.
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spcutil.h"

namespace hist {

// Only the addresses of these objects matter, as the first part of a statement's key; the value 0
// carries no meaning. A new kind of statement needs an object of its own here.
const char OP_INSERT = 0, OP_REGISTER = 0, OP_THRD_SELECT = 0, OP_THRD_DELETE = 0, OP_APST_SELECT = 0,
           OP_TRAN_SELECT = 0, OP_TRAN_UPDATE = 0, OP_NOTE_UPDATE = 0,
           OP_APST_UPDATE = 0, OP_AUX_SELECT = 0, OP_AUX_UPDATE = 0, OP_CATR_SELECT = 0,
           OP_CATR_UPDATE = 0, OP_CAIN_SELECT = 0, OP_CAIN_UPDATE = 0, OP_SMP5_SELECT = 0,
           OP_SMP5_DELETE = 0, OP_SUB5_SELECT = 0, OP_SUB5_DELETE = 0, OP_EXCA_SELECT = 0;

// The variant travels as the second key; it is offset by one so that no variant is a null key.
static void* variant_key(int v) { return reinterpret_cast<void*>(intptr_t(v) + 1); }

// A cached statement is identified by operation, variant and binding address together; null means
// that the caller has to build it and register it with add.
DBS_CURSOR* find(DBS_SESSION* s, const char* op, int variant, BTBL* b)
{
  return dbs_find_cursor(s, op, variant_key(variant), b);
}

// Registers a new statement under the key that find looks for. On failure the statement is gone in
// either case, so callers just return and must not free it.
int add(DBS_SESSION* s, DBS_CURSOR* c, const char* op, int variant, BTBL* b)
{
  c->key = const_cast<char*>(op);
  c->key2 = variant_key(variant);
  c->namekey = b;
  if (dbs_add_cursor(s, c) != 0) {
    msg_db(9014, b->name);
    // A duplicate is freed by the library already.
    if (dbs_get_errcode() != DBE_DUP_CSR)
      dbc_free_cursor(c);
    return -1;
  }
  return 0;
}

void msg_null(const char* what) { spc_msg_fmt(16515, {what}); }
void msg_mem(const char* what) { spc_msg_fmt(5442, {what}); }
// Takes the library's current error text, so call it before anything else that could replace that
// text.
void msg_db(int n, const char* table) { spc_msg_fmt(n, {table, dbs_get_errtext()}); }
void msg_plain(int n) { spc_msg_fmt(n); }

// Makes a one-row parameter buffer whose columns are modelled on the chosen columns of the row
// buffer. A column may be listed twice, as autr_fetch does for its range. The caller owns the
// result until a statement takes it over.
HS_DA* params(const HS_DA* rowbuf, int n, const int* cols)
{
  HS_DA* p = dbs_new_cols(n);
  if (!p)
    return nullptr;
  for (int i = 0; i < n; i++)
    dbs_share_col(p, i, rowbuf, cols[i]);
  if (dbs_alloc_rows(p, 1) != 0) {
    dbs_free_cols(p, 1);
    return nullptr;
  }
  return p;
}

namespace {
struct RowCtx {
  DA2REC fn;
  void* rec;
};
// Adapts the library's row callback, which passes one user pointer, to a converter that expects
// the record first.
int to_record(void* user, HS_DA* fetch, int row)
{
  RowCtx* x = static_cast<RowCtx*>(user);
  return x->fn(x->rec, fetch, row);
}
}  // namespace

// Fetches from an executed statement until the rows end, max is reached or the handler stops it.
// Returns the row count, -1 when a fetch fails and -2 when the handler returns -1. A row on which
// the handler returns 1 is counted; a max of 0 or less sets no limit.
int loop_direct(DBS_CURSOR* c, DA2REC fn, void* rec, SPC_FH fh, void* udata, int max)
{
  RowCtx x{fn, rec};
  int rows = 0;
  for (;;) {
    // Tested before the fetch, so that no row beyond the limit is read and lost.
    if (max > 0 && rows >= max)
      return rows;
    int r = dbc_fetch_row(c, to_record, &x);
    if (r == DBC_NOROWS)
      return rows;
    if (r != DBC_ROW)
      return -1;
    rows++;
    if (fh) {
      int h = fh(rec, udata);
      if (h == 1)
        return rows;
      if (h == -1)
        return -2;
    }
  }
}

}  // namespace hist

using namespace hist;

// Creates the binding and its row buffer but does not touch the database. The definition is
// borrowed and must outlive the binding.
BTBL* btbl_new(const char* name, DBS_TBLDEF* def, int16_t rows)
{
  if (!name || !def) {
    msg_null("TBLNAME || DBT");
    return nullptr;
  }
  size_t len = std::strlen(name);
  // One block holds the struct and, right behind it, the name with its terminator; freeing the
  // binding therefore frees the name, which must not be freed or replaced separately.
  BTBL* b = static_cast<BTBL*>(spc_zalloc(sizeof(BTBL) + len + 1));
  if (!b) {
    msg_mem("BTBL");
    return nullptr;
  }
  b->name = reinterpret_cast<char*>(b + 1);
  std::memcpy(b->name, name, len + 1);
  b->def = def;
  // The number of rows is also the batch size of btbl_write_rows; 0 or less selects 100.
  b->rows = uint16_t(rows <= 0 ? 100 : rows);
  b->hsdata = dbs_tbldef_cols(def, -1, b->rows, def->nfields, nullptr);
  if (!b->hsdata) {
    msg_mem("BTBL HSDATA");
    std::free(b);
    return nullptr;
  }
  return b;
}

// Frees the row buffer and the binding, but neither the definition nor cached statements.
// Statements are keyed by the binding and use its row buffer, so btbl_close_cursors belongs before
// this call.
void btbl_free(BTBL* b)
{
  if (!b)
    return;
  dbs_free_cols(b->hsdata, 1);
  std::free(b);
}

// Checks the table against the definition and creates it when it does not exist. Any other result
// of the check is a failure: an existing table that differs is not altered.
int btbl_open(DBS_SESSION* s, BTBL* b)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  int r = dbs_check_table(s, b->def, b->name, 1);
  if (r == 0)
    return 0;
  if (r == DBS_NOTABLE) {
    if (dbs_create_table(s, b->def, b->name) == 0) {
      r = dbs_commit(s, 0, 0);
    } else if (dbs_get_errcode() == -20) {
      // Another task created it between the check and the create.
      r = dbs_check_table(s, b->def, b->name, 1) == 0 ? 0 : -1;
    } else {
      r = -1;
    }
  } else {
    r = -1;
  }
  if (r != 0)
    msg_errtext();
  return r;
}

int btbl_close_cursors(DBS_SESSION* s, BTBL* b)
{
  if (!s || !b) {
    msg_null("DBS || BTBL ");
    return -1;
  }
  if (dbs_close_cursors(s, b, nullptr, 1) != 0) {
    msg_db(9007, b->name);
    return -1;
  }
  return 0;
}

int btbl_write(DBS_SESSION* s, BTBL* b, int32_t mode, void* udata, REC2DA fn)
{
  return btbl_write_rows(s, b, mode, udata, 0, 1, fn);
}

// Converts and inserts n records that lie size bytes apart. Without a converter the rows are taken
// from the row buffer as they stand. It does not commit; if a later batch fails, earlier ones have
// already been executed.
int btbl_write_rows(DBS_SESSION* s, BTBL* b, int32_t mode, void* recs, size_t size, int n, REC2DA fn)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  // Any mode other than 0 uses the same statement, so only two insert texts exist per table.
  int variant = mode == 0 ? 0 : 1;
  DBS_CURSOR* c = find(s, &OP_INSERT, variant, b);
  if (!c) {
    char* sql = dbs_sql_buffer();
    if (dbs_build_insert_cols(b->hsdata, b->name, variant, sql, DBS_SQL_SIZE) != 0) {
      msg_db(9002, b->name);
      return -1;
    }
    // The row buffer itself is the parameter buffer and no ownership flag is set, so converted
    // rows are sent without a copy and the buffer stays with the binding.
    c = dbc_new_cursor(sql, nullptr, b->hsdata, 0, DBS_WRITER);
    if (!c) {
      msg_db(9002, b->name);
      return -1;
    }
    if (add(s, c, &OP_INSERT, variant, b) != 0)
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  // As many records a request as the row buffer holds. A record that cannot be converted is not
  // sent, nor are the ones after it: its row would still hold an earlier write.
  const int per = b->rows > 0 ? b->rows : 1;
  int r = 0;
  for (int done = 0; done < n && r == 0;) {
    // With a buffer of 100 rows, 250 records go out as 100, 100 and 50.
    const int k = n - done < per ? n - done : per;
    for (int i = 0; i < k; i++)
      if (fn && fn(b->hsdata, i, static_cast<char*>(recs) + size_t(done + i) * size) != 0)
        return -1;
    if (dbc_execute_rows(c, k, 0) != 0) {
      msg_db(9003, b->name);
      r = -1;
    }
    done += k;
  }
  if (!spc_keep_cursors)
    dbc_close_cursor(c, 1);
  return r;
}

namespace {
// The registration count lives in the statement's extra word.
intptr_t reg_count(const DBS_CURSOR* c) { return reinterpret_cast<intptr_t>(c->extra); }
// The word holds a plain number cast to a pointer; it must not be dereferenced.
void set_count(DBS_CURSOR* c, intptr_t n) { c->extra = reinterpret_cast<void*>(n); }
}  // namespace

// Executes the registration statement, building it the first time, and counts the call. Each
// successful call needs its own btbl_unregister.
int btbl_register(DBS_SESSION* s, BTBL* b)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_REGISTER, 0, b);
  if (!c) {
    char* sql = dbs_sql_buffer();
    if (dbs_build_register_cols(b->hsdata, b->name, sql, DBS_SQL_SIZE) != 0 ||
        !(c = dbc_new_cursor(sql, b->hsdata, nullptr, 0, DBS_READER))) {
      msg_db(9008, b->name);
      return -1;
    }
    if (add(s, c, &OP_REGISTER, 0, b) != 0)
      return -1;
    set_count(c, 0);
  }
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  if (dbc_execute_cursor(c, 0) != 0) {
    msg_db(9010, b->name);
    return -1;
  }
  // Counted only after the execution succeeded, so a failed call needs no unregistering.
  set_count(c, reg_count(c) + 1);
  return 0;
}

// Fetches the next row of the registration, which must have been opened by btbl_register;
// otherwise message 9009 is reported. Other results of the fetch, such as the end of the rows, go
// back to the caller unchanged.
int btbl_fetch_row(DBS_SESSION* s, BTBL* b, void* rec, DA2REC fn)
{
  if (!s || !b || !rec || !fn) {
    msg_null("DBS || BTBL || REC || DA2REC");
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_REGISTER, 0, b);
  if (!c || c->state == DBC_CLOSED) {
    spc_msg_fmt(9009, {b->name});
    return -1;
  }
  struct Ctx {
    DA2REC fn;
    void* rec;
  } x{fn, rec};
  int r = dbc_fetch_row(c, [](void* u, HS_DA* da, int row) {
    Ctx* p = static_cast<Ctx*>(u);
    return p->fn(p->rec, da, row);
  }, &x);
  if (r == -1)
    msg_db(9005, b->name);
  return r;
}

// Gives back one registration, and the last one closes and frees the statement. After two
// registrations the count is 2: the first call lowers it to 1, the second ends it. With nothing
// registered the call succeeds and does nothing.
int btbl_unregister(DBS_SESSION* s, BTBL* b)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_REGISTER, 0, b);
  if (!c)
    return 0;
  // A statement already closed has no registration left to count down, so the count restarts at
  // zero for the next btbl_register.
  if (c->state == DBC_CLOSED) {
    set_count(c, 0);
    return 0;
  }
  if (reg_count(c) < 2) {
    int r = 0;
    if (dbc_close_cursor(c, 0) != 0) {
      msg_db(9007, b->name);
      r = -1;
    }
    c->extra = nullptr;
    dbc_free_cursor(c);
    return r;
  }
  set_count(c, reg_count(c) - 1);
  return 0;
}

int btbl_delete_all(DBS_SESSION* s, BTBL* b)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  std::string sql = std::string("DELETE FROM ") + b->name;
  int r = dbs_exec_now(s, sql.c_str(), 0, 0);
  // An empty table gives code -8, no row affected, which is the state wanted here.
  if (r != 0 && dbs_get_errcode() == -8)
    return 0;
  if (r == 0 && dbs_server_kind(s) == 3)
    r = dbs_pack_table(s, b->name);
  if (r != 0) {
    msg_db(9011, b->name);
    return -1;
  }
  return 0;
}

// Names the number sequence of one id within this table. The result lies in a static buffer that
// the next call overwrites, so use or copy it at once.
const char* btbl_sid_key(BTBL* b, int32_t id)
{
  static char key[65];
  if (!b) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"TBLNAME"}), SPC_SEV_CODE);
    return nullptr;
  }
  return spc_sid_key(b->name, 1, &id, key, 64);
}

// Takes the next number of the sequence, whereas btbl_read_sid goes through the reading call on
// the same key.
int32_t btbl_next_sid(DBS_SESSION* s, BTBL* b, int32_t id)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  return spc_sid_next(s, btbl_sid_key(b, id));
}

int32_t btbl_read_sid(DBS_SESSION* s, BTBL* b, int32_t id)
{
  if (!s || !b) {
    msg_null("DBS || BTBL");
    return -1;
  }
  return spc_sid_read(s, btbl_sid_key(b, id));
}
