// Many tasks writing under the RTDB lock while tasks are killed at any point: the lock's
// holder, the first queued waiter, the task inside the critical section, or any task. Every
// other task goes on after each kill, the killed one registers again at once and goes on
// from its own tag, and at the end every task's tag holds exactly the writes it counted; the
// tag all of them add to under the lock holds their sum (give or take one write per kill that
// came in the middle of a write), which a lock that let two writers in at once would lose.
// Seen from inside the critical section, as Statefix sees it, the busy lock keeps the layout's
// rules throughout.
#include <fcntl.h>
#include <sys/mman.h>

#include <memory>
#include <random>

#include "kvk_testing.h"
#include "kvshm.h"
#include "kvtestplant.h"

namespace lock_stress_test {

using namespace kvtest;
using namespace kvshm;

namespace {

constexpr int kWriters = 16;
constexpr int kKills = 8;
constexpr int kBoundMs = 3000;
const uint16_t kCntType = 8;  // after the standard types

std::string cnt_tag(int elem) { return tag(kCntType, elem); }

// The file the writers count in: word 0 stops them, word 1 + i is writer i's count.
struct Counts {
  kvkit::TempDir dir{"kvlock"};
  std::string path = dir.path + "/counts";
  uint64_t* w = nullptr;
  Counts() {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd >= 0 && ftruncate(fd, 8 * 64) == 0) {
      void* m = mmap(nullptr, 8 * 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) w = static_cast<uint64_t*>(m);
    }
    if (fd >= 0) close(fd);
  }
  ~Counts() {
    if (w) munmap(w, 8 * 64);
  }
  uint64_t of(int i) const { return __atomic_load_n(&w[1 + i], __ATOMIC_ACQUIRE); }
  void stop() { __atomic_store_n(&w[0], 1u, __ATOMIC_RELEASE); }
};

struct Writer {
  std::unique_ptr<Proc> p;
  ::testing::AssertionResult start(const std::string& app, int i, const Counts& c) {
    p = std::make_unique<Proc>(app, "U1");
    long id = p->num("reg W" + std::to_string(i));
    if (id <= 0) return ::testing::AssertionFailure() << "registering W" << i << " gave " << id;
    p->send("stress " + cnt_tag(kWriters) + " " + cnt_tag(i) + " " + c.path + " " + std::to_string(i));
    return ::testing::AssertionSuccess();
  }
};

// The writer whose process is pid, -1 when none.
int writer_of(const std::vector<Writer>& ws, uint32_t pid) {
  for (size_t i = 0; i < ws.size(); i++)
    if (pid != 0 && ws[i].p && uint32_t(ws[i].p->pid()) == pid) return int(i);
  return -1;
}

uint32_t record_pid(uint32_t rec) { return rec ? kp<TASKREC>(rec)->pid : 0; }

// The rules the utilities read the lock by, looked at inside the critical section: the holder is
// a registered task that is not queued; every queued task has its request and the bits of it;
// no other task has a request, those bits or a lock count; a queued Lock request means a holder.
::testing::AssertionResult lock_as_the_utilities_read_it(UGD* u) {
  if (ker_enter_critical(-1) < 0) return ::testing::AssertionFailure() << "critical section";
  std::string bad;
  INSTREC* in = kp<INSTREC>(u->inst_tab);
  bool queued[NSLOTS] = {};
  int lock_waiters = 0, n = 0;
  for (uint32_t r = u->linkid; r && n < NSLOTS; n++) {
    int s = int((r - ka(&in->task[0])) / sizeof(TASKREC));
    if (s < 0 || s >= NSLOTS) {
      bad += "queue link to no task record; ";
      break;
    }
    TASKREC* t = &in->task[s];
    queued[s] = true;
    uint32_t bit = 1u << s;
    if (t->req == RQ_LOCK) lock_waiters++;
    if (t->req == 0 || !(in->Sleep & bit) || (t->req == RQ_LOCK && !(in->Lock & bit)))
      bad += "queued slot " + std::to_string(s) + " without its request; ";
    r = t->link;
  }
  for (int s = 1; s < NSLOTS; s++) {
    TASKREC* t = &in->task[s];
    bool holds = u->lockid == ka(t), bits = (in->Sleep | in->Lock) & (1u << s);
    if (holds && (!(t->stat & ST_REG) || t->req != 0 || queued[s])) bad += "holder " + std::to_string(s) + " asleep; ";
    if (!queued[s] && (t->req != 0 || bits)) bad += "slot " + std::to_string(s) + " awake with a request; ";
    if (!queued[s] && !holds && t->lkct != 0) bad += "slot " + std::to_string(s) + " with a lock count; ";
  }
  if (lock_waiters > 0 && u->lockid == 0) bad += "not locked, yet locks pending; ";
  ker_leave_critical(-1);
  if (bad.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad;
}

// An application with the tags the writers count in: one of each writer's, one they all add to.
KVA_DEF counting_def() {
  KVA_DEF def = standard_def(unique_name("KL"));
  def.types.push_back({"CNT", KV_LONG, uint16_t(kWriters + 1), 0, 0});
  return def;
}

}  // namespace

TEST(KernelLockStress, WritersGoOnWhileTasksAreKilledAnywhere) {
  App a(counting_def());
  Counts c;
  ASSERT_NE(c.w, nullptr);
  std::vector<Writer> ws(kWriters);
  for (int i = 0; i < kWriters; i++) ASSERT_TRUE(ws[size_t(i)].start(a.name, i, c));
  auto all_past = [&](const std::vector<uint64_t>& mark) {
    for (int i = 0; i < kWriters; i++)
      if (c.of(i) <= mark[size_t(i)]) return false;
    return true;
  };
  std::vector<uint64_t> zero(kWriters, 0);
  ASSERT_TRUE(kvkit::eventually([&] { return all_past(zero); }, kBoundMs, 1));
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  ker_open_mutexes();
  for (int i = 0; i < 200; i++) ASSERT_TRUE(lock_as_the_utilities_read_it(u)) << "look " << i;
  std::mt19937 rng(20261217);
  static const char* what[] = {"the holder", "the first waiter", "the task in the critical section", "any task"};
  for (int k = 0; k < kKills; k++) {
    // Where it is read from is where the victim was a moment ago: it may have moved on.
    int mode = k % 4, v = -1;
    for (int tries = 0; v < 0 && tries < 2000; tries++) {
      if (mode == 0) v = writer_of(ws, record_pid(u->lockid));
      else if (mode == 1) v = writer_of(ws, record_pid(u->linkid));
      else if (mode == 2) v = writer_of(ws, u->crit_owner_pid);
      else v = int(rng() % kWriters);
    }
    if (v < 0) v = int(rng() % kWriters);
    SCOPED_TRACE(std::string("kill ") + std::to_string(k) + ": " + what[mode] + ", W" + std::to_string(v));
    ws[size_t(v)].p->kill();
    std::vector<uint64_t> mark(kWriters);
    for (int i = 0; i < kWriters; i++) mark[size_t(i)] = c.of(i);
    // Started again under its name at once, it goes on with the others.
    ASSERT_TRUE(ws[size_t(v)].start(a.name, v, c));
    ASSERT_TRUE(kvkit::eventually([&] { return all_past(mark); }, kBoundMs, 1)) << "a task stopped writing";
  }
  ker_release_app();
  c.stop();
  int64_t sum = 0;
  std::vector<int64_t> counted(kWriters);
  for (int i = 0; i < kWriters; i++) {
    std::string r = ws[size_t(i)].p->reply(kBoundMs);
    EXPECT_EQ(Proc::result(r), 0) << "W" << i << ": " << r;
    counted[size_t(i)] = int64_t(c.of(i));
    EXPECT_EQ(r, "= 0 0 " + std::to_string(counted[size_t(i)])) << "W" << i;
    sum += counted[size_t(i)];
  }
  Proc reader(a.name, "U1");
  ASSERT_GT(reader.num("reg READER"), 0);
  for (int i = 0; i < kWriters; i++)
    EXPECT_EQ(reader.call("read " + cnt_tag(i)), "= 0 0 " + std::to_string(counted[size_t(i)])) << "W" << i;
  std::string total = reader.call("read " + cnt_tag(kWriters));
  ASSERT_EQ(total.rfind("= 0 0 ", 0), 0u) << total;
  int64_t shared = std::atoll(total.c_str() + 6);
  EXPECT_LE(std::llabs(shared - sum), kKills) << "shared " << shared << ", written " << sum;
  EXPECT_GT(sum, int64_t(kWriters) * (kKills + 1));
}

// A writer that takes the lock again right after each release still lets a task that asks for
// it in, again and again; while that task holds it, the writer waits for it (queued) and its
// tag does not change; it goes on once the lock is let go.
TEST(KernelLockStress, AWriterThatNeverPausesLetsAWaiterIn) {
  App a(counting_def());
  Counts c;
  ASSERT_NE(c.w, nullptr);
  Writer w;
  ASSERT_TRUE(w.start(a.name, 0, c));
  Proc p(a.name, "U1");
  long id = p.num("reg ASKER");
  ASSERT_GT(id, 0);
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  ker_open_mutexes();
  INSTREC* in = kp<INSTREC>(u->inst_tab);
  TASKREC* me = &in[0].task[id & 0xFF];
  TASKREC* wr = nullptr;
  for (int s = 1; s < NSLOTS && !wr; s++)
    if ((in[0].task[s].stat & ST_REG) && in[0].task[s].pid == uint32_t(w.p->pid())) wr = &in[0].task[s];
  ASSERT_NE(wr, nullptr);
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE("round " + std::to_string(k));
    uint64_t before = c.of(0);
    ASSERT_TRUE(kvkit::eventually([&] { return c.of(0) > before; }, kBoundMs, 1)) << "the writer does not write";
    ASSERT_EQ(p.num("lock", kBoundMs), 0);
    EXPECT_EQ(+u->lockid, ka(me));
    EXPECT_NE(+u->lock_open, ka(me));
    std::string first = p.call("read " + cnt_tag(0));
    ASSERT_EQ(Proc::result(first), 0) << first;
    EXPECT_TRUE(kvkit::eventually([&] { return wr->req == RQ_LOCK; }, kBoundMs, 1)) << "the writer does not wait";
    EXPECT_EQ(p.call("read " + cnt_tag(0)), first) << "the writer wrote while another task held the lock";
    ASSERT_EQ(p.num("unlock"), 0);
  }
  ker_release_app();
  c.stop();
  EXPECT_EQ(Proc::result(w.p->reply(kBoundMs)), 0);
}

// Two tasks take the lock in turns, each writing a value of its own under it and reading it
// back, while a third writes the same tag without the lock: such a write waits for a lock
// that is held, and goes ahead only while the lock is let go. A holder that takes its lock
// back must never do so while such a write is under way.
TEST(KernelLockStress, WritesWithoutTheLockStayOutOfTheHoldersTurns) {
  App a(counting_def());
  Proc h1(a.name, "U1"), h2(a.name, "U1"), free_writer(a.name, "U1");
  ASSERT_TRUE(registered({{&h1, "H1"}, {&h2, "H2"}, {&free_writer, "FREE"}}));
  constexpr int kMs = 1000;
  h1.send("lockcheck " + cnt_tag(0) + " " + std::to_string(kMs) + " 100000");
  h2.send("lockcheck " + cnt_tag(0) + " " + std::to_string(kMs) + " 200000");
  std::string w = free_writer.call("lockcheck " + cnt_tag(0) + " " + std::to_string(kMs) + " 300000 free", kMs + 20000);
  EXPECT_EQ(Proc::result(w), 0) << w;
  for (Proc* h : {&h1, &h2}) {
    std::string r = h->reply(kMs + 20000);
    ASSERT_EQ(Proc::result(r), 0) << r;
    long bad = -1, rounds = 0;
    ASSERT_EQ(std::sscanf(r.c_str(), "= %*d %*d %ld %ld", &bad, &rounds), 2) << r;
    EXPECT_EQ(bad, 0) << "writes without the lock came in while a task held it, in " << rounds << " rounds";
    EXPECT_GT(rounds, 0);
  }
}

}  // namespace lock_stress_test
