// The simulated plant task: registration, its tags, the sample loop and the orderly stop.
#include "plantsim.h"
#include "simargs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kvdom.h"
#include "kvkernel.h"
#include "kvstop.h"
#include "plantsim_plc.h"
#include "simplant.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int period_ms = 250;
  int ack_ms = 2000;
  bool driver = false;
  bool accept = false;
};

struct Task {
  int16_t id = -1;
  uint32_t status = KV_NOTAG;
  uint32_t msg = KV_NOTAG;
};

// The values of one sample, laid out for one kernel write; the accept tag, when there is one, goes
// in just before the sample number, which stays last.
enum { V_LEVEL, V_TEMP, V_PUMP, V_CLOCK, V_SAMPLE, V_COUNT };

void show(const Task& t, int code, const std::string& text)
{
  if (t.id < 0) {
    std::fprintf(stderr, "PLANTSIM: %s\n", text.c_str());
    return;
  }
  kv_lock(t.id);
  if ((t.status & 0xFFFFu) != 0xFFFFu) {
    KV_VALUE v{};
    v.i = int16_t(code);
    kv_write(t.id, &t.status, 1, &v);
  }
  if ((t.msg & 0xFFFFu) != 0xFFFFu) {
    std::string copy = text.substr(0, 79);
    KV_VALUE v{};
    v.msg = KV_MSGVAL{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    kv_write(t.id, &t.msg, 1, &v);
  }
  kv_unlock(t.id);
}

// Options from the command line, or from the start-argument text when there is none.
bool parse_options(const std::vector<std::string>& args, Options* o, std::string* err)
{
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      *err = "unexpected argument " + a;
      return false;
    }
    if (a == "-d" || a == "-a") {
      (a == "-d" ? o->driver : o->accept) = true;
      continue;
    }
    std::string value = a.substr(2);
    if (value.empty() && i + 1 < args.size())
      value = args[++i];
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    bool number = !value.empty() && end && *end == 0;
    if (a[1] == 'p' && number && n >= 20 && n <= 60000)
      o->period_ms = int(n);
    else if (a[1] == 'w' && number && n >= 0 && n <= 600000)
      o->ack_ms = int(n);
    else {
      *err = "bad option " + a.substr(0, 2) + (value.empty() ? "" : " " + value) + " (-p 20..60000, -w 0..600000, -a, -d)";
      return false;
    }
  }
  return true;
}

std::string clock_text()
{
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

bool is_tag(uint32_t t) { return (t & 0xFFFFu) != 0xFFFFu; }

// Sleeps until `until`, in short steps so that a stop request is seen at once; false when the
// task is to stop.
bool sleep_until(int16_t task, Clock::time_point until)
{
  while (Clock::now() < until) {
    if (kv_test_term(task) == 1)
      return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(left.count() < 20 ? left.count() : 20));
  }
  return kv_test_term(task) != 1;
}

// Waits for the acknowledgement of the sample just written; false when the task is to stop.
// A missing acknowledgement only delays the next sample by the wait limit.
bool wait_ack(int16_t task, uint32_t ack, int ms, bool* acked)
{
  *acked = false;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_wait_for(task, &ack, 1, &pos, &v, uint32_t(left > 0 ? left : 1)) == 0) {
      *acked = true;
      return true;
    }
    int e = kv_get_errno(task);
    if (e == KV_E_TERM)
      return false;
    if (e == KV_E_TIMEOUT)
      break;
    // A signal other than the stop request ends the wait early: take it and wait on.
    if (e == KV_E_SIGNAL) {
      kv_get_signal(task);
      continue;
    }
    return kv_test_term(task) != 1;
  }
  return kv_test_term(task) != 1;
}

// Waits until the SPC has taken the last sample (its accept tag reads 0 again), at most ms: 1 when
// it did, 0 when the wait limit passed, -1 when the tag cannot be read (the application is going).
// A stop request does not end the wait, since the SPC still runs and must read the last sample
// before the next one is written over it; *stop tells whether one came.
int wait_taken(int16_t task, uint32_t accept, int ms, bool* stop)
{
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    KV_VALUE v{};
    if (sim_kernel_finish(task, [&] { return kv_read(task, &accept, 1, &v); }) != 0)
      return -1;
    if (v.i == 0)
      return 1;
    if (kv_test_term(task) == 1)
      *stop = true;
    if (Clock::now() >= until)
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The driver mode's tags from the domain's global objects, each of the kind it must be.
bool driver_tags(int16_t task, SIM_PLCLINK* l, std::string* err)
{
  const uint32_t objs[] = {SIM_OBJ_PLCMBX, SIM_OBJ_PLCREQ, SIM_OBJ_PLCREAD, SIM_OBJ_PLCCMD};
  const uint16_t want[] = {KV_MAILBOX, KV_MAILBOX, KV_DIGITAL, KV_DIGITAL};
  const char* names[] = {"answer mailbox", "driver's request mailbox", "read control tag", "command control tag"};
  uint32_t tags[4];
  if (dom_get_globals(tags, 4, objs) < 0) {
    *err = "cannot read the global objects of the driver mode";
    return false;
  }
  for (int i = 0; i < 4; i++) {
    uint16_t k = 0;
    if (!is_tag(tags[i]) || kv_get_tag_info(&tags[i], 1, &k, nullptr) != 0 || k != want[i]) {
      *err = "driver mode: global object " + std::to_string(objs[i]) + " (" + names[i] + ") is not a tag of its kind";
      return false;
    }
  }
  l->task = task;
  l->mbx = tags[0];
  l->pd = tags[1];
  l->read_ctrl = tags[2];
  l->cmd_ctrl = tags[3];
  sim_plc_flush(l);
  return true;
}

// One sample from the PLC: the command to go to sample n, then the read of its registers, which
// must show that sample.
int plc_sample(SIM_PLCLINK* l, uint32_t n, SIM_PLANT* plant)
{
  // Once the command is out the PLC may be at sample n: the sample is read and written even when
  // a stop request comes meanwhile, or the PLC would stand one sample ahead of the tags.
  l->finishing = true;
  int rc = sim_plc_command(l, n);
  SIM_PLANT got{};
  if (rc == SIM_PLC_OK)
    rc = sim_plc_read(l, &got);
  l->finishing = false;
  if (rc)
    return rc;
  if (got.sample != n) {
    l->err = "the PLC shows sample " + std::to_string(got.sample);
    return SIM_PLC_FAILED;
  }
  *plant = got;
  return SIM_PLC_OK;
}

}  // namespace

int plantsim_main(int argc, char** argv)
{
  if (sim_wants_usage(argc, argv,
                      "usage: plantsim [-p MS] [-w MS] [-a] [-d]   (a kernel task: kvkern task APP USER PLANTSIM ... -- plantsim)\n"
                      "  -p MS  sample period, 20 to 60000 (default 250)\n"
                      "  -w MS  wait for the logger's acknowledgement of each sample, 0 to 600000 (default 2000; 0: none)\n"
                      "  -a     write the SPC's accept trigger (global object 209) with each sample\n"
                      "  -d     driver mode: the values come from a PLC through the Modbus driver\n"
                      "With no argument the task's start arguments are taken.\n"))
    return 0;
  Task t;
  int id = kv_register_task("PLANTSIM", "Plant simulation");
  if (id < 0) {
    std::fprintf(stderr, "PLANTSIM: cannot register with the kernel (%d): is KVNAME an application?\n", id);
    return 1;
  }
  t.id = int16_t(id);
  kv_stop_on_signals(t.id, "PLANTSIM");
  kv_get_status_tag(t.id, &t.status);
  kv_get_msg_tag(t.id, &t.msg);
  show(t, 3, "Plant simulation starting");

  std::vector<std::string> args = sim_task_args(t.id, std::vector<std::string>(argv + 1, argv + argc));
  Options o;
  std::string err;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "PLANTSIM: %s\n", why.c_str());
    show(t, 0, why);
    kv_exit_task(t.id);
    return 1;
  };
  if (!parse_options(args, &o, &err))
    return fail(err);

  const uint32_t objs[] = {SIM_OBJ_LEVEL, SIM_OBJ_TEMP, SIM_OBJ_PUMP, SIM_OBJ_CLOCK,
                           SIM_OBJ_SAMPLE, SIM_OBJ_ACK,  SIM_OBJ_MINUTE};
  constexpr int NOBJ = sizeof objs / sizeof objs[0];
  uint32_t tags[NOBJ];
  if (dom_get_globals(tags, NOBJ, objs) < 0)
    return fail("cannot read the global objects of the domain (KVAPP, KVDOMAIN, global.ct)");
  const char* names[] = {"level", "temperature", "pump", "clock", "sample"};
  for (int i = 0; i < V_COUNT; i++)
    if (!is_tag(tags[i]))
      return fail("global object " + std::to_string(objs[i]) + " (" + names[i] + ") is not defined");
  uint16_t kinds[V_COUNT], offs[V_COUNT];
  const uint16_t want[V_COUNT] = {KV_FLOAT, KV_FLOAT, KV_DIGITAL, KV_MESSAGE, KV_LONG};
  if (kv_get_tag_info(tags, V_COUNT, kinds, offs) != 0)
    return fail("a tag of the simulation does not exist in the application");
  for (int i = 0; i < V_COUNT; i++)
    if (kinds[i] != want[i])
      return fail(std::string("the ") + names[i] + " tag is of the wrong kind");
  // What one sample writes: the values, the pH (when its tag is there), the accept tag (with -a),
  // the sample number last.
  std::vector<uint32_t> wtags(tags, tags + V_SAMPLE);
  int ph_at = -1;
  {
    const uint32_t obj = SIM_OBJ_PH;
    uint32_t ph = KV_NOTAG;
    uint16_t k = 0;
    if (dom_get_globals(&ph, 1, &obj) >= 0 && is_tag(ph)) {
      if (kv_get_tag_info(&ph, 1, &k, nullptr) != 0 || k != KV_FLOAT)
        return fail("global object " + std::to_string(obj) + " (pH) is not a float tag of the application");
      ph_at = int(wtags.size());
      wtags.push_back(ph);
    }
  }
  uint32_t accept = KV_NOTAG;
  if (o.accept) {
    const uint32_t obj = SIM_OBJ_ACCEPT;
    uint16_t k = 0;
    if (dom_get_globals(&accept, 1, &obj) < 0 || !is_tag(accept))
      return fail("global object " + std::to_string(obj) + " (accept) is not defined");
    if (kv_get_tag_info(&accept, 1, &k, nullptr) != 0 || k != KV_DIGITAL)
      return fail("the accept tag is not a digital tag of the application");
    wtags.push_back(accept);
  }
  wtags.push_back(tags[V_SAMPLE]);
  std::vector<uint16_t> wkinds(wtags.size()), woffs(wtags.size());
  if (kv_get_tag_info(wtags.data(), int(wtags.size()), wkinds.data(), woffs.data()) != 0)
    return fail("a tag of the simulation does not exist in the application");
  uint32_t ack = tags[5], minute = tags[6];
  uint16_t k = 0;
  if (is_tag(ack) && (kv_get_tag_info(&ack, 1, &k, nullptr) != 0 || k == KV_MAILBOX))
    return fail("the acknowledgement tag is not a value tag");
  if (is_tag(minute) && (kv_get_tag_info(&minute, 1, &k, nullptr) != 0 || k > KV_ANALOG))
    return fail("the minute tag is not a digital or analog tag");
  if (o.ack_ms == 0)
    ack = KV_NOTAG;
  SIM_PLCLINK plc;
  if (o.driver && !driver_tags(t.id, &plc, &err))
    return fail(err);
  SIM_PLANT plant;
  plc.on_finishing = [&] { show(t, 1, "Plant simulation stopping after sample " + std::to_string(plant.sample + 1)); };

  char buf[64] = {};
  std::vector<uint8_t> values(size_t(woffs.back()) + 8);
  uint32_t untaken = 0;
  sim_plant_init(&plant);
  // Started again in a running application (after a kill, or a stop), the plant goes on from the
  // last sample it wrote: a sample number again from 1 would be a repeat in every logged series,
  // and in driver mode it would send the PLC back to its start.
  {
    KV_VALUE last{};
    if (kv_read(t.id, &tags[4], 1, &last) == 0 && last.l > 0)
      plant = sim_plant_at(uint32_t(last.l));
  }
  int last_minute = -1;
  uint32_t missed = 0;
  show(t, 1, o.driver ? "Plant simulation running on the PLC" : "Plant simulation running");
  auto next = Clock::now();
  bool plc_failing = false;
  while (kv_test_term(t.id) != 1) {
    if (!o.driver) {
      sim_plant_step(&plant);
    } else {
      // The PLC is asked for the next sample and read; a failure is shown and the sample is
      // tried again one period later, so the logged series keeps no gap and no repeat.
      int rc = plc_sample(&plc, plant.sample + 1, &plant);
      if (rc == SIM_PLC_STOP)
        break;
      if (rc != SIM_PLC_OK || plc_failing) {
        plc_failing = rc != SIM_PLC_OK;
        show(t, 1, plc_failing ? "PLC sample " + std::to_string(plant.sample + 1) + ": " + plc.err
                               : "Plant simulation running on the PLC again");
      }
      if (rc != SIM_PLC_OK) {
        next += std::chrono::milliseconds(o.period_ms);
        if (next < Clock::now())
          next = Clock::now();
        if (!sleep_until(t.id, next))
          break;
        continue;
      }
    }
    std::string clock = clock_text();
    std::snprintf(buf, sizeof buf, "%s", clock.c_str());
    std::memcpy(&values[woffs[V_LEVEL]], &plant.level, sizeof(double));
    std::memcpy(&values[woffs[V_TEMP]], &plant.temp, sizeof(double));
    std::memcpy(&values[woffs[V_PUMP]], &plant.pump, sizeof(int16_t));
    KV_MSGVAL m{buf, uint16_t(clock.size() + 1), uint16_t(clock.size())};
    std::memcpy(&values[woffs[V_CLOCK]], &m, sizeof m);
    if (ph_at >= 0) {
      double ph = sim_plant_ph(plant.sample);
      std::memcpy(&values[woffs[size_t(ph_at)]], &ph, sizeof ph);
    }
    int32_t sample = int32_t(plant.sample);
    std::memcpy(&values[woffs.back()], &sample, sizeof sample);
    // The SPC resets its accept tag when it has taken a sample: a 1 still standing means it has
    // not, and writing 1 over it would not be seen as a change. The sample waits for it; after
    // the wait limit it goes out forced, so that the SPC sees it all the same. A stop request
    // during the wait lets the wait end, then still writes this sample and stops after it: the
    // plant has stepped, or the PLC stands at it, and the tags must show it.
    bool forced = false;
    bool stopping = false;
    if (is_tag(accept)) {
      int16_t one = 1;
      std::memcpy(&values[woffs[woffs.size() - 2]], &one, sizeof one);
      int taken = o.ack_ms <= 0 ? 1 : wait_taken(t.id, accept, o.ack_ms, &stopping);
      if (taken < 0)
        break;
      forced = taken == 0;
      // Each sample the SPC did not take is named on standard output: the record of what the
      // SPC missed, which the message tag (it shows the first) cannot keep.
      if (forced) {
        std::printf("PLANTSIM: the SPC had not taken sample %u within %d ms: sample %u goes out forced\n",
                    plant.sample - 1, o.ack_ms, plant.sample);
        std::fflush(stdout);
      }
      if (forced && !stopping && ++untaken == 1)
        show(t, 1, "Plant simulation running; the SPC had not taken a sample in time");
    }
    // A stale acknowledgement must not pass for the one of this sample.
    if (is_tag(ack))
      kv_clear_chng(t.id, &ack, 1);
    int wrc = sim_kernel_finish(t.id, [&] {
      return forced ? kv_forced_write(t.id, wtags.data(), int(wtags.size()), values.data())
                    : kv_write(t.id, wtags.data(), int(wtags.size()), values.data());
    });
    if (wrc != 0)
      return fail("writing the plant's tags failed, kernel error " + std::to_string(kv_get_errno(t.id)));
    // The minute tag moves on once a minute (the minute of the day), for the tasks that count
    // minutes.
    int now_minute = std::atoi(clock.substr(11, 2).c_str()) * 60 + std::atoi(clock.substr(14, 2).c_str());
    if (is_tag(minute) && now_minute != last_minute) {
      KV_VALUE v{};
      v.i = int16_t(now_minute);
      kv_write(t.id, &minute, 1, &v);
      last_minute = now_minute;
    }
    if (stopping)
      break;
    if (is_tag(ack)) {
      bool acked = false;
      if (!wait_ack(t.id, ack, o.ack_ms, &acked))
        break;
      if (!acked && ++missed == 1)
        show(t, 1, "Plant simulation running; a sample was not acknowledged in time");
    }
    next += std::chrono::milliseconds(o.period_ms);
    if (next < Clock::now())
      next = Clock::now();
    if (!sleep_until(t.id, next))
      break;
  }
  show(t, 0, "Plant simulation stopped after sample " + std::to_string(plant.sample));
  kv_exit_task(t.id);
  return 0;
}
