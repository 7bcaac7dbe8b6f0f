// spc_dtp_cnvt.cpp: the data task's set-up of its conversion and aux synchronisation triggers: one
// binding per table of spcdbmgr and per bound trigger of spcudaux, each carrying a copy of its
// table header that the binding's release function frees.
#include <cstdlib>
#include <cstring>
#include <string>

#include "spccfg.h"
#include "spcdtp.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spctrig.h"
#include "spcutil.h"

namespace {

constexpr int kPriority = 3;
constexpr int kAuxSyncId = 301;

// A copy of a header read from the configuration, or null.
template <class R>
R* copy_of(const R& hdr)
{
  R* r = static_cast<R*>(spc_zalloc(sizeof(R)));
  if (r) std::memcpy(r, &hdr, sizeof(R));
  return r;
}

// Binds the tag with {task, record}; a refused binding is reported and its record freed. 0 / -1.
int bind_record(TASK_REC* t, uint32_t tag, KVDTP_FUNC func, void* rec, const char* label)
{
  const KVDTP_WORD words[2] = {reinterpret_cast<KVDTP_WORD>(t), reinterpret_cast<KVDTP_WORD>(rec)};
  KVDTP_CB* cb = nullptr;
  if (kvdtp_insert(t->dtp, &tag, func, 2, words, kPriority, &cb) != KVDTP_OK || !cb) {
    spc_report(t, nullptr, spc_msg_fmt(7191, {label}), SPC_SEV_WARN);
    std::free(rec);
    return -1;
  }
  kvdtp_set_release(cb, dtp_free_record);
  return 0;
}

std::string entry_name(KVCM_FILE* h)
{
  const char* e = cfg_entry_name(CFG_SRC_CT, h);
  return e ? std::string(e, strnlen(e, KVCM_NAME_SIZE)) : std::string();
}

}  // namespace

void dtp_free_record(KVDTP_TAG*, int16_t nwords, KVDTP_WORD* words)
{
  if (nwords >= 2 && words) std::free(reinterpret_cast<void*>(words[1]));
}

int dbm_bind_triggers(TASK_REC* t)
{
  if (!t || !t->dtp) return -1;
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, "spcdbmgr", t);
  if (n == -2) return -2;
  if (n < 0) {
    spc_report(t, nullptr, spc_msg_text(5331), SPC_SEV_ERROR);
    return 0;
  }
  int bound = 0, r = 0;
  // The conversion tables are taken by their position, as the aux definitions are.
  for (int i = 0; i < n; i++) {
    SPCCT_DBMGR hdr;
    SPCCT_DBMGR* rec = nullptr;
    const char* why = nullptr;
    if (cfg_select_hdr(CFG_SRC_CT, &h, i) != 0) why = "Not Loadable";
    else if (cfg_read_hdr(CFG_SRC_CT, &h, &hdr, sizeof hdr) != 0) why = "Not Cfg";
    else if (!(rec = copy_of(hdr))) why = "Allocation";
    if (why) {
      spc_report(t, nullptr, spc_msg_fmt(5332, {why}), SPC_SEV_ERROR);
      r = -1;
      break;
    }
    if (bind_record(t, hdr.trig_tag, trig_cnvt_spcvdb, rec, "Conversion Trigger") == 0) bound++;
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0) spc_report(t, nullptr, spc_msg_fmt(5404, {"DBM cfg"}), SPC_SEV_WARN);
  return r < 0 ? -1 : bound;
}

int udaux_bind_triggers(TASK_REC* t)
{
  if (!t || !t->dtp) return -1;
  KVCM_FILE h{};
  int n = cfg_open(CFG_SRC_CT, &h, "spcudaux", t);
  if (n < 0) {
    if (n != -2) spc_report(t, nullptr, spc_msg_text(5321), SPC_SEV_ERROR);
    return -1;
  }
  int r = 0;
  // Every table of the file: the synchronisation triggers follow the aux definitions.
  for (uint32_t i = 0; i < h.count && i <= uint32_t(INT32_MAX) && r == 0; i++) {
    if (cfg_select_hdr(CFG_SRC_CT, &h, int(i)) != 0) break;
    if (h.tbl.id != kAuxSyncId) continue;
    SPCCT_AUXSYNC hdr;
    const char* why = nullptr;
    SPCCT_AUXSYNC* rec = nullptr;
    if (cfg_read_hdr(CFG_SRC_CT, &h, &hdr, sizeof hdr) != 0) why = "Not Cfg";
    else if ((hdr.trig_tag & 0xFFFFu) == 0xFFFFu) continue;
    else if (!(rec = copy_of(hdr))) why = "Allocation";
    if (why) {
      spc_report(t, nullptr, spc_msg_fmt(7105, {entry_name(&h), why}), SPC_SEV_WARN);
      r = -1;
      break;
    }
    bind_record(t, hdr.trig_tag, trig_auxsync_spcvdb, rec, "Aux Sync Trigger");
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0) spc_report(t, nullptr, spc_msg_fmt(5404, {"UDAUXCTL cfg"}), SPC_SEV_WARN);
  return r;
}
