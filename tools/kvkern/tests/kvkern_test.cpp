// The kernel console as a program: create from a Kvapp's kernel.ct, list, task start with the
// task's environment, signals and stop, tags and mailboxes by hand, delete and reclaim.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "ctgen.h"
#include "kvk_testing.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out;
};

// The console with its arguments, bounded; its exit status (-1 when the time ran out) and all it
// wrote to its standard output and error.
Result run(std::vector<std::string> args, int ms = 10000) {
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
  int slot = -1;
  Kvapp() {
    name = unique_name("KK");
    dir = fs::temp_directory_path() / ("kvkern-" + name);
    fs::create_directories(dir / "ct");
    ctgen::CtFile f(0x300);
    f.table(1, "KERNEL").header("maxvalsegs:u16=8 maxmbx:u16=16 nmbx:u16=1");
    f.table(2, "DOMAINS").fields("name:char[16] parent:char[16]").row({"PLANT", ""}).row({"LINE", "PLANT"});
    f.table(3, "USERS").fields("user:char[16] domain:char[16]").row({"OPER", "PLANT"}).row({"LINE1", "LINE"});
    f.table(4, "TYPES")
        .fields("name:char[16] kind:u16 count:u16 size:u16 perinst:u16")
        .row({"STATUS", 1, 10, 0, 1})
        .row({"TEXT", 3, 10, 100, 1})
        .row({"LEVEL", 2, 2, 0, 0})
        .row({"INBOX", 5, 2, 0, 1});
    f.write((dir / "ct" / "kernel.ct").string());
  }
  // The console's create, waiting (bounded) while every slot is taken by other tests.
  Result create() {
    auto since = std::chrono::steady_clock::now();
    Result c;
    do c = run({"create", name, dir.string()});
    while (c.status == 1 && c.out.find("slots are in use") != std::string::npos && wait_for_slot(since));
    if (c.status == 0) std::sscanf(c.out.c_str(), "created %*s in slot %d", &slot);
    return c;
  }
  // The create went through.
  ::testing::AssertionResult created() {
    Result c = create();
    if (c.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "create ended with " << c.status << ": " << c.out;
  }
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
  ASSERT_EQ(std::sscanf(c.out.c_str(), "created %*s in slot %d", &k.slot), 1) << c.out;
  Result again = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
  Result l = run({"list", k.name});
  EXPECT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("running"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("user LINE1            domain LINE"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("INBOX"), std::string::npos) << l.out;
  EXPECT_FALSE(kva_objects(k.name, k.slot).empty());
  Result d = run({"delete", k.name});
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_TRUE(app_gone(k.name, k.slot));
  EXPECT_EQ(run({"list", k.name}).status, 1);
  EXPECT_EQ(run({"delete", k.name}).status, 1);
}

TEST(Kvkern, ConfigurationFaultsAreReported) {
  Kvapp k;
  ctgen::CtFile f(0x300);
  f.table(2, "DOMAINS").fields("name:char[16]").row({"PLANT"});  // records of the wrong size
  f.write((k.dir / "ct" / "kernel.ct").string());
  Result c = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("expected 32"), std::string::npos) << c.out;
  fs::remove(k.dir / "ct" / "kernel.ct");
  c = run({"create", k.name, k.dir.string()});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("cannot be opened"), std::string::npos) << c.out;
  EXPECT_TRUE(kva_objects(k.name, -1).empty());
}

TEST(Kvkern, TaskStartsWithItsEnvironmentAndStopReachesIt) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  std::string prog = std::string(KV_BIN_DIR) + "/kvkern";
  Proc t(k.name, "ignored", "ignored", prog,
         {"task", k.name, "LINE1", "DRIVER", "-a", "-d3 -LS7", "-s", "STATUS[4]", "-m", "TEXT[4]", "--", helper_path()});
  EXPECT_EQ(t.num("reg DRIVER"), 1 * 256 + 1);
  EXPECT_EQ(t.call("env KVUSER"), "= 1 0 [LINE1]");
  EXPECT_EQ(t.call("env KVDOMAI"), "= 0 0 []");
  EXPECT_EQ(t.call("env KVDOMAIN"), "= 1 0 [LINE]");
  std::string info = t.call("info");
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
  EXPECT_EQ(t.num("term"), 0);
  EXPECT_EQ(run({"stop", k.name}).status, 0);
  EXPECT_EQ(t.num("term"), 1);
  EXPECT_NE(run({"list"}).out.find("stopping"), std::string::npos);
}

TEST(Kvkern, TagsAndMailboxesByHand) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  Proc t(k.name, "OPER", "PLANT");
  ASSERT_EQ(t.num("reg WATCHER"), 1);
  EXPECT_EQ(run({"write", k.name, "OPER", "STATUS[2]", "42"}).status, 0);
  EXPECT_EQ(t.call("cread 0 1:2"), "= 0 0 0 42");  // the console's write flagged the task
  EXPECT_EQ(run({"write", k.name, "OPER", "TEXT[1]", "hello plant"}).status, 0);
  Result r = run({"read", k.name, "OPER", "TEXT[1]", "STATUS[2]", "3:1"});
  EXPECT_EQ(r.out, "TEXT[1] = hello plant\nSTATUS[2] = 42\n3:1 = 0\n");
  EXPECT_EQ(run({"write", k.name, "OPER", "STATUS[99]", "1"}).status, 1);
  EXPECT_EQ(run({"write", k.name, "OPER", "LEVEL", "x1"}).status, 1);
  // Per instance: the other user's STATUS[2] is its own.
  EXPECT_EQ(run({"read", k.name, "LINE1", "STATUS[2]"}).out, "STATUS[2] = 0\n");
  EXPECT_EQ(run({"send", k.name, "OPER", "INBOX[1]", "first", "-t", "5"}).status, 0);
  EXPECT_EQ(run({"send", k.name, "OPER", "INBOX[1]", "second"}).status, 0);
  EXPECT_EQ(t.call("mcount 4:1"), "= 0 0 2");
  Result m = run({"mbx", k.name, "OPER", "INBOX[1]"});
  EXPECT_NE(m.out.find("2 message(s)"), std::string::npos) << m.out;
  Result rv = run({"recv", k.name, "OPER", "INBOX[1]", "-n", "5"});
  EXPECT_NE(rv.out.find("type 5 user1 0 user2 0 from 0:"), std::string::npos) << rv.out;
  EXPECT_NE(rv.out.find("len 5: first\n"), std::string::npos) << rv.out;
  EXPECT_NE(rv.out.find("len 6: second\n"), std::string::npos) << rv.out;
  EXPECT_EQ(t.call("mcount 4:1"), "= 0 0 0");
}

TEST(Kvkern, ConsoleCallsDoNotUseUpTheInstancesSlots) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  // More calls than an instance has task slots.
  for (int i = 0; i < 40; i++) {
    Result w = run({"write", k.name, "OPER", "STATUS[2]", std::to_string(i)});
    ASSERT_EQ(w.status, 0) << "call " << i << ": " << w.out;
  }
  Result r = run({"read", k.name, "OPER", "STATUS[2]"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("STATUS[2] = 39"), std::string::npos) << r.out;
  Result l = run({"list", k.name});
  EXPECT_EQ(l.out.find("KVKERN2"), std::string::npos) << l.out;
}

TEST(Kvkern, ReclaimTakesOnlyStaleSlots) {
  Kvapp k;
  ASSERT_TRUE(k.created());
  {
    Proc t(k.name, "OPER", "PLANT");
    ASSERT_EQ(t.num("reg LIVE"), 1);
    Result r = run({"reclaim", k.name});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not stale"), std::string::npos) << r.out;
  }  // the task is killed: creator and tasks are all dead now
  EXPECT_NE(run({"list", k.name}).out.find("stale"), std::string::npos);
  EXPECT_EQ(run({"reclaim", k.name}).status, 0);
  EXPECT_TRUE(app_gone(k.name, k.slot));
}
