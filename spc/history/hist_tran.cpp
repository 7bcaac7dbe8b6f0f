// The transaction tables DIMN_TRAN and CHAR_TRAN: one row per collected value. Rows are selected
// by a range of transaction ids or of times with optional key fields, single fields of a range are
// updated, and rows move between the row buffer and the packed row records of the two tables.
#include <cstring>
#include <string>

#include "hist_internal.h"

using namespace hist;

namespace {

// What tells the two tables apart: names in texts and the order of the key fields.
struct Kind {
  const char* mod;          // "CHTR" / "DITR"
  int16_t select_keys[4];   // field numbers in the order of the select's conditions
};
// Updates use one key order for both tables, while selects take theirs from the Kind.
const int16_t UPDATE_KEYS[4] = {TRF_SPC, TRF_SUB, TRF_DORC, TRF_SEQ};
const Kind CHTR{"CHTR", {TRF_SUB, TRF_SPC, TRF_DORC, TRF_SEQ}};
const Kind DITR{"DITR", {TRF_SPC, TRF_SUB, TRF_DORC, TRF_SEQ}};

// The QDEF's value of a key field.
int16_t key_value(const QDEF* q, int16_t fid)
{
  // TRF_SEQ is served by the default case, so callers must pass only the four key fields.
  switch (fid) {
    case TRF_SPC: return q->spc_id;
    case TRF_SUB: return q->sub_id;
    case TRF_DORC: return q->dorc_id;
    default: return q->seq;
  }
}

// i is not checked here; callers test range_fid and upd_fid against nfields before they ask for a
// name.
const char* fname(const BTBL* b, int i) { return b->def->fields[i].name; }

// Writes the keys above 0 into row 0 of the row buffer: their field numbers, and a bit per key.
int put_keys(BTBL* b, const QDEF* q, const int16_t order[4], int* fids)
{
  // A key of 0 or below means "any value" and gets no condition. With the CHTR order, sub_id 2,
  // spc_id 5 and the others 0 give fids {1, 0} and a count of 2. Row 0 of the row buffer is
  // overwritten.
  int n = 0;
  for (int i = 0; i < 4; i++) {
    int16_t v = key_value(q, order[i]);
    if (v > 0) {
      fids[n++] = order[i];
      dbs_put_double(b->hsdata, order[i], 0, v);
    }
  }
  return n;
}
int key_mask(const QDEF* q, const int16_t order[4])
{
  // Bits follow the position in order, not the field number, so a mask is comparable only between
  // calls with the same order. It must apply the same above-0 test as put_keys, or a kept
  // statement would have the wrong number of parameters.
  int m = 0;
  for (int i = 0; i < 4; i++)
    if (key_value(q, order[i]) > 0)
      m |= 1 << i;
  return m;
}

// Carries the caller's handler through the row callback and brings its failure back to
// fetch_by_fid.
struct FetchCtx {
  void* udata;
  SPC_FH fh;
  int failed;
};

// Converts one row into a local REC and hands it to the handler, so the record is valid only
// during that call. Returns 0 to go on and 1 to stop; a null handler lets the rows pass unseen.
template <typename REC>
int fetch_row(void* ctx, HS_DA* da, int row, DA2REC conv)
{
  FetchCtx* x = static_cast<FetchCtx*>(ctx);
  if (!x || !da) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || DSQLREC"}), SPC_SEV_CODE);
    return 1;
  }
  REC rec;
  std::memset(&rec, 0, sizeof rec);
  conv(&rec, da, row);
  if (!x->fh)
    return 0;
  int h = x->fh(&rec, x->udata);
  if (h == 0)
    return 0;
  // Both 1 and a failure end the fetch, so failed is what tells them apart afterwards.
  if (h != 1)
    x->failed = 1;
  return 1;
}

// Selects the rows whose range_fid lies from low to high, both included, and that match the keys
// above 0. The statement is looked up by its variant and built only when none is found; the values
// are bound anew on each call. Returns the row count or -1.
int fetch_by_fid(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata, const Kind& k, DBS_ROWFN rowfn)
{
  if (!s || !b || !q) {
    msg_null((std::string("DBS || ") + k.mod + " || QDEF").c_str());
    return -1;
  }
  int nf = b->def->nfields;
  if (q->range_fid < 0 || q->range_fid >= nf) {
    spc_msg_fmt(15022, {"fetch_by_fid"});
    return -1;
  }
  int keys[4];
  int nk = put_keys(b, q, k.select_keys, keys);
  // Numbers each distinct SQL text: range field, key mask (0 to 15) and direction. A range on
  // TRF_TRAN (3) with mask 3 gives (3 * 16 + 3) * 2 = 102, or 103 when descending. Anything new
  // that changes the text must enter this number too.
  int variant = (q->range_fid * 16 + key_mask(q, k.select_keys)) * 2 + ((q->flags & QDEF_DESC) ? 1 : 0);
  DBS_CURSOR* c = find(s, &OP_TRAN_SELECT, variant, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_errtext();
      return -1;
    }
    const char* r = fname(b, q->range_fid);
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name + " WHERE (" + r + " >= ?) AND (" + r +
                      " <= ?)";
    for (int i = 0; i < nk; i++)
      sql += std::string(" AND (") + fname(b, keys[i]) + " = ?)";
    // Rows come in transaction order even when the range is over times.
    sql += std::string(" ORDER BY ") + fname(b, TRF_TRAN) + ((q->flags & QDEF_DESC) ? " DESC" : "");
    // Parameter columns stand in the order of the question marks: the range field twice, then up
    // to four keys.
    int pcols[6] = {q->range_fid, q->range_fid};
    for (int i = 0; i < nk; i++)
      pcols[2 + i] = keys[i];
    HS_DA* p = params(b->hsdata, 2 + nk, pcols);
    if (!p) {
      msg_errtext();
      return -1;
    }
    c = dbc_new_cursor(sql.c_str(), b->hsdata, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_READER);
    // Without a cursor to take them over, the parameter columns are freed here.
    if (!c) {
      dbs_free_cols(p, 1);
      msg_db(9002, b->name);
      return -1;
    }
    if (add(s, c, &OP_TRAN_SELECT, variant, b) != 0)
      return -1;
  }
  // A statement found again still holds the values of its last use, so each parameter is set
  // before every run.
  dbs_put_double(c->bind, 0, 0, q->low);
  dbs_put_double(c->bind, 1, 0, q->high);
  // The keys come from row 0 of the row buffer, where put_keys left them. This has to happen
  // before the fetch, as the cursor was given that same buffer.
  for (int i = 0; i < nk; i++)
    dbs_copy_value(c->bind, 2 + i, 0, b->hsdata, keys[i], 0);
  FetchCtx x{udata, fh, 0};
  // The statement stays in the session; it is closed below unless kept.
  int flags = DBC_RUN_KEEP | ((q->flags & QDEF_COMMIT) ? DBC_RUN_COMMIT : 0);
  int rows = dbc_fetch_all(c, rowfn, &x, flags, q->max_rows);
  if (rows == -1)
    msg_db(9005, b->name);
  after_use(c, q->flags);
  // A handler failure turns the count into -1, while a handler that stopped with 1 still yields
  // the count.
  if (rows >= 0 && x.failed)
    return -1;
  return rows;
}

// Sets one field to value in every row of the range that matches the keys above 0, with the same
// lookup of kept statements as fetch_by_fid. Returns 0 or -1, not the number of rows changed.
int update(DBS_SESSION* s, BTBL* b, QDEF* q, int32_t upd_fid, double value, const char* mod)
{
  if (!s || !b || !q) {
    msg_null((std::string("DBS || ") + mod + " || REC").c_str());
    return -1;
  }
  int nf = b->def->nfields;
  if (upd_fid < 0 || upd_fid >= nf || q->range_fid < 0 || q->range_fid >= nf) {
    spc_msg_fmt(15022, {"upd_fid || range_fid"});
    return -1;
  }
  int keys[4];
  int nk = put_keys(b, q, UPDATE_KEYS, keys);
  // Each part has 16 values, so range_fid must stay below 16 to keep variants apart. Updating
  // field 9 over a TRF_TRAN range with only spc_id set gives (9 * 16 + 3) * 16 + 1 = 2353.
  int variant = (upd_fid * 16 + q->range_fid) * 16 + key_mask(q, UPDATE_KEYS);
  DBS_CURSOR* c = find(s, &OP_TRAN_UPDATE, variant, b);
  if (!c) {
    const char* r = fname(b, q->range_fid);
    std::string sql = std::string("UPDATE ") + b->name + " SET " + fname(b, upd_fid) + " = ? WHERE (" + r +
                      " >= ?) AND (" + r + " <= ?)";
    for (int i = 0; i < nk; i++)
      sql += std::string(" AND (") + fname(b, keys[i]) + " = ?)";
    // The new value is the first parameter because SET precedes WHERE; the range and the keys
    // follow, at most seven in all.
    int pcols[7] = {upd_fid, q->range_fid, q->range_fid};
    for (int i = 0; i < nk; i++)
      pcols[3 + i] = keys[i];
    HS_DA* p = params(b->hsdata, 3 + nk, pcols);
    if (!p) {
      msg_errtext();
      return -1;
    }
    // An update has no result columns, hence the null row buffer, and it runs on the writer side.
    c = dbc_new_cursor(sql.c_str(), nullptr, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_WRITER);
    if (!c) {
      dbs_free_cols(p, 1);
      msg_db(9002, b->name);
      return -1;
    }
    if (add(s, c, &OP_TRAN_UPDATE, variant, b) != 0)
      return -1;
  }
  dbs_put_double(c->bind, 0, 0, value);
  dbs_put_double(c->bind, 1, 0, q->low);
  dbs_put_double(c->bind, 2, 0, q->high);
  for (int i = 0; i < nk; i++)
    dbs_copy_value(c->bind, 3 + i, 0, b->hsdata, keys[i], 0);
  int r = dbc_run_once(c, DBC_RUN_KEEP | ((q->flags & QDEF_COMMIT) ? DBC_RUN_COMMIT : 0));
  if (r != 0)
    msg_db(9001, b->name);
  after_use(c, q->flags);
  return r == 0 ? 0 : -1;
}

const char* sid_key(BTBL* b, int16_t a, int16_t c, const char* mod)
{
  // Shared by both tables and overwritten by the next call, so a caller must copy a key it wants
  // to keep. The 65 bytes are the 64 characters passed as size plus the terminator.
  static char key[65];
  if (!b) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {mod}), SPC_SEV_CODE);
    return nullptr;
  }
  const int32_t ids[2] = {a, c};
  return spc_sid_key(b->name, 2, ids, key, 64);
}

// Returns the counter for the table and the two ids without reserving a new one; 0 when there is
// no such counter yet, -1 on failure.
int32_t read_sid(DBS_SESSION* s, BTBL* b, int16_t a, int16_t c, const char* mod)
{
  if (!s || !b) {
    msg_null((std::string("DBS || ") + mod).c_str());
    return -1;
  }
  return spc_sid_read(s, sid_key(b, a, c, mod));
}

}  // namespace

// These two fix the record type and its converter, giving plain functions that can serve as a
// DBS_ROWFN.
int chtr_fetch_row(void* ctx, HS_DA* da, int row) { return fetch_row<CHTR_REC>(ctx, da, row, chtr_da2rec); }
int ditr_fetch_row(void* ctx, HS_DA* da, int row) { return fetch_row<DITR_REC>(ctx, da, row, ditr_da2rec); }

int chtr_fetch_by_fid(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata)
{
  return fetch_by_fid(s, b, q, fh, udata, CHTR, chtr_fetch_row);
}
int ditr_fetch_by_fid(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata)
{
  return fetch_by_fid(s, b, q, fh, udata, DITR, ditr_fetch_row);
}

int chtr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int32_t upd_fid, double value)
{
  return update(s, b, q, upd_fid, value, "CHTR");
}
int ditr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int32_t upd_fid, double value)
{
  return update(s, b, q, upd_fid, value, "DITR");
}

// The position in v is the column number, so the order must match the table's fields and
// chtr_da2rec. The first seven are the TRF_ numbers.
int chtr_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  CHTR_REC r;
  // Copying bytes makes no demand on the alignment of rec, which arrives as an untyped pointer to
  // a packed record.
  std::memcpy(&r, rec, sizeof r);
  const double v[10] = {double(r.spc_id), double(r.sub_id), double(r.char_id), double(r.tran), double(r.seq),
                        double(r.time),   double(r.qty),    double(r.fail),    double(r.def),  double(r.flags)};
  for (int i = 0; i < 10; i++)
    dbs_put_double(da, i, row, v[i]);
  return 0;
}

// As chtr_rec2da, but after the seven common fields come val in column 7 and flags in column 8.
int ditr_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  DITR_REC r;
  std::memcpy(&r, rec, sizeof r);
  const double v[9] = {double(r.spc_id), double(r.sub_id), double(r.dimn_id), double(r.tran), double(r.seq),
                       double(r.time),   double(r.qty),    r.val,             double(r.flags)};
  for (int i = 0; i < 9; i++)
    dbs_put_double(da, i, row, v[i]);
  return 0;
}

// Reverses chtr_rec2da column by column. A null argument gives 1 here, not -1, as the DA2REC type
// defines it.
int chtr_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  CHTR_REC r;
  r.spc_id = int16_t(dbs_get_double(da, 0, row));
  r.sub_id = int16_t(dbs_get_double(da, 1, row));
  r.char_id = int16_t(dbs_get_double(da, 2, row));
  r.tran = int32_t(dbs_get_double(da, 3, row));
  r.seq = int16_t(dbs_get_double(da, 4, row));
  r.time = int32_t(dbs_get_double(da, 5, row));
  r.qty = int16_t(dbs_get_double(da, 6, row));
  r.fail = int16_t(dbs_get_double(da, 7, row));
  r.def = int32_t(dbs_get_double(da, 8, row));
  r.flags = int16_t(dbs_get_double(da, 9, row));
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

// Reverses ditr_rec2da; val stays a double, while the other columns are narrowed to their integer
// types.
int ditr_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  DITR_REC r;
  r.spc_id = int16_t(dbs_get_double(da, 0, row));
  r.sub_id = int16_t(dbs_get_double(da, 1, row));
  r.dimn_id = int16_t(dbs_get_double(da, 2, row));
  r.tran = int32_t(dbs_get_double(da, 3, row));
  r.seq = int16_t(dbs_get_double(da, 4, row));
  r.time = int32_t(dbs_get_double(da, 5, row));
  r.qty = int16_t(dbs_get_double(da, 6, row));
  r.val = dbs_get_double(da, 7, row);
  r.flags = int16_t(dbs_get_double(da, 8, row));
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

// Both key functions return the one static buffer of sid_key, so a key of either table replaces
// the one before.
const char* chtr_sid_key(BTBL* b, int16_t a, int16_t c) { return sid_key(b, a, c, "CHTR"); }
const char* ditr_sid_key(BTBL* b, int16_t a, int16_t c) { return sid_key(b, a, c, "DITR"); }
int32_t chtr_read_sid(DBS_SESSION* s, BTBL* b, int16_t a, int16_t c) { return read_sid(s, b, a, c, "CHTR"); }
int32_t ditr_read_sid(DBS_SESSION* s, BTBL* b, int16_t a, int16_t c) { return read_sid(s, b, a, c, "DITR"); }

void chtr_dump(FILE* f, const CHTR_REC* rec)
{
  if (!f || !rec)
    return;
  CHTR_REC r;
  std::memcpy(&r, rec, sizeof r);
  // The values are passed in the order message text 12504 takes them, which starts with tran and
  // is not the column order.
  std::fprintf(f, "%s\n",
               spc_text_fmt(spc_msg_text(12504), {r.tran, r.char_id, r.sub_id, r.spc_id, r.seq, r.time, r.qty, r.fail,
                                                  r.def, r.flags}));
}

void ditr_dump(FILE* f, const DITR_REC* rec)
{
  if (!f || !rec)
    return;
  DITR_REC r;
  std::memcpy(&r, rec, sizeof r);
  // Text 12505 takes val where the CHTR text takes fail and def.
  std::fprintf(f, "%s\n",
               spc_text_fmt(spc_msg_text(12505),
                            {r.tran, r.dimn_id, r.sub_id, r.spc_id, r.seq, r.time, r.qty, r.val, r.flags}));
}
