// The H1 part of the driver bench: fetch and write round trips through the whole H1 road (a client task's request
// mailbox, Xtidrv, the ISO transport, h1plc and back to the decoder mailbox) against a raw TCP
// ping-pong between two processes with the same byte counts on the wire, in the same run.
#include "bench_drivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ctgen.h"
#include "dataset.h"
#include "kvkernel.h"
#include "kvapp.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

enum { T_STAT = 1, T_TEXT, T_DIG, T_MBX };
// The type goes in the low 16 bits and the element in the high 16, so kDec, element 1 of type 4,
// is 0x00010004. The T_ numbers follow the order of the type list that bench_h1 gives to app_def;
// change both together.
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | uint32_t(elem) << 16; }
// round_trip writes requests to kReq and takes answers from kDec. The same tags go into the
// driver's tables in bench_h1, so the two sides meet only while both use these constants.
const uint32_t kReq = tag(T_MBX, 0), kDec = tag(T_MBX, 1), kMine = tag(T_MBX, 2), kCtrl = tag(T_DIG, 0);
constexpr const char* kMac = "080006010203";
// On the wire: TPKT (4) and DT (3) around the 16-byte FETCH/WRITE header and the data.
constexpr size_t kFrame = 4 + 3 + 16;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The port stays zero in the bind, so the kernel picks a free one and getsockname reads it back.
// The caller owns the returned descriptor; on failure it is -1 and *port is untouched.
int tcp_listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 1) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) < 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// One read or write on a TCP stream may move fewer bytes than asked, so this loops until n are
// done. End of stream counts as failure, which is how the ping-pong child learns that its parent
// has finished.
bool io_all(int fd, uint8_t* p, size_t n, bool out) {
  while (n) {
    ssize_t k = out ? write(fd, p, n) : read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Round trips per second of req bytes answered with rep bytes by a second process over TCP.
double ping_pong(size_t req, size_t rep, int ms) {
  uint16_t port = 0;
  int ls = tcp_listener(&port);
  if (ls < 0) return -1;
  // The socket already listens before the fork, so the parent's connect succeeds even if the child
  // has not reached accept yet.
  pid_t pid = fork();
  if (pid == 0) {
    int s = accept(ls, nullptr, nullptr);
    int one = 1;
    // Without this, small segments could be held back to be merged, and the floor would measure
    // that delay instead of the round trip.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes in(req), out(rep);
    while (io_all(s, in.data(), req, false) && io_all(s, out.data(), rep, true)) {
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise print pending output twice.
    _exit(0);
  }
  close(ls);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  long n = 0;
  double rate = -1;
  if (connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    Bytes out(req), in(rep);
    auto t0 = Clock::now();
    while (seconds_since(t0) * 1000 < ms && io_all(c, out.data(), req, true) && io_all(c, in.data(), rep, false)) n++;
    // The clock is read again because the last trip may end after ms; dividing by the real time
    // keeps that trip from inflating the rate.
    rate = n / seconds_since(t0);
  }
  // This must come before waitpid: the child leaves its loop only when its read or write fails,
  // here by the end of the stream.
  close(c);
  int st = 0;
  waitpid(pid, &st, 0);
  return rate;
}

struct Road {
  int16_t me;
  // One request and its answer: true when the answer is the one asked for.
  bool round_trip(int kind, uint16_t words) {
    // The body is an 8-byte head, followed for a write by two bytes per word: 208 bytes for 100
    // words, against 8 for any fetch.
    Bytes b(8 + (kind == DS_WRITE ? 2u * words : 0u), 0x5A);
    DS_HEAD_REC h{uint16_t(0x2000 | 0x300 | 3), words, 0, DS_CODE_WHOLE};
    ds_put_head(b.data(), h);
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = uint16_t(b.size());
    m.SrcTag = kMine;
    m.Type = uint16_t(kind);
    m.User2 = kCtrl;
    if (kv_write_mbx(me, kReq, &m) != 0) return false;
    auto t0 = Clock::now();
    uint16_t n = 0;
    // The count is taken again after each wait, so a wake-up without a message just loops. A
    // failing count also ends the loop and leaves the verdict to the read below; no answer within
    // 10 seconds fails the trip.
    while (kv_count_mbx(me, kDec, &n) == 0 && n == 0) {
      if (seconds_since(t0) > 10) return false;
      int pos = 0;
      kv_change_wait_for(me, &kDec, 1, &pos, nullptr, 5);
    }
    static Bytes in(8192);
    MBXMSG r{};
    r.body = in.data();
    r.size = uint16_t(in.size());
    if (kv_read_mbx(me, kDec, &r, 0) != 0) return false;
    // Only the low four bits of the type are compared, and the data returned is not checked.
    return (r.Type & 0xF) == (kind == DS_READ ? DS_READ_ANSWER : DS_WRITE_ANSWER);
  }
  // Trips run strictly one after another, so the rate reflects latency, not pipelined throughput.
  // One failed trip makes the whole result -1.
  double rate(int kind, uint16_t words, int ms) {
    long n = 0;
    auto t0 = Clock::now();
    while (seconds_since(t0) * 1000 < ms) {
      if (!round_trip(kind, words)) return -1;
      n++;
    }
    return n / seconds_since(t0);
  }
};

}  // namespace

int bench_h1(int ms, std::vector<BENCH_RATIO>* ratios) {
  std::printf("H1: fetch and write round trips through Xtidrv against a raw TCP ping-pong\n");
  kvkit::TestApp app("BDR", kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                                            {"TEXT", KV_MESSAGE, 2, 200, 0},
                                            {"DIG", KV_DIGITAL, 2, 0, 0},
                                            {"MBX", KV_MAILBOX, 3, 0, 0}}),
                     "bench_drivers");
  if (!app.ok()) {
    std::fprintf(stderr, "bench_drivers: %s\n", app.error().c_str());
    return 1;
  }
  int16_t me = int16_t(app.register_task("BENCH", "bench task", "D1", "U1"));
  if (me < 0) return 1;
  std::filesystem::create_directories(app.app_dir() + "/D1/ct");
  std::filesystem::create_directories(app.app_dir() + "/ct");
  ctgen::CtFile o(0x200);
  o.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32").row({"DS_BENCH", ctgen::Value(), "", kCtrl});
  o.write(app.app_dir() + "/ct/object.ct");
  ctgen::CtFile f;
  f.table(0, "STATION").header("mbx:u32 tsap:char[10]").fields("x:u8").header_values({kReq, "LOCAL"});
  f.table(1, "DECODER").fields("mbx:u32 spare:u16").row({kDec, 0});
  auto& t = f.table(2, "DEV2");
  t.header("name:char[18] type:u16 mactag:u32 iptag:u32 mac:char[14] ip:char[16] ts0:char[10] m0:u16 "
           "ts1:char[10] m1:u16 ts2:char[10] m2:u16 cblock:u16 status:u32 unused:u32 dis0:u32 dis1:u32 dis2:u32");
  const uint32_t none = 0xFFFFFFFFu;
  t.header_values({"PLC1", 0, none, none, kMac, "", "READ0", 2, "WRITE1", 2, "RECV2", 2, 10, none, 0, none, none, none});
  t.fields("mbx:u32 ctrl:u32 name:char[50] area:u16 block:u16 start:u16 count:u16 x1:u32 x2:u32 x3:u32");
  // DS_BENCH and kCtrl repeat the row in object.ct, and the count of 100 equals the words of the
  // largest cases in runs.
  t.row({kDec, kCtrl, "DS_BENCH", 1, 10, 0, 100, 0, 0, 0});
  f.write(app.app_dir() + "/D1/ct/xtidrv.ct");

  kvkit::Child plc;
  std::string l;
  if (!plc.start({std::string(KV_BIN_DIR) + "/h1plc"}) || (l = plc.line()).rfind("PORT ", 0) != 0) {
    std::fprintf(stderr, "bench_drivers: h1plc did not start\n");
    return 1;
  }
  uint16_t listen_port = 0;
  int hold = tcp_listener(&listen_port);  // a free port for the listener
  close(hold);
  std::string map = app.app_dir() + "/xti.map";
  // The temporary stream is closed at the end of this statement, so the map is complete on disk
  // before the driver starts. substr(5) drops "PORT " from h1plc's first line, and kMac must equal
  // the address in the DEV2 header.
  std::ofstream(map) << "listen 127.0.0.1:" << listen_port << "\nplc " << kMac << " 127.0.0.1:" << l.substr(5) << "\n";
  auto env = app.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
  env["KVXTIMAP"] = map;
  kvkit::Program drv;
  if (!drv.start({std::string(KV_BIN_DIR) + "/kvkern", "task", app.name(), "U1", "XTIDRV", "-d", "D1", "-a", "-d1",
                  "-s", "1:0", "-m", "2:0", "--", std::string(KV_BIN_DIR) + "/xtidrv"},
                 env) ||
      !kvkit::eventually([&] { return kvkit::read_int(me, tag(T_STAT)) == 1; }, 20000)) {
    std::fprintf(stderr, "bench_drivers: xtidrv did not start\n%s", drv.output().c_str());
    return 1;
  }
  Road road{me};
  // With kFrame at 23, a 200-byte fetch is 23 bytes out and 223 back; a write of that size is the
  // reverse.
  struct Run {
    const char* what;
    int kind;
    uint16_t words;
    size_t req, rep;  // bytes on the wire each way
  } runs[] = {{"fetch   2 bytes", DS_READ, 1, kFrame, kFrame + 2},
              {"fetch 200 bytes", DS_READ, 100, kFrame, kFrame + 200},
              {"write   2 bytes", DS_WRITE, 1, kFrame + 2, kFrame},
              {"write 200 bytes", DS_WRITE, 100, kFrame + 200, kFrame}};
  int rc = 0;
  for (const Run& r : runs) {
    // The result is ignored because a lasting failure shows up again in rate; this trip only keeps
    // the connection setup out of the timing.
    road.round_trip(r.kind, r.words);  // connects
    double through = road.rate(r.kind, r.words, ms);
    double raw = ping_pong(r.req, r.rep, ms);
    // A raw rate of zero is refused too, since it divides below. The break still reaches the
    // shutdown of the driver and h1plc.
    if (through < 0 || raw <= 0) {
      std::fprintf(stderr, "bench_drivers: %s failed\n%s", r.what, drv.output().c_str());
      rc = 1;
      break;
    }
    std::printf("  %s: %8.0f round trips/s through Xtidrv, %8.0f raw TCP, ratio %.3f\n", r.what, through, raw,
                through / raw);
    ratios->push_back({std::string("H1 ") + r.what, through / raw, "raw TCP ping-pong"});
  }
  std::string err;
  kva_signal(app.name(), "U1", "XTIDRV", KV_SIG_TERM, &err);
  drv.wait_exit(20000);
  plc.kill();
  return rc;
}
