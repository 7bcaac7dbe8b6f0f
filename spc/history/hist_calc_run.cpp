// The calculation runs (MEAS_TRAN, INSP_TRAN: consecutive subgroups of one size of an instance)
// and the calculation instances (MEAS_INST, INSP_INST: one per application, subgroup,
// calculation and dimension or characteristic, whose id threads every other calculation table).
#include <cstdio>
#include <cstring>
#include <string>

#include "hist_internal.h"

using namespace hist;

namespace {

// The index is not checked here, so each field number that comes from a caller must be range
// checked before it reaches this function.
const char* fname(const BTBL* b, int i) { return b->def->fields[i].name; }

// Runs the prepared select with the loop into a local record and the caller's handler: rows
// delivered, -1 (9005 for a database failure, no text for a handler failure).
int run_select(DBS_CURSOR* c, BTBL* b, const QDEF* q, DA2REC fn, void* rec, SPC_FH fh, void* udata)
{
  if (ready(c) != 0) {
    msg_db(9005, b->name);
    return -1;
  }
  // Starting at -1 makes a failed execute look like a database failure of the loop. Only exactly
  // -1 gets the 9005 text; a lower result from loop_direct passes silently and is folded into -1
  // at the return.
  int rows = -1;
  if (dbc_execute_cursor(c, 0) == 0)
    rows = loop_direct(c, fn, rec, fh, udata, q->max_rows);
  // The commit comes after the loop, so its failure turns the result into -1 although the handler
  // has already seen the rows.
  if (rows >= 0 && (q->flags & QDEF_COMMIT) && dbc_commit_cursor(c, 0) != 0)
    rows = -1;
  if (rows == -1)
    msg_db(9005, b->name);
  after_use(c, q->flags);
  return rows < 0 ? -1 : rows;
}

// A statement of n parameters typed like the row buffer's columns cols, added under its identity.
DBS_CURSOR* new_stmt(DBS_SESSION* s, BTBL* b, const char* sql, int n, const int* cols, bool select, const char* op,
                     int variant, const char* what)
{
  // Entry i of cols types the i-th question mark of the statement, so cols must follow the order
  // of the placeholders. A column compared twice is listed twice, as CATR_TRAN is in catr_update.
  HS_DA* p = params(b->hsdata, n, cols);
  if (!p) {
    msg_mem(what);
    return nullptr;
  }
  // A select fetches into the table's row buffer, while a write has no fetch side and passes null.
  // The two OWN flags hand the parameter columns over to the cursor.
  DBS_CURSOR* c = select ? dbc_new_cursor(sql, b->hsdata, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_READER)
                         : dbc_new_cursor(sql, nullptr, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_WRITER);
  // Without a cursor nobody has taken over the parameters, so they are freed here; after success
  // they must not be.
  if (!c) {
    dbs_free_cols(p, 1);
    msg_mem(what);
    return nullptr;
  }
  if (add(s, c, op, variant, b) != 0)
    return nullptr;
  return c;
}

// The keys of an instance select present in q (values above 0), as fields and a bit set.
int cain_keys(const QDEF* q, int* fids, double* vals)
{
  // The order of these ids must match the order of the columns from CAIN_SPC on, because the
  // position alone selects the column. With spc_id 3, sub_id 0, calc_id 7 and dorc_id 0, the
  // fields are CAIN_SPC and CAIN_SPC + 2, the values 3 and 7, and the result 2.
  const int16_t v[4] = {q->spc_id, q->sub_id, q->calc_id, q->dorc_id};
  int n = 0;
  for (int i = 0; i < 4; i++)
    if (v[i] > 0) {
      fids[n] = CAIN_SPC + i;
      vals[n++] = v[i];
    }
  return n;
}

}  // namespace

// ---- runs ----

int catr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int16_t upd_fid, double value)
{
  if (!s || !b || !q) {
    msg_null("DBS || CATR || QDEF");
    return -1;
  }
  if (upd_fid < 0 || upd_fid >= b->def->nfields) {
    spc_msg_fmt(15022, {"upd_fid"});
    return -1;
  }
  // A column name cannot be a bound parameter, so each updated column needs its own statement, and
  // upd_fid serves as the variant that tells them apart.
  DBS_CURSOR* c = find(s, &OP_CATR_UPDATE, upd_fid, b);
  if (!c) {
    char* sql = dbs_sql_buffer();
    std::snprintf(sql, DBS_SQL_SIZE, "UPDATE %s SET %s = ? WHERE (%s = ?) AND (%s >= ?) AND (%s <= ?)", b->name,
                  fname(b, upd_fid), fname(b, CATR_INST), fname(b, CATR_TRAN), fname(b, CATR_TRAN));
    const int cols[4] = {upd_fid, CATR_INST, CATR_TRAN, CATR_TRAN};
    if (!(c = new_stmt(s, b, sql, 4, cols, false, &OP_CATR_UPDATE, upd_fid, "CATR HSDA")))
      return -1;
  }
  // r carries the first failure through preparing, executing and committing, so one message and
  // one after_use serve all three. Without QDEF_COMMIT the update is left for the caller to
  // commit.
  int r = ready(c);
  if (r == 0) {
    dbs_put_double(c->bind, 0, 0, value);
    dbs_put_double(c->bind, 1, 0, q->inst_id);
    // Both ends of the run range are inclusive: low 5 and high 9 update runs 5 to 9, and equal
    // ends update a single run.
    dbs_put_double(c->bind, 2, 0, q->low);
    dbs_put_double(c->bind, 3, 0, q->high);
    r = dbc_execute_cursor(c, 0);
    if (r == 0 && (q->flags & QDEF_COMMIT))
      r = dbc_commit_cursor(c, 0);
  }
  if (r != 0)
    msg_db(9001, b->name);
  after_use(c, q->flags);
  return r == 0 ? 0 : -1;
}

// The lower bound applies to begin_fid and the upper one to end_fid, and they may be different
// columns. With CATR_LAST and CATR_FIRST and the range 10 to 20, the runs that overlap subgroups
// 10 to 20 are delivered; with CATR_TRAN twice, it is a plain range of run numbers.
int catr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, int16_t begin_fid, int16_t end_fid, SPC_FH fh, void* udata)
{
  if (!s || !b || !q) {
    msg_null("DBS || CATR || QDEF");
    return -1;
  }
  int nf = b->def->nfields;
  // Field 0, where catr_rec2da puts the instance, is refused as a bound, since the instance
  // already has its own condition.
  if (begin_fid < 1 || begin_fid >= nf || end_fid < 1 || end_fid >= nf) {
    spc_msg_fmt(15022, {"begin_fid || end_fid"});
    return -1;
  }
  bool desc = (q->flags & QDEF_DESC) != 0;
  // Packs both columns and the direction into one number: fields 2 and 3 descending give (2 * 16 +
  // 3) * 2 + 1 = 71. The numbers stay distinct only while field indexes are below 16.
  int variant = (begin_fid * 16 + end_fid) * 2 + (desc ? 1 : 0);
  DBS_CURSOR* c = find(s, &OP_CATR_SELECT, variant, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_mem("CATR HSDA");
      return -1;
    }
    char* sql = dbs_sql_buffer();
    // DESC applies to the run number alone, and as one instance is selected, that column decides
    // the order of the rows.
    std::snprintf(sql, DBS_SQL_SIZE, "SELECT %s FROM %s WHERE (%s = ?) AND (%s >= ?) AND (%s <= ?) ORDER BY %s,%s%s",
                  cols, b->name, fname(b, CATR_INST), fname(b, begin_fid), fname(b, end_fid), fname(b, CATR_INST),
                  fname(b, CATR_TRAN), desc ? " DESC" : "");
    const int pc[3] = {CATR_INST, begin_fid, end_fid};
    if (!(c = new_stmt(s, b, sql, 3, pc, true, &OP_CATR_SELECT, variant, "CATR HSDA")))
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9005, b->name);
    return -1;
  }
  dbs_put_double(c->bind, 0, 0, q->inst_id);
  dbs_put_double(c->bind, 1, 0, q->low);
  dbs_put_double(c->bind, 2, 0, q->high);
  // The record lives only for this call, so a handler must copy whatever it wants to keep.
  CATR_REC local;
  std::memset(&local, 0, sizeof local);
  return run_select(c, b, q, catr_da2rec, &local, fh, udata);
}

int catr_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  CATR_REC r;
  std::memcpy(&r, rec, sizeof r);
  // The position in this array is the column number, so the order must be that of the table's
  // columns. A double holds every 32-bit integer exactly, so nothing is lost on the way.
  const double v[6] = {double(r.inst), double(r.tran), double(r.first_tran), double(r.last_tran), double(r.hist),
                       double(r.size)};
  for (int i = 0; i < 6; i++)
    dbs_put_double(da, i, row, v[i]);
  return 0;
}

int catr_da2rec(void* rec, HS_DA* da, int row)
{
  // A null argument gives 1 here but -1 in catr_rec2da, so callers cannot test both for the same
  // value.
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  CATR_REC r;
  r.inst = int32_t(dbs_get_double(da, CATR_INST, row));
  r.tran = int32_t(dbs_get_double(da, CATR_TRAN, row));
  r.first_tran = int32_t(dbs_get_double(da, CATR_FIRST, row));
  r.last_tran = int32_t(dbs_get_double(da, CATR_LAST, row));
  r.hist = int32_t(dbs_get_double(da, CATR_HIST, row));
  r.size = int16_t(dbs_get_double(da, CATR_SIZE, row));
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

void catr_dump(FILE* f, const CATR_REC* rec)
{
  if (!f || !rec)
    return;
  CATR_REC r;
  std::memcpy(&r, rec, sizeof r);
  // The run number goes before the instance, unlike in the record, and the size is left out; the
  // arguments must stay in the order that text 12503 expects.
  std::fprintf(f, "%s\n", spc_text_fmt(spc_msg_text(12503), {r.tran, r.inst, r.first_tran, r.last_tran, r.hist}));
}

// ---- instances ----

int cain_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata)
{
  if (!s || !b || !q) {
    msg_null("DBS || CAIN || QDEF");
    return -1;
  }
  int fids[4];
  double vals[4];
  int nk = cain_keys(q, fids, vals);
  // The set of keys present identifies the statement, since it decides the WHERE clause. Keys for
  // spc_id and calc_id give 1 + 4 = 5; no keys give 0, the select of the whole table.
  int mask = 0;
  for (int i = 0; i < nk; i++)
    mask |= 1 << (fids[i] - CAIN_SPC);
  DBS_CURSOR* c = find(s, &OP_CAIN_SELECT, mask, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_mem("CAIN HSDA");
      return -1;
    }
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name;
    if (nk > 0)
      sql += " WHERE";
    // Each condition ends in a space, which separates it from the AND of the next one: two keys
    // give " WHERE (A = ?) AND (B = ?) ".
    for (int i = 0; i < nk; i++)
      sql += std::string(i ? "AND" : "") + " (" + fname(b, fids[i]) + " = ?) ";
    if (!(c = new_stmt(s, b, sql.c_str(), nk, fids, true, &OP_CAIN_SELECT, mask, "CAIN HSDA")))
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9005, b->name);
    return -1;
  }
  // The values go in by the same index that placed the conditions, so a reused statement gets its
  // parameters in the right order too.
  for (int i = 0; i < nk; i++)
    dbs_put_double(c->bind, i, 0, vals[i]);
  CAIN_REC local;
  std::memset(&local, 0, sizeof local);
  return run_select(c, b, q, cain_da2rec, &local, fh, udata);
}

// Returns the instance id, 0 when none matches, or -1 on failure. An id of 0 or below drops out of
// the condition, so instances with any value in that column match.
int32_t cain_find(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id,
                  CAIN_REC* rec)
{
  if (!s || !b) {
    msg_null("DBS || CAIN");
    return -1;
  }
  CAIN_REC local;
  CAIN_REC* r = rec ? rec : &local;
  // Clearing the record first is what makes "not found" visible: with no row delivered, inst stays
  // 0.
  std::memset(r, 0, sizeof *r);
  QDEF q;
  qdef_set_ids(&q, spc_id, sub_id, calc_id, dorc_id);
  qdef_set_flags(&q, QDEF_COMMIT | QDEF_KEEP);
  if (cain_fetch(s, b, &q, cain_copy_rec, r) < 0)
    return -1;
  return r->inst;
}

int32_t cain_add(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id)
{
  if (!s || !b) {
    msg_null("DBS || CAIN");
    return -1;
  }
  int32_t found = cain_find(s, b, spc_id, sub_id, calc_id, dorc_id, nullptr);
  // This covers both an existing instance and a failed lookup (-1), so no new row is written when
  // it is unknown whether one exists.
  if (found != 0)
    return found;
  int32_t id = spc_sid_next(s, cain_sid_key(b));
  // A failed counter gives 0 while a failed lookup or write gives -1, so callers must take
  // anything below 1 as failure, as cnvt_calc does.
  if (id <= 0)
    return 0;
  // last_clc and stat start at 0; cnvt_calc sets stat to 1 afterwards through cain_update.
  CAIN_REC r;
  std::memset(&r, 0, sizeof r);
  r.inst = id, r.spc_id = spc_id, r.sub_id = sub_id, r.calc_id = calc_id, r.dorc_id = dorc_id;
  return btbl_write(s, b, 1, &r, cain_rec2da) == 0 ? id : -1;
}

int cain_update(DBS_SESSION* s, BTBL* b, int32_t inst, int16_t upd_fid, int32_t value)
{
  if (!s || !b) {
    msg_null("DBS || CAIN");
    return -1;
  }
  if (upd_fid < 0 || upd_fid >= b->def->nfields) {
    spc_msg_fmt(15022, {"upd_fid"});
    return -1;
  }
  char* sql = dbs_sql_buffer();
  std::snprintf(sql, DBS_SQL_SIZE, "UPDATE %s SET %s = ? WHERE (%s = ?)", b->name, fname(b, upd_fid),
                fname(b, CAIN_INST));
  const int cols[2] = {upd_fid, CAIN_INST};
  // There is no find before this, unlike in catr_update: the statement is built for a single run.
  DBS_CURSOR* c = new_stmt(s, b, sql, 2, cols, false, &OP_CAIN_UPDATE, upd_fid, "CAIN HSDA");
  if (!c)
    return -1;
  dbs_put_double(c->bind, 0, 0, value);
  dbs_put_double(c->bind, 1, 0, inst);
  // Never kept and never committed here: the caller's pass commits.
  if (dbc_run_once(c, 0) != 0) {
    msg_db(9001, b->name);
    return -1;
  }
  return 0;
}

const char* cain_sid_key(BTBL* b)
{
  // The buffer is shared by all calls, so a key must be used or copied before the next call. It
  // holds 64 characters and the terminator; a longer table name is cut.
  static char key[65];
  if (!b) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"TBLNAME"}), SPC_SEV_CODE);
    return nullptr;
  }
  std::snprintf(key, sizeof key, "%.64s", b->name);
  return key;
}

int cain_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  CAIN_REC r;
  std::memcpy(&r, rec, sizeof r);
  // As for the runs, position is column number: inst goes to column 0 and stat to column 6.
  const double v[7] = {double(r.inst),    double(r.spc_id),   double(r.sub_id), double(r.calc_id),
                       double(r.dorc_id), double(r.last_clc), double(r.stat)};
  for (int i = 0; i < 7; i++)
    dbs_put_double(da, i, row, v[i]);
  return 0;
}

int cain_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  CAIN_REC r;
  r.inst = int32_t(dbs_get_double(da, CAIN_INST, row));
  r.spc_id = int16_t(dbs_get_double(da, CAIN_SPC, row));
  r.sub_id = int16_t(dbs_get_double(da, CAIN_SUB, row));
  r.calc_id = int16_t(dbs_get_double(da, CAIN_CALC, row));
  r.dorc_id = int16_t(dbs_get_double(da, CAIN_DORC, row));
  r.last_clc = int32_t(dbs_get_double(da, CAIN_LAST_CLC, row));
  r.stat = int16_t(dbs_get_double(da, CAIN_STAT, row));
  // The caller's record is written in one piece after all columns were read, and its address needs
  // no particular alignment.
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

int cain_copy_rec(void* rec, void* udata)
{
  if (!rec || !udata) {
    msg_null("CAIN_REC || UDATA");
    return -1;
  }
  // udata must point to room for a whole CAIN_REC; cain_find passes its result record here.
  std::memcpy(udata, rec, sizeof(CAIN_REC));
  return 1;
}

void cain_dump(FILE* f, const CAIN_REC* rec)
{
  if (!f || !rec)
    return;
  CAIN_REC r;
  std::memcpy(&r, rec, sizeof r);
  std::fprintf(f, "%s\n",
               spc_text_fmt(spc_msg_text(12502), {r.inst, r.spc_id, r.sub_id, r.calc_id, r.dorc_id, r.last_clc, r.stat}));
}
