// The demo through the run script with the drivers road: the plant's values come from the
// simulated PLC through the Modbus driver. Every sample is logged with the model's values on
// SQLite and PostgreSQL, the driver stops after the plant with its device closed (502), the PLC's
// registers as mbpoll reads them equal the last row, and nothing is left: no process, no shared
// memory, no port still taking connections. Ctrl-C in the middle loses no committed row; a PLC
// that stops answering is reported on the progress line and the demo still stops in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "demo_script.h"

namespace drivers_demo_test {

namespace {

using namespace demo;

// The port the script printed for the PLC; -1 when none.
long plc_port(const std::string& out) { return number_after(out, "listening on 127.0.0.1:"); }

bool port_takes_connections(long port)
{
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The road's own stops and leftovers, on top of the plant's.
void expect_driver_road_ended(const std::string& app, const std::string& out, const std::string& kvapp)
{
  EXPECT_NE(out.find("Stopping: PLANTSIM, PLUSNET, mbplc, TABLELOG,"), std::string::npos) << out;
  EXPECT_NE(out.find("PLUSNET stopped: status 0, device status 502"), std::string::npos) << out;
  EXPECT_NE(out.find("mbplc stopped: at sample"), std::string::npos) << out;
  long port = plc_port(out);
  ASSERT_GT(port, 0) << out;
  EXPECT_FALSE(port_takes_connections(port)) << "the PLC's port " << port << " is still bound";
  expect_nothing_left(app, out, kvapp);
}

TEST(DriversDemo, EverySampleComesFromThePlcAndItsRegistersEqualTheLastRow)
{
  for (std::string db : {"sqlite", "postgres"}) {
    SCOPED_TRACE(db);
    Place p;
    Demo demo(db, 3, p.name, p.kvapp, {{"DEMO_ROADS", "drivers"}});
    int rc = demo.wait_exit(120000);
    const std::string& out = demo.output();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("PLUSNET           running"), std::string::npos) << out;
    EXPECT_NE(out.find("connected to PLC1 (device status 0)"), std::string::npos) << out;
    // The progress line says that the PLC answers, the driver runs and the device is healthy.
    EXPECT_NE(out.find(" | PLC ok"), std::string::npos) << out;
    long last = last_sample(out);
    EXPECT_GE(last, 5) << out;
    expect_complete(printed_rows(out), last, "printed");
    if (db == "sqlite")
      expect_complete(database_rows(p.kvapp + "/plant.db"), last, "in the database");
    // The registers as mbpoll read them: the model at the last sample, equal to the last row.
    SIM_PLANT want = sim_plant_at(uint32_t(last));
    char regs[160];
    std::snprintf(regs, sizeof regs, "  sample %ld, level %.2f %%, temperature %.2f C, pump %d\n  equal to the last logged row (sample %ld)",
                  last, want.level, want.temp, want.pump, last);
    EXPECT_NE(out.find(regs), std::string::npos) << regs << "\n" << out;
    // The plant task ran in its driver mode and said so.
    std::ifstream f(p.kvapp + "/run/mbplc.out");
    std::string plc((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(plc.find("STOPPED at sample " + std::to_string(last)), std::string::npos) << plc;
    expect_driver_road_ended(p.name, out, p.kvapp);
  }
}

TEST(DriversDemo, CtrlCStopsTheDriverAndThePlcAndKeepsEveryCommittedRow)
{
  Place p;
  Demo demo("sqlite", 120, p.name, p.kvapp, {{"DEMO_ROADS", "drivers"}});
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "| rows ") >= 10; }, 90000))
      << demo.output();
  std::vector<Row> before = database_rows(p.kvapp + "/plant.db");
  ASSERT_GE(before.size(), 5u);
  demo.interrupt();
  int rc = demo.wait_exit(90000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 130) << out;
  long last = last_sample(out);
  ASSERT_GE(last, long(before.size())) << out;
  std::vector<Row> after = database_rows(p.kvapp + "/plant.db");
  expect_kept(before, after, last);
  EXPECT_NE(out.find("equal to the last logged row (sample " + std::to_string(last) + ")"), std::string::npos) << out;
  expect_driver_road_ended(p.name, out, p.kvapp);
}

// The PLC frozen in the middle of the run (SIGSTOP: its socket stays open, nothing answers):
// the progress line shows that the PLC's sample cannot be read, and a line of its own the driver's
// error the plant task got; no sample is logged without the PLC, samples come again once it answers, and the
// orderly stop still ends everything within its bounds; the logged rows have no
// gap and no sample is doubled.
TEST(DriversDemo, AFrozenPlcIsReportedAndTheStopStillEndsEverything)
{
  Place p;
  Demo demo("sqlite", 120, p.name, p.kvapp, {{"DEMO_ROADS", "drivers"}});
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "| rows ") >= 5; }, 90000))
      << demo.output();
  long pid = number_after(demo.output(), "listening on 127.0.0.1:" + std::to_string(plc_port(demo.output())) + " (process ");
  ASSERT_GT(pid, 0) << demo.output();
  ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
  // The map's reply time-out is 5 s: the plant task says why no sample comes, and the PLC's
  // own sample number cannot be read.
  bool reported = demo.wait_for(
      [](const std::string& o) {
        size_t at = o.rfind("\n");
        size_t line = o.rfind("\n", at == std::string::npos || at == 0 ? 0 : at - 1);
        std::string last_line = o.substr(line == std::string::npos ? 0 : line);
        return last_line.find("| PLC sample ? |") != std::string::npos &&
               o.find("\n  PLANTSIM: PLC sample ") != std::string::npos &&
               o.find(": the driver answered with error") != std::string::npos;
      },
      60000);
  ::kill(pid_t(pid), SIGCONT);
  EXPECT_TRUE(reported) << demo.output();
  // Once it answers again, samples come again.
  long frozen_at = number_after(demo.output(), "| sample ");
  EXPECT_TRUE(demo.wait_for([&](const std::string& o) { return number_after(o, "| sample ") >= frozen_at + 3; }, 60000))
      << demo.output();
  demo.interrupt();
  int rc = demo.wait_exit(90000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 130) << out;
  long last = last_sample(out);
  expect_complete(database_rows(p.kvapp + "/plant.db"), last, "after the frozen PLC");
  expect_driver_road_ended(p.name, out, p.kvapp);
}

}  // namespace

}  // namespace drivers_demo_test
