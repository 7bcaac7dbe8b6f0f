// Tests of local servers among other users and careless starts: paths planted in the shared COM
// directory by another user, a second server of a class, a client that holds its sinks, calls to
// slots and interfaces an object does not have, and what killed servers leave behind.

#include "kvcom_local_fixture.h"

#include <pwd.h>
#include <sys/stat.h>

namespace kvcom_guard_test {

using namespace kvcomtest;

namespace {

std::string read_file(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string socket_of(const std::string &comdir, pid_t pid)
{
  return comdir + "/srv-" + std::to_string(pid) + ".sock";
}

// Calls on one raw connection: a slot the object does not have and an interface it does not
// give are answered with their codes, and the connection serves the next call.
TEST_F(LocalServer, UnknownSlotAndInterfaceAnsweredOnAConnectionThatServesOn)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  int fd = raw_connect(socket_of(comdir, entry_pid()));
  ASSERT_GE(fd, 0);
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  KvWireWriter act;
  act.guid(CLSID_KvProbe);
  act.guid(IID_IKvProbe);
  std::vector<uint8_t> made = raw_call(fd, kvwire_frame(KVWIRE_ACTIVATE, 2, act.data()), 2);
  ASSERT_GE(made.size(), 4u);
  ASSERT_EQ(made[0], 0); // object 1: the probe
  KvWireWriter forms;
  forms.u64(1);
  forms.guid(IID_IKvGen);
  forms.u16(11);
  std::vector<uint8_t> got = raw_call(fd, kvwire_frame(KVWIRE_CALL, 3, forms.data()), 3);
  ASSERT_GE(got.size(), 4u);
  ASSERT_EQ(got[0], 0); // object 2: its forms object (a generated stub)

  static const GUID kNobody = {0x5e0b1aee, 0x7c4d, 0x4e21, {0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0xee}};
  struct Case {
    const char *name;
    uint64_t object;
    GUID iid;
    uint16_t slot;
    HRESULT want;
  } cases[] = {
      {"a slot past a generated interface", 2, IID_IKvForms, 40, RPC_E_INVALID_METHOD},
      {"a slot past a written stub", 1, IID_IKvProbe, 99, RPC_E_INVALID_METHOD},
      {"a slot of IUnknown other than QueryInterface", 1, IID_IUnknown, 2, RPC_E_INVALID_METHOD},
      {"an interface nobody has", 1, kNobody, 3, E_NOINTERFACE},
      {"an interface with a stub the object does not give", 1, IID_IKvForms, 3, E_NOINTERFACE},
  };
  uint32_t id = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KvWireWriter w;
    w.u64(c.object);
    w.guid(c.iid);
    w.u16(c.slot);
    w.u32(7); // arguments the server cannot know
    id++;
    std::vector<uint8_t> body = raw_call(fd, kvwire_frame(KVWIRE_CALL, id, w.data()), id);
    ASSERT_GE(body.size(), 4u) << "the connection was closed";
    KvWireReader r(body.data(), body.size());
    EXPECT_EQ(r.i32(), c.want);
    KvWireWriter live;
    live.u64(1);
    live.guid(IID_IKvProbe);
    live.u16(3);
    id++;
    body = raw_call(fd, kvwire_frame(KVWIRE_CALL, id, live.data()), id);
    ASSERT_GE(body.size(), 4u) << "the connection was closed";
    KvWireReader lr(body.data(), body.size());
    EXPECT_EQ(lr.i32(), S_OK);
  }
  ::close(fd);
  p->Release();
}

// A server of a class that runs already fails with a message and leaves the first reachable.
TEST_F(LocalServer, SecondServerOfAClassFailsAndTheFirstStaysReachable)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  pid_t first = entry_pid();
  kvkit::Program second;
  ASSERT_TRUE(second.start({kPeer, "-Embedding"}));
  int rc = second.wait_exit(10000);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1) << "the second server runs on";
  EXPECT_NE(second.output().find("served already by process " + std::to_string(first)), std::string::npos)
      << second.output();
  EXPECT_EQ(entry_pid(), first);
  EXPECT_FALSE(fs::exists(socket_of(comdir, second.pid())));
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  LONG n = 0;
  EXPECT_EQ(q->Live(&n), S_OK);
  EXPECT_EQ(n, 2); // both objects live in the first
  q->Release();
  p->Release();
}

// A client that makes the server call its sink 70 times at once and never answers holds only its
// share of the server's workers: another client is served at once, and the first is served again
// once its calls are done.
TEST_F(LocalServer, ClientHoldingItsSinksLeavesTheOthersServed)
{
  setenv("KVCOM_CALL_TIMEOUT", "2000", 1); // the server started now gives up on a sink after 2 s
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  setenv("KVCOM_CALL_TIMEOUT", "20000", 1);
  kvkit::Child hog({kPeer});
  ASSERT_EQ(hog.call("activate"), "00000000");
  ASSERT_EQ(hog.call("hold 70"), "ok");
  // The server's calls reach the sink (which holds them).
  ASSERT_TRUE(wait_for([&] { return std::atoi(hog.call("stuck").c_str()) >= 16; }, 10000))
      << hog.call("stuck");
  auto t0 = Clock::now();
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  LONG n = 0;
  EXPECT_EQ(q->Live(&n), S_OK);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  q->Release();
  // The server gives up on the sink calls of its share (their callers get the time-out); once the
  // sink answers again, every held call comes back and the client is served as before.
  EXPECT_TRUE(wait_for([&] { return std::atoi(hog.call("failed").c_str()) >= 16; }, 20000)) << hog.call("failed");
  std::string done = hog.call("free", 60000);
  EXPECT_EQ(done.substr(0, done.find(' ')), "70") << done;
  EXPECT_EQ(hog.call("live"), "00000000");
  p->Release();
}

// Servers killed without a word leave their socket and entry; the next server that starts, and the
// next client activation that finds them, take them away.
TEST_F(LocalServer, WhatKilledServersLeftIsSweptAway)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  pid_t killed = entry_pid();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(wait_for([killed] { return ::kill(killed, 0) != 0; }, 5000));
  p->Release();
  ASSERT_TRUE(fs::exists(socket_of(comdir, killed)));
  // A server that starts.
  kvkit::Program next;
  ASSERT_TRUE(next.start({kPeer, "-Embedding"}));
  ASSERT_TRUE(wait_for([&] { return entry_pid() == next.pid(); }, 10000));
  EXPECT_FALSE(fs::exists(socket_of(comdir, killed)));
  pid_t second = next.pid();
  ::kill(second, SIGKILL);
  next.wait_exit(5000);
  ASSERT_TRUE(fs::exists(socket_of(comdir, second)));
  // A client's activation.
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  EXPECT_NE(entry_pid(), second);
  EXPECT_FALSE(fs::exists(socket_of(comdir, second)));
  std::vector<pid_t> left = server_pids();
  EXPECT_EQ(left, std::vector<pid_t>{entry_pid()});
  q->Release();
}

// Another local user (nobody) plants links and directories in the shared COM directory: the root
// server never follows them and refuses a directory it cannot trust.
class LocalServerPlanted : public LocalServer {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to plant paths as nobody";
    if (!getpwnam("nobody"))
      GTEST_SKIP() << "no user nobody";
    LocalServer::SetUp();
    ::chmod(dir.path.c_str(), 0755);
    ASSERT_EQ(::mkdir(comdir.c_str(), 0700), 0);
    ::chmod(comdir.c_str(), 01777);
    ASSERT_EQ(::mkdir((dir.path + "/shared").c_str(), 0700), 0);
    ::chmod((dir.path + "/shared").c_str(), 01777);
  }
};

TEST_F(LocalServerPlanted, PlantedPathsAreNeverFollowed)
{
  const std::string victim = dir.path + "/victim", entry = comdir + "/" + clsid_text() + ".entry";
  {
    std::ofstream(victim) << "precious\n";
  }
  ::chmod(victim.c_str(), 0600);
  const std::string real = dir.path + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ::chmod(real.c_str(), 01777);
  const std::string open_dir = dir.path + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ::chmod(open_dir.c_str(), 0777);
  kvkit::Child nobody({kPeer, "--as", "nobody"});
  struct Row {
    const char *name;
    std::string comdir;
    std::function<std::string(pid_t)> plant; // the attacker's command, knowing the server's pid
    const char *refusal;                     // null: the server publishes
  } rows[] = {
      {"a link at the temporary name", comdir,
       [&](pid_t pid) { return "symlink " + victim + " " + entry + "." + std::to_string(pid) + ".tmp"; }, nullptr},
      {"a link at the entry name", comdir, [&](pid_t) { return "symlink " + victim + " " + entry; }, nullptr},
      {"a link at the socket name", comdir,
       [&](pid_t pid) { return "symlink " + victim + " " + socket_of(comdir, pid); }, nullptr},
      {"a directory of another owner", dir.path + "/shared/theirs",
       [&](pid_t) { return "mkdir " + dir.path + "/shared/theirs 1777"; }, "owned by another user"},
      {"a directory as a link", dir.path + "/shared/link",
       [&](pid_t) { return "symlink " + real + " " + dir.path + "/shared/link"; }, "symbolic link"},
      {"a directory others may write to, not sticky", open_dir, [&](pid_t) { return std::string(); }, "not sticky"},
  };
  int i = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string go = dir.path + "/go-" + std::to_string(++i);
    kvkit::Program server;
    ASSERT_TRUE(server.start({kPeer, "-Embedding"}, {{"KVCOMDIR", row.comdir}, {"KVPROBE_GO_FILE", go}}));
    std::string plant = row.plant(server.pid());
    if (!plant.empty()) {
      EXPECT_EQ(nobody.call(plant), "0") << plant;
    }
    std::ofstream(go) << "go\n";
    if (row.refusal) {
      EXPECT_EQ(server.wait_exit(10000), 1);
      EXPECT_NE(server.output().find(row.refusal), std::string::npos) << server.output();
      std::error_code ec;
      EXPECT_TRUE(fs::is_empty(row.comdir, ec)) << "written into a refused directory";
    } else {
      EXPECT_TRUE(wait_for([&] { return entry_pid() == server.pid(); }, 10000)) << server.output();
      struct stat st;
      ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      ASSERT_EQ(::lstat(socket_of(comdir, server.pid()).c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      IKvProbe *p = activate();
      ASSERT_NE(p, nullptr);
      p->Release();
      ::kill(server.pid(), SIGTERM);
      server.wait_exit(5000);
      ::unlink(entry.c_str()); // the next row plants its own
    }
    struct stat vs;
    ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
    EXPECT_EQ(vs.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(victim), "precious\n");
  }
}

} // namespace

} // namespace kvcom_guard_test
