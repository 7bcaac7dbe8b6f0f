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

namespace {

using Clock = std::chrono::steady_clock;
using kvkit::eventually;
using kvkit::sleep_ms;

// Data types of the test application, numbered from 1.
enum { T_STAT = 1, T_TEXT, T_LEVEL, T_TEMP, T_PUMP, T_CLOCK, T_SAMPLE, T_ACK, T_MINUTE };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF plant_def()
{
  return kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 80, 0}, {"LEVEL", KV_FLOAT, 1, 0, 0},
                         {"TEMP", KV_FLOAT, 1, 0, 0},    {"PUMP", KV_DIGITAL, 1, 0, 0},  {"CLOCK", KV_MESSAGE, 1, 32, 0},
                         {"SAMPLE", KV_LONG, 1, 0, 0},   {"ACK", KV_DIGITAL, 1, 0, 0},   {"MINUTE", KV_ANALOG, 1, 0, 0}},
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
  void write_globals(bool with_ack, uint32_t skip = 0, uint32_t level = tag(T_LEVEL))
  {
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "GLOBAL").fields("object:u32 tag:u32");
    std::vector<std::pair<uint32_t, uint32_t>> objs = {
        {SIM_OBJ_LEVEL, level},           {SIM_OBJ_TEMP, tag(T_TEMP)},     {SIM_OBJ_PUMP, tag(T_PUMP)},
        {SIM_OBJ_CLOCK, tag(T_CLOCK)},    {SIM_OBJ_SAMPLE, tag(T_SAMPLE)}, {SIM_OBJ_MINUTE, tag(T_MINUTE)}};
    if (with_ack)
      objs.push_back({SIM_OBJ_ACK, tag(T_ACK)});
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
  int wait_exit(int ms = 5000) { return proc_.wait_exit(ms); }
  int stop(int ms = 5000)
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
    sleep_ms(7);
  }
  EXPECT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_EQ(p.status(), 0);
  EXPECT_NE(p.text().find("stopped after sample"), std::string::npos) << p.text();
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
    ASSERT_TRUE(eventually([&] { return p.sample() == n; }, 3000)) << "after acknowledgement " << n - 1;
  }
  // A stop request ends the wait for an acknowledgement at once.
  auto t0 = Clock::now();
  EXPECT_EQ(sim.stop(), 0) << sim.output();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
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

}  // namespace
