// Request intake: the start-up purge of the PD mailbox and the walk over the control-tag list,
// where the PD mailbox brings requests and a control tag set to nonzero asks for a read.
#include <cstring>

#include "pn_driver.h"

namespace {

// A record on the PD mailbox at a position, with a buffer of its own.
MCI_MSG record_at(PN_DRIVER* d, uint8_t* buf, uint16_t cap, uint32_t pos) {
  MCI_MSG m{};
  m.rd_mbx = d->cfg.pd_mbx;
  m.buf = buf;
  m.cap = cap;
  m.pos = pos;
  return m;
}

// Takes the message at the record's position and drops it.
void drop(PN_DRIVER* d, MCI_MSG* m) {
  uint8_t buf[MCI_HEAD];
  m->buf = buf;
  m->cap = sizeof buf;
  int rc = mci_take(d->task.task_id, m);
  // Too large or too short: already out of the mailbox, which is all a drop needs.
  if (rc != 0 && rc != MCI_E_TOOBIG && rc != MCI_E_SHORT && rc != MCI_E_DSID)
    dl_post_message(&d->task, "MCI_RCV", 2, {rc});
}

constexpr uint16_t REC_CAP = PN_PATH_BUF - MCI_HEAD;  // what a data set's record can take

// A request too large for a record was taken out without its body: it is answered as failed,
// with the data set's own head, so that its sender does not wait for an answer that cannot come.
void answer_too_big(PN_DRIVER* d, int dev, int set, int job, const MBXMSG& hdr) {
  MCI_MSG* r = pn_record(d, dev, set, job);
  r->hdr = hdr;
  r->hdr.body = r->buf;
  r->hdr.size = r->cap;
  pn_describe_head(r, d->cfg.devices[size_t(dev)].sets[size_t(set)], MCI_CODE_WHOLE);
  if (job == PN_JOB_WRITE) pn_keep_write_head(d->dev[size_t(dev)].sets[size_t(set)]);
  pn_error_completion(d, dev, set, job, MCI_E_TOOBIG);
}

// The description answer of a read request: the head only, marker 1.
void describe(PN_DRIVER* d, MCI_MSG* m, int dev, int set) {
  const PN_DATASET& s = d->cfg.devices[size_t(dev)].sets[size_t(set)];
  uint8_t buf[REC_CAP] = {};
  m->buf = buf;
  m->cap = sizeof buf;
  int rc = mci_take(d->task.task_id, m);
  if (rc == MCI_E_TOOBIG) return answer_too_big(d, dev, set, PN_JOB_READ, m->hdr);
  if (rc != 0) {
    dl_post_message(&d->task, "MCI_RCV", 2, {rc});
    return;
  }
  pn_describe_head(m, s, 0);
  m->hdr.Type = uint16_t((m->hdr.Type & ~MCI_TYPE_KIND) | 1);
  m->ans_mbx = s.mbx;
  rc = mci_send(d->task.task_id, m);
  if (rc != 0) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
}

// A buffered read: taken, then asked of the READ job, or answered at once while that job holds
// an error.
void buffered_read(PN_DRIVER* d, MCI_MSG* m, int dev, int set) {
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  // The body goes into a buffer of its own, not the device's READ buffer, where a reply may
  // wait for the next cycle; the record keeps the header and the head.
  uint8_t buf[REC_CAP];
  m->buf = buf;
  m->cap = sizeof buf;
  int rc = mci_take(d->task.task_id, m);
  if (rc == MCI_E_TOOBIG) return answer_too_big(d, dev, set, PN_JOB_READ, m->hdr);
  if (rc != 0) {
    dl_post_message(&d->task, "MCI_RCV", 2, {rc});
    return;
  }
  st.rd.hdr = m->hdr;
  st.rd.hdr.body = st.rd.buf;
  st.rd.hdr.size = st.rd.cap;
  std::memcpy(st.rd.buf, buf, MCI_HEAD);
  if (uint16_t e = d->dev[size_t(dev)].link.job[PN_JOB_READ].error) return pn_error_completion(d, dev, set, PN_JOB_READ, e);
  st.read_pending = true;
  st.read_asked = true;
}

// A buffered write while the WRITE job holds an error, or one no record can take: taken into
// the data set's write record and answered as failed at once.
void refuse_write(PN_DRIVER* d, uint32_t pos, int dev, int set) {
  MCI_MSG* w = &d->dev[size_t(dev)].sets[size_t(set)].wr;
  w->pos = pos;
  int rc = mci_take(d->task.task_id, w);
  if (rc == MCI_E_TOOBIG) return answer_too_big(d, dev, set, PN_JOB_WRITE, w->hdr);
  if (rc != 0) {
    dl_post_message(&d->task, "MCI_RCV", 2, {rc});
    return;
  }
  pn_keep_write_head(d->dev[size_t(dev)].sets[size_t(set)]);
  pn_error_completion(d, dev, set, PN_JOB_WRITE, d->dev[size_t(dev)].link.job[PN_JOB_WRITE].error);
}

void walk_pd(PN_DRIVER* d) {
  uint16_t n = 0;
  if (int rc = mci_count_mbx(d->task.task_id, d->cfg.pd_mbx, &n)) {
    dl_post_message(&d->task, "MCI_NR_MSG", 2, {"PD mailbox", rc});
    return;
  }
  // Buffered writes waiting for the WRITE job stay at the front.
  uint32_t pos = d->writes_waiting;
  while (pos < n) {
    uint8_t head[MCI_HEAD];
    MCI_MSG m = record_at(d, head, sizeof head, pos);
    if (int rc = mci_query(d->task.task_id, &m)) {
      if (rc != MCI_E_NOPOS) dl_post_message(&d->task, "KV_QUERY_MBX", 2, {"PD mailbox", rc});
      break;
    }
    if (m.hdr.Type & MCI_TYPE_UNSOL) {
      dl_post_message(&d->task, "MCI_ID", 2, {int(m.hdr.Type & MCI_TYPE_UNSOL)});
      drop(d, &m);
      n--;
      continue;
    }
    int dev = 0, set = 0;
    if (pn_find_set(d, m.hdr.User2, &dev, &set) != 0) {
      dl_post_message(&d->task, "SRCH_DSOBJ", 1, {"Write from DC", int64_t(m.hdr.User2)});
      drop(d, &m);
      n--;
      continue;
    }
    const PN_DATASET& s = d->cfg.devices[size_t(dev)].sets[size_t(set)];
    PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
    switch (m.hdr.Type & MCI_TYPE_KIND) {
      case 0:
        describe(d, &m, dev, set);
        n--;
        break;
      case 2:
        dl_log(&d->task, "Buffered read: DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
        buffered_read(d, &m, dev, set);
        n--;
        break;
      case 4:
        dl_log(&d->task, "Buffered write: DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
        // A write that no record can take would stay in front of every later pass.
        if (d->dev[size_t(dev)].link.job[PN_JOB_WRITE].error || m.hdr.len > REC_CAP) {
          refuse_write(d, pos, dev, set);
          n--;
          break;
        }
        st.writes_waiting++;
        st.write_pending = true;
        d->writes_waiting++;
        pos++;
        break;
      default:
        dl_post_message(&d->task, "MCI_UNKNOWN_TYPE", 2, {int(m.hdr.Type & MCI_TYPE_KIND)});
        drop(d, &m);
        n--;
        break;
    }
  }
}

}  // namespace

int pn_find_set(const PN_DRIVER* d, uint32_t ctrl, int* dev, int* set) {
  for (size_t i = 0; i < d->cfg.devices.size(); i++)
    for (size_t j = 0; j < d->cfg.devices[i].sets.size(); j++)
      if (d->cfg.devices[i].sets[j].ctrl == ctrl) {
        *dev = int(i);
        *set = int(j);
        return 0;
      }
  return -1;
}

void pn_write_status(PN_DRIVER* d, uint32_t tag, int value) {
  int kind = dl_tag_kind(tag);
  if (kind < 0 || kind == KV_MAILBOX || kind == KV_MESSAGE) return;
  KV_VALUE v{};
  if (kind == KV_FLOAT) v.f = value;
  else if (kind == KV_LONG) v.l = value;
  else v.i = int16_t(value);
  kv_forced_write(d->task.task_id, &tag, 1, &v);
}

int pn_purge(PN_DRIVER* d) {
  uint16_t n = 0;
  if (int rc = mci_count_mbx(d->task.task_id, d->cfg.pd_mbx, &n)) {
    dl_post_message(&d->task, "MCI_NR_MSG", 2, {"PD init mailbox", rc});
    return -1;
  }
  uint32_t pos = 0;
  while (pos < n) {
    uint8_t head[MCI_HEAD];
    MCI_MSG m = record_at(d, head, sizeof head, pos);
    if (int rc = mci_query(d->task.task_id, &m)) {
      dl_post_message(&d->task, "KV_QUERY_MBX", 2, {"PD init mailbox", rc});
      pos++;
      continue;
    }
    if ((m.hdr.Type & MCI_TYPE_KIND) == 0) {
      pos++;  // read requests are answered in the first pass
      continue;
    }
    drop(d, &m);
    n--;
  }
  return 0;
}

void pn_intake(PN_DRIVER* d) {
  const std::vector<uint32_t>& tags = d->cfg.ctrl_tags;
  int pos = 0;
  while (pos < int(tags.size())) {
    KV_VALUE v{};
    int at = pos;
    if (kv_change_read(d->task.task_id, tags.data(), int(tags.size()), &at, &v) != 0) {
      int e = kv_get_errno(d->task.task_id);
      if (e != KV_E_NOCHANGE) dl_post_message(&d->task, "KV_CHANGE_READ", 2, {"", "DataSet Ctrl TAGS", 400 + e});
      return;
    }
    if (at < pos || at >= int(tags.size())) return;
    if (at == 0) {
      walk_pd(d);
    } else {
      int dev = 0, set = 0;
      if (pn_find_set(d, tags[size_t(at)], &dev, &set) != 0) {
        dl_post_message(&d->task, "SRCH_DSOBJ", 1, {"Read from DC", int64_t(tags[size_t(at)])});
      } else if (v.i != 0) {
        const PN_DATASET& s = d->cfg.devices[size_t(dev)].sets[size_t(set)];
        PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
        dl_log(&d->task, "Buffered read (tag): DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
        if (uint16_t e = d->dev[size_t(dev)].link.job[PN_JOB_READ].error) {
          // No request message: the answer goes to the data set's mailbox, with its own head.
          st.rd.hdr.SrcTag = 0;
          st.rd.hdr.User2 = s.ctrl;
          pn_describe_head(&st.rd, s, MCI_CODE_WHOLE);
          pn_error_completion(d, dev, set, PN_JOB_READ, e);
        } else {
          st.read_pending = true;
          st.read_asked = true;
        }
      }
    }
    pos = at + 1;
  }
}
