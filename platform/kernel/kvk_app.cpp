// Application creation, stop, deletion, stale-slot reclaim, task entries and signals from
// outside the tasks (the run manager's and the console's side of the kernel).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kvapp.h"
#include "ker_state.h"
#include "kvk_internal.h"

using namespace kvk;

namespace {

// Stores the text when the caller gave a place for it and returns false, so that a failing bool
// function can set the text and return in one statement. fail does the same for functions that
// return a KVA_E code.
bool set_err(std::string* err, const std::string& text) {
  if (err) *err = text;
  return false;
}
int fail(std::string* err, int code, const std::string& text) {
  set_err(err, text);
  return code;
}
// Names become parts of shared memory object names, where a slash is not allowed inside, so only
// printable ASCII without blanks and slashes passes. An empty name is bad too.
bool bad_name(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return true;
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '/' || c == '\\' || c < 33 || c > 126) return true;
  return false;
}
// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user. Pid 0 is ruled out first because kill would take it as the caller's own process
// group.
bool alive(uint32_t pid) { return pid != 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// A task queued for the RTDB lock wakes and gives its wait up: a deletion must not leave it
// behind a holder that never lets go.
void wake_lock_waiter(TASKREC* t) {
  // A task id is the instance number times 256 plus the task slot, so 515 is slot 3 of instance 2.
  if (t->req == RQ_LOCK) ker_signal_event(t->taskid >> 8, t->taskid & 0xFF);
}

std::string claim_name(const std::string& name) { return "/" + name + "_CLAIM"; }

// Whether the main section of a slot is there and carries this application's name. A slot
// freed by one process can be taken by a new application at any moment, so a section is only
// ever treated as an application's own after this look at its name.
bool main_is(const std::string& name, int slot) {
  char mn[64];
  ker_main_name(mn, slot);
  int fd = shm_open(mn, O_RDONLY, 0);
  if (fd < 0) return false;
  // The name is read through the descriptor, without mapping the section. A section that has no
  // size yet gives a short read, which counts as not this application's.
  char nm[sizeof(UGD::name)] = {};
  bool same = pread(fd, nm, sizeof nm, off_t(offsetof(UGD, name))) == ssize_t(sizeof nm) &&
              strncasecmp(nm, name.c_str(), sizeof nm) == 0 && name.size() <= sizeof nm;
  close(fd);
  return same;
}

// Unlink every object an application of this name and slot can have. The segments and the
// SYNC object carry the name; the main section is unlinked only while it is still this
// application's (another deleter may have removed it and a new application taken the slot).
void unlink_all(const std::string& name, int slot, uint32_t maxsegs, bool own_main = false) {
  char buf[64];
  // Numbering starts at 1 because segment 0 is the main section, which is handled last under its
  // own rule. Unlinking a name that does not exist merely fails, so going through all possible
  // segments does no harm.
  for (uint32_t i = 1; i < maxsegs; i++) {
    ker_seg_name(buf, name.c_str(), slot, int(i));
    shm_unlink(buf);
  }
  ker_sync_name(buf, name.c_str(), slot);
  shm_unlink(buf);
  ker_main_name(buf, slot);
  // own_main is for a creation that fails, possibly before the name is in the section: main_is
  // would then say no and the slot would stay taken.
  if (own_main || main_is(name, slot)) shm_unlink(buf);
}

// The end of work from outside the tasks: the application stays attached while this process
// has tasks registered in it (a task may stop, signal or delete its own application).
void detach() {
  if (!ker_app_held()) ker_release_app();
}

// Attach the named application for work from outside its tasks.
UGD* attach(const std::string& name, std::string* err) {
  if (ker_reserve_window() < 0) return set_err(err, ker_process_error_text()), nullptr;
  UGD* u = ker_find_app(name.c_str());
  if (!u) return set_err(err, "no application " + name), nullptr;
  ker_open_mutexes();
  // A failure leaves nothing attached, so that the process can go on to other applications.
  if (!ker_mutexes_open() || ker_map_segments(nullptr) < 0) {
    set_err(err, ker_process_error_text());
    detach();
    return nullptr;
  }
  return u;
}

// Makes the object with the mutexes and task events shared by all processes of the application. It
// is mapped here only to be filled in and is unmapped again; kva_create opens it afterwards
// through ker_open_mutexes.
bool create_sync(const std::string& name, int slot, uint32_t kprocs, std::string* err) {
  char sn[64];
  ker_sync_name(sn, name.c_str(), slot);
  // An object left over from an earlier application of this name and slot would make the exclusive
  // creation fail.
  shm_unlink(sn);
  int fd = shm_open(sn, O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0) return set_err(err, std::string("cannot create ") + sn + ": " + std::strerror(errno));
  // The mode given to shm_open is reduced by the umask, so the group's write access is set
  // explicitly.
  fchmod(fd, 0660);
  uint32_t size = ker_sync_size(kprocs);
  if (ftruncate(fd, off_t(size)) < 0) {
    close(fd);
    return set_err(err, std::string("cannot size ") + sn);
  }
  void* v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (v == MAP_FAILED) return set_err(err, std::string("cannot map ") + sn);
  SYNCOBJ* so = static_cast<SYNCOBJ*>(v);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  // If a process dies while it holds a robust mutex, the next one to lock it gets EOWNERDEAD
  // instead of waiting forever.
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&so->crit, &a);
  pthread_mutex_init(&so->semkey, &a);
  pthread_mutex_init(&so->semcrit, &a);
  pthread_mutexattr_destroy(&a);
  so->kprocs = kprocs;
  so->size = size;
  // There is one event for each task slot of each instance.
  for (uint32_t i = 0; i < kprocs * NSLOTS; i++) so->events()[i] = KEVENT{1, 0, 0, LOOK_NONE, 0, 0};
  // The magic is stored last and with release order, so a process that reads it with acquire order
  // and finds it also sees the finished mutexes and events.
  __atomic_store_n(&so->magic, SYNC_MAGIC, __ATOMIC_RELEASE);
  munmap(v, size);
  return true;
}

// Rounds up to a multiple of 8, so 36 becomes 40 and 40 stays.
uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

// Lay out the data types: the type table and, for every instance, its change flags and values.
bool build_types(UGD* u, const KVA_DEF& def, std::string* err) {
  uint32_t kprocs = u->kprocs;
  DTYPE* tab = kp<DTYPE>(u->type_tab);
  std::memset(&tab[0], 0, sizeof(DTYPE));  // type 0 names no tag, so reference 0 is never a tag
  uint64_t need = 0;
  uint64_t heap_need = 0;
  for (size_t i = 0; i < def.types.size(); i++) {
    const KVA_TYPE& t = def.types[i];
    DTYPE* d = &tab[i + 1];
    std::memset(d, 0, sizeof *d);
    d->ktype = t.kind;
    d->count = t.count;
    d->perinst = t.perinst ? 1 : 0;
    ker_copy(d->name, sizeof d->name, t.name.c_str());
    switch (t.kind) {
      case KV_DIGITAL: case KV_ANALOG: d->sclass = 1; d->dsize = 2; d->ssize = 0; break;
      case KV_FLOAT: d->sclass = 2; d->dsize = 8; d->ssize = 8; break;
      // Text capacity defaults to 80 bytes and is rounded up to an even number, so 81 becomes 82.
      // The value area holds only a reference to the text, which has its own heap block.
      case KV_MESSAGE: d->sclass = 0; d->dsize = uint16_t(((t.size ? t.size : 80) + 1) & ~1); d->ssize = 4; break;
      case KV_LONG: d->sclass = 0; d->dsize = 4; d->ssize = 4; break;
      case KV_MAILBOX: d->sclass = 3; d->dsize = 22; d->ssize = 20; break;
    }
    d->chg_size = uint32_t(d->count) * 8;
    // Each element takes its stored size plus 4 bytes.
    d->val_size = (uint32_t(d->ssize) + 4) * d->count;
    uint32_t copies = d->perinst ? kprocs : 1;
    // Change flags exist once per instance, values once or per instance. A shared float type of 3
    // elements with 2 instances needs 2 * 24 bytes of flags and (8 + 4) * 3 = 36, rounded to 40,
    // of values: 88 in all.
    need += uint64_t(kprocs) * round8(d->chg_size) + uint64_t(copies) * round8(d->val_size);
    if (t.kind == KV_MESSAGE) heap_need += uint64_t(copies) * d->count * (sizeof(HEAPBLK) + ((d->dsize + 3u) & ~3u));
  }
  u->ntypes = uint32_t(def.types.size() + 1);
  // The sums are kept in 64 bits so that this limit is tested before they are narrowed to 32 bits
  // for the segment size.
  if (need > (256u << 20) || heap_need > (256u << 20)) return set_err(err, "the data types need more than 256 MiB");
  uint8_t* vs = nullptr;
  SEGENT* ve = nullptr;
  if (need) {
    vs = static_cast<uint8_t*>(ker_create_segment(uint32_t(need), 0));
    if (!vs) return set_err(err, ker_process_error_text());
    // The new segment is the last entry of the table. Its address is kept because a heap segment
    // may follow and move the last entry on.
    ve = kp<SEGENT>(u->seg_tab) + (u->nsegs - 1);
    u->nvalsegs = 1;
  }
  if (heap_need) {
    // The heap gets at least 2048000 bytes, or more when the message texts with their block
    // headers need it.
    uint32_t hs = uint32_t(std::max<uint64_t>(2048000, heap_need + sizeof(HEAPSEG) + 2 * sizeof(HEAPBLK) + 64));
    if (!ker_create_segment(hs, SEGF_HEAP)) return set_err(err, ker_process_error_text());
    heap_init(u->nsegs - 1);
    u->nheapsegs = 1;
  }
  uint32_t used = 0;
  // Hands out the segment front to back in steps of 8 bytes, without a check of its own: the total
  // from the first pass is what keeps it inside.
  auto take = [&](uint32_t n) {
    uint8_t* p = vs + used;
    used += round8(n);
    return p;
  };
  for (uint32_t ti = 1; ti < u->ntypes; ti++) {
    DTYPE* d = &tab[ti];
    // A shared type takes its value area once, before the instances are visited, and every
    // instance then points to it. A type with a copy per instance takes one inside the loop.
    uint8_t* shared = d->perinst ? nullptr : take(d->val_size);
    if (shared) d->shared_val = ka(shared);
    for (uint32_t i = 0; i < kprocs; i++) {
      PIDT* p = kp<PIDT>(ker_instance(int(i))->pidt) + ti;
      p->chg = ka(take(d->chg_size));
      uint8_t* vals = shared ? shared : take(d->val_size);
      // With a copy per instance, shared_val refers to the copy of instance 0.
      if (!shared && i == 0) d->shared_val = ka(vals);
      p->val = ka(vals);
      // Each value area needs its text blocks once: for a shared type only in the first round,
      // otherwise for every instance. Without this a shared type would take new blocks for each
      // instance and lose the earlier ones.
      if (d->ktype == KV_MESSAGE && (shared == nullptr || i == 0)) {
        for (uint32_t e = 0; e < d->count; e++) {
          uint32_t blk = heap_alloc(d->dsize);
          if (!blk) return set_err(err, "the heap for message values is full");
          // The block reference goes 4 bytes into the element. Message elements are 8 bytes apart,
          // so element 2 has its reference at offset 20.
          st32(vals + e * (uint32_t(d->ssize) + 4) + 4, blk);
        }
      }
    }
  }
  if (ve) {
    ve->used = used;
    ve->free = ve->size - used;
  }
  return true;
}

}  // namespace

// Checks the whole definition before it touches shared memory, then claims the name, takes a slot,
// fills in the main section and adds the other objects. Failures after the slot is taken go
// through abandon, which removes what was made. On success the process is detached again and the
// slot number is returned.
int kva_create(const KVA_DEF& def, std::string* err) {
  if (bad_name(def.name, 16)) return fail(err, KVA_E_ARG, "application name must be 1 to 16 characters without blanks");
  if (def.domains.empty() || def.users.empty()) return fail(err, KVA_E_ARG, "an application needs a domain and a user");
  if (def.users.size() > 64 || def.domains.size() > 256) return fail(err, KVA_E_ARG, "at most 64 users and 256 domains");
  if (def.types.size() > MAXTYPES - 1) return fail(err, KVA_E_ARG, "at most 199 data types");
  if (def.maxvalsegs < 1 || def.maxvalsegs > 1000 || def.maxmbx > 1000 || def.nmbx > def.maxmbx)
    return fail(err, KVA_E_ARG, "segment limits out of range");
  if (def.app_dir.size() > 63 || def.prog_dir.size() > 63) return fail(err, KVA_E_ARG, "directories are limited to 63 characters");
  // Gives the first domain of that name, ignoring case, or -1. A domain whose own lookup gives
  // another index therefore repeats an earlier one.
  auto domain_index = [&](const std::string& n) -> long {
    for (size_t j = 0; j < def.domains.size(); j++)
      if (strcasecmp(def.domains[j].name.c_str(), n.c_str()) == 0) return long(j);
    return -1;
  };
  for (size_t i = 0; i < def.domains.size(); i++) {
    const KVA_DOMAIN& d = def.domains[i];
    if (bad_name(d.name, 15)) return fail(err, KVA_E_ARG, "bad domain name '" + d.name + "'");
    // A domain named twice would number its users' instances twice, past the instance table.
    if (domain_index(d.name) != long(i)) return fail(err, KVA_E_ARG, "domain " + d.name + " is defined twice");
    if (!d.parent.empty() && domain_index(d.parent) < 0)
      return fail(err, KVA_E_ARG, "domain " + d.name + " has an unknown parent " + d.parent);
  }
  for (size_t i = 0; i < def.domains.size(); i++) {
    long cur = long(i);
    // This walk relies on the loop above having found every parent, since a -1 would be used as an
    // index. The step limit ends walks that enter a ring without their starting point: with A
    // under B, B under C and C under B, a walk from A never meets A again.
    for (size_t steps = 0; !def.domains[size_t(cur)].parent.empty(); steps++) {
      cur = domain_index(def.domains[size_t(cur)].parent);
      if (cur == long(i) || steps > def.domains.size())
        return fail(err, KVA_E_ARG, "domain " + def.domains[i].name + " is its own ancestor");
    }
  }
  for (const KVA_USER& us : def.users) {
    if (bad_name(us.user, 15)) return fail(err, KVA_E_ARG, "bad user name '" + us.user + "'");
    bool found = false;
    for (const KVA_DOMAIN& d : def.domains) found |= strcasecmp(d.name.c_str(), us.domain.c_str()) == 0;
    if (!found) return fail(err, KVA_E_ARG, "user " + us.user + " names an unknown domain '" + us.domain + "'");
    for (const KVA_USER& o : def.users)
      if (&o != &us && strcasecmp(o.user.c_str(), us.user.c_str()) == 0 && strcasecmp(o.domain.c_str(), us.domain.c_str()) == 0)
        return fail(err, KVA_E_ARG, "user " + us.user + " is defined twice in domain " + us.domain);
  }
  for (const KVA_TYPE& t : def.types) {
    if (bad_name(t.name, 15) || t.kind > KV_MAILBOX || t.count == 0)
      return fail(err, KVA_E_ARG, "bad data type '" + t.name + "'");
    if (t.kind == KV_MESSAGE && t.size > 32000) return fail(err, KVA_E_ARG, "message type " + t.name + " above 32000 bytes");
  }
  if (ker_reserve_window() < 0) return fail(err, KVA_E_SYSTEM, ker_process_error_text());
  // The creation attaches the new application to this process and releases it at the end, so it
  // cannot run while another one is attached.
  if (ker_attached()) return fail(err, KVA_E_SYSTEM, "this process is attached to an application");

  // One creator per name at a time.
  std::string cn = claim_name(def.name);
  // O_EXCL makes testing and claiming one step, so of two processes claiming the same name only
  // one goes on.
  int cfd = shm_open(cn.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (cfd < 0) return fail(err, KVA_E_EXISTS, "application " + def.name + " is being created (or a creation died: reclaim)");
  close(cfd);
  // Removes the claim on every return below. It is declared only after the claim succeeded, so a
  // process that lost the race never removes the winner's claim.
  struct Unclaim {
    std::string n;
    ~Unclaim() { shm_unlink(n.c_str()); }
  } unclaim{cn};

  for (int s = 0; s < MAX_APPS; s++) {
    UGD* o = ker_open_app(s);
    if (!o) continue;
    bool same = strncasecmp(o->name, def.name.c_str(), 16) == 0;
    ker_detach(o);
    if (same) return fail(err, KVA_E_EXISTS, "application " + def.name + " exists in slot " + std::to_string(s));
  }
  int slot = -1, fd = -1;
  char mn[64];
  for (int s = 0; s < MAX_APPS && fd < 0; s++) {
    ker_main_name(mn, s);
    // Exclusive creation is also what reserves a slot: if another process takes it first, the call
    // fails and the loop tries the next.
    fd = shm_open(mn, O_RDWR | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) slot = s;
  }
  if (fd < 0) return fail(err, KVA_E_NOSLOT, "all 32 application slots are in use");
  fchmod(fd, 0660);
  uint32_t kusers = uint32_t(def.domains.size()), kprocs = uint32_t(def.users.size());
  uint32_t size = main_size(kusers, def.maxvalsegs, def.maxmbx, kprocs);
  // A section extended from nothing reads as zeros, so fields and table entries that are not set
  // below start at 0.
  int rc = ftruncate(fd, off_t(size));
  close(fd);
  UGD* u = rc == 0 ? ker_open_app(slot) : nullptr;
  uint32_t maxsegs = def.maxvalsegs + MAXHEAPSEGS;
  // Detaches first, then unlinks everything that this name and slot can have, whether or not it
  // was made yet. It needs no record of how far the creation got.
  auto abandon = [&](int code, const std::string& text) {
    if (ker_attached()) ker_release_app();
    unlink_all(def.name, slot, maxsegs, true);  // the slot was made by this creation
    return fail(err, code, text);
  };
  if (!u) return abandon(KVA_E_SYSTEM, std::string("cannot map the main section: ") + ker_process_error_text());

  uint32_t base = ka(u);
  MainLayout m = main_layout(kusers, def.maxvalsegs, def.maxmbx, kprocs);
  // Process id and name go in before anything else is created. If the creator dies after this,
  // kva_stale can see that it is dead and knows which name to clean up.
  u->creator_pid = ker_getpid();
  std::memset(u->name, 0, sizeof u->name);
  std::memcpy(u->name, def.name.data(), def.name.size());  // 16 characters fill the field
  u->slot = uint32_t(slot);
  if (!create_sync(def.name, slot, kprocs, err)) return abandon(KVA_E_SYSTEM, err ? *err : "");

  u->kversion = KVER_VERSION;
  u->active = 1;
  std::snprintf(u->ver_text, sizeof u->ver_text, "Korvane %d.%d", KVER_MAJOR, KVER_MINOR);
  std::snprintf(u->fixed_text, sizeof u->fixed_text, "Korvane kernel on POSIX shared memory");
  ker_copy(u->app_dir, sizeof u->app_dir, def.app_dir.c_str());
  ker_copy(u->prog_dir, sizeof u->prog_dir, def.prog_dir.c_str());
  u->nattached = kprocs;
  u->build = KVER_BUILD;
  u->nsegs = 1;
  // The segment limit is stored before any segment is created, because kva_reclaim uses it to know
  // how many names to unlink.
  u->maxsegs = maxsegs;
  u->maxmbx = def.maxmbx;
  u->maxvalsegs = def.maxvalsegs;
  u->maxheapsegs = MAXHEAPSEGS;
  u->maxtypes = MAXTYPES;
  u->kusers = kusers;
  u->kprocs = kprocs;
  u->nexts = kprocs;
  // Tables are stored as 32-bit addresses; ka makes one from a pointer and kp turns it back.
  u->domain_tab = base + m.domain_tab;
  u->seg_tab = base + m.seg_tab;
  u->mbx_tab = base + m.mbx_tab;
  u->type_tab = base + m.type_tab;
  u->inst_tab = base + m.inst_tab;
  u->ext_tab = base + m.ext_tab;
  u->crit_owner_id = -1;
  u->crit_err_id = -1;
  u->crit_buff_limit = CRIT_BUFF_LIMIT;
  u->crit_buff_id = base + m.ring_id;
  u->crit_buff_pid = base + m.ring_pid;
  u->uflags = UF_PIDCHECK;
  uint32_t started;
  KER_TIME created;
  ker_get_time(&started, &created);
  u->start_time = started;
  u->created = created;
  u->reserved_block = base + m.reserved;
  u->next_map = base + size;
  u->event_tab = base + m.event_tab;
  SEGENT* s0 = kp<SEGENT>(u->seg_tab);
  s0->view = base;
  s0->size = size;
  s0->used = size;
  s0->free = 0;
  s0->handle = 0;
  s0->flags = 0;

  // Domains, then the instances numbered through the domains in table order.
  DOMENT* dt = kp<DOMENT>(u->domain_tab);
  // Numbers follow the order of the domains, not of the users: with domains D1 and D2, a user of
  // D2 listed before a user of D1 still gets instance 1, and the one of D1 gets 0. Every user's
  // domain was found above, so exactly kprocs instances are filled.
  uint32_t inst = 0;
  for (uint32_t d = 0; d < kusers; d++) {
    ker_copy(dt[d].name, sizeof dt[d].name, def.domains[d].name.c_str());
    ker_copy(dt[d].parent, sizeof dt[d].parent, def.domains[d].parent.c_str());
    for (const KVA_USER& us : def.users) {
      if (strcasecmp(us.domain.c_str(), def.domains[d].name.c_str()) != 0) continue;
      INSTREC* in = ker_instance(int(inst));
      in->running = 1;
      in->domain = d;
      ker_copy(in->user, sizeof in->user, us.user.c_str());
      in->pidt = base + m.pidt_tab + inst * PIDT_SIZE;
      for (int sl = 0; sl < NSLOTS; sl++) {
        TASKREC* t = &in->task[sl];
        // With at most 64 instances the highest id stays below 64 * 256 = 16384 and fits the
        // 16-bit field.
        t->taskid = int16_t(inst * 256 + uint32_t(sl));
        t->taskbit = 1u << sl;
        t->sigmask = 3;
      }
      ker_copy(in->task[0].name, sizeof in->task[0].name, "PILOT");  // the run manager's slot
      dt[d].ninst++;
      inst++;
    }
  }
  // The mutexes are opened before the types are laid out and the mailbox heaps made.
  ker_open_mutexes();
  if (!ker_mutexes_open()) return abandon(KVA_E_SYSTEM, ker_process_error_text());
  if (!build_types(u, def, err)) return abandon(KVA_E_SYSTEM, err ? *err : "");
  for (uint32_t i = 0; i < def.nmbx; i++)
    if (mbx_heap_new() < 0) return abandon(KVA_E_SYSTEM, std::string("cannot create mailbox memory: ") + ker_process_error_text());
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Until these bytes are there, kva_is_stale does not look at the instance table. The fence keeps
  // the stores above from appearing after this one.
  std::memcpy(u->sig, "KVK", 4);  // last: the section is complete
  ker_release_app();
  return slot;
}

int kva_stop(const std::string& name, std::string* err) {
  UGD* u = attach(name, err);
  if (!u) return KVA_E_NOTFOUND;
  if (ker_enter_critical(-1) < 0) {
    detach();
    return fail(err, KVA_E_SYSTEM, "cannot enter the critical section");
  }
  // Only a running application changes to 2; one already marked 0 by kva_delete is not brought
  // back.
  if (u->active == 1) u->active = 2;
  for (uint32_t i = 0; i < u->kprocs; i++)
    for (int s = 0; s < NSLOTS; s++) {
      TASKREC* t = &ker_instance(int(i))->task[s];
      if (t->stat & ST_REG) post_signal(t, KV_SIG_TERM);  // also ends its wait for the lock
    }
  ker_leave_critical(-1);
  detach();
  return 0;
}

int kva_delete(const std::string& name, std::string* err) {
  UGD* u = attach(name, err);
  if (!u) return KVA_E_NOTFOUND;
  // Slot, limit and name are copied now because u must not be used after detach. The stored
  // spelling of the name is the one the objects were created with, and object names are
  // case-sensitive.
  int slot = int(u->slot);
  uint32_t maxsegs = u->maxsegs;
  std::string nm(u->name, strnlen(u->name, 16));
  // If the critical section cannot be entered, the tasks are not woken but the objects are still
  // unlinked. Processes that have them mapped keep their memory until they unmap it.
  if (ker_enter_critical(-1) == 0) {
    u->active = 0;
    // Every waiting task wakes and finds the application gone.
    for (uint32_t i = 0; i < u->kprocs; i++)
      for (int s = 0; s < NSLOTS; s++) {
        TASKREC* t = &ker_instance(int(i))->task[s];
        if (t->stat & ST_REG) {
          t->stat |= ST_TERM;
          wake_waiter(t);
          wake_lock_waiter(t);
        }
      }
    ker_leave_critical(-1);
  }
  detach();
  unlink_all(nm, slot, maxsegs);
  return 0;
}

// A slot is stale when neither its creator nor a registered task is alive; a slot that cannot be
// opened is not. A creator that has ended is no reason by itself, since its tasks may go on
// running.
bool kva_is_stale(int slot) {
  UGD* u = ker_open_app(slot);
  if (!u) return false;
  bool live = alive(u->creator_pid);
  // The instance table is read only when the signature shows a finished section, and the limit on
  // kprocs keeps a damaged count from leading the loop far outside.
  if (!live && std::memcmp(u->sig, "KVK", 4) == 0 && u->kprocs <= 128) {
    for (uint32_t i = 0; i < u->kprocs && !live; i++)
      for (int s = 0; s < NSLOTS && !live; s++) {
        TASKREC* t = &kp<INSTREC>(u->inst_tab)[i].task[s];
        if ((t->stat & ST_REG) && alive(t->pid)) live = true;
      }
  }
  ker_detach(u);
  return !live;
}

std::vector<std::pair<int, std::string>> kva_stale() {
  std::vector<std::pair<int, std::string>> r;
  // Looking at other slots means opening them one after another, so a process that is attached to
  // an application gets an empty list.
  if (ker_reserve_window() < 0 || ker_attached()) return r;
  for (int s = 0; s < MAX_APPS; s++) {
    UGD* u = ker_open_app(s);
    if (!u) continue;
    std::string nm(u->name, strnlen(u->name, 16));
    // The slot is closed before kva_is_stale opens it again for itself.
    ker_detach(u);
    if (kva_is_stale(s)) r.emplace_back(s, nm);
  }
  return r;
}

// An empty name reclaims every stale application. The result is the number of slots cleaned, or 0
// when only a leftover claim was removed.
int kva_reclaim(const std::string& name, std::string* err) {
  if (ker_reserve_window() < 0) return fail(err, KVA_E_SYSTEM, ker_process_error_text());
  if (ker_attached()) return fail(err, KVA_E_SYSTEM, "this process is attached to an application");
  int done = 0;
  for (auto& [slot, nm] : kva_stale()) {
    if (!name.empty() && strcasecmp(nm.c_str(), name.c_str()) != 0) continue;
    UGD* u = ker_open_app(slot);
    // A section that cannot be read, or has a limit beyond what kva_create allows, gets the
    // largest allowed limit, so that no segment is missed and the loop stays bounded.
    uint32_t maxsegs = u && u->maxsegs <= 1000 + MAXHEAPSEGS ? u->maxsegs : 1000 + MAXHEAPSEGS;
    if (u) ker_detach(u);
    if (!nm.empty()) shm_unlink(claim_name(nm).c_str());
    // Without a name the creator died before it made any named object, so a limit of 1 skips the
    // segments. main_is then matches the empty name and lets the section go.
    unlink_all(nm, slot, nm.empty() ? 1 : maxsegs);
    done++;
  }
  if (!name.empty() && done == 0) {
    // A creation that died before its section existed leaves only its claim.
    if (shm_unlink(claim_name(name).c_str()) == 0) return 0;
    // The name was not among the stale ones, so if some slot still carries it, the application is
    // alive and the answer is busy instead of not found.
    for (int s = 0; s < MAX_APPS; s++) {
      UGD* u = ker_open_app(s);
      if (!u) continue;
      bool same = strncasecmp(u->name, name.c_str(), 16) == 0;
      ker_detach(u);
      if (same) return fail(err, KVA_E_BUSY, "application " + name + " is not stale: a creator or task is alive");
    }
    return fail(err, KVA_E_NOTFOUND, "no application " + name);
  }
  return done;
}

std::vector<std::string> kva_objects(const std::string& name, int slot) {
  std::vector<std::string> r;
  DIR* d = opendir("/dev/shm");
  if (!d) return r;
  std::string pre = name + "_";
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, pre.size(), pre) == 0) r.push_back(n);
  }
  closedir(d);
  // The slot's main section belongs to the application only while it carries its name.
  if (slot >= 0 && slot < MAX_APPS && main_is(name, slot)) {
    char mn[64];
    ker_main_name(mn, slot);
    // Entries of /dev/shm have no leading slash, so the first character is left out to match the
    // names found above.
    r.push_back(mn + 1);
  }
  return r;
}

// Without a domain the first instance of that user wins, in the order set by kva_create, where the
// same user name may occur in several domains.
static INSTREC* find_user(UGD* u, const std::string& user, const std::string& domain) {
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = ker_instance(int(i));
    if (strncasecmp(in->user, user.c_str(), 16) != 0) continue;
    if (!domain.empty()) {
      DOMENT* d = kp<DOMENT>(u->domain_tab) + in->domain;
      if (in->domain >= u->kusers || strncasecmp(d->name, domain.c_str(), 16) != 0) continue;
    }
    return in;
  }
  return nullptr;
}

int kva_define_task(const std::string& appname, const std::string& user, const std::string& domain,
                    const std::string& name, const std::string& start_text, uint32_t status_tag, uint32_t msg_tag,
                    std::string* err) {
  if (name.empty() || name.size() > 31) return fail(err, KVA_E_ARG, "task name must be 1 to 31 characters");
  UGD* u = attach(appname, err);
  if (!u) return KVA_E_NOTFOUND;
  // From here on every outcome goes through result, so that the critical section is left and the
  // application released on one common path.
  int result;
  if (ker_enter_critical(-1) < 0) {
    detach();
    return fail(err, KVA_E_SYSTEM, "cannot enter the critical section");
  }
  INSTREC* in = find_user(u, user, domain);
  // The branches below depend on their order: a running task of that name is refused, a dead or
  // idle entry of that name is used again, and only when the name is not found is a free slot
  // looked for. That last search assigns slot inside its condition.
  int slot = in ? ker_find_task_name(in, name.c_str()) : -1;
  if (!in) {
    result = fail(err, KVA_E_NOTASK, "no instance of user " + user);
  } else if (slot >= 0 && (in->task[slot].stat & ST_REG) && ker_task_alive(&in->task[slot])) {
    result = fail(err, KVA_E_BUSY, "task " + name + " is running");
  } else if (slot < 0 && (slot = ker_free_slot(in)) < 0) {
    result = fail(err, KVA_E_FULL, "no free task slot for user " + user);
  } else {
    TASKREC* t = &in->task[slot];
    // A task of that name that died without exiting gives its entry up, with what it held.
    if (t->stat & ST_REG) ker_deregister(t);
    ker_copy(t->name, sizeof t->name, name.c_str());
    ker_copy(t->start_text, sizeof t->start_text, start_text.c_str());
    t->info_word = 0;
    t->status_tag = status_tag;
    t->msg_tag = msg_tag;
    // The entry is marked pending after its other fields are set, and this also drops any earlier
    // state bits. The task id returned can be 0, for slot 0 of instance 0, so callers must test
    // for negative values.
    t->stat = ST_PENDING;
    result = t->taskid;
  }
  ker_leave_critical(-1);
  detach();
  return result;
}

// An empty user means every instance and an empty task name every registered task in them, so with
// both empty the whole application gets the signal.
int kva_signal(const std::string& appname, const std::string& user, const std::string& task, int sig, std::string* err) {
  if (sig < 0 || sig > 31) return fail(err, KVA_E_ARG, "signals are 0 to 31");
  UGD* u = attach(appname, err);
  if (!u) return KVA_E_NOTFOUND;
  int n = 0;
  if (ker_enter_critical(-1) == 0) {
    for (uint32_t i = 0; i < u->kprocs; i++) {
      INSTREC* in = ker_instance(int(i));
      if (!user.empty() && strncasecmp(in->user, user.c_str(), 16) != 0) continue;
      for (int s = 0; s < NSLOTS; s++) {
        TASKREC* t = &in->task[s];
        if ((t->stat & ST_REG) && (task.empty() || strncasecmp(t->name, task.c_str(), 31) == 0)) {
          post_signal(t, sig);
          n++;
        }
      }
    }
    ker_leave_critical(-1);
  }
  detach();
  return n ? 0 : fail(err, KVA_E_NOTASK, "no running task " + task);
}

// A decimal number of at most five digits up to 65535 that fills the text; never wraps.
static bool u16_text(const std::string& s, uint16_t* v) {
  // Five digits give at most 99999, so the sum below cannot overflow. Leading zeros count as
  // digits: "00007" is 7, while "000007" is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
  }
  if (n > 0xFFFF) return false;
  *v = uint16_t(n);
  return true;
}

// The numeric form works without an application and does not check that the type exists. The name
// form looks in the attached application and fails when there is none. On failure tag is left as
// it was.
int kva_parse_tag(const std::string& text, uint32_t* tag) {
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    uint16_t a, b;
    if (!u16_text(text.substr(0, colon), &a) || !u16_text(text.substr(colon + 1), &b)) return -1;
    *tag = make_tag(a, b);
    return 0;
  }
  UGD* u = ker_attached();
  if (!u) return -1;
  std::string nm = text;
  unsigned elem = 0;
  size_t br = text.find('[');
  if (br != std::string::npos) {
    char* end = nullptr;
    unsigned long e = std::strtoul(text.c_str() + br + 1, &end, 10);
    // Refuses brackets without a number, text after the closing bracket and elements above 65535:
    // "[]" and "[3]x" fail, "[3]" gives 3.
    if (end == text.c_str() + br + 1 || std::strcmp(end, "]") != 0 || e > 0xFFFF) return -1;
    elem = unsigned(e);
    nm = text.substr(0, br);
  }
  // Type 0 is skipped because it names no tag. Elements count from 0, so a type with 4 elements
  // accepts 0 to 3; a name without brackets means element 0.
  for (uint32_t t = 1; t < u->ntypes && t < MAXTYPES; t++) {
    DTYPE* d = kp<DTYPE>(u->type_tab) + t;
    if (strncasecmp(d->name, nm.c_str(), 16) == 0 && nm.size() <= 16 && elem < d->count) {
      *tag = make_tag(uint16_t(t), uint16_t(elem));
      return 0;
    }
  }
  return -1;
}
