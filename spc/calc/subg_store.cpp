// subg_store.cpp: the stored runs of a calculation's subgroups: a new subgroup extends the current
// run when it continues it, else it starts a new run; and the run that holds a transaction.
#include <cstring>

#include "spccalc.h"
#include "spcdisp.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"

namespace {

// The first row a query delivers, copied; the query stops there.
int take_first(void* rec, void* udata) {
  std::memcpy(udata, rec, sizeof(CATR_REC));
  return 1;
}

// The run `run` of the instance: 1 read, 0 none, -1 the query failed.
int read_run(DBS_SESSION* s, BTBL* b, int32_t inst, int32_t run, CATR_REC* out) {
  QDEF q;
  qdef_set_inst_range(&q, inst, run, run);
  qdef_set_flags(&q, QDEF_KEEP);
  out->tran = 0;
  if (catr_fetch(s, b, &q, CATR_TRAN, CATR_TRAN, take_first, out) < 0) return -1;
  return out->tran == run ? 1 : 0;
}

}  // namespace

int subg_store_hist(SPC_REC* obj, SUBG_CALC* sc) {
  CALC_REC* c = sc ? sc->owner : nullptr;
  if (!obj || !c) {
    spc_report(obj ? obj->task : nullptr, nullptr, spc_msg_fmt(16515, {spc_msg_text(13004)}), SPC_SEV_CODE);
    return -1;
  }
  BTBL* b = calc_tran_table(obj, c);
  DBS_SESSION* s = obj->db;
  CATR_REC row{};
  row.inst = c->inst_id;
  row.first_tran = sc->first_tran;
  row.last_tran = sc->last_tran;
  int64_t size = int64_t(sc->last_tran) - sc->first_tran + 1;
  row.size = int16_t(size < 0 ? 0 : size > 32767 ? 32767 : size);
  // The calculation history in force, a new one stored when it changed. When the new one could
  // not be stored (reported there), the row keeps the history the calculation has (0: none), never
  // the gap mark, so that its data can still be fetched.
  int32_t hist = 0;
  if (calc_write_hist(obj, sc, &hist) != 0 && hist < 1) hist = c->hist && c->hist->hist_id > 0 ? c->hist->hist_id : 0;
  row.hist = hist;
  const bool same_size = row.size == c->stored_size;
  c->stored_size = row.size;

  // The current run is extended only when the subgroup continues it: same size, same history, and
  // the next transactions (a subgroup right after the run's last, or a window ending one past it).
  bool extended = false;
  // The run this task stored last is known without reading it back, unless the window was
  // loaded since or another writer (a gap row) has taken a run number after it.
  int32_t cur = same_size ? btbl_read_sid(s, b, row.inst) : 0;
  const bool known = cur > 0 && c->run_known == 1 && c->last_run.inst == row.inst && c->last_run.tran == cur;
  c->run_known = 0;
  if (cur > 0) {
    CATR_REC last{};
    int got = known ? (last = c->last_run, 1) : read_run(s, b, row.inst, cur, &last);
    const bool subgrouped = calc_is_subgrouped(c->type) == 1;
    const bool follows = subgrouped ? int64_t(row.first_tran) == int64_t(last.last_tran) + 1
                                    : int64_t(row.last_tran) == int64_t(last.last_tran) + 1;
    if (got < 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    } else if (got == 1 && last.hist == row.hist && last.size == row.size && follows) {
      QDEF q;
      qdef_set_inst_range(&q, row.inst, cur, cur);
      qdef_set_flags(&q, QDEF_KEEP);
      if (catr_update(s, b, &q, CATR_LAST, row.last_tran) == 0) {
        extended = true;
        row.tran = cur;
        row.first_tran = last.first_tran;
      } else {
        spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      }
    }
  }
  int rc = 0;
  if (!extended) {
    row.tran = btbl_next_sid(s, b, row.inst);
    if (row.tran < 1 || btbl_write(s, b, 1, &row, catr_rec2da) != 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      rc = -1;
    }
  }
  sc->run = row.tran;
  if (rc == 0) {
    c->last_run = row;
    c->run_known = 1;
  }
  if (rc == 0)
    disp_notify(obj, calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR ? DISP_INSP_TRAN : DISP_MEAS_TRAN, &row,
                sizeof row);
  return rc;
}

int subg_find_start(SPC_REC* obj, CALC_REC* c, int32_t id, int32_t* run) {
  if (!obj || !c || !run) return -1;
  BTBL* b = calc_tran_table(obj, c);
  int32_t cur = btbl_read_sid(obj->db, b, c->inst_id);
  if (id < 1) {
    *run = cur;
    return cur < 0 ? -1 : 0;
  }
  QDEF q;
  qdef_set_inst_range(&q, c->inst_id, id, id);
  qdef_set_flags(&q, QDEF_KEEP | QDEF_DESC);
  CATR_REC row{};
  // Rows whose LAST_TRAN is at least the id and whose FIRST_TRAN is at most it, newest first.
  if (catr_fetch(obj->db, b, &q, CATR_LAST, CATR_FIRST, take_first, &row) < 0) {
    *run = 0;
    return -1;
  }
  if (row.tran > 0) {
    *run = row.tran;
    return 0;
  }
  *run = cur;
  if (cur < 1) return -1;
  *run = cur + 1;
  return 0;
}
