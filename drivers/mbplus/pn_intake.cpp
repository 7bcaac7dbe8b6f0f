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

// The description answer of a read request: the head only, marker 1.
void describe(PN_DRIVER* d, MCI_MSG* m, const PN_DATASET& s) {
  uint8_t buf[64] = {};
  m->buf = buf;
  m->cap = sizeof buf;
  int rc = mci_take(d->task.task_id, m);
  if (rc != 0) {
    dl_post_message(&d->task, "MCI_RCV", 2, {rc});
    return;
  }
  uint16_t w0 = uint16_t(s.elem_size << 12 | s.flags | 1);
  mci_set_head(m, w0, s.count, s.first, 0);
  m->hdr.Type = uint16_t((m->hdr.Type & ~MCI_TYPE_KIND) | 1);
  m->ans_mbx = s.mbx;
  rc = mci_send(d->task.task_id, m);
  if (rc != 0) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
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
        describe(d, &m, s);
        n--;
        break;
      case 2: {
        dl_log(&d->task, "Buffered read: DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
        uint8_t buf[PN_PATH_BUF - MCI_HEAD];
        m.buf = buf;
        m.cap = sizeof buf;
        int rc = mci_take(d->task.task_id, &m);
        n--;
        if (rc != 0) {
          dl_post_message(&d->task, "MCI_RCV", 2, {rc});
          break;
        }
        // The data set's read record keeps the request's header for the answer; the body was
        // taken into a buffer of its own, so that a reply waiting in the device's READ buffer
        // is not overwritten.
        st.rd.hdr = m.hdr;
        st.rd.hdr.body = st.rd.buf;
        st.rd.hdr.size = st.rd.cap;
        st.read_pending = true;
        st.read_asked = true;
        break;
      }
      case 4:
        dl_log(&d->task, "Buffered write: DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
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
        dl_log(&d->task, "Buffered read (tag): DS %d:%d start %d length %d", 2,
               {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), int(s.first), int(s.count)});
        d->dev[size_t(dev)].sets[size_t(set)].read_pending = true;
        d->dev[size_t(dev)].sets[size_t(set)].read_asked = true;
      }
    }
    pos = at + 1;
  }
}
