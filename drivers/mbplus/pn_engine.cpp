// The job engine: one cycle per main-loop pass over the devices. Per device the READ and WRITE
// jobs start the next pending read or buffered write of its data sets in round-robin order over
// the shared master path, complete finished requests by answering into the data sets' mailboxes
// and forcing their done tags, and report and recover job errors; the path-switch tag moves the
// master path between route A and route B.
#include <algorithm>

#include "kvclock.h"

#include "pn_driver.h"
#include "pn_link_internal.h"
#include "pn_write.h"

namespace {

constexpr int NOTHING = PN_NOTHING;
constexpr uint16_t E_WRITE_DISABLED = 351;

const PN_DEVICE& cfg_of(const PN_DRIVER* d, size_t i) { return d->cfg.devices[i]; }
int ctrl_lo(const PN_DATASET& s) { return int(s.ctrl & 0xFFFF); }
int ctrl_hi(const PN_DATASET& s) { return int(s.ctrl >> 16); }

}  // namespace

// A disable tag of any kind that holds a number: set when it is not 0. A table leaves 0xFFFF in
// the type half (or 0) for no tag; any other tag the kernel does not know is a fault of the
// table, posted once per device and tag (the query is made at every request).
int pn_disabled(PN_DRIVER* d, uint32_t tag, const char* what, const char* device) {
  uint16_t k = 0xFFFF;
  if (kv_get_tag_info(&tag, 1, &k, nullptr) != 0) {
    bool no_tag = tag == 0 || (tag & 0xFFFF) == 0xFFFF;
    if (!no_tag && d->unknown_tags.insert({std::string(what) + " " + device, tag}).second)
      dl_post_message(&d->task, "KV_GET_TAG_INFO", 2, {what, device, 400 + kv_get_errno(d->task.task_id)});
    return 0;
  }
  int kind = k;
  if (kind == KV_MAILBOX || kind == KV_MESSAGE || kind > KV_MAILBOX) return 0;
  KV_VALUE v{};
  if (kv_read(d->task.task_id, &tag, 1, &v) != 0) {
    dl_post_message(&d->task, "KV_READ", 2, {device, 400 + kv_get_errno(d->task.task_id)});
    return 0;
  }
  if (kind == KV_FLOAT) return v.f != 0;
  if (kind == KV_LONG) return v.l != 0;
  return v.i != 0;
}

bool pn_room_for_answer(PN_DRIVER* d, const PN_DEVICE& c, const PN_DATASET& s) {
  uint16_t n = 0;
  if (int rc = mci_count_mbx(d->task.task_id, s.mbx, &n)) {
    dl_post_message(&d->task, "MCI_NR_MSG", 2, {c.name, rc});
    return false;
  }
  if (n >= d->cfg.decoders[size_t(s.decoder)].max_waiting) {
    dl_post_message(&d->task, "MCI_MAX_MSG", 2, {c.name});
    return false;
  }
  return true;
}

namespace {

// ---- scheduler ----

int schedule_read(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_JOB& j = ds.link.job[PN_JOB_READ];
  int n = int(c.sets.size());
  for (int k = 0; k < n; k++) {
    int at = ds.cursor[PN_JOB_READ] = (ds.cursor[PN_JOB_READ] + 1) % n;
    PN_SETSTATE& st = ds.sets[size_t(at)];
    if (!st.read_pending) continue;
    const PN_DATASET& s = c.sets[size_t(at)];
    bool off = !st.exc_write && pn_disabled(d, c.read_dis, PN_DISABLE_TAG, c.name);
    // In transaction mode the path opens for each request.
    if (!off && c.transaction && !ds.link.master) {
      if (int rc = pn_open_master(c, &ds.link, PN_JOB_READ)) return rc;
    }
    st.read_pending = false;
    if (off) {
      st.read_asked = false;  // dropped
      continue;
    }
    j.type = s.type;
    j.first = s.first;
    j.count = s.count;
    j.elem_size = s.elem_size;
    j.flags = s.flags;
    return pn_start_read(c, &d->link, &ds.link);
  }
  return NOTHING;
}

int schedule_write(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  int n = int(c.sets.size());
  for (int k = 0; k < n; k++) {
    int at = ds.cursor[PN_JOB_WRITE] = (ds.cursor[PN_JOB_WRITE] + 1) % n;
    PN_SETSTATE& st = ds.sets[size_t(at)];
    if (!st.write_pending) continue;
    const PN_DATASET& s = c.sets[size_t(at)];
    bool off = pn_disabled(d, c.write_dis, PN_DISABLE_TAG, c.name);
    if (!off && c.transaction && !ds.link.master) {
      if (int rc = pn_open_master(c, &ds.link, PN_JOB_WRITE)) return rc;
    }
    st.write_pending = false;
    MCI_MSG q{};
    q.rd_mbx = d->cfg.pd_mbx;
    q.hdr.User2 = s.ctrl;
    if (int rc = mci_search(d->task.task_id, &q)) {
      dl_post_message(&d->task, "MCI_SRCH", 2, {ctrl_lo(s), ctrl_hi(s), c.name, rc});
      d->writes_waiting -= std::min<uint32_t>(d->writes_waiting, st.writes_waiting);
      st.writes_waiting = 0;
      continue;
    }
    if (st.writes_waiting) st.writes_waiting--;
    if (d->writes_waiting) d->writes_waiting--;
    if (st.writes_waiting) st.write_pending = true;
    st.wr.pos = q.pos;
    int rc = mci_take(d->task.task_id, &st.wr);
    if (rc) {
      dl_post_message(&d->task, "MCI_RCV", 2, {rc});
      if (rc == MCI_E_TOOBIG) {
        pn_describe_head(&st.wr, s, MCI_CODE_WHOLE);
        pn_keep_write_head(st);
        pn_error_completion(d, int(i), at, PN_JOB_WRITE, rc);
      }
      continue;
    }
    pn_keep_write_head(st);
    st.write_open = true;
    if (off) {
      pn_write_refused(d, int(i), at, E_WRITE_DISABLED);
      continue;
    }
    rc = pn_prepare_write(d, int(i), at);
    if (rc == PN_WRITE_REFUSED) continue;
    return rc;
  }
  return NOTHING;
}

// ---- completion ----

// A transaction-mode device closes its master path after each request; the job stays ready.
void close_transaction(PN_DRIVER* d, size_t i, int job) {
  PN_LINKDEV& ld = d->dev[i].link;
  if (!ld.master) return;
  // A close that fails leaves the job failed with netlib's code; its reset closes the path.
  if (int rc = pn_close_path(&ld, job)) dl_post_message(&d->task, "COM_DIS", 2, {"READ", d->cfg.devices[i].name, rc});
}

void complete_read(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_JOB& j = ds.link.job[PN_JOB_READ];
  int at = ds.cursor[PN_JOB_READ];
  const PN_DATASET& s = c.sets[size_t(at)];
  PN_SETSTATE& st = ds.sets[size_t(at)];
  bool exception = st.exc_write;
  if (exception) pn_exception_read_done(d, int(i), at);
  if (pn_disabled(d, c.read_dis, PN_DISABLE_TAG, c.name)) {
    st.read_asked = false;
    return;
  }
  if (exception && !st.read_asked) return;  // a read of the exception write only
  if (!pn_room_for_answer(d, c, s)) return;
  dl_log(&d->task, "Read completed %s: DS %d:%d start %d length %d", 1, {c.name, ctrl_lo(s), ctrl_hi(s), int(j.first), int(j.received)});
  MCI_MSG* m = &st.rd;
  uint16_t w0 = uint16_t(j.elem_size << 12 | (j.flags & (MCI_W0_BYTESWAP | MCI_W0_BITORDER)) | 0x400 | 0x800 | 1);
  mci_set_head(m, w0, j.received, j.first, MCI_CODE_WHOLE);
  m->hdr.Type = uint16_t((m->hdr.Type & ~MCI_TYPE_KIND) | 3);
  st.read_asked = false;
  if (int rc = mci_send(d->task.task_id, m)) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
  pn_force_done(d, s.read_done, c.name);
  if (c.transaction) close_transaction(d, i, PN_JOB_READ);
}

void complete_write(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_JOB& j = ds.link.job[PN_JOB_WRITE];
  int at = ds.cursor[PN_JOB_WRITE];
  const PN_DATASET& s = c.sets[size_t(at)];
  PN_SETSTATE& st = ds.sets[size_t(at)];
  if (!st.write_open) return;
  if (!pn_room_for_answer(d, c, s)) return;
  st.write_open = false;
  MCI_MSG* m = &st.wr;
  // The reply lies over the request's head in the buffer: the head comes from the job.
  mci_set_head(m, mci_answer_word0(j.word0), j.count, j.first, j.code);
  m->hdr.Type = uint16_t((m->hdr.Type & 0x0030) | 5);
  dl_log(&d->task, "Write completed %s: DS %d:%d", 1, {c.name, ctrl_lo(s), ctrl_hi(s)});
  if (int rc = mci_send(d->task.task_id, m)) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
  if (d->opt_write || j.code == MCI_CODE_WHOLE) pn_force_done(d, s.write_done, c.name);
  if (c.transaction) close_transaction(d, i, PN_JOB_WRITE);
}

void complete(PN_DRIVER* d, size_t i, int job) {
  int op = d->dev[i].link.job[job].op;
  if (op != PN_OP_READ && op != PN_OP_WRITE && op != PN_OP_GLOBAL && op != PN_OP_RECEIVE) return;
  if (job == PN_JOB_READ || job == PN_JOB_WRITE) {
    // The device answered a request: its reconnects start again from the shortest pause.
    PN_DEVSTATE& ds = d->dev[i];
    ds.answered = true;
    ds.master_failed = false;
    for (int k = 0; k < PN_JOBS; k++) ds.reset_once[k] = false;
  }
  if (job == PN_JOB_READ) complete_read(d, i);
  else if (job == PN_JOB_WRITE) complete_write(d, i);
  else pn_complete_unsolicited(d, int(i), job);
}

// ---- errors ----

// Reset of a job: READ, WRITE and RECEIVE clear the outstanding request and connect again
// when their path is closed. After a connection error the first reset comes at once, the next
// ones after a pause that doubles from a second up to PN_RESET_PAUSE_MAX seconds, so that a dead
// PLC is not called every cycle; a good answer of the device starts the pauses again.
int reset_job(PN_DRIVER* d, size_t i, int job) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_LINKDEV& ld = ds.link;
  PN_JOB& j = ld.job[job];
  if (j.error < 100) {
    uint32_t now = kvclock_ms();
    if (ds.reset_once[job] && !kvclock_reached(ds.reset_at[job] + ds.reset_pause[job], now)) return j.error;
    uint32_t second = kvclock_second_ms();
    uint32_t pause = ds.reset_once[job] ? ds.reset_pause[job] * 2 : second;
    ds.reset_pause[job] = std::min(pause, PN_RESET_PAUSE_MAX * second);
    ds.reset_once[job] = true;
    ds.reset_at[job] = now;
  }
  if (job != PN_JOB_GLOBAL) {
    if (job != PN_JOB_RECEIVE) ld.outstanding = false;
    ld.error[job] = 0;
    bool master = job != PN_JOB_RECEIVE;
    NCB* h = master ? ld.master : ld.slave;
    if (!h && !c.transaction) {
      int rc = master ? pn_open_master(c, &ld, job) : pn_open_slave(c, &ld);
      if (rc) return rc;
    } else if (h && c.transaction) {
      pn_close_path(&ld, job);
    }
  }
  j.error = 0;
  ld.error[job] = 0;
  j.state = PN_READY;
  return 0;
}

// Every buffered write of the device waiting in the PD mailbox, answered with the WRITE error.
void fail_waiting_writes(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  for (size_t k = 0; k < c.sets.size(); k++) {
    PN_SETSTATE& st = ds.sets[k];
    while (st.writes_waiting) {
      MCI_MSG q{};
      q.rd_mbx = d->cfg.pd_mbx;
      q.hdr.User2 = c.sets[k].ctrl;
      if (mci_search(d->task.task_id, &q) != 0) {
        d->writes_waiting -= std::min<uint32_t>(d->writes_waiting, st.writes_waiting);
        st.writes_waiting = 0;
        break;
      }
      st.writes_waiting--;
      if (d->writes_waiting) d->writes_waiting--;
      st.wr.pos = q.pos;
      int rc = mci_take(d->task.task_id, &st.wr);
      if (rc == MCI_E_TOOBIG) pn_describe_head(&st.wr, c.sets[k], MCI_CODE_WHOLE);
      pn_keep_write_head(st);
      if (rc == 0 || rc == MCI_E_TOOBIG) pn_error_completion(d, int(i), int(k), PN_JOB_WRITE, ds.link.error[PN_JOB_WRITE]);
    }
    if (!st.writes_waiting) st.write_pending = false;
  }
}

void handle_error(PN_DRIVER* d, size_t i, int job) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_JOB& j = ds.link.job[job];
  if (!ds.reported[job]) {
    pn_write_status(d, c.status_tag, j.error);
    ds.status_ok = false;
    ds.had_error = true;
    if (job == PN_JOB_READ || job == PN_JOB_WRITE) ds.master_failed = true;
    dl_post_message(&d->task, "COM_ERROR", 2, {pn_job_name(job), c.name, pn_op_name(j.op), int(j.error)});
    if (job == PN_JOB_READ || job == PN_JOB_WRITE) {
      int at = ds.cursor[job];
      PN_SETSTATE& st = ds.sets[size_t(at)];
      if (job == PN_JOB_READ && st.exc_write) pn_exception_cancel(d, int(i), at, j.error);
      if (job == PN_JOB_READ && st.read_asked) {
        st.read_asked = false;
        pn_error_completion(d, int(i), at, PN_JOB_READ, j.error);
      } else if (job == PN_JOB_WRITE && st.write_open) {
        st.write_open = false;
        pn_error_completion(d, int(i), at, PN_JOB_WRITE, j.error);
      }
    } else if (job == PN_JOB_RECEIVE && !c.sets.empty()) {
      pn_describe_head(&ds.sets[0].uns, c.sets[0], MCI_CODE_WHOLE);
      pn_error_completion(d, int(i), 0, PN_JOB_RECEIVE, j.error);
    }
    ds.reported[job] = true;
    if (j.error >= 100 || job == PN_JOB_GLOBAL) {
      reset_job(d, i, job);
      return;
    }
    if (job == PN_JOB_WRITE) fail_waiting_writes(d, i);
  }
  if ((job == PN_JOB_READ || job == PN_JOB_WRITE) && dl_tag_kind(c.rebuild_tag) != DL_KIND_NONE) {
    uint32_t t = c.rebuild_tag;
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_read(d->task.task_id, &t, 1, &pos, &v) != 0) {
      int e = kv_get_errno(d->task.task_id);
      if (e != KV_E_NOCHANGE) dl_post_message(&d->task, "KV_CHANGE_READ", 2, {"rebuild", c.name, 400 + e});
      return;  // stays failed until the rebuild tag changes
    }
  }
  if (reset_job(d, i, job) == 0) dl_sleep(1);
}

// ---- the path switch ----

void path_switch(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_LINKDEV& ld = ds.link;
  auto idle_unless_busy = [&](PN_JOB& j) {
    if (j.state != PN_WAITING && j.state != PN_DEFERRED) j.state = PN_IDLE;
  };
  if (!ds.switching) {
    int kind = dl_tag_kind(c.switch_tag);
    if (kind == DL_KIND_NONE || kind == KV_MAILBOX || kind == KV_MESSAGE) return;
    uint32_t t = c.switch_tag;
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_read(d->task.task_id, &t, 1, &pos, &v) != 0) {
      int e = kv_get_errno(d->task.task_id);
      if (e != KV_E_NOCHANGE) dl_post_message(&d->task, "KV_CHANGE_READ", 2, {"switch path", c.name, 400 + e});
      return;
    }
    long route = kind == KV_LONG ? v.l : kind == KV_FLOAT ? long(v.f) : v.i;
    if (route != 0 && route != 1) {
      // Only two routes: another value leaves the route as it is.
      dl_post_message(&d->task, "PD_ROUTE", 2, {c.name, int(route)});
      return;
    }
    ld.route = int(route);
    ds.switching = true;
  }
  idle_unless_busy(ld.job[PN_JOB_READ]);
  idle_unless_busy(ld.job[PN_JOB_WRITE]);
  if (ld.job[PN_JOB_READ].state != PN_IDLE || ld.job[PN_JOB_WRITE].state != PN_IDLE) return;
  if (ld.master) {
    if (int rc = pn_close_path(&ld, PN_JOB_READ)) dl_post_message(&d->task, "COM_DIS", 2, {"READ", c.name, rc});
  }
  pn_connect_master(d, int(i), PN_JOB_READ);
  pn_connect_master(d, int(i), PN_JOB_WRITE);
  for (int job : {PN_JOB_READ, PN_JOB_WRITE})
    if (ld.job[job].error == 0) ld.job[job].state = PN_READY;
  ds.switching = false;
}

// ---- one device ----

int start_job(PN_DRIVER* d, size_t i, int job) {
  if (job == PN_JOB_READ) return schedule_read(d, i);
  if (job == PN_JOB_WRITE) return schedule_write(d, i);
  return pn_start_unsolicited(d, int(i), job);
}

// Runs the jobs of one device; true when a reply was processed (the cycle ends after it).
bool visit(PN_DRIVER* d, size_t i) {
  const PN_DEVICE& c = cfg_of(d, i);
  PN_DEVSTATE& ds = d->dev[i];
  PN_LINKDEV& ld = ds.link;
  bool replied = false;
  int jobs = d->opt_global ? PN_JOBS : PN_JOBS - 1;
  for (int job = 0; job < jobs; job++) {
    PN_JOB& j = ld.job[job];
    switch (j.state) {
      case PN_IDLE:
      case PN_FAILED:
        if (j.error) handle_error(d, i, job);
        break;
      case PN_WAITING:
        if (job == PN_JOB_RECEIVE && pn_receive_paused(d, int(i))) break;
        if (pn_receive_step(&ld, job) == 1) {
          if (!j.error) complete(d, i, job);
          replied = true;
        }
        break;
      case PN_READY: {
        int rc = start_job(d, i, job);
        if (rc == NOTHING) break;
        if (rc) handle_error(d, i, job);
        else if (j.state == PN_READY) complete(d, i, job);
        break;
      }
      case PN_DEFERRED: {
        // In transaction mode the request before this one closed the path when it completed.
        bool waits_for_read = job == PN_JOB_WRITE && j.op == PN_OP_EXCEPTION && ds.sets[size_t(ds.cursor[job])].exc_write;
        if (c.transaction && !ld.master && !waits_for_read) {
          if (int rc = pn_master_handle(c, &ld)) {
            pn_job_fail(&ld, job, rc);
            break;
          }
        }
        int rc = job == PN_JOB_WRITE ? pn_retry_write(d, int(i)) : pn_retry(c, &d->link, &ld, job);
        if (rc == 0 && j.state == PN_READY) complete(d, i, job);
        break;
      }
      default:
        dl_post_message(&d->task, "PD_UNKNOWN_STATE", 2, {c.name});
        break;
    }
  }
  path_switch(d, i);
  bool any = false, errors = false;
  for (int job = 0; job < PN_JOBS; job++) {
    any = any || ds.reported[job];
    errors = errors || ld.job[job].error;
  }
  if (any) {
    for (int job = 0; job < PN_JOBS; job++)
      if (!ld.job[job].error) ds.reported[job] = false;
  }
  // The status keeps a job's error until a request to the device has succeeded: a reset that
  // connects again proves nothing, since a connect may succeed before the PLC refuses it.
  if (!errors && !ds.master_failed && !ds.status_ok && (ds.had_error || ds.answered)) {
    pn_write_status(d, c.status_tag, 0);
    if (ds.had_error) dl_post_message(&d->task, "RUN", 1);
    ds.status_ok = true;
    ds.had_error = false;
  }
  return replied;
}

}  // namespace

void pn_cycle(PN_DRIVER* d) {
  size_t n = d->cfg.devices.size();
  for (size_t k = 0; k < n; k++) {
    size_t i = d->next_dev % n;
    d->next_dev = i + 1;
    if (visit(d, i)) break;
  }
}
