// The kernel console as a program: create from a Kvapp's kernel.ct, list, task start with the
// task's environment, signals and stop, tags and mailboxes by hand, delete and reclaim.
#include <sys/stat.h>

#include <fstream>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "ctgen.h"
#include "kvk_testing.h"

namespace kvkern_test {

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Drives the kvkern program from outside: run makes one console call and hands back its exit
// status and output, while Proc tasks, kva_objects and app_gone show the same application from the
// other side. A Kvapp supplies a directory with a good kernel.ct and a unique application name,
// and its destructor clears up by name and slot. The slot is known only after a create, so a test
// that calls create through run has to store it in the Kvapp itself. Tests of broken
// configurations write over the good table before they call create.
struct Result {
  // Stays -1 when the program could not be started, so a test that expects a real exit status
  // fails.
  int status = -1;
  std::string out;
};

// The console with its arguments, bounded; its exit status (-1 when the time ran out) and all it
// wrote to its standard output and error.
Result run(std::vector<std::string> args, int ms = 10000) {
  // args is a copy, so putting the program's path in front leaves the caller's list as it was.
  args.insert(args.begin(), std::string(KV_BIN_DIR) + "/kvkern");
  kvkit::Program p;
  Result r;
  if (!p.start(args)) return r;
  r.status = p.wait_exit(ms);
  r.out = p.output();
  return r;
}

// A Kvapp in a temporary directory with its kernel configuration table.
struct Kvapp {
  fs::path dir;
  std::string name;
  // Stays -1 until a create has reported its slot; the destructor passes it to scrub either way.
  int slot = -1;
  Kvapp() {
    name = unique_name("KK");
    dir = fs::temp_directory_path() / ("kvkern-" + name);
    fs::create_directories(dir / "ct");
    ctgen::CtFile f(0x300);
    f.table(1, "KERNEL").header("maxvalsegs:u16=8 maxmbx:u16=16 nmbx:u16=1");
    f.table(2, "DOMAINS").fields("name:char[16] parent:char[16]").row({"PLANT", ""}).row({"LINE", "PLANT"});
    // The order of the rows gives the instance numbers the tests count on: OPER is instance 0 and
    // LINE1 is instance 1.
    f.table(3, "USERS").fields("user:char[16] domain:char[16]").row({"OPER", "PLANT"}).row({"LINE1", "LINE"});
    // Tag types are numbered from 1 in the order of these rows, and the tests use those numbers:
    // 1:2 is STATUS[2], 2:4 is TEXT[4], 3:1 is LEVEL[1] and 4:1 is INBOX[1]. A row put in between
    // would shift them.
    f.table(4, "TYPES")
        .fields("name:char[16] kind:u16 count:u16 size:u16 perinst:u16")
        .row({"STATUS", 1, 10, 0, 1})
        .row({"TEXT", 3, 10, 100, 1})
        .row({"LEVEL", 2, 2, 0, 0})
        .row({"INBOX", 5, 2, 0, 1})
        .row({"COUNTS", 4, 2, 0, 0})
        .row({"FLAGS", 0, 2, 0, 0});
    f.write((dir / "ct" / "kernel.ct").string());
  }
  // The console's create, waiting (bounded) while every slot is taken by other tests.
  Result create() {
    // Taken once, before the first attempt, so that the waiting is measured over all attempts
    // together.
    auto since = std::chrono::steady_clock::now();
    Result c;
    // Only the message about slots in use leads to another attempt; any other failure is returned
    // at once for the test to look at.
    do c = run({"create", name, dir.string()});
    while (c.status == 1 && c.out.find("slots are in use") != std::string::npos && wait_for_slot(since));
    // The name is skipped with %*s and only the slot is stored; text of another form leaves slot
    // at -1.
    if (c.status == 0) std::sscanf(c.out.c_str(), "created %*s in slot %d", &slot);
    return c;
  }
  // The create went through.
  ::testing::AssertionResult created() {
    Result c = create();
    if (c.status == 0) return ::testing::AssertionSuccess();
    // Carries the console's own text, so a failed ASSERT_TRUE(k.created()) shows why the create
    // was refused.
    return ::testing::AssertionFailure() << "create ended with " << c.status << ": " << c.out;
  }
  // Also runs when an ASSERT leaves the test early. The error_code form of remove_all reports a
  // failed removal in ec instead of throwing out of the destructor.
  ~Kvapp() {
    scrub(name, slot);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(Kvkern, CreateListDeleteLeaveNothingBehind) {
  Kvapp k;
  Result c = k.create();
  ASSERT_EQ(c.status, 0) << c.out;
  // create has stored the slot already but ignores whether the text matched; here the form of the
  // line is itself checked.
  ASSERT_EQ(std::sscanf(c.out.c_str(), "created %*s in slot %d", &k.slot), 1) << c.out;
  // A second create under a name in use must be refused and must leave the running application
  // alone, which the list call after it shows.
  Result again = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
  Result l = run({"list", k.name});
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("running"), std::string::npos) << l.out;
  // The run of blanks is part of the match, so a change of the column width in the list breaks
  // this check.
  EXPECT_NE(l.out.find("user LINE1            domain LINE"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("INBOX"), std::string::npos) << l.out;
  // Shows that there are objects to find while the application exists; without this, app_gone
  // after the delete would prove little.
  EXPECT_FALSE(kva_objects(k.name, k.slot).empty());
  Result d = run({"delete", k.name});
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_TRUE(app_gone(k.name, k.slot));
  EXPECT_EQ(run({"list", k.name}).status, 1);
  EXPECT_EQ(run({"delete", k.name}).status, 1);
}

// A Kvapp directory given relative to the console's working directory is stored as an absolute
// path: a task started from another directory finds the same Kvapp.
TEST(Kvkern, CreateWithARelativeDirectoryStoresItAbsolute) {
  Kvapp k;
  std::string here = fs::current_path().string();
  // The working directory belongs to the whole process and is inherited by the console, which
  // makes the ./ path below resolve.
  fs::current_path(k.dir.parent_path());
  Result c = run({"create", k.name, "./" + k.dir.filename().string()});
  // Put back before the first ASSERT, which could leave the test and strand later tests in the
  // other directory.
  fs::current_path(here);
  ASSERT_EQ(c.status, 0) << c.out;
  ASSERT_EQ(std::sscanf(c.out.c_str(), "created %*s in slot %d", &k.slot), 1) << c.out;
  Result l = run({"list", k.name});
  EXPECT_NE(l.out.find(k.dir.string()), std::string::npos) << l.out;
  // From the root the relative path given to create no longer leads to the Kvapp, so the task can
  // report the right directory only if an absolute one was stored.
  fs::current_path("/");
  // The user and domain given to Proc have no effect here: the console's task command sets them
  // from the user named in its arguments.
  Proc t(k.name, "ignored", "ignored", std::string(KV_BIN_DIR) + "/kvkern",
         {"task", k.name, "OPER", "LOGGER", "--", helper_path()});
  fs::current_path(here);
  EXPECT_EQ(t.num("reg LOGGER"), 1);
  std::string info = t.call("info");
  // Only the first 63 characters are compared and the closing bracket is left out, so a long
  // temporary path does not fail the test.
  EXPECT_NE(info.find("[" + k.dir.string().substr(0, 63)), std::string::npos) << info;
}

TEST(Kvkern, ConfigurationFaultsAreReported) {
  Kvapp k;
  ctgen::CtFile f(0x300);
  // One 16-byte name makes records of 16 bytes where the reader wants 32. The USERS table is
  // missing too, but the reader stops at the record size before it gets to that check.
  f.table(2, "DOMAINS").fields("name:char[16]").row({"PLANT"});  // records of the wrong size
  f.write((k.dir / "ct" / "kernel.ct").string());
  Result c = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("expected 32"), std::string::npos) << c.out;
  fs::remove(k.dir / "ct" / "kernel.ct");
  c = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("cannot be opened"), std::string::npos) << c.out;
  // A refused create must leave no kernel objects; -1 is passed because no slot was ever reported.
  EXPECT_TRUE(kva_objects(k.name, -1).empty());
}

TEST(Kvkern, TaskStartsWithItsEnvironmentAndStopReachesIt) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  std::string prog = std::string(KV_BIN_DIR) + "/kvkern";
  // What follows -- is the program the console starts as the task, here the test helper, which
  // then answers the calls made through t.
  Proc t(k.name, "ignored", "ignored", prog,
         {"task", k.name, "LINE1", "DRIVER", "-a", "-d3 -LS7", "-s", "STATUS[4]", "-m", "TEXT[4]", "--", helper_path()});
  // A task id is the instance times 256 plus the slot in it: LINE1 is instance 1 and the task gets
  // slot 1, which makes 257.
  EXPECT_EQ(t.num("reg DRIVER"), 1 * 256 + 1);
  EXPECT_EQ(t.call("env KVUSER"), "= 1 0 [LINE1]");
  // KVDOMAI is the front part of KVDOMAIN, so this fails if a lookup matches on a prefix instead
  // of the whole name.
  EXPECT_EQ(t.call("env KVDOMAI"), "= 0 0 []");
  EXPECT_EQ(t.call("env KVDOMAIN"), "= 1 0 [LINE]");
  std::string info = t.call("info");
  // The tags given with -s and -m arrive as type and index: STATUS[4] is 1:4 and TEXT[4] is 2:4.
  EXPECT_NE(info.find("1:4 2:4 [" + k.dir.string().substr(0, 63)), std::string::npos) << info;
  EXPECT_NE(info.find("[-d3 -LS7] [DRIVER]"), std::string::npos) << info;
  Result l = run({"list", k.name});
  EXPECT_NE(l.out.find("DRIVER"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("registered"), std::string::npos) << l.out;
  // A signal by hand, then stop.
  EXPECT_EQ(t.num("mask 12 0"), 1);
  EXPECT_EQ(run({"signal", k.name, "LINE1", "DRIVER", "12"}).status, 0);
  EXPECT_EQ(t.num("getsig"), 12);
  EXPECT_EQ(run({"signal", k.name, "LINE1", "NOBODY", "12"}).status, 1);
  // Asked before the stop as well, so that the 1 afterwards is known to come from the stop and not
  // from the signal sent by hand.
  EXPECT_EQ(t.num("term"), 0);
  EXPECT_EQ(run({"stop", k.name}).status, 0);
  EXPECT_EQ(t.num("term"), 1);
  EXPECT_NE(run({"list"}).out.find("stopping"), std::string::npos);
}

TEST(Kvkern, TagsAndMailboxesByHand) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  Proc t(k.name, "OPER", "PLANT");
  // The task must be registered before the write, since the change is flagged for tasks that are
  // there at that time.
  ASSERT_EQ(t.num("reg WATCHER"), 1);
  EXPECT_EQ(run({"write", k.name, "OPER", "STATUS[2]", "42"}).status, 0);
  EXPECT_EQ(t.call("cread 0 1:2"), "= 0 0 0 42");  // the console's write flagged the task
  EXPECT_EQ(run({"write", k.name, "OPER", "TEXT[1]", "hello plant"}).status, 0);
  // Names and type:index pairs can be mixed in one call, and the output repeats each tag as it was
  // given. 3:1 was never written and reads as 0.
  Result r = run({"read", k.name, "OPER", "TEXT[1]", "STATUS[2]", "3:1"});
  EXPECT_EQ(r.out, "TEXT[1] = hello plant\nSTATUS[2] = 42\n3:1 = 0\n");
  // STATUS has 10 elements, so index 99 is outside it; the next call fails on its value instead.
  EXPECT_EQ(run({"write", k.name, "OPER", "STATUS[99]", "1"}).status, 1);
  EXPECT_EQ(run({"write", k.name, "OPER", "LEVEL", "x1"}).status, 1);
  // Per instance: the other user's STATUS[2] is its own.
  EXPECT_EQ(run({"read", k.name, "LINE1", "STATUS[2]"}).out, "STATUS[2] = 0\n");
  EXPECT_EQ(run({"send", k.name, "OPER", "INBOX[1]", "first", "-t", "5"}).status, 0);
  EXPECT_EQ(run({"send", k.name, "OPER", "INBOX[1]", "second"}).status, 0);
  // The task sees the two messages the console sent, so both work on the same mailbox of instance
  // 0.
  EXPECT_EQ(t.call("mcount 4:1"), "= 0 0 2");
  Result m = run({"mbx", k.name, "OPER", "INBOX[1]"});
  EXPECT_NE(m.out.find("2 message(s)"), std::string::npos) << m.out;
  Result rv = run({"recv", k.name, "OPER", "INBOX[1]", "-n", "5"});
  // The match stops after the sender's instance, which leaves the sender's slot number open.
  EXPECT_NE(rv.out.find("type 5 user1 0 user2 0 from 0:"), std::string::npos) << rv.out;
  EXPECT_NE(rv.out.find("len 5: first\n"), std::string::npos) << rv.out;
  EXPECT_NE(rv.out.find("len 6: second\n"), std::string::npos) << rv.out;
  // Receiving takes the messages out: the task now counts none.
  EXPECT_EQ(t.call("mcount 4:1"), "= 0 0 0");
}

TEST(Kvkern, ConsoleCallsDoNotUseUpTheInstancesSlots) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  // More calls than an instance has task slots.
  for (int i = 0; i < 40; i++) {
    // Each call is a process of its own that needs an entry in the instance. If the entries stayed
    // behind, a later call of the 40 would find no room, and the text of the failure names that
    // call.
    Result w = run({"write", k.name, "OPER", "STATUS[2]", std::to_string(i)});
    ASSERT_EQ(w.status, 0) << "call " << i << ": " << w.out;
  }
  Result r = run({"read", k.name, "OPER", "STATUS[2]"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The loop ends with i = 39, so this also shows that the last write was really carried out.
  EXPECT_NE(r.out.find("STATUS[2] = 39"), std::string::npos) << r.out;
  Result l = run({"list", k.name});
  EXPECT_EQ(l.out.find("KVKERN2"), std::string::npos) << l.out;
}

TEST(Kvkern, ReclaimTakesOnlyStaleSlots) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  {
    // Lives in a block of its own because its destructor ends the task, which turns the
    // application stale for the second half of the test.
    Proc t(k.name, "OPER", "PLANT");
    ASSERT_EQ(t.num("reg LIVE"), 1);
    // The console process that created the application has already ended; the one live task is
    // enough for reclaim to refuse.
    Result r = run({"reclaim", k.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not stale"), std::string::npos) << r.out;
  }  // the task is killed: creator and tasks are all dead now
  // A stale application can still be listed; it goes away only with the reclaim that follows.
  EXPECT_NE(run({"list", k.name}).out.find("stale"), std::string::npos);
  EXPECT_EQ(run({"reclaim", k.name}).status, 0);
  EXPECT_TRUE(app_gone(k.name, k.slot));
}

// A kernel.ct made of these tables, with the table count of its header set to `count` (0: as
// written).
static void write_config(const fs::path& dir, const std::function<void(ctgen::CtFile&)>& fill, uint32_t count = 0) {
  ctgen::CtFile f(0x300);
  fill(f);
  std::vector<uint8_t> b = f.bytes();
  // The count lies at byte 4 of the file header. It is changed in the finished bytes, so the
  // tables and their entries stay as ctgen laid them out.
  if (count) std::memcpy(b.data() + 4, &count, 4);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the console opens it.
  std::ofstream((dir / "ct" / "kernel.ct").string(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(Kvkern, CreateRefusesBrokenConfigurationsNamingTheRow) {
  // The user is valid in every case where it is used, so the console can only stumble over the
  // fault the case is about.
  auto users = [](ctgen::CtFile& f) { f.table(3, "USERS").fields("user:char[16] domain:char[16]").row({"OPER", "PLANT"}); };
  auto domains = [](ctgen::CtFile& f, std::vector<std::pair<std::string, std::string>> rows) {
    ctgen::Table& t = f.table(2, "DOMAINS").fields("name:char[16] parent:char[16]");
    for (auto& [n, p] : rows) t.row({n, p});
  };
  struct Case {
    const char* what;
    std::function<void(ctgen::CtFile&)> fill;
    // With 5 for a file of two tables the reader puts the end of the index at 8 + 5 * 28 = 148
    // instead of 64, so an entry shows up as missing or as lying inside the data. The expected
    // text stops before the entry number and leaves open which it is.
    uint32_t count;
    std::string message;
  } cases[] = {
      {"a domain named twice", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", ""}, {"LINE", "PLANT"}, {"plant", ""}}); users(f); }, 0,
       "DOMAINS row 3: domain plant is named twice (first in row 1)"},
      {"a parent cycle", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", ""}, {"A", "B"}, {"B", "A"}}); users(f); }, 0,
       "DOMAINS row 2: domain A is its own ancestor (A -> B -> A)"},
      {"a domain its own parent", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", "PLANT"}}); users(f); }, 0,
       "DOMAINS row 1: domain PLANT is its own ancestor (PLANT -> PLANT)"},
      {"an unknown parent", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", ""}, {"LINE", "HALL"}}); users(f); }, 0,
       "DOMAINS row 2: domain LINE has an unknown parent HALL"},
      {"a data type named twice", [&](ctgen::CtFile& f) {
         domains(f, {{"PLANT", ""}});
         users(f);
         f.table(4, "TYPES").fields("name:char[16] kind:u16 count:u16 size:u16 perinst:u16").row({"LEVEL", 2, 1, 0, 0}).row({"level", 1, 1, 0, 0});
       }, 0, "TYPES row 2: data type level is named twice (first in row 1)"},
      {"a table count above the tables", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", ""}}); users(f); }, 5,
       "kernel.ct names 5 tables, but entry"},
      {"a huge table count", [&](ctgen::CtFile& f) { domains(f, {{"PLANT", ""}}); users(f); }, 0xFFFFFFFFu,
       "the table count is above the tables in the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Kvapp for each case: its own name keeps the check for leftover objects apart from the
    // other cases.
    Kvapp k;
    write_config(k.dir, c.fill, c.count);
    Result r = run({"create", k.name, k.dir.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_TRUE(kva_objects(k.name, -1).empty());
  }
}

TEST(Kvkern, WriteRefusesWhatTheTagCannotHold) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  // TEXT holds 100 characters: t100 just fits and t101 is one too long. The length 65536 would
  // become 0 if it were cut to 16 bits, and the text would then seem to fit.
  const std::string t100(100, 't'), t101(101, 't'), t65536(65536, 'x');
  struct Case {
    // The tags include numbers that would turn into valid ones if cut short: 4294967296 becomes 0
    // in 32 bits, and 65536 becomes 0 in 16. They must be refused with the number as it was typed.
    std::string tag, value;
    int status;
    std::string message;  // in the output; for a write that is done, what reading gives
  } cases[] = {
      {"STATUS[0]", "70000", 1, "value 70000 is outside the analog tag's range -32768 to 32767"},
      {"STATUS[0]", "-32769", 1, "outside the analog tag's range"},
      {"STATUS[0]", "-32768", 0, "STATUS[0] = -32768"},
      {"STATUS[0]", "0x7fff", 0, "STATUS[0] = 32767"},
      {"STATUS[0]", "12abc", 1, "bad value 12abc"},
      {"1:4294967296", "5", 1, "no tag 1:4294967296"},
      {"65536:0", "5", 1, "no tag 65536:0"},
      {"1:65535", "5", 1, "no tag 1:65535 in"},
      {"TEXT[0]", t100, 0, "TEXT[0] = " + t100},
      {"TEXT[0]", t101, 1, "a text of 101 characters is longer than the tag's 100"},
      {"TEXT[0]", t65536, 1, "a text of 65536 characters is longer than the tag's 100"},
      {"LEVEL", "1e400", 1, "value 1e400 is not a finite 8-byte float"},
      {"LEVEL", "nan", 1, "not a finite 8-byte float"},
      {"LEVEL", "2.5", 0, "LEVEL = 2.5"},
      {"COUNTS", "2147483648", 1, "outside the long tag's range"},
      {"COUNTS", "-2147483648", 0, "COUNTS = -2147483648"},
      {"FLAGS", "2", 1, "outside the digital tag's range 0 to 1"},
      {"FLAGS", "1", 0, "FLAGS = 1"},
      {"INBOX", "x", 1, "a mailbox takes messages"},
  };
  // All cases work on one application and run in order. The last accepted value for STATUS[0] is
  // 0x7fff, and the checks after the loop depend on that.
  for (const Case& c : cases) {
    // Only the first 20 characters of the value, or the trace would print the text of 65536.
    SCOPED_TRACE(c.tag + " " + c.value.substr(0, 20));
    Result w = run({"write", k.name, "OPER", c.tag, c.value});
    EXPECT_EQ(w.status, c.status) << w.out;
    // An accepted write is judged by reading the tag back, not by what the write printed.
    if (c.status == 0) EXPECT_EQ(run({"read", k.name, "OPER", c.tag}).out, c.message + "\n");
    else EXPECT_NE(w.out.find(c.message), std::string::npos) << w.out.substr(0, 300);
  }
  // A refused write changed nothing.
  EXPECT_EQ(run({"read", k.name, "OPER", "STATUS[0]"}).out, "STATUS[0] = 32767\n");
  // Both texts that are too long came after t100, so finding t100 here shows that neither was
  // stored in part.
  EXPECT_EQ(run({"read", k.name, "OPER", "TEXT[0]"}).out, "TEXT[0] = " + t100 + "\n");
}

TEST(Kvkern, SendToAnotherInstanceAndConsolesThatDied) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  // More sends than the console has names: every one arrives in the other user's mailbox, and
  // no console entry is left behind.
  for (int i = 0; i < 10; i++) {
    // -i names the receiving instance, while OPER remains the sender. After the send command, -t
    // is the message type.
    Result s = run({"send", k.name, "OPER", "INBOX[0]", "to line " + std::to_string(i), "-i", "LINE1", "-t", "9"});
    ASSERT_EQ(s.status, 0) << s.out;
  }
  // INBOX is kept per instance, so the sender's own INBOX[0] must still be empty.
  EXPECT_EQ(run({"mbx", k.name, "OPER", "INBOX[0]"}).out, "0 message(s)\n");
  Result m = run({"mbx", k.name, "LINE1", "INBOX[0]"});
  EXPECT_NE(m.out.find("10 message(s)"), std::string::npos) << m.out;
  Result rv = run({"recv", k.name, "LINE1", "INBOX[0]"});
  EXPECT_NE(rv.out.find("type 9 user1 0 user2 0 from 0:"), std::string::npos) << rv.out;
  EXPECT_NE(rv.out.find(": to line 0\n"), std::string::npos) << rv.out;
  Result bad = run({"send", k.name, "OPER", "INBOX[0]", "x", "-i", "NOBODY"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("no user NOBODY"), std::string::npos) << bad.out;
  Result l = run({"list", k.name});
  EXPECT_EQ(l.out.find("KVKERN2"), std::string::npos) << l.out;

  // A task holds the kernel lock and never lets go: every console call ends at its time limit,
  // more of them than there are console names, and they all work again once the task is gone.
  Proc holder(k.name, "OPER", "PLANT");
  ASSERT_GT(holder.num("reg HOLDER"), 0);
  // The lock must be held before the first call below, or that call would be answered instead of
  // running into its limit.
  ASSERT_EQ(holder.num("lock"), 0);
  struct Call {
    // The time limit is -t before the command, or after it for read, write, recv and mbx. For
    // send, a -t after the command is the message type, so its limit has to stand in front.
    std::vector<std::string> args;
  } calls[] = {
      {{"-t", "1", "read", k.name, "OPER", "STATUS[1]"}},
      {{"read", k.name, "OPER", "STATUS[1]", "-t", "1"}},
      {{"write", k.name, "OPER", "STATUS[1]", "3", "-t", "1"}},
      {{"write", k.name, "OPER", "STATUS[1]", "3", "-f", "-t", "1"}},
      {{"-t", "1", "send", k.name, "OPER", "INBOX[1]", "hello", "-t", "4"}},
      {{"recv", k.name, "OPER", "INBOX[1]", "-t", "1"}},
      {{"mbx", k.name, "OPER", "INBOX[1]", "-t", "1"}},
      {{"-t", "1", "mbx", k.name, "OPER", "INBOX[1]"}},
      {{"-t", "1", "mbx", k.name, "OPER", "INBOX[1]"}},
  };
  for (const Call& c : calls) {
    auto t0 = std::chrono::steady_clock::now();
    // The 8 seconds are the test's own bound, well above the limit of 1 second: a console that
    // hangs gives -1 here and not the expected 1.
    Result r = run(c.args, 8000);
    EXPECT_EQ(r.status, 1) << c.args[2] << ": " << r.out;
    EXPECT_NE(r.out.find("no answer from application " + k.name + " within 1 s"), std::string::npos) << r.out;
    // Leaves room for starting the process on a busy machine and still shows that the limit of 1
    // second took effect.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  // A limit of zero, one that is no number and one without a value are errors in the arguments and
  // end with 2, unlike the 1 of a call that was tried and failed.
  for (auto args : {std::vector<std::string>{"-t", "0", "list"}, {"read", k.name, "OPER", "STATUS[1]", "-t", "x"},
                    {"read", k.name, "OPER", "STATUS[1]", "-t"}})
    EXPECT_EQ(run(args).status, 2);
  // The holder is killed with the lock still held, so the write after it works only if the lock is
  // taken back from the dead task.
  holder.kill();
  EXPECT_EQ(run({"write", k.name, "OPER", "STATUS[1]", "4"}).status, 0);
  EXPECT_EQ(run({"read", k.name, "OPER", "STATUS[1]"}).out, "STATUS[1] = 4\n");
}

// A call that reaches its time limit while queued for the lock leaves the queue and deregisters:
// once the holder has gone, Statefix finds nothing wrong with the application.
TEST(Kvkern, ATimedOutCallLeavesNoEntryBehind) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  {
    Proc holder(k.name, "OPER", "PLANT");
    ASSERT_GT(holder.num("reg HOLDER"), 0);
    ASSERT_EQ(holder.num("lock"), 0);
    // The call names two tags but must give up once, within its limit, while the holder keeps the
    // lock.
    Result r = run({"-t", "1", "read", k.name, "OPER", "STATUS[1]", "STATUS[2]"}, 8000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("no answer from application " + k.name + " within 1 s"), std::string::npos) << r.out;
    // The holder lets go and leaves in order.
    EXPECT_EQ(holder.num("unlock"), 0);
    EXPECT_EQ(holder.num("exit"), 0);
  }
  // Started after the holder has left in order, so an entry reported as dead points to the call
  // that timed out.
  kvkit::Program sf;
  ASSERT_TRUE(sf.start({std::string(KV_BIN_DIR) + "/statefix", "-a", "-d"},
                       {{"KVHOME", std::string(KV_SOURCE_DIR) + "/kvhome"}, {"KVAPP", k.dir.string()}, {"KVNAME", k.name},
                        {"KVPATH", ""}, {"STATEFIX_SECOND_MS", "20"}}));
  EXPECT_EQ(sf.wait_exit(20000), 0) << sf.output();
  EXPECT_EQ(sf.output().find("dead"), std::string::npos) << sf.output();
}

TEST(Kvkern, PilotHoldsTheRunManagersSlotUntilTheStop) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  kvkit::Program pilot;
  ASSERT_TRUE(pilot.start({std::string(KV_BIN_DIR) + "/kvkern", "pilot", k.name}));
  // The pilot keeps running, so its output is polled until the line appears. The deadline keeps a
  // pilot that never prints it from hanging the test.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pilot.output().find("pilot: holding") == std::string::npos && std::chrono::steady_clock::now() < until) usleep(10000);
  // Without a user name the pilot takes slot 0 in every instance, and kernel.ct defines two users.
  EXPECT_NE(pilot.output().find("pilot: holding slot 0 of 2 instance(s) of " + k.name), std::string::npos) << pilot.output();
  Result l = run({"list", k.name});
  std::string live = "PILOT                           registered pid " + std::to_string(pilot.pid());
  // Both lines carry the same pid: one process holds slot 0 of instance 0 and of instance 1.
  EXPECT_NE(l.out.find("0:0  " + live), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("1:0  " + live), std::string::npos) << l.out;
  // A second run manager is refused while the first lives; one user only is possible.
  Result again = run({"pilot", k.name, "LINE1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("a live PILOT holds it"), std::string::npos) << again.out;
  // An unknown user and an unknown application are refused as well, and neither call disturbs the
  // pilot that is running.
  EXPECT_EQ(run({"pilot", k.name, "NOBODY"}).status, 1);
  EXPECT_EQ(run({"pilot", "NOSUCHAPP"}).status, 1);
  // The stop request to the run manager of instance 0 (task id 0) ends it.
  EXPECT_EQ(run({"signal", k.name, "OPER", "PILOT", "1"}).status, 0);
  EXPECT_EQ(pilot.wait_exit(5000), 0) << pilot.output();
  EXPECT_NE(pilot.output().find("pilot: " + k.name + " stops"), std::string::npos) << pilot.output();
  // Its entries are taken over by the next one, which ends with the application's stop.
  kvkit::Program next;
  // Given a user, the pilot holds only that instance, so its output now speaks of 1 instance.
  ASSERT_TRUE(next.start({std::string(KV_BIN_DIR) + "/kvkern", "pilot", k.name, "LINE1"}));
  // A new deadline, because the first was set before the earlier pilot was started and may have
  // passed.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (next.output().find("pilot: holding") == std::string::npos && std::chrono::steady_clock::now() < until) usleep(10000);
  EXPECT_NE(next.output().find("pilot: holding slot 0 of 1 instance(s)"), std::string::npos) << next.output();
  EXPECT_EQ(run({"stop", k.name}).status, 0);
  EXPECT_EQ(next.wait_exit(5000), 0) << next.output();
}

TEST(Kvkern, DefineMakesTheEntryWithoutStartingAnything) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  Result d = run({"define", k.name, "LINE1", "HUB", "-a", "-l5", "-s", "STATUS[4]", "-m", "TEXT[4]"});
  EXPECT_EQ(d.status, 0) << d.out;
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the task's name.
  EXPECT_EQ(d.out.rfind("HUB ", 0), 0u) << d.out;
  Result l = run({"list", k.name});
  EXPECT_NE(l.out.find("HUB"), std::string::npos) << l.out;
  // define takes no program.
  EXPECT_EQ(run({"define", k.name, "LINE1", "HUB2", "--", "/bin/true"}).status, 2);
  // Without a task name the arguments are incomplete, which is also a usage error with status 2.
  EXPECT_EQ(run({"define", k.name, "LINE1"}).status, 2);
}

// A process whose address space is limited (ulimit -v) cannot reserve the kernel's 1 GiB address
// window: kvkern says so, not that a running application is missing.
TEST(Kvkern, AnAddressSpaceLimitIsNamedAsSuchNotAsAMissingApplication) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized program cannot start under an address-space limit (its shadow memory)";
#endif
  Kvapp k;
  ASSERT_TRUE(k.created());
  std::string kvkern = std::string(KV_BIN_DIR) + "/kvkern";
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"task", kvkern + " task " + k.name + " LINE1 DRIVER -- /bin/true"},
      {"read", kvkern + " read " + k.name + " LINE1 STATUS[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ulimit -v counts in KiB: 786432 is 768 MiB, less than the 1 GiB window. exec replaces the
    // shell with kvkern, so the status and output belong to kvkern itself.
    std::string cmd = "ulimit -v 786432; exec " + c.command;
    kvkit::Program p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", cmd}));
    int status = p.wait_exit(10000);
    std::string out = p.output();
    // A status other than 0 could have many causes; the text checks below tie the failure to the
    // address window.
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("address window"), std::string::npos) << out;
    EXPECT_EQ(out.find("no application"), std::string::npos) << out;
    EXPECT_EQ(out.find("is not running"), std::string::npos) << out;
  }
  // Without the limit the same calls find the application.
  EXPECT_EQ(run({"read", k.name, "LINE1", "STATUS[0]"}).status, 0);
}

}  // namespace kvkern_test
