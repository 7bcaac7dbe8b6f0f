// The Modbus part of the driver bench: register reads per second through Plusnet against libmodbus's own client, in the
// same run. The road: the bench sets a data set's control tag, Plusnet reads its 100 holding
// registers from a libmodbus server, the answer reaches the decoder mailbox and the read-done tag
// is forced; the bench counts the done tags and sets the control tags again. Measured with 1 and
// 8 devices (one data set each, all on the same server), and libmodbus clients reading the same
// registers from the same server with 1 and 8 connections.
#include "bench_drivers.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "nl_testutil.h"
#include "pn_testct.h"

namespace {

using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_DIG, T_MBX };
constexpr uint32_t tag(int type, int elem = 0) { return uint32_t(type) | uint32_t(elem) << 16; }
constexpr int kRegs = 100;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Voluntary context switches of a process so far (each 1 ms sleep of the driver is one).
long voluntary_switches(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  return -1;
}

// Registers per second that `clients` libmodbus connections read from the server together.
double libmodbus_rate(int port, int clients, int ms) {
  std::atomic<long> reads{0};
  std::vector<std::thread> th;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; c++) {
    th.emplace_back([&] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return;
      }
      uint16_t r[kRegs];
      while (seconds_since(t0) * 1000 < ms) {
        if (modbus_read_registers(ctx, 0, kRegs, r) != kRegs) break;
        reads++;
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  }
  for (std::thread& t : th) t.join();
  return double(reads) * kRegs / seconds_since(t0);
}

struct RoadResult {
  double regs_per_s = -1;
  double passes_per_s = -1;
};

// Registers per second through Plusnet with `devices` devices on the server at `port`.
RoadResult road_rate(int port, int devices, int ms) {
  RoadResult res;
  kvkit::TestApp app("BPN", kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                                            {"TEXT", KV_MESSAGE, 2, 200, 0},
                                            {"DIG", KV_DIGITAL, 32, 0, 0},
                                            {"MBX", KV_MAILBOX, 2, 0, 0}},
                                           "D1", "U1"),
                     "bench_plusnet");
  if (!app.ok()) {
    std::fprintf(stderr, "bench_plusnet: %s\n", app.error().c_str());
    return res;
  }
  int16_t me = int16_t(app.register_task("BENCH", "bench task", "D1", "U1"));
  if (me < 0) return res;
  std::filesystem::create_directories(app.app_dir() + "/D1/ct");
  const uint32_t pd = tag(T_MBX, 0), dec = tag(T_MBX, 1);
  std::string map = "timeout 20\nadapter 0 node 1\n";
  std::vector<pnt::Dev> devs;
  for (int i = 0; i < devices; i++) {
    pnt::Dev d;
    d.name = "PLC" + std::to_string(i + 1);
    d.node = unsigned(10 + i);
    d.sets = {{dec, tag(T_DIG, i), 4, 1, kRegs, tag(T_DIG, 16 + i), 0, 0}};
    devs.push_back(d);
    map += "dm DM.3." + std::to_string(10 + i) + ".0.0.0 " + nlt::lo(port) + "\n";
  }
  pnt::write_ct(app.app_dir() + "/D1/ct/plusnet.ct", pd, {{dec, 1000}}, devs);
  std::ofstream(app.app_dir() + "/netlib.map") << map;
  std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/kvkern", "task", app.name(), "U1", "PLUSNET", "-d", "D1", "-a", "-d0",
                                   "-s", "1:0", "-m", "2:0", "--", std::string(KV_BIN_DIR) + "/plusnet"};
  auto env = app.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
  env["KVNETLIBMAP"] = app.app_dir() + "/netlib.map";
  kvkit::Program drv;
  if (!drv.start(argv, env) || !kvkit::eventually([&] { return kvkit::read_int(me, tag(T_STAT, 0)) == 1; }, 20000)) {
    std::fprintf(stderr, "bench_plusnet: the driver did not start\n%s", drv.output().c_str());
    return res;
  }
  std::vector<uint32_t> done;
  for (int i = 0; i < devices; i++) done.push_back(tag(T_DIG, 16 + i));
  auto fire = [&](int i) {
    kvkit::write_int(me, tag(T_DIG, i), 0, true);
    kvkit::write_int(me, tag(T_DIG, i), 1, true);
  };
  // Takes the answer out of the decoder's mailbox, so that it never fills.
  std::vector<uint8_t> body(8 + 2 * kRegs + 16);
  auto take_answer = [&] {
    MBXMSG h{};
    h.body = body.data();
    h.size = uint16_t(body.size());
    return kv_read_mbx(me, dec, &h, 0) == 0 && (h.Type & 0xF) == 3 && h.len == 8 + 2 * kRegs;
  };
  long reads = 0;
  bool ok = true;
  for (int i = 0; i < devices; i++) fire(i);
  // The first round starts the paths; the measurement begins after it.
  auto t0 = Clock::now();
  long sw0 = voluntary_switches(drv.pid());
  bool measuring = false;
  int warm = 0;
  while (ok && (!measuring || seconds_since(t0) * 1000 < ms)) {
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_wait_for(me, done.data(), devices, &pos, &v, 5000) != 0) {
      ok = false;
      break;
    }
    if (v.i != 1) continue;  // the bench's own clear
    if (!take_answer()) ok = false;
    kvkit::write_int(me, done[size_t(pos)], 0);
    fire(pos);
    if (measuring) reads++;
    else if (++warm == devices) {
      measuring = true;
      t0 = Clock::now();
      sw0 = voluntary_switches(drv.pid());
    }
  }
  double secs = seconds_since(t0);
  long sw1 = voluntary_switches(drv.pid());
  std::string err;
  kva_signal(app.name(), "U1", "PLUSNET", KV_SIG_TERM, &err);
  drv.wait_exit(20000);
  if (!ok) {
    std::fprintf(stderr, "bench_plusnet: the road stopped\n%s", drv.output().c_str());
    return res;
  }
  res.regs_per_s = double(reads) * kRegs / secs;
  // Two 1 ms sleeps a pass: the driver's own and that of its stop test.
  if (sw0 >= 0 && sw1 >= sw0) res.passes_per_s = double(sw1 - sw0) / 2 / secs;
  return res;
}

}  // namespace

int bench_plusnet(int ms, std::vector<BENCH_RATIO>* ratios) {
  std::printf("Modbus: register reads through Plusnet against libmodbus's own client\n");
  nlt::LibmodbusServer srv;
  if (!srv.ok()) {
    std::fprintf(stderr, "bench_plusnet: no libmodbus server\n");
    return 1;
  }
  RoadResult r1 = road_rate(srv.port(), 1, ms);
  RoadResult r8 = road_rate(srv.port(), 8, ms);
  double l1 = libmodbus_rate(srv.port(), 1, ms);
  double l8 = libmodbus_rate(srv.port(), 8, ms);
  if (r1.regs_per_s < 0 || r8.regs_per_s < 0) return 1;
  std::printf("registers read per second (%d registers a read, %d ms each):\n", kRegs, ms);
  std::printf("  Plusnet, 1 device:    %10.0f   (driver passes/s %.0f)\n", r1.regs_per_s, r1.passes_per_s);
  std::printf("  Plusnet, 8 devices:   %10.0f   (driver passes/s %.0f)\n", r8.regs_per_s, r8.passes_per_s);
  std::printf("  libmodbus, 1 client:  %10.0f\n", l1);
  std::printf("  libmodbus, 8 clients: %10.0f\n", l8);
  std::printf("ratio Plusnet / libmodbus: 1: %.4f  8: %.4f\n", l1 > 0 ? r1.regs_per_s / l1 : 0.0, l8 > 0 ? r8.regs_per_s / l8 : 0.0);
  std::printf("Plusnet 8 devices / 1 device: %.2f\n", r1.regs_per_s > 0 ? r8.regs_per_s / r1.regs_per_s : 0.0);
  ratios->push_back({"Modbus 1 device", l1 > 0 ? r1.regs_per_s / l1 : 0.0, "libmodbus, 1 client"});
  ratios->push_back({"Modbus 8 devices", l8 > 0 ? r8.regs_per_s / l8 : 0.0, "libmodbus, 8 clients"});
  return 0;
}
