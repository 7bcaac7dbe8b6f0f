// One scan: every watched application is attached in turn, its state is taken into the
// snapshot (inside the critical section when that is safe), analysed, repaired with -r when
// a second look confirms the errors, reported, and released.
//
// Statefix enters an application's critical section only when it cannot be stuck behind a
// holder: after it has seen the section change hands, or while nobody is inside. Even then
// the entry waits a bounded time, so that a holder that hangs at that moment costs one scan,
// never the watcher itself.
#include "statefix.h"

using namespace kvshm;

int begin_critical_mode(SF_RUN& r) {
  if (r.o.no_critical || r.in_critical) return 0;
  int rc = ker_enter_critical_timed(-1, sf_second());
  if (rc != 0) return -1;
  r.in_critical = true;
  return 0;
}

void end_critical_mode(SF_RUN& r) {
  if (!r.in_critical) return;
  ker_leave_critical(-1);
  r.in_critical = false;
}

// Nobody is inside the section (no owner, or an owner whose process has gone: the next entry
// takes the abandoned section over).
static bool section_free(const UGD* u) { return u->crit_owner_pid == 0 || !sf_proc_exists(u->crit_owner_pid); }

// The snapshot loop. n is the analysis pass (1, or 2 for the look before repairs); with keep
// the critical section stays entered for the repairs. False when critical mode failed.
static bool snapshot_loop(SF_RUN& r, SF_CTX& c, UGD* u, int n, bool keep, bool first_of_scan) {
  uint32_t g = u->crit_total, h = u->crit_owner_pid;
  bool decided = section_free(u);
  int pass = first_of_scan ? 2 : 1;
  for (int k = 1;; k++) {
    bool inside = false;
    if (decided && !r.o.no_critical) {
      if (begin_critical_mode(r) < 0) {
        sf_note(r, sf_printf("scan %d: begin_critical_mode() failed\n", n));
        return false;
      }
      inside = true;
    }
    bool frozen = r.slot_state[c.slot] == SS_FROZEN;
    bool last = k > 10;
    bool settled = decided && r.o.no_critical;  // --critical: the snapshot is taken as it comes
    statefix_snapshot(r, c, u, pass, r.scan_no, inside || frozen || last || settled);
    pass = 1;
    if (inside) {
      if (!keep) end_critical_mode(r);
      return true;
    }
    if (frozen || last || settled) return true;
    if (u->crit_total != g || u->crit_owner_pid != h || section_free(u)) {
      c.unchanged = 0;  // the section is alive
      if (r.slot_state[c.slot] == SS_WAITING) r.slot_state[c.slot] = SS_ATTACHED;
      decided = true;
      continue;
    }
    if (k == 10) {
      sf_note(r, sf_printf("scan %d: Analyze w/o critical section.\n", n));
      continue;
    }
    sf_sleep_ms(uint32_t(50 * k) * sf_second() / 1000);
  }
}

static void report(SF_RUN& r, SF_CTX& c, bool repaired) {
  FILE* f = sf_dump(r);
  sf_report_scan(r, c, f);
  if (repaired) sf_report_repairs(r, f);
}

// Whether fatal errors are still there after the repairs: a repair often mends a fatal finding
// too (cleaning up a dead task clears the lock count it left). The findings reported stay those
// that led to the repairs.
static bool fatal_after_repairs(SF_RUN& r, SF_CTX& c, UGD* u) {
  if (ker_attached() != u) return true;  // the application went (its RTDB deleted): no new look
  SF_LIST found = r.found;
  r.found.clear();
  bool looked = snapshot_loop(r, c, u, 3, true, false);
  bool fatal = !looked || (statefix_analyze(r, c) & AR_FATAL);
  r.found = found;
  return fatal;
}

static int scan_app(SF_RUN& r, SF_CTX& c, UGD* u, bool repair, bool always) {
  r.found.clear();
  r.repairs.clear();
  if (!snapshot_loop(r, c, u, 1, false, true)) {
    // No analysis: the report shows the snapshot as far as it was taken.
    ker_release_app();
    report(r, c, false);
    return 0;
  }
  sf_say(r, "S_SCANNING_APP", {c.slot, c.name, c.crit_total});
  int res = 0;
  bool errors = false, repaired = false;
  int a = statefix_analyze(r, c);
  int events = a & SR_EVENTS;
  if (a & (AR_REPAIRABLE | AR_FATAL)) {
    errors = true;
    if (!repair) {
      sf_say(r, "S_ERRORS_DETECTED");
      res |= SR_ERRORS;
    } else if (!(a & AR_REPAIRABLE)) {
      sf_say(r, "S_ERRORS_CANNOT");
      res |= SR_REMAIN;
    } else {
      // A second look, so that a transient state is not repaired.
      r.found.clear();
      if (!snapshot_loop(r, c, u, 2, true, false)) {
        res |= SR_ERRORS;  // errors were found and could not be confirmed or repaired
      } else {
        int a2 = statefix_analyze(r, c);
        events = a2 & SR_EVENTS;
        if (!(a2 & (AR_REPAIRABLE | AR_FATAL))) {
          errors = false;  // the errors were transient
        } else if (!(a2 & AR_REPAIRABLE)) {
          sf_say(r, "S_ERRORS_DETECTED");
          sf_say(r, "S_REPAIRING_APP", {c.slot, c.name});
          sf_say(r, "S_CANNOT_REPAIR");
          res |= SR_REPAIRED | SR_REMAIN;
        } else {
          sf_say(r, "S_ERRORS_DETECTED");
          sf_say(r, "S_REPAIRING_APP", {c.slot, c.name});
          bool outside = !r.in_critical;
          uint32_t g = u->crit_total, h = u->crit_owner_pid;
          int rb = statefix_repair(r, c, u, r.o.kill);
          repaired = true;
          if (rb & 2) {
            sf_say(r, "S_REPAIR_FAILED");
            res |= SR_REPAIRED | SR_ERRORS;
          } else if (rb & 1) {
            sf_say(r, "S_CANNOT_REPAIR");
            res |= SR_REPAIRED | SR_REMAIN;
          } else if ((a2 & AR_FATAL) && fatal_after_repairs(r, c, u)) {
            sf_say(r, "S_ERRORS_REMAIN");
            res |= SR_REPAIRED | SR_REMAIN;
          } else {
            sf_say(r, "S_OK");
            res |= SR_REPAIRED;
          }
          if (outside && ker_attached() == u && (u->crit_total != g || u->crit_owner_pid != h)) c.unchanged = 0;
        }
      }
      end_critical_mode(r);
    }
  }
  res |= events;
  if (ker_attached()) ker_release_app();
  if (!errors) {
    if (res & SR_SHUTDOWN) sf_say(r, "S_APP_SHUTDOWN");
    else if (res & SR_RUNNING) sf_say(r, "S_INST_RUNNING");
    else if ((res & SR_STARTED) && (res & SR_STOPPED)) sf_say(r, "S_INST_S_AND_S");
    else if (res & SR_STARTED) sf_say(r, "S_INST_STARTED");
    else if (res & SR_STOPPED) sf_say(r, "S_INST_STOPPED");
    else if (res & SR_STARVED) sf_say(r, "S_CPU_STARVED");
    else sf_say(r, "S_OK");
  }
  if (always || errors || events || r.found.total > 0 || repaired) report(r, c, repaired);
  else r.found.clear();
  return res;
}

int statefix_scan(SF_RUN& r, uint32_t scan, bool always_report) {
  r.scan_no = scan;
  r.prefix_used = false;
  // The test hooks fake errors in the snapshot: they never lead to a repair.
  bool repair = r.o.repair && r.o.test_error == 0;
  int result = 0;
  bool matched = false;
  for (int slot = 0; slot < SF_SLOTS; slot++) {
    UGD* u = statefix_attach(r, slot);
    if (!u) continue;
    matched = true;
    result |= scan_app(r, *r.ctx[slot], u, repair, always_report);
  }
  if (ker_attached()) ker_release_app();
  if (matched) return result;
  if (r.o.app_only)
    sf_say(r, "S_NO_APP_FOUND", {r.o.filt_dir.empty() ? "(unknown)" : r.o.filt_dir.c_str(),
                                 r.o.filt_name.empty() ? "(unknown)" : r.o.filt_name.c_str()});
  else
    sf_say(r, "S_NO_RTDB_FOUND");
  return SR_NOAPP;
}
