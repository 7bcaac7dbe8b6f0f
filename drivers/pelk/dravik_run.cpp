// Dravik's start-up, statistics and main loop. Before registration the task speaks only to the
// console (standard error) and ends with exit codes 1 to 4; after it every fatal error is posted
// into its tags, and told on standard error too.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dravik.h"
#include "kvclock.h"
#include "kvkernel.h"
#include "kvmsg.h"
#include "kvstart.h"

namespace {

volatile sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

// SIGTERM and SIGINT (Ctrl-C at the terminal) ask for the same orderly end as the kernel's stop;
// a SIGINT that the starter ignores stays ignored. No SA_RESTART: a wait that the signal
// interrupts ends at once, and the loop sees the request.
void catch_term() {
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction was {};
  if (sigaction(SIGINT, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
}

// A task name a console can name and signal: 1 to 31 letters, digits or underscores. A damaged
// byte of dravik.prm would register the task under a name nothing finds (and name its log file).
bool task_name_ok(const std::string& n) {
  if (n.empty() || n.size() > 31) return false;
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

void main_loop(DRAVIK* d) {
  unsigned passes = 0;
  while (!drv_stopping(d)) {
    bool more;
    do {
      drv_transmit(d);
      DRV_REPLY r;
      bool unsol = false;
      while (drv_net_receive(d, &r, &unsol)) {
        drv_process_reply(d, &r);
        if (unsol) break;
      }
      drv_statistics(d, kvclock_ms());
      more = drv_schedule_step(d);
    } while (more && !drv_stopping(d));
    if (!d->nosleep && ++passes % 6 == 0) usleep(100000);
  }
}

}  // namespace

bool drv_stopping(DRAVIK* d) { return g_term || (d->task >= 0 && kv_test_term(d->task)); }

void drv_statistics(DRAVIK* d, uint32_t now) {
  DRV_STATS& s = d->stats;
  if (!s.first && !drv_timer_passed(s.tick10, now)) return;
  bool first = s.first;
  s.first = false;
  s.tick10 = drv_timer(now, kvclock_scaled(10));
  drv_post(d, "RUNNING", nullptr, 1);
  for (int k : {DRV_BWR, DRV_RD})
    for (size_t i = 0; i < d->tables[k].size(); i++)
      if (first || d->tables[k][i].outstanding == 0) drv_finish_table(d, k, int(i));
  drv_net_release(d, now);
  if (!d->debug || d->net.hdl < 0 || !drv_timer_passed(s.tick60, now)) return;
  DRV_NET& n = d->net;
  char t[160];
  std::snprintf(t, sizeof t, "%lu sent %lu recv (%lu response/s %lu Bytes/sec) SendErr %lu RecvErr %lu",
                static_cast<unsigned long>(n.sent), static_cast<unsigned long>(n.received),
                static_cast<unsigned long>((n.received - s.last_received) / 60),
                static_cast<unsigned long>((n.bytes - s.last_bytes) / 60), static_cast<unsigned long>(n.send_errors),
                static_cast<unsigned long>(n.recv_errors));
  drv_post(d, nullptr, t, 1);
  if (d->debug >= 2 && n.no_socket) {
    drv_log(d, "NO avail. socket %d times", int(n.no_socket));
    n.no_socket = 0;
  }
  if (n.frozen_peak) {
    drv_log(d, "Maximum frozen socket peek %d", n.frozen_peak);
    n.frozen_peak = 0;
  }
  if (n.frozen) drv_log(d, "Frozen socket count %d", n.frozen);
  s.tick60 = drv_timer(now, kvclock_scaled(60));
  s.last_received = n.received;
  s.last_bytes = n.bytes;
}

namespace {

// What `dravik -h` shows (and an option it does not know).
const char kUsage[] =
    "usage: dravik COM [-D<n>] [-E] [-I]\n"
    "  the Pelk driver, a run-time task: COM is a number of $KVHOME/ctgen/dravik.prm, whose record\n"
    "  names the task; the run manager (or kvkern task) starts it on a kernel application.\n"
    "  -D<n> debug level, -E drop an exception write still outstanding, -I exceptions scheduled apart\n";

// Whether a is one of the options (any case): -D<n>, -E, -I.
bool known_option(const char* a) {
  char c = char(std::toupper(static_cast<unsigned char>(a[1])));
  return c == 'D' || ((c == 'E' || c == 'I') && !a[2]);
}

}  // namespace

int drv_main(int argc, char** argv) {
  static DRAVIK drv;
  DRAVIK* d = &drv;
  catch_term();
  // The lines before registration go to the console's standard error.
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return DRV_EXIT_OK;
  }
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && !known_option(argv[i])) {
      kv_start_unknown_option(argv[i], kUsage);
      return DRV_EXIT_NOCOM;
    }
  }
  const char* home = std::getenv("KVHOME");
  if (!home || !*home) {
    kv_start_say("KVHOME is not set: it names the installation directory, which holds the message file "
                 "msg/en/dravik.txt and ctgen/dravik.prm");
    return DRV_EXIT_NOHOME;
  }
  d->home = home;
  if (std::getenv("DRAVIKSLP")) d->nosleep = true;
  msg_init("DRAVIK");  // a message file not found is told on standard error
  if (argc < 2) {
    kv_start_say("COM argument is missing");
    std::fputs(kUsage, stderr);
    return DRV_EXIT_NOCOM;
  }
  bool have_com = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] == '-') {
      if (a[1] == 'd' || a[1] == 'D') d->debug = std::atoi(a + 2);
      else if ((a[1] == 'e' || a[1] == 'E') && !a[2]) d->opt_e = true;
      else if ((a[1] == 'i' || a[1] == 'I') && !a[2]) d->opt_i = true;
      continue;
    }
    char* end = nullptr;
    long com = std::strtol(a, &end, 10);
    if (*end || com < 0 || com > 65535) com = -1;
    d->com = int(com);
    have_com = true;
  }
  if (!have_com) {
    kv_start_say("COM argument is missing");
    std::fputs(kUsage, stderr);
    return DRV_EXIT_NOCOM;
  }
  std::string prm = d->home + "/ctgen/dravik.prm";
  errno = 0;
  int rc = d->com < 0 ? -2 : drv_read_prm(prm, d->com, &d->taskname, &d->driver);
  if (rc == -1) {
    kv_start_say("Cannot open " + prm + (errno ? std::string(": ") + std::strerror(errno) : ": empty or not readable"));
    return DRV_EXIT_PRM;
  }
  if (rc == -2) {
    kv_start_say("Bad COM argument " + std::to_string(d->com) + ": " + prm + " holds no record of it");
    return DRV_EXIT_PRM;
  }
  if (!task_name_ok(d->taskname)) {
    kv_start_say("Bad task name in " + prm + " for COM " + std::to_string(d->com));
    return DRV_EXIT_PRM;
  }
  int id = kv_register_task(d->taskname.c_str(), "QUENBREL - DRAVIK");
  if (id < 0) {
    kv_start_say("Cannot register " + d->taskname + " task");
    kv_start_register_failed(d->taskname.c_str(), id);
    return DRV_EXIT_REGISTER;
  }
  d->task = int16_t(id);
  KV_TASK_INFO info{};
  if (kv_get_task_info(d->task, &info) == 0) {
    d->status_tag = info.status_tag;
    d->msg_tag = info.msg_tag;
    d->app.assign(info.app_dir, strnlen(info.app_dir, sizeof info.app_dir));
  }
  if (d->app.empty()) {
    char b[128] = "";
    if (kv_get_app_dir(d->task, b) == 0) d->app = b;
  }
  if (d->debug == 0) {
    if (const char* dbg = std::getenv("DRAVIKDBG")) {
      d->debug = std::atoi(dbg);
      drv_open_log(d);
    }
  }
  drv_post(d, "INITING", nullptr, 3);
  drv_init(d);
  d->diagpost = int16_t(kv_find_task(d->task, "DIAGPOST"));
  drv_post(d, "RUNNING", nullptr, 1);
  main_loop(d);
  drv_post(d, "SHUTDOWN", nullptr, 0);
  return DRV_EXIT_OK;
}
