// Rowvault started again and stopped by the operating system: requests that waited in its
// mailbox while no historian ran are answered at the start; damaged configuration is refused or
// reported, naming what is wrong, and a refused start shows its reason and deregisters; SIGTERM
// stops it in order, as the kernel's stop request does.
#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "rv_testing.h"

namespace restart_test {

using namespace rvt;

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// A schema table with one good schema, as bytes.
std::vector<uint8_t> schema_bytes()
{
  ctgen::CtFile f;
  auto& t = f.table(3, "S1");
  t.header("name:char[20] maxrec:u32").header_values({"PAIR", 100u});
  t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  t.row({0, "A", "INTEGER", ""}).row({0, "B", "CHAR", "20"});
  return f.bytes();
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

bool registered(int16_t me) { return kv_find_task(me, "ROWVAULT") >= 0; }

}  // namespace

// Requests written into the mailbox before Rowvault runs raised no change for it: they are
// answered at its start, without waiting for another request.
TEST(RowvaultRestart, RequestsWaitingInTheMailboxAtTheStartAreAnswered)
{
  Kvapp app;
  write_hist_config(app);
  app.write_ini("[ROWVAULT]\n");
  Client c(app, "CLIENT", 2);
  uint32_t first = c.send(FNC_HS_COMM, Client::texts(0x12345678u, true, {}));
  uint32_t second = c.send(FNC_HS_COMM, Client::texts(0x12345679u, true, {}));
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L1"}));
  Reply a = c.wait(first, 10000), b = c.wait(second, 5000);
  EXPECT_EQ(a.result, HSINVOPEN) << rv.output();
  EXPECT_EQ(b.result, HSINVOPEN) << rv.output();
  EXPECT_EQ(rv.stop(c.task()), 0);
}

// Each damaged configuration is refused (the start ends with its text in the message tag, status
// 0, and the task deregistered) or reported with the row it concerns while the rest runs.
TEST(RowvaultRestart, DamagedConfigurationIsRefusedOrReportedByName)
{
  struct Case {
    const char* what;
    std::function<void(Kvapp&)> setup;
    bool runs;          // the historian comes up and serves
    const char* text;   // in the message tag (or the daily log)
  } cases[] = {
      {"dbschema.ct announces 0xFFFFFFFF tables",
       [](Kvapp& app) {
         write_hist_config(app);
         std::vector<uint8_t> b = schema_bytes();
         put32(b, 4, 0xFFFFFFFFu);
         ctgen::write_bytes(app.path("ct/dbschema.ct"), b);
       },
       false, "Cannot read the configuration table ct/dbschema.ct"},
      {"a dbschema.ct table announces 0xFFFFFFFF records",
       [](Kvapp& app) {
         write_hist_config(app);
         std::vector<uint8_t> b = schema_bytes();
         put32(b, 8 + 24, 0xFFFFFFFFu);  // the first index entry's record count
         ctgen::write_bytes(app.path("ct/dbschema.ct"), b);
       },
       false, "Cannot read the configuration table ct/dbschema.ct"},
      {"alias status tag names no tag",
       [](Kvapp& app) {
         Config c = hist_config(app);
         c.aliases[0].status = 0x00070C0Cu;
         app.write_config(c);
       },
       true, "alias HIST (row 1): the status tag names no tag"},
      {"alias message tag names no tag",
       [](Kvapp& app) {
         Config c = hist_config(app);
         c.aliases[0].msg = 0x00070C0Cu;
         app.write_config(c);
       },
       true, "alias HIST (row 1): the message tag names no tag"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Kvapp app;
    k.setup(app);
    app.write_ini("[ROWVAULT]\n");
    int16_t me = app.task("WATCHER");
    Rowvault rv;
    auto t0 = Clock::now();
    ASSERT_TRUE(rv.start(app, {"-L1"}));
    if (!k.runs) {
      EXPECT_EQ(rv.wait_exit(10000), 1) << rv.output();
      // Refused at once: nothing was sized by the damaged count.
      EXPECT_LT(ms_since(t0), 3000);
      EXPECT_EQ(read_int(me, rv_status()), 0);
      EXPECT_NE(read_text(me, rv_msg()).find(k.text), std::string::npos) << read_text(me, rv_msg());
      EXPECT_FALSE(registered(me));
      continue;
    }
    ASSERT_TRUE(eventually([&] { return app.log().find(k.text) != std::string::npos; }, 5000))
        << app.log() << rv.output();
    ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg());
    // The alias still serves.
    Client c(app, "CLIENT", 2);
    Reply r = c.call(FNC_HS_OPEN, Client::texts(0, false, {"KVHOME", "KVHOME", "HIST", "CLIENT", "WRITER"}));
    EXPECT_EQ(r.result, HS_SUCCY) << r.text;
    EXPECT_EQ(rv.stop(me), 0);
  }
}

// The first open without kvhst.ini says so in the message tag; the session is served all the same.
TEST(RowvaultRestart, AMissingIniFileIsReportedAndTheOpenIsServed)
{
  RunningRowvault r([](Kvapp& app) { write_hist_config(app); }, {"-L1"}, nullptr);
  ASSERT_TRUE(r.up);
  Client c(r.app, "CLIENT", 2);
  Reply o = c.call(FNC_HS_OPEN, Client::texts(0, false, {"KVHOME", "KVHOME", "HIST", "CLIENT", "WRITER"}));
  EXPECT_EQ(o.result, HS_SUCCY) << o.text;
  EXPECT_TRUE(eventually([&] { return r.app.log().find("kvhst.ini not found") != std::string::npos; }, 5000))
      << r.app.log();
  EXPECT_NE(read_text(r.me, rv_msg()).find("kvhst.ini not found"), std::string::npos) << read_text(r.me, rv_msg());
  EXPECT_EQ(read_int(r.me, rv_status()), 2);
  EXPECT_NE(r.app.log().find("kvhst.ini was looked for in "), std::string::npos) << r.app.log();
}

// SIGTERM ends Rowvault in order: stopped state shown, deregistered, exit 0; it starts again.
TEST(RowvaultRestart, SigtermStopsInOrderAndItStartsAgain)
{
  Kvapp app;
  write_hist_config(app);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    Rowvault rv;
    ASSERT_TRUE(rv.start(app, {"-L1"}));
    ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg());
    ASSERT_EQ(::kill(rv.pid(), SIGTERM), 0);
    EXPECT_EQ(rv.wait_exit(10000), 0) << rv.output();
    EXPECT_EQ(read_int(me, rv_status()), 0);
    EXPECT_EQ(read_text(me, rv_msg()), "Historian stopped");
    EXPECT_FALSE(registered(me));
  }
}

}  // namespace restart_test

namespace restart_test {

// A row skipped at the start stays in sight without the daily log: beside "running", and beside
// the alias texts that follow it; the alias itself serves.
TEST(RowvaultRestart, ASkippedConfigurationRowStaysInTheMessageTagWithoutTheLog)
{
  Kvapp app;
  Config c = hist_config(app);
  c.aliases[0].status = 0x00070C0Cu;
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-V0"}));
  const std::string fault = "alias HIST (row 1): the status tag";
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg());
  EXPECT_NE(read_text(me, rv_msg()).find(fault), std::string::npos) << read_text(me, rv_msg());
  Client cl(app, "CLIENT", 2);
  uint32_t s = cl.open_handle("HIST");
  ASSERT_NE(s, 0u);
  ASSERT_EQ(cl.exec(cl.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  cl.sync();
  EXPECT_EQ(read_int(me, rv_status()), 1);
  EXPECT_NE(read_text(me, rv_msg()).find(fault), std::string::npos) << read_text(me, rv_msg());
  EXPECT_EQ(rv.stop(me), 0);
}

}  // namespace restart_test

namespace restart_test {

// The shipped placeholder left as the connect text is refused, naming the table to edit; a
// relative SQLite file lies in the Kvapp directory, wherever Rowvault was started from.
TEST(RowvaultRestart, ThePlaceholderIsRefusedAndARelativeSqliteFileLiesInTheKvapp)
{
  Kvapp app;
  Config c = hist_config(app);
  c.aliases[0].conn = "@CONNECT@";
  Alias rel = hist_alias(app);
  rel.name = "REL";
  rel.conn = "rel-" + app.name + ".db";
  c.aliases.push_back(rel);
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-V0"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg());
  EXPECT_NE(read_text(me, rv_msg()).find("ct/ro7hist.ct: alias HIST (row 1): the connect text"), std::string::npos)
      << read_text(me, rv_msg());
  Client cl(app, "CLIENT", 2);
  Reply o = cl.open("HIST");
  EXPECT_EQ(o.result, HSDBERROR);
  EXPECT_NE(o.text.find("ro7hist.ct: alias HIST (row 1): the connect text is still the placeholder @CONNECT@"),
            std::string::npos)
      << o.text;
  uint32_t s = cl.open_handle("REL");
  ASSERT_NE(s, 0u);
  ASSERT_EQ(cl.exec(cl.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  ASSERT_EQ(cl.exec(cl.prep_handle(s, "INSERT INTO t VALUES (5)")).result, HS_SUCCN);
  EXPECT_EQ(cl.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(app.path(rel.conn), "SELECT a FROM t"), 5);
  EXPECT_FALSE(fs::exists(rel.conn));
  EXPECT_FALSE(fs::exists("CONNECT@"));
  EXPECT_EQ(rv.stop(me), 0);
}

}  // namespace restart_test
