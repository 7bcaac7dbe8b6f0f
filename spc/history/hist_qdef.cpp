// Query definitions and the thread queries: the rows of one thread (a calculation instance and
// the like) over a range of another field, selected in order or deleted.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spcutil.h"

using namespace hist;

namespace {
// Fills query definitions and runs them as range queries on one thread of a table. The setters
// zero the definition first, or allocate one when given null, so qdef_set_flags has to come after
// them or its flags are lost. thrd_fetch and thrd_delete check the field numbers, take the
// statement from thread_stmt, prepare it if closed, bind, execute, and then commit and close as
// the flags ask. thrd_fetch_last builds such a query for the single id that btbl_read_sid returns.
QDEF* fresh(QDEF* q)
{
  if (!q)
    return qdef_new();
  std::memset(q, 0, sizeof *q);
  return q;
}

// Must pass before the field numbers index the definition. Using one field as both thread and
// range is refused.
bool fields_ok(const BTBL* b, const QDEF* q)
{
  int n = b->def->nfields;
  return q->thread_fid >= 0 && q->thread_fid < n && q->range_fid >= 0 && q->range_fid < n &&
         q->thread_fid != q->range_fid;
}

// The variant: the field pair and the direction.
int thread_variant(const QDEF* q) { return (q->thread_fid * 256 + q->range_fid) * 2 + ((q->flags & QDEF_DESC) ? 1 : 0); }

const char* fname(const BTBL* b, int i) { return b->def->fields[i].name; }

// The statement of a thread query, built once per identity.
DBS_CURSOR* thread_stmt(DBS_SESSION* s, BTBL* b, const QDEF* q, bool select)
{
  const char* op = select ? &OP_THRD_SELECT : &OP_THRD_DELETE;
  // Thread field 0 with range field 1 gives 2 ascending and 3 descending. Variants stay distinct
  // while field numbers are below 256.
  int v = thread_variant(q);
  DBS_CURSOR* c = find(s, op, v, b);
  if (c)
    return c;
  char* sql = dbs_sql_buffer();
  const char* t = fname(b, q->thread_fid);
  const char* r = fname(b, q->range_fid);
  if (select) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_db(9005, b->name);
      return nullptr;
    }
    std::snprintf(sql, DBS_SQL_SIZE, "SELECT %s FROM %s WHERE (%s = ?) AND (%s >= ?) AND (%s <= ?) ORDER BY %s,%s%s",
                  cols, b->name, t, r, r, t, r, (q->flags & QDEF_DESC) ? " DESC" : "");
  } else {
    std::snprintf(sql, DBS_SQL_SIZE, "DELETE FROM %s WHERE (%s = ?) AND (%s >= ?) AND (%s <= ?)", b->name, t, r, r);
  }
  // The range field stands twice, once for each bound, in the order of the question marks and of
  // put_thread.
  int cols[3] = {q->thread_fid, q->range_fid, q->range_fid};
  HS_DA* p = params(b->hsdata, 3, cols);
  if (!p) {
    msg_mem("THRD HSDA");
    return nullptr;
  }
  // A select delivers into the table's row buffer; a delete has no result columns and gets none.
  c = select ? dbc_new_cursor(sql, b->hsdata, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_READER)
             : dbc_new_cursor(sql, nullptr, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_WRITER);
  if (!c) {
    dbs_free_cols(p, 1);
    msg_mem("THRD HSDA");
    return nullptr;
  }
  // On failure add has freed the statement along with the parameter buffer it owns.
  if (add(s, c, op, v, b) != 0)
    return nullptr;
  return c;
}

void put_thread(DBS_CURSOR* c, const QDEF* q)
{
  dbs_put_double(c->bind, 0, 0, q->thread_val);
  dbs_put_double(c->bind, 1, 0, q->low);
  dbs_put_double(c->bind, 2, 0, q->high);
}
}  // namespace

QDEF* qdef_new()
{
  QDEF* q = static_cast<QDEF*>(spc_zalloc(sizeof(QDEF)));
  if (!q)
    msg_mem(spc_msg_text(16518));
  return q;
}

QDEF* qdef_set(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int16_t seq, int16_t range_fid, double low,
               double high)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->spc_id = spc_id, q->sub_id = sub_id, q->dorc_id = dorc_id, q->seq = seq;
  q->range_fid = range_fid, q->low = low, q->high = high;
  return q;
}

// Leaves the thread and range fields at 0; they have to be set before the query runs, as
// note_thread does.
QDEF* qdef_set_inst_range(QDEF* q, int32_t inst, int32_t low, int32_t high)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->inst_id = inst, q->low = low, q->high = high;
  return q;
}

QDEF* qdef_set_ids(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->spc_id = spc_id, q->sub_id = sub_id, q->calc_id = calc_id, q->dorc_id = dorc_id;
  return q;
}

QDEF* qdef_set_loc(QDEF* q, int16_t loc_id, int16_t sub_id, int16_t status)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->loc_id = loc_id, q->sub_id = sub_id, q->status = status;
  return q;
}

QDEF* qdef_set_ids_range(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int16_t seq, int32_t low,
                         int32_t high)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->spc_id = spc_id, q->sub_id = sub_id, q->dorc_id = dorc_id, q->seq = seq, q->low = low, q->high = high;
  return q;
}

QDEF* qdef_set_thread(QDEF* q, int16_t thread_fid, int16_t range_fid, double value, double low, double high)
{
  if (!(q = fresh(q)))
    return nullptr;
  q->thread_fid = thread_fid, q->range_fid = range_fid, q->thread_val = value, q->low = low, q->high = high;
  return q;
}

QDEF* qdef_set_text_range(QDEF* q, const char* key, int32_t low, int32_t high)
{
  if (!(q = fresh(q)))
    return nullptr;
  // Only the pointer is stored, so the text must outlive the query.
  q->key_text = key, q->low = low, q->high = high;
  return q;
}

// Replaces the flags instead of adding to them, and drops QDEF_KEEP when cursors are not kept.
// Null is passed through, so a failed allocation in a setter stays visible.
QDEF* qdef_set_flags(QDEF* q, uint16_t flags)
{
  if (!q)
    return nullptr;
  q->flags = spc_keep_cursors ? flags : uint16_t(flags & ~QDEF_KEEP);
  return q;
}

void qdef_free(QDEF* q) { std::free(q); }

// Returns the rows delivered, or -1. The same rec is handed down for the whole loop, so a handler
// that needs earlier rows must copy them.
int thrd_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, DA2REC fn, void* rec, SPC_FH fh, void* udata)
{
  if (!s || !b || !q || !fn || !rec) {
    msg_null("DBS || BTBL || QDEF || DA2REC");
    return -1;
  }
  if (!fields_ok(b, q)) {
    spc_msg_fmt(15022, {"thread_fid || range_fid"});
    return -1;
  }
  DBS_CURSOR* c = thread_stmt(s, b, q, true);
  if (!c)
    return -1;
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  put_thread(c, q);
  // Starts as a failure, so an execute that fails needs no branch of its own.
  int rows = -1;
  if (dbc_execute_cursor(c, 0) == 0)
    rows = loop_direct(c, fn, rec, fh, udata, q->max_rows);
  // Commits only after a good loop; a failed commit turns the count into -1.
  if (rows >= 0 && (q->flags & QDEF_COMMIT) && dbc_commit_cursor(c, 0) != 0)
    rows = -1;
  // A handler failure arrives as -2 and gets no database message, though the caller sees -1 for it
  // as well.
  if (rows == -1)
    msg_db(9005, b->name);
  after_use(c, q->flags);
  return rows < 0 ? -1 : rows;
}

int thrd_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || BTBL || QDEF");
    return -1;
  }
  if (!fields_ok(b, q)) {
    spc_msg_fmt(15022, {"thread_fid || range_fid"});
    return -1;
  }
  DBS_CURSOR* c = thread_stmt(s, b, q, false);
  if (!c)
    return -1;
  int r = ready(c);
  if (r == 0) {
    put_thread(c, q);
    r = dbc_execute_cursor(c, 0);
    // An execute error with code -8 is not treated as a failure: the result goes back to 0.
    if (r != 0 && dbs_get_errcode() == -8)
      r = 0;
  }
  if (q->flags & QDEF_COMMIT) {
    if (dbc_commit_cursor(c, 0) != 0)
      r = -1;
  }
  if (r != 0)
    msg_db(9012, b->name);
  after_use(c, q->flags);
  return r == 0 ? 0 : -1;
}

// Returns the id of the row read into rec, not a count; 0 means nothing was found and a negative
// value is a failure.
int32_t thrd_fetch_last(DBS_SESSION* s, BTBL* b, int16_t thread_fid, int16_t range_fid, int32_t value, DA2REC fn,
                        void* rec)
{
  if (!s || !b || !fn || !rec) {
    msg_null("DBS || BTBL || DA2REC || VOID");
    return -1;
  }
  int32_t sid = btbl_read_sid(s, b, value);
  // Without a positive id there is nothing to fetch, and the value goes back as it is.
  if (sid <= 0)
    return sid;
  QDEF q;
  // The id is both bounds: an id of 57 selects the range 57 to 57 within the thread.
  qdef_set_thread(&q, thread_fid, range_fid, value, sid, sid);
  qdef_set_flags(&q, QDEF_COMMIT | QDEF_KEEP);
  q.max_rows = 1;
  int r = thrd_fetch(s, b, &q, fn, rec, nullptr, nullptr);
  return r < 1 ? r : sid;
}
