// The aux field definitions of the Kvapp (spcudaux, loaded at set-up) and the aux collect tag
// records of the collect tag sets and chart columns: allocation, release and the load.
#include <cstdlib>
#include <cstring>

#include "kvkernel.h"
#include "spcaux.h"
#include "spccfg.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcutil.h"

namespace {

// Message numbers naming the aux collect tags.
constexpr int NAME_AUX_NAME = 11009, NAME_AUX_VALUE = 11010;

// A configuration text of n bytes into a field of n bytes, always terminated.
template <size_t N>
void take_text(char (&field)[N], const char* from)
{
  std::memcpy(field, from, N);
  field[N - 1] = '\0';
}

}  // namespace

int aux_new_def(AUX_DEF** list, AUX_DEF** out)
{
  if (out)
    *out = nullptr;
  if (!list || !out)
    return -1;
  AUX_DEF* d = static_cast<AUX_DEF*>(spc_zalloc(sizeof(AUX_DEF)));
  if (!d)
    return -1;
  d->column = -1;
  AUX_DEF** at = list;
  while (*at)
    at = &(*at)->next;
  *at = d;
  *out = d;
  return 0;
}

void aux_free_def(AUX_DEF** list, AUX_DEF* d)
{
  if (!list || !*list || !d)
    return;
  for (AUX_DEF** at = list; *at; at = &(*at)->next)
    if (*at == d) {
      *at = d->next;
      std::free(d);
      return;
    }
}

void aux_free_defs(AUX_DEF** list)
{
  while (list && *list)
    aux_free_def(list, *list);
}

int aux_new_tags(AUX_TAG_REC** list, AUX_TAG_REC** out)
{
  if (out)
    *out = nullptr;
  if (!list || !out)
    return -1;
  AUX_TAG_REC* r = static_cast<AUX_TAG_REC*>(spc_zalloc(sizeof(AUX_TAG_REC)));
  if (!r)
    return -1;
  rtdb_init_ref(&r->name, r->name_text, KV_MESSAGE, sizeof r->name_text - 1, NAME_AUX_NAME);
  rtdb_init_ref(&r->value, r->value_text, KV_MESSAGE, sizeof r->value_text - 1, NAME_AUX_VALUE);
  if (list_attach(list, &r, offsetof(AUX_TAG_REC, next), offsetof(AUX_TAG_REC, prev), LIST_TAIL) != 0) {
    std::free(r);
    return -1;
  }
  *out = r;
  return 0;
}

void aux_free_tags(AUX_TAG_REC** list, AUX_TAG_REC* r)
{
  if (!list || !*list || !r)
    return;
  list_detach(list, r, offsetof(AUX_TAG_REC, next), offsetof(AUX_TAG_REC, prev));
  aux_free_values(&r->aux);
  std::free(r);
}

void aux_free_tag_list(AUX_TAG_REC** list)
{
  while (list && *list)
    aux_free_tags(list, *list);
}

int aux_defs_load(AUX_DEF** list, TASK_REC* t)
{
  if (!list || !t)
    return -1;
  char* buf = cfg_new_auxhdr();
  if (!buf) {
    spc_report(t, nullptr, spc_msg_fmt(7105, {"spcudaux", "Allocation"}), SPC_SEV_WARN);
    return -1;
  }
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, "spcudaux", t);
  if (n < 0) {
    // The configuration layer left its text in the message buffer.
    spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_WARN);
    cfg_free_auxhdr(buf);
    return -1;
  }
  if (n == 0)
    aux_free_defs(list);
  int r = 0;
  // The tables are taken by their position: the definitions must be the first tables of the
  // file, and a table of another kind among them ends the load where it stands.
  for (int i = 0; i < n && r == 0; i++) {
    const char* why = nullptr;
    AUX_DEF* d = nullptr;
    if (cfg_select_hdr(CFG_SRC_CT, &h, i) != 0)
      why = "Not Selectable";
    else if (cfg_read_hdr(CFG_SRC_CT, &h, buf, CFG_AUXHDR_SIZE) != 0)
      why = "Not Cfg";
    else if (aux_new_def(list, &d) != 0)
      why = "Allocation";
    if (why) {
      char name[KVCM_NAME_SIZE + 1] = "";
      if (const char* e = cfg_entry_name(CFG_SRC_CT, &h))
        std::memcpy(name, e, strnlen(e, KVCM_NAME_SIZE));
      spc_report(t, nullptr, spc_msg_fmt(7105, {name, why}), SPC_SEV_WARN);
      r = -1;
      break;
    }
    SPCCT_AUXDEF a;
    std::memcpy(&a, buf, sizeof a);
    d->column = -1;
    d->length = a.len < 0 ? 0 : a.len;
    d->type = a.type;
    d->status = AUX_OK;
    take_text(d->name, a.name);
    take_text(d->col_name, a.column);
    // A text of no length can have no column: the definition is kept, invalid, and never stored.
    if (d->type == AUX_T_TEXT && d->length == 0) {
      d->status = AUX_BADTYPE;
      spc_report(t, nullptr, spc_msg_fmt(7107, {d->name, int(d->status)}), SPC_SEV_WARN);
    }
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0)
    spc_report(t, nullptr, spc_msg_fmt(5404, {"Aux Def"}), SPC_SEV_WARN);
  cfg_free_auxhdr(buf);
  return r;
}
