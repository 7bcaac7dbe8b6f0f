// The driver's start as a real process: the console exits 1 to 4, every fatal configuration and
// network-opening key with exit 5 and status 0, the states in the task's tags, the drop windows.
#include <signal.h>

#include "dravik.h"
#include "dravik_fixture.h"

namespace start_test {

namespace {

using namespace drvt;

// The cases share one valid application, written once, and differ only in arguments and
// environment, so the exit code tells which step of the start refused the run.
TEST(DravikStart, ConsoleExits) {
  Kvapp k;
  Config c;
  k.write(c);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string text;
  } cases[] = {
      {{"7"}, {{"KVHOME", ""}}, 1, ""},
      {{}, {}, 2, "COM argument is missing"},
      {{"-D2", "-e"}, {}, 2, "COM argument is missing"},
      {{"8"}, {}, 3, "Bad COM argument 8"},
      {{"x7"}, {}, 3, "Bad COM argument"},
      {{"7"}, {{"KVHOME", k.app.dir()}}, 3, k.app.dir() + "/ctgen/dravik.prm"},
      {{"7"}, {{"KVNAME", "NOSUCHAPP"}}, 4, "Cannot register DRAVIK1 task"},
  };
  for (const Case& cs : cases) {
    Driver r(cs.args, k.env(cs.env));
    EXPECT_EQ(r.wait(), cs.code) << r.out();
    EXPECT_NE(r.out().find(cs.text), std::string::npos) << r.out();
  }
}

// A task name that a damaged byte of dravik.prm made: refused before registration (exit 3), so
// that the task never runs under a name no console can signal.
TEST(DravikStart, ADamagedTaskNameIsRefused) {
  // A hex escape takes in every hex digit that follows it: \x01 ends here only because K is not
  // one. A name going on with A to F or a digit would need the literal split.
  for (std::string name : {std::string("DRAV\x01K1"), std::string("DRAVIK 1"), std::string("../DRV"), std::string("DRAVIK1\xC3")}) {
    SCOPED_TRACE(name);
    Kvapp k;
    Config c;
    c.task = name;
    k.write(c);
    Driver r({"7"}, k.env());
    EXPECT_EQ(r.wait(), DRV_EXIT_PRM) << r.out();
    EXPECT_NE(r.out().find("Bad task name"), std::string::npos) << r.out();
  }
}

// SIGTERM ends the task as the kernel's stop does: SHUTDOWN, status 0, exit 0, deregistered.
TEST(DravikStart, SigtermStopsInOrder) {
  Kvapp k;
  Config c;
  k.write(c);
  Driver r({"7"}, k.env());
  // The signal goes out only once RUNNING is seen, and an ASSERT guards it: an earlier signal
  // would test a start cut short, not the stop of a running task.
  ASSERT_TRUE(kvkit::eventually([&] { return k.text() == key_text("RUNNING"); }, 20000)) << k.text() << r.out();
  ASSERT_EQ(::kill(r.p.pid(), SIGTERM), 0);
  EXPECT_EQ(r.wait(), 0) << r.out();
  EXPECT_EQ(k.status(), 0);
  EXPECT_EQ(k.text(), key_text("SHUTDOWN"));
  // A negative result counts as not found. The check comes after wait(), when the process has
  // ended and can no longer be on its way to deregistering.
  EXPECT_LT(kv_find_task(k.me, c.task.c_str()), 0) << "still registered";
}

// A configuration that ends the task with its key: exit 5, status 0, the key's text in the
// message tag and in the station table's error-message tag.
struct Fatal {
  const char* name;
  // The key names the message; key_text() turns it into the text that the tag must begin with.
  const char* key;
  // Runs before the configuration is written, so what it changes in the Config reaches the driver.
  std::function<void(Config&, Kvapp&)> change;
  const char* extra = "";
};

// Spoils one thing in a default configuration, starts the driver on it and checks the exit code,
// the status tag and the message tag. Each call has its own application, so no case sees another's
// files or tags.
void expect_fatal(const Fatal& f) {
  SCOPED_TRACE(f.name);
  Kvapp k;
  Config c;
  f.change(c, k);
  k.write(c);
  // The COM argument is read from the Config after the change, so a case that calls set_com() also
  // starts the driver with the new number.
  Driver r({std::to_string(c.com)}, k.env());
  EXPECT_EQ(r.wait(), DRV_EXIT_FATAL) << r.out();
  EXPECT_EQ(k.status(), 0);
  std::string t = k.text();
  // rfind() from position 0 can match only at the start, so this is a prefix test: arguments may
  // follow the key's text, and the next line looks for the expected one.
  EXPECT_EQ(t.rfind(key_text(f.key), 0), 0u) << t;
  EXPECT_NE(t.find(f.extra), std::string::npos) << t;
}

// Returns a changed copy of the first table; the Config itself stays as it was until the caller
// assigns the result. The callback gets the offset of the last 24 bytes, from which the cases
// reach the last row's fields: +10 kind, +12 tag count, +16 template offset, +20 tag offset. The
// table must hold at least 24 bytes, or the unsigned subtraction wraps.
std::vector<uint8_t> patched_dct(const Config& c, const std::function<void(std::vector<uint8_t>&, size_t rows)>& fn) {
  std::vector<uint8_t> b = c.dct.begin()->second;
  fn(b, b.size() - 24);
  return b;
}

// Stores v lowest byte first: 0x10000 becomes 00 00 01 00. at() throws when the offset lies
// outside the table, so a wrong offset fails the test instead of writing past the buffer.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(at + i) = uint8_t(v >> (8 * i));
}

TEST(DravikStart, FatalConfiguration) {
  // Must name the table that patched_dct() copies, the first one in the Config; otherwise a
  // patched copy would land beside the good table instead of replacing it.
  const char* rda = "r001_rda.dct";
  Fatal cases[] = {
      {"no port", "LPORT_MISS", [](Config& c, Kvapp&) { c.ports.clear(); }},
      {"no qn file", "NOQNCT", [](Config& c, Kvapp&) { c.write_qn = false; }},
      {"no table of the port", "NO_LPORT", [](Config& c, Kvapp&) { c.tables[0].lport = 2; }},
      {"port of another type", "NO_LPORT", [](Config& c, Kvapp&) { c.ports[0].type = 0x21; }},
      {"another COM", "NO_LPORT", [](Config& c, Kvapp&) { c.tables[0].com = 6; }},
      {"drop 100", "HIGHDROP", [](Config& c, Kvapp&) { c.tables[0].stations[1].drop = 100; }, "100"},
      {"no stations", "LS_COR", [](Config& c, Kvapp&) { c.tables[0].stations.clear(); }},
      {"no dct", "NODCT", [](Config& c, Kvapp&) { c.dct.clear(); }},
      {"dct of another port", "NODCT", [](Config& c, Kvapp&) {
         // The bytes are copied before clear() destroys them. The content stays valid and only the
         // file name changes, so NODCT must come from the name.
         auto b = c.dct.begin()->second;
         c.dct.clear();
         c.dct["r002_rda.dct"] = b;
       }},
      {"size remainder", "CTFILEBAD", [=](Config& c, Kvapp&) { c.dct[rda].push_back(0); }, "Rrda_001"},
      {"short header", "CTFILEBAD", [=](Config& c, Kvapp&) { c.dct[rda].resize(40); }, "Rrda_001"},
      {"template offset", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t r) { put32(b, r + 16, 0x10000); }); },
       "row 1 template"},
      {"tag offset", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t r) { put32(b, r + 20, 4); }); },
       "row 1 tags"},
      {"tag count", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t r) { b[r + 12] = 9; }); }, "row 1 tags"},
      {"frame length above 128", "CTFILEBAD",
       [=](Config& c, Kvapp&) {
         // Byte 74 holds the length. 255 tries the upper bound of 128 here, and the next case puts
         // 3 in the same byte to try the lower bound of 6.
         c.dct[rda] = patched_dct(c, [](auto& b, size_t) { b[66 + 4 + 4] = 255; });
       },
       "row 1 frame length"},
      {"frame length below 6", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t) { b[66 + 4 + 4] = 3; }); },
       "row 1 frame length"},
      {"descriptor offset", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t) { b[66 + 4 + 32] = 120; }); },
       "row 1 descriptor"},
      {"row kind of other tags", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t r) { b[r + 10] = KV_FLOAT; }); },
       "row 1 tag kind"},
      {"row kind unknown", "CTFILEBAD",
       [=](Config& c, Kvapp&) { c.dct[rda] = patched_dct(c, [](auto& b, size_t r) { b[r + 10] = 9; }); },
       "row 1 kind"},
      {"211 tables", "MAXTABLES",
       [](Config& c, Kvapp&) {
         // One valid table is stored under 211 names, 000 to 210, so the number of tables is at
         // fault and not their content. The copy is taken first because the loop adds to the
         // container it came from.
         auto b = c.dct.begin()->second;
         for (unsigned i = 0; i < 211; i++) {
           char nm[8];
           std::snprintf(nm, sizeof nm, "%03u", i);
           c.dct[pelkb::dct_name('W', 1, nm)] = b;
         }
       },
       "block writes"},
  };
  for (const Fatal& f : cases) expect_fatal(f);
}

TEST(DravikStart, NetworkOpening) {
  // Both socket ranges include their ends: a base of 16 with a count of 4 gives 16 to 19, so a
  // last port of 20 falls outside; a base of 17 gives 17 to 20, so port 16 lies below it.
  Fatal cases[] = {
      {"unknown driver", "ERRNETOPEN", [](Config& c, Kvapp&) { c.driver = "NONE"; }, "NONE"},
      {"ioctl off", "BADUTWDRV", [](Config& c, Kvapp&) { c.set_com(5); c.map.ioctl = false; }},
      {"one socket", "DRV5MINI", [](Config& c, Kvapp&) { c.set_com(5); c.map.count = 1; }},
      {"first = last", "CNF5MINI", [](Config& c, Kvapp&) { c.set_com(5); c.tables[0].last = 16; }},
      {"outside the driver", "BADCNFSLAVE",
       [](Config& c, Kvapp&) { c.set_com(5); c.map.count = 4; c.tables[0].last = 20; }, "lport: 16 -> 20 - driver: 16 -> 19"},
      {"below the base", "BADCNFSLAVE",
       [](Config& c, Kvapp&) { c.set_com(5); c.map.base = 17; c.map.count = 4; }, "lport: 16 -> 18 - driver: 17 -> 20"},
      {"no link", "NOCONECT", [](Config& c, Kvapp&) { c.map.link = "1.9.0.0.0.0"; }, "1"},
  };
  // The steps and checks are those of expect_fatal(), but wait() gets a limit of its own. A check
  // added to one belongs in the other too.
  for (const Fatal& f : cases) {
    SCOPED_TRACE(f.name);
    Kvapp k;
    Config c;
    f.change(c, k);
    k.write(c);
    Driver r({std::to_string(c.com)}, k.env());
    EXPECT_EQ(r.wait(40000), DRV_EXIT_FATAL) << r.out();
    EXPECT_EQ(k.status(), 0);
    std::string t = k.text();
    EXPECT_EQ(t.rfind(key_text(f.key), 0), 0u) << t;
    EXPECT_NE(t.find(f.extra), std::string::npos) << t;
  }
}

// Runs a good configuration to RUNNING with the banner, then stops it: SHUTDOWN, exit 0.
void run_and_stop(Config& c, const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& opts = {}) {
  Kvapp k;
  k.write(c);
  std::vector<std::string> args = {std::to_string(c.com)};
  args.insert(args.end(), opts.begin(), opts.end());
  Driver r(args, k.env(env));
  // An EXPECT, so that a driver that never reaches RUNNING is still stopped and waited for below.
  EXPECT_TRUE(kvkit::eventually([&] { return k.text() == key_text("RUNNING"); }, 20000)) << k.text() << r.out();
  EXPECT_EQ(k.status(), 1);
  EXPECT_EQ(k.errtext(), "HALVORN AUTOMATION Pelk Driver V6.1");
  // Read tables are finished at the first tick: done forced to 1, status 1.
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(k.me, tag(T_AN, 1)) == 1; }, 5000));
  // Read once, without waiting, right after the status tag was seen at 1: this holds only if the
  // driver writes the done tag no later than the status.
  EXPECT_EQ(kvkit::read_int(k.me, tag(T_DG, 1)), 1);
  k.stop();
  EXPECT_EQ(r.wait(), 0) << r.out();
  EXPECT_EQ(k.status(), 0);
  EXPECT_EQ(k.text(), key_text("SHUTDOWN"));
}

TEST(DravikStart, RunsAndStopsOnEveryKindOfNetwork) {
  // Each pass builds a new Config, because the number set by set_com() and the socket count for 5
  // would otherwise carry over into the next one.
  for (int com : {7, 8, 9, 10, 5}) {
    SCOPED_TRACE(com);
    Config c;
    c.set_com(com);
    if (com == 5) c.map.count = 0;
    run_and_stop(c);
  }
}

TEST(DravikStart, StatesWhileLoadingAndConnecting) {
  Kvapp k;
  Config c;
  // Connecting to a link station that is absent: CONNECTING with the sockets and seconds left.
  c.map.link = "1.9.0.0.0.0";
  c.stations = {{kA.text(), pelkb::free_udp_port()}, {"1.9.0.0.0.0", pelkb::free_udp_port()}};
  k.write(c);
  Driver r({"7"}, k.env({{"KVDRV_SECOND_MS", "100"}, {"DRAVIKDBG", "1"}}));
  // Only the text up to the bracket is compared, since the seconds after it change while the
  // driver waits.
  EXPECT_TRUE(kvkit::eventually([&] { return k.text().rfind(key_text("CONNECTING") + " 16 -> 18 (", 0) == 0; }, 20000))
      << k.text();
  EXPECT_EQ(k.status(), 3);
  k.stop();
  // A stop while connecting is an orderly end with exit 0, unlike the NOCONECT case, where the
  // wait runs out and the task ends with the fatal code.
  EXPECT_EQ(r.wait(), 0) << r.out();
  EXPECT_EQ(k.text(), key_text("SHUTDOWN"));
  // The debug log has the loading and the states in order.
  std::string log = kvkit::slurp(k.path("log/DRAVIK1"));
  size_t a = log.find(key_text("INITING")), b = log.find(key_text("GETDCT") + " r001_rda.dct"),
         d = log.find(key_text("CONNECTING"));
  // The tests against npos are needed: it is the largest size_t, so with CONNECTING missing from
  // the log b < d would still hold.
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && d != std::string::npos && a < b && b < d) << log;
}

TEST(DravikStart, OptionsAndNoPacing) {
  Config c;
  // The options follow the COM number on the command line. The test asks only that the driver
  // starts, finishes its read table and stops as it does without them.
  run_and_stop(c, {{"DRAVIKSLP", "1"}}, {"-E", "-i", "-D0"});
}

}  // namespace

namespace {

using namespace drvt;

TEST(DravikStart, ExceptionTableBeyond1309RowsIsCut) {
  Kvapp k;
  Config c;
  pelkb::Dct e;
  pelkb::DctRow row{1, KV_ANALOG, {tag(T_AN, 5)}, pelkb::write_template(kA, 1, 200, {pelkb::OBJ_WORD}, 1).bytes()};
  // One row more than the 1309 that are kept. The rows are identical, so only their number can
  // cause the message.
  e.rows.assign(1310, row);
  c.dct[pelkb::dct_name('E', 1, "exa")] = e.bytes();
  k.write(c);
  Driver r({"7"}, k.env({{"DRAVIKDBG", "1"}}));
  // Too many rows are not fatal, unlike too many tables: the driver must still reach RUNNING, and
  // the cut shows only in the log read below.
  EXPECT_TRUE(kvkit::eventually([&] { return k.text() == key_text("RUNNING"); }, 20000)) << k.text() << r.out();
  k.stop();
  EXPECT_EQ(r.wait(), 0) << r.out();
  std::string log = kvkit::slurp(k.path("log/DRAVIK1"));
  // Exactly one line is expected, so both a missing message and a repeated one fail.
  EXPECT_EQ(kvkit::lines_with(log, key_text("EXCROWS") + " Eexa_001:1310 1310").size(), 1u) << log;
}

}  // namespace

}  // namespace start_test
