// Alerthub under load from client processes: many clients changing their observations at once
// leave it answering, with no update thread behind, and stopping in order.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "alerthub_clients.h"

namespace alerthub_load_test {

namespace {

using namespace ahtest;

const std::string kRounds = std::string(KV_SOURCE_DIR) + "/alarm/server/tests/alerthub_rounds.py";
const std::string kComTests = std::string(KV_SOURCE_DIR) + "/platform/com/tests";

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Six client processes at once, each four times: two sinks advised on the present filter, 16
// observation changes sent without waiting, both unadvised, gone. Every client finishes, a new
// client is answered within a second afterwards, no update thread is left, and SIGTERM ends
// Alerthub in order.
TEST_F(FilterRun, ClientsChangingTheirObservationsAtOnceLeaveItServingAndStoppable) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  constexpr int kClients = 6;
  const int before = update_threads();
  auto t0 = std::chrono::steady_clock::now();
  // Never more update threads than each client's two cookies and the two it has just unadvised
  // (whose threads end as their last update comes back).
  std::atomic<bool> running{true};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (running) {
      int n = update_threads();
      if (n > most) most = n;
      std::this_thread::yield();
    }
  });
  std::vector<kvkit::Child> clients(kClients);
  for (kvkit::Child &c : clients) EXPECT_TRUE(c.start({"/usr/bin/python3", kRounds, kComTests, "4"}));
  for (kvkit::Child &c : clients) EXPECT_EQ(c.line(std::max<long long>(1000, 120000 - ms_since(t0))), "OK");
  for (kvkit::Child &c : clients) EXPECT_EQ(c.wait_exit(20000), 0);
  const long long rounds_ms = ms_since(t0);
  running = false;
  watch.join();
  EXPECT_LE(most.load(), before + 4 * kClients);

  kvkit::Child other;
  ASSERT_TRUE(other.start({ALERTHUB_CLIENT, "hold"}));
  std::string l = other.line(30000);
  ASSERT_EQ(l.rfind("READY ", 0), 0u) << l;
  EXPECT_LT(std::stoll(l.substr(l.rfind(' ') + 1)), 1000) << "activation took (ms): " << l;
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(other.call("heartbeat", 30000), "OK 0x00000000");
  EXPECT_LT(ms_since(t1), 1000);
  other.send("quit");
  EXPECT_EQ(other.wait_exit(20000), 0);

  EXPECT_TRUE(threads_are(before)) << update_threads();
  std::printf("%d clients x 4 rounds in %lld ms, at most %d update threads, new client made its object in %s ms\n",
              kClients, rounds_ms, most.load(), l.substr(l.rfind(' ') + 1).c_str());
  ::kill(hub.pid(), SIGTERM);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
  EXPECT_EQ(hub_text(), "STOP");
}

}  // namespace

}  // namespace alerthub_load_test
