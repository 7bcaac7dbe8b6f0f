// plantsim as a real process on a kernel application of its own: what it writes, the
// acknowledgement handshake, the stop request, and the start-up failures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "plantsim.h"
#include "simplant.h"

namespace {

using Clock = std::chrono::steady_clock;

// Data types of the test application, numbered from 1.
enum { T_STAT = 1, T_TEXT, T_LEVEL, T_TEMP, T_PUMP, T_CLOCK, T_SAMPLE, T_ACK, T_MINUTE };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class P>
bool eventually(P pred, int ms = 5000)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end)
      return pred();
    sleep_ms(5);
  }
  return true;
}

using kvkit::in_child;

// A temporary Kvapp with a kernel application of its own, always removed with every object.
struct Plant {
  std::string name = kvkit::unique_name("SIM");
  kvkit::TempDir tmp{"simapp"};
  std::string dir = tmp.path;
  int slot = -1;
  int16_t me = -1;

  Plant()
  {
    KVA_DEF d;
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    d.domains = {{"PLANT", ""}};
    d.users = {{"OPERATOR", "PLANT"}};
    d.types = {{"STATUS", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 80, 0}, {"LEVEL", KV_FLOAT, 1, 0, 0},
               {"TEMP", KV_FLOAT, 1, 0, 0},    {"PUMP", KV_DIGITAL, 1, 0, 0},  {"CLOCK", KV_MESSAGE, 1, 32, 0},
               {"SAMPLE", KV_LONG, 1, 0, 0},   {"ACK", KV_DIGITAL, 1, 0, 0},   {"MINUTE", KV_ANALOG, 1, 0, 0}};
    std::string err;
    slot = kvkit::create_app(d, &err);
    EXPECT_GE(slot, 0) << err;
    me = int16_t(kv_register_task_in("SIMTEST", "plantsim test", name.c_str(), "PLANT", "OPERATOR"));
    EXPECT_GE(me, 0);
  }

  ~Plant()
  {
    if (me >= 0)
      kv_exit_task(me);
    kvkit::scrub(name, slot);
    EXPECT_TRUE(kvkit::app_gone(name, slot));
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
    int slot = in_child([&] {
      std::string err;
      int id = kva_define_task(p.name, "OPERATOR", "PLANT", "PLANTSIM", "", tag(T_STAT, 1), tag(T_TEXT, 1), &err);
      return id < 0 ? -1 : id & 0xFF;
    });
    EXPECT_GE(slot, 0);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      setenv("KVNAME", p.name.c_str(), 1);
      setenv("KVUSER", "OPERATOR", 1);
      setenv("KVDOMAIN", "PLANT", 1);
      setenv("KVAPP", p.dir.c_str(), 1);
      std::string prog = std::string(KV_BIN_DIR) + "/plantsim";
      std::vector<char*> av{prog.data()};
      for (auto& a : args)
        av.push_back(a.data());
      av.push_back(nullptr);
      execv(prog.c_str(), av.data());
      _exit(127);
    }
    close(out[1]);
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~Sim()
  {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0)
      close(from_);
    EXPECT_EQ(out_.find("Sanitizer"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("runtime error"), std::string::npos) << out_;
  }

  // The exit code, or -1 when it has not ended within ms (it is killed then).
  int wait_exit(int ms = 5000)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0) {
      drain();
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      sleep_ms(5);
    }
    return -1;
  }
  int stop(int ms = 5000)
  {
    EXPECT_EQ(kv_signal_task(plant_.me, "PLANTSIM", KV_SIG_TERM), 0);
    return wait_exit(ms);
  }
  const std::string& output()
  {
    drain();
    return out_;
  }

 private:
  void drain()
  {
    char b[4096];
    for (ssize_t n; from_ >= 0 && (n = read(from_, b, sizeof b)) > 0;)
      out_.append(b, size_t(n));
  }
  Plant& plant_;
  pid_t pid_ = -1;
  int from_ = -1;
  std::string out_;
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
