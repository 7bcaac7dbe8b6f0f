// The repairs: terminate a process that hogs the critical section, terminate tasks and whole
// instances, take the RTDB lock away from a task that holds it too long, clean up the kernel
// records of dead tasks, and delete an application's RTDB as the last resort. They write the
// live shared memory, inside the critical section when the scan holds it; every action and
// every failure goes to the repair list.
//
// A process is terminated only when it is still the one that registered (its start time
// against the one recorded at registration), never Statefix itself, and only counts as
// terminated once it has ended.
#include <cerrno>
#include <cstring>
#include <string>

#include "statefix.h"

using namespace kvshm;

namespace {

struct Repairs {
  SF_RUN& r;
  SF_CTX& c;
  UGD* u;
  bool kill;
  SF_LIST& R;
  bool failed = false;       // any action failed
  bool survivors = false;    // a process of the application could not be terminated

  void ok(const std::string& t) { R.act('R', t); }
  void bad(const std::string& t) {
    R.act('F', t);
    failed = true;
  }

  std::string named(const TASKREC* t) {
    const SF_TASK* s = sf_task(c, t->taskid);
    return sf_task_text(t->taskid, s && s->name[0] ? s->name : t->name);
  }
  std::string bare(const TASKREC* t) { return sf_task_text(t->taskid, nullptr); }

  // Take the lock away from the task in lockid and give it to the first Lock waiter.
  void take_lock() {
    TASKREC* h = nullptr;
    for (uint32_t i = 0; i < u->kprocs && !h; i++)
      for (int s = 0; s < NSLOTS && !h; s++)
        if (ka(&ker_instance(int(i))->task[s]) == u->lockid) h = &ker_instance(int(i))->task[s];
    if (!h) {  // the lock names no task record: nobody can give it back
      u->lockid = 0;
      return;
    }
    ok(sf_printf("Taking lock away from task %s\n", named(h).c_str()));
    h->err = E_LOCKLOST;
    h->lkct = 0;
    h->TLock += c.tick - h->wait_time;
    int rc = ker_hand_lock(h);
    if (u->lockid == 0) return;
    TASKREC* w = kp<TASKREC>(u->lockid);
    if (rc != 0) {
      bad(sf_printf("Wakeup task %s failed (error = %d)\n", bare(w).c_str(), rc));
      u->lockid = 0;
    } else {
      ok(sf_printf("Giving lock to task %s\n", named(w).c_str()));
    }
  }

  // Terminates a process. The critical section is left meanwhile: a task that stops in order on
  // SIGTERM needs it to deregister in its grace second, and would be killed otherwise.
  int terminate(uint32_t pid, uint64_t start) {
    bool held = r.in_critical;
    if (held) end_critical_mode(r);
    int rc = sf_terminate(pid, start);
    if (held) begin_critical_mode(r);
    return rc;
  }

  // Clean up the kernel records of a task; false when an action failed.
  bool clean_up(TASKREC* t, bool term_failed) {
    bool was_failed = failed;
    failed = false;
    ok(sf_printf("Cleaning up task %s\n", named(t).c_str()));
    bool unlinked = false;
    if (u->lockid == ka(t)) {
      take_lock();
    } else {
      std::string nm = named(t);
      if (ker_unqueue(t)) {
        unlinked = true;
        ok(sf_printf("Unlinking task %s from sleep queue\n", nm.c_str()));
        t->lkct = 0;
      }
    }
    ok(sf_printf("Deactivating task %s\n", named(t).c_str()));
    ker_deregister(t);
    if (term_failed && unlinked) {
      // Its process runs on: woken, it finds itself deactivated.
      int rc = ker_wake_task(-3, t->taskid);
      if (rc != 0) bad(sf_printf("Wakeup task %s failed (error = %d)\n", bare(t).c_str(), rc));
    }
    bool good = !failed;
    failed = failed || was_failed;
    return good;
  }

  // Terminate a task's process (when it still runs) and clean up its records.
  bool kill_task(TASKREC* t) {
    bool term_failed = false;
    uint32_t pid = t->pid;
    uint64_t start = t->reg_start;
    if (sf_proc_exists(pid, start)) {
      ok(sf_printf("Killing task %s (%s)\n", named(t).c_str(), "SIGTERM"));
      int rc = terminate(pid, start);
      if (rc != 0) {
        bad(sf_printf("Killing task %s failed (error = %d)\n", bare(t).c_str(), rc));
        term_failed = true;
        survivors = true;
      } else if (!(t->stat & ST_REG) || t->pid != pid) {
        return true;  // it deregistered itself on the way out: nothing is left to clean up
      }
    }
    bool cleaned = clean_up(t, term_failed);
    return !term_failed && cleaned;
  }

  // Terminate the last known process of a task; the kernel records stay as they are.
  void kill_process(SF_TASK& s) {
    if (!sf_proc_exists(s.last_pid, s.last_start)) return;
    std::string who = sf_task_text(s.taskid, nullptr);
    ok(sf_printf("Killing task %s (%s)\n", who.c_str(), "SIGTERM"));
    int rc = terminate(s.last_pid, s.last_start);
    if (rc != 0) {
      bad(sf_printf("Killing task %s failed (error = %d)\n", who.c_str(), rc));
      survivors = true;
    }
  }

  void kill_instance(int i) {
    INSTREC* in = ker_instance(i);
    ok(sf_printf("Killing instance %u\n", unsigned(i)));
    bool all = true;
    for (int s = 0; s < NSLOTS; s++)
      if (in->task[s].stat & ST_REG) all = kill_task(&in->task[s]) && all;
    if (!all) bad(sf_printf("Killing instance %u failed\n", unsigned(i)));
    else in->running &= ~1u;
  }

  void instance(int i) {
    SF_INST& si = c.inst[size_t(i)];
    if (!(si.running & 1) && !(si.marks & IM_LOOK)) return;
    if ((c.flags & CF_TERMINATE) || (si.marks & (IM_TERM | IM_PILOT))) return kill_instance(i);
    INSTREC* in = ker_instance(i);
    for (int s = 0; s < NSLOTS; s++) {
      SF_TASK& st = si.task[s];
      TASKREC* t = &in->task[s];
      if (st.marks & TM_DEAD) clean_up(t, false);
      else if (st.marks & TM_OSERR) kill_task(t);
      else if (st.marks & TM_NOEXIT) kill_process(st);
      else if ((st.marks & TM_LONG) && (st.marks & TM_HOLDER)) {
        if (kill) kill_task(t);
        else if (u->lockid == ka(t)) take_lock();
      }
    }
  }

  // Delete the RTDB: every object of the application goes, once none of its processes runs.
  void delete_rtdb() {
    ok("Deleting RTDB\n");
    for (uint32_t i = 0; i < u->kprocs && !survivors; i++)
      for (int s = 0; s < NSLOTS; s++) {
        const TASKREC& t = ker_instance(int(i))->task[s];
        if ((t.stat & ST_REG) && sf_proc_exists(t.pid, t.reg_start)) survivors = true;
      }
    if (survivors) {
      // Unlinked now, its objects would live on with those processes while a new application
      // of the same name could be created beside them.
      bad(sf_printf("Deleting RTDB failed (error = %d)\n", EBUSY));
      return;
    }
    std::string name(u->name, strnlen(u->name, sizeof u->name));
    int slot = int(u->slot);
    uint32_t maxsegs = u->maxsegs;
    u->active = 0;
    end_critical_mode(r);
    ker_release_app();
    int err = 0;
    if (ker_unlink_app(name.c_str(), slot, maxsegs, &err) > 0) bad(sf_printf("Deleting RTDB failed (error = %d)\n", err));
  }
};

}  // namespace

int statefix_repair(SF_RUN& r, SF_CTX& c, UGD* u, bool kill) {
  r.repairs.clear();
  Repairs k{r, c, u, kill, r.repairs};
  if (c.hog_pid) {
    k.ok(sf_printf("Killing PID = %lu (%s)\n", (unsigned long)c.hog_pid, "SIGTERM"));
    int rc = k.terminate(c.hog_pid, c.hog_start);
    if (rc != 0) {
      k.bad(sf_printf("Killing PID = %lu failed (error = %d)\n", (unsigned long)c.hog_pid, rc));
      k.survivors = true;
    } else {
      c.hog_pid = 0;
    }
  }
  int n = int(c.inst.size());
  for (int i = 1; i < n; i++) k.instance(i);
  if (n > 0) k.instance(0);
  if ((c.flags & CF_TERMINATE) && u->nattached > 0) k.delete_rtdb();
  int bits = 0;
  if (r.repairs.attempted == 0) bits |= 1;
  if (r.repairs.failed > 0) bits |= 2;
  return bits;
}
