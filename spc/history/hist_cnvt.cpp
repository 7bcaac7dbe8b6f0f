// The conversion of an external SPC database as a whole: the map file and the external counters
// say what to convert; only then are the aux tables made to fit and the history emptied; every
// location is converted, then the causes, and with the delete option the source is emptied of
// what was converted.
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spccnvt.h"
#include "spcutil.h"

namespace {

struct Run {
  TASK_REC* t;
  RQT5_LOC* locs = nullptr;
  CNVT_CTX c{};
  ~Run()
  {
    cnvt_free_chars(&c.chars);
    std::free(c.smp);
    std::free(c.sub);
    cnvt_free_locations(&locs);
  }
  void status(int16_t v, const char* text) { spc_task_status(t, v, text); }
  // A failure: status 2 with the text; -1.
  int fail(const char* text)
  {
    status(2, text);
    return -1;
  }
};

// With the delete option, after every location was converted: the tables of the locations
// converted, and the counters when none was skipped. The results are not used: what is left can
// be removed by hand and is converted again by the next conversion.
void delete_converted(DBS_SESSION* source, RQT5_LOC* locs)
{
  bool skipped = false;
  for (RQT5_LOC* l = locs; l; l = l->next) {
    if (l->skipped) {
      skipped = true;
      continue;
    }
    dbs_drop_table(source, l->smp_table);
    dbs_drop_table(source, l->sub_table);
  }
  if (!skipped) dbs_drop_sid(source, CNVT_SID_TBL, nullptr);
}

}  // namespace

int cnvt_spcvdb(TASK_REC* t, GTBL* g, DBS_SESSION* source, const char* map, int16_t del)
{
  if (!g) {
    spc_report(t, nullptr, spc_msg_fmt(16515, {"GTBL"}), SPC_SEV_CODE);
    return -1;
  }
  Run run{t};
  int n = dbs_list_sids(source, CNVT_SID_TBL, nullptr, nullptr, nullptr);
  if (n == 0) {
    run.status(1, spc_msg_text(12001));
    return 0;
  }
  if (n < 0) return run.fail(spc_msg_fmt(9005, {"SERIAL_TABLE", dbs_get_errtext()}));
  int entries = cnvt_read_map(map, &run.locs);
  if (entries == 0) spc_msg_fmt(12055, {map});
  if (entries < 1) return run.fail(spc_msg_buffer);
  run.status(1, spc_msg_text(12003));
  if (cnvt_read_sids(source, run.locs) < 0) return run.fail(spc_msg_buffer);
  run.status(1, spc_msg_text(12002));
  // The aux tables are made to fit only now: a conversion that its map file or the counters
  // refuse removes no aux table with its rows.
  if (cnvt_prepare_aux(g->session, &g->dimn_aux, "DIMN_AUX") != 0 ||
      cnvt_prepare_aux(g->session, &g->char_aux, "CHAR_AUX") != 0)
    return run.fail(spc_msg_buffer);
  if (gtbl_clear(g) != 0) return run.fail(spc_msg_buffer);
  run.status(1, spc_msg_text(12010));
  CNVT_CTX& c = run.c;
  if (cnvt_master_ids(g, run.locs) != 0 || cnvt_rule_ids(g, c.rule_ids) != 0 || (c.dimn_id = cnvt_dimn_id(g)) < 1)
    return run.fail(spc_msg_buffer);
  c.task = t;
  c.source = source;
  c.gtbl = g;
  c.capacity = CNVT_CAPACITY;
  c.smp = static_cast<SMP5_REC*>(spc_zalloc(sizeof(SMP5_REC) * CNVT_CAPACITY));
  c.sub = static_cast<SUB5_REC*>(spc_zalloc(sizeof(SUB5_REC) * CNVT_CAPACITY));
  if (!c.smp || !c.sub) return run.fail(spc_msg_fmt(5442, {"SMP5|SUB5_REC"}));
  int r = 0;
  for (RQT5_LOC* l = run.locs; l; l = l->next) {
    r = cnvt_location(l, &c, del);
    if (r == -1) break;
    if (r == -2) l->skipped = 1;
  }
  if (r == 0 && del) delete_converted(source, run.locs);
  if (r == 0) {
    run.status(1, spc_msg_text(12004));
    if ((r = cnvt_causes(g, source, del)) != 0) {
      run.status(2, spc_msg_buffer);
      run.status(2, spc_msg_text(12054));
    }
  }
  dbs_commit(source, 0, 0);
  if (r == 0) {
    for (const RQT5_CHAR* ch = c.chars; ch; ch = ch->next)
      if (std::strcmp(ch->name, ch->ext_name) != 0) run.status(1, spc_msg_fmt(12009, {ch->ext_name, ch->name}));
    run.status(1, spc_msg_text(12008));
  }
  return r;
}
