// Statefix: watches the kernel state of running applications, analyses it for
// inconsistencies, repairs what it can, and reports every scan to a dump file.
//
// The records here are Statefix's own memory: a snapshot context per application slot that
// lives for the whole process (changes are reported against the previous scan), the lists of
// findings and repair actions of one scan, and the settings of one command line.
//
// Time: every duration Statefix counts in seconds (the waits, the lock hold limit, the start
// timeout, the back-off) is measured in "Statefix seconds" of 1000 ms. The environment value
// STATEFIX_SECOND_MS (1..1000) shortens that second for tests; the kernel's tick counts stay
// real milliseconds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kvmsg.h"
#include "kvshm.h"

constexpr uint16_t SF_VERSION = 1537;   // shown as 6.1J
constexpr int SF_MAXLIST = 999;         // entries stored per list and scan
constexpr int SF_SLOTS = kvshm::MAX_APPS;
constexpr int SF_NTASK = kvshm::NSLOTS;

// Slot states.
constexpr int SS_NEW = 0, SS_ATTACHED = 1, SS_SKIP = 2, SS_SHUT_BEGUN = 4, SS_SHUT_PROG = 5, SS_WAITING = 6,
              SS_FROZEN = 7;
// Context flags.
constexpr int CF_SHUT_BEGUN = 0x01, CF_SHUT_PROG = 0x02, CF_WAITING = 0x04, CF_FROZEN = 0x08, CF_TERMINATE = 0x10;
// Instance marks and change flags.
constexpr int IM_LOOK = 0x01, IM_PILOT = 0x02, IM_TERM = 0x10;
constexpr int IC_CHANGED = 0x01, IC_RUNNING = 0x02, IC_STARTING = 0x04, IC_STARTED = 0x08, IC_STOPPED = 0x10;
// Task marks and change flags.
constexpr int TM_VISITED = 0x01, TM_DEAD = 0x02, TM_LONG = 0x04, TM_HOLDER = 0x08, TM_OSERR = 0x10,
              TM_NOEXIT = 0x20, TM_LOOP = 0x40;
constexpr int TC_FIELDS = 0x01, TC_STATS = 0x02;
// Results of a scan (statefix_scan) and of the per-second check (statefix_watch).
constexpr int SR_NOAPP = 0x01, SR_REPAIRED = 0x02, SR_REMAIN = 0x04, SR_ERRORS = 0x08, SR_WAITING = 0x10,
              SR_FROZEN = 0x20, SR_STARTED = 0x100, SR_RUNNING = 0x200, SR_STOPPED = 0x400, SR_SHUTDOWN = 0x800,
              SR_STARVED = 0x1000, SR_FORCED = 0x8000;
constexpr int SR_EVENTS = SR_STARTED | SR_RUNNING | SR_STOPPED | SR_SHUTDOWN | SR_STARVED;
// Results of statefix_analyze: bit 0 repairable errors, bit 1 fatal errors, plus the event bits.
constexpr int AR_REPAIRABLE = 0x1, AR_FATAL = 0x2;
// Task ids that name no task.
constexpr int SF_NOTASK = -1;
constexpr int SF_BADREC = -3;  // a link that points at no task record

// ---- settings of one command line ----
struct SF_OPTS {
  bool app_only = false;         // -a: the application of KVAPP and KVNAME only
  long total_errs = 0;           // -b<n>: stop after n error scans in total (0 off)
  bool cont = false;             // -c[n]: continue through error scans
  long cont_errs = 0;            //        stop after n consecutive ones (0 no limit)
  bool console = false;          // -d
  long full = 0;                 // -f[n]: full report for the first n scans (0 off)
  bool kill = false;             // -k: kill instead of taking the lock away
  long lock_limit = 5;           // -l<n> seconds
  bool quit = false;             // -q
  bool repair = false;           // -r
  long rescan = 0;               // -s[n]: scan again every n seconds (0 off)
  bool changes = false;          // -t
  long first_wait = 0;           // -w<n> seconds (0 not given)
  long keep = 0;                 // -x[n]: numbered dump files, keep n (0 off)
  std::string dump;              // the dump-file name (-x name or the one further argument)
  bool no_critical = false;      // --critical
  bool details = false;          // --details
  bool timing = false;           // --timing
  int test_error = 0;            // --error<n>
  std::string options;           // the arguments joined by blanks
  std::string filt_dir, filt_name;  // with -a
};

// ---- lists of one scan ----
struct SF_ITEM {
  char sev;           // E, F, V, I (findings); R, F (repairs)
  std::string text;
};
struct SF_LIST {
  std::vector<SF_ITEM> items;
  int total = 0;      // entries added, also those beyond SF_MAXLIST
  int errors = 0, fatal = 0, events = 0, infos = 0;  // findings
  int attempted = 0, failed = 0;                     // repairs
  void add(char sev, std::string text);  // a finding: E, F, V, I
  void act(char sev, std::string text);  // a repair action: R attempted, F failed
  void clear() { *this = SF_LIST{}; }
};

// ---- the snapshot ----
struct SF_TASK {
  uint8_t marks = 0, chg = 0;
  uint32_t chg_scan = 0, stat_scan = 0;   // scan of the last field and statistics change
  uint32_t crit_count = 0;                // critical-section entries in this scan
  uint32_t last_pid = 0;                  // last known process and its start time
  uint64_t last_start = 0;
  uint16_t stat = 0;
  char name[33] = {};
  char desc[81] = {};
  int16_t taskid = 0;
  int next = SF_NOTASK;                   // next id in the sleep queue
  uint32_t link = 0;                      // the raw link
  uint16_t prty = 0, lkct = 0, req = 0;
  int16_t err = 0;
  uint32_t info[3] = {};
  uint32_t pid = 0, wait_time = 0, sigpend = 0, sigmask = 0;
  uint64_t reg_start = 0;
  uint32_t stats[10] = {};                // TTFs Reads NRead Writes NWrite Locks TLock Waits Sleeps TSleep
};

struct SF_INST {
  uint8_t marks = 0, chg = 0;
  int num = 0;
  uint32_t start_tick = 0;                // snapshot time at which it became running
  uint32_t chg_scan = 0;
  uint32_t mask[7] = {};                  // Active Sleep Lock Read Write Access Wake
  uint32_t running = 0, domain = 0;
  char user[17] = {};
  SF_TASK task[SF_NTASK];
};
enum { MK_ACTIVE, MK_SLEEP, MK_LOCK, MK_READ, MK_WRITE, MK_ACCESS, MK_WAKE };

struct SF_CTX {
  int slot = 0;
  uint8_t flags = 0, chg = 0;
  int nlockreq = 0;
  uint32_t shut_count = 0, unchanged = 0, chg_scan = 0;
  uint32_t watch_total = 0;               // crit_total seen by the per-second check
  bool watch_seen = false;
  // Snapshot time.
  uint32_t tick = 0;
  KER_TIME time{};
  // From the UGD.
  char name[17] = {};
  char app_dir[65] = {};
  int16_t active = 0;
  uint32_t uslot = 0, kusers = 0, kprocs = 0;
  bool lock_known = false;                // lock holder and queue head were read
  int lock_id = SF_NOTASK, link_id = SF_NOTASK;
  uint32_t lock_raw = 0, link_raw = 0;
  uint32_t start_time = 0, lock_time = 0, lock_word2 = 0;
  int32_t crit_owner_id = -1;
  uint32_t crit_owner_pid = 0, crit_nest = 0, crit_total = 0;
  uint32_t crit_err_code = 0;
  int32_t crit_err_id = -1;
  uint32_t crit_err_pid = 0, crit_err_time = 0;
  // History of the critical section, consumed from the ring.
  uint32_t ring_limit = 0, crit_count = 0, crit_saved = 0;
  uint32_t ring_buff_count = 0, ring_buff_index = 0, ring_buff_id = 0, ring_buff_pid = 0;
  std::vector<int16_t> ring_ids;
  std::vector<uint32_t> ring_pids;
  std::vector<kvshm::DOMENT> domains;
  std::vector<SF_INST> inst;
  // Analysis.
  bool repairable = false;                // a fatal finding that the repairs handle
  uint32_t hog_pid = 0;                   // process to kill for hogging the critical section
  uint64_t hog_start = 0;
};

// ---- the process ----
struct SF_RUN {
  SF_OPTS o;
  // Fixed for the process.
  std::string prog = "STATEFIX";
  std::string title;
  uint32_t my_pid = 0;
  uint32_t start_tick = 0;
  KER_TIME start_time{};
  int slot_state[SF_SLOTS] = {};
  std::unique_ptr<SF_CTX> ctx[SF_SLOTS];
  // Per command line.
  bool name_shown = false;
  uint32_t scan_no = 0;
  bool prefix_used = false;               // the scan number was shown on the console
  bool header_written = false;
  FILE* dump = nullptr;                   // open during one scan
  bool dump_failed = false;               // opening the dump file failed in this scan
  std::string dump_path;                  // the file of this scan
  std::string header_path;                // with -x the run's file with scan number 0
  std::string dump_dir;                   // with -a the application's directory, for numbered files
  std::string run_name;                   // extension of the numbered dump files
  bool quit_no_app = false;               // the cycle ended because no application was found (-q)
  bool in_critical = false;
  uint32_t cpu_lost = 0;                  // ms the last wait ran late, when above the threshold
  SF_LIST found, repairs;
  FILE* out = stdout;                     // the console
};

// ---- clock and processes (sf_os.cpp) ----
uint32_t sf_second();                     // ms in one Statefix second
uint32_t sf_ticks();                      // the kernel's tick count
void sf_sleep_ms(uint32_t ms);
uint32_t sf_lock_limit_ms(const SF_OPTS& o);
uint32_t sf_frozen_checks(const SF_OPTS& o);
uint32_t sf_shutdown_checks(const SF_OPTS& o);
uint32_t sf_start_timeout_ms(const SF_OPTS& o);
uint32_t sf_starve_ms(const SF_OPTS& o);
// A process exists (and has not ended); with a start time, only when it is that process.
bool sf_proc_exists(uint32_t pid, uint64_t start = 0);
// Terminate a process, checking first that it is the one named (start time, when known) and
// not Statefix itself; waits until it has ended. 0 done, 1 it cannot be opened (no such
// process, another process under that id, id 0 or Statefix), 2 the termination failed.
int sf_terminate(uint32_t pid, uint64_t start);

// ---- texts and console (sf_text.cpp) ----
// An argument of a message text: texts from the message file are formatted by conversion,
// each taking the next argument of whatever kind it is.
using SF_ARG = MSG_ARG;
std::string sf_format(const char* text, const SF_ARG* args, size_t n);
inline std::string sf_format(const char* text, std::initializer_list<SF_ARG> a) {
  return sf_format(text, a.begin(), a.size());
}
std::string sf_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* sf_text(const char* key);    // the message text of a key, or the key
std::string sf_time_text(uint32_t tick, const KER_TIME& t);
std::string sf_task_text(int id, const char* name);  // "i:s (NAME)", "i:s" without name, "null"
std::string sf_task_short(int id);                   // "%2u:%u" plus a blank below slot 10
const char* sf_req_letter(int req);
std::string sf_state_text(unsigned state);           // six letters A S L R W A, '-' for a gap
std::string sf_signals(uint32_t bits);               // "1,3" or " none"
void sf_name_line(SF_RUN& r);
// A console text of the scan (with -d): the scan prefix goes in front of the arguments.
void sf_say(SF_RUN& r, const char* key, std::initializer_list<SF_ARG> args = {});
void sf_note(SF_RUN& r, const std::string& line);    // a fixed console line (with -d)
void sf_error(SF_RUN& r, const std::string& text);  // an argument or environment error

// ---- attach, per-second check, snapshot, analysis (sf_snap.cpp, sf_analyze.cpp) ----
bool sf_passes(const SF_RUN& r, const UGD* u);
UGD* statefix_attach(SF_RUN& r, int slot);
int statefix_watch(SF_RUN& r);
int statefix_app_state(SF_RUN& r, SF_CTX& c, UGD* u);
// Take a snapshot of the attached application into its context; pass 2 is the first of a
// scan, 1 a later one. read_lock: read the lock holder and the sleep queue head.
void statefix_snapshot(SF_RUN& r, SF_CTX& c, UGD* u, int pass, uint32_t scan, bool read_lock);
int statefix_analyze(SF_RUN& r, SF_CTX& c);
// The task snapshot of an id, null when the id is outside the snapshot.
SF_TASK* sf_task(SF_CTX& c, int id);
bool sf_task_alive(const SF_TASK& t);

// ---- critical mode, scan, repairs (sf_scan.cpp, sf_repair.cpp) ----
int begin_critical_mode(SF_RUN& r);
void end_critical_mode(SF_RUN& r);
int statefix_scan(SF_RUN& r, uint32_t scan, bool always_report);
int statefix_repair(SF_RUN& r, SF_CTX& c, UGD* u, bool kill);

// ---- command line, script and scan cycle (sf_cmdline.cpp, sf_cycle.cpp) ----
// Startup: program name, KVHOME, the message file, the title. 0, or the exit status.
int statefix_start(SF_RUN& r, const char* argv0);
int statefix_parse(SF_RUN& r, const std::vector<std::string>& args);  // 0, or 3 after the message
int statefix_cycle(SF_RUN& r);                                        // the exit status
int statefix_command(SF_RUN& r, const std::vector<std::string>& args);
int statefix_script(SF_RUN& r);
// Script mode's last words before status 3 or 4: the ABORT text, and a key when a person is there.
void sf_abort_prompt(SF_RUN& r);
std::string sf_dump_name(const SF_RUN& r, uint32_t scan);             // numbered dump file of a scan

// ---- report (sf_report.cpp) ----
FILE* sf_dump(SF_RUN& r);                 // the dump file of this scan, opened on first use
void sf_close_dump(SF_RUN& r);
void sf_report_header(SF_RUN& r, FILE* f);
void sf_report_scan(SF_RUN& r, SF_CTX& c, FILE* f);
void sf_report_repairs(SF_RUN& r, FILE* f);
