// Element addressing, the heap of message values and the mailbox memory, in the block
// formats that Shmtool checks.
#include <cstring>

#include "kvk_internal.h"

namespace kvk {

UGD* app() { return ker_attached(); }

// A type with a count of 0 is treated as not existing, so callers can take a non-null result as
// having elements.
DTYPE* dtype(uint16_t type) {
  UGD* u = app();
  if (!u || type >= u->ntypes || type >= MAXTYPES) return nullptr;
  DTYPE* d = kp<DTYPE>(u->type_tab) + type;
  return d->count ? d : nullptr;
}

bool valid_tag(uint32_t tag) {
  DTYPE* d = dtype(tag_type(tag));
  return d && tag_elem(tag) < d->count && d->ktype <= KV_MAILBOX;
}

int mbx_instance(const DTYPE* dt, int inst) { return dt->perinst ? inst : 0; }

// Elements lie ssize + 4 bytes apart, the 4 being the word before each value: with ssize 8,
// element 3 starts at byte 36. Only the type is checked here; the element number is up to
// valid_tag.
uint8_t* elem_val(int inst, uint32_t tag) {
  DTYPE* d = dtype(tag_type(tag));
  INSTREC* in = ker_instance(inst);
  if (!d || !in) return nullptr;
  PIDT* p = kp<PIDT>(in->pidt) + tag_type(tag);
  return kp<uint8_t>(p->val) + uint32_t(tag_elem(tag)) * (uint32_t(d->ssize) + 4);
}

CHGFLAGS* elem_chg(int inst, uint32_t tag) {
  INSTREC* in = ker_instance(inst);
  if (!in || !dtype(tag_type(tag))) return nullptr;
  PIDT* p = kp<PIDT>(in->pidt) + tag_type(tag);
  return kp<CHGFLAGS>(p->chg) + tag_elem(tag);
}

uint16_t value_size(uint16_t kind) {
  switch (kind) {
    case KV_DIGITAL: case KV_ANALOG: return 2;
    case KV_FLOAT: return 8;
    case KV_MESSAGE: return sizeof(KV_MSGVAL);
    case KV_LONG: return 4;
    case KV_MAILBOX: return sizeof(MBXMSG);
  }
  return 0;
}
// Kinds not listed, unknown ones included, get the strictest alignment, 8.
uint16_t value_align(uint16_t kind) {
  switch (kind) {
    case KV_DIGITAL: case KV_ANALOG: return 2;
    case KV_LONG: return 4;
  }
  return 8;
}

// ---- heap: blocks tile the segment from +8 to its end; free blocks are on the list ----

static HEAPSEG* heap_of(uint32_t segno) {
  SEGENT* e = kp<SEGENT>(app()->seg_tab) + segno;
  return kp<HEAPSEG>(e->view);
}

// Makes the whole segment one free block. The counters start so that used + free equals the
// segment size, and heap_alloc and heap_free keep that sum by moving equal amounts between them.
void heap_init(uint32_t segno) {
  SEGENT* e = kp<SEGENT>(app()->seg_tab) + segno;
  HEAPSEG* h = kp<HEAPSEG>(e->view);
  h->segent = ka(e);
  HEAPBLK* b = reinterpret_cast<HEAPBLK*>(h + 1);
  b->owner = ka(h);
  b->prev = 0;
  b->prevfree = 0;
  b->nextfree = 0;
  b->size = e->size - uint32_t(sizeof(HEAPSEG) + sizeof(HEAPBLK));
  h->freelist = ka(b);
  e->used = sizeof(HEAPSEG) + sizeof(HEAPBLK);
  e->free = b->size;
}

// Both links must end as 0: heap_free recognises an allocated block by having no links and not
// being the list head.
static void unlist(HEAPSEG* h, HEAPBLK* b) {
  if (b->prevfree) kp<HEAPBLK>(b->prevfree)->nextfree = b->nextfree;
  else h->freelist = b->nextfree;
  if (b->nextfree) kp<HEAPBLK>(b->nextfree)->prevfree = b->prevfree;
  b->prevfree = b->nextfree = 0;
}
static void enlist(HEAPSEG* h, HEAPBLK* b) {
  b->prevfree = 0;
  b->nextfree = h->freelist;
  if (h->freelist) kp<HEAPBLK>(h->freelist)->prevfree = ka(b);
  h->freelist = ka(b);
}
// The following block in address order, or null when no further header fits before the segment's
// end. The sum is done in 64 bits so that it cannot wrap near the top of the 32-bit address range.
static HEAPBLK* next_block(HEAPSEG* h, HEAPBLK* b) {
  SEGENT* e = kp<SEGENT>(h->segent);
  uint64_t n = uint64_t(ka(b)) + sizeof(HEAPBLK) + b->size;
  return n + sizeof(HEAPBLK) <= uint64_t(e->view) + e->size ? kp<HEAPBLK>(uint32_t(n)) : nullptr;
}

// Best fit over all heap segments: the smallest sufficient free block wins, the first one found on
// a tie. The data comes back zeroed.
uint32_t heap_alloc(uint32_t size) {
  UGD* u = app();
  // Rounds up to a multiple of 4, so 13 becomes 16 and block headers stay aligned.
  size = (size + 3) & ~3u;
  HEAPSEG* best_h = nullptr;
  HEAPBLK* best = nullptr;
  for (uint32_t i = 1; i < u->nsegs; i++) {
    SEGENT* e = kp<SEGENT>(u->seg_tab) + i;
    if (!(e->flags & SEGF_HEAP)) continue;
    HEAPSEG* h = heap_of(i);
    for (uint32_t f = h->freelist; f; f = kp<HEAPBLK>(f)->nextfree) {
      HEAPBLK* b = kp<HEAPBLK>(f);
      // Asks for room for another header too, so the split below always works. A block of exactly
      // the wanted size is therefore passed over.
      if (b->size >= size + sizeof(HEAPBLK) && (!best || b->size < best->size)) best = b, best_h = h;
    }
  }
  if (!best) return 0;
  SEGENT* e = kp<SEGENT>(best_h->segent);
  unlist(best_h, best);
  // Split: the front becomes the allocation, the rest a new free block.
  HEAPBLK* rest = kp<HEAPBLK>(ka(best) + uint32_t(sizeof(HEAPBLK)) + size);
  // The prev links follow address order, not the free list. Both the rest and the block after it
  // must be relinked, as heap_free finds its lower neighbour through prev.
  rest->owner = ka(best_h);
  rest->prev = ka(best);
  rest->size = best->size - size - uint32_t(sizeof(HEAPBLK));
  HEAPBLK* after = next_block(best_h, rest);
  if (after) after->prev = ka(rest);
  best->size = size;
  enlist(best_h, rest);
  std::memset(best + 1, 0, size);
  e->used += size + uint32_t(sizeof(HEAPBLK));
  e->free -= size + uint32_t(sizeof(HEAPBLK));
  return ka(best + 1);
}

// Block b, free and just after block a, becomes part of a.
static void absorb_next(HEAPSEG* h, HEAPBLK* a, HEAPBLK* b) {
  // Must come before the header is cleared, since the list links are in it. The block that then
  // follows a has to point back to a rather than to the vanished header.
  unlist(h, b);
  a->size += b->size + uint32_t(sizeof(HEAPBLK));
  HEAPBLK* nn = next_block(h, a);
  if (nn) nn->prev = ka(a);
  std::memset(b, 0, sizeof *b);
}

void heap_free(uint32_t data) {
  if (!data) return;
  HEAPBLK* b = kp<HEAPBLK>(data - uint32_t(sizeof(HEAPBLK)));
  HEAPSEG* h = kp<HEAPSEG>(b->owner);
  SEGENT* e = kp<SEGENT>(h->segent);
  std::memset(b + 1, 0, b->size);
  e->used -= b->size + uint32_t(sizeof(HEAPBLK));
  e->free += b->size + uint32_t(sizeof(HEAPBLK));
  // Listed before merging, because absorb_next takes its second block off the list, and b is that
  // block when the previous one swallows it.
  enlist(h, b);
  // A lone free block has no links either, hence the comparison with the list head.
  auto is_free = [h](HEAPBLK* x) { return x && (x->prevfree || x->nextfree || h->freelist == ka(x)); };
  HEAPBLK* n = next_block(h, b);
  // The next block goes first, so that the previous one then takes over both in one step and b is
  // not used afterwards.
  if (is_free(n)) absorb_next(h, b, n);  // merge the next block into this one
  HEAPBLK* p = b->prev ? kp<HEAPBLK>(b->prev) : nullptr;
  if (is_free(p)) absorb_next(h, p, b);  // merge this block into the previous one
}

// ---- mailbox memory: 16-byte units, a map of 1000 entries, blocks in address order ----

static MBXHEAP* mheap(uint32_t i) { return kp<MBXHEAP>(app()->mbx_tab) + i; }
static MBXBLK* mblock(MBXHEAP* h, uint32_t unit) { return kp<MBXBLK>(h->first + unit * MBX_USIZ); }
static uint32_t munit(MBXHEAP* h, const MBXBLK* b) { return (ka(b) - h->first) / MBX_USIZ; }

// Recount the heap after a change: free neighbours merged, lowest free, last, the counters.
static void mbx_settle(MBXHEAP* h) {
  uint32_t u = 0, used = 0, freeu = 0, ub = 0, fb = 0;
  h->lowfree = 0;
  MBXBLK* prev = nullptr;
  while (u < MBX_UNITS) {
    MBXBLK* b = mblock(h, u);
    if (b->units == 0 || u + b->units > MBX_UNITS) break;  // never walk off a damaged heap
    if (b->mb_map == MB_FREE) {
      // Swallow every free block that follows.
      while (u + b->units < MBX_UNITS) {
        MBXBLK* n = mblock(h, u + b->units);
        if (n->mb_map != MB_FREE) break;
        b->units = uint16_t(b->units + n->units);
        std::memset(n, 0, sizeof *n);
      }
      if (!h->lowfree) h->lowfree = ka(b);
      fb++;
      freeu += b->units;
    } else {
      ub++;
      used += b->units;
    }
    prev = b;
    u += b->units;
  }
  h->last = prev ? ka(prev) : 0;
  h->ublks = uint16_t(ub);
  h->fblks = uint16_t(fb);
  h->memused = uint16_t(used);
  h->memfree = uint16_t(freeu);
}

// Adds a mailbox heap in a new segment, up to maxmbx heaps. Its map starts with every entry
// 0xFFFF, meaning unused, and its units form one free block.
int mbx_heap_new() {
  UGD* u = app();
  if (u->nmbx >= u->maxmbx) return -1;
  void* v = ker_create_segment(MBX_SEGSIZE, 0);
  if (!v) return -1;
  // Takes the new segment to be the last in the table. It is entered as fully used, because free
  // room inside it is counted in the MBXHEAP record.
  SEGENT* e = kp<SEGENT>(u->seg_tab) + (u->nsegs - 1);
  e->used = MBX_SEGSIZE;
  e->free = 0;
  uint32_t i = u->nmbx;
  MBXHEAP* h = mheap(i);
  uint8_t* seg = static_cast<uint8_t*>(v);
  for (uint32_t k = 0; k < MBX_NMAP; k++) st16(seg + 2 * k, 0xFFFF);
  h->map = ka(seg);
  h->first = ka(seg) + MBX_MAPBYTES;
  h->usiz = MBX_USIZ;
  h->nmap = MBX_NMAP;
  h->mapndx = 0;
  h->mapseq = 0;
  MBXBLK* b = mblock(h, 0);
  b->mb_map = MB_FREE;
  b->units = MBX_UNITS;
  mbx_settle(h);
  // Raised last, so that the heap counts only once it is complete.
  u->nmbx = i + 1;
  return int(i);
}

// The next free map index after the one just used; the sequence advances with each choice.
static void next_mapndx(MBXHEAP* h) {
  uint8_t* map = kp<uint8_t>(h->map);
  for (uint32_t k = 1; k <= MBX_NMAP; k++) {
    uint32_t c = (uint32_t(h->mapndx) + k) % MBX_NMAP;
    if (ld16(map + 2 * c) == 0xFFFF) {
      h->mapndx = uint16_t(c);
      // Adding 1024 leaves the low ten bits, the index's place, untouched; the upper six count
      // through 64 values and wrap.
      h->mapseq = uint16_t(h->mapseq + 1024);
      return;
    }
  }
  h->mapndx = 0xFFFF;
}

// Reference 0 is a valid message (heap 0, map index 0, sequence 0), so success is told apart.
static bool alloc_in(uint32_t hi, uint32_t units, uint32_t* ref, uint8_t** data) {
  MBXHEAP* h = mheap(hi);
  // The segment may not be mapped in this process yet, so mapping is tried once before giving up
  // on the heap.
  if (!ker_addr_mapped(h->map, MBX_SEGSIZE)) ker_map_segments(nullptr);
  if (!ker_addr_mapped(h->map, MBX_SEGSIZE) || h->mapndx == 0xFFFF || h->memfree < units) return false;
  // First fit from the lowest free block. The memfree test above is only a quick refusal: enough
  // free units may still lie in pieces that are each too small.
  for (uint32_t u = h->lowfree ? munit(h, kp<MBXBLK>(h->lowfree)) : MBX_UNITS; u < MBX_UNITS;) {
    MBXBLK* b = mblock(h, u);
    if (b->mb_map == MB_FREE && b->units >= units) {
      if (b->units > units) {
        // The rest needs a valid header before mbx_settle, whose walk steps from block to block by
        // units.
        MBXBLK* rest = mblock(h, u + units);
        rest->mb_map = MB_FREE;
        rest->units = uint16_t(b->units - units);
      }
      uint16_t ndx = h->mapndx;
      // Index and sequence together mark the block, and with the heap number form the reference:
      // index 5, sequence 2048 and heap 1 give 0x0805, then 0x08050001.
      uint16_t mb = uint16_t(ndx | (h->mapseq & 0xFC00));
      b->mb_map = mb;
      b->units = uint16_t(units);
      st16(kp<uint8_t>(h->map) + 2 * ndx, uint16_t(u));
      // Runs after the map entry is filled, otherwise the same index would look free and could be
      // chosen again.
      next_mapndx(h);
      mbx_settle(h);
      *data = reinterpret_cast<uint8_t*>(b + 1);
      *ref = uint32_t(mb) << 16 | hi;
      return true;
    }
    u += b->units ? b->units : MBX_UNITS;
  }
  return false;
}

// Tries the heaps in order and creates a new one only when none has a fitting block. *ref and
// *data are set only on success.
bool mbx_alloc(uint32_t body, uint32_t* ref, uint8_t** data) {
  UGD* u = app();
  uint32_t units = mbx_units(body);
  for (uint32_t i = 0; i < u->nmbx; i++)
    if (alloc_in(i, units, ref, data)) return true;
  int n = mbx_heap_new();
  return n >= 0 && alloc_in(uint32_t(n), units, ref, data);
}

// A reference that does not resolve is ignored. The block's memory is cleared, so callers must
// copy what they need beforehand.
void mbx_free(uint32_t ref) {
  uint32_t size;
  MBXSTORED* m = ker_resolve_message(ref, &size);
  if (!m) return;
  MBXHEAP* h = mheap(ref & 0xFFFF);
  MBXBLK* b = reinterpret_cast<MBXBLK*>(m) - 1;
  // The low ten bits of mb_map are the map index. They must be read before the mark is overwritten
  // with MB_FREE.
  st16(kp<uint8_t>(h->map) + 2 * (b->mb_map & 0x3FF), 0xFFFF);
  if (h->mapndx == 0xFFFF) next_mapndx(h);
  b->mb_map = MB_FREE;
  std::memset(m, 0, size);
  mbx_settle(h);
}

}  // namespace kvk
