// The calculation history tables MEAS_HIST and INSP_HIST: the limits and parameters in force for
// a calculation instance, one row per change, numbered per instance. A limit whose presence bit
// is clear in FLAGS is stored as NULL; FLAGS, not the value read, tells whether it is present.
#include <cstring>

#include "hist_internal.h"

using namespace hist;

namespace {

// The double fields after the four leading ones, in table order, with their presence bits
// (0: always stored).
const int MEHI_BITS[9] = {CALC_HAS_LSL, CALC_HAS_USL, CALC_HAS_NOMINAL, CALC_HAS_LCL, CALC_HAS_UCL,
                          CALC_HAS_CENTER, 0, 0, 0};
// Must stay in the order of the values that inhi_rec2da collects, since put_row pairs the two
// arrays by position.
const int INHI_BITS[6] = {CALC_HAS_LCL, CALC_HAS_UCL, CALC_HAS_CENTER, 0, 0, 0};
// Columns 0 to 3 hold the head, the values follow from 4, and FLAGS comes right after them: column
// 13 with nine values, column 10 with six.
constexpr int FIRST_VALUE = 4;

// The fields shared by both records, at the same offsets.
struct HEAD {
  // The instance must stay first and the history number second, because insert reads and writes
  // them through these offsets without knowing the record type.
  int32_t inst, hist;
  int16_t plan_id;
  int32_t rule_hist;
};

// Stores a row in the layout shared by both tables. If only the two control limit bits are set,
// the center is stored as NULL while offset, scale and constant, having no bit, are still written.
void put_row(HS_DA* da, int row, const HEAD& h, const double* v, const int* bits, int nv, int32_t flags)
{
  dbs_put_double(da, 0, row, h.inst);
  dbs_put_double(da, 1, row, h.hist);
  dbs_put_double(da, 2, row, h.plan_id);
  dbs_put_double(da, 3, row, h.rule_hist);
  for (int i = 0; i < nv; i++) {
    if (bits[i] == 0 || (flags & bits[i]))
      dbs_put_double(da, FIRST_VALUE + i, row, v[i]);
    else
      dbs_put_raw(da, FIRST_VALUE + i, row, nullptr, 0);
  }
  dbs_put_double(da, FIRST_VALUE + nv, row, flags);
}

// Reads back the layout that put_row writes. Values are taken without regard to the flags, so
// callers must test the bit before they use a limit.
void get_row(const HS_DA* da, int row, HEAD& h, double* v, int nv, int32_t& flags)
{
  h.inst = int32_t(dbs_get_double(da, 0, row));
  h.hist = int32_t(dbs_get_double(da, 1, row));
  h.plan_id = int16_t(dbs_get_double(da, 2, row));
  h.rule_hist = int32_t(dbs_get_double(da, 3, row));
  for (int i = 0; i < nv; i++)
    v[i] = dbs_get_double(da, FIRST_VALUE + i, row);
  flags = int32_t(dbs_get_double(da, FIRST_VALUE + nv, row));
}

// Rows of one instance over a range of history numbers.
void hist_thread(QDEF* q)
{
  // Field 0 is the instance and field 1 the history number, as put_row lays them out. The caller's
  // query is changed in place, and any thread or range field it had set is replaced.
  q->thread_fid = 0;
  q->range_fid = 1;
  q->thread_val = q->inst_id;
}

// Draws the next history number of the record's instance, puts it into the record and writes the
// row. Returns that number, or -1.
template <typename REC>
int32_t insert(DBS_SESSION* s, BTBL* b, REC* rec, const char* what, REC2DA fn)
{
  if (!s || !b || !rec) {
    msg_null(what);
    return -1;
  }
  int32_t inst;
  std::memcpy(&inst, rec, sizeof inst);
  int32_t id = btbl_next_sid(s, b, inst);
  // No number was obtained, so the record is left as the caller passed it.
  if (id < 1)
    return -1;
  std::memcpy(reinterpret_cast<char*>(rec) + offsetof(HEAD, hist), &id, sizeof id);
  if (btbl_write(s, b, 1, rec, fn) != 0) {
    // The record must not keep a number that has no row behind it. The number drawn is not given
    // back, so a gap in the sequence is possible.
    id = -1;
    std::memcpy(reinterpret_cast<char*>(rec) + offsetof(HEAD, hist), &id, sizeof id);
  }
  return id;
}

}  // namespace

// Spreads a measurement record into the shared layout. The values are listed in table order, which
// differs from inhi_rec2da by the three specification values in front.
int mehi_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  MEHI_REC r;
  // Copied into a local record, so the caller's pointer needs no particular alignment.
  std::memcpy(&r, rec, sizeof r);
  const double v[9] = {r.lsl, r.usl, r.nominal, r.lcl, r.ucl, r.center, r.offset, r.scale, r.constant};
  put_row(da, row, HEAD{r.inst, r.hist, r.plan_id, r.rule_hist}, v, MEHI_BITS, 9, r.flags);
  return 0;
}

int inhi_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  INHI_REC r;
  std::memcpy(&r, rec, sizeof r);
  const double v[6] = {r.lcl, r.ucl, r.center, r.offset, r.scale, r.constant};
  put_row(da, row, HEAD{r.inst, r.hist, r.plan_id, r.rule_hist}, v, INHI_BITS, 6, r.flags);
  return 0;
}

// Rebuilds the record from a row, taking the values in the order in which mehi_rec2da stored them;
// a change to one list has to be made in the other.
int mehi_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  HEAD h;
  double v[9];
  MEHI_REC r;
  int32_t flags;
  get_row(da, row, h, v, 9, flags);
  r.flags = flags;
  r.inst = h.inst, r.hist = h.hist, r.plan_id = h.plan_id, r.rule_hist = h.rule_hist;
  r.lsl = v[0], r.usl = v[1], r.nominal = v[2], r.lcl = v[3], r.ucl = v[4], r.center = v[5];
  r.offset = v[6], r.scale = v[7], r.constant = v[8];
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

// The inspection counterpart, with six values: the limits start at index 0, not 3, because this
// table has no specification columns.
int inhi_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  HEAD h;
  double v[6];
  INHI_REC r;
  int32_t flags;
  get_row(da, row, h, v, 6, flags);
  r.flags = flags;
  r.inst = h.inst, r.hist = h.hist, r.plan_id = h.plan_id, r.rule_hist = h.rule_hist;
  r.lcl = v[0], r.ucl = v[1], r.center = v[2], r.offset = v[3], r.scale = v[4], r.constant = v[5];
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

int32_t mehi_insert(DBS_SESSION* s, BTBL* b, MEHI_REC* rec) { return insert(s, b, rec, "DBS || MEHI", mehi_rec2da); }
int32_t inhi_insert(DBS_SESSION* s, BTBL* b, INHI_REC* rec) { return insert(s, b, rec, "DBS || INHI", inhi_rec2da); }

// Hands the rows of the instance in q->inst_id to the handler, within the range of history numbers
// that the query gives.
int mehi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, MEHI_FH fh, void* udata)
{
  if (!s || !b || !q || !fh) {
    msg_null("DBS || MEHI || QDEF || MEHI_FH");
    return -1;
  }
  hist_thread(q);
  // One local record serves the whole fetch and ends with this call, so a handler that wants to
  // keep a row must copy it.
  MEHI_REC local;
  std::memset(&local, 0, sizeof local);
  return thrd_fetch(s, b, q, mehi_da2rec, &local, fh, udata);
}

int inhi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, INHI_FH fh, void* udata)
{
  if (!s || !b || !q || !fh) {
    msg_null("DBS || INHI || QDEF || INHI_FH");
    return -1;
  }
  hist_thread(q);
  INHI_REC local;
  std::memset(&local, 0, sizeof local);
  return thrd_fetch(s, b, q, inhi_da2rec, &local, fh, udata);
}

// Deletes by the same instance and range of history numbers as mehi_fetch, so a query prepared for
// one selects the same rows for the other.
int mehi_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || MEHI || QDEF");
    return -1;
  }
  hist_thread(q);
  return thrd_delete(s, b, q);
}

int inhi_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || INHI || QDEF");
    return -1;
  }
  hist_thread(q);
  return thrd_delete(s, b, q);
}
