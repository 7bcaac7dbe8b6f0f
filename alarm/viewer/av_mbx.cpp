// The viewer's mailbox View_mbx and the messages it sends to the logger's mailbox Ack_mbx:
// reading one message, emptying the mailbox, the handler that the trigger context calls when
// the mailbox changes, the storing of the active list and the logbooks, and the taking back of
// acknowledgements a logger run that ended never read. A message whose
// counts do not agree with its length is refused whole: the lists stay as they were.
#include <cstring>
#include <new>
#include <vector>

#include "alertpane.h"

int av_send(VIEWER_TASK* t, uint16_t type, uint32_t src_tag, uint32_t count, const void* body, uint16_t len) {
  MBXMSG h{};
  h.body = const_cast<void*>(body);
  h.size = type == VIEWMSG_ACK ? len : 0;
  h.len = len;
  h.SrcTag = src_tag;
  h.Type = type;
  h.User2 = count & VIEWMSG_COUNT_MASK;
  h.SrcTsk = t->id;
  if (kv_write_app_mbx(t->id, t->id, t->ack_mbx, &h) != 0) {
    task_report(t, "MBXACKERR", 2, {kv_get_errno(t->id)});
    return -1;
  }
  return 0;
}

void av_send_register(VIEWER_TASK* t, int type) { av_send(t, uint16_t(type), t->view_mbx, 0, nullptr, 0); }

// Under the kernel lock, so that the logger takes none of the messages while their places are
// read; the own acknowledgements are taken from the back, so that the places before stay.
void av_drop_queued_acks(VIEWER_TASK* t) {
  if (kv_lock(t->id) != 0) return;
  long messages = 0, records = 0;
  uint16_t count = 0;
  if (kv_count_mbx(t->id, t->ack_mbx, &count) == 0 && count > 0) {
    std::vector<MBXMSG> heads;
    try {
      heads.resize(count);
    } catch (const std::bad_alloc&) {
      count = 0;
    }
    uint16_t got = 0;
    if (count && kv_query_mbx(t->id, t->ack_mbx, heads.data(), 0, count, &got) == 0) {
      for (int i = int(got) - 1; i >= 0; i--) {
        if (heads[size_t(i)].Type != VIEWMSG_ACK || heads[size_t(i)].SrcTsk != t->id) continue;
        MBXMSG h{};  // no body wanted: the message goes with its header read
        if (kv_read_app_mbx(t->id, t->id, t->ack_mbx, &h, i) != 0) continue;
        messages++;
        records += long(h.User2 & VIEWMSG_COUNT_MASK);
      }
    }
  }
  kv_unlock(t->id);
  if (messages)
    task_log(t, 1, "ACK: %ld acknowledgements in %ld messages for the logger's ended run dropped", records, messages);
}

int mbx_read(VIEWER_TASK* t, MBXMSG* h) {
  uint16_t count = 0;
  if (kv_count_mbx(t->id, t->view_mbx, &count) != 0) return -1;
  if (count == 0) {
    kv_clear_chng(t->id, &t->view_mbx, 1);
    return 0;
  }
  uint16_t got = 0;
  std::memset(h, 0, sizeof *h);
  if (kv_query_mbx(t->id, t->view_mbx, h, 0, 1, &got) != 0 || got == 0) {
    task_log(t, 1, "ERROR: kv_query_mbx() failed!");
    return -1;
  }
  try {
    if (t->body.size() < size_t(h->len) + 1) t->body.resize(size_t(h->len) + 1);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  h->body = t->body.data();
  h->size = h->len;
  if (kv_read_app_mbx(t->id, t->id, t->view_mbx, h, 0) != 0) {
    task_log(t, 1, "ERROR: kv_read_app_mbx() failed!");
    return -1;
  }
  return 1;
}

void mbx_clear(VIEWER_TASK* t) {
  task_log(t, 8, "MBX: Clearing Mailbox");
  uint16_t count = 0;
  if (kv_count_mbx(t->id, t->view_mbx, &count) != 0) {
    task_log(t, 1, "MBX: mbx_clear(): kv_count_mbx() failed!");
    count = 0;
  }
  MBXMSG h;
  for (uint16_t i = 0; i < count; i++)
    if (mbx_read(t, &h) < 0) {
      task_report(t, "MBXVWERR", 2, {kv_get_errno(t->id)});
      return;
    }
}

namespace {

void refuse(VIEWER_TASK* t, const MBXMSG& h, uint32_t count) {
  task_report(t, "MBXLEN", 2, {int(h.Type), long(count), int(h.len)});
}

// One logbook entry of a message body, checked: its lines lie within its text bytes.
struct ENTRY {
  view_logbook_head head;
  std::vector<std::string> lines;
};

// Splits the n entries of a logbook body; false when any entry or line passes the body or the
// body holds more than the n entries.
bool split_logbooks(const uint8_t* body, size_t len, uint32_t n, std::vector<ENTRY>* out) {
  size_t at = 0;
  for (uint32_t e = 0; e < n; e++) {
    ENTRY en;
    if (len - at < sizeof en.head) return false;
    std::memcpy(&en.head, body + at, sizeof en.head);
    at += sizeof en.head;
    if (len - at < en.head.bytes) return false;
    const char* text = reinterpret_cast<const char*>(body + at);
    size_t left = en.head.bytes, pos = 0;
    for (uint16_t l = 0; l < en.head.lines; l++) {
      const void* nul = std::memchr(text + pos, 0, left - pos);
      if (!nul) return false;
      size_t n_chars = size_t(static_cast<const char*>(nul) - (text + pos));
      en.lines.push_back(std::string(text + pos, n_chars < VIEW_LOGLINE_MAX ? n_chars : VIEW_LOGLINE_MAX));
      pos += n_chars + 1;
    }
    at += en.head.bytes;
    out->push_back(std::move(en));
  }
  return at == len;
}

}  // namespace

int av_store_active(VIEWER_TASK* t, const MBXMSG& h) {
  uint32_t count = h.User2 & VIEWMSG_LIST_MASK;
  if (uint64_t(count) * sizeof(view_active_rec) != h.len) {
    refuse(t, h, count);
    return -1;
  }
  t->logbooks.clear();
  t->have_logbooks = false;
  try {
    t->active.resize(count);
  } catch (const std::bad_alloc&) {
    task_report(t, "RUNMEM", 2, {msg_get("RCVALARM")});
    t->active.clear();
    return -1;
  }
  if (count) std::memcpy(t->active.data(), h.body, h.len);
  if (t->opt.f) build_frozen_args(t);
  return 0;
}

int av_store_logbooks(VIEWER_TASK* t, const MBXMSG& h) {
  uint32_t n = h.User2 & VIEWMSG_LIST_MASK;
  std::vector<ENTRY> entries;
  if (!split_logbooks(static_cast<const uint8_t*>(h.body), h.len, n, &entries)) {
    refuse(t, h, n);
    return -1;
  }
  if (!t->active.empty()) {
    t->logbooks.clear();
    try {
      t->logbooks.resize(t->active.size());
    } catch (const std::bad_alloc&) {
      task_report(t, "RUNMEM", 2, {msg_get("REALCLOG")});
      t->have_logbooks = false;
      return -1;
    }
    t->have_logbooks = true;
  }
  for (size_t e = 0; e < entries.size(); e++) {
    task_log(t, 4, "LOG: Processing Logbook %d", int(e));
    if (!t->have_logbooks) continue;
    for (size_t a = 0; a < t->active.size(); a++) {
      if (t->active[a].seq != entries[e].head.seq) continue;
      uint32_t bind = t->active[a].bind;
      char tag[49] = "";
      if (bind < t->defs.size()) std::snprintf(tag, sizeof tag, "%.48s", t->defs[bind].tag);
      task_log(t, 4, "LOG: Found alarm %s for logbook", tag);
      for (size_t l = 0; l < entries[e].lines.size(); l++)
        task_log(t, 4, "LOG: Processing line %d: %s", int(l), entries[e].lines[l].c_str());
      t->logbooks[a].lines = std::move(entries[e].lines);
      break;
    }
  }
  return 0;
}

void av_handle_message(VIEWER_TASK* t, const MBXMSG& h) {
  switch (h.Type) {
    case VIEWMSG_LOGGER_STOPPED:
      task_log(t, 2, "MBX: Logger has stopped !");
      // The register message waits for the logger's next registration, which needs no other.
      kvbeat_forget(&t->beat);
      av_drop_queued_acks(t);
      av_send_register(t, VIEWMSG_REGISTER);
      break;
    case VIEWMSG_ACTIVE:
      task_log(t, 2, "MBX: Received %ld Active Alarms", long(h.User2 & VIEWMSG_COUNT_MASK));
      if (av_store_active(t, h) != 0) break;
      for (auto& v : t->views) {
        v->flags = AV_SORT | AV_LINES;
        build_view(t, v.get());
      }
      break;
    case VIEWMSG_LOGBOOK:
      task_log(t, 2, "MBX: Received %ld Logbook entries", long(h.User2 & VIEWMSG_COUNT_MASK));
      if (av_store_logbooks(t, h) != 0) break;
      for (auto& v : t->views) v->flags |= AV_LINES;
      break;
    case VIEWMSG_START_BIND:
      task_log(t, 2, "MBX: Start the Binding Process");
      kvbeat_take(&t->beat, t->id);
      av_bind(t);
      for (auto& slot : t->views) {
        VIEW_REC* v = slot.get();
        for (int k : {AV_T_GROUP, AV_T_AREA}) {
          std::string text = k == AV_T_GROUP ? v->def_group : v->def_area;
          if (av_is_tag(v->tags[k])) {
            std::vector<char> buf(8192, 0);
            KV_VALUE val;
            std::memset(&val, 0, sizeof val);
            val.msg = KV_MSGVAL{buf.data(), uint16_t(buf.size() - 1), 0};
            if (kv_read(t->id, &v->tags[k], 1, &val) == 0)
              text.assign(buf.data(), strnlen(buf.data(), val.msg.len < buf.size() ? val.msg.len : buf.size() - 1));
            else
              text = t->all_word;
          }
          if (k == AV_T_GROUP) build_group_filter(t, v, text.c_str());
          else build_area_filter(t, v, text.c_str());
        }
        build_view(t, v);
        sort_view(t, v);
        update_view(t, v);
      }
      break;
    default:
      task_report(t, "MBXTYPE", 2, {int(h.Type)});
  }
}

void av_beat_handler(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {
  VIEWER_TASK* t = av_task();
  long gap = 0;
  int seen = kvbeat_note(&t->beat, t->id, AV_LOGGER_QUIET_MS, &gap);
  if (seen == KVBEAT_SAME) return;
  if (seen == KVBEAT_NEW) task_log(t, 2, "MBX: The logger was started again: registering again");
  else task_log(t, 2, "MBX: The logger was silent for %ld ms: registering again", gap);
  av_drop_queued_acks(t);
  av_send_register(t, VIEWMSG_REGISTER);
}

void av_view_mbx_handler(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {
  VIEWER_TASK* t = av_task();
  uint16_t count = 0;
  if (kv_count_mbx(t->id, t->view_mbx, &count) != 0) {
    task_log(t, 1, "MBX: kv_count_mbx(view_mbx) failed!");
    return;
  }
  for (uint16_t i = 0; i < count; i++) {
    MBXMSG h;
    int rc = mbx_read(t, &h);
    if (rc < 0) {
      task_report(t, "MBXVWERR", 2, {kv_get_errno(t->id)});
      break;
    }
    if (rc == 0) break;
    av_handle_message(t, h);
  }
  // The body buffer only grows while messages are read; between bursts it is given back.
  std::vector<uint8_t>().swap(t->body);
}
