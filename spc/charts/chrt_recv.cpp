// chrt_recv.cpp: the records a chart's registration receives from the data task: the
// acknowledgement that makes a chart catch up when the database is ahead of it, and the
// dispatch of each data record by kind after checking it against its kind's row length; and the
// transaction rows, assembled into transactions that the chart's calculations take in order.
#include <cstring>

#include "chrt_internal.h"
#include "spcdisp.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

const uint16_t BOTH_ENDS = TRAN_HAS_FIRST | TRAN_HAS_LAST;

// Kinds a frozen chart does not follow.
bool dropped_when_frozen(int kind) { return kind != DISP_MEAS_INST && kind != DISP_INSP_INST; }

void ignored(const char* why, int kind, int len) {
  spc_trace(spc_text_fmt("Record ignored (%s): kind %d, %d bytes", {why, kind, len}), SPC_SEV_CODE);
}

// The complete transaction goes to the calculations. One whose first or last rows were missed
// is read from the database instead.
int complete(SPC_REC* c, TRAN_REC* tr) {
  const int32_t id = tr->id;
  bool fetched = false;
  if ((tr->flags & BOTH_ENDS) != BOTH_ENDS) {
    tran_free(tr);
    tr = nullptr;
    fetched = true;
    if (c->tinst && tmgr_fetch_trans(c->tinst, id, id, 1, nullptr, nullptr) >= 0)
      tr = tmgr_find_tran4id_back(c->tinst, id, 0);
  }
  c->last_tran = id;
  if (!tr) return -1;
  tran_mark_ids(tr, c);
  // A fetched transaction lies in the instance already, where other charts may hold it: only
  // calculations that take it are given it (the calculations free one nobody takes).
  if (fetched && (!c->calcs || tr->qty < 1)) return 0;
  return calc_add_tran(c, tr);
}

}  // namespace

void chrt_reg_callback(uint16_t type, uint16_t, const void* body, uint16_t len, uintptr_t arg) {
  SPC_REC* c = reinterpret_cast<SPC_REC*>(arg);
  if (!c || !c->task) return;
  chrt_resolve_ids(c);
  if (type == IPC_REGACK) {
    if (c->state == SPC_ST_ENABLED && chrt_up_to_date(c) == -1) chrt_reload(c);
    return;
  }
  if (type != IPC_REGDATA) return;
  // A record comes from another process: its kind and length are checked before its row is read.
  if (!body || len < 2) {
    ignored("no kind", -1, len);
    return;
  }
  int16_t kind = 0;
  std::memcpy(&kind, body, sizeof kind);
  const int rowlen = disp_row_len(kind);
  if (rowlen < 0 || len < 2 + rowlen) {
    ignored(rowlen < 0 ? "unknown kind" : "too short", kind, len);
    return;
  }
  if (c->state == SPC_ST_HELD && dropped_when_frozen(kind)) return;
  alignas(8) uint8_t row[DISP_ROW_MAX];
  std::memcpy(row, static_cast<const uint8_t*>(body) + 2, size_t(rowlen));
  const int data = kind & 1;  // of each pair the first serves dimension data, the second characteristic data
  switch (kind) {
    case DISP_DIMN_TRAN: case DISP_CHAR_TRAN: chrt_recv_tran(c, data, row); break;
    case DISP_MEAS_TRAN: case DISP_INSP_TRAN: chrt_recv_subg(c, data, row); break;
    case DISP_MEAS_INST: case DISP_INSP_INST: chrt_recv_inst(c, data, row); break;
    case DISP_MEAS_MNTR: case DISP_INSP_MNTR: chrt_recv_mask(c, data, row); break;
    case DISP_MEAS_HIST: case DISP_INSP_HIST: chrt_recv_calchist(c, data, row); break;
    case DISP_MEAS_RULE: case DISP_INSP_RULE: chrt_recv_rulehist(c, data, row); break;
    default: break;
  }
}

int chrt_recv_tran(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  DITR_REC d{};
  CHTR_REC ch{};
  int16_t loc, sub, qty, flags;
  int32_t id;
  if (kind == 0) {
    std::memcpy(&d, data, sizeof d);
    loc = d.spc_id, sub = d.sub_id, id = d.tran, qty = d.qty, flags = d.flags;
  } else {
    std::memcpy(&ch, data, sizeof ch);
    loc = ch.spc_id, sub = ch.sub_id, id = ch.tran, qty = ch.qty, flags = ch.flags;
  }
  if (loc != c->loc_id_used || sub != c->subg_id || id <= c->last_tran) return 0;
  if ((c->tran && c->tran->id != id) || int64_t(id) != int64_t(c->last_tran) + 1) {
    // A transaction was missed: the database has it.
    spc_trace("Error Tran IDs/Record Received", SPC_SEV_CODE);
    return chrt_reload(c);
  }
  if (!c->tran) {
    if (!(c->tran = tran_new())) {
      spc_report(c->task, &c->msg_tag, spc_msg_fmt(15410, {spc_msg_text(16226)}), SPC_SEV_ERROR);
      return -1;
    }
    c->tran->id = id;
    c->tran->qty = qty;
  }
  if (!(kind == 0 ? tran_add_dimn_row(c->tran, &d) : tran_add_char_row(c->tran, &ch))) return -1;
  if (!(flags & TVAL_LAST_DIMN)) return 0;
  TRAN_REC* tr = c->tran;
  c->tran = nullptr;
  return complete(c, tr);
}
