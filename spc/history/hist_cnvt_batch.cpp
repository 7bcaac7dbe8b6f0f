// The reading of an external table during a conversion: a location's sample or subgroup table,
// bound and opened on the source, read subgroup by subgroup in batches of ids into the context's
// buffer, each batch converted, deleted from the source with the delete option and committed.
#include <cstdint>
#include <cstring>

#include "hist_internal.h"
#include "spccnvt.h"

namespace {

// The high end of the batch that starts at low. The ids are external counters: the sums are
// taken in 64 bits, so that a counter near the top of the range cannot wrap the loop around.
int64_t batch_high(const CNVT_BATCHES* b, int64_t low)
{
  return b->last < low + b->span ? b->last : low + b->reach;
}

int32_t rec_id(const CNVT_BATCHES* b, int i)
{
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(b->buffer) + size_t(i) * b->rec_size + b->id_offset, sizeof v);
  return v;
}

}  // namespace

int cnvt_cut_index(const void* recs, size_t size, size_t id_offset, int count)
{
  const char* p = static_cast<const char*>(recs);
  auto id = [&](int i) {
    int32_t v;
    std::memcpy(&v, p + size_t(i) * size + id_offset, sizeof v);
    return v;
  };
  for (int i = count - 2; i >= 0; i--)
    if (id(i) != id(i + 1)) return i;
  return -1;
}

int cnvt_batches(const CNVT_BATCHES* b, RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del)
{
  if (!b || !sub || !l || !c) {
    hist::msg_null("LOC || TASK");
    return -1;
  }
  QDEF* q = qdef_new();
  if (!q) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"QDEF"}), SPC_SEV_ERROR);
    return -1;
  }
  int64_t low = b->first, high = batch_high(b, low);
  qdef_set_text_range(q, sub->name, b->first, int32_t(high < INT32_MAX ? high : INT32_MAX));
  qdef_set_flags(q, QDEF_COMMIT | QDEF_KEEP);
  CNVT_FETCH f{b->buffer, c->capacity, 0, 0};
  int countdown = 1, rc = 0;
  while (low <= high) {
    q->low = double(low);
    q->high = double(high);
    f.count = 0;
    f.overflow = 0;
    if (b->fetch(c->source, b->table, q, b->collect, &f) < 0) {
      rc = -1;
      break;
    }
    int n = f.count;
    if (f.overflow) {
      int i = cnvt_cut_index(b->buffer, b->rec_size, b->id_offset, f.count);
      if (i < 0) {
        spc_report(nullptr, nullptr, spc_msg_fmt(12051, {int(c->capacity), b->table->name, sub->name, rec_id(b, 0)}),
                   SPC_SEV_ERROR);
        rc = -1;
        break;
      }
      n = i + 1;
      high = rec_id(b, i);
      // The delete below removes only what was converted: the rows of the cut id are read again
      // by the next batch.
      q->high = double(high);
    }
    spc_task_status(c->task, 1, spc_msg_fmt(b->msg, {low, high, sub->name}));
    c->rows = int16_t(n);
    if (b->convert(l, sub, c) != 0) {
      rc = -1;
      break;
    }
    if (del) {
      if (n > 0) {
        if (b->remove(c->source, b->table, q) < 0) {
          rc = -1;
          break;
        }
        countdown--;
      }
      if (high == b->last) countdown = 0;
      if (countdown == 0 && dbs_server_kind(c->source) == 3) {
        if (dbs_pack_table(c->source, b->table->name) != 0) {
          hist::msg_errtext();
          rc = -1;
          break;
        }
        countdown = 1;
      }
    }
    dbs_commit(c->gtbl->session, 0, 0);
    low = high + b->step;
    high = batch_high(b, low);
  }
  qdef_free(q);
  return rc;
}

namespace {

// The binding of one external table of a location, made and opened (the table is created empty
// when missing): 0; -1 no memory; -2 the table cannot be opened (the binding freed): the location
// is skipped. Both with status 2.
int open_table(CNVT_CTX* c, BTBL** b, const char* name, DBS_TBLDEF* def, const char* what)
{
  *b = btbl_new(name, def, CNVT_CAPACITY + 1);
  if (!*b) {
    spc_task_status(c->task, 2, spc_msg_fmt(5442, {what}));
    return -1;
  }
  if (btbl_open(c->source, *b) != 0) {
    btbl_free(*b);
    *b = nullptr;
    spc_task_status(c->task, 2, spc_msg_buffer);
    return -2;
  }
  return 0;
}

// Closes the binding's statements on the source and frees it: 0, or -1 (status 2).
int close_table(CNVT_CTX* c, BTBL** b)
{
  int rc = 0;
  if (btbl_close_cursors(c->source, *b) != 0) {
    spc_task_status(c->task, 2, spc_msg_buffer);
    rc = -1;
  }
  btbl_free(*b);
  *b = nullptr;
  return rc;
}

}  // namespace

int cnvt_table_pass(RQT5_LOC* l, CNVT_CTX* c, int16_t del, int subgroups, CNVT_EACH each)
{
  if (!l || !c || !each) {
    hist::msg_null("LOC || TASK");
    return -1;
  }
  if (!l->subs) return 0;
  BTBL** b = subgroups ? &l->sub : &l->smp;
  int rc = subgroups ? open_table(c, b, l->sub_table, &spc_sub5_def, "SUB5")
                     : open_table(c, b, l->smp_table, &spc_smp5_def, "SMP5");
  if (rc != 0) return rc;
  for (RQT5_SUB* s = l->subs; s && rc == 0; s = s->next) rc = each(s, l, c, del);
  if (close_table(c, b) != 0) rc = -1;
  return rc;
}
