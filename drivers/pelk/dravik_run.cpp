// Dravik's start-up, statistics and main loop. Before registration the task speaks only to the
// console and ends with exit codes 1 to 4; after it every fatal error is posted into its tags.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "dravik.h"
#include "kvclock.h"
#include "kvkernel.h"
#include "kvmsg.h"

namespace {

void mark_finished(DRAVIK* d, DRV_TABLE& t, int kind) {
  uint32_t done = kind == DRV_BWR ? t.write_done : t.read_done;
  uint32_t status = kind == DRV_BWR ? t.write_status : t.read_status;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = 1;
  auto put = [&](uint32_t tag, bool forced) {
    if ((tag >> 16) == 0xFFFF) return;
    uint16_t k = 0;
    if (kv_get_tag_info(&tag, 1, &k, nullptr) != 0) return;
    KV_VALUE w;
    std::memset(&w, 0, sizeof w);
    if (k == KV_FLOAT) w.f = 1;
    else if (k == KV_LONG) w.l = 1;
    else if (k == KV_DIGITAL || k == KV_ANALOG) w.i = 1;
    else return;
    forced ? kv_forced_write(d->task, &tag, 1, &w) : kv_write(d->task, &tag, 1, &w);
  };
  put(done, true);
  put(status, false);
  t.idle = true;
}

// The steps of the scheduler and the transmitter come with the request queues; until then the
// loop has nothing to send and the scheduler reports no more work.
void transmit(DRAVIK*) {}
bool schedule_step(DRAVIK*) { return false; }

void main_loop(DRAVIK* d) {
  unsigned passes = 0;
  while (!kv_test_term(d->task)) {
    bool more;
    do {
      transmit(d);
      DRV_REPLY r;
      bool unsol = false;
      while (drv_net_receive(d, &r, &unsol) && !unsol) {
      }
      drv_statistics(d, kvclock_ms());
      more = schedule_step(d);
    } while (more && !kv_test_term(d->task));
    if (!d->nosleep && ++passes % 6 == 0) usleep(100000);
  }
}

}  // namespace

void drv_statistics(DRAVIK* d, uint32_t now) {
  DRV_STATS& s = d->stats;
  if (!s.first && !drv_timer_passed(s.tick10, now)) return;
  bool first = s.first;
  s.first = false;
  s.tick10 = drv_timer(now, kvclock_scaled(10));
  drv_post(d, "RUNNING", nullptr, 1);
  for (int k : {DRV_BWR, DRV_RD})
    for (DRV_TABLE& t : d->tables[k])
      if (first || t.outstanding == 0) mark_finished(d, t, k);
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

int drv_main(int argc, char** argv) {
  static DRAVIK drv;
  DRAVIK* d = &drv;
  const char* home = std::getenv("KVHOME");
  if (!home || !*home) return DRV_EXIT_NOHOME;
  d->home = home;
  if (std::getenv("DRAVIKSLP")) d->nosleep = true;
  if (msg_init("DRAVIK") < 0) {
    std::printf("Cannot open %s/MSG/DRAVIK.TXT\n", home);
    std::fflush(stdout);
  }
  if (argc < 2) {
    std::printf("COM argument is missing\n");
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
    std::printf("COM argument is missing\n");
    return DRV_EXIT_NOCOM;
  }
  std::string prm = d->home + "/ctgen/dravik.prm";
  int rc = d->com < 0 ? -2 : drv_read_prm(prm, d->com, &d->taskname, &d->driver);
  if (rc == -1) {
    std::printf("Cannot open %s/CTGEN/DRAVIK.PRM\n", home);
    return DRV_EXIT_PRM;
  }
  if (rc == -2) {
    std::printf("Bad COM argument %d\n", d->com);
    return DRV_EXIT_PRM;
  }
  int id = kv_register_task(d->taskname.c_str(), "QUENBREL - DRAVIK");
  if (id < 0) {
    std::printf("Cannot register %s task\n", d->taskname.c_str());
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
