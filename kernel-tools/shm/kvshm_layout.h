// The kernel's shared-memory layout: the main section (UGD and its fixed tables), the
// segments, the task records, data types, value, heap and mailbox memory. Every record is
// packed and little-endian; every size and offset is pinned by a static_assert, because the
// kernel, Shmtool and Statefix all read the same bytes. A "ptr" is a 32-bit absolute address
// that is valid in every process of the application (each section is mapped at the same
// address everywhere).
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvshm {

constexpr uint32_t KVER_VERSION = 1617;      // layout version, shown as 6.81
constexpr uint32_t KVER_BUILD = 1794;
constexpr int KVER_MAJOR = 7, KVER_MINOR = 2;  // "Korvane %d.%d" of the creating kernel
constexpr int MAX_APPS = 32;                 // application slots 0..31
constexpr int NSLOTS = 31;                   // task slots per instance 0..30
constexpr int MAXTYPES = 200;
constexpr int MAXHEAPSEGS = 400;
constexpr int RESERVED_BLOCK = 7040;
constexpr int CRIT_BUFF_LIMIT = 500;
constexpr uint32_t DEFAULT_BASE = 0x20800000u;
constexpr uint64_t WINDOW_SIZE = 1ull << 30;  // address window reserved in every process

// Task state bits (`stat`).
constexpr uint16_t ST_RUN = 0x1, ST_REG = 0x2, ST_TERM = 0x4, ST_LOCKLOST = 0x8, ST_OSERR = 0x10,
                   ST_PENDING = 0x20;
// Wait requests (`req`).
constexpr uint16_t RQ_NONE = 0, RQ_LOCK = 1, RQ_READ = 2, RQ_WRITE = 3, RQ_ACCESS = 4;

// Error numbers kept in a task's `errno`.
constexpr int16_t E_BADARG = 7, E_NOLOCK = 23, E_WAITING = 24, E_LOCKLOST = 25, E_TERM = 27, E_CRIT = 45;

#pragma pack(push, 1)

// Local time record: hour, minute, second, hundredths, day, month, year, day of week.
struct KER_TIME {
  uint16_t hour, minute, second, hundredths, day, month, year, wday;
};
static_assert(sizeof(KER_TIME) == 16);

struct UGD {
  char sig[4];                 // "KVK\0", written last at creation
  uint32_t kversion;           // 1617
  int16_t active;              // 1 running, 2 shutting down, 0 down
  char ver_text[80];
  char fixed_text[80];
  char name[16];
  char app_dir[64];
  char prog_dir[64];
  uint32_t slot;
  uint32_t nattached;
  uint32_t build;
  uint32_t nsegs;
  uint32_t maxsegs;
  uint32_t nmbx;
  uint32_t maxmbx;
  uint32_t nvalsegs;
  uint32_t maxvalsegs;
  uint32_t nheapsegs;
  uint32_t maxheapsegs;
  uint32_t ntypes;
  uint32_t maxtypes;
  uint32_t kusers;
  uint32_t kprocs;
  uint32_t nexts;
  uint32_t domain_tab;
  uint32_t seg_tab;
  uint32_t mbx_tab;
  uint32_t type_tab;
  uint32_t inst_tab;
  uint32_t ext_tab;
  uint32_t lockid;             // task record holding the RTDB lock
  uint32_t linkid;             // head of the sleep queue
  uint32_t lock_time;
  uint32_t lock_open;          // not interpreted by the utilities; the kernel's: lockid while its holder has let the lock go
  int32_t crit_owner_id;
  uint32_t crit_owner_pid;
  uint32_t crit_nest;
  uint32_t crit_total;
  uint32_t crit_err_code;
  int32_t crit_err_id;
  uint32_t crit_err_pid;
  uint32_t crit_err_time;
  uint32_t crit_buff_limit;
  uint32_t crit_buff_count;
  uint32_t crit_buff_index;
  uint32_t crit_buff_id;       // ring of i16 task ids
  uint32_t crit_buff_pid;      // ring of u32 process ids
  uint8_t pad470[2];
  uint16_t uflags;
  uint32_t start_time;
  uint32_t creator_pid;
  uint16_t zero482;
  KER_TIME created;
  uint16_t zero500;
  // Task registrations made in the application since its creation: each takes the next number
  // as its serial (TASKREC::reg_serial).
  uint32_t reg_count;
  uint8_t reserved506[1986 - 506];
  uint32_t reserved_block;
  uint32_t next_map;
  uint32_t event_tab;
};
static_assert(sizeof(UGD) == 1998);
static_assert(offsetof(UGD, kversion) == 4 && offsetof(UGD, active) == 8);
static_assert(offsetof(UGD, ver_text) == 10 && offsetof(UGD, fixed_text) == 90);
static_assert(offsetof(UGD, name) == 170 && offsetof(UGD, app_dir) == 186 && offsetof(UGD, prog_dir) == 250);
static_assert(offsetof(UGD, slot) == 314 && offsetof(UGD, nattached) == 318 && offsetof(UGD, build) == 322);
static_assert(offsetof(UGD, nsegs) == 326 && offsetof(UGD, maxsegs) == 330 && offsetof(UGD, nmbx) == 334);
static_assert(offsetof(UGD, maxmbx) == 338 && offsetof(UGD, nvalsegs) == 342 && offsetof(UGD, maxvalsegs) == 346);
static_assert(offsetof(UGD, nheapsegs) == 350 && offsetof(UGD, maxheapsegs) == 354 && offsetof(UGD, ntypes) == 358);
static_assert(offsetof(UGD, maxtypes) == 362 && offsetof(UGD, kusers) == 366 && offsetof(UGD, kprocs) == 370);
static_assert(offsetof(UGD, nexts) == 374 && offsetof(UGD, domain_tab) == 378 && offsetof(UGD, seg_tab) == 382);
static_assert(offsetof(UGD, mbx_tab) == 386 && offsetof(UGD, type_tab) == 390 && offsetof(UGD, inst_tab) == 394);
static_assert(offsetof(UGD, ext_tab) == 398 && offsetof(UGD, lockid) == 402 && offsetof(UGD, linkid) == 406);
static_assert(offsetof(UGD, lock_time) == 410 && offsetof(UGD, lock_open) == 414);
static_assert(offsetof(UGD, crit_owner_id) == 418 && offsetof(UGD, crit_owner_pid) == 422);
static_assert(offsetof(UGD, crit_nest) == 426 && offsetof(UGD, crit_total) == 430);
static_assert(offsetof(UGD, crit_err_code) == 434 && offsetof(UGD, crit_err_id) == 438);
static_assert(offsetof(UGD, crit_err_pid) == 442 && offsetof(UGD, crit_err_time) == 446);
static_assert(offsetof(UGD, crit_buff_limit) == 450 && offsetof(UGD, crit_buff_count) == 454);
static_assert(offsetof(UGD, crit_buff_index) == 458 && offsetof(UGD, crit_buff_id) == 462);
static_assert(offsetof(UGD, crit_buff_pid) == 466 && offsetof(UGD, uflags) == 472);
static_assert(offsetof(UGD, start_time) == 474 && offsetof(UGD, creator_pid) == 478);
static_assert(offsetof(UGD, created) == 484 && offsetof(UGD, zero500) == 500 && offsetof(UGD, reg_count) == 502);
static_assert(offsetof(UGD, reserved_block) == 1986 && offsetof(UGD, next_map) == 1990);
static_assert(offsetof(UGD, event_tab) == 1994);

constexpr uint16_t UF_PIDCHECK = 0x2, UF_OPEN = 0x4;
constexpr uint16_t SEGF_HEAP = 0x1;

struct SEGENT {
  uint32_t view;
  uint32_t size;
  uint32_t used;
  uint32_t free;
  uint32_t handle;   // meaningful only in the creating process
  uint16_t flags;    // bit 0: heap segment
};
static_assert(sizeof(SEGENT) == 22);
static_assert(offsetof(SEGENT, size) == 4 && offsetof(SEGENT, used) == 8 && offsetof(SEGENT, free) == 12);
static_assert(offsetof(SEGENT, handle) == 16 && offsetof(SEGENT, flags) == 20);

struct DOMENT {
  char name[16];
  char parent[16];   // empty = root
  uint32_t ninst;
};
static_assert(sizeof(DOMENT) == 36 && offsetof(DOMENT, parent) == 16 && offsetof(DOMENT, ninst) == 32);

struct TASKREC {
  uint32_t link;
  char name[32];
  char desc[80];
  char start_text[128];
  char args[128];
  // The serial of the task's registration (UGD::reg_count), never 0 for a registered task: a
  // task that exited or died and registered again under the same id has another one.
  uint32_t reg_serial;
  char spare376[124];
  char path[128];
  uint16_t tmpl628;
  uint16_t stat;
  uint16_t nsegmapped;
  uint16_t prty;
  uint16_t tmpl636;
  uint16_t lkct;
  uint16_t spare640;
  uint16_t req;
  int16_t err;         // the task's errno
  uint32_t pid;
  uint32_t wait_time;
  uint32_t TTFs, Reads, NRead, Writes, NWrite, Locks, TLock, Waits, Sleeps, TSleep;
  uint32_t sigpend;
  uint32_t sigmask;
  uint32_t taskbit;
  uint16_t clr706[3];
  int16_t taskid;
  uint32_t info_word;
  uint32_t status_tag;
  uint32_t msg_tag;
  // Start time of the registering process (clock ticks since boot, 0 unknown): with `pid` it
  // names the process itself, so that a utility never mistakes a reused process id for the task.
  uint64_t reg_start;
  uint32_t wake_kinds;
  uint32_t handlers[32];
};
static_assert(sizeof(TASKREC) == 866);
static_assert(offsetof(TASKREC, name) == 4 && offsetof(TASKREC, desc) == 36 && offsetof(TASKREC, start_text) == 116);
static_assert(offsetof(TASKREC, args) == 244 && offsetof(TASKREC, reg_serial) == 372 && offsetof(TASKREC, path) == 500);
static_assert(offsetof(TASKREC, stat) == 630 && offsetof(TASKREC, nsegmapped) == 632 && offsetof(TASKREC, prty) == 634);
static_assert(offsetof(TASKREC, lkct) == 638 && offsetof(TASKREC, req) == 642 && offsetof(TASKREC, err) == 644);
static_assert(offsetof(TASKREC, pid) == 646 && offsetof(TASKREC, wait_time) == 650 && offsetof(TASKREC, TTFs) == 654);
static_assert(offsetof(TASKREC, TSleep) == 690 && offsetof(TASKREC, sigpend) == 694 && offsetof(TASKREC, sigmask) == 698);
static_assert(offsetof(TASKREC, taskbit) == 702 && offsetof(TASKREC, clr706) == 706 && offsetof(TASKREC, taskid) == 712);
static_assert(offsetof(TASKREC, info_word) == 714 && offsetof(TASKREC, status_tag) == 718 && offsetof(TASKREC, msg_tag) == 722);
static_assert(offsetof(TASKREC, reg_start) == 726 && offsetof(TASKREC, wake_kinds) == 734 && offsetof(TASKREC, handlers) == 738);

struct INSTREC {
  uint32_t Active, Sleep, Lock, Read, Write, Access, Wake;
  uint32_t word28, word32;
  uint32_t running;   // bit 0: attached and running
  uint32_t domain;    // index of its domain entry
  char user[16];
  TASKREC task[NSLOTS];
  uint32_t pidt;      // the instance's per-instance data type table
};
static_assert(sizeof(INSTREC) == 26910);
static_assert(offsetof(INSTREC, Wake) == 24 && offsetof(INSTREC, running) == 36 && offsetof(INSTREC, domain) == 40);
static_assert(offsetof(INSTREC, user) == 44 && offsetof(INSTREC, task) == 60 && offsetof(INSTREC, pidt) == 26906);

// Mailbox heap table entry, one per 65536-byte mailbox segment.
struct MBXHEAP {
  uint32_t map;       // nmap u16 entries at the segment start
  uint32_t first;     // first block (segment + 2000)
  uint32_t lowfree;   // lowest free block, 0 none
  uint32_t last;      // last block in address order
  uint16_t usiz;      // 16
  uint16_t nmap;      // 1000
  uint16_t mapndx;    // next free map index, 0xFFFF none
  uint16_t mapseq;    // advances by 1024 per new free map index
  uint16_t ublks, fblks, memused, memfree;
};
static_assert(sizeof(MBXHEAP) == 32);
static_assert(offsetof(MBXHEAP, usiz) == 16 && offsetof(MBXHEAP, nmap) == 18 && offsetof(MBXHEAP, mapndx) == 20);
static_assert(offsetof(MBXHEAP, mapseq) == 22 && offsetof(MBXHEAP, ublks) == 24 && offsetof(MBXHEAP, memfree) == 30);

struct DTYPE {
  uint16_t sclass;     // storage class 0..3
  uint16_t count;      // elements
  uint16_t dsize;      // declared value size
  uint16_t ssize;      // stored value size
  uint16_t ktype;      // kernel type (tag kind)
  uint16_t perinst;    // 1 one copy per instance, 0 shared
  uint32_t chg_size;   // count * 8
  uint32_t val_size;   // (ssize + 4) * count
  uint32_t shared_val; // shared value area
  char name[16];
};
static_assert(sizeof(DTYPE) == 40);
static_assert(offsetof(DTYPE, ktype) == 8 && offsetof(DTYPE, perinst) == 10 && offsetof(DTYPE, chg_size) == 12);
static_assert(offsetof(DTYPE, val_size) == 16 && offsetof(DTYPE, shared_val) == 20 && offsetof(DTYPE, name) == 24);

struct PIDT {
  uint32_t chg;   // change-flag area, 8 bytes per element
  uint32_t val;   // value area
};
static_assert(sizeof(PIDT) == 8);

// One element's change-flag word pair: bit s = task slot s of the instance.
struct CHGFLAGS {
  uint32_t changed;   // the task has not read the last change
  uint32_t armed;     // the task waits for a change of this element
};
static_assert(sizeof(CHGFLAGS) == 8);

// A mailbox element (kernel type 5, stored size 20) in the value area.
struct MBXELEM {
  uint32_t watch;     // element word: bit s = slot s asked for signal 3 on arrival
  uint32_t first;     // message reference of the first waiting message
  uint32_t last;      // message reference of the last waiting message
  uint8_t spare[10];
  uint16_t count;     // waiting messages
};
static_assert(sizeof(MBXELEM) == 24 && offsetof(MBXELEM, first) == 4 && offsetof(MBXELEM, count) == 22);

// Heap segment header and block header (message values live in heap blocks).
struct HEAPSEG {
  uint32_t segent;    // its segment table entry
  uint32_t freelist;  // first free block, 0 none
};
static_assert(sizeof(HEAPSEG) == 8);
struct HEAPBLK {
  uint32_t owner;     // heap header of its segment
  uint32_t prev;      // previous block in address order, 0 for the first
  uint32_t prevfree;
  uint32_t nextfree;
  uint32_t size;      // data size in bytes; the data follows
};
static_assert(sizeof(HEAPBLK) == 20 && offsetof(HEAPBLK, size) == 16);

// Mailbox memory: 16-byte units; a block is one header unit and its data.
constexpr uint32_t MBX_SEGSIZE = 65536;
constexpr uint16_t MBX_NMAP = 1000;
constexpr uint32_t MBX_MAPBYTES = 2000;
constexpr uint16_t MBX_USIZ = 16;
constexpr uint16_t MBX_UNITS = (MBX_SEGSIZE - MBX_MAPBYTES) / MBX_USIZ;  // 3971
constexpr uint16_t MB_FREE = 0xFFFF, MB_FREENDX = 1023;
constexpr uint32_t MBX_MAXBODY = 63488;
struct MBXBLK {
  uint16_t mb_map;    // 0xFFFF free, else map index (bits 0..9) and sequence (bits 10..15)
  uint16_t units;     // size in units including this header
  uint8_t spare[12];
};
static_assert(sizeof(MBXBLK) == 16);

// The 22-byte message header as it is stored.
struct MBXHDR {
  uint32_t body;
  uint16_t size;
  uint16_t len;
  uint32_t SrcTag;
  uint16_t Type;
  uint16_t User1;
  uint32_t User2;
  int16_t SrcTsk;
};
static_assert(sizeof(MBXHDR) == 22 && offsetof(MBXHDR, len) == 6 && offsetof(MBXHDR, SrcTag) == 8);
static_assert(offsetof(MBXHDR, Type) == 12 && offsetof(MBXHDR, User2) == 16 && offsetof(MBXHDR, SrcTsk) == 20);

// A stored message (the data of its block): next reference, 4 spare bytes, header, body.
struct MBXSTORED {
  uint32_t next;
  uint32_t spare;
  MBXHDR hdr;
};
static_assert(sizeof(MBXSTORED) == 30 && offsetof(MBXSTORED, hdr) == 8);
static_assert(offsetof(MBXSTORED, hdr) + offsetof(MBXHDR, len) == 14);
static_assert(offsetof(MBXSTORED, hdr) + offsetof(MBXHDR, SrcTsk) == 28);
constexpr uint32_t mbx_units(uint32_t body) { return (sizeof(MBXSTORED) + body + 15) / 16 + 1; }
static_assert(mbx_units(MBX_MAXBODY) <= MBX_UNITS, "the largest body fits a fresh mailbox heap");

#pragma pack(pop)

// Sizes of the fixed tables and of the whole main section.
constexpr uint32_t INST_EXT_SIZE = 128;
constexpr uint32_t PIDT_SIZE = MAXTYPES * sizeof(PIDT);
static_assert(PIDT_SIZE == 1600 && MAXTYPES * sizeof(DTYPE) == 8000);
constexpr uint32_t event_tab_size(uint32_t kprocs) { return kprocs * kprocs * NSLOTS * NSLOTS * 4; }
static_assert(event_tab_size(2) == 4 * 3844);
constexpr uint32_t main_size(uint32_t kusers, uint32_t maxvalsegs, uint32_t maxmbx, uint32_t kprocs) {
  return 36 * kusers + 22 * maxvalsegs + 32 * maxmbx + 28638 * kprocs + 3844 * kprocs * kprocs + 28838;
}

// Offsets of the tables inside the main section, in their order.
struct MainLayout {
  uint32_t seg_tab, domain_tab, inst_tab, mbx_tab, ext_tab, reserved, type_tab, pidt_tab,
      ring_id, ring_pid, event_tab, total;
};
constexpr MainLayout main_layout(uint32_t kusers, uint32_t maxvalsegs, uint32_t maxmbx, uint32_t kprocs) {
  MainLayout m{};
  uint32_t maxsegs = maxvalsegs + MAXHEAPSEGS;
  m.seg_tab = sizeof(UGD);
  m.domain_tab = m.seg_tab + maxsegs * sizeof(SEGENT);
  m.inst_tab = m.domain_tab + kusers * sizeof(DOMENT);
  m.mbx_tab = m.inst_tab + kprocs * sizeof(INSTREC);
  m.ext_tab = m.mbx_tab + maxmbx * sizeof(MBXHEAP);
  m.reserved = m.ext_tab + kprocs * INST_EXT_SIZE;
  m.type_tab = m.reserved + RESERVED_BLOCK;
  m.pidt_tab = m.type_tab + MAXTYPES * sizeof(DTYPE);
  m.ring_id = m.pidt_tab + kprocs * PIDT_SIZE;
  m.ring_pid = m.ring_id + CRIT_BUFF_LIMIT * 2;
  m.event_tab = m.ring_pid + CRIT_BUFF_LIMIT * 4;
  m.total = m.event_tab + event_tab_size(kprocs);
  return m;
}
static_assert(main_layout(3, 10, 8, 2).total == main_size(3, 10, 8, 2));
static_assert(main_layout(1, 1, 1, 1).total == main_size(1, 1, 1, 1));

// Tag references: low 16 bits the data type, high 16 bits the element.
constexpr uint16_t tag_type(uint32_t tag) { return uint16_t(tag & 0xFFFF); }
constexpr uint16_t tag_elem(uint32_t tag) { return uint16_t(tag >> 16); }
constexpr uint32_t make_tag(uint16_t type, uint16_t elem) { return uint32_t(elem) << 16 | type; }

// Stored addresses are 32-bit absolute addresses inside the reserved window.
// Loads and stores of fields that may lie unaligned (rings, maps, handle rows).
inline uint16_t ld16(const void* p) { uint16_t v; __builtin_memcpy(&v, p, 2); return v; }
inline uint32_t ld32(const void* p) { uint32_t v; __builtin_memcpy(&v, p, 4); return v; }
inline void st16(void* p, uint16_t v) { __builtin_memcpy(p, &v, 2); }
inline void st32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

template <class T> inline T* kp(uint32_t a) { return reinterpret_cast<T*>(static_cast<uintptr_t>(a)); }
inline uint32_t ka(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace kvshm
