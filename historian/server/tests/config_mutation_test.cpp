// Rowvault started again and again on damaged configuration: its table of aliases and mailboxes,
// the schema table, the domain's global objects and kvhst.ini, each damaged in turn (bytes changed,
// counts and sizes set to edge numbers, cut short, grown). Each start must either come up running
// (and stop cleanly when asked) or end with an exit code of its own; never end by a signal, hang,
// or draw a report from the sanitizers.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "kvmutate.h"
#include "rv_testing.h"

namespace config_mutation_test {

using namespace rvt;

namespace {

using kvmut::Bytes;

Bytes config_file(const std::string& db)
{
  ctgen::CtFile f;
  Alias a;
  a.name = "HIST";
  a.conn = db;
  Alias b = a;
  b.name = "SECOND";
  b.ctrl = tag(T_CTRL, 3);
  b.status = tag(T_STAT, 3);
  b.msg = tag(T_TEXT, 3);
  add_alias_table(f, {a, b}, 0);
  add_mailbox_table(f, {hist_mbx(), tag(T_MBX, 4)}, 0);
  return f.bytes();
}

Bytes schema_file()
{
  ctgen::CtFile f;
  auto& t = f.table(3, "S1");
  t.header("name:char[20] maxrec:u32").header_values({"PAIR", 100u});
  t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  t.row({0, "A", "INTEGER", ""}).row({0, "B", "CHAR", "20"}).row({1, "T", "", "0"});
  auto& x = f.table(4, "IS1");
  x.header("name:char[20]").header_values({"PAIR"});
  x.fields("cols:char[256] number:u16 unique:u16");
  x.row({"A+B", 1, 1});
  auto& g = f.table(6, "TAGLOG");
  g.fields("maxrec:u32 taglen:u16 rsv:bytes[12] schema:char[8] type:char[18] dim:char[8]");
  g.row({500u, 32, ctgen::Value::bytes({}), "TLOG", "FLOAT", ""});
  auto& e = f.table(5, "EVENTS");
  e.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  e.row({5, "STAMP", "DATE", ""}).row({7, "MSG", "CHAR", "80"});
  return f.bytes();
}

Bytes globals_file()
{
  ctgen::CtFile f(0x200);
  f.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10u, hist_mbx()}).row({11u, minute_tag()});
  return f.bytes();
}

const char kIni[] = "[ROWVAULT]\nFatalErrorCodes = 3113, 3114 TO 3120, \"08S01\"\nSQLDescRequired=TRUE\n"
                    "[CFGCLI]\nIllegalDuplicateKey=1, 2601 to 2627\n";

// Whether the process has ended (it is left for Rowvault to reap).
bool ended(pid_t pid)
{
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

TEST(RowvaultConfigMutation, DamagedConfigurationStopsTheStartOrIsServed)
{
  Kvapp app;
  std::string db = app.path("hist.db");
  const Bytes config = config_file(db), schemas = schema_file(), globals = globals_file();
  const std::string ini = kIni;
  int16_t me = app.task("WATCHER");
  Client cli(app, "CFGCLI", 1);
  int up = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    // A start costs a few hundred milliseconds: one per seed, the seeds taking the files in turn.
    for (int i = 0, n = kvmut::rounds(1); i < n; i++) {
      int which = int((seed + uint64_t(i)) % 4);
      ctgen::write_bytes(app.path("d1/ct/ro7hist.ct"), which == 0 ? kvmut::mutated(config, rng) : config);
      ctgen::write_bytes(app.path("ct/dbschema.ct"), which == 1 ? kvmut::mutated(schemas, rng) : schemas);
      ctgen::write_bytes(app.path("d1/ct/global.ct"), which == 2 ? kvmut::mutated(globals, rng) : globals);
      app.write_ini(which == 3 ? kvmut::mutated(ini, rng, 6) : ini);
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(i) + " file " + std::to_string(which));
      write_int(me, rv_status(), 99);
      Rowvault rv;
      ASSERT_TRUE(rv.start(app, {"-L1"}));
      ASSERT_TRUE(eventually([&] { return read_int(me, rv_status()) == 1 || ended(rv.pid()); }, 10000)) << rv.output();
      if (ended(rv.pid())) {
        int code = rv.wait_exit(1000);
        EXPECT_TRUE(code >= 0 && code < 128) << code << "\n" << rv.output();
        refused++;
        continue;
      }
      up++;
      // The option file is read at the first OPEN.
      Reply r = cli.open("HIST");
      EXPECT_NE(r.result, -1) << "no answer\n" << rv.output() << app.log();
      if (r.result == HS_SUCCY)
        cli.close(r.u32(0));
      EXPECT_EQ(rv.stop(me), 0) << rv.output();
    }
  }
  // Both outcomes were seen: the damage was neither always harmless nor always fatal.
  EXPECT_GT(up, 0);
  EXPECT_GT(refused, 0);
}

// Found by the test above: a minute tag (global object 11) that names no tag was taken, and every
// wait of the run loop failed from then on: the historian showed "running" and served nothing.
TEST(RowvaultConfigMutation, MinuteTagNamingNoTagStopsTheStart)
{
  Kvapp app;
  Config c;
  Alias a;
  a.name = "HIST";
  a.conn = app.path("hist.db");
  c.aliases = {a};
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  // A data type that does not exist, and an element beyond its type's count.
  for (uint32_t minute : {0x00000C0Cu, tag(T_CTRL, 0x3500)}) {
    app.write_globals(minute);
    Rowvault rv;
    ASSERT_TRUE(rv.start(app, {"-L1"}));
    EXPECT_EQ(rv.wait_exit(10000), 1) << rv.output();
    EXPECT_NE(read_text(me, rv_msg()).find("The minute tag cannot be watched"), std::string::npos)
        << read_text(me, rv_msg());
  }
}

// Found by the test above: an alias control tag that names no tag was added to the wait list, and
// every wait of the run loop failed from then on, as with a bad minute tag. The start stops now.
TEST(RowvaultConfigMutation, AliasControlTagNamingNoTagStopsTheStart)
{
  Kvapp app;
  Config c;
  Alias a;
  a.name = "HIST";
  a.conn = app.path("hist.db");
  a.ctrl = 0x00000C0Cu;
  c.aliases = {a};
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L1"}));
  EXPECT_EQ(rv.wait_exit(10000), 1) << rv.output();
  EXPECT_NE(read_text(me, rv_msg()).find("the control tag of alias HIST names no tag"), std::string::npos)
      << read_text(me, rv_msg());
}

}  // namespace config_mutation_test
