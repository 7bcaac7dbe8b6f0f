// The guide's own-plant step (docs/first-kvapp.md, step 10) run as written in one bash, with the
// test's own settings: the stand-in PLC of two tanks and a flow meter (a pymodbus server) on a
// free port, the driver Plusnet and the decoding task plctags under the run script. Every value
// the server holds reaches its tag through the decoding table, the tags the operator writes reach
// the server's registers (mbpoll reads them), and the stop leaves nothing behind. The files the
// step writes are the ones of examples/own-plant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "guide.h"
#include "kvtestplant.h"

namespace {

namespace fs = std::filesystem;
using guide::Block;
using guide::Result;
using guide::Shell;

const std::string kExample = std::string(KV_SOURCE_DIR) + "/examples/own-plant";

std::string file_text(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<Block> own_blocks(const std::vector<Block>& all)
{
  std::vector<Block> out;
  for (const Block& b : all)
    if (b.kind == "own")
      out.push_back(b);
  return out;
}

// The step's expected output, the guide's application name replaced by the test's.
std::string shown(const std::vector<Block>& all, const std::string& name, const std::string& app)
{
  const Block* b = guide::find(all, "own-shows", name);
  std::string s = b ? b->body : "";
  for (size_t i; (i = s.find("OWNPLANT")) != std::string::npos;)
    s.replace(i, 8, app);
  return s;
}

bool until(Shell& sh, const std::string& cmd, const std::string& pattern, int ms, std::string* last)
{
  auto end = guide::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    *last = sh.run(cmd).out;
    if (guide::shows(*last, pattern))
      return true;
    if (guide::Clock::now() > end)
      return false;
    usleep(100000);
  }
}

// The holding registers 1..n of the server, as mbpoll reads them.
std::vector<long> registers(Shell& sh, int n)
{
  std::string out = sh.run("mbpoll -m tcp -a 1 -t 4 -r 1 -c " + std::to_string(n) +
                           " -1 -p ${OWNPLC##*:} ${OWNPLC%:*} | grep '^\\['").out;
  std::vector<long> regs;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    size_t colon = l.find("]:");
    if (colon != std::string::npos)
      regs.push_back(std::atol(l.c_str() + colon + 2));
  }
  return regs;
}

// The tags as the console reads them, by name.
std::map<std::string, double> tags(Shell& sh, const std::string& names)
{
  std::map<std::string, double> out;
  std::istringstream in(sh.run("kvkern read $OWNAPP OPERATOR " + names).out);
  for (std::string l; std::getline(in, l);) {
    size_t eq = l.find(" = ");
    if (eq != std::string::npos)
      out[l.substr(0, eq)] = std::atof(l.c_str() + eq + 3);
  }
  return out;
}

// What the decoding table of the step makes of the registers 1..9.
std::map<std::string, double> decoded(const std::vector<long>& r)
{
  uint32_t fw = uint32_t(r[3]) << 16 | uint32_t(r[4]);
  float flow;
  std::memcpy(&flow, &fw, sizeof flow);
  return {{"LEVEL1", r[0] / 100.0}, {"LEVEL2", r[1] / 100.0}, {"TEMP1", int16_t(r[2]) / 10.0},
          {"FLOW", double(flow)},  {"TOTAL", double(uint32_t(r[5]) << 16 | uint32_t(r[6]))},
          {"PUMP1", double(r[7] & 1)}, {"PUMP2", double(r[7] >> 1 & 1)}, {"VALVE", double(r[7] >> 2 & 1)},
          {"SETFLOW", r[8] / 10.0}};
}

const char kTagNames[] = "LEVEL1 LEVEL2 TEMP1 FLOW TOTAL PUMP1 PUMP2 VALVE SETFLOW";

TEST(OwnPlant, TheGuidesStepRunsAsWritten)
{
  auto all = guide::read();
  auto blocks = own_blocks(all);
  ASSERT_FALSE(blocks.empty()) << "the guide has no own-plant step";
  kvkit::TempDir tmp("op");
  std::string app = kvkit::unique_name("OP");
  struct Scrub {
    std::string app;
    ~Scrub() { kvkit::scrub(app, -1); }
  } scrub{app};
  Shell sh(tmp.path, {{"KVPATH", ""}, {"HOME", tmp.path}});
  // The settings of step 1 and its helpers, then the step's own.
  ASSERT_EQ(sh.run("KORVANE=" + std::string(KV_SOURCE_DIR) + "\nexport PATH=" + std::string(KV_BIN_DIR) +
                   ":$KORVANE/kvhome/bin:$PATH KVHOME=$KORVANE/kvhome\nexport KVPROGDIR=" + std::string(KV_BIN_DIR) + "\n")
                .rc,
            0);
  const Block* helpers = guide::find(all, "step", "helpers");
  ASSERT_NE(helpers, nullptr);
  ASSERT_EQ(sh.run(helpers->body).rc, 0);

  std::set<std::string> ran;
  for (const Block& b : blocks) {
    SCOPED_TRACE("own-plant block " + b.name + " at line " + std::to_string(b.line));
    if (b.name == "settings") {
      auto names = guide::assigned_names(b.body);
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"OWN", "OWNAPP", "OWNPLC"}));
      ASSERT_EQ(sh.run("OWN=" + tmp.path + "/ownplant OWNAPP=" + app + " OWNPLC=127.0.0.1:0").rc, 0);
      ran.insert(b.name);
      continue;
    }
    std::string want = shown(all, b.name, app), last;
    if (b.again) {
      ASSERT_FALSE(want.empty()) << "a block run again needs its expected output";
      EXPECT_TRUE(until(sh, b.body, want, 30000, &last)) << "never showed\n" << want << "it printed\n" << last;
    } else {
      Result r = sh.run(b.body);
      last = r.out;
      EXPECT_EQ(r.rc, 0) << b.body << "printed:\n" << r.out;
      if (!want.empty()) {
        EXPECT_TRUE(guide::shows(r.out, want)) << "should show\n" << want << "it printed\n" << r.out;
      }
    }
    ran.insert(b.name);
    if (HasFatalFailure() || HasFailure()) {
      ADD_FAILURE() << "kvrun.out:\n" << file_text(tmp.path + "/ownplant/run/kvrun.out") << "plctags.out:\n"
                    << file_text(tmp.path + "/ownplant/run/plctags.out");
      return;
    }
    if (b.name == "plc-standin") {
      std::string out;
      ASSERT_TRUE(until(sh, "cat run/tanks.out", "listening on 127.0.0.1:...", 30000, &out))
          << "run/tanks.out:\n" << out << sh.run("jobs -l; ps -o pid,stat,etime,cmd -p $tankspid").out;
      std::string plc = out.substr(out.find("listening on ") + 13);
      ASSERT_EQ(sh.run("OWNPLC=" + plc.substr(0, plc.find('\n'))).rc, 0);
    } else if (b.name == "look") {
      // Every value the server holds is in its tag, as the table decodes it.
      auto regs = registers(sh, 9);
      ASSERT_EQ(regs.size(), 9u);
      auto want_tags = decoded(regs);
      auto have = tags(sh, kTagNames);
      for (const auto& [name, v] : want_tags)
        EXPECT_EQ(have.count(name) ? have[name] : NAN, v) << name;
    } else if (b.name == "operator") {
      // The registers hold what the operator wrote, the other bits of register 8 as they were,
      // and the next reads show the PLC's values in the tags again: the operator's.
      auto regs = registers(sh, 9);
      ASSERT_EQ(regs.size(), 9u);
      EXPECT_EQ(regs[7], 7);
      EXPECT_EQ(regs[8], 125);
      EXPECT_NE(file_text(tmp.path + "/ownplant/run/tanks.out").find("register 9 written: 125"), std::string::npos);
      std::string out;
      EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR VALVE SETFLOW", "VALVE = 1\nSETFLOW = 12.5\n", 10000, &out)) << out;
      // A register changed in the PLC by someone else reaches its tag with the next read.
      ASSERT_EQ(sh.run("mbpoll -m tcp -a 1 -t 4 -r 2 -1 -p ${OWNPLC##*:} ${OWNPLC%:*} 1234 >/dev/null").rc, 0);
      EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR LEVEL2", "LEVEL2 = 12.34\n", 10000, &out)) << out;
    } else if (b.name == "stop") {
      EXPECT_TRUE(kvkit::eventually([&] { return kvkit::app_gone(app, -1); }, 15000)) << "the application is left";
    }
  }
  for (const char* must : {"settings", "plc-standin", "run", "look", "operator", "stop", "plc-stop"})
    EXPECT_TRUE(ran.count(must)) << "the own-plant step has no block " << must;
  EXPECT_EQ(file_text(tmp.path + "/ownplant/run/plctags.out").find("Sanitizer"), std::string::npos);
}

// The files the step writes are the files of examples/own-plant, and every file there but the
// stand-in and the README is written by the step.
TEST(OwnPlant, ItsFilesAreTheExample)
{
  auto blocks = own_blocks(guide::read());
  kvkit::TempDir tmp("opf");
  Shell sh(tmp.path, {{"HOME", tmp.path}});
  const Block* settings = nullptr;
  for (const Block& b : blocks)
    if (b.name == "settings")
      settings = &b;
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(sh.run(settings->body + "mkdir -p ct plant/ct\n").rc, 0);
  std::set<std::string> written;
  for (const Block& b : blocks) {
    if (b.name.rfind("file-", 0) != 0)
      continue;
    std::string first = b.body.substr(0, b.body.find('\n'));
    size_t blank = first.find(' ', 5);
    std::string path = first.compare(0, 5, "cat >") == 0 ? first.substr(5, blank - 5) : "";
    ASSERT_FALSE(path.empty()) << b.name << ":\n" << b.body;
    written.insert(path);
    EXPECT_EQ(sh.run(b.body).rc, 0) << b.name;
    EXPECT_EQ(file_text(tmp.path + "/" + path), file_text(kExample + "/" + path))
        << path << " of the guide (line " << b.line << ") differs from examples/own-plant";
  }
  for (const auto& e : fs::recursive_directory_iterator(kExample)) {
    std::string rel = fs::relative(e.path(), kExample).string();
    if (e.is_regular_file() && rel != "tanks.py" && rel != "README.md") {
      EXPECT_TRUE(written.count(rel)) << "examples/own-plant/" << rel << " is written by no block of the guide";
    }
  }
}

// The step's Kvapp made by its own blocks (directory, stand-in PLC, files, compilation) in the
// shell, the application created and the driver running in it: "" or what failed.
std::string make_and_start_driver(Shell& sh, const std::string& dir, const std::string& app, bool via_proxy = false)
{
  auto blocks = own_blocks(guide::read());
  if (sh.run("export PATH=" + std::string(KV_BIN_DIR) + ":$PATH KVHOME=" + std::string(KV_SOURCE_DIR) +
             "/kvhome KORVANE=" + std::string(KV_SOURCE_DIR) + "\nOWN=" + dir + " OWNAPP=" + app +
             " OWNPLC=127.0.0.1:0\n")
          .rc != 0)
    return "settings";
  std::string out;
  for (const Block& b : blocks) {
    if (!(b.name == "directory" || b.name == "plc-standin" || b.name == "compile" || b.name.rfind("file-", 0) == 0))
      continue;
    Result r = sh.run(b.body);
    if (r.rc != 0)
      return b.name + ": " + r.out;
    if (b.name == "plc-standin") {
      if (!until(sh, "cat run/tanks.out", "listening on 127.0.0.1:...", 30000, &out))
        return "the stand-in PLC does not say where it listens: " + out;
      std::string plc = out.substr(out.find("listening on ") + 13);
      sh.run("OWNPLC=" + plc.substr(0, plc.find('\n')) + " TANKS=" + plc.substr(0, plc.find('\n')));
      // The driver's way to the PLC through the fault proxy, whose commands go to descriptor 7.
      if (via_proxy) {
        Result r = sh.run("mkfifo run/nf.in && { netfault tcp 127.0.0.1:0 $TANKS <run/nf.in >run/nf.out 2>&1 & nfpid=$!; } && exec 7>run/nf.in");
        if (r.rc != 0)
          return "netfault: " + r.out;
        if (!until(sh, "cat run/nf.out", "ready 127.0.0.1:...", 30000, &out))
          return "the proxy does not say where it listens: " + out;
        std::string px = out.substr(out.find("ready ") + 6);
        sh.run("OWNPLC=" + px.substr(0, px.find('\n')));
      }
    }
  }
  // The netlib map was written before the stand-in's port was known: again, with it.
  for (const Block& b : blocks)
    if (b.name == "file-netlib" && sh.run(b.body).rc != 0)
      return "file-netlib";
  Result r = sh.run("kvkern create $OWNAPP $OWN && "
                    "{ kvkern task $OWNAPP OPERATOR PLUSNET -s 'STATUS[0]' -m 'TEXT[0]' -- plusnet >run/plusnet.out 2>&1 </dev/null & }");
  if (r.rc != 0)
    return "create: " + r.out;
  if (!until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[0]'", "STATUS[0] = 1", 30000, &out))
    return "the driver does not run: " + out + file_text(dir + "/run/plusnet.out");
  return "";
}

// A table the task cannot use stops it at once: exit code 1, the file, the line and what is wrong
// on standard error and in its message tag, status 0. The faults only the application and the
// driver can tell (a missing tag, a tag of the wrong kind, a field beyond the data set the driver
// describes) as well as one of the text.
TEST(OwnPlant, ABadTableStopsTheTaskNamingItsLine)
{
  kvkit::TempDir tmp("opb");
  std::string app = kvkit::unique_name("OB");
  struct Scrub {
    std::string app;
    ~Scrub() { kvkit::scrub(app, -1); }
  } scrub{app};
  Shell sh(tmp.path, {{"KVPATH", ""}, {"HOME", tmp.path}});
  ASSERT_EQ(make_and_start_driver(sh, tmp.path + "/ownplant", app), "");
  std::string out;
  Result r;
  struct Case {
    std::string sed, says;
  } cases[] = {
      {"12s/uint32/uint61/", "bad.txt: line 12: no type 'uint61'"},
      {"s/TOTAL /TOTAL9/", "bad.txt: line 12: TOTAL9 is no tag of the application"},
      {"11s/FLOW  /TEXT[0]/", "bad.txt: line 11: TEXT[0] is not a number tag (digital, analog, float or long)"},
      {"3s/PLCMBX/PLCCTL/", "bad.txt: line 3: PLCCTL is not a mailbox"},
      {"6s/PLCCTL/PLCSTAT/", "bad.txt: line 6: PLCSTAT is not a digital tag, as a data set's control tag is"},
      {"16s/^  8 /  9 /", "bad.txt: line 16: SETFLOW: offset 9 lies beyond the data set's 9 elements (PLCCTL: 9 elements from 1)"},
      {"11s/^  3 /  8 /", "bad.txt: line 11: FLOW: offset 8 and the element after it lie beyond the data set's 9 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sed);
    r = sh.run("sed '" + c.sed + "' plctags.txt >bad.txt && cmp -s plctags.txt bad.txt && echo UNCHANGED; "
               "kvkern task $OWNAPP OPERATOR PLCTAGS -s 'STATUS[1]' -m 'TEXT[1]' -- plctags -c bad.txt </dev/null 2>&1; "
               "echo \"exit $?\"",
               30000);
    EXPECT_EQ(r.out.find("UNCHANGED"), std::string::npos) << "the case changes nothing";
    EXPECT_NE(r.out.find("PLCTAGS: " + c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("exit 1"), std::string::npos) << r.out;
    EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[1]' 'TEXT[1]'",
                      "STATUS[1] = 0\nTEXT[1] = " + c.says.substr(0, 60) + "...", 5000, &out))
        << out;
  }
  r = sh.run("kvkern stop $OWNAPP; kill $tankspid; wait; kvkern delete $OWNAPP", 30000);
  EXPECT_EQ(r.rc, 0) << r.out;
}

// While the PLC is away the task says so (status 2, the data set and the reason) and the tags keep
// the last values read; a value the operator writes meanwhile cannot reach the PLC, is said, and
// the tag shows the PLC's own value again once it answers; then the task runs as before.
TEST(OwnPlant, APlcAwayIsToldAndItsValuesComeBack)
{
  kvkit::TempDir tmp("opa");
  std::string app = kvkit::unique_name("OA");
  struct Scrub {
    std::string app;
    ~Scrub() { kvkit::scrub(app, -1); }
  } scrub{app};
  Shell sh(tmp.path, {{"KVPATH", ""}, {"HOME", tmp.path}});
  ASSERT_EQ(make_and_start_driver(sh, tmp.path + "/ownplant", app), "");
  std::string out;
  ASSERT_EQ(sh.run("{ kvkern task $OWNAPP OPERATOR PLCTAGS -s 'STATUS[1]' -m 'TEXT[1]' -- plctags >run/plctags.out 2>&1 "
                   "</dev/null & }")
                .rc,
            0);
  ASSERT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[1]' SETFLOW LEVEL1", "STATUS[1] = 1\nSETFLOW = 10\nLEVEL1 = 50.25", 30000, &out))
      << out << file_text(tmp.path + "/ownplant/run/plctags.out");
  // The PLC goes away.
  ASSERT_EQ(sh.run("kill $tankspid; wait $tankspid").rc, 0);
  ASSERT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[1]' 'TEXT[1]'", "STATUS[1] = 2\nTEXT[1] = PLCCTL: ...", 30000, &out))
      << out;
  EXPECT_TRUE(guide::shows(sh.run("kvkern read $OWNAPP OPERATOR LEVEL1").out, "LEVEL1 = 50.25"));
  ASSERT_EQ(sh.run("kvkern write $OWNAPP OPERATOR SETFLOW 33").rc, 0);
  EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'TEXT[1]'", "TEXT[1] = PLCCTL: SETFLOW = 33 not written to the PLC: ...", 30000, &out))
      << out;
  // It comes back on the same port, with its own values: the tag shows the PLC's setpoint.
  ASSERT_EQ(sh.run("/usr/bin/python3 $KORVANE/examples/own-plant/tanks.py $OWNPLC >>run/tanks.out 2>&1 </dev/null & tankspid=$!").rc, 0);
  EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[1]' 'TEXT[1]' SETFLOW",
                    "STATUS[1] = 1\nTEXT[1] = PLC tags running: 1 data sets\nSETFLOW = 10", 60000, &out))
      << out << file_text(tmp.path + "/ownplant/run/plctags.out") << "tanks.out:\n"
      << file_text(tmp.path + "/ownplant/run/tanks.out") << "plusnet.out:\n" << file_text(tmp.path + "/ownplant/run/plusnet.out");
  std::string err = file_text(tmp.path + "/ownplant/run/plctags.out");
  EXPECT_NE(err.find("PLCTAGS: PLCCTL: SETFLOW = 33 not written to the PLC"), std::string::npos) << err;
  Result r = sh.run("kvkern stop $OWNAPP; kill $tankspid; wait; kvkern delete $OWNAPP", 30000);
  EXPECT_EQ(r.rc, 0) << r.out;
}

// A value the operator writes while a read of its data set is under way is not undone by that
// read's answer, which the PLC gave before the write: it reaches the PLC, and the tag keeps it.
// The proxy holds every answer of the PLC back, so that the reads take longer than the period
// and the write comes while one is under way.
TEST(OwnPlant, AWriteDuringAReadIsNotUndoneByIt)
{
  kvkit::TempDir tmp("opw");
  std::string app = kvkit::unique_name("OW");
  struct Scrub {
    std::string app;
    ~Scrub() { kvkit::scrub(app, -1); }
  } scrub{app};
  Shell sh(tmp.path, {{"KVPATH", ""}, {"HOME", tmp.path}});
  ASSERT_EQ(make_and_start_driver(sh, tmp.path + "/ownplant", app, true), "");
  std::string out;
  ASSERT_EQ(sh.run("{ kvkern task $OWNAPP OPERATOR PLCTAGS -s 'STATUS[1]' -m 'TEXT[1]' -- plctags >run/plctags.out 2>&1 "
                   "</dev/null & }")
                .rc,
            0);
  ASSERT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR 'STATUS[1]' SETFLOW", "STATUS[1] = 1\nSETFLOW = 10", 30000, &out))
      << out << file_text(tmp.path + "/ownplant/run/plctags.out");
  ASSERT_EQ(sh.run("echo 'late 1500' >&7").rc, 0);
  ASSERT_TRUE(until(sh, "cat run/nf.out", "ok late 1500", 10000, &out)) << out;
  // Reads now follow one another (1.5 s each, the period 1 s): the writes land inside one.
  for (const char* v : {"20", "30", "40"}) {
    SCOPED_TRACE(v);
    ASSERT_EQ(sh.run(std::string("kvkern write $OWNAPP OPERATOR SETFLOW ") + v).rc, 0);
    std::string raw = std::to_string(std::atoi(v) * 10);
    EXPECT_TRUE(until(sh, "mbpoll -m tcp -a 1 -t 4 -r 9 -c 1 -1 -p ${TANKS##*:} ${TANKS%:*} | grep '^\\['",
                      "[9]: ..." + raw, 20000, &out))
        << out << file_text(tmp.path + "/ownplant/run/plctags.out");
    EXPECT_TRUE(until(sh, "kvkern read $OWNAPP OPERATOR SETFLOW", std::string("SETFLOW = ") + v, 20000, &out)) << out;
  }
  Result r = sh.run("echo quit >&7; kvkern stop $OWNAPP; kill $tankspid; wait; kvkern delete $OWNAPP", 30000);
  EXPECT_EQ(r.rc, 0) << r.out;
}

}  // namespace
