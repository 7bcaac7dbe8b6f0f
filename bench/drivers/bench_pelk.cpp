// The Pelk part of the driver bench: read-table rows per second through Dravik against a raw UDP ping-pong of the same
// datagram sizes between two processes, measured in the same run. Dravik runs as its own process
// (with DRAVIKSLP: no pause in its loop) over a fresh kernel application, 16 sockets,
// against pelkstn; the bench task fires the read table and waits for its done tag.
#include "bench_drivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "pelkbuild.h"
#include "qpdtgr.h"

namespace {

using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_AN, T_DG };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | uint32_t(elem) << 16; }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A UDP socket bound to a free loopback port; its port in *port.
int udp_socket(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Round trips per second of datagrams of req bytes answered with rep bytes by a second process.
double ping_pong(size_t req, size_t rep, int ms) {
  int sport = 0, cport = 0;
  int s = udp_socket(&sport), c = udp_socket(&cport);
  if (s < 0 || c < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(c);
    uint8_t b[512], out[512] = {};
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(s, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || b[0] == 0xEE) _exit(0);
      std::memcpy(out, b, size_t(n) < rep ? size_t(n) : rep);
      sendto(s, out, rep, 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  close(s);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(sport));
  timeval tv{1, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t b[512] = {}, in[512];
  long n = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) * 1000 < ms) {
    b[0] = uint8_t(n);
    if (b[0] == 0xEE) b[0] = 0;
    if (sendto(c, b, req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) break;
    if (recv(c, in, sizeof in, 0) <= 0) break;
    n++;
  }
  double rate = n / seconds_since(t0);
  b[0] = 0xEE;
  sendto(c, b, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(c);
  int st = 0;
  waitpid(pid, &st, 0);
  return rate;
}

}  // namespace

int bench_pelk(int ms, int rows, std::vector<BENCH_RATIO>* ratios) {
  std::printf("Pelk: read-table rows through Dravik against a raw UDP ping-pong\n");
  if (rows > 200) rows = 200;
  kvkit::TestApp app("BPK", kvkit::app_def({{"STAT", KV_ANALOG, 8, 0, 0},
                                            {"TEXT", KV_MESSAGE, 8, 128, 0},
                                            {"AN", KV_ANALOG, 200, 0, 0},
                                            {"DG", KV_DIGITAL, 8, 0, 0}},
                                           "D1", "U1"),
                     "bench_pelk");
  if (!app.ok()) {
    std::fprintf(stderr, "bench_pelk: %s\n", app.error().c_str());
    return 1;
  }
  std::string home = app.dir() + "/home";
  std::filesystem::create_directories(home + "/ctgen");
  std::filesystem::create_directories(app.app_dir() + "/dct");
  std::filesystem::create_directories(app.app_dir() + "/ct");
  std::filesystem::create_directory_symlink(std::string(KV_SOURCE_DIR) + "/kvhome/msg", home + "/msg");
  int16_t me = int16_t(app.register_task("BENCH", "bench task", "D1", "U1"));
  if (me < 0) return 1;

  // One station, one sending socket, one read table of `rows` word rows.
  const pelkb::Addr st{1, 2, 0, 1, 0, 0};
  pelkb::prm_write(home + "/ctgen/dravik.prm", {{7, "DRAVIK1", "QNET"}});
  pelkb::edi_dev({{1, 0, "qn_1", 0x20}}).write(app.path("ct/edi_dev.ct"));
  pelkb::StationTable t;
  t.lport = 1;
  t.com = 7;
  t.first = 16;
  t.last = 31;  // 16 sockets: the drop keeps up to 15 requests out
  t.stations = {{1, tag(T_STAT, 2), 1, 11, st, 0, 1}};
  pelkb::qn_ct({t}).write(app.path("ct/qn__.ct"));
  pelkb::Dct r;
  r.read_trigger = tag(T_DG, 0);
  r.read_done = tag(T_DG, 1);
  pelkb::Template tpl = pelkb::read_template(st, 1, 100, {{pelkb::OBJ_WORD}}, 2);
  for (int i = 0; i < rows; i++) {
    pelkb::Template x = tpl;
    x.memadr = uint16_t(100 + 2 * i);
    r.rows.push_back({1, KV_ANALOG, {tag(T_AN, i)}, x.bytes()});
  }
  r.write(app.path("dct/" + pelkb::dct_name('R', 1, "bch")));
  pelkb::MapDriver md;
  md.name = "QNET";
  pelkb::write_text(app.path("qpost.map"), pelkb::map_text({md}, {{st.text(), pelkb::free_udp_port()}}));
  if (app.define_task("U1", "D1", "DRAVIK1", "", tag(T_STAT, 0), tag(T_TEXT, 0)) < 0) return 1;

  kvkit::Child stn;
  if (!stn.start({std::string(KV_BIN_DIR) + "/pelkstn", "-a", app.app_dir(), "-m", app.path("qpost.map")}) ||
      stn.line(10000).rfind("READY", 0) != 0) {
    std::fprintf(stderr, "bench_pelk: pelkstn did not start\n");
    return 1;
  }
  auto env = app.env("U1", "D1", home);
  env["KVQPOSTMAP"] = app.path("qpost.map");
  env["DRAVIKSLP"] = "1";
  kvkit::Program drv;
  if (!drv.start({std::string(KV_BIN_DIR) + "/dravik", "7"}, env)) return 1;
  uint32_t done = tag(T_DG, 1), trig = tag(T_DG, 0);
  bool running = kvkit::eventually([&] { return kvkit::read_int(me, done) == 1; }, 20000);
  long tables = 0;
  double rate = -1;
  if (running) {
    auto t0 = Clock::now();
    while (seconds_since(t0) * 1000 < ms) {
      kvkit::write_int(me, done, 0);
      int pos = 0;
      kv_change_read(me, &done, 1, &pos, nullptr);  // the flag of the own write's clear
      kvkit::write_int(me, trig, 1, true);
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      bool finished = false;
      while (!finished) {
        pos = 0;
        if (kv_change_wait_for(me, &done, 1, &pos, &v, 2000) != 0) break;
        finished = v.i == 1;
      }
      if (!finished) break;
      tables++;
    }
    rate = double(tables) * rows / seconds_since(t0);
  }
  std::string err;
  kva_signal(app.name(), "U1", "DRAVIK1", KV_SIG_TERM, &err);
  drv.wait_exit(10000);
  stn.kill();
  if (!running || rate < 0) {
    std::fprintf(stderr, "bench_pelk: the driver did not serve\n%s", drv.output().c_str());
    return 1;
  }
  // The same datagrams as the driver's: the layer's header and the row's frame, both ways.
  size_t frame = size_t(tpl.length()) + QP_HDR_SIZE;
  double raw = ping_pong(frame, frame, ms);
  std::printf("Pelk read rows through Dravik: %.0f rows/s (%d rows x %ld tables, %zu-byte datagrams)\n", rate, rows,
              tables, frame);
  std::printf("raw UDP ping-pong, two processes: %.0f round trips/s\n", raw);
  std::printf("ratio Dravik / raw: %.3f\n", raw > 0 ? rate / raw : 0.0);
  ratios->push_back({"Pelk read rows", raw > 0 ? rate / raw : 0.0, "raw UDP ping-pong"});
  return 0;
}
