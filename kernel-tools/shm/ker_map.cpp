// Attaching to an application: the reserved address window, the main section, the
// segments at their recorded addresses, enumeration of the slots and lookup by name.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "ker_state.h"

using namespace kvshm;

// Places a shared-memory application in one fixed range of 32-bit addresses, so that the addresses
// stored inside its sections can be used as they stand. The range is first reserved without
// access; ker_open_app then maps the main section at its base, and ker_map_segments adds the
// segments above it where the segment table records them. One LayerState holds the views and
// descriptors for the whole process, with at most one application attached at a time. Its mutex is
// recursive because functions that lock it call one another. An attached application must be
// released before another can be opened.
LayerState& ker_state() {
  static LayerState* s = new LayerState;  // never destroyed: tasks may call during exit
  return *s;
}


// One record serves the whole process, and a later failure overwrites an earlier one. Text beyond
// the buffer is cut off, still terminated.
void ker_set_error(int code, const char* fmt, ...) {
  LayerState& s = ker_state();
  s.err = code;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(s.errtext, sizeof s.errtext, fmt, ap);
  va_end(ap);
}
int ker_process_error() { return ker_state().err; }
const char* ker_process_error_text() { return ker_state().errtext; }

// The value is read as hexadecimal with or without 0x; unset, empty, zero or without a leading
// number gives the default. It is read afresh at each call while s.base keeps the reserved value,
// so the variable must not change after the reservation.
uint32_t ker_map_base() {
  const char* v = std::getenv("KVDLLBASE");
  if (v && *v) {
    char* end = nullptr;
    unsigned long b = std::strtoul(v, &end, 16);
    if (end != v && b != 0) return uint32_t(b);
  }
  return DEFAULT_BASE;
}

// Repeated calls cost nothing once the reservation stands; after a failure the next call tries
// again.
int ker_reserve_window() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  if (s.reserved) return 0;
  uint32_t base = ker_map_base();
  // The sum is taken in 64 bits, since a window ending exactly at 4 GiB is allowed: 0xC0000000
  // plus 1 GiB gives 0x100000000, which passes, while 0xC0010000 fails.
  if (base % 65536 || uint64_t(base) + WINDOW_SIZE > (1ull << 32)) {
    ker_set_error(EINVAL, "KVDLLBASE %#x: the 1 GiB window must be 64 KiB aligned and end below 4 GiB", base);
    return -1;
  }
  void* want = kp<void>(base);
  void* got = mmap(want, WINDOW_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a mere hint and may map
  // elsewhere. That mapping is given back and reported as EEXIST, as a newer kernel would.
  if (got == MAP_FAILED || got != want) {
    int e = got == MAP_FAILED ? errno : EEXIST;
    if (got != MAP_FAILED) munmap(got, WINDOW_SIZE);
    ker_set_error(e, "cannot reserve the kernel address window %#x-%#llx: %s", base,
                  (unsigned long long)(base + WINDOW_SIZE), std::strerror(e));
    return -1;
  }
  s.reserved = true;
  s.base = base;
  return 0;
}

// False until the window is reserved. The 64-bit sums keep an address near 4 GiB from wrapping
// round into the range.
bool ker_in_window(uint32_t addr, uint32_t size) {
  LayerState& s = ker_state();
  return s.reserved && addr >= s.base && uint64_t(addr) + size <= uint64_t(s.base) + WINDOW_SIZE;
}

// The descriptor stays the caller's, on success and on failure.
void* ker_map_view(int fd, uint32_t addr, uint32_t size) {
  if (ker_reserve_window() < 0) return nullptr;
  if (!ker_in_window(addr, size) || size == 0) {
    ker_set_error(EINVAL, "section at %#x (%u bytes) lies outside the kernel address window", addr, size);
    return nullptr;
  }
  // MAP_FIXED silently replaces whatever is mapped there, hence the window check first. An overlap
  // with another view is not noticed here; callers must choose a free range.
  void* v = mmap(kp<void>(addr), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (v == MAP_FAILED) {
    ker_set_error(errno, "cannot map section at %#x: %s", addr, std::strerror(errno));
    return nullptr;
  }
  return v;
}

// Give the range back to the reservation rather than to the system, so that nothing else
// of the process can be placed inside the window.
int ker_unmap_view(void* view, uint32_t size) {
  if (!view || !size) return 0;
  void* v = mmap(view, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return v == MAP_FAILED ? -1 : 0;
}

// The size comes first, because the fields can be read only if the header is there; the counts are
// bounded before the layout is computed from them. The signature is left to ker_find_app.
bool ker_check_ugd(const UGD* u, uint64_t size) {
  if (size < sizeof(UGD)) return false;
  if (u->kprocs == 0 || u->kprocs > 128 || u->kusers == 0 || u->kusers > 1000) return false;
  if (u->maxvalsegs == 0 || u->maxvalsegs > 4000 || u->maxmbx > 4000) return false;
  if (u->maxsegs != u->maxvalsegs + MAXHEAPSEGS || u->nsegs == 0 || u->nsegs > u->maxsegs) return false;
  if (u->nmbx > u->maxmbx || u->ntypes > MAXTYPES || u->crit_buff_limit != CRIT_BUFF_LIMIT) return false;
  if (main_size(u->kusers, u->maxvalsegs, u->maxmbx, u->kprocs) != size) return false;
  MainLayout m = main_layout(u->kusers, u->maxvalsegs, u->maxmbx, u->kprocs);
  uint32_t b = ka(u);
  // The tables are recorded as absolute addresses, so a section passes only when mapped at the
  // base those addresses were made for.
  return u->seg_tab == b + m.seg_tab && u->domain_tab == b + m.domain_tab && u->inst_tab == b + m.inst_tab &&
         u->mbx_tab == b + m.mbx_tab && u->type_tab == b + m.type_tab && u->event_tab == b + m.event_tab &&
         u->crit_buff_id == b + m.ring_id && u->crit_buff_pid == b + m.ring_pid;
}

UGD* ker_open_app(int slot) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  if (slot < 0 || slot >= MAX_APPS) return nullptr;
  if (s.app) {
    ker_set_error(EBUSY, "an application is already attached");
    return nullptr;
  }
  char name[64];
  ker_main_name(name, slot);
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) return nullptr;  // a slot without a section is skipped silently
  struct stat st{};
  // The upper limit keeps the main section out of the top reserved for the SYNC object and lets
  // the size fit in 32 bits.
  if (fstat(fd, &st) < 0 || st.st_size < off_t(sizeof(UGD)) || uint64_t(st.st_size) > WINDOW_SIZE - SYNC_TOP_RESERVE) {
    ker_set_error(EINVAL, "%s has an impossible size", name);
    close(fd);
    return nullptr;
  }
  void* v = ker_map_view(fd, ker_map_base(), uint32_t(st.st_size));
  if (!v) {
    close(fd);
    return nullptr;
  }
  s.app = static_cast<UGD*>(v);
  s.app_fd = fd;
  s.app_size = uint32_t(st.st_size);
  return s.app;
}

// The segment views go whatever view is passed; the main section goes only if view is the attached
// one. The SYNC view is not touched, see ker_release_app.
int ker_detach(UGD* view) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  // Entry 0 stands for the main section, which is kept in s.app and not in this table.
  for (size_t i = 1; i < s.segs.size(); i++) {
    SegView& sv = s.segs[i];
    if (sv.view) ker_unmap_view(sv.view, sv.size);
    if (sv.fd >= 0) close(sv.fd);
    sv = SegView{};
  }
  s.segs.clear();  // only a table that exists is walked
  if (view && view == s.app) {
    ker_unmap_view(s.app, s.app_size);
    if (s.app_fd >= 0) close(s.app_fd);
    s.app = nullptr;
    s.app_fd = -1;
    s.app_size = 0;
  }
  return 0;
}

UGD* ker_attached() { return ker_state().app; }
int ker_attached_slot() {
  UGD* u = ker_state().app;
  return u ? int(u->slot) : -1;
}
uint32_t ker_attached_size() { return ker_state().app ? ker_state().app_size : 0; }

long ker_attached_owner() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  struct stat st{};
  if (!s.app || s.app_fd < 0 || fstat(s.app_fd, &st) < 0) return -1;
  return long(st.st_uid);
}

bool ker_segment_mapped(uint32_t n) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  return n == 0 ? s.app != nullptr : n < s.segs.size() && s.segs[n].view != nullptr;
}

// The range must lie within a single view: one running across two neighbouring views counts as not
// mapped.
bool ker_addr_mapped(uint32_t addr, uint32_t size) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  uint64_t end = uint64_t(addr) + size;
  if (s.app && addr >= ka(s.app) && end <= uint64_t(ka(s.app)) + s.app_size) return true;
  for (const SegView& sv : s.segs)
    if (sv.view && addr >= ka(sv.view) && end <= uint64_t(ka(sv.view)) + sv.size) return true;
  return false;
}

// Maps what this process lacks, so it can be called again after the application has grown. Returns
// the segment count, main section included, or -1 if one could not be mapped; those mapped before
// it stay.
int ker_map_segments(TASKREC* t) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  UGD* u = s.app;
  if (!u) return -1;
  // Both counts live in shared memory, where another process may raise nsegs meanwhile; the copies
  // give the check and the loop the same bound.
  uint32_t nsegs = u->nsegs, maxsegs = u->maxsegs;
  if (nsegs > maxsegs) {
    ker_set_error(EINVAL, "segment count %u above the table size %u", nsegs, maxsegs);
    return -1;
  }
  if (s.segs.empty()) s.segs.resize(maxsegs);
  if (t && t->nsegmapped >= nsegs) return int(t->nsegmapped);
  SEGENT* tab = kp<SEGENT>(u->seg_tab);
  // Starts at 1 for the main section and moves in step with i, also on continue. With nsegs 4 and
  // a failure at segment 2, mapped is 2, the task records 2 and the call returns -1; the next call
  // skips segment 1 and retries segment 2.
  uint32_t mapped = 1;
  for (uint32_t i = 1; i < nsegs; i++, mapped++) {
    if (s.segs[i].view) continue;
    uint32_t addr = tab[i].view, size = tab[i].size;
    char name[64];
    ker_seg_name(name, u->name, int(u->slot), int(i));
    uint64_t main_end = uint64_t(ka(u)) + s.app_size;
    // A recorded address inside the main section or the SYNC reserve would make the fixed mapping
    // replace those views.
    if (addr < main_end || uint64_t(addr) + size > uint64_t(s.base) + WINDOW_SIZE - SYNC_TOP_RESERVE) {
      ker_set_error(EINVAL, "segment %u at %#x lies outside its place in the window", i, addr);
      break;
    }
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) {
      ker_set_error(errno, "cannot open segment %s: %s", name, std::strerror(errno));
      break;
    }
    struct stat st{};
    // Touching pages beyond the end of the object would raise SIGBUS, so a short object is refused
    // before it is mapped.
    if (fstat(fd, &st) < 0 || uint64_t(st.st_size) < size) {
      ker_set_error(EINVAL, "segment %s is shorter than recorded", name);
      close(fd);
      break;
    }
    void* v = ker_map_view(fd, addr, size);
    if (!v) {
      close(fd);
      break;
    }
    s.segs[i] = SegView{fd, v, size};
  }
  if (t) t->nsegmapped = uint16_t(mapped);
  return mapped == nsegs ? int(nsegs) : -1;
}

// s.mu holds off only threads of this process. The segment number and next_map are read here and
// written back at the end, so callers must keep creators in different processes apart.
void* ker_create_segment(uint32_t size, uint16_t flags) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  UGD* u = s.app;
  if (!u || u->nsegs >= u->maxsegs || size == 0) {
    ker_set_error(ENOSPC, "the segment table is full");
    return nullptr;
  }
  if (s.segs.empty()) s.segs.resize(u->maxsegs);
  uint32_t n = u->nsegs;
  size = (size + 1) & ~1u;
  // Goes to the next 64 KiB boundary strictly above next_map: 0x60012345 gives 0x60020000, and
  // 0x60020000 itself gives 0x60030000.
  uint64_t addr = (uint64_t(u->next_map) & ~0xFFFFull) + 0x10000;
  if (addr + size > uint64_t(s.base) + WINDOW_SIZE - SYNC_TOP_RESERVE) {
    ker_set_error(ENOSPC, "the kernel address window is full");
    return nullptr;
  }
  char name[64];
  ker_seg_name(name, u->name, int(u->slot), int(n));
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0 && errno == EEXIST) {  // left behind by a dead application of this name and slot
    shm_unlink(name);
    fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0660);
  }
  if (fd < 0) {
    ker_set_error(errno, "cannot create %s: %s", name, std::strerror(errno));
    return nullptr;
  }
  // The mode given to shm_open is reduced by the umask; this restores group access.
  fchmod(fd, 0660);
  if (ftruncate(fd, off_t(size)) < 0) {
    ker_set_error(errno, "cannot size %s: %s", name, std::strerror(errno));
    close(fd);
    shm_unlink(name);
    return nullptr;
  }
  void* v = ker_map_view(fd, uint32_t(addr), size);
  if (!v) {
    close(fd);
    shm_unlink(name);
    return nullptr;
  }
  s.segs[n] = SegView{fd, v, size};
  SEGENT* e = kp<SEGENT>(u->seg_tab) + n;
  e->view = uint32_t(addr);
  e->size = size;
  e->used = 0;
  e->free = size;
  // The number means something only in the creating process; others open the segment by name.
  e->handle = uint32_t(fd);
  e->flags = flags;
  u->next_map = uint32_t(addr) + size;
  // Raised last, since ker_map_segments takes the entries below nsegs as filled in.
  u->nsegs = n + 1;
  return v;
}

int ker_first_app(int32_t* pos) {
  if (!pos) return -7;
  *pos = -1;
  return ker_next_app(pos);
}

// Leaves the application it finds attached, so the caller must release it before the next step or
// gets -22. At the end *pos is MAX_APPS, and a further call returns -42 again.
int ker_next_app(int32_t* pos) {
  if (!pos) return -7;
  if (ker_state().app) return -22;
  for (int32_t i = *pos + 1; i < MAX_APPS; i++) {
    if (ker_open_app(i)) {
      *pos = i;
      // The result is not looked at: an application whose SYNC object cannot be opened is still
      // returned, without mutexes.
      ker_open_mutexes();
      return 0;
    }
  }
  *pos = MAX_APPS;
  return -42;
}

int ker_release_app() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  if (s.app) {
    // ker_open_mutexes does nothing while s.sync is set, so a view left here would be taken for
    // the next application's.
    ker_close_mutexes();
    ker_detach(s.app);
  }
  return 0;
}

void ker_hold_app(int delta) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  s.holds += delta;
  if (s.holds < 0) s.holds = 0;
}

bool ker_app_held() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  return s.app && s.holds > 0;
}

// Names are compared without regard to case, over at most 16 characters. A different attached
// application is released first unless tasks hold it, and is not attached again if the search
// fails. A newly found application is returned with its mutexes not yet opened.
UGD* ker_find_app(const char* name) {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  if (!name) return nullptr;
  if (s.app) {
    if (strncasecmp(s.app->name, name, 16) == 0 && std::memcmp(s.app->sig, "KVK", 4) == 0) return s.app;
    if (s.holds > 0) {
      ker_set_error(EBUSY, "this process works in application %.16s", s.app->name);
      return nullptr;
    }
    ker_release_app();
  }
  for (int i = 0; i < MAX_APPS; i++) {
    UGD* u = ker_open_app(i);
    if (!u) continue;
    if (std::memcmp(u->sig, "KVK", 4) == 0 && strncasecmp(u->name, name, 16) == 0 && ker_check_ugd(u, s.app_size))
      return u;
    ker_detach(u);
  }
  return nullptr;
}

// Returns how many objects could not be removed, with the first errno in *err; bad arguments give
// 1 and EINVAL. Only names go: processes that have the objects mapped keep their memory.
int ker_unlink_app(const char* name, int slot, uint32_t maxsegs, int* err) {
  if (err) *err = 0;
  if (!name || slot < 0 || slot >= MAX_APPS) {
    if (err) *err = EINVAL;
    return 1;
  }
  int left = 0;
  auto gone = [&](const char* obj) {
    // A missing object counts as removed, so the loop below can try the numbers up to maxsegs
    // without knowing which segments were created.
    if (shm_unlink(obj) == 0 || errno == ENOENT) return;
    if (err && *err == 0) *err = errno;
    left++;
  };
  char buf[64];
  for (uint32_t i = 1; i < maxsegs; i++) {
    ker_seg_name(buf, name, slot, int(i));
    gone(buf);
  }
  ker_sync_name(buf, name, slot);
  gone(buf);
  // The slot may belong to another application by now: only a section of this name goes.
  ker_main_name(buf, slot);
  int fd = shm_open(buf, O_RDONLY, 0);
  if (fd >= 0) {
    char nm[sizeof(UGD::name)] = {};
    // The name is read through the descriptor without mapping the section, so this works while
    // another application is attached. A short read counts as not ours.
    bool ours = pread(fd, nm, sizeof nm, offsetof(UGD, name)) == ssize_t(sizeof nm) &&
                strncasecmp(nm, name, sizeof nm) == 0;
    close(fd);
    if (ours) gone(buf);
  }
  return left;
}
