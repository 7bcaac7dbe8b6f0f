// The analysis of one snapshot: a fixed set of rules, applied in order, each finding added
// to the detected list with its severity (ERROR repairable, FATAL, EVENT, INFO), and the
// marks that tell the repairs what to do.
#include <strings.h>

#include "statefix.h"

using namespace kvshm;

namespace {

// The six state bits of a slot: Active 1, Sleep 2, Lock 4, Read 8, Write 16, Access 32.
unsigned slot_state(const SF_INST& in, int s) {
  // Maps each bit position of the result to the mask that feeds it, so the order of this table
  // fixes the numbers the rules below compare with. Bit s of a mask belongs to slot s: a slot set
  // in the Active, Sleep and Lock masks yields 1 + 2 + 4 = 7.
  static const int order[6] = {MK_ACTIVE, MK_SLEEP, MK_LOCK, MK_READ, MK_WRITE, MK_ACCESS};
  unsigned st = 0;
  for (int b = 0; b < 6; b++)
    if (in.mask[order[b]] & (1u << s)) st |= 1u << b;
  return st;
}

// A slot is empty (0), active and awake (1), or active and asleep for exactly one thing: 7 = 1+2+4
// for the lock, 11 = 1+2+8 for a read, 19 = 1+2+16 for a write, 35 = 1+2+32 for an access. Two
// wait bits together, or a wait bit without Sleep, are illegal.
bool legal_state(unsigned st) { return st == 0 || st == 1 || st == 7 || st == 11 || st == 19 || st == 35; }

// Pairs a wait request with the states it may occur in. Request 0 fits both an empty and an awake
// slot; a request above 4 fits none, which task_rules reports separately before it asks here.
bool matches(unsigned req, unsigned st) {
  switch (req) {
    case 0: return st == 0 || st == 1;
    case 1: return st == 7;
    case 2: return st == 11;
    case 3: return st == 19;
    case 4: return st == 35;
  }
  return false;
}

// Holds one pass over a snapshot. The rules share the marks in the context, so their order
// matters: sleep_queue() sets the marks from which instances() and task_rules() tell asleep from
// awake.
struct Rules {
  SF_RUN& r;
  SF_CTX& c;
  SF_LIST& L;
  int res = 0;
  // Counts the F findings that have a repair, so that statefix_analyze can subtract them before it
  // calls the outcome fatal.
  int fatal_repairable = 0;

  std::string named(const SF_TASK& t) { return sf_task_text(t.taskid, t.name); }
  std::string bare(const SF_TASK& t) { return sf_task_text(t.taskid, nullptr); }

  // Several rules can ask for this in one pass; the flag keeps the announcement to a single line.
  void terminate_app() {
    if (c.flags & CF_TERMINATE) return;
    c.flags |= CF_TERMINATE;
    L.add('I', "The application will be terminated\n");
  }
  // Instance 0 cannot end alone: its termination becomes that of the whole application.
  void terminate_instance(SF_INST& in) {
    if (in.num == 0) return terminate_app();
    if (in.marks & IM_TERM) return;
    in.marks |= IM_TERM;
    L.add('I', sf_printf("Instance %u will be terminated\n", unsigned(in.num)));
  }

  // Returns true when no other rule is to run, since tasks that are leaving would break many of
  // them. Only the beginning of a shutdown sets a result bit.
  bool shutdown() {
    if (c.flags & CF_SHUT_BEGUN) {
      L.add('V', "Application shutdown has begun\n");
      res |= SR_SHUTDOWN;
      return true;
    }
    if (c.flags & CF_SHUT_PROG) {
      L.add('I', "Application shutdown is in progress\n");
      return true;
    }
    return false;
  }

  void starvation() {
    if (!r.cpu_lost) return;
    L.add('V', sf_printf("CPU starvation occurred (%lu ms lost)\n", (unsigned long)r.cpu_lost));
    res |= SR_STARVED;
  }

  // A frozen application is fatal yet repairable by termination, hence both the count and the
  // repairable flag. The rest looks for a culprit, and only while the owner of the critical
  // section still exists.
  void frozen() {
    if (!(c.flags & CF_FROZEN)) return;
    L.add('F', "The application is frozen\n");
    fatal_repairable++;
    c.repairable = true;
    terminate_app();
    if (c.crit_owner_pid == 0 || !sf_proc_exists(c.crit_owner_pid)) return;
    // These two owner ids stand for no task record, so the process is reported by its PID. Its
    // start time is kept as well, because a PID alone can be reused by a later process.
    if (c.crit_owner_id == -1 || c.crit_owner_id == -2) {
      L.add('E', sf_printf("Process PID = %lu is hogging the critical section\n", (unsigned long)c.crit_owner_pid));
      c.hog_pid = c.crit_owner_pid;
      c.hog_start = ker_proc_start(c.crit_owner_pid);
    } else {
      SF_TASK* t = sf_task(c, c.crit_owner_id);
      L.add('E', sf_printf("Task %s is hogging the critical section\n",
                           sf_task_text(c.crit_owner_id, t ? t->name : nullptr).c_str()));
    }
  }

  void crit_error() {
    if (!c.crit_err_code) return;
    L.add('F', sf_printf("O/S ERROR: Critical section malfunction\n"
                         "     (error code = %lu, PID = %lu = x%lX, time of error = %s ms)\n",
                         (unsigned long)c.crit_err_code, (unsigned long)c.crit_err_pid, (unsigned long)c.crit_err_pid,
                         sf_printf("%010lu", (unsigned long)c.crit_err_time).c_str()));
  }

  // Judges the lock's owner by its record first, then by its process. The findings are
  // independent, so one holder can be reported as inactive, asleep and dead at once.
  void lock_holder() {
    if (!c.lock_known || c.lock_id == SF_NOTASK) return;
    if (c.lock_id == SF_BADREC) {
      L.add('F', sf_printf("The RTDB lock names no task record (x%08lX)\n", (unsigned long)c.lock_raw));
      return;
    }
    SF_TASK* t = sf_task(c, c.lock_id);
    if (!t) return;
    if (!(t->stat & ST_REG)) L.add('F', sf_printf("Task %s holds lock but is inactive\n", named(*t).c_str()));
    if (t->req != 0) L.add('F', sf_printf("Task %s holds lock but is asleep\n", named(*t).c_str()));
    t->marks |= TM_HOLDER;
    if (sf_task_alive(*t)) {
      // The signed difference survives a wrap of the 32-bit tick: locked at xFFFFFF00 and seen at
      // x00000100 gives 512 ms. A negative value means the lock time lies after the snapshot's
      // tick, and is not judged.
      int32_t held = int32_t(c.tick - c.lock_time);
      // Time the machine withheld from everyone is not held against the task: with a limit of 5000
      // and 800 ms lost, 5800 ms still passes and 5801 does not.
      uint32_t limit = sf_lock_limit_ms(r.o) + r.cpu_lost;
      if (held >= 0 && (uint32_t(held) > limit || r.o.test_error == 3)) {
        t->marks |= TM_LONG;
        L.add('E', sf_printf("Task %s has held lock too long\n     (%lu ms, %lu max, time locked = %s ms)\n",
                             named(*t).c_str(), (unsigned long)held, (unsigned long)limit,
                             sf_printf("%010lu", (unsigned long)c.lock_time).c_str()));
      }
    } else {
      t->marks |= TM_DEAD;
      L.add('E', sf_printf("Task %s holds lock but is dead\n", named(*t).c_str()));
    }
  }

  // Follows the links from the head until a negative id ends the queue. Besides checking the chain
  // it leaves TM_VISITED on each sleeper and counts the lock requests.
  void sleep_queue() {
    if (!c.lock_known) return;
    if (c.link_id == SF_BADREC) {
      L.add('F', sf_printf("The sleep queue starts at no task record (x%08lX)\n", (unsigned long)c.link_raw));
      return;
    }
    for (int id = c.link_id; id >= 0;) {
      SF_TASK* t = sf_task(c, id);
      if (!t) break;
      // The high part of a task id is the instance, the low 8 bits the slot: 257 is slot 1 of
      // instance 1. The mark makes instances() check this instance even if it is not running.
      c.inst[size_t(id >> 8)].marks |= IM_LOOK;
      // Meeting a marked task again proves a loop and must end the walk, which would otherwise
      // never finish. Testing before the count below keeps a task from being counted twice.
      if (t->marks & TM_VISITED) {
        t->marks |= TM_LOOP;
        L.add('F', sf_printf("Sleep queue is circular (multiple links to task %s)\n", named(*t).c_str()));
        break;
      }
      t->marks |= TM_VISITED;
      if (t->req == RQ_LOCK) c.nlockreq++;
      if (t->next == SF_BADREC) {
        L.add('F', sf_printf("Sleep queue link of task %s names no task record (x%08lX)\n", named(*t).c_str(),
                             (unsigned long)t->link));
        break;
      }
      // Priorities may stay equal or fall along the queue. With 9, 5, 7 the finding names the task
      // with 7; the walk goes on, as an inversion does not damage the links.
      SF_TASK* n = sf_task(c, t->next);
      if (n && n->prty > t->prty)
        L.add('F', sf_printf("Sleep queue is not prioritized (inversion at task %s)\n", named(*n).c_str()));
      id = t->next;
    }
    // A task waiting for the lock needs a holder to wait for; with the lock free, nobody is left
    // to wake it.
    if (c.nlockreq > 0 && c.lock_id == SF_NOTASK) {
      if (c.nlockreq == 1) L.add('F', "The RTDB is not locked, yet 1 task has a lock pending\n");
      else L.add('F', sf_printf("The RTDB is not locked, yet %d tasks have locks pending\n", c.nlockreq));
    }
  }

  // Checks one slot's three accounts of itself against each other: the state bits, the wait
  // request and its place in the sleep queue. Needs the marks of sleep_queue().
  void task_rules(SF_INST& in, int s) {
    SF_TASK& t = in.task[s];
    unsigned st = slot_state(in, s);
    bool lst = legal_state(st), lreq = t.req <= 4;
    std::string nm = named(t), stx = sf_state_text(st);
    const char* rq = sf_req_letter(t.req);
    if (!lst) L.add('F', sf_printf("Task %s has illegal state = %s (x%04X)\n", nm.c_str(), stx.c_str(), st));
    if (!lreq) L.add('F', sf_printf("Task %s has illegal wait request = %s (%d)\n", nm.c_str(), rq, int(t.req)));
    // Compared only when both values are legal by themselves, so that one bad value does not
    // produce a second finding.
    if (lst && lreq && !matches(t.req, st))
      L.add('F', sf_printf("Task %s has wait request = %s (%d)\n     and state = %s (x%04X) (incompatible request & state)\n",
                           nm.c_str(), rq, int(t.req), stx.c_str(), st));
    bool queued = t.marks & TM_VISITED;
    // An unregistered slot must be wholly empty: not queued, no request, state 0. The remaining
    // rules presume a registered task, hence the return.
    if (!(t.stat & ST_REG)) {
      if (queued) L.add('F', sf_printf("Task %s is inactive but is asleep\n", nm.c_str()));
      if (t.req != 0)
        L.add('F', sf_printf("Task %s is inactive but has wait request = %s (%d)\n", nm.c_str(), rq, int(t.req)));
      if (lst && st != 0)
        L.add('F', sf_printf("Task %s is inactive but has state = %s (x%04X)\n", nm.c_str(), stx.c_str(), st));
      return;
    }
    if (lst && !(st & 1))
      L.add('F', sf_printf("Task %s is active but has state = %s (x%04X)\n", nm.c_str(), stx.c_str(), st));
    if (!t.name[0]) L.add('F', sf_printf("Task %s has no name\n", nm.c_str()));
    if (sf_task_alive(t)) {
      if (t.stat & ST_OSERR) {
        t.marks |= TM_OSERR;
        L.add('E', sf_printf("Task %s generated an O/S error\n", nm.c_str()));
        // Slot 0 runs the instance, so its failure takes the instance along, while another task
        // ends alone.
        if (s == 0) terminate_instance(in);
        else L.add('I', sf_printf("Task %s will be terminated\n", nm.c_str()));
      }
    } else {
      t.marks |= TM_DEAD;
      L.add('E', sf_printf("Task %s is marked active but actually dead\n", nm.c_str()));
      if (t.pid == 0) L.add('F', sf_printf("Task %s has PID = 0\n", nm.c_str()));
    }
    // A task inside the critical section is in the middle of an operation.
    if (c.crit_owner_pid != 0 && c.crit_owner_pid == t.pid) return;
    if (!c.lock_known) return;  // without the queue, asleep and awake cannot be told apart
    // A queued task must have both a request and a sleeping state; the three branches report which
    // is lacking, in one finding.
    if (queued) {
      if (t.req == 0 && st == 1)
        L.add('F', sf_printf("Task %s is asleep but has wait request = %s (%d)\n     and state = %s (x%04X)\n",
                             nm.c_str(), rq, int(t.req), stx.c_str(), st));
      else if (t.req == 0)
        L.add('F', sf_printf("Task %s is asleep but has wait request = %s (%d)\n", nm.c_str(), rq, int(t.req)));
      else if (st == 1)
        L.add('F', sf_printf("Task %s is asleep but has state = %s (x%04X)\n", nm.c_str(), stx.c_str(), st));
      // Waits for read, write or access require a nonzero lock count, and none of the signals
      // selected by the mask may be pending already. With sigpend 6 and sigmask 3, signal bit 2 is
      // in both and is reported.
      if (t.req >= 2 && t.req <= 4) {
        if (t.lkct == 0)
          L.add('F', sf_printf("Task %s is asleep with wait request = %s (%d)\n     and lock count = 0\n", nm.c_str(), rq,
                               int(t.req)));
        if (t.sigpend & t.sigmask)
          L.add('F', sf_printf("Task %s is asleep with wait request = %s (%d)\n     but has signal(s) pending = %s\n",
                               nm.c_str(), rq, int(t.req), sf_signals(t.sigpend & t.sigmask).c_str()));
      }
    } else {
      // An awake task must have request 0 and state 1. An illegal state was reported above, so it
      // is left out here and only the request is named.
      if (t.req != 0 && lst && st != 1)
        L.add('F', sf_printf("Task %s is awake but has wait request = %s (%d)\n     and state = %s (x%04X)\n",
                             nm.c_str(), rq, int(t.req), stx.c_str(), st));
      else if (t.req != 0)
        L.add('F', sf_printf("Task %s is awake but has wait request = %s (%d)\n", nm.c_str(), rq, int(t.req)));
      else if (lst && st != 1)
        L.add('F', sf_printf("Task %s is awake but has state = %s (x%04X)\n", nm.c_str(), stx.c_str(), st));
      if (c.lock_id != t.taskid && t.lkct != 0)
        L.add('F', sf_printf("Task %s is awake and does not hold lock but lock count = %d\n", nm.c_str(), int(t.lkct)));
    }
  }

  // Reports an instance whose other tasks are registered while slot 0 is dead or unregistered.
  // With no other task registered there is nothing left to manage, and no finding.
  void run_manager(SF_INST& in) {
    bool others = false;
    for (int s = 1; s < SF_NTASK; s++) others |= (in.task[s].stat & ST_REG) != 0;
    SF_TASK& p = in.task[0];
    bool reg = p.stat & ST_REG;
    if (!others || (reg && sf_task_alive(p))) return;
    if (reg)
      L.add('E', sf_printf("Task %s (PILOT) is dead but instance %u is still running\n", bare(p).c_str(), unsigned(in.num)));
    else
      L.add('E', sf_printf("Task %s (PILOT) is inactive but instance %u is still running\n", bare(p).c_str(),
                           unsigned(in.num)));
    // IM_TERM is set directly, which would silence terminate_instance(), so the announcement for a
    // nonzero instance is made here.
    in.marks |= IM_PILOT | IM_TERM;
    if (in.num == 0) terminate_app();
    else L.add('I', sf_printf("Instance %u will be terminated\n", unsigned(in.num)));
  }

  void instances() {
    for (SF_INST& in : c.inst) {
      if (!(in.running & 1) && !(in.marks & IM_LOOK)) continue;
      for (int s = 0; s < SF_NTASK; s++) task_rules(in, s);
      run_manager(in);
    }
    // Without instance 0 the application cannot continue. If the sleep queue led into it, its
    // tasks were examined above instead and this finding is not made.
    if (!c.inst.empty() && !(c.inst[0].running & 1) && !(c.inst[0].marks & IM_LOOK)) {
      L.add('F', "Instance 0 (SHARED) is not running\n");
      fatal_repairable++;
      c.repairable = true;
      terminate_app();
    }
  }

  // Carries an instance from running through starting to started. The steps are consecutive tests,
  // so an instance with no pending task passes all of them in one call and gives both event lines.
  void life() {
    for (SF_INST& in : c.inst) {
      if (in.chg & IC_RUNNING) {
        res |= SR_STARTED;
        in.chg |= IC_STARTING;
        L.add('V', sf_printf("Instance %u was started\n", unsigned(in.num)));
      }
      if (in.chg & IC_STARTING) {
        bool pending = false;
        for (const SF_TASK& t : in.task) pending |= (t.stat & ST_PENDING) != 0;
        // The start ends when no task is pending or when the time is up; only in the second case
        // can the next step find tasks that may not have started.
        if (!pending || c.tick - in.start_tick >= sf_start_timeout_ms(r.o))
          in.chg = uint8_t((in.chg & ~IC_STARTING) | IC_STARTED);
      }
      if (in.chg & IC_STARTED) {
        res |= SR_RUNNING;
        L.add('V', sf_printf("Instance %u was started and is now running\n", unsigned(in.num)));
        for (const SF_TASK& t : in.task)
          if (t.stat & ST_PENDING) L.add('I', sf_printf("Task %s may not have started\n", named(t).c_str()));
      }
      if (in.chg & IC_STOPPED) {
        res |= SR_STOPPED;
        L.add('V', sf_printf("Instance %u was stopped\n", unsigned(in.num)));
        for (SF_TASK& t : in.task) {
          // PID and start time together identify the old process, so a stranger that was given the
          // same PID is not mistaken for it.
          if (!sf_proc_exists(t.last_pid, t.last_start)) continue;
          if (strcasecmp(t.name, "OPC_SERVER") == 0) {
            L.add('V', sf_printf("(Allowing %s to keep running.)\n", named(t).c_str()));
          } else {
            t.marks |= TM_NOEXIT;
            // instances() has already run, so this mark does not bring the task rules to the
            // instance in this pass.
            in.marks |= IM_LOOK;
            L.add('E', sf_printf("Task %s may not have exited\n", named(t).c_str()));
          }
        }
      }
    }
  }
};

}  // namespace

// Clears what an earlier pass left in the context, runs the rules in their fixed order and
// condenses the findings into result bits. The change bits of the instances are not cleared, since
// life() reads them.
int statefix_analyze(SF_RUN& r, SF_CTX& c) {
  c.repairable = false;
  c.hog_pid = 0;
  c.hog_start = 0;
  c.flags &= uint8_t(~CF_TERMINATE);
  c.nlockreq = 0;
  for (SF_INST& in : c.inst) {
    in.marks = 0;
    for (SF_TASK& t : in.task) t.marks = 0;
  }
  // The list may already hold findings, so the totals before the rules are kept and only the
  // increase counts.
  int errors0 = r.found.errors, fatal0 = r.found.fatal;
  Rules k{r, c, r.found};
  if (!k.shutdown()) {
    k.starvation();
    k.frozen();
    k.crit_error();
    k.lock_holder();
    k.sleep_queue();
    k.instances();
    k.life();
  }
  int errors = r.found.errors - errors0, fatal = r.found.fatal - fatal0;
  int res = k.res;
  if (errors > fatal || c.repairable) res |= AR_REPAIRABLE;
  // A frozen application alone gives 1 fatal and 1 repairable, so the bit stays clear; a critical
  // section malfunction besides makes it 2 against 1 and sets it.
  if (fatal > k.fatal_repairable) res |= AR_FATAL;
  return res;
}
