// The consistency rules the kernel utilities apply to live memory: heap segments (block owner,
// previous-block chain, exact tiling, free list both ways) and mailbox heaps (map entries
// pointing at their blocks, block walk, counters), and the sleep-queue state rules. Each
// returns the list of faults found.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "kvshm.h"

namespace kvtest {
using namespace kvshm;

// Faults are collected as they are found and the walk goes on, so one damaged block can give
// several. Nothing here enters the critical section: a heap changed during the walk can show
// faults that were only passing states.
inline std::vector<std::string> check_memory(UGD* u) {
  std::vector<std::string> f;
  ker_map_segments(nullptr);
  SEGENT* st = kp<SEGENT>(u->seg_tab);
  for (uint32_t s = 1; s < u->nsegs; s++) {
    if (!(st[s].flags & SEGF_HEAP)) continue;
    HEAPSEG* h = kp<HEAPSEG>(st[s].view);
    // Blocks start 8 bytes into the segment, and the first must have a prev of 0.
    uint32_t end = st[s].view + st[s].size, prev = 0, a = st[s].view + 8;
    std::set<uint32_t> freeb, listed;
    if (h->segent != ka(&st[s])) f.push_back("heap " + std::to_string(s) + ": bad segment pointer");
    // A tail too short for a block header ends the walk unread and leaves a short of end, which is
    // reported below.
    while (a + sizeof(HEAPBLK) <= end) {
      HEAPBLK* b = kp<HEAPBLK>(a);
      if (b->owner != ka(h) || b->prev != prev) f.push_back("heap " + std::to_string(s) + ": bad block");
      // A lone free block has both links 0, so only the test against the list head finds it.
      if (b->prevfree || b->nextfree || h->freelist == a) freeb.insert(a);
      prev = a;
      a += uint32_t(sizeof(HEAPBLK)) + b->size;
    }
    if (a != end) f.push_back("heap " + std::to_string(s) + ": blocks do not end at the segment end");
    // The cap ends the walk if the links form a loop.
    for (uint32_t x = h->freelist, n = 0; x && n < 100000; x = kp<HEAPBLK>(x)->nextfree, n++) listed.insert(x);
    if (listed != freeb) f.push_back("heap " + std::to_string(s) + ": bad free list");
  }
  for (uint32_t i = 0; i < u->nmbx; i++) {
    MBXHEAP* h = kp<MBXHEAP>(u->mbx_tab) + i;
    uint8_t* map = kp<uint8_t>(h->map);
    uint32_t unit = 0, used = 0, freeu = 0, ub = 0, fb = 0;
    std::set<uint32_t> used_ndx;
    while (unit < MBX_UNITS) {
      MBXBLK* b = kp<MBXBLK>(h->first + unit * 16);
      // A block of 0 units would never advance the walk. Stopping here also brings the end fault
      // below, and the counters are then compared with only the blocks seen so far.
      if (b->units == 0) { f.push_back("mailbox heap " + std::to_string(i) + ": empty block"); break; }
      // 0xFFFF, or low ten bits of 1023, marks a free block; otherwise those bits are the map
      // index, so 0x0405 gives 5.
      if (b->mb_map == 0xFFFF || (b->mb_map & 0x3FF) == 1023) { fb++; freeu += b->units; }
      else {
        uint32_t ndx = b->mb_map & 0x3FF;
        ub++;
        used += b->units;
        // The range test comes first so that the map is not read beyond nmap. An entry holds its
        // block's unit number: the block at unit 12 needs an entry of 12.
        if (ndx >= h->nmap) f.push_back("mailbox heap " + std::to_string(i) + ": map index beyond nmap");
        else if (uint32_t(ld16(map + 2 * ndx)) * 16 != unit * 16) f.push_back("mailbox heap " + std::to_string(i) + ": map entry does not point at its block");
        used_ndx.insert(ndx);
      }
      unit += b->units;
    }
    if (unit != MBX_UNITS) f.push_back("mailbox heap " + std::to_string(i) + ": blocks do not end at the heap end");
    // The reverse check: an entry in use must be named by some used block.
    for (uint32_t k = 0; k < h->nmap; k++)
      if (ld16(map + 2 * k) != 0xFFFF && !used_ndx.count(k)) f.push_back("mailbox heap " + std::to_string(i) + ": map entry of no block");
    // memused and memfree count units of 16 bytes, not bytes.
    if (h->ublks != ub || h->fblks != fb || h->memused != used || h->memfree != freeu)
      f.push_back("mailbox heap " + std::to_string(i) + ": counters do not match the blocks");
  }
  return f;
}

// The state rules: queue membership, request words and lock counts agree for every task.
inline std::vector<std::string> check_tasks(UGD* u) {
  std::vector<std::string> f;
  std::set<uint32_t> queued;
  for (uint32_t q = u->linkid, n = 0; q && n < 1000; q = kp<TASKREC>(q)->link, n++) queued.insert(q);
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = kp<INSTREC>(u->inst_tab) + i;
    for (int s = 0; s < NSLOTS; s++) {
      TASKREC* t = &in->task[s];
      uint32_t bit = 1u << s;
      int state = ((in->Active & bit) ? 1 : 0) | ((in->Sleep & bit) ? 2 : 0) | ((in->Lock & bit) ? 4 : 0) |
                  ((in->Read & bit) ? 8 : 0) | ((in->Write & bit) ? 16 : 0) | ((in->Access & bit) ? 32 : 0);
      // Indexed by req: 0 is Active alone (1), and 1 to 4 add Sleep and the bit of Lock, Read,
      // Write or Access, so a Read request (2) needs 1 + 2 + 8 = 11.
      static const int want[] = {1, 7, 11, 19, 35};
      std::string id = std::to_string(i) + ":" + std::to_string(s);
      if (!(t->stat & ST_REG)) {
        if (state != 0 || t->req || queued.count(ka(t))) f.push_back(id + " inactive but marked");
        continue;
      }
      // The range test must stay first, as it keeps a damaged req from indexing past want.
      if (t->req > 4 || state != want[t->req]) f.push_back(id + " request and state disagree");
      if (bool(queued.count(ka(t))) != (t->req != 0)) f.push_back(id + " queue and request disagree");
      if (!t->req && t->lkct && u->lockid != ka(t)) f.push_back(id + " awake with a lock count but no lock");
      // Only a Lock request (1) may sleep with a count of 0.
      if (t->req >= 2 && t->lkct == 0) f.push_back(id + " asleep with lock count 0");
    }
  }
  return f;
}

}  // namespace kvtest
