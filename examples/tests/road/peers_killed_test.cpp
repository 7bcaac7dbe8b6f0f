// The demo road with its SPC and alarm roads, each program started as the run script starts it,
// when three of its peers die at once: Rowvault, the alarm logger and Alerthub SIGKILLed in the
// middle of the run and started again as the script starts them. The SPC stores a transaction for
// every sample of the plant, the logger logs every sample, the alarm raised after the restarts
// reaches Alertpane's first line and the window of the client that was watching the killed server,
// and the orderly stop leaves no process, shared memory, socket or class entry behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "demo_road.h"
#include "demo_script.h"
#include "spc_road.h"
#include "kvtestkit.h"
#include "simplant.h"

namespace peers_killed_test {

namespace {

using namespace demo;

// The demo road plus the alarm and SPC roads as demo-alarms.sh and demo-spc.sh start them.
struct FullRoad {
  Road road;
  std::string run = road.p.kvapp + "/run";
  std::map<std::string, std::string> com_env;  // the COM programs' registry, COM and service directories
  int warden_in = -1;                          // our end of the alarm logger's command pipe
  kvkit::Program watch;                        // the client alarmwatch

  ~FullRoad()
  {
    watch.kill_now();
    if (warden_in >= 0)
      close(warden_in);
  }

  std::map<std::string, std::string> hub_env() const
  {
    std::map<std::string, std::string> e = road.env();
    e.insert(com_env.begin(), com_env.end());
    e["KVDOMAIN"] = "SHARED";
    e["KVUSER"] = "OPERATOR";
    return e;
  }
  bool start_warden()
  {
    return road.start("WARDEN", 8, {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", run + "/warden.in",
                                    kBin + "/warden", "-c", road.p.kvapp + "/warden.cfg"}) &&
           road.running("WARDEN", 8);
  }
  bool start_hub()
  {
    auto h = std::make_unique<kvkit::Program>();
    if (!h->start({kBin + "/alerthub"}, hub_env()))
      return false;
    road.tasks["ALERTHUB"] = std::move(h);
    return road.running("ALERTHUB", 9);
  }
  // The files of the alarm road, then its tasks and the client, then the SPC's.
  ::testing::AssertionResult roads()
  {
    const std::string& k = road.p.kvapp;
    std::filesystem::create_directories(run + "/svc");
    std::filesystem::create_directories(k + "/registry");
    std::filesystem::create_directories(k + "/com");
    chmod((k + "/com").c_str(), 0700);
    std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/examples/plant-demo/warden.cfg", k + "/warden.cfg");
    com_env = {{"KVREGISTRY", k + "/registry"}, {"KVCOMDIR", k + "/com"}, {"KVSVC_RUNDIR", run + "/svc"},
               {"KVEVENTLOG", run + "/events.log"}};
    std::ofstream(k + "/registry/HKEY_LOCAL_MACHINE.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\alarmtext]\n"
        << "\"Spooler\"=\"tee " << k << "/alarm-report.txt\"\n\"Format\"=\"text\"\n";
    kvkit::Program reg;
    std::map<std::string, std::string> e = road.env();
    e.insert(com_env.begin(), com_env.end());
    if (!reg.start({kBin + "/alerthub", "-RegServer"}, e) || reg.wait_exit(20000) != 0)
      return ::testing::AssertionFailure() << "alerthub -RegServer: " << reg.output();
    if (mkfifo((run + "/warden.in").c_str(), 0600) != 0 || (warden_in = open((run + "/warden.in").c_str(), O_RDWR)) < 0)
      return ::testing::AssertionFailure() << "the logger's pipe";
    if (!start_warden())
      return ::testing::AssertionFailure() << "warden: " << road.tasks["WARDEN"]->output();
    auto [rc, out] = road.kv({"define", road.p.name, "OPERATOR", "ALERTHUB", "-d", "SHARED", "-s", "STATUS[9]", "-m", "TEXT[9]"});
    if (rc != 0)
      return ::testing::AssertionFailure() << "define ALERTHUB: " << out;
    if (!start_hub())
      return ::testing::AssertionFailure() << "alerthub: " << road.tasks["ALERTHUB"]->output();
    if (!road.start("ALERTPANE", 10, {kBin + "/alertpane"}) || !road.running("ALERTPANE", 10))
      return ::testing::AssertionFailure() << "alertpane: " << road.tasks["ALERTPANE"]->output();
    watch.start({kBin + "/alarmwatch", "-p", "alarmtext"}, e);
    if (!kvkit::eventually([&] { return watch.output().find("watching the present alarms") != std::string::npos; },
                           30000, 20))
      return ::testing::AssertionFailure() << "alarmwatch: " << watch.output();
    if (!start_spc(road, run))
      return ::testing::AssertionFailure() << road.outputs();
    return ::testing::AssertionSuccess();
  }
  int stop(const std::string& t) { return stop_task(road, t); }
};

long sample_now(Road& road) { return std::atol(road.tag("SAMPLE").c_str()); }

// The sample stored when the historian was killed may have had its commit made without its
// answer reaching the SPC or Tablelog: neither stores it a second time (both look for it first).
TEST(DemoRoad, RowvaultTheAlarmLoggerAndAlerthubKilledAndStartedAgainTheSpcStoresEverySampleAndTheNextAlarmIsShown)
{
  FullRoad f;
  Road& road = f.road;
  road.plant_wait_ms = 5000;  // as the script runs the plant
  road.plant_extra = {"-a"};
  road.roads = [&] { return f.roads(); };
  ASSERT_TRUE(road.up()) << road.outputs() << f.watch.output();
  auto spc_last = [&] {
    auto r = query(road, "SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN");
    return r.empty() ? 0L : std::atol(r[0][0].c_str());
  };
  // A few samples stored by both, well before the tank passes 75 % (sample 43).
  ASSERT_TRUE(kvkit::eventually([&] { return spc_last() >= 5 && road.rows().size() >= 5; }, 30000, 50))
      << road.outputs();
  ASSERT_LT(sample_now(road), 30) << "the plant ran past the alarm before the kills";
  EXPECT_EQ(road.tag("ALLINE[0]").find("HIGH LEVEL"), std::string::npos);

  // The three die at once and stay away a few seconds: until the plant has moved on after a wait
  // for the done tag that the logger cannot give without the historian (longer than three of
  // the alarm logger's one-second beats, after which the viewer takes it for restarted). Then
  // each is started again as the script starts it, in its order.
  for (const char* t : {"ROWVAULT", "WARDEN", "ALERTHUB"}) road.tasks[t]->kill_now();
  long killed_at = sample_now(road);
  ASSERT_TRUE(kvkit::eventually([&] { return sample_now(road) >= killed_at + 2; }, 30000, 50)) << road.outputs();
  ASSERT_TRUE(road.start("ROWVAULT", 0, {kBin + "/rowvault", "-L"}));
  ASSERT_TRUE(road.running("ROWVAULT", 0)) << road.tasks["ROWVAULT"]->output();
  ASSERT_TRUE(f.start_warden()) << road.tasks["WARDEN"]->output();
  ASSERT_TRUE(f.start_hub()) << road.tasks["ALERTHUB"]->output();
  // The client found its server lost and watches the restarted one.
  EXPECT_TRUE(kvkit::eventually(
      [&] { return kvkit::lines_with(f.watch.output(), "watching the present alarms").size() == 2; }, 30000, 20))
      << f.watch.output();
  EXPECT_NE(f.watch.output().find("the alarm server is lost"), std::string::npos) << f.watch.output();

  // The alarm raised after the restarts: in Alertpane's first line and in the client's new window.
  EXPECT_TRUE(kvkit::eventually([&] { return road.tag("ALLINE[0]").find("HIGH LEVEL: the tank is") != std::string::npos; },
                                40000, 50))
      << "ALLINE[0] " << road.tag("ALLINE[0]") << "\n" << road.outputs();
  auto after_reconnect = [&] {
    const std::string& o = f.watch.output();
    size_t at = o.rfind("watching the present alarms");
    return at == std::string::npos ? std::string() : o.substr(at);
  };
  EXPECT_TRUE(kvkit::eventually(
      [&] { return after_reconnect().find(" | Active (Unack) | operator - | HIGH LEVEL: the tank is") != std::string::npos; },
      30000, 20))
      << f.watch.output();
  for (const char* t : {"ROWVAULT", "TABLELOG", "PLANTSIM", "WARDEN", "ALERTHUB", "ALERTPANE", "spcdata", "spcgraph", "CHARTSIM"})
    EXPECT_TRUE(road.alive(t)) << t << " ended\n" << road.outputs();
  EXPECT_GT(sample_now(road), killed_at);

  // The orderly stop of the script: the plant, a bounded wait for the logger and the SPC to catch
  // up, the SPC's tasks, the logger, the client, the alarm programs, the historian, the run manager.
  ASSERT_EQ(f.stop("PLANTSIM"), 0) << road.tasks["PLANTSIM"]->output();
  const long last = sample_now(road);
  EXPECT_TRUE(kvkit::eventually([&] { return spc_last() >= last && long(road.rows().size()) >= last; }, 20000, 100))
      << "the SPC stored " << spc_last() << ", the logger " << road.rows().size() << " of " << last << " samples\n"
      << road.outputs();
  // Every sample is one SPC transaction holding the plant's pH and temperature at that sample,
  // and one row of the logger.
  std::map<long, std::map<std::string, double>> tran;
  for (auto& r : query(road, "SELECT T.DIMN_TRAN, RTRIM(D.DIMN_NAME), T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST D "
                           "WHERE T.DIMN_ID = D.DIMN_ID"))
    tran[std::atol(r[0].c_str())][r[1]] = std::atof(r[2].c_str());
  std::string wrong;
  for (long s = 1; s <= last; s++) {
    SIM_PLANT want = sim_plant_at(uint32_t(s));
    auto it = tran.find(s);
    if (it == tran.end() || it->second.size() != 2 || std::abs(it->second["PH"] - sim_plant_ph(uint32_t(s))) > 1e-9 ||
        std::abs(it->second["TEMP"] - want.temp) > 1e-9)
      wrong += " " + std::to_string(s);
  }
  EXPECT_EQ(long(tran.size()), last);
  // No transaction is stored twice (a commit made by the historian that was killed before it
  // answered is not made again).
  auto rows = query(road, "SELECT COUNT(*) FROM DIMN_TRAN");
  EXPECT_EQ(rows.empty() ? "" : rows[0][0], std::to_string(2 * last));
  EXPECT_EQ(wrong, "") << "transactions without the values of their sample (the kill came at sample " << killed_at
                       << ")\n" << spc_log(road.p.kvapp);
  // The logger's rows: none twice (the samples logged twice are named, beside the sample of the kill).
  std::map<long, int> logged;
  for (const Row& r : road.rows()) logged[r.sample]++;
  std::string twice;
  for (auto [sample, n] : logged)
    if (n > 1) twice += " " + std::to_string(sample);
  EXPECT_EQ(twice, "") << "samples logged twice (the kill came at sample " << killed_at << ")";
  expect_complete(road.rows(), last, "the logged rows");

  for (const char* t : {"CHARTSIM", "spcgraph", "spcdata", "TABLELOG"}) EXPECT_EQ(f.stop(t), 0) << t << road.outputs();
  ASSERT_EQ(::kill(f.watch.pid(), SIGTERM), 0);
  EXPECT_EQ(f.watch.wait_exit(10000), 0) << f.watch.output();
  for (const char* t : {"ALERTPANE", "ALERTHUB"}) EXPECT_EQ(f.stop(t), 0) << t << road.outputs();
  ASSERT_EQ(write(f.warden_in, "quit\n", 5), 5);
  EXPECT_EQ(road.tasks["WARDEN"]->wait_exit(15000), 0) << road.tasks["WARDEN"]->output();
  EXPECT_EQ(f.stop("ROWVAULT"), 0) << road.tasks["ROWVAULT"]->output();
  EXPECT_EQ(f.stop("PILOT"), 0) << road.tasks["PILOT"]->output();
  auto [rc, out] = road.kv({"delete", road.p.name});
  EXPECT_EQ(rc, 0) << out;

  // Nothing is left: no process of the application, no shared memory, nothing in the COM directory.
  EXPECT_TRUE(processes_of(road.p.name).empty()) << "a process of " << road.p.name << " is left";
  EXPECT_GE(road.slot, 0);
  EXPECT_TRUE(kvkit::app_gone(road.p.name, road.slot)) << "shared memory of " << road.p.name << " is left";
  std::vector<std::string> com;
  for (const auto& e : std::filesystem::directory_iterator(road.p.kvapp + "/com")) com.push_back(e.path().filename());
  EXPECT_TRUE(com.empty()) << "left in the COM directory: " << (com.empty() ? "" : com[0]);
  EXPECT_TRUE(kvkit::sanitizer_clean(road.outputs() + f.watch.output())) << road.outputs() << f.watch.output();
}

}  // namespace

}  // namespace peers_killed_test
