// The sample half of a conversion: the external sample rows of one location, subgroup by
// subgroup in batches of ids, become DIMN_TRAN and CHAR_TRAN rows with their aux rows, and the
// subgroup's transaction counter goes on after the last converted sample.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "hist_internal.h"
#include "spccnvt.h"

namespace {

bool empty_text(const char* t)
{
  for (; *t; t++)
    if (*t != ' ' && *t != '\t') return false;
  return true;
}

void status(CNVT_CTX* c, int16_t v, const char* text) { spc_task_status(c->task, v, text); }

// Names are compared without regard to case. On -1 cnvt_sample_aux leaves that text out and still
// inserts the row.
int find_col(const BTBL* b, const char* name)
{
  for (int i = 0; i < b->def->nfields; i++)
    if (!strcasecmp(b->def->fields[i].name, name)) return i;
  return -1;
}

// The fraction is dropped toward zero, and a value that is not finite gives 0. The clamp comes
// before the conversion because converting an out-of-range double to an integer is undefined. Then
// the low 16 bits are kept, so 70000 becomes 4464.
int16_t fail_count(double v)
{
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  long long n = v < -2147483648.0 ? INT32_MIN : v > 2147483647.0 ? INT32_MAX : static_cast<long long>(v);
  return static_cast<int16_t>(static_cast<uint16_t>(n));
}

}  // namespace

// Reads fourteen digits as local time: "20240305143000" is 5 March 2024, 14:30:00. Returns 0 for
// null, for text with fewer than six numbers and for a time outside 0 to INT32_MAX.
int32_t cnvt_rdate(const char* rdate)
{
  std::tm tm{};
  if (!rdate || std::sscanf(rdate, "%04d%02d%02d%02d%02d%02d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                            &tm.tm_min, &tm.tm_sec) != 6)
    return 0;
  // std::tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime decide whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  time_t t = std::mktime(&tm);
  if (t == time_t(-1) || t < 0 || t > INT32_MAX) return 0;
  return int32_t(t);
}

int smp5_collect(void* rec, void* fetch)
{
  CNVT_FETCH* f = static_cast<CNVT_FETCH*>(fetch);
  // A row beyond the capacity is not stored; overflow records that the batch is incomplete.
  if (f->count >= f->capacity) {
    f->overflow = 1;
    return 1;
  }
  std::memcpy(static_cast<SMP5_REC*>(f->buffer) + f->count, rec, sizeof(SMP5_REC));
  f->count++;
  return 0;
}

int cnvt_sample_aux(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c)
{
  for (int i = 0; i < c->rows; i++) {
    SMP5_REC& r = c->smp[i];
    // Kept for cnvt_sample_rows, which turns it into flag 4 of the transaction row.
    c->has_aux[i] = !(empty_text(r.aux1) && empty_text(r.aux2) && empty_text(r.aux3));
    if (!c->has_aux[i]) continue;
    BTBL* b;
    int16_t dorc;
    if (r.inspnum == -1) {
      b = c->gtbl->dimn_aux;
      dorc = c->dimn_id;
    } else if (empty_text(r.attr)) {
      // An inspection count has neither dimension nor characteristic to key an aux row on, so its
      // texts are not written; cnvt_sample_rows leaves flag 4 off such a row too.
      continue;
    } else {
      b = c->gtbl->char_aux;
      if ((dorc = cnvt_attr_id(c, r.attr)) < 1) return -1;
    }
    if (!b) {
      hist::msg_null("AUX BTBL");
      return -1;
    }
    // The binding's buffer is reused from row to row; clearing each column first keeps values of
    // the previous row out of columns not set below.
    for (int k = 0; k < b->def->nfields; k++) dbs_put_raw(b->hsdata, k, 0, nullptr, 0);
    // The key columns are set by position: transaction, location, subgroup, dimension or
    // characteristic, and sequence. The sequence 1 matches the seq that cnvt_sample_rows gives the
    // transaction row.
    dbs_put_double(b->hsdata, 0, 0, r.id);
    dbs_put_double(b->hsdata, 1, 0, l->id);
    dbs_put_double(b->hsdata, 2, 0, sub->id);
    dbs_put_double(b->hsdata, 3, 0, dorc);
    dbs_put_double(b->hsdata, 4, 0, 1);
    const char* texts[3] = {r.aux1, r.aux2, r.aux3};
    const char* cols[3] = {"AUX1", "AUX2", "AUX3"};
    for (int k = 0; k < 3; k++) {
      int col = find_col(b, cols[k]);
      if (col >= 0) dbs_put_text(b->hsdata, col, 0, texts[k]);
    }
    if (autr_insert(c->gtbl->session, b) != 0) return -1;
  }
  return 0;
}

// Compares neighboring rows to find where an id starts and ends, so rows of one id must be
// adjacent and in the same batch. Split over two batches, an id would get its first-row flag
// twice.
int cnvt_sample_rows(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c)
{
  DBS_SESSION* h = c->gtbl->session;
  BTBL* dimn = c->gtbl->common->hist[HT_DIMN_TRAN];
  BTBL* chr = c->gtbl->common->hist[HT_CHAR_TRAN];
  // A DIMN_TRAN row without dimension: an inspection count, quantity its number.
  auto no_dimension = [&](const SMP5_REC& r, int32_t time, int16_t flags) {
    DITR_REC d{};
    d.spc_id = l->id;
    d.sub_id = sub->id;
    d.tran = r.id;
    d.time = time;
    d.dimn_id = -1;
    d.seq = -1;
    d.qty = r.inspnum;
    d.val = 0.0;
    d.flags = flags;
    return d;
  };
  int32_t prev_char = -1;
  bool dimn_row = false;  // the current id has a DIMN_TRAN row
  for (int i = 0; i < c->rows; i++) {
    const SMP5_REC& r = c->smp[i];
    int16_t flags = r.modflg[0] == 'Y' ? 8 : 0;
    int32_t time = cnvt_rdate(r.rdate);
    if (i == 0 || c->smp[i - 1].id != r.id) dimn_row = false;
    const bool last_of_id = i + 1 >= c->rows || c->smp[i + 1].id != r.id;
    if (r.inspnum == -1 || empty_text(r.attr)) {
      dimn_row = true;
      DITR_REC d{};
      d.spc_id = l->id;
      d.sub_id = sub->id;
      d.tran = r.id;
      d.time = time;
      if (r.inspnum == -1) {
        d.dimn_id = c->dimn_id;
        d.seq = 1;
        d.qty = 1;
        d.val = r.val;
        // A measurement has base flags 3; aux texts add 4 and a modflg of 'Y' adds 8, so a row
        // with both gets 15.
        d.flags = int16_t(flags + 3 + (c->has_aux[i] ? 4 : 0));
      } else {
        // A count that is the single row of its id gets 3, like a measurement; beside other rows
        // it gets 2.
        bool alone = (i == 0 || c->smp[i - 1].id != r.id) && last_of_id;
        d = no_dimension(r, time, int16_t(flags + 2 + (alone ? 1 : 0)));
      }
      if (btbl_write(h, dimn, 1, &d, ditr_rec2da) != 0) return -1;
    } else {
      CHTR_REC t{};
      t.spc_id = l->id;
      t.sub_id = sub->id;
      if ((t.char_id = cnvt_attr_id(c, r.attr)) < 1) return -1;
      t.tran = r.id;
      t.seq = 1;
      t.time = time;
      t.qty = r.inspnum;
      t.fail = fail_count(r.val);
      t.def = r.attrcnt;
      // Flag 1 marks the first characteristic row of an id: two plain rows of id 7 get 1 and 0.
      t.flags = int16_t(flags + (c->has_aux[i] ? 4 : 0) + (r.id != prev_char ? 1 : 0));
      prev_char = r.id;
      if (btbl_write(h, chr, 1, &t, chtr_rec2da) != 0) return -1;
      // Transactions are found through DIMN_TRAN: an id of inspection results alone gets the row
      // without dimension that a collected transaction of characteristics alone has, so that
      // what is converted can be read back.
      if (last_of_id && !dimn_row) {
        // The quantity comes from the last row of the id: two characteristics with inspnum 50 give
        // one extra row with qty 50, not 100.
        DITR_REC d = no_dimension(r, time, int16_t(flags + 3));
        if (btbl_write(h, dimn, 1, &d, ditr_rec2da) != 0) return -1;
      }
    }
  }
  return 0;
}

namespace {
// One batch of samples: their aux rows, then their transaction rows.
int convert_batch(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c)
{
  // The aux step must run first, because it fills the has_aux entries that the row step reads. If
  // it fails, no transaction row of the batch is written.
  return cnvt_sample_aux(l, sub, c) != 0 || cnvt_sample_rows(l, sub, c) != 0 ? -1 : 0;
}
}  // namespace

int cnvt_subgroup_samples(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del)
{
  if (!sub || !l || !c) {
    hist::msg_null("LOC || TASK");
    return -1;
  }
  DBS_SESSION* h = c->gtbl->session;
  const CNVT_BATCHES b{l->smp,        smp5_fetch, smp5_delete, smp5_collect, c->smp, sizeof(SMP5_REC),
                       offsetof(SMP5_REC, id), 1, sub->last_smp, 200, 199, 1, 12005, convert_batch};
  int rc = cnvt_batches(&b, sub, l, c, del);
  if (rc == 0) {
    char key[65];
    int32_t ids[2] = {l->id, sub->id};
    // The counter moves after the batches have succeeded, so new transactions continue behind
    // last_smp instead of reusing converted ids.
    if (!spc_sid_key("DORC_TRAN", 2, ids, key, sizeof key - 1) ||
        dbs_setup_sid(h, SPC_SID_TBL, key, sub->last_smp, 1) != 0) {
      hist::msg_errtext();
      rc = -1;
    }
  }
  // The external counter goes last, once the new one is set up. One that does not exist counts as
  // dropped, so a repeated run does not fail here.
  if (rc == 0 && del) {
    std::string key = std::string(l->smp_table) + "_" + sub->name;
    int d = dbs_drop_sid(c->source, CNVT_SID_TBL, key.c_str());
    if (d != 0 && d != DBS_NOSID) {
      hist::msg_errtext();
      rc = -1;
    }
  }
  dbs_commit(c->source, 0, 0);
  dbs_commit(h, 0, 0);
  if (rc != 0) status(c, 2, spc_msg_buffer);
  return rc;
}

int cnvt_samples(RQT5_LOC* l, CNVT_CTX* c, int16_t del) { return cnvt_table_pass(l, c, del, 0, cnvt_subgroup_samples); }
