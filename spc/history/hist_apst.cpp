// The subgroup status table SUBG_STAT: one row per location and subgroup with the sampling
// state, selected by any set of its keys and updated in place.
#include <cstring>
#include <string>

#include "hist_internal.h"

using namespace hist;

namespace {
// Column positions in the table definition and so in the row buffer; both converters and the
// selection index by them, so a change in the definition's field order must be made here too.
enum { F_LOC, F_SUB, F_LAST, F_STATUS, F_FLAG };
}

// Writes one status record into the given row of the buffer. The record must be a full APST_REC,
// since the void pointer is cast without a check. A non-zero result makes btbl_write_rows stop
// before it sends the batch.
int apst_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  const APST_REC* r = static_cast<const APST_REC*>(rec);
  dbs_put_double(da, F_LOC, row, r->loc_id);
  dbs_put_double(da, F_SUB, row, r->sub_id);
  dbs_put_double(da, F_LAST, row, r->last_tran);
  dbs_put_double(da, F_STATUS, row, r->status);
  dbs_put_double(da, F_FLAG, row, r->sample_flg);
  return 0;
}

// The inverse of apst_rec2da. Every column is read as a double and narrowed to its field, which
// loses nothing for values that came from such a record, because a double holds any 32-bit integer
// exactly.
int apst_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  APST_REC* r = static_cast<APST_REC*>(rec);
  r->loc_id = int16_t(dbs_get_double(da, F_LOC, row));
  r->sub_id = int16_t(dbs_get_double(da, F_SUB, row));
  r->last_tran = int32_t(dbs_get_double(da, F_LAST, row));
  r->status = int16_t(dbs_get_double(da, F_STATUS, row));
  r->sample_flg = int16_t(dbs_get_double(da, F_FLAG, row));
  return 0;
}

// Row handler for apst_fetch. It returns 1, which ends the selection after the first row; a null
// udata merely tests that a row exists.
int apst_copy_rec(void* rec, void* udata)
{
  if (!rec) {
    msg_null("APST_REC || UDATA");
    return -1;
  }
  if (udata)
    std::memcpy(udata, rec, sizeof(APST_REC));
  return 1;
}

void apst_dump(FILE* f, const APST_REC* r)
{
  if (!f || !r)
    return;
  std::fprintf(f, "%s\n",
               spc_text_fmt(spc_msg_text(12501), {r->loc_id, r->sub_id, r->last_tran, r->status, r->sample_flg}));
}

// Reads the first row for a location and subgroup: 0 when found, -8 when there is none, -1 on
// failure. A key of 0 or less sets no condition in apst_select, so pass both keys positive to
// address one row.
int apst_fetch(DBS_SESSION* s, BTBL* b, int16_t loc, int16_t sub, APST_REC* rec)
{
  if (!s || !b) {
    msg_null("DBS || APST");
    return -1;
  }
  // Cleared first, so that a caller who gets -8 or -1 does not read values from an earlier fetch.
  if (rec)
    std::memset(rec, 0, sizeof *rec);
  QDEF q;
  qdef_set_loc(&q, loc, sub, 0);
  qdef_set_flags(&q, QDEF_COMMIT | QDEF_KEEP);
  int r = apst_select(s, b, &q, apst_copy_rec, rec);
  return r < 0 ? -1 : r == 0 ? -8 : 0;
}

// Returns the number of rows handed to the handler, or -1. The handler may return 1 to stop early,
// which still counts as success, or -1 to fail the selection.
int apst_select(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata)
{
  if (!s || !b || !q) {
    msg_null("DBS || APST || QDEF");
    return -1;
  }
  int keys[3];
  int nk = 0, variant = 0;
  // Only positive values become conditions, and each sets its own bit in the variant. Location 7,
  // subgroup 0 and status 2 give keys F_LOC and F_STATUS and variant 1 + 4 = 5, so statements with
  // different WHERE clauses are cached apart.
  const int16_t vals[3] = {q->loc_id, q->sub_id, q->status};
  const int fids[3] = {F_LOC, F_SUB, F_STATUS};
  for (int i = 0; i < 3; i++)
    if (vals[i] > 0) {
      keys[nk++] = fids[i];
      variant |= 1 << i;
      dbs_put_double(b->hsdata, fids[i], 0, vals[i]);
    }
  DBS_CURSOR* c = find(s, &OP_APST_SELECT, variant, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_mem("APST HSDA");
      return -1;
    }
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name;
    if (nk)
      sql += " WHERE";
    for (int i = 0; i < nk; i++) {
      if (i)
        sql += "AND";
      sql += std::string(" (") + b->def->fields[keys[i]].name + " = ?) ";
    }
    HS_DA* p = nk ? params(b->hsdata, nk, keys) : nullptr;
    if (nk && !p) {
      msg_mem("APST HSDA");
      return -1;
    }
    // With the ownership flags the statement takes over the parameter buffer; until it exists the
    // buffer is still ours, hence the release on the failure path below.
    c = dbc_new_cursor(sql.c_str(), b->hsdata, p, p ? DBC_OWN_BIND | DBC_OWN_BINDDATA : 0, DBS_READER);
    if (!c) {
      dbs_free_cols(p, 1);
      msg_mem("APST HSDA");
      return -1;
    }
    if (add(s, c, &OP_APST_SELECT, variant, b) != 0)
      return -1;
  }
  if (ready(c) != 0)
    return -1;
  // The key values wait in row 0 of the table's row buffer and must be copied out before
  // execution, because the fetch uses that same buffer for its rows.
  for (int i = 0; i < nk; i++)
    dbs_copy_value(c->bind, i, 0, b->hsdata, keys[i], 0);
  if (dbc_execute_cursor(c, 0) != 0) {
    after_use(c, q->flags);
    return -1;
  }
  // Copy loop: each row into a record of our own, handed to the caller's handler.
  int rows = 0, failed = 0;
  APST_REC local;
  struct Ctx {
    APST_REC* rec;
  } x{&local};
  while (q->max_rows <= 0 || rows < q->max_rows) {
    int r = dbc_fetch_row(c, [](void* u, HS_DA* da, int row) { return apst_da2rec(static_cast<Ctx*>(u)->rec, da, row); },
                          &x);
    if (r != DBC_ROW)
      break;
    rows++;
    int h = fh ? fh(&local, udata) : 0;
    if (h == 1)
      break;
    if (h == -1) {
      failed = 1;
      break;
    }
  }
  // A handler that failed leaves the transaction uncommitted; a handler that merely stopped does
  // not.
  if (!failed && (q->flags & QDEF_COMMIT) && dbc_commit_cursor(c, 0) != 0) {
    msg_db(9005, b->name);
    failed = 1;
  }
  after_use(c, q->flags);
  return failed ? -1 : rows;
}

// Updates the row addressed by the record's location and subgroup, which must both be set; the
// other three fields are the new values. It commits only when QDEF_COMMIT is given.
int apst_update(DBS_SESSION* s, BTBL* b, APST_REC* rec, int32_t flags)
{
  if (!s || !b || !rec) {
    msg_null("DBS || APST");
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_APST_UPDATE, 0, b);
  if (!c) {
    char sql[256];
    std::snprintf(sql, sizeof sql, "UPDATE %s SET %s = ?, %s = ?, %s = ? WHERE (%s = ?) AND (%s = ?)", b->name,
                  "LAST_TRAN", "STATUS", "SAMPLE_FLG", "LOC_ID", "SUB_ID");
    c = dbs_open_cursor(s, sql, DBS_WRITER, 1);
    if (!c) {
      msg_db(9002, b->name);
      return -1;
    }
    // Re-keyed under its identity: the library added it without one.
    dbs_remove_cursor(c);
    if (add(s, c, &OP_APST_UPDATE, 0, b) != 0)
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  // The order follows the question marks of the statement text: three new values, then the two
  // keys. Changing one without the other would write values into the wrong columns.
  const double v[5] = {double(rec->last_tran), double(rec->status), double(rec->sample_flg), double(rec->loc_id),
                       double(rec->sub_id)};
  for (int i = 0; i < 5; i++)
    dbs_put_double(c->bind, i, 0, v[i]);
  if (dbc_execute_cursor(c, 0) != 0) {
    msg_db(9001, b->name);
    return -1;
  }
  if (flags & QDEF_COMMIT)
    dbc_commit_cursor(c, 0);
  // The statement stays open only if both the caller and the global setting ask for it.
  if (!((flags & QDEF_KEEP) && spc_keep_cursors))
    dbc_close_cursor(c, 1);
  return 0;
}
