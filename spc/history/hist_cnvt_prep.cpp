// The master entries and aux tables a conversion needs before it converts any row: the ids of
// the locations, subgroups, external rules and the one dimension, and aux tables that hold the
// external database's three aux texts.
#include <cstring>

#include "hist_internal.h"
#include "spccnvt.h"

const CNVT_RULE cnvt_ext_rules[CNVT_NRULES] = {
    {"3SIGMA", 0x002}, {"2OF3", 0x004},  {"4OF5", 0x008},  {"8CONJ", 0x010}, {"TREND", 0x020},
    {"15CONS", 0x040}, {"90P25", 0x080}, {"8CONS", 0x100}, {"60P25", 0x200},
};

namespace {

constexpr int kAuxLength = 18;

// An id of a master table, or -1 with the database client library's error text.
int add_name(GTBL* g, int table, const char* name)
{
  char buf[64] = {};
  std::strncpy(buf, name, sizeof buf - 1);
  int id = dbs_add_name_dbmt(g->session, g->common->master[table], buf);
  if (id < 1 || id > INT16_MAX) {
    hist::msg_errtext();
    return -1;
  }
  return id;
}

bool all_match(const AUX_DEF* d)
{
  for (; d; d = d->next)
    if (d->status != AUX_OK) return false;
  return true;
}

}  // namespace

void cnvt_aux_defs(AUX_DEF defs[3])
{
  const char* names[3] = {"AUX1", "AUX2", "AUX3"};
  for (int i = 0; i < 3; i++) {
    defs[i] = AUX_DEF{};
    std::strcpy(defs[i].name, names[i]);
    std::strcpy(defs[i].col_name, names[i]);
    defs[i].column = -1;
    defs[i].length = kAuxLength;
    defs[i].type = DBS_FT_CHAR;
    defs[i].next = i < 2 ? &defs[i + 1] : nullptr;
  }
}

int cnvt_prepare_aux(DBS_SESSION* s, BTBL** binding, const char* name)
{
  if (!s || !binding || !name) {
    hist::msg_null("DBS || BTBL || TBLNAME");
    return -1;
  }
  AUX_DEF defs[3];
  cnvt_aux_defs(defs);
  // A table the task did not bind is checked the same way once it is opened.
  for (int pass = 0; pass < 2; pass++) {
    if (*binding) {
      if (aux_open_tran((*binding)->def, defs, dbs_server_kind(s)) != 0) return -1;
      if (all_match(defs)) return 0;
      if (dbs_remove_table(s, (*binding)->def, name) != 0) {
        hist::msg_errtext();
        return -1;
      }
      // The session keeps its statements under the binding's address: a new binding that the
      // allocator puts at the same place would find the old ones, bound to freed buffers.
      if (btbl_close_cursors(s, *binding) != 0) return -1;
      aux_free_table(*binding);
      *binding = nullptr;
    }
    *binding = aux_open_table(s, name, defs, 1);
    if (!*binding) return -1;
  }
  return all_match(defs) ? 0 : -1;
}

int cnvt_master_ids(GTBL* g, RQT5_LOC* locs)
{
  if (!g) {
    hist::msg_null("GTBL");
    return -1;
  }
  for (RQT5_LOC* l = locs; l; l = l->next) {
    int id = add_name(g, MT_LOC, l->name);
    if (id < 0) return -1;
    l->id = int16_t(id);
    for (RQT5_SUB* s = l->subs; s; s = s->next) {
      if ((id = add_name(g, MT_SUB, s->name)) < 0) return -1;
      s->id = int16_t(id);
    }
  }
  return 0;
}

int cnvt_rule_ids(GTBL* g, int16_t ids[CNVT_NRULES])
{
  if (!g || !ids) {
    hist::msg_null("GTBL || IDS");
    return -1;
  }
  for (int i = 0; i < CNVT_NRULES; i++) {
    int id = add_name(g, MT_RULE, cnvt_ext_rules[i].name);
    if (id < 0) return -1;
    ids[i] = int16_t(id);
  }
  return 0;
}

int16_t cnvt_dimn_id(GTBL* g)
{
  if (!g) {
    hist::msg_null("GTBL");
    return -1;
  }
  return int16_t(add_name(g, MT_DIMN, "DIMN"));
}
