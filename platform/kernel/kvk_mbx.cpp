// Mailboxes: FIFO queues of messages in the mailbox memory, one queue per mailbox element of
// an instance (or of instance 0 for a shared mailbox type); watches that raise signal 3.
#include <cstring>

#include "kvk_internal.h"

namespace kvk {

// The watch list of an instance: 16 pairs {mailbox tag, task bits} in its extension record.
constexpr uint32_t NWATCH = INST_EXT_SIZE / 8;
static uint8_t* watch_list(int inst) { return kp<uint8_t>(app()->ext_tab) + uint32_t(inst) * INST_EXT_SIZE; }

// What box() finds for one operation: the mailbox type, the instance whose element holds the queue
// (0 for a shared type) and the element itself. Queue and element are shared memory, so use it
// only between op_begin and op_end.
struct Box {
  DTYPE* d = nullptr;
  int vinst = 0;
  MBXELEM* e = nullptr;
};

// Resolve the mailbox of an instance; errno or 0.
static int box(Op& op, int16_t inst_task, uint32_t mbx, Box& b) {
  // Must come first: a tag that passes has a type record, so the result of dtype below needs no
  // null check.
  if (!valid_tag(mbx)) return KV_E_NOTAG;
  b.d = dtype(tag_type(mbx));
  if (b.d->ktype != KV_MAILBOX) return KV_E_KIND;
  // The instance is in the high byte and the task slot in the low byte: 0x0203 gives instance 2,
  // slot 3. The slot is only checked for range; it is the instance that has to be running.
  int inst = inst_task < 0 ? -1 : inst_task >> 8;
  INSTREC* in = ker_instance(inst);
  if (!in || (inst_task & 0xFF) >= NSLOTS) return KV_E_NOTASK;
  if (!(in->running & 1)) return KV_E_NOTRUN;
  // From here on the queue's own instance counts, which for a shared type is 0 whichever instance
  // the caller named.
  b.vinst = mbx_instance(b.d, inst);
  b.e = reinterpret_cast<MBXELEM*>(elem_val(b.vinst, mbx));
  (void)op;
  return 0;
}

// Leaves body and size alone, since their meaning differs: a reader's size is the room in its
// buffer, while a query sets both itself.
static void fill_header(MBXMSG* h, const MBXSTORED* s) {
  h->len = s->hdr.len;
  h->SrcTag = s->hdr.SrcTag;
  h->Type = s->hdr.Type;
  h->User1 = s->hdr.User1;
  h->User2 = s->hdr.User2;
  h->SrcTsk = s->hdr.SrcTsk;
}

// Signals the active tasks that watch this mailbox. A per-instance mailbox concerns only the list
// of its own instance; a shared one can be watched from any instance, so all lists are searched.
static void raise_watches(const Box& b, uint32_t mbx, const TASKREC* writer) {
  UGD* u = app();
  for (uint32_t k = 0; k < u->kprocs; k++) {
    if (b.d->perinst && int(k) != b.vinst) continue;
    uint8_t* w = watch_list(int(k));
    INSTREC* in = ker_instance(int(k));
    for (uint32_t i = 0; i < NWATCH; i++) {
      if (ld32(w + 8 * i) != mbx) continue;
      uint32_t bits = ld32(w + 8 * i + 4) & in->Active;
      // The writer gets no signal for its own message. Task bits repeat in each instance, so the
      // bit is removed only in the writer's instance.
      if (writer && writer->taskid >> 8 == int(k)) bits &= ~writer->taskbit;
      // Each round takes the lowest set bit as a slot number and then clears it: bits 1010 signal
      // slots 1 and 3.
      for (; bits; bits &= bits - 1) post_signal(&in->task[__builtin_ctz(bits)], KV_SIG_MBX);
    }
  }
}

}  // namespace kvk

using namespace kvk;

int kv_write_app_mbx(int16_t task, int16_t inst_task, uint32_t mbx, const MBXMSG* msg) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  Box b;
  if (int e = box(op, inst_task, mbx, b)) return op_fail(op, e);
  if (!msg || (msg->len && !msg->body)) return op_fail(op, KV_E_BADARG);
  if (msg->len > KV_MAXBODY) return op_fail(op, KV_E_TOOLONG);
  // The count has 16 bits; one more message would wrap it to 0 and make a full queue look empty.
  if (b.e->count == 0xFFFF) return op_fail(op, KV_E_MBXFULL);
  uint8_t* data = nullptr;
  uint32_t ref = 0;
  // Every check on the arguments stands before this call, so no later path has to give the block
  // back. The queue is still unchanged if it fails.
  if (!mbx_alloc(msg->len, &ref, &data)) return op_fail(op, KV_E_MBXFULL);
  MBXSTORED* s = reinterpret_cast<MBXSTORED*>(data);
  s->next = 0;
  s->spare = 0;
  s->hdr.body = ka(s + 1);
  s->hdr.size = msg->len;
  s->hdr.len = msg->len;
  s->hdr.SrcTag = msg->SrcTag;
  s->hdr.Type = msg->Type;
  s->hdr.User1 = msg->User1;
  s->hdr.User2 = msg->User2;
  s->hdr.SrcTsk = op.id;  // the real sender, whatever the header claims
  if (msg->len) std::memcpy(s + 1, msg->body, msg->len);
  // Emptiness is judged by the count, because reference 0 can be a real message and cannot mean
  // "none".
  if (b.e->count == 0) {
    b.e->first = ref;
  } else if (MBXSTORED* last = ker_resolve_message(b.e->last, nullptr)) {
    last->next = ref;
  }
  b.e->last = ref;
  b.e->count++;
  // Readers are told only after the message is linked and counted.
  flag_change(b.vinst, b.d, mbx, op.t);
  raise_watches(b, mbx, op.t);
  op.t->Writes++;
  op.t->NWrite++;
  op_end(op);
  return 0;
}

int kv_write_mbx(int16_t task, uint32_t mbx, const MBXMSG* msg) { return kv_write_app_mbx(task, task, mbx, msg); }

// Takes the message at position pos (0 is the oldest) out of the queue. With msg->size 0 the body
// is not copied, yet the message is still removed and its length reported. A buffer that is too
// small leaves the queue as it was.
int kv_read_app_mbx(int16_t task, int16_t inst_task, uint32_t mbx, MBXMSG* msg, int pos) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  Box b;
  if (int e = box(op, inst_task, mbx, b)) return op_fail(op, e);
  if (!msg) return op_fail(op, KV_E_BADARG);
  if (pos < 0 || pos >= b.e->count) return op_fail(op, KV_E_MBXEMPTY);
  uint32_t prev = 0, cur = b.e->first, room = 0;
  MBXSTORED* prevmsg = nullptr;  // references are compared by the queue position, never with 0
  MBXSTORED* s = ker_resolve_message(cur, &room);
  // Walks to pos while keeping the predecessor, which the singly linked queue needs for unlinking.
  // For pos 2 it takes two steps, and prev ends as the reference of message 1.
  for (int i = 0; i < pos && s; i++) {
    prev = cur;
    prevmsg = s;
    cur = s->next;
    s = ker_resolve_message(cur, &room);
  }
  // A damaged queue is reported, never followed; so is a stored length its block cannot hold.
  if (!s || s->hdr.len > room - sizeof(MBXSTORED)) return op_fail(op, KV_E_BADARG);
  if (msg->size != 0) {
    if (msg->size < s->hdr.len || !msg->body) {
      msg->len = s->hdr.len;  // the size needed; the message stays
      return op_fail(op, KV_E_MSGSIZE);
    }
    std::memcpy(msg->body, s + 1, s->hdr.len);
  }
  fill_header(msg, s);
  // Fetched before mbx_free, which clears the message's memory.
  uint32_t next = s->next;
  if (prevmsg) prevmsg->next = next;
  else b.e->first = next;
  // When the tail goes, its predecessor becomes the tail. With a single message prev is still 0,
  // and the reset below covers that case.
  if (pos == b.e->count - 1) b.e->last = prev;
  b.e->count--;
  if (b.e->count == 0) b.e->first = b.e->last = 0;
  mbx_free(cur);
  // Messages left behind stay announced to the reader.
  if (b.e->count) elem_chg(op.inst, mbx)->changed |= op.t->taskbit;
  op.t->Reads++;
  op.t->NRead++;
  op_end(op);
  return 0;
}

int kv_read_mbx(int16_t task, uint32_t mbx, MBXMSG* msg, int pos) { return kv_read_app_mbx(task, task, mbx, msg, pos); }

int kv_count_mbx(int16_t task, uint32_t mbx, uint16_t* count) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  Box b;
  if (int e = box(op, task, mbx, b)) return op_fail(op, e);
  if (!count) return op_fail(op, KV_E_BADARG);
  *count = b.e->count;
  op_end(op);
  return 0;
}

// Copies up to max headers from position first on, without bodies, and removes nothing. A first
// beyond the end succeeds with *got 0; an empty mailbox is an error.
int kv_query_mbx(int16_t task, uint32_t mbx, MBXMSG* hdrs, int first, int max, uint16_t* got) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  Box b;
  if (int e = box(op, task, mbx, b)) return op_fail(op, e);
  if (!hdrs || first < 0 || max < 0) return op_fail(op, KV_E_BADARG);
  if (got) *got = 0;
  if (b.e->count == 0) return op_fail(op, KV_E_MBXEMPTY);
  MBXSTORED* s = ker_resolve_message(b.e->first, nullptr);
  int n = 0;
  for (int i = 0; s && i < b.e->count && n < max; i++) {
    // Earlier messages still have to be walked, since each one holds the only link to the next.
    if (i >= first) {
      MBXMSG* h = &hdrs[n++];
      h->body = nullptr;
      // Here size tells the caller how large a buffer reading this message takes.
      h->size = s->hdr.len;
      fill_header(h, s);
    }
    s = ker_resolve_message(s->next, nullptr);
  }
  if (got) *got = uint16_t(n);
  op_end(op);
  return 0;
}

int kv_watch_mbx(int16_t task, uint32_t mbx, int on) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  Box b;
  if (int e = box(op, task, mbx, b)) return op_fail(op, e);
  uint8_t* w = watch_list(op.inst);
  int slot = -1, empty = -1;
  // The search runs through the whole list even after an empty pair turns up, because the
  // mailbox's own pair may stand further on and must not be entered twice.
  for (uint32_t i = 0; i < NWATCH; i++) {
    uint32_t t = ld32(w + 8 * i);
    if (t == mbx) slot = int(i);
    else if ((t == 0 || ld32(w + 8 * i + 4) == 0) && empty < 0) empty = int(i);
  }
  if (on) {
    if (slot < 0) {
      if (empty < 0) return op_fail(op, KV_E_WATCHFULL);
      slot = empty;
      st32(w + 8 * uint32_t(slot), mbx);
      st32(w + 8 * uint32_t(slot) + 4, 0);
    }
    st32(w + 8 * uint32_t(slot) + 4, ld32(w + 8 * uint32_t(slot) + 4) | op.t->taskbit);
  } else if (slot >= 0) {
    // Other tasks of the instance may share the pair, so only the caller's bit goes; the tag is
    // cleared with the last bit. Switching off a watch that was not set succeeds without change.
    uint32_t bits = ld32(w + 8 * uint32_t(slot) + 4) & ~op.t->taskbit;
    st32(w + 8 * uint32_t(slot) + 4, bits);
    if (!bits) st32(w + 8 * uint32_t(slot), 0);
  }
  op_end(op);
  return 0;
}
