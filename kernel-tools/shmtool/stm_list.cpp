// The users and segments of one application, the heap check and the heap block dump. These
// read memory that the application's tasks change meanwhile, without the critical section:
// every address read from it is checked against the segment it must lie in, and every walk
// is bounded, so that a damaged or changing heap gives messages, never a crash.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shmtool.h"

using namespace kvshm;

static const std::string kDashes(64, '-');

void stm_list_users(UGD* u) {
  std::printf("%s\n%s\n", stm_fixed.usrhead, kDashes.c_str());
  const DOMENT* dom = kp<DOMENT>(u->domain_tab);
  for (uint32_t i = 0; i < u->kprocs; i++) {
    const INSTREC* in = ker_instance(int(i));
    uint32_t d = in->domain;
    std::string dname = d < u->kusers ? stm_field(dom[d].name, sizeof dom[d].name) : "";
    std::printf("%3d%5s%-16s%-16s", int(i), in->running == 1 ? stm_text("ACTIVE") : "", dname.c_str(),
                stm_field(in->user, sizeof in->user).c_str());
    std::printf("\n");
  }
  std::printf("\n");
}

bool stm_heap_segment(UGD* u, uint32_t segno) {
  if (segno == 0 || segno >= u->nsegs) return false;
  const SEGENT& e = kp<SEGENT>(u->seg_tab)[segno];
  return (e.flags & SEGF_HEAP) != 0;
}

bool stm_heap_walk(UGD* u, uint32_t segno, STM_HEAP* h) {
  *h = STM_HEAP{};
  if (!stm_heap_segment(u, segno)) return false;
  const SEGENT& e = kp<SEGENT>(u->seg_tab)[segno];
  uint32_t view = e.view, size = e.size;
  if (size < sizeof(HEAPSEG) || !ker_segment_mapped(segno) || !ker_addr_mapped(view, size)) return false;
  h->seg = segno;
  h->view = view;
  h->end = view + size;
  const HEAPSEG* hs = kp<HEAPSEG>(view);
  h->head = hs->freelist;

  // Blocks in address order: each starts 20 + size bytes after the one before, and a block
  // exists only where its whole header fits in the segment.
  uint64_t a = uint64_t(view) + sizeof(HEAPSEG), prev = 0;
  while (a + sizeof(HEAPBLK) <= h->end) {
    STM_BLOCK b{};
    b.addr = uint32_t(a);
    std::memcpy(&b.hdr, kp<void>(b.addr), sizeof b.hdr);
    b.good = b.hdr.owner == view && b.hdr.prev == prev;
    b.free = b.hdr.prevfree != 0 || b.hdr.nextfree != 0 || h->head == b.addr;
    if (b.good) h->last_good_end = a + sizeof(HEAPBLK) + b.hdr.size;
    h->blocks.push_back(b);
    prev = a;
    a += sizeof(HEAPBLK) + uint64_t(b.hdr.size);
  }

  // The free list, from its head: every member must be a block of the walk that is free and
  // points back at the member before it; the list must hold every free block, once.
  std::vector<uint32_t> listed;
  uint32_t x = h->head, back = 0;
  while (x) {
    if (listed.size() >= h->blocks.size()) {  // longer than the heap: a loop
      h->list_ok = false;
      break;
    }
    auto it = std::lower_bound(h->blocks.begin(), h->blocks.end(), x,
                               [](const STM_BLOCK& b, uint32_t v) { return b.addr < v; });
    if (it == h->blocks.end() || it->addr != x) {
      h->list_ok = false;
      break;
    }
    if (!it->free || it->hdr.prevfree != back) h->list_ok = false;
    listed.push_back(x);
    h->free_bytes += it->hdr.size;
    back = x;
    x = it->hdr.nextfree;
  }
  std::sort(listed.begin(), listed.end());
  if (std::adjacent_find(listed.begin(), listed.end()) != listed.end()) h->list_ok = false;
  size_t nfree = size_t(std::count_if(h->blocks.begin(), h->blocks.end(), [](const STM_BLOCK& b) { return b.free; }));
  if (nfree != listed.size()) h->list_ok = false;
  for (const STM_BLOCK& b : h->blocks)
    if (b.free && !std::binary_search(listed.begin(), listed.end(), b.addr)) h->list_ok = false;
  return true;
}

// The heap check: its messages go straight to the console, after what is already printed.
void stm_dbrt_test(UGD* u) {
  std::fflush(stdout);
  char buf[128];
  STM_HEAP h;
  for (uint32_t s = 1; s < u->nsegs; s++) {
    if (!stm_heap_segment(u, s)) continue;
    if (!stm_heap_walk(u, s, &h)) {
      ker_write_console(stm_line("W_NOSEG", {s}).c_str());
      continue;
    }
    for (const STM_BLOCK& b : h.blocks) {
      if (b.good) continue;
      std::snprintf(buf, sizeof buf, "dbrt_test(): Bad block %lx in seg %ld\n", (unsigned long)b.addr, long(s));
      ker_write_console(buf);
    }
    if (h.last_good_end != h.end) {
      std::snprintf(buf, sizeof buf, "dbrt_test(): Bad sizein seg %ld", long(s));
      ker_write_console(buf);
    }
    if (!h.list_ok) {
      std::snprintf(buf, sizeof buf, "dbrt_test(): Bad free list in seg %ld", long(s));
      ker_write_console(buf);
    }
  }
}

void stm_list_segments(UGD* u, bool blocks) {
  stm_dbrt_test(u);
  std::printf("%s\n%s\n", stm_fixed.memhead, kDashes.c_str());
  uint32_t nsegs = u->nsegs;
  const SEGENT* tab = kp<SEGENT>(u->seg_tab);
  STM_HEAP h;
  for (uint32_t s = 0; s < nsegs; s++) {
    SEGENT e;
    std::memcpy(&e, &tab[s], sizeof e);
    unsigned long freeb = e.free;
    if (stm_heap_walk(u, s, &h)) freeb = (unsigned long)h.free_bytes;
    std::printf("%3d      %-11ld %-11p %-11lu %-11lu\n", int(s), long(e.handle),
                reinterpret_cast<void*>(uintptr_t(e.view)), (unsigned long)e.used, freeb);
  }
  std::printf("\n");
  if (!blocks) return;
  std::printf("\n%s\n%s\n%s\n", kDashes.c_str(), stm_fixed.dbrthead, kDashes.c_str());
  for (uint32_t s = 1; s < nsegs; s++) {
    if (!stm_heap_walk(u, s, &h)) continue;
    for (const STM_BLOCK& b : h.blocks)
      std::printf("%4d  %-8lx %-11ld %-4d %-8lx %-8lx %-8lx\n", int(s), (unsigned long)b.addr, long(b.hdr.size),
                  b.free ? 0 : 1, (unsigned long)b.hdr.prev, (unsigned long)b.hdr.prevfree,
                  (unsigned long)b.hdr.nextfree);
  }
  std::printf("\n");
}
