// Task records and the kernel's task rules as a utility needs them: lookups, registration,
// message peek and exit. The sleep queue and the RTDB lock are in ker_lock.cpp.
#include <sched.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>

#include "ker_state.h"

using namespace kvshm;

// Finds, fills and retires task records in the attached application's main section, and resolves
// mailbox message references. A task id holds the instance number in its high byte and the slot in
// its low byte; lookups go from id to instance to record and answer null for an id that is
// negative or out of range. Registration reuses the record that bears the name, else an unnamed
// one, inside the critical section; exit ends the registration there too. Peeking holds the RTDB
// lock while the reference is resolved.
INSTREC* ker_instance(int inst) {
  UGD* u = ker_state().app;
  if (!u || inst < 0 || uint32_t(inst) >= u->kprocs) return nullptr;
  return kp<INSTREC>(u->inst_tab) + inst;
}

// An application that is shutting down (active 2) still answers; only one that is down (0) does
// not. The instance itself must have its running bit set.
INSTREC* ker_find_instance(int16_t id) {
  UGD* u = ker_state().app;
  if (!u || u->active == 0 || id < 0) return nullptr;
  INSTREC* in = ker_instance(id >> 8);
  return in && (in->running & 1) ? in : nullptr;
}

INSTREC* ker_task_instance(const TASKREC* t) { return t ? ker_instance(t->taskid >> 8) : nullptr; }

// Id 515 is 2 * 256 + 3, slot 3 of instance 2. The low byte can reach 255 but slots end at 30, and
// an id belonging to another instance than `in` gets null, not the same slot of this one.
TASKREC* ker_task_record(INSTREC* in, int16_t id) {
  if (!in || id < 0) return nullptr;
  int slot = id & 0xFF;
  if (slot >= NSLOTS || ker_instance(id >> 8) != in) return nullptr;
  TASKREC* t = &in->task[slot];
  return (t->stat & ST_REG) ? t : nullptr;
}

// With UF_PIDCHECK set, only the process that registered the task gets its record; without the
// flag the process id is not compared.
TASKREC* ker_caller_record(INSTREC* in, int16_t id) {
  TASKREC* t = ker_task_record(in, id);
  UGD* u = ker_state().app;
  if (t && u && (u->uflags & UF_PIDCHECK) && t->pid != ker_getpid()) return nullptr;
  return t;
}

// The state bits are not tested, so the record of a task that has exited is found as well. The
// comparison stops after 31 characters, as many as the name field stores, so a longer name still
// matches its cut copy.
int ker_find_task_name(INSTREC* in, const char* name) {
  if (!in || !name) return -1;
  for (int s = 0; s < NSLOTS; s++)
    if (in->task[s].name[0] && strncasecmp(in->task[s].name, name, 31) == 0) return s;
  return -1;
}

// Free means without a name. ker_deregister keeps the name, so a slot it has released does not
// count here; ker_register_task gets back to it through the name.
int ker_free_slot(INSTREC* in) {
  if (!in) return -1;
  for (int s = 0; s < NSLOTS; s++)
    if (!in->task[s].name[0]) return s;
  return -1;
}

bool ker_task_alive(const TASKREC* t) {
  if (!t || t->pid == 0) return false;
  if (t->pid == ker_getpid()) return true;
  return ker_proc_alive_fast(t->pid, t->reg_start);
}

bool ker_task_alive_recent(const TASKREC* t) {
  if (!t || t->pid == 0) return false;
  if (t->pid == ker_getpid()) return true;
  return ker_proc_alive_recent(t->pid, t->reg_start, LOCK_ALIVE_US);
}

// Process id 0 is refused because ker_deregister leaves 0 in the records it releases, and those
// would match. A process with several tasks gets the one in the lowest instance and slot.
TASKREC* ker_task_by_pid(uint32_t pid) {
  UGD* u = ker_state().app;
  if (!u || pid == 0) return nullptr;
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = ker_instance(int(i));
    for (int s = 0; s < NSLOTS; s++)
      if (in->task[s].pid == pid) return &in->task[s];
  }
  return nullptr;
}

int ker_get_errno(int16_t id) {
  TASKREC* t = ker_task_record(ker_find_instance(id), id);
  return t ? t->err : -1;
}

// ---- registration and exit ----

static bool has_blank(const char* s) {
  for (; *s; s++)
    if (std::isspace(static_cast<unsigned char>(*s))) return true;
  return false;
}

int ker_register_task(const char* name, const char* desc, const char* app, const char* domain, const char* user) {
  if (!name || !desc || !app || !domain || !user || has_blank(app) || has_blank(domain) || has_blank(user)) return -10;
  if (!*name) return -13;
  if (!*user) return -14;
  UGD* u = ker_find_app(app);
  if (!u || u->active == 0) return -4;
  ker_open_mutexes();
  if (ker_enter_critical(-1) < 0) return -45;
  int result;
  // The instance and slot are chosen inside the critical section, so that two processes
  // registering at once cannot settle on the same slot.
  INSTREC* in = nullptr;
  for (uint32_t i = 0; i < u->kprocs && !in; i++) {
    INSTREC* c = ker_instance(int(i));
    // The domain index is checked against kusers before it is used on the domain table.
    if (!(c->running & 1) || strncasecmp(c->user, user, 16) != 0 || c->domain >= u->kusers) continue;
    const DOMENT* d = kp<DOMENT>(u->domain_tab) + c->domain;
    if (strncasecmp(d->name, domain, 16) == 0) in = c;
  }
  int slot = in ? ker_find_task_name(in, name) : -1;
  if (!in) {
    result = -5;
  } else if (slot >= 0 && (in->task[slot].stat & ST_REG) && ker_task_alive(&in->task[slot])) {
    result = -22;
  } else if (slot < 0 && (slot = ker_free_slot(in)) < 0) {
    result = -12;
  } else {
    // Instance records lie one after another from number 0, so the pointer difference is the
    // instance number. Instance 1 and slot 4 give task id 260 and task bit 0x10.
    int inst = int(in - ker_instance(0));
    TASKREC* t = &in->task[slot];
    // The name's last task died without exiting: its record is taken over, and what it left
    // (the lock, its place in the queue, its bits) goes first, so that it can start again.
    if (t->stat & ST_REG) ker_deregister(t);
    t->taskid = int16_t(inst * 256 + slot);
    t->taskbit = 1u << slot;
    if (t->req != 0 || u->lockid == ka(t)) {  // a stale queue entry or lock of the slot's last task
      t->stat = ST_REG;
      if (ker_unlink_task(t) < 0) {
        ker_leave_critical(-1);
        return -t->err;
      }
    }
    t->stat = ST_RUN | ST_REG;
    t->err = 0;
    t->nsegmapped = 1;
    t->pid = ker_getpid();
    t->reg_start = ker_proc_start(t->pid);
    // A new serial for each registration (0 stays "none" when the count wraps).
    if (++u->reg_count == 0) u->reg_count = 1;
    t->reg_serial = u->reg_count;
    t->lkct = 0;
    t->link = 0;
    t->req = 0;
    t->wait_time = 0;
    t->sigpend = 0;
    t->sigmask = 3;
    std::memset(t->clr706, 0, sizeof t->clr706);
    ker_copy(t->name, sizeof t->name, name);
    ker_copy(t->desc, sizeof t->desc, desc);
    t->TTFs = t->Reads = t->NRead = t->Writes = t->NWrite = 0;
    t->Locks = t->TLock = t->Waits = t->Sleeps = t->TSleep = 0;
    char buf[4096];
    ker_module_name(buf, sizeof buf);
    ker_copy(t->path, sizeof t->path, buf);
    ker_get_cmdline(buf, sizeof buf);
    // The command line begins with the program, so the arguments are what follows the first blank;
    // without a blank the field becomes empty.
    const char* sp = std::strchr(buf, ' ');
    ker_copy(t->args, sizeof t->args, sp ? sp + 1 : "");
    ker_open_task_events(t);
    ker_set_own_event(t->taskid, 0);
    if (KEVENT* e = ker_task_event(t->taskid)) {  // nothing of a wait of the slot's last task
      e->look = LOOK_NONE;
      e->turn_from = 0;
      e->open_until = 0;
    }
    in->Active |= t->taskbit;
    ker_clear_sleep_bits(in, t->taskbit);
    in->Wake &= ~t->taskbit;
    // ker_exit_task takes this count back, ker_deregister does not: a record taken over above
    // belonged to another process, whose task was never counted here.
    ker_hold_app(1);
    result = t->taskid;
  }
  ker_leave_critical(-1);
  return result;
}

// Both callers in this file hold the critical section. The record stops being registered before
// ker_leave_lock runs; taskbit stays, as it is still needed to clear the instance's words.
int ker_deregister(TASKREC* t) {
  INSTREC* in = ker_task_instance(t);
  t->stat &= uint16_t(~ST_REG);
  t->pid = 0;
  t->reg_start = 0;
  ker_leave_lock(t);
  t->link = 0;
  t->req = 0;
  if (in) {
    in->Active &= ~t->taskbit;
    ker_clear_sleep_bits(in, t->taskbit);
  }
  t->lkct = 0;
  ker_close_task_events(t);
  return 0;
}

int ker_exit_task(int16_t id) {
  // A second exit of the same id ends here with -1, since ST_REG is gone and the lookup finds no
  // record.
  TASKREC* t = ker_caller_record(ker_find_instance(id), id);
  if (!t) return -1;
  if ((id & 0xFF) == 0) return 0;  // the run manager's slot stays as it is
  if (ker_enter_critical(id) < 0) return -1;
  ker_deregister(t);
  ker_leave_critical(id);
  ker_hold_app(-1);
  return 0;
}

// ---- messages ----

MBXSTORED* ker_resolve_message(uint32_t ref, uint32_t* size) {
  UGD* u = ker_state().app;
  if (!u) return nullptr;
  // Reference 0x04050002 means heap 2 and map value 0x0405, which is index 5 with sequence 1.
  uint32_t memblk = ref & 0xFFFF;
  uint16_t mb = uint16_t(ref >> 16), ndx = mb & 0x3FF;
  if (memblk >= u->nmbx || memblk >= u->maxmbx) return nullptr;
  MBXHEAP* h = kp<MBXHEAP>(u->mbx_tab) + memblk;
  if (ndx >= h->nmap || ndx >= MBX_NMAP || mb == MB_FREE) return nullptr;
  // The heap's segment must be mapped in this process before it is read.
  if (!ker_addr_mapped(h->map, MBX_SEGSIZE)) {
    ker_map_segments(nullptr);
    if (!ker_addr_mapped(h->map, MBX_SEGSIZE)) return nullptr;
  }
  uint8_t* seg = kp<uint8_t>(h->map);
  // The map entry is a unit number: unit 3 lies at byte 2000 + 3 * 16 = 2048 of the segment.
  uint16_t unit = ld16(seg + 2 * ndx);
  if (unit == 0xFFFF || uint32_t(unit) >= MBX_UNITS) return nullptr;
  // The block must repeat the whole map value, sequence bits included, so a reference whose index
  // now serves another sequence gets null.
  MBXBLK* b = reinterpret_cast<MBXBLK*>(seg + MBX_MAPBYTES + uint32_t(unit) * MBX_USIZ);
  // The block must at least hold the stored message header that callers read.
  if (b->mb_map != mb || b->units < mbx_units(0) || uint32_t(unit) + b->units > MBX_UNITS) return nullptr;
  // This is the room behind the block's header unit, not the message's length: the smallest block
  // accepted has 3 units and gives 32.
  if (size) *size = (uint32_t(b->units) - 1) * MBX_USIZ;
  return reinterpret_cast<MBXSTORED*>(b + 1);
}

int ker_peek_message(int16_t id, uint32_t ref, MBXSTORED** msg, uint32_t* size) {
  TASKREC* t = ker_task_record(ker_find_instance(id), id);
  if (!t) return -1;
  if (ker_lock(id) < 0) return -1;
  MBXSTORED* m = ker_resolve_message(ref, size);
  // A reference that does not resolve leaves null in the caller's pointer.
  if (msg) *msg = m;
  int rel = ker_unlock(id);
  if (!m) {
    t->err = E_BADARG;
    return -1;
  }
  // When only the unlock fails the result is -1 too, although msg and size are already filled in.
  return rel < 0 ? -1 : 0;
}
