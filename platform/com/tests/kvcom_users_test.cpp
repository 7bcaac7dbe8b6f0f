// Tests of a root server beside a second local user made for the test: class entries that user
// writes in the shared COM directory, connections of that user that never greet, and a client that
// holds its share of the server's workers over many connections.

#include "kvcom_local_fixture.h"
#include "kvtestuser.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>

namespace kvcom_users_test {

using namespace kvcomtest;

namespace {

// Another class, served by a root probe server that does not serve the probe's.
const char kOtherClass[] = "{5E0B1A77-7C4D-4E21-9A11-306F2B4C1D77}";

std::string socket_of(const std::string &comdir, pid_t pid)
{
  return comdir + "/srv-" + std::to_string(pid) + ".sock";
}

// Entries of /proc/<pid>/<what> (its threads, its descriptors).
int proc_count(pid_t pid, const char *what)
{
  std::string d = "/proc/" + std::to_string(pid) + "/" + what;
  DIR *dir = ::opendir(d.c_str());
  if (!dir)
    return -1;
  int n = 0;
  while (dirent *e = ::readdir(dir))
    n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// The CPU time the process used so far, in seconds.
double cpu_seconds(pid_t pid)
{
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = all.rfind(')');
  if (at == std::string::npos)
    return -1;
  std::istringstream rest(all.substr(at + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14)
      ticks += std::atof(field.c_str());
  return ticks / double(sysconf(_SC_CLK_TCK));
}

class OtherUser : public LocalServer {
protected:
  std::unique_ptr<kvkit::LocalUser> user = std::make_unique<kvkit::LocalUser>();

  void SetUp() override
  {
    if (!user->ok())
      GTEST_SKIP() << user->why();
    LocalServer::SetUp();
    // The shared directory as the first user of the machine makes it; the user can reach it.
    ::chmod(dir.path.c_str(), 0755);
    ASSERT_EQ(::mkdir(comdir.c_str(), 0700), 0);
    ::chmod(comdir.c_str(), 01777);
  }
  std::string entry_path() { return comdir + "/" + clsid_text() + ".entry"; }
  uid_t entry_owner()
  {
    struct stat st;
    return ::lstat(entry_path().c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
  }
  // The peer as the second user (it reads nothing of root's).
  std::vector<std::string> as_user(std::vector<std::string> argv)
  {
    argv.insert(argv.begin(), {kPeer, "--as", user->name()});
    return argv;
  }
  // A root server started by hand; true once it serves the probe's class.
  bool start_root_server(kvkit::Program *server, std::map<std::string, std::string> env = {})
  {
    env["KVCOMDIR"] = comdir;
    if (!server->start({kPeer, "-Embedding"}, env))
      return false;
    return wait_for([&] { return entry_pid() == server->pid() || !server->running() || ::kill(server->pid(), 0) != 0; },
                    10000) &&
           entry_pid() == server->pid();
  }
};

// The user writes the probe's entry naming the socket of another live root server (one that
// serves another class), or runs a server of its own for the class. Root's client ignores the
// entry and starts root's server, which replaces it; root's server started by hand replaces it
// too, saying whose entry it was; each is then served by root's server.
TEST_F(OtherUser, AnEntryOfAnotherUserIsIgnoredByClientsAndReplacedByTheServer)
{
  kvkit::Program other;
  ASSERT_TRUE(other.start({kPeer, "-Embedding"}, {{"KVCOMDIR", comdir}, {"KVPROBE_CLASS", kOtherClass}}));
  ASSERT_TRUE(wait_for([&] { return fs::exists(comdir + "/" + kOtherClass + ".entry"); }, 10000)) << other.output();
  kvkit::Child attacker(as_user({}));
  struct Row {
    const char *name;
    bool own_server; // the user runs a server of its own for the class; else it plants an entry
  } rows[] = {{"an entry naming another root server's socket", false}, {"a server of the user's", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (bool by_hand : {false, true}) {
      SCOPED_TRACE(by_hand ? "root's server started by hand" : "root's client starts root's server");
      kvkit::Program theirs;
      if (row.own_server) {
        ASSERT_TRUE(theirs.start(as_user({"-Embedding"}), {{"KVCOMDIR", comdir}}));
        ASSERT_TRUE(wait_for([&] { return entry_owner() == user->uid(); }, 10000)) << theirs.output();
      } else {
        std::string text = std::to_string(other.pid()) + " srv-" + std::to_string(other.pid()) + ".sock";
        ASSERT_EQ(attacker.call("plant " + entry_path() + " " + text), "0");
      }
      kvkit::Program mine;
      if (by_hand) {
        ASSERT_TRUE(start_root_server(&mine)) << mine.output();
        EXPECT_EQ(mine.output().find("served already"), std::string::npos) << mine.output();
        EXPECT_NE(mine.output().find("user " + user->name()), std::string::npos) << mine.output();
      }
      IKvProbe *p = activate();
      ASSERT_NE(p, nullptr);
      LONG n = 0;
      EXPECT_EQ(p->Live(&n), S_OK);
      EXPECT_EQ(entry_owner(), 0u);
      EXPECT_NE(entry_pid(), other.pid());
      EXPECT_NE(entry_pid(), theirs.pid());
      if (by_hand) {
        EXPECT_EQ(entry_pid(), mine.pid());
      }
      p->Release();
      // Root's server ends; the next round plants again.
      pid_t served = entry_pid();
      ::kill(served, SIGTERM);
      if (by_hand)
        mine.wait_exit(10000);
      else
        EXPECT_TRUE(wait_for([&] { return ::kill(served, 0) != 0; }, 10000));
      if (theirs.running()) {
        ::kill(theirs.pid(), SIGTERM);
        theirs.wait_exit(5000);
      }
      ::unlink(entry_path().c_str());
    }
  }
  // The other root server kept its class all along.
  EXPECT_TRUE(::kill(other.pid(), 0) == 0);
  ::kill(other.pid(), SIGTERM);
  other.wait_exit(5000);
}

// One client opens eight connections and makes the server call a sink that never answers over each
// of them: another client's call is answered at once all the same.
TEST_F(LocalServer, OneClientOverEightConnectionsLeavesTheOthersServed)
{
  setenv("KVCOM_CALL_TIMEOUT", "1000", 1); // the server started now gives up on a sink after 1 s
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  setenv("KVCOM_CALL_TIMEOUT", "30000", 1);
  kvkit::Child hog({kPeer});
  for (int i = 0; i < 8; i++)
    ASSERT_EQ(hog.call("activate"), "00000000");
  ASSERT_EQ(hog.call("holdall 16"), "ok");
  // The server has given up on as many sink calls as its pool has workers (each after its 1 s):
  // with a share per connection the pool is taken by the next of them now.
  ASSERT_TRUE(wait_for([&] { return std::atoi(hog.call("failed").c_str()) >= 64; }, 120000)) << hog.call("failed");
  auto t0 = Clock::now();
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  LONG n = 0;
  EXPECT_EQ(q->Live(&n), S_OK);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  q->Release();
  std::string done = hog.call("free", 120000);
  EXPECT_EQ(done.substr(0, done.find(' ')), "128") << done;
  EXPECT_EQ(hog.call("live"), "00000000");
  p->Release();
}

// The user opens 3000 connections to root's server and never greets: the server spends no thread
// on them, holds only a bounded number open, uses no CPU while they wait, closes them after a few
// seconds, and answers root's client at once meanwhile; also at a descriptor limit of 200.
TEST_F(OtherUser, SilentConnectionsOfAnotherUserCostNoThreadAndNoTime)
{
  for (rlim_t limit : {rlim_t(0), rlim_t(200)}) {
    SCOPED_TRACE(limit ? "a descriptor limit of " + std::to_string(limit) : std::string("the descriptor limit as it is"));
    IKvProbe *p = activate();
    ASSERT_NE(p, nullptr);
    pid_t server = entry_pid();
    if (limit) {
      rlimit rl = {limit, limit};
      ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &rl, nullptr), 0);
    }
    int threads = proc_count(server, "task"), fds = proc_count(server, "fd");
    kvkit::Child attacker(as_user({}));
    std::string made = attacker.call("silent 3000 " + socket_of(comdir, server), 120000);
    EXPECT_GT(std::atoi(made.c_str()), 0) << made;
    double cpu0 = cpu_seconds(server);
    auto t0 = Clock::now();
    // At most 4 threads more than before (root's client's connection and the calls it makes),
    // at most 64 of the user's connections open (and a few descriptors of root's client).
    EXPECT_LE(proc_count(server, "task"), threads + 4);
    EXPECT_LE(proc_count(server, "fd"), fds + 64 + 4);
    auto t1 = Clock::now();
    IKvProbe *q = activate();
    ASSERT_NE(q, nullptr);
    LONG n = 0;
    EXPECT_EQ(q->Live(&n), S_OK);
    EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(1000));
    EXPECT_LE(proc_count(server, "task"), threads + 4);
    q->Release();
    // The server closes every one of them (at once, or when its greeting is overdue).
    ASSERT_TRUE(wait_for(
        [&] {
          std::string c = attacker.call("closed");
          return c.substr(0, c.find(' ')) == c.substr(c.find(' ') + 1);
        },
        30000))
        << attacker.call("closed");
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds(server) - cpu0;
    EXPECT_LT(cpu, 0.2 + 0.05 * wall) << "the server used " << cpu << " s of CPU in " << wall << " s";
    EXPECT_LE(proc_count(server, "task"), threads + 4);
    EXPECT_EQ(attacker.call("unsilent"), "ok");
    EXPECT_EQ(p->Live(&n), S_OK);
    p->Release();
    ::kill(server, SIGTERM);
    EXPECT_TRUE(wait_for([&] { return ::kill(server, 0) != 0; }, 10000));
  }
}

// At its descriptor limit the server takes no new connection for a while instead of trying again
// at once: the user's silent connections hold the last descriptors it has until their greeting is
// overdue (the others wait in the socket's queue), it uses no CPU meanwhile, and once the user lets
// go root's client is served.
TEST_F(OtherUser, AtItsDescriptorLimitTheServerWaitsInsteadOfSpinning)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  pid_t server = entry_pid();
  rlim_t limit = rlim_t(proc_count(server, "fd") + 4);
  rlimit rl = {limit, limit};
  ASSERT_EQ(::prlimit(server, RLIMIT_NOFILE, &rl, nullptr), 0);
  kvkit::Child attacker(as_user({}));
  EXPECT_EQ(attacker.call("silent 40 " + socket_of(comdir, server), 120000), "40");
  double cpu0 = cpu_seconds(server);
  auto t0 = Clock::now();
  // The first of them are closed when their greeting is overdue.
  ASSERT_TRUE(wait_for([&] { return std::atoi(attacker.call("closed").c_str()) >= 2; }, 30000))
      << attacker.call("closed");
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds(server) - cpu0;
  EXPECT_LT(cpu, 0.2 + 0.05 * wall) << "the server used " << cpu << " s of CPU in " << wall << " s";
  EXPECT_EQ(attacker.call("unsilent"), "ok");
  IKvProbe *q = nullptr;
  EXPECT_TRUE(wait_for(
      [&] {
        if (q)
          return true;
        CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&q));
        return q != nullptr;
      },
      30000));
  LONG n = 0;
  if (q) {
    EXPECT_EQ(q->Live(&n), S_OK);
    q->Release();
  }
  EXPECT_EQ(entry_pid(), server);
  p->Release();
}

} // namespace

} // namespace kvcom_users_test
