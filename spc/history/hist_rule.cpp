// The rule history tables (which rules were in force under a rule history number of an
// instance) and the monitor tables (the violation mask words of each subgroup of an instance).
#include <cmath>
#include <cstring>

#include "hist_internal.h"

using namespace hist;

namespace {

// Both tables are threaded by the instance over their second field.
void inst_thread(QDEF* q)
{
  q->thread_fid = 0;
  q->range_fid = 1;
  q->thread_val = q->inst_id;
}

bool null_da(HS_DA* da, void* rec)
{
  if (da && rec)
    return false;
  spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
  return true;
}

}  // namespace

// Bit 31 of a mask word (rules 32, 64, ...) makes it too large for a signed int column on either
// backend: the column keeps the signed value with the same bits.
int32_t motr_mask_column(uint32_t mask)
{
  int32_t v;
  std::memcpy(&v, &mask, sizeof v);
  return v;
}

// Read back as the same 32 bits; a column that holds the unsigned value (a row written before)
// gives the same word.
uint32_t motr_mask_value(double column)
{
  if (!std::isfinite(column) || column < -2147483648.0 || column > 4294967295.0)
    return 0;
  return uint32_t(int64_t(column));
}

int ruhi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, RUHI_FH fh, void* udata)
{
  if (!s || !b || !q || !fh) {
    msg_null("DBS || RUHI || QDEF || RUHI_FH");
    return -1;
  }
  inst_thread(q);
  RUHI_REC local;
  std::memset(&local, 0, sizeof local);
  return thrd_fetch(s, b, q, ruhi_da2rec, &local, fh, udata);
}

int ruhi_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || RUHI || QDEF");
    return -1;
  }
  inst_thread(q);
  return thrd_delete(s, b, q);
}

int motr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, MOTR_FH fh, void* udata)
{
  if (!s || !b || !q || !fh) {
    msg_null("DBS || MOTR || QDEF || MOTR_FH");
    return -1;
  }
  inst_thread(q);
  MOTR_REC local;
  std::memset(&local, 0, sizeof local);
  return thrd_fetch(s, b, q, motr_da2rec, &local, fh, udata);
}

int motr_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || MOTR || QDEF");
    return -1;
  }
  inst_thread(q);
  return thrd_delete(s, b, q);
}

int ruhi_rec2da(HS_DA* da, int row, void* rec)
{
  if (null_da(da, rec))
    return -1;
  RUHI_REC r;
  std::memcpy(&r, rec, sizeof r);
  const double v[5] = {double(r.inst), double(r.rule_hist), double(r.rule_id), double(r.prio), double(r.filt)};
  for (int i = 0; i < 5; i++)
    dbs_put_double(da, i, row, v[i]);
  return 0;
}

int ruhi_da2rec(void* rec, HS_DA* da, int row)
{
  if (null_da(da, rec))
    return 1;
  RUHI_REC r;
  r.inst = int32_t(dbs_get_double(da, 0, row));
  r.rule_hist = int32_t(dbs_get_double(da, 1, row));
  r.rule_id = int16_t(dbs_get_double(da, 2, row));
  r.prio = int16_t(dbs_get_double(da, 3, row));
  r.filt = int16_t(dbs_get_double(da, 4, row));
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

int motr_rec2da(HS_DA* da, int row, void* rec)
{
  if (null_da(da, rec))
    return -1;
  MOTR_REC r;
  std::memcpy(&r, rec, sizeof r);
  dbs_put_double(da, 0, row, r.inst);
  dbs_put_double(da, 1, row, r.tran);
  dbs_put_double(da, 2, row, r.mask_num);
  dbs_put_double(da, 3, row, motr_mask_column(r.vio_mask));
  return 0;
}

int motr_da2rec(void* rec, HS_DA* da, int row)
{
  if (null_da(da, rec))
    return 1;
  MOTR_REC r;
  r.inst = int32_t(dbs_get_double(da, 0, row));
  r.tran = int32_t(dbs_get_double(da, 1, row));
  r.mask_num = int16_t(dbs_get_double(da, 2, row));
  r.vio_mask = motr_mask_value(dbs_get_double(da, 3, row));
  std::memcpy(rec, &r, sizeof r);
  return 0;
}

void motr_dump(FILE* f, const MOTR_REC* rec)
{
  if (!f || !rec)
    return;
  MOTR_REC r;
  std::memcpy(&r, rec, sizeof r);
  std::fprintf(f, "%s\n", spc_text_fmt(spc_msg_text(12506), {r.tran, r.inst, r.mask_num, r.vio_mask}));
}
