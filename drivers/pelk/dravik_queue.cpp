// Dravik's request queues: one block of request buffers, one queue per drop number, the free
// queue and the outstanding queue. Buffers move between the queues by their links, never copied.
#include <cstdlib>
#include <cstring>

#include "dravik.h"

namespace {

// Does nothing for a buffer that is in no queue, so removing one twice is harmless to the counts.
void unlink(DRV_RQPOOL* p, DRV_REQ* b) {
  if (b->queue == DRV_NOQUEUE || b->queue >= p->q.size()) return;
  DRV_QUEUE& q = p->q[b->queue];
  (b->prev ? b->prev->next : q.head) = b->next;
  (b->next ? b->next->prev : q.tail) = b->prev;
  q.count--;
  b->next = b->prev = nullptr;
  b->queue = DRV_NOQUEUE;
}

}  // namespace

// A tenth more than the rows plus two, kept within 10 to 400: 100 rows give 112, none give 10.
int drv_rq_buffers(long rows) {
  long n = rows * 11 / 10 + 2;
  if (n > 400) n = 400;
  if (n < 10) n = 10;
  return int(n);
}

// The old pool is freed first, so a call that fails leaves an empty pool. The last queue becomes
// the outstanding one.
int drv_rq_alloc(DRV_RQPOOL* p, int n, int nqueues, int payload, int free_q) {
  drv_rq_free(p);
  if (n <= 0 || nqueues <= 0 || free_q < 0 || free_q >= nqueues || payload > DRV_RQ_PAYLOAD) return -1;
  // One block of buffers as the pool's record lays them out (link part and payload).
  if (long(n) * (DRV_RQ_LINK + payload) > 65535) return -1;
  p->block = static_cast<DRV_REQ*>(std::calloc(size_t(n), sizeof(DRV_REQ)));
  if (!p->block) return -1;
  p->n = n;
  p->q.assign(size_t(nqueues), DRV_QUEUE{});
  p->free_q = free_q;
  p->out_q = nqueues - 1;
  for (int i = 0; i < n; i++) {
    // calloc left 0 here, which would name queue 0 and make unlink damage that queue's links and
    // count.
    p->block[i].queue = DRV_NOQUEUE;
    drv_rq_give_back(p, &p->block[i]);
  }
  return 0;
}

// Every DRV_REQ pointer taken from the pool is invalid after this.
void drv_rq_free(DRV_RQPOOL* p) {
  std::free(p->block);
  p->block = nullptr;
  p->n = 0;
  p->q.clear();
  p->free_q = p->out_q = -1;
}

// Moves the buffer out of whatever queue holds it. A bad queue number returns before the unlink,
// leaving the buffer where it was.
void drv_rq_append(DRV_RQPOOL* p, int q, DRV_REQ* b) {
  if (q < 0 || size_t(q) >= p->q.size()) return;
  unlink(p, b);
  DRV_QUEUE& Q = p->q[size_t(q)];
  b->prev = Q.tail;
  b->next = nullptr;
  (Q.tail ? Q.tail->next : Q.head) = b;
  Q.tail = b;
  Q.count++;
  b->queue = uint16_t(q);
}

void drv_rq_insert_head(DRV_RQPOOL* p, int q, DRV_REQ* b) {
  if (q < 0 || size_t(q) >= p->q.size()) return;
  unlink(p, b);
  DRV_QUEUE& Q = p->q[size_t(q)];
  b->next = Q.head;
  b->prev = nullptr;
  (Q.head ? Q.head->prev : Q.tail) = b;
  Q.head = b;
  Q.count++;
  b->queue = uint16_t(q);
}

DRV_REQ* drv_rq_take_head(DRV_RQPOOL* p, int q) {
  DRV_REQ* b = drv_rq_first(p, q);
  if (b) unlink(p, b);
  return b;
}

void drv_rq_remove(DRV_RQPOOL* p, DRV_REQ* b) { unlink(p, b); }

DRV_REQ* drv_rq_first(const DRV_RQPOOL* p, int q) {
  return q >= 0 && size_t(q) < p->q.size() ? p->q[size_t(q)].head : nullptr;
}
DRV_REQ* drv_rq_last(const DRV_RQPOOL* p, int q) {
  return q >= 0 && size_t(q) < p->q.size() ? p->q[size_t(q)].tail : nullptr;
}
DRV_REQ* drv_rq_next(const DRV_REQ* b) { return b->next; }
DRV_REQ* drv_rq_prev(const DRV_REQ* b) { return b->prev; }
int drv_rq_count(const DRV_RQPOOL* p, int q) { return q >= 0 && size_t(q) < p->q.size() ? p->q[size_t(q)].count : 0; }

// Null when no buffer is free. The buffer returned is in no queue, so the caller must append it
// somewhere or give it back. The payload is not cleared.
DRV_REQ* drv_rq_get(DRV_RQPOOL* p) {
  DRV_REQ* b = drv_rq_take_head(p, p->free_q);
  if (!b) return nullptr;
  b->drop = 0xFFFF;
  b->kind = 0xFF;
  b->seq = 0xFFFF;
  b->len = 0;
  b->ntags = 0;
  return b;
}

void drv_rq_give_back(DRV_RQPOOL* p, DRV_REQ* b) { drv_rq_append(p, p->free_q, b); }

// Looks only in the outstanding queue, so a request still waiting in a drop's queue is not found.
DRV_REQ* drv_rq_find_seq(const DRV_RQPOOL* p, uint16_t seq) {
  for (DRV_REQ* b = drv_rq_first(p, p->out_q); b; b = b->next)
    if (b->seq == seq) return b;
  return nullptr;
}

// Numbers run from 1 to 65534 and then start at 1 again. 0xFFFF is left out, as drv_rq_get uses it
// for a buffer without a number.
uint16_t drv_take_seq(uint16_t* counter) {
  if (*counter == 0 || *counter > 65534) *counter = 1;
  uint16_t s = *counter;
  *counter = s == 65534 ? 1 : uint16_t(s + 1);
  return s;
}

void drv_init_queues(DRAVIK* d) {
  long rows[DRV_KINDS] = {};
  for (int k = 0; k < DRV_KINDS; k++)
    for (const DRV_TABLE& t : d->tables[k]) rows[k] += long(t.rows.size());
  if (d->debug) {
    drv_log(d, "Nbre req: EX %ld WR %ld RD %ld UN %ld", rows[0], rows[1], rows[2], rows[3]);
    std::printf("Nbre req: EX %ld WR %ld RD %ld UN %ld\n", rows[0], rows[1], rows[2], rows[3]);
    std::fflush(stdout);
  }
  // Queues 0 to high_drop are the drops', then come the free and the outstanding queue: high_drop
  // 4 makes seven, with 5 free and 6 outstanding. If the allocation fails, one buffer less is
  // tried, down to 10.
  int n = drv_rq_buffers(rows[0] + rows[1] + rows[2] + rows[3]);
  while (n >= 10 && drv_rq_alloc(&d->rq, n, d->high_drop + 3, DRV_RQ_PAYLOAD, d->high_drop + 1) != 0) n--;
  if (n < 10) drv_post(d, "NENUFMEM", "initrqq()", 0);
}
