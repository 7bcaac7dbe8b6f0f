// spc_obj.cpp: creation and release of SPC objects, and the guard of protected objects.
#include <cstdlib>
#include <cstring>

#include "spccalc.h"
#include "spccause.h"
#include "spcchart.h"
#include "spccoll.h"
#include "spcdorc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"
#include "spcutil.h"

SPC_REC* spc_obj_list = nullptr;

int spc_rec_create(SPC_REC** list, SPC_REC** out) {
  if (!list || !out) return -1;
  SPC_REC* o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
  if (!o) return -1;
  rtdb_init_ref(&o->state_tag, &o->state, KV_ANALOG, 0, 11008);
  rtdb_init_ref(&o->loc_tag, o->loc, KV_MESSAGE, 16, 11088);
  rtdb_init_ref(&o->subg_tag, o->subg, KV_MESSAGE, 42, 11108);
  rtdb_init_ref(&o->plan_tag, o->plan, KV_MESSAGE, 16, 11089);
  rtdb_init_ref(&o->exclude_tag, &o->exclude, KV_ANALOG, 0, 11078);
  rtdb_init_ref(&o->qty_tag, &o->qty, KV_LONG, 0, 11004);
  rtdb_init_ref(&o->adhoc_tag, &o->adhoc, KV_ANALOG, 0, 11040);
  // Every plain tag starts unbound, so that an object never reports into or reads data type 0.
  for (uint32_t* tg : {&o->msg_tag, &o->db_mbx, &o->gmbx_reply, &o->override_tag, &o->disable_tag, &o->accept_tag,
                       &o->cstat_tag, &o->ctrig_tag, &o->scroll_tag, &o->clear_tag, &o->freeze_tag, &o->zoom_tag,
                       &o->coffset_tag, &o->numsubg_tag, &o->tstart_tag, &o->tend_tag, &o->sstart_tag,
                       &o->send_tag, &o->enda_tag, &o->endb_tag})
    *tg = RTDB_UNBOUND;
  if (list_attach(list, &o, offsetof(SPC_REC, next), offsetof(SPC_REC, prev), LIST_TAIL) != 0) {
    std::free(o);
    return -1;
  }
  *out = o;
  return 0;
}

void spc_rec_free(SPC_REC** list, SPC_REC* obj) {
  if (!list || !*list || !obj) return;
  // Only an object that was on the list is released (list_detach nulls the links of one found).
  bool listed = false;
  for (SPC_REC* o = *list; o; o = o->next)
    if (o == obj) listed = true;
  if (!listed || list_detach(list, obj, offsetof(SPC_REC, next), offsetof(SPC_REC, prev)) != 0) return;
  // What the object holds is released in this order by the modules that own it: the current
  // transaction and those kept for the historian (reported lost), the calculations (their
  // windows hold references into the transaction instance), the DORC set, the calc tag sets, the
  // sampling record, the collect tag sets, the graph info, the chart-style pens, the transaction
  // instance.
  tran_free(obj->tran);
  obj->tran = nullptr;
  coll_free_kept(obj);
  while (obj->calcs) calc_free(&obj->calcs, obj->calcs);
  dorc_free_set(&obj->dorc);
  while (obj->calc_tags) calc_tags_free(&obj->calc_tags, obj->calc_tags);
  std::free(obj->samp);
  obj->samp = nullptr;
  while (obj->coll) coll_tags_free(&obj->coll, obj->coll);
  while (obj->ginfo) ginfo_free(&obj->ginfo, obj->ginfo);
  while (obj->pens) chrt_free_pen(&obj->pens, obj->pens);
  if (obj->tinst && obj->task) tmgr_deref_inst(obj->task->tran_mgr, obj->tinst);
  obj->tinst = nullptr;
  cause_free_maps(&obj->causes);
  std::free(obj);
}

int spc_override_refused(SPC_REC* obj) {
  if (!obj) return 1;
  if (obj->plan_override != 1) return 0;
  spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7182, {obj->plan}), SPC_SEV_WARN);
  return 1;
}

int spc_asmon_refused(SPC_REC* obj) {
  if (!obj) return 1;
  if (obj->key_lock != 1) return 0;
  const char* text =
      obj->kind == SPC_KIND_CHART ? spc_msg_set("Change to As-Mon Chart Prohibited") : spc_msg_text(7181);
  spc_report(obj->task, &obj->msg_tag, text, SPC_SEV_WARN);
  return 1;
}

int spc_change_refused(SPC_REC* obj) { return spc_override_refused(obj) || spc_asmon_refused(obj); }
