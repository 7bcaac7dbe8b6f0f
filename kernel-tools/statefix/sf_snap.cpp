// Attaching to an application slot, the per-second check of every watched application
// (alive, waiting, frozen, shutting down), and the snapshot of the kernel state into
// Statefix's own memory.
//
// An application is frozen when its critical section has a holder that never leaves: the
// section's entry count stays the same while a live process is recorded as its owner. Kernel
// operations take the section, so an idle application (every task asleep in a wait, or busy
// outside the kernel) also shows no entries; with nobody inside the section it is idle, not
// frozen.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>

#include "statefix.h"

using namespace kvshm;

bool sf_passes(const SF_RUN& r, const UGD* u) {
  if (!r.o.app_only) return true;
  return strncasecmp(u->app_dir, r.o.filt_dir.c_str(), sizeof u->app_dir) == 0 &&
         strncasecmp(u->name, r.o.filt_name.c_str(), sizeof u->name) == 0;
}

static void copy_field(char* dst, size_t n, const char* src, size_t srcn, bool upper) {
  size_t i = 0;
  for (; i + 1 < n && i < srcn && src[i]; i++)
    dst[i] = upper ? char(std::toupper(static_cast<unsigned char>(src[i]))) : src[i];
  dst[i] = 0;
}

// A new context for the application now in the slot; a context of an earlier application
// in the same slot is replaced.
static bool ensure_ctx(SF_RUN& r, int slot, const UGD* u) {
  std::unique_ptr<SF_CTX>& c = r.ctx[slot];
  char nm[17];
  copy_field(nm, sizeof nm, u->name, sizeof u->name, true);
  if (c && std::strcmp(c->name, nm) == 0 && c->kprocs == u->kprocs && c->kusers == u->kusers &&
      c->start_time == u->start_time)
    return true;
  try {
    auto n = std::make_unique<SF_CTX>();
    n->slot = slot;
    n->kusers = u->kusers;
    n->kprocs = u->kprocs;
    n->start_time = u->start_time;
    std::memcpy(n->name, nm, sizeof nm);
    n->ring_limit = u->crit_buff_limit;
    n->domains.resize(u->kusers);
    n->inst.resize(u->kprocs);
    n->ring_ids.reserve(size_t(20) * n->ring_limit);
    n->ring_pids.reserve(size_t(20) * n->ring_limit);
    for (uint32_t i = 0; i < u->kprocs; i++) n->inst[i].num = int(i);
    c = std::move(n);
    if (r.slot_state[slot] != SS_SKIP) r.slot_state[slot] = SS_NEW;
  } catch (const std::bad_alloc&) {
    c.reset();
    return false;
  }
  return true;
}

UGD* statefix_attach(SF_RUN& r, int slot) {
  if (slot < 0 || slot >= SF_SLOTS || r.slot_state[slot] == SS_SKIP) return nullptr;
  if (ker_attached()) ker_release_app();
  UGD* u = ker_open_app(slot);
  if (!u) return nullptr;
  if (u->active == 0 || !sf_passes(r, u)) {
    ker_release_app();
    return nullptr;
  }
  // Only a complete section of this layout is interpreted.
  if (std::memcmp(u->sig, "KVK", 4) != 0 || u->kversion != KVER_VERSION || !ker_check_ugd(u, ker_attached_size())) {
    r.slot_state[slot] = SS_SKIP;
    ker_release_app();
    return nullptr;
  }
  // The mutexes of critical mode are always those of the attached application.
  ker_open_mutexes();
  if (!ensure_ctx(r, slot, u)) {
    sf_say(r, "E_OUT_OF_MEMORY", {slot});
    r.slot_state[slot] = SS_SKIP;
    ker_release_app();
    return nullptr;
  }
  if (r.slot_state[slot] == SS_NEW) r.slot_state[slot] = SS_ATTACHED;
  return u;
}

// A live process other than a dead one is recorded inside the section.
static bool held_by_live(const UGD* u) { return u->crit_owner_pid != 0 && sf_proc_exists(u->crit_owner_pid); }

// One more check that finds the application as the last one did: in the given state until the
// checks reach the limit, then frozen.
static void check_again(SF_CTX& c, int& st, uint32_t& count, uint32_t limit, int flags, int state) {
  if (++count < limit) {
    c.flags = uint8_t(flags);
    st = state;
  } else {
    c.flags = CF_FROZEN;
    st = SS_FROZEN;
  }
}

int statefix_app_state(SF_RUN& r, SF_CTX& c, UGD* u) {
  int& st = r.slot_state[c.slot];
  if (u->active == 2) {
    if (c.shut_count == 0) {
      c.shut_count = 1;
      c.flags = CF_SHUT_BEGUN;
      st = SS_SHUT_BEGUN;
    } else {
      check_again(c, st, c.shut_count, sf_shutdown_checks(r.o), CF_SHUT_PROG, SS_SHUT_PROG);
    }
  } else {
    uint32_t total = u->crit_total;
    if (!c.watch_seen || total != c.watch_total || !held_by_live(u)) {
      // Activity, or nobody inside: alive (or idle).
      c.watch_seen = true;
      c.watch_total = total;
      c.unchanged = 0;
      c.flags = 0;
      st = SS_ATTACHED;
    } else {
      check_again(c, st, c.unchanged, sf_frozen_checks(r.o), CF_WAITING, SS_WAITING);
    }
  }
  switch (st) {
    case SS_WAITING: return SR_WAITING;
    case SS_FROZEN: return SR_FROZEN;
    case SS_SHUT_BEGUN: return SR_SHUTDOWN;
  }
  return 0;
}

// The test hook --error8: hold the application's critical section for ten seconds.
static void freeze_test(SF_RUN& r) {
  sf_note(r, sf_printf("STATEFIX: My PID = %lu = x%lX\n", (unsigned long)r.my_pid, (unsigned long)r.my_pid));
  sf_note(r, sf_printf("Freezing the application for %d seconds!\n", 10));
  if (begin_critical_mode(r) < 0) return;
  for (int i = 1; i <= 10; i++) {
    sf_sleep_ms(sf_second());
    sf_note(r, sf_printf("The application has been frozen for %d second(s)\n", i));
  }
  sf_note(r, "Unfreezing the application\n");
  end_critical_mode(r);
}

int statefix_watch(SF_RUN& r) {
  int res = 0;
  bool any = false;
  for (int slot = 0; slot < SF_SLOTS; slot++) {
    int st = r.slot_state[slot];
    if (st == SS_SKIP) continue;
    UGD* u = statefix_attach(r, slot);
    if (!u) continue;
    any = true;
    if (st == SS_FROZEN) {
      res |= SR_FROZEN;
    } else {
      res |= statefix_app_state(r, *r.ctx[slot], u);
      if (r.o.test_error == 8) freeze_test(r);
    }
    ker_release_app();
  }
  return any ? res : SR_NOAPP;
}

// ---- the snapshot ----

// The task id of a task record address, SF_NOTASK for 0, SF_BADREC for anything that is not
// the start of a task record of this application.
static int rec_id(const UGD* u, uint32_t addr) {
  if (addr == 0) return SF_NOTASK;
  uint64_t base = u->inst_tab, end = base + uint64_t(u->kprocs) * sizeof(INSTREC);
  if (addr < base || addr >= end) return SF_BADREC;
  uint32_t off = uint32_t(addr - base), i = off / uint32_t(sizeof(INSTREC)), rem = off % uint32_t(sizeof(INSTREC));
  uint32_t first = uint32_t(offsetof(INSTREC, task));
  if (rem < first || (rem - first) % sizeof(TASKREC) != 0) return SF_BADREC;
  uint32_t s = (rem - first) / uint32_t(sizeof(TASKREC));
  if (s >= uint32_t(NSLOTS)) return SF_BADREC;
  return int(i * 256 + s);
}

SF_TASK* sf_task(SF_CTX& c, int id) {
  if (id < 0) return nullptr;
  uint32_t i = uint32_t(id) >> 8, s = uint32_t(id) & 0xFF;
  if (i >= c.inst.size() || s >= uint32_t(SF_NTASK)) return nullptr;
  return &c.inst[i].task[s];
}

bool sf_task_alive(const SF_TASK& t) { return sf_proc_exists(t.pid, t.reg_start); }

// Copy the history ring and consume it (count and index back to 0).
static void take_history(SF_CTX& c, UGD* u, int pass) {
  uint32_t count = u->crit_buff_count, index = u->crit_buff_index;
  c.ring_buff_count = count;
  c.ring_buff_index = index;
  c.ring_buff_id = u->crit_buff_id;
  c.ring_buff_pid = u->crit_buff_pid;
  u->crit_buff_count = 0;
  u->crit_buff_index = 0;
  if (pass == 2) {
    c.crit_count = c.crit_saved = 0;
    c.ring_ids.clear();
    c.ring_pids.clear();
  }
  uint32_t lim = c.ring_limit;
  if (lim == 0 || index >= lim) return;  // nothing readable
  const uint8_t* ids = kp<uint8_t>(u->crit_buff_id);
  const uint8_t* pids = kp<uint8_t>(u->crit_buff_pid);
  size_t cap = size_t(20) * lim;
  auto copy = [&](uint32_t from, uint32_t to) {
    for (uint32_t k = from; k < to; k++) {
      if (c.ring_ids.size() >= cap) return;
      c.ring_ids.push_back(int16_t(ld16(ids + 2 * k)));
      c.ring_pids.push_back(ld32(pids + 4 * k));
      c.crit_saved++;
    }
  };
  if (count > index) {  // wrapped: the oldest entries are those from the index on
    copy(index, lim);
    copy(0, index);
  } else {
    copy(0, index);
  }
  c.crit_count += count;
}

// The change bit of a part of the snapshot: set (with the scan it was seen in) when the part
// differs from the last snapshot or on the first scan, taken back by a pass 2 that finds it
// unchanged. Pass 0 only takes the snapshot.
static void mark_change(uint8_t& chg, uint8_t bit, uint32_t& at, bool differs, int pass, uint32_t scan) {
  if (pass == 0) return;
  if (differs || scan == 1) {
    chg |= bit;
    at = scan;
  } else if (pass == 2) {
    chg &= uint8_t(~bit);
  }
}

void statefix_snapshot(SF_RUN& r, SF_CTX& c, UGD* u, int pass, uint32_t scan, bool read_lock) {
  ker_get_time(&c.tick, &c.time);

  // The UGD part.
  SF_CTX n;  // only the UGD fields of it are used
  copy_field(n.name, sizeof n.name, u->name, sizeof u->name, true);
  copy_field(n.app_dir, sizeof n.app_dir, u->app_dir, sizeof u->app_dir, false);
  n.active = u->active;
  n.uslot = u->slot;
  n.kusers = u->kusers;
  n.kprocs = u->kprocs;
  n.lock_known = read_lock;
  if (read_lock) {
    n.lock_raw = u->lockid;
    n.link_raw = u->linkid;
    n.lock_id = rec_id(u, n.lock_raw);
    n.link_id = rec_id(u, n.link_raw);
  }
  n.start_time = u->start_time;
  n.lock_time = u->lock_time;
  n.lock_word2 = u->lock_open;
  n.crit_owner_id = u->crit_owner_id;
  n.crit_owner_pid = u->crit_owner_pid;
  n.crit_nest = u->crit_nest;
  n.crit_total = u->crit_total;
  n.crit_err_code = u->crit_err_code;
  n.crit_err_id = u->crit_err_id;
  n.crit_err_pid = u->crit_err_pid;
  n.crit_err_time = u->crit_err_time;
  bool diff = std::strcmp(n.name, c.name) || std::strcmp(n.app_dir, c.app_dir) || n.active != c.active ||
              n.uslot != c.uslot || n.lock_id != c.lock_id || n.link_id != c.link_id ||
              n.start_time != c.start_time || n.lock_time != c.lock_time || n.lock_word2 != c.lock_word2 ||
              n.crit_owner_id != c.crit_owner_id || n.crit_owner_pid != c.crit_owner_pid ||
              n.crit_nest != c.crit_nest || n.crit_total != c.crit_total || n.crit_err_code != c.crit_err_code ||
              n.crit_err_id != c.crit_err_id || n.crit_err_pid != c.crit_err_pid || n.crit_err_time != c.crit_err_time;
  mark_change(c.chg, 1, c.chg_scan, diff, pass, scan);
  std::memcpy(c.name, n.name, sizeof c.name);
  std::memcpy(c.app_dir, n.app_dir, sizeof c.app_dir);
  c.active = n.active;
  c.uslot = n.uslot;
  c.lock_known = n.lock_known;
  c.lock_raw = n.lock_raw;
  c.link_raw = n.link_raw;
  c.lock_id = n.lock_id;
  c.link_id = n.link_id;
  c.start_time = n.start_time;
  c.lock_time = n.lock_time;
  c.lock_word2 = n.lock_word2;
  c.crit_owner_id = n.crit_owner_id;
  c.crit_owner_pid = n.crit_owner_pid;
  c.crit_nest = n.crit_nest;
  c.crit_total = n.crit_total;
  c.crit_err_code = n.crit_err_code;
  c.crit_err_id = n.crit_err_id;
  c.crit_err_pid = n.crit_err_pid;
  c.crit_err_time = n.crit_err_time;

  take_history(c, u, pass);

  const DOMENT* dt = kp<DOMENT>(u->domain_tab);
  for (uint32_t d = 0; d < c.kusers && d < u->kusers; d++) c.domains[d] = dt[d];

  for (uint32_t i = 0; i < c.kprocs; i++) {
    SF_INST& si = c.inst[i];
    const INSTREC* in = ker_instance(int(i));
    if (!in) break;
    if (pass == 2) si.chg &= uint8_t(~(IC_RUNNING | IC_STOPPED | IC_STARTED));
    uint32_t mask[7] = {in->Active, in->Sleep, in->Lock, in->Read, in->Write, in->Access, in->Wake};
    char user[17];
    copy_field(user, sizeof user, in->user, sizeof in->user, false);
    bool idiff = std::memcmp(mask, si.mask, sizeof mask) != 0 || in->running != si.running ||
                 in->domain != si.domain || std::strcmp(user, si.user) != 0;
    mark_change(si.chg, IC_CHANGED, si.chg_scan, idiff, pass, scan);
    bool was = si.running & 1, now = in->running & 1;
    if (!was && now) {
      si.chg |= IC_RUNNING;
      si.start_tick = c.tick;
    } else if (was && !now) {
      si.chg |= IC_STOPPED;
    }
    std::memcpy(si.mask, mask, sizeof mask);
    si.running = in->running;
    si.domain = in->domain;
    std::memcpy(si.user, user, sizeof user);

    for (int s = 0; s < SF_NTASK; s++) {
      SF_TASK& t = si.task[s];
      const TASKREC& k = in->task[s];
      SF_TASK f;  // the fields as they are now
      f.stat = k.stat;
      copy_field(f.name, sizeof f.name, k.name, sizeof k.name, true);
      copy_field(f.desc, sizeof f.desc, k.desc, sizeof k.desc, false);
      f.taskid = int16_t(i * 256 + uint32_t(s));  // the record's place names the task
      f.link = k.link;
      f.next = rec_id(u, k.link);
      f.prty = k.prty;
      f.lkct = k.lkct;
      f.req = k.req;
      f.err = k.err;
      f.info[0] = k.info_word;
      f.info[1] = k.status_tag;
      f.info[2] = k.msg_tag;
      f.pid = k.pid;
      f.wait_time = k.wait_time;
      f.sigpend = k.sigpend;
      f.sigmask = k.sigmask;
      f.reg_start = k.reg_start;
      uint32_t stats[10] = {k.TTFs, k.Reads, k.NRead, k.Writes, k.NWrite, k.Locks, k.TLock, k.Waits, k.Sleeps, k.TSleep};
      bool fdiff = f.stat != t.stat || std::strcmp(f.name, t.name) || std::strcmp(f.desc, t.desc) ||
                   f.link != t.link || f.prty != t.prty || f.lkct != t.lkct || f.req != t.req || f.err != t.err ||
                   std::memcmp(f.info, t.info, sizeof f.info) || f.pid != t.pid || f.wait_time != t.wait_time ||
                   f.sigpend != t.sigpend || f.sigmask != t.sigmask;
      bool sdiff = std::memcmp(stats, t.stats, sizeof stats) != 0;
      mark_change(t.chg, TC_FIELDS, t.chg_scan, fdiff, pass, scan);
      mark_change(t.chg, TC_STATS, t.stat_scan, sdiff, pass, scan);
      t.stat = f.stat;
      std::memcpy(t.name, f.name, sizeof t.name);
      std::memcpy(t.desc, f.desc, sizeof t.desc);
      t.taskid = f.taskid;
      t.link = f.link;
      t.next = f.next;
      t.prty = f.prty;
      t.lkct = f.lkct;
      t.req = f.req;
      t.err = f.err;
      std::memcpy(t.info, f.info, sizeof t.info);
      t.pid = f.pid;
      t.wait_time = f.wait_time;
      t.sigpend = f.sigpend;
      t.sigmask = f.sigmask;
      t.reg_start = f.reg_start;
      std::memcpy(t.stats, stats, sizeof stats);
      if (t.pid != 0) {
        t.last_pid = t.pid;
        t.last_start = t.reg_start;
      }
    }
  }

  // Test hooks: faults shown in the snapshot only, never written to the application.
  if (c.kprocs >= 1) {
    SF_INST& i0 = c.inst[0];
    switch (r.o.test_error) {
      case 1:
        i0.mask[MK_ACCESS] |= 1u << 0;
        if (i0.mask[MK_READ] & (1u << 3)) {
          i0.mask[MK_READ] &= ~(1u << 3);
          i0.mask[MK_WRITE] |= 1u << 3;
        }
        break;
      case 2:
        i0.task[0].next = SF_NOTASK;
        i0.task[0].link = 0;
        if (c.kprocs >= 2) {
          SF_TASK& t = c.inst[1].task[2];
          uint32_t b = (1u << 2) | (1u << 7) | (1u << 18);
          t.sigpend |= b;
          t.sigmask |= b;
        }
        break;
      case 4: i0.task[0].stat |= ST_OSERR; break;
      case 5: i0.task[1].stat |= ST_OSERR; break;
      case 6: if (c.kprocs >= 2) c.inst[1].task[0].stat |= ST_OSERR; break;
      case 7: if (c.kprocs >= 2) c.inst[1].task[1].stat |= ST_OSERR; break;
    }
  }
}
