// spc_disp.cpp: chart registration and record notification: the registration key of an SPC
// object, a chart's registration with the data task, the match of a registered key against a
// record's key, and the queue of records that waits for the commit of the run loop's pass.
#include <cstring>
#include <strings.h>
#include <vector>

#include "dbs_session.h"
#include "kvbdefs.h"
#include "spcdisp.h"
#include "spcmsg.h"

// Carries stored rows to the charts that asked for them. disp_notify copies a row and its object's
// key into one process-wide queue; after the commit disp_send_queued passes each entry to the IPC
// library with disp_match_key as the filter, while disp_drop_queued discards them when the commit
// failed. Registrations and records get their keys from the same builder, so they compare field by
// field. The handler below must be set before disp_reg, which otherwise returns -1.
IPC_CBFUNC disp_record_handler = nullptr;

namespace {

struct QUEUED {
  IPC_REGKEY key;
  IPC_REGDATA_REC rec;
};
std::vector<QUEUED> g_queue;

// A text field of a key, which may come from another process without its terminator.
size_t field_len(const char* f, size_t width) { return strnlen(f, width); }

// Lengths are compared first, so "AB" and "ABC" differ at 2 against 3 and the comparison never
// runs past either field.
bool same_text(const char* a, const char* b, size_t width, bool nocase) {
  size_t la = field_len(a, width), lb = field_len(b, width);
  if (la != lb) return false;
  return nocase ? strncasecmp(a, b, la) == 0 : std::memcmp(a, b, la) == 0;
}

}  // namespace

int disp_row_len(int kind) {
  switch (kind) {
    case DISP_DIMN_TRAN: return 28;
    case DISP_CHAR_TRAN: return 26;
    case DISP_MEAS_TRAN:
    case DISP_INSP_TRAN: return 22;
    case DISP_MEAS_INST:
    case DISP_INSP_INST: return 18;
    case DISP_MEAS_MNTR:
    case DISP_INSP_MNTR:
    case DISP_MEAS_RULE:
    case DISP_INSP_RULE: return 14;
    case DISP_MEAS_HIST: return 90;
    case DISP_INSP_HIST: return 66;
    default: return -1;
  }
}

void disp_build_key(SPC_REC* obj, IPC_REGKEY* key) {
  if (!key) return;
  // disp_reg compares whole keys with memcmp, so unused bytes must be zero for equal keys to look
  // equal.
  std::memset(key, 0, sizeof *key);
  if (!obj) return;
  int hist = obj->db ? dbs_hist_task(obj->db) : -1;
  key->hist_task = uint16_t(hist);  // -1: 0xFFFF
  kvb_copy_n(key->session, sizeof key->session, obj->session, 17);
  kvb_copy_n(key->loc, sizeof key->loc, obj->loc, 16);
  kvb_copy_n(key->subg, sizeof key->subg, obj->subg, 42);
}

int disp_reg(SPC_REC* chart) {
  if (!chart || !chart->task || !chart->task->ipc || !disp_record_handler) {
    spc_msg_fmt(15023, {"disp_reg"});
    return -1;
  }
  IPC_REGKEY key;
  disp_build_key(chart, &key);
  if (chart->reg) {
    uint16_t len = 0;
    const uint8_t* old = ipc_cb_key(chart->reg, &len);
    // An unchanged key keeps the existing registration; a changed one is withdrawn before the new
    // one is made.
    if (old && len == sizeof key && std::memcmp(old, &key, sizeof key) == 0) return 0;
    disp_dereg(chart);
  }
  // The registration carries the chart's address, so it must be withdrawn before the chart is
  // freed.
  chart->reg = ipc_reg(chart->task->ipc, DISP_REG_KIND, &key, sizeof key, disp_record_handler,
                       reinterpret_cast<uintptr_t>(chart));
  return chart->reg ? 0 : -1;
}

void disp_dereg(SPC_REC* chart) {
  if (!chart || !chart->reg) return;
  ipc_dereg(chart->reg);
  chart->reg = nullptr;
}

void disp_notify(SPC_REC* obj, int16_t kind, const void* row, uint16_t len) {
  if (!obj || (!row && len)) {
    spc_report(obj ? obj->task : nullptr, nullptr, spc_msg_fmt(15023, {"disp_notify"}), SPC_SEV_CODE);
    return;
  }
  if (len > DISP_ROW_MAX) {
    spc_report(obj->task, nullptr, spc_msg_fmt(5428, {int(kind), int(len)}), SPC_SEV_CODE);
    return;
  }
  QUEUED q;
  // The whole record is sent without the row's length, so the bytes after a short row must be
  // zero.
  std::memset(&q, 0, sizeof q);
  q.rec.kind = kind;
  if (len) std::memcpy(q.rec.row, row, len);
  disp_build_key(obj, &q.key);
  g_queue.push_back(q);
}

// Returns 1 for a match. A null registered key takes every record; an empty registered loc or subg
// takes any value, but hist_task and session must always agree.
int disp_match_key(const void* reg_key, uint16_t reg_len, const void* data, uint16_t len, const void* notify_key) {
  (void)data;
  (void)len;
  if (!reg_key) return 1;
  if (reg_len != sizeof(IPC_REGKEY) || !notify_key) return 0;
  IPC_REGKEY k, n;
  std::memcpy(&k, reg_key, sizeof k);
  std::memcpy(&n, notify_key, sizeof n);
  if (k.hist_task != n.hist_task) return 0;
  if (!same_text(k.session, n.session, sizeof k.session, true)) return 0;
  if (field_len(k.loc, sizeof k.loc) && !same_text(k.loc, n.loc, sizeof k.loc, false)) return 0;
  if (field_len(k.subg, sizeof k.subg) && !same_text(k.subg, n.subg, sizeof k.subg, false)) return 0;
  return 1;
}

int disp_send_queued(TASK_REC* t) {
  std::vector<QUEUED> q;
  // Emptying the queue first means nothing is sent twice: a failed send gives -1 but is not
  // retried, and a null task discards the records.
  q.swap(g_queue);
  if (!t) return -1;
  int rc = 0;
  for (const QUEUED& e : q)
    if (ipc_send_regdata(uint16_t(t->task), &t->data_mbx, DISP_REG_KIND, &e.rec, sizeof e.rec, disp_match_key,
                         &e.key) != 0)
      rc = -1;
  return rc;
}

int disp_drop_queued() {
  int n = int(g_queue.size());
  // Swapping with a temporary also releases the memory, which clear() would keep.
  std::vector<QUEUED>().swap(g_queue);
  return n;
}

int disp_queued() { return int(g_queue.size()); }
