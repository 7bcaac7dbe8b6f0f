// The subgroup half of a conversion: the external subgroup rows of one location, subgroup by
// subgroup in batches of ids, become the calculation history of the subgroup's calculations; at
// the end of a subgroup its open runs and counters are written, the rows that could not be
// converted are reported, and the subgroup gets its status row.
#include <cstddef>
#include <string>

#include "hist_internal.h"
#include "spccnvt.h"

int cnvt_subgroup_history(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del)
{
  if (!sub || !l || !c) {
    hist::msg_null("LOC || TASK");
    return -1;
  }
  cnvt_free_calcs(sub);
  sub->skipped = 0;
  sub->first_skipped = 0;
  int32_t last = sub->last_sub > sub->last_mvg ? sub->last_sub : sub->last_mvg;
  const CNVT_BATCHES b{l->sub,         sub5_fetch, sub5_delete, sub5_collect, c->sub, sizeof(SUB5_REC),
                       offsetof(SUB5_REC, id), 10, last, 2000, 1800, 10, 12006, cnvt_subgroup_rows};
  int rc = cnvt_batches(&b, sub, l, c, del);
  if (rc == 0) rc = cnvt_finish_calcs(c->gtbl, c->source, sub, del, l->sub_table);
  if (sub->skipped) {
    std::string why = spc_msg_buffer;
    spc_task_status(c->task, 1, spc_msg_fmt(12011, {sub->skipped, l->sub_table, sub->name, sub->first_skipped}));
    spc_msg_set(why.c_str());
  }
  dbs_commit(c->source, 0, 0);
  dbs_commit(c->gtbl->session, 0, 0);
  if (rc != 0) spc_task_status(c->task, 2, spc_msg_buffer);
  cnvt_free_calcs(sub);
  return rc;
}

namespace {

// One subgroup's history, then its status row.
int subgroup_and_status(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del)
{
  if (cnvt_subgroup_history(sub, l, c, del) != 0) return -1;
  APST_REC st{l->id, sub->id, -1, 1, 0};
  if (btbl_write(c->gtbl->session, c->gtbl->common->hist[HT_SUBG_STAT], 1, &st, apst_rec2da) != 0) {
    spc_task_status(c->task, 2, dbs_get_errtext());
    return -1;
  }
  return 0;
}

}  // namespace

int cnvt_subgroups(RQT5_LOC* l, CNVT_CTX* c, int16_t del) { return cnvt_table_pass(l, c, del, 1, subgroup_and_status); }

int cnvt_location(RQT5_LOC* l, CNVT_CTX* c, int16_t del)
{
  if (!l || !c) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"LOC || TASK"}), SPC_SEV_CODE);
    return -1;
  }
  if (!l->subs) return 0;
  spc_task_status(c->task, 1, spc_msg_fmt(12007, {l->smp_table, l->sub_table}));
  int rc = cnvt_samples(l, c, del);
  return rc != 0 ? rc : cnvt_subgroups(l, c, del);
}
