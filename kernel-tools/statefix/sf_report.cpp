// The report of Statefix: the header of a run, the report of one application in one scan
// (findings, the application's critical section, lock and sleep queue, and every instance
// with its masks, tasks and statistics), and the repair actions. The format is fixed so that
// reports of different runs can be compared line by line.
#include <cstring>
#include <map>

#include "statefix.h"

using namespace kvshm;

// Turns the state collected in SF_RUN and SF_CTX into text on a stream that is opened on first
// use. A caller gets the stream from sf_dump, passes it to sf_report_scan and, when repairs were
// tried, then to sf_report_repairs. The scan report reads the snapshot, never the shared section,
// so it can run after the application has been released. Both report functions accept a null
// stream and still empty their list in SF_RUN, so nothing carries over into the next scan.
static const char* EQ = "===============================================================================\n";
static const char* DASH = "-------------------------------------------------------------------------------\n";

// Returns the open stream, or opens it on the first call. A failed open is remembered in
// dump_failed, so later scans get nullptr at once instead of trying the path again.
FILE* sf_dump(SF_RUN& r) {
  if (r.dump) return r.dump;
  if (r.dump_path.empty() || r.dump_failed) return nullptr;
  r.dump = std::fopen(r.dump_path.c_str(), r.o.keep ? "w" : "a");
  if (!r.dump) {
    r.dump_failed = true;
    return nullptr;
  }
  // Line buffering hands each finished line to the system, so a run that dies loses at most the
  // line being written. setvbuf has to come before any output on the stream.
  setvbuf(r.dump, nullptr, _IOLBF, 0);
  return r.dump;
}

void sf_close_dump(SF_RUN& r) {
  if (r.dump) std::fclose(r.dump);
  r.dump = nullptr;
}

void sf_report_header(SF_RUN& r, FILE* f) {
  if (!f) return;
  std::fputs(EQ, f);
  std::fprintf(f, "%s: %s\n", r.prog.c_str(), r.title.c_str());
  std::fprintf(f, "Options: %s\n", r.o.options.c_str());
  std::fprintf(f, "Time:    %s\n", sf_time_text(r.start_tick, r.start_time).c_str());
  std::fprintf(f, "My PID:  %lu = x%lX\n", (unsigned long)r.my_pid, (unsigned long)r.my_pid);
  std::fputs(EQ, f);
  std::fflush(f);
}

// The four known texts are all seven characters wide, "(INFO) " through its trailing blank, which
// keeps the finding texts in one column.
static const char* sev_text(char s) {
  switch (s) {
    case 'E': return "(ERROR)";
    case 'F': return "(FATAL)";
    case 'I': return "(INFO) ";
    case 'V': return "(EVENT)";
  }
  return "(UNKNOWN)";
}

// A task id is instance * 256 + slot. With kprocs = 2, 0x0102 is instance 1, slot 2 and passes;
// 0x0200 would be instance 2 and is refused.
static bool valid_id(const SF_CTX& c, int id) {
  return id >= 0 && (id & 0xFF) <= 30 && uint32_t(id >> 8) < c.kprocs;
}

// The history entries of this scan; false when an entry names no task (the application's
// report ends there).
static bool history(SF_RUN& r, SF_CTX& c, FILE* f, const char* ind, std::map<int, uint32_t>& per_task) {
  std::map<uint32_t, uint32_t> per_pid;
  for (size_t k = 0; k < c.ring_ids.size(); k++) {
    int id = c.ring_ids[k];
    // These two ids stand for no task, so the entry is counted under its process instead. ring_ids
    // and ring_pids are filled in pairs, so index k fits both.
    if (id == -1 || id == -2) {
      per_pid[c.ring_pids[k]]++;
    } else if (valid_id(c, id)) {
      per_task[id]++;
    } else {
      // Ids are sign-extended from 16 bits; the cast back prints -3 as 0xFFFD rather than as eight
      // digits.
      std::fprintf(f, "ERROR: Detected invalid taskid in ugdp (0x%.4X)\n", unsigned(uint16_t(id)));
      std::fprintf(f, "ERROR: Dumping UGD structure (0x%.8lX) ====================\n",
                   (unsigned long)(reinterpret_cast<uintptr_t>(&c) & 0xFFFFFFFFu));
      std::fprintf(f, "ERROR:            name = %s\n", c.name);
      std::fprintf(f, "ERROR:         app_dir = %s\n", c.app_dir);
      std::fprintf(f, "ERROR:          kusers = %d\n", int(c.kusers));
      std::fprintf(f, "ERROR:          kprocs = %d\n", int(c.kprocs));
      std::fprintf(f, "ERROR:          lockid = %d\n", c.lock_id);
      std::fprintf(f, "ERROR:          linkid = %d\n", c.link_id);
      std::fprintf(f, "ERROR: crit_buff_limit = 0x%.8X\n", c.ring_limit);
      std::fprintf(f, "ERROR: crit_buff_count = 0x%.8X\n", c.ring_buff_count);
      std::fprintf(f, "ERROR: crit_buff_index = 0x%.8X\n", c.ring_buff_index);
      std::fprintf(f, "ERROR:    crit_buff_id = 0x%.8X\n", c.ring_buff_id);
      std::fprintf(f, "ERROR:   crit_buff_pid = 0x%.8X\n", c.ring_buff_pid);
      std::fprintf(f, "ERROR: =======================================================\n");
      return false;
    }
  }
  std::fprintf(f, "%s                  PID  CritSecCount\n", ind);
  // The map is ordered by PID, so the rows do not depend on the order of the history entries.
  for (auto& [pid, n] : per_pid) std::fprintf(f, "%s%21lu%9u\n", ind, (unsigned long)pid, n);
  (void)r;
  return true;
}

static void instance(SF_RUN& r, SF_CTX& c, SF_INST& in, FILE* f, const char* mark, const char* ind,
                     const std::map<int, uint32_t>& per_task, uint32_t scan) {
  // With the changes option mark and ind are both two characters wide, otherwise both are empty,
  // so a changed line never shifts its columns.
  auto pick = [&](bool changed) { return changed ? mark : ind; };
  std::string dom = "(none)", par = "(none)";
  // The domain number is copied unchecked from the instance record, so it is tested against the
  // table before use.
  if (in.domain < c.domains.size()) {
    const DOMENT& d = c.domains[in.domain];
    // A name that fills its whole field has no terminating zero; strnlen stops at the field's end.
    std::string dn(d.name, strnlen(d.name, sizeof d.name)), pn(d.parent, strnlen(d.parent, sizeof d.parent));
    if (!dn.empty()) dom = dn;
    if (!pn.empty()) par = pn;
  }
  std::fprintf(f, "%sInstance: %d   User: %s   Domain: %s   Parent: %s\n", pick(in.chg & IC_CHANGED), in.num,
               in.user[0] ? in.user : "(none)", dom.c_str(), par.c_str());
  // An instance that is neither running nor marked IM_LOOK gets its title line only.
  if (!(in.running & 1) && !(in.marks & IM_LOOK)) return;

  std::fprintf(f, "%s-------- ", ind);
  // Bit 0 is the leftmost column, so a mask of 5 prints as 1 0 1 followed by zeros. The digits
  // line up with the rows below because the ten-character name field equals the nine-character
  // rule plus one blank.
  for (int b = 0; b < 32; b++) std::fprintf(f, " %d", b % 10);
  std::fputc('\n', f);
  // The order must match the mask array built in statefix_snapshot.
  static const char* names[7] = {"Active", "Sleep", "Lock", "Read", "Write", "Access", "Wake"};
  for (int m = 0; m < 7; m++) {
    if (!in.mask[m]) continue;
    std::fprintf(f, "%s%-10s", ind, names[m]);
    for (int b = 0; b < 32; b++) std::fprintf(f, "%c ", (in.mask[m] >> b) & 1 ? '1' : '0');
    std::fputc('\n', f);
  }

  std::fputs(DASH, f);
  std::fprintf(f, "%s Task   PID Req LkCt Link  Prty Err Signals Name         Description\n", ind);
  for (SF_TASK& t : in.task) {
    // This table goes by name, the later ones by ST_RUN, so a named task without that bit appears
    // here only.
    if (!t.name[0]) continue;
    std::fprintf(f, "%s%s %5u  %s %4d %s x%04X %3d %-7s %-12s %s\n", pick(t.chg & TC_FIELDS),
                 sf_task_short(t.taskid).c_str(), t.pid, sf_req_letter(t.req), int(t.lkct),
                 sf_task_short(t.next == SF_BADREC ? -1 : t.next).c_str(), unsigned(t.prty), int(t.err),
                 sf_signals(t.sigpend & t.sigmask).c_str(), t.name, t.desc);
  }

  std::fputs(DASH, f);
  std::fprintf(f, "%s Task   TTFs  Reads  NRead Writes NWrite  Locks  TLock  Waits Sleeps   TSleep\n", ind);
  for (SF_TASK& t : in.task) {
    if (!(t.stat & ST_RUN)) continue;
    std::fprintf(f, "%s%s", pick(t.chg & TC_STATS), sf_task_short(t.taskid).c_str());
    // The columns follow the order of the stats array in statefix_snapshot; the tenth value,
    // TSleep, gets a wider column of its own.
    for (int k = 0; k < 9; k++) std::fprintf(f, " %6lu", (unsigned long)t.stats[k]);
    std::fprintf(f, " %8lu\n", (unsigned long)t.stats[9]);
  }

  if (r.o.changes) {
    std::fputs(DASH, f);
    std::fprintf(f, "%s Task LastSleep/Wakeup StatChgdScan AcctChgdScan CritSecCount\n", ind);
    // Asterisks stand for the scan being reported; they fill the same ten columns as a number.
    auto scan_col = [&](uint32_t s) { return s == scan ? std::string("**********") : sf_printf("%10lu", (unsigned long)s); };
    for (SF_TASK& t : in.task) {
      if (!(t.stat & ST_RUN)) continue;
      auto it = per_task.find(t.taskid);
      uint32_t n = it == per_task.end() ? 0 : it->second;
      std::fprintf(f, "%s%s   %s ms   %s   %s   %s\n", pick(t.chg != 0), sf_task_short(t.taskid).c_str(),
                   sf_printf("%010lu", (unsigned long)t.wait_time).c_str(), scan_col(t.chg_scan).c_str(),
                   scan_col(t.stat_scan).c_str(), sf_printf("%10lu", (unsigned long)n).c_str());
    }
  }
  std::fputs(EQ, f);
}

void sf_report_scan(SF_RUN& r, SF_CTX& c, FILE* f) {
  if (!f) {
    // The findings are dropped even without a report.
    r.found.clear();
    return;
  }
  if (!r.header_written) {
    sf_report_header(r, f);
    r.header_written = true;
  }
  const char* mark = r.o.changes ? "* " : "";
  const char* ind = r.o.changes ? "  " : "";
  auto pick = [&](bool changed) { return changed ? mark : ind; };
  uint32_t scan = r.scan_no;

  std::fputs(EQ, f);
  std::fprintf(f, "SCAN %s [%s] ", sf_printf("%lu.", (unsigned long)scan).c_str(), sf_time_text(c.tick, c.time).c_str());
  SF_LIST& L = r.found;
  if (L.total == 0) {
    std::fputs("NO ERRORS WERE DETECTED\n", f);
  } else {
    if (L.errors) {
      std::fputs("ERRORS DETECTED:\n", f);
      std::fprintf(f, "NOTE: There were %d error(s) detected, ", L.errors);
      if (L.fatal) std::fprintf(f, "%d of which were FATAL\n", L.fatal);
      else std::fputs("all repairable\n", f);
    } else {
      std::fputs("EVENTS DETECTED:\n", f);
    }
    int n = 0;
    // The format adds no newline, so each item's text must end with its own.
    for (const SF_ITEM& it : L.items) std::fprintf(f, "%3d. %s %s", ++n, sev_text(it.sev), it.text.c_str());
  }
  L.clear();

  std::fputs(EQ, f);
  std::fprintf(f, "%sApp: %-16.16s  Dir: %s\n", pick(c.chg & 1), c.name[0] ? c.name : "(none)",
               c.app_dir[0] ? c.app_dir : "(none)");
  std::fprintf(f, "%sTime App started: %s ms\n", ind, sf_printf("%010lu", (unsigned long)c.start_time).c_str());
  std::fprintf(f, "%sCritical section: ", ind);
  if (c.crit_owner_pid) {
    if (c.crit_owner_id == -1 || c.crit_owner_id == -2) {
      std::fprintf(f, "held by PID = %lu = x%lX%s", (unsigned long)c.crit_owner_pid, (unsigned long)c.crit_owner_pid,
                   c.crit_owner_pid == r.my_pid ? " (STATEFIX)" : "");
    } else {
      // sf_task returns null for an id outside the snapshot; the id is then printed without a
      // name.
      SF_TASK* t = sf_task(c, c.crit_owner_id);
      std::fprintf(f, "held by task %s", sf_task_text(c.crit_owner_id, t ? t->name : nullptr).c_str());
    }
    std::fprintf(f, " (nest = %lu)\n", (unsigned long)c.crit_nest);
  } else {
    std::fputs("not currently held\n", f);
  }
  std::fprintf(f, "%s                  total # times held = %lu (since startup)\n", ind, (unsigned long)c.crit_total);
  std::fprintf(f, "%s                  CritSecCount = %lu, CritSecSaved = %lu (this scan)\n", ind,
               (unsigned long)c.crit_count, (unsigned long)c.crit_saved);

  std::map<int, uint32_t> per_task;
  // An invalid history id ends the report here, before the lock, the queue and the instances.
  if (r.o.changes && !history(r, c, f, ind, per_task)) return;

  // A lock word that is not the start of a task record is shown like -1, and the text then says
  // not locked.
  int holder = c.lock_id == SF_BADREC ? -1 : c.lock_id;
  std::fprintf(f, "%sLock -> %s", ind, sf_task_short(holder).c_str());
  std::fprintf(f, " (the RTDB is%s locked", holder < 0 ? " not" : "");
  if (c.nlockreq > 0) std::fprintf(f, " and %d task(s) have locks pending)\n", c.nlockreq);
  else std::fputs(" and no task has a lock pending)\n", f);

  std::fprintf(f, "%sLink", ind);
  int n = 0;
  // One step more than there are task records, so a queue that runs in a circle still ends.
  size_t bound = size_t(c.kprocs) * SF_NTASK + 1;
  for (int id = c.link_id; id >= 0 && bound-- > 0;) {
    SF_TASK* t = sf_task(c, id);
    if (!t) break;
    // Breaks the line after every sixth entry, before the 7th, 13th and so on.
    if (n > 0 && n % 6 == 0) std::fprintf(f, "\n%s    ", ind);
    std::fprintf(f, " -> %s/%s", sf_task_short(id).c_str(), sf_req_letter(t->req));
    n++;
    // A task marked TM_LOOP is the last one printed; the report stops without the instances.
    if (t->marks & TM_LOOP) {
      std::fputc('\n', f);
      std::fputs(EQ, f);
      return;
    }
    id = t->next;
  }
  std::fputs(" ->  null\n", f);
  std::fputs(EQ, f);

  for (SF_INST& in : c.inst) instance(r, c, in, f, mark, ind, per_task, scan);
  std::fflush(f);
}

void sf_report_repairs(SF_RUN& r, FILE* f) {
  SF_LIST& L = r.repairs;
  if (f) {
    std::fputs("REPAIR ACTIONS:\n", f);
    if (L.total) {
      std::fprintf(f, "NOTE: There were %d repair action(s) attempted, ", L.attempted);
      if (L.failed) std::fprintf(f, "%d of which FAILED\n", L.failed);
      else std::fputs("all successful\n", f);
      int n = 0;
      for (const SF_ITEM& it : L.items)
        std::fprintf(f, "%3d. %s %s", ++n, it.sev == 'R' ? "(REPAIR)" : it.sev == 'F' ? "(FAILED)" : "(UNKNOWN)",
                     it.text.c_str());
    } else {
      std::fputs("NOTE: No repair actions were taken\n", f);
    }
    std::fputs(EQ, f);
    std::fflush(f);
  }
  // Outside the test for f, so the list is emptied even when nothing was written.
  L.clear();
}
