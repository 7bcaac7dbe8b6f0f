// The event machinery between processes: the test process writes the driver's trigger tags, the
// driver's wait runs their callbacks; signal 16 ends the wait; a second thread of the driver adds
// tags while the main thread waits; `kvkern stop` ends the loop. Many rounds, every wait bounded.
#include "kvdrv_fixture.h"

namespace event_test {

using namespace dlt;

namespace {
std::string cb(int user, int type, int elem, int value) {
  return "CB " + std::to_string(user) + " " + tag_text(type, elem) + " " + std::to_string(value) + "\n";
}
}  // namespace

TEST(DriverEvents, CallbacksSignalsAddsAndStop) {
  Plant plant;
  kvkit::Program p;
  ASSERT_TRUE(plant.start(p, "KVDRVT", "", {"events", tag_text(T_AN, 0), tag_text(T_AN, 1), tag_text(T_AN, 2),
                                             std::to_string(T_NEW)}));
  Reader r(p);
  ASSERT_TRUE(r.next("SIGNAL TASK SIGNAL 1\n")) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] { return plant.status() == 1; })) << p.output();
  const int rounds = 25;
  for (int i = 1; i <= rounds; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Two callbacks of one tag run in the reverse order of adding.
    ASSERT_EQ(plant.write(tag(T_AN, 0), i), 0);
    ASSERT_TRUE(r.next(cb(2, T_AN, 0, i))) << r.rest();
    ASSERT_TRUE(r.next(cb(1, T_AN, 0, i))) << r.rest();
    ASSERT_EQ(plant.write(tag(T_AN, 1), 1000 + i), 0);
    ASSERT_TRUE(r.next(cb(3, T_AN, 1, 1000 + i))) << r.rest();
    // Signal 16 ends the wait with 0; the next change is found from the start of the table.
    ASSERT_EQ(plant.signal("KVDRVT", 16), 0);
    ASSERT_TRUE(r.next("WAIT 0 16\n")) << r.rest();
    ASSERT_EQ(plant.write(tag(T_AN, 0), -i), 0);
    ASSERT_TRUE(r.next(cb(2, T_AN, 0, -i))) << r.rest();
    // A tag added by the driver's second thread while the main thread waits.
    ASSERT_EQ(plant.write(tag(T_AN, 2), i), 0);
    ASSERT_TRUE(r.next("ADDED " + std::to_string(i) + " 0\n")) << r.rest();
    ASSERT_EQ(plant.write(tag(T_NEW, i), 7 * i), 0);
    ASSERT_TRUE(r.next(cb(100 + i, T_NEW, i, 7 * i))) << r.rest();
  }
  // Tags flagged together are all dispatched in one pass, in the table's order.
  ASSERT_EQ(kv_lock(plant.me()), 0);
  ASSERT_EQ(plant.write(tag(T_NEW, 3), 1), 0);
  ASSERT_EQ(plant.write(tag(T_AN, 1), 2), 0);
  ASSERT_EQ(kv_unlock(plant.me()), 0);
  ASSERT_TRUE(r.next(cb(3, T_AN, 1, 2))) << r.rest();
  ASSERT_TRUE(r.next(cb(103, T_NEW, 3, 1))) << r.rest();
  // After signal 16 the scan starts at the table's first tag, whatever was found last.
  ASSERT_EQ(plant.signal("KVDRVT", 16), 0);
  ASSERT_TRUE(r.next("WAIT 0 16\n")) << r.rest();
  ASSERT_EQ(kv_lock(plant.me()), 0);
  ASSERT_EQ(plant.write(tag(T_NEW, 5), 3), 0);
  ASSERT_EQ(plant.write(tag(T_AN, 1), 77), 0);
  ASSERT_EQ(plant.write(tag(T_AN, 0), 78), 0);
  ASSERT_EQ(kv_unlock(plant.me()), 0);
  ASSERT_TRUE(r.next(cb(2, T_AN, 0, 78))) << r.rest();
  ASSERT_TRUE(r.next(cb(1, T_AN, 0, 78))) << r.rest();
  ASSERT_TRUE(r.next(cb(3, T_AN, 1, 77))) << r.rest();
  ASSERT_TRUE(r.next(cb(105, T_NEW, 5, 3))) << r.rest();
  // A signal the driver allowed but does not use: no callback without a value from the kernel,
  // and what is flagged is dispatched with its value.
  std::string skipped;
  ASSERT_EQ(plant.signal("KVDRVT", 5), 0);
  ASSERT_TRUE(r.next("WAIT 0 5\n", 10000, &skipped)) << r.rest();
  EXPECT_EQ(skipped.find("CB "), std::string::npos) << skipped;
  ASSERT_EQ(kv_lock(plant.me()), 0);
  ASSERT_EQ(plant.write(tag(T_AN, 1), 9), 0);
  ASSERT_EQ(plant.signal("KVDRVT", 5), 0);
  ASSERT_EQ(kv_unlock(plant.me()), 0);
  ASSERT_TRUE(r.next(cb(3, T_AN, 1, 9))) << r.rest();
  // The stop ends the loop (errno 27).
  EXPECT_EQ(plant.kvkern({"stop", plant.name()}), 0);
  ASSERT_TRUE(r.next("WAIT 0 1\n")) << r.rest();
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(plant.text(), "STOP");
  EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
}

}  // namespace event_test
