// plantsim as a real process on a kernel application of its own: what it writes, the
// acknowledgement handshake, the stop request, and the start-up failures.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "plantsim.h"
#include "simplant.h"

namespace plantsim_test {

namespace {

using Clock = std::chrono::steady_clock;
using kvkit::eventually;
using kvkit::sleep_ms;

// Data types of the test application, numbered from 1.
enum { T_STAT = 1, T_TEXT, T_LEVEL, T_TEMP, T_PUMP, T_CLOCK, T_SAMPLE, T_ACK, T_MINUTE, T_MBX, T_CTL, T_ACCEPT, T_PH };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF plant_def()
{
  return kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 80, 0}, {"LEVEL", KV_FLOAT, 1, 0, 0},
                         {"TEMP", KV_FLOAT, 1, 0, 0},    {"PUMP", KV_DIGITAL, 1, 0, 0},  {"CLOCK", KV_MESSAGE, 1, 32, 0},
                         {"SAMPLE", KV_LONG, 1, 0, 0},   {"ACK", KV_DIGITAL, 1, 0, 0},   {"MINUTE", KV_ANALOG, 1, 0, 0},
                         {"MBX", KV_MAILBOX, 2, 0, 0},   {"CTL", KV_DIGITAL, 2, 0, 0},   {"ACCEPT", KV_DIGITAL, 1, 0, 0},
                         {"PH", KV_FLOAT, 1, 0, 0}},
                        "PLANT", "OPERATOR");
}

// A temporary Kvapp with a kernel application of its own, always removed with every object.
struct Plant {
  kvkit::TestApp app{"SIM", plant_def(), "simapp"};
  const std::string& name = app.name();
  const std::string& dir = app.app_dir();
  int16_t me = -1;

  Plant()
  {
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("SIMTEST", "plantsim test", "PLANT", "OPERATOR"));
    EXPECT_GE(me, 0);
  }

  ~Plant()
  {
    app.remove();
    EXPECT_TRUE(kvkit::app_gone(name, app.slot()));
  }
  // The global objects of the domain; `skip` leaves one out, `level` overrides the level tag.
  void write_globals(bool with_ack, uint32_t skip = 0, uint32_t level = tag(T_LEVEL), bool driver = false,
                     bool accept = false, uint32_t ph = KV_NOTAG)
  {
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "GLOBAL").fields("object:u32 tag:u32");
    std::vector<std::pair<uint32_t, uint32_t>> objs = {
        {SIM_OBJ_LEVEL, level},           {SIM_OBJ_TEMP, tag(T_TEMP)},     {SIM_OBJ_PUMP, tag(T_PUMP)},
        {SIM_OBJ_CLOCK, tag(T_CLOCK)},    {SIM_OBJ_SAMPLE, tag(T_SAMPLE)}, {SIM_OBJ_MINUTE, tag(T_MINUTE)}};
    if (with_ack)
      objs.push_back({SIM_OBJ_ACK, tag(T_ACK)});
    if (accept)
      objs.push_back({SIM_OBJ_ACCEPT, tag(T_ACCEPT)});
    if (ph != KV_NOTAG)
      objs.push_back({SIM_OBJ_PH, ph});
    if (driver)
      objs.insert(objs.end(), {{SIM_OBJ_PLCMBX, tag(T_MBX, 0)},
                               {SIM_OBJ_PLCREQ, tag(T_MBX, 1)},
                               {SIM_OBJ_PLCREAD, tag(T_CTL, 0)},
                               {SIM_OBJ_PLCCMD, tag(T_CTL, 1)}});
    for (auto& o : objs)
      if (o.first != skip)
        t.row({o.first, o.second});
    f.write(dir + "/plant/ct/global.ct");
  }

  int32_t sample()
  {
    uint32_t t = tag(T_SAMPLE);
    KV_VALUE v{};
    return kv_read(me, &t, 1, &v) == 0 ? v.l : -1;
  }
  int16_t status()
  {
    uint32_t t = tag(T_STAT, 1);
    KV_VALUE v{};
    return kv_read(me, &t, 1, &v) == 0 ? v.i : -1;
  }
  std::string text()
  {
    uint32_t t = tag(T_TEXT, 1);
    char b[128] = {};
    KV_VALUE v{};
    v.msg = KV_MSGVAL{b, sizeof b - 1, 0};
    return kv_read(me, &t, 1, &v) == 0 ? std::string(b, v.msg.len) : "";
  }
};

// plantsim as a process of its own, its output collected; killed and reaped at the end.
class Sim {
 public:
  explicit Sim(Plant& p, std::vector<std::string> args) : plant_(p)
  {
    EXPECT_GE(p.app.define_task("OPERATOR", "PLANT", "PLANTSIM", "", tag(T_STAT, 1), tag(T_TEXT, 1)), 0);
    args.insert(args.begin(), std::string(KV_BIN_DIR) + "/plantsim");
    EXPECT_TRUE(proc_.start(args, {{"KVNAME", p.name}, {"KVUSER", "OPERATOR"}, {"KVDOMAIN", "PLANT"}, {"KVAPP", p.dir}}));
  }
  ~Sim()
  {
    proc_.kill_now();
    EXPECT_TRUE(kvkit::sanitizer_clean(proc_.output())) << proc_.output();
  }

  // The exit code, or -1 when it has not ended within ms (it is killed then).
  int wait_exit(int ms = 20000) { return proc_.wait_exit(ms); }
  int stop(int ms = 20000)
  {
    EXPECT_EQ(kv_signal_task(plant_.me, "PLANTSIM", KV_SIG_TERM), 0);
    return wait_exit(ms);
  }
  const std::string& output() { return proc_.output(); }

 private:
  Plant& plant_;
  kvkit::Program proc_;
};

// One read of every value the simulation writes, as a logger would take them.
struct Values {
  double level, temp;
  int16_t pump;
  std::string clock;
  int32_t sample;
};

Values read_all(Plant& p)
{
  uint32_t tags[] = {tag(T_LEVEL), tag(T_TEMP), tag(T_PUMP), tag(T_CLOCK), tag(T_SAMPLE)};
  uint16_t kinds[5], offs[5];
  EXPECT_EQ(kv_get_tag_info(tags, 5, kinds, offs), 0);
  std::vector<uint8_t> buf(size_t(offs[4]) + 8);
  char text[64] = {};
  KV_MSGVAL m{text, sizeof text - 1, 0};
  std::memcpy(&buf[offs[3]], &m, sizeof m);
  EXPECT_EQ(kv_read(p.me, tags, 5, buf.data()), 0);
  Values v;
  std::memcpy(&v.level, &buf[offs[0]], 8);
  std::memcpy(&v.temp, &buf[offs[1]], 8);
  std::memcpy(&v.pump, &buf[offs[2]], 2);
  std::memcpy(&m, &buf[offs[3]], sizeof m);
  v.clock.assign(text, m.len);
  std::memcpy(&v.sample, &buf[offs[4]], 4);
  return v;
}

TEST(PlantSim, WritesTheModelsValuesTogetherAndStopsOnRequest)
{
  Plant p;
  p.write_globals(false);
  Sim sim(p, {"-p", "20"});
  ASSERT_TRUE(eventually([&] { return p.sample() >= 30; })) << sim.output();
  EXPECT_EQ(p.status(), 1);
  // Every read sees one sample whole: the values are those of the model at its number.
  for (int i = 0; i < 20; i++) {
    Values v = read_all(p);
    SIM_PLANT want = sim_plant_at(uint32_t(v.sample));
    EXPECT_EQ(v.level, want.level) << "sample " << v.sample;
    EXPECT_EQ(v.temp, want.temp) << "sample " << v.sample;
    EXPECT_EQ(v.pump, want.pump) << "sample " << v.sample;
    EXPECT_EQ(v.clock.size(), 19u) << v.clock;
    // The next read sees another sample.
    ASSERT_TRUE(eventually([&] { return p.sample() != v.sample; })) << sim.output();
  }
  EXPECT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_EQ(p.status(), 0);
  EXPECT_NE(p.text().find("stopped after sample"), std::string::npos) << p.text();
}

// Killed and started again, the plant goes on from the last sample it wrote, with the model's
// values of each sample: a logger's series has no repeat.
TEST(PlantSim, StartedAgainAfterAKillGoesOnFromTheLastSampleItWrote)
{
  Plant p;
  p.write_globals(false);
  int32_t last = 0;
  {
    Sim first(p, {"-p", "20"});
    ASSERT_TRUE(eventually([&] { return p.sample() >= 10; })) << first.output();
  }  // killed where it stands
  last = p.sample();
  ASSERT_GE(last, 10);
  Sim again(p, {"-p", "200"});
  ASSERT_TRUE(eventually([&] { return p.sample() != last; }, 10000, 1)) << again.output();
  Values v = read_all(p);
  EXPECT_GT(v.sample, last) << "it counted again from " << v.sample;
  SIM_PLANT want = sim_plant_at(uint32_t(v.sample));
  EXPECT_EQ(v.level, want.level) << "sample " << v.sample;
  EXPECT_EQ(v.temp, want.temp) << "sample " << v.sample;
  EXPECT_EQ(again.stop(), 0) << again.output();
}

// With its tag the pH goes out in the same write: a read with the sample number sees the pH of
// that sample. A pH tag of another kind is refused at the start.
TEST(PlantSim, WritesThePhOfEachSampleWithItsNumber)
{
  {
    Plant p;
    p.write_globals(false, 0, tag(T_LEVEL), false, false, tag(T_PH));
    Sim sim(p, {"-p", "20"});
    ASSERT_TRUE(eventually([&] { return p.sample() >= 10; })) << sim.output();
    for (int i = 0; i < 20; i++) {
      uint32_t tags[] = {tag(T_PH), tag(T_SAMPLE)};
      uint16_t kinds[2], offs[2];
      ASSERT_EQ(kv_get_tag_info(tags, 2, kinds, offs), 0);
      std::vector<uint8_t> buf(size_t(offs[1]) + 8);
      ASSERT_EQ(kv_read(p.me, tags, 2, buf.data()), 0);
      double ph = 0;
      int32_t n = 0;
      std::memcpy(&ph, &buf[offs[0]], 8);
      std::memcpy(&n, &buf[offs[1]], 4);
      EXPECT_EQ(ph, sim_plant_ph(uint32_t(n))) << "sample " << n;
      ASSERT_TRUE(eventually([&] { return p.sample() != n; })) << sim.output();
    }
    EXPECT_EQ(sim.stop(), 0) << sim.output();
  }
  Plant p;
  p.write_globals(false, 0, tag(T_LEVEL), false, false, tag(T_PUMP));
  Sim sim(p, {"-p", "20"});
  EXPECT_EQ(sim.wait_exit(), 1) << sim.output();
  EXPECT_NE(p.text().find("(pH) is not a float tag"), std::string::npos) << p.text();
}

TEST(PlantSim, WaitsForTheAcknowledgementOfEachSample)
{
  Plant p;
  p.write_globals(true);
  Sim sim(p, {"-p", "20", "-w", "60000"});
  ASSERT_TRUE(eventually([&] { return p.sample() == 1; })) << sim.output();
  sleep_ms(300);
  EXPECT_EQ(p.sample(), 1) << "a sample went by unacknowledged";
  // The logger's done tag is forced-written with 1 after each row: the same value moves it on.
  for (int32_t n = 2; n <= 5; n++) {
    uint32_t ack = tag(T_ACK);
    KV_VALUE v{};
    v.i = 1;
    ASSERT_EQ(kv_forced_write(p.me, &ack, 1, &v), 0);
    ASSERT_TRUE(eventually([&] { return p.sample() == n; }, 10000)) << "after acknowledgement " << n - 1;
  }
  // A stop request ends the wait for an acknowledgement at once: long before the wait limit of
  // a minute, however loaded the machine.
  auto t0 = Clock::now();
  EXPECT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
}

TEST(PlantSim, WithoutAcknowledgementGoesOnAfterItsWaitLimit)
{
  Plant p;
  p.write_globals(true);
  Sim sim(p, {"-p", "20", "-w", "50"});
  ASSERT_TRUE(eventually([&] { return p.sample() >= 4; })) << sim.output();
  EXPECT_NE(p.text().find("not acknowledged"), std::string::npos) << p.text();
  EXPECT_EQ(sim.stop(), 0);
}

// With -a every sample's write sets the accept tag with the values, as an SPC task's accept
// trigger; the next sample waits until the SPC has reset it, and goes out forced after the wait
// limit, so that a slow SPC still sees every sample change the tag.
TEST(PlantSim, AcceptTagInTheSampleWriteWaitsForTheSpcToTakeIt)
{
  Plant p;
  p.write_globals(false, 0, tag(T_LEVEL), false, true);
  const uint32_t accept = tag(T_ACCEPT);
  kv_clear_chng(p.me, &accept, 1);
  Sim sim(p, {"-p", "20", "-w", "400", "-a"});
  for (int32_t n = 1; n <= 4; n++) {
    ASSERT_TRUE(eventually([&] { return kvkit::read_int(p.me, accept) == 1; }, 5000)) << sim.output();
    // The values read with the trigger belong to the sample that set it.
    Values v = read_all(p);
    EXPECT_EQ(v.sample, n);
    EXPECT_EQ(v.level, sim_plant_at(uint32_t(n)).level);
    ASSERT_EQ(kvkit::write_int(p.me, accept, 0), 0);
    kv_clear_chng(p.me, &accept, 1);
    if (n < 4) {
      ASSERT_TRUE(eventually([&] { return p.sample() == n + 1; }, 5000)) << sim.output();
    }
  }
  // Sample 5 is not taken: sample 6 comes after the wait limit, forced, so the tag changes again
  // although it stands at 1.
  ASSERT_TRUE(eventually([&] { return p.sample() == 5; }, 5000)) << sim.output();
  kv_clear_chng(p.me, &accept, 1);
  ASSERT_TRUE(eventually([&] { return p.sample() == 6; }, 5000)) << sim.output();
  uint16_t flag = 0;
  EXPECT_EQ(kv_test_chng(p.me, p.me, &accept, 1, &flag), 0);
  EXPECT_EQ(flag, 1);
  EXPECT_NE(p.text().find("had not taken a sample"), std::string::npos) << p.text();
  // The output names each sample the SPC did not take, the first being sample 5.
  const std::string missed = "the SPC had not taken sample 5 within 400 ms: sample 6 goes out forced";
  ASSERT_TRUE(eventually([&] { return sim.output().find(missed) != std::string::npos; }, 5000)) << sim.output();
  EXPECT_NE(kvkit::lines_with(sim.output(), "had not taken sample").front().find(missed), std::string::npos) << sim.output();
  EXPECT_EQ(sim.stop(), 0) << sim.output();
}

// A stop while the SPC has not taken the last sample: the wait goes on (the SPC still runs and
// must read that sample before the next is written over it), then the sample the plant stepped to
// (or its PLC stands at) still goes out before the task stops; the number it says it stopped
// after is the one the tags show.
TEST(PlantSim, AStopDuringTheAcceptWaitStillWritesTheSample)
{
  Plant p;
  p.write_globals(false, 0, tag(T_LEVEL), false, true);
  const uint32_t accept = tag(T_ACCEPT);
  ASSERT_EQ(kvkit::write_int(p.me, accept, 1), 0);  // the last sample, not taken yet
  Sim sim(p, {"-p", "20", "-w", "60000", "-a"});
  ASSERT_TRUE(eventually([&] { return p.text().find("Plant simulation running") != std::string::npos; }, 5000))
      << sim.output();
  // Another task holds the kernel lock when the stop comes: the plant, looking at the accept tag
  // every 2 ms, is then waiting for the lock, and a stop that comes during that wait ends it with
  // KV_E_TERM. The read (and later the write of the sample) is made again until the lock is free.
  // The lock is held across many of the plant's looks; how long does not decide the outcome.
  ASSERT_EQ(kv_lock(p.me), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kv_signal_task(p.me, "PLANTSIM", KV_SIG_TERM), 0);
  // The SPC takes the last sample: the plant writes its own and stops, long before its wait limit.
  EXPECT_EQ(p.sample(), 0);
  ASSERT_EQ(kvkit::write_int(p.me, accept, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kv_unlock(p.me), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(sim.wait_exit(), 0) << sim.output();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "the stop waited for the wait limit";
  const std::string text = p.text();
  size_t at = text.find("stopped after sample ");
  ASSERT_NE(at, std::string::npos) << text;
  const int32_t said = std::atoi(text.c_str() + at + 21);
  EXPECT_EQ(p.sample(), said) << text;
  if (said > 0) {
    EXPECT_EQ(said, 1);
    EXPECT_EQ(read_all(p).level, sim_plant_at(1).level);
    EXPECT_EQ(kvkit::read_int(p.me, accept), 1) << "the sample goes out with its accept";
  }
}

TEST(PlantSim, StartUpFailuresEndWithAReason)
{
  struct Case {
    const char* what;
    std::vector<std::string> args;
    uint32_t skip;
    uint32_t level;
    const char* reason;
  } cases[] = {
      {"no sample object", {}, SIM_OBJ_SAMPLE, tag(T_LEVEL), "global object 203"},
      {"level tag of the wrong kind", {}, 0, tag(T_PUMP), "level tag is of the wrong kind"},
      {"level tag that does not exist", {}, 0, tag(40), "does not exist"},
      {"period too short", {"-p", "5"}, 0, tag(T_LEVEL), "bad option -p 5"},
      {"period not a number", {"-p10x"}, 0, tag(T_LEVEL), "bad option -p 10x"},
      {"stray argument", {"fast"}, 0, tag(T_LEVEL), "unexpected argument fast"},
      {"accept without its object", {"-a"}, 0, tag(T_LEVEL), "global object 209 (accept) is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant p;
    p.write_globals(false, c.skip, c.level);
    Sim sim(p, c.args);
    EXPECT_EQ(sim.wait_exit(), 1);
    EXPECT_NE(sim.output().find(c.reason), std::string::npos) << sim.output();
    EXPECT_EQ(p.status(), 0);
    EXPECT_NE(p.text().find(c.reason), std::string::npos) << p.text();
  }
}

// ---- driver mode: the test task plays the Modbus driver ----

// The driver's side of one exchange with the plant task in driver mode.
struct FakeDriver {
  Plant& p;
  const uint32_t mine = tag(T_MBX, 0), pd = tag(T_MBX, 1), rd = tag(T_CTL, 0), cmd = tag(T_CTL, 1);

  void send(uint32_t user2, int kind, std::vector<uint8_t> body)
  {
    MBXMSG m{};
    m.body = body.data();
    m.size = m.len = uint16_t(body.size());
    m.SrcTag = 0xFFFFFFFFu;
    m.Type = uint16_t(kind);
    m.User2 = user2;
    ASSERT_EQ(kv_write_mbx(p.me, mine, &m), 0);
  }
  // Takes the next command from the request mailbox: the sample it asks for, -1 if none came.
  long command(int ms = 10000)
  {
    uint16_t n = 0;
    if (!eventually([&] { return kv_count_mbx(p.me, pd, &n) == 0 && n > 0; }, ms))
      return -1;
    std::vector<uint8_t> b(256);
    MBXMSG h{};
    h.body = b.data();
    h.size = uint16_t(b.size());
    if (kv_read_mbx(p.me, pd, &h, 0) != 0 || (h.Type & 0xF) != 4 || h.User2 != cmd || h.len != 12 ||
        h.SrcTag != mine || (b[2] | b[3] << 8) != 2 || (b[4] | b[5] << 8) != SIM_REG_CMD_LO + 1)
      return -2;
    send(cmd, 5, std::vector<uint8_t>(b.begin(), b.begin() + 8));
    return long(b[8] << 8 | b[9]) | long(b[10] << 8 | b[11]) << 16;
  }
  // Waits until the read control tag is set, clears it; false if it was not set.
  bool read_asked(int ms = 10000)
  {
    if (!eventually([&] { return kvkit::read_int(p.me, rd) == 1; }, ms))
      return false;
    return kvkit::write_int(p.me, rd, 0) == 0;
  }
  // A read answer: the head Plusnet sends and the registers big-endian.
  static std::vector<uint8_t> answer(const SIM_PLANT& s, uint16_t count = SIM_REG_MODEL)
  {
    uint16_t regs[SIM_REG_MODEL];
    sim_plant_to_regs(s, regs);
    std::vector<uint8_t> b = {0x01, 0x2F, uint8_t(count), 0, 1, 0, 0x00, 0x0C};
    for (int i = 0; i < count && i < SIM_REG_MODEL; i++) {
      b.push_back(uint8_t(regs[i] >> 8));
      b.push_back(uint8_t(regs[i]));
    }
    return b;
  }
};

// Only an answer that holds the model's registers at the sample asked for reaches the tags; any
// other is shown in the message tag and the same sample is asked for again, so the tags never
// take a wrong value and the series keeps no gap.
TEST(PlantSim, DriverModeTakesOnlyAnswersThatHoldTheSampleAskedFor)
{
  Plant p;
  p.write_globals(false, 0, tag(T_LEVEL), true);
  Sim sim(p, {"-p", "20", "-d"});
  FakeDriver d{p};
  SIM_PLANT s2 = sim_plant_at(2), level_off = sim_plant_at(2);
  level_off.level = 200.0;
  struct Bad {
    const char* what;
    int kind;
    std::vector<uint8_t> body;
    const char* shown;
  } bad[] = {
      {"four registers", 3, FakeDriver::answer(s2, 4), "does not hold the model's registers"},
      {"a read error", 11, {0x01, 0x20, 2, 0, 1, 0, 0, 0x0C, 6, 0, 0, 0}, "error 6"},
      {"the PLC a sample ahead", 3, FakeDriver::answer(sim_plant_at(3)), "the PLC shows sample 3"},
      {"a level no state has", 3, FakeDriver::answer(level_off), "no state of the model"},
  };
  // Sample 1 as it should be.
  ASSERT_EQ(d.command(), 1) << sim.output();
  ASSERT_TRUE(d.read_asked()) << sim.output();
  d.send(d.rd, 3, FakeDriver::answer(sim_plant_at(1)));
  ASSERT_TRUE(eventually([&] { return p.sample() == 1; })) << sim.output();
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    ASSERT_EQ(d.command(), 2) << sim.output();
    ASSERT_TRUE(d.read_asked()) << sim.output();
    d.send(d.cmd, 3, FakeDriver::answer(sim_plant_at(7)));  // not the read data set's: dropped
    d.send(d.rd, b.kind, b.body);
    EXPECT_TRUE(eventually([&] { return p.text().find(b.shown) != std::string::npos; })) << p.text();
    EXPECT_EQ(p.sample(), 1);
  }
  ASSERT_EQ(d.command(), 2);
  ASSERT_TRUE(d.read_asked());
  d.send(d.rd, 3, FakeDriver::answer(s2));
  ASSERT_TRUE(eventually([&] { return p.sample() == 2; })) << sim.output();
  Values v = read_all(p);
  EXPECT_EQ(v.level, s2.level);
  EXPECT_EQ(v.temp, s2.temp);
  EXPECT_EQ(v.pump, s2.pump);
  EXPECT_NE(p.text().find("running on the PLC again"), std::string::npos) << p.text();
  // A stop while the next sample waits for its read answer: the sample is finished first.
  ASSERT_EQ(d.command(), 3);
  ASSERT_TRUE(d.read_asked());
  EXPECT_EQ(kv_signal_task(p.me, "PLANTSIM", KV_SIG_TERM), 0);
  EXPECT_TRUE(eventually([&] { return p.text() == "Plant simulation stopping after sample 3"; })) << p.text();
  d.send(d.rd, 3, FakeDriver::answer(sim_plant_at(3)));
  EXPECT_EQ(sim.wait_exit(10000), 0) << sim.output();
  EXPECT_EQ(p.sample(), 3);
}

}  // namespace

}  // namespace plantsim_test
