// The build of the devices' run-time records in a real Plusnet process: a device whose path
// buffers cannot be allocated (the LD_PRELOAD helper refuses that one allocation) is told with
// its name, shows 502 and is left out; the load goes on and the other devices are read.
#include <gtest/gtest.h>

#include "pn_enginefix.h"
#include "pn_link.h"

namespace build_test {

namespace {

using namespace pnrun;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(PlusnetEngine, ADeviceThatCannotBeBuiltIsLeftOutAndTheOthersAreRead) {
  if (kSanitized) GTEST_SKIP() << "the allocation helper cannot stand beside the sanitizer's allocator";
  with_map([](modbus_mapping_t* m) {
    m->tab_registers[0] = 0x1111;
    m->tab_registers[10] = 0x2222;
    m->tab_registers[20] = 0x3333;
  });
  // PLC1 (the fixture's device, node 7) reads register 1, PLC2 (node 8) 11, PLC3 (node 9) 21.
  for (unsigned k = 2; k <= 3; k++) {
    pnt::Dev d;
    d.name = "PLC" + std::to_string(k);
    d.node = 6 + k;
    d.status = tag(T_ANA, int(k) - 1);
    d.sets = {{kDec, tag(T_DIG, int(k) + 2), 4, 10 * (k - 1) + 1, 1}};
    more_.push_back(d);
    ASSERT_EQ(kvkit::write_int(me_, d.status, 77, true), 0);
  }
  std::string at = nlt::lo(srv_->port());
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + at + "\ndm DM.3.8.0.0.0 " + at + "\ndm DM.3.9.0.0.0 " + at + "\n";
  // The devices' path buffers are allocated in table order: the second is refused.
  extra_env_ = {{"LD_PRELOAD", PN_ALLOCFAIL_SO},
                {"KV_ALLOCFAIL_PROG", "plusnet"},
                {"KV_ALLOCFAIL_SIZE", std::to_string(sizeof(PN_PATHBUFS))},
                {"KV_ALLOCFAIL_NTH", "2"}};
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 1)});
  std::string out = p.output();
  EXPECT_NE(out.find("No memory for the path buffers of device PLC2"), std::string::npos) << out;
  EXPECT_EQ(out.find("device PLC1"), std::string::npos) << out;
  EXPECT_EQ(out.find("device PLC3"), std::string::npos) << out;
  EXPECT_EQ(kvkit::read_int(me_, tag(T_ANA, 1)), 502);
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 3);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(w(b, 4), 0x1111);
  ASSERT_EQ(request(2, 5, 0, 0, 0, 0), 0);
  b = answer(p, 3);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(w(b, 2), 21);
  EXPECT_EQ(w(b, 4), 0x3333);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, tag(T_ANA, 2)) == 0; }, 10000));
  // The device left out has no data sets: its request is dropped as one of no data set.
  ASSERT_EQ(request(2, 4, 0, 0, 0, 0), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return p.output().find("no data set " + std::to_string(tag(T_DIG, 4))) != std::string::npos; }, 10000))
      << p.output();
  EXPECT_EQ(count(kMine), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(kvkit::read_int(me_, tag(T_ANA, 1)), 502);
}

}  // namespace

}  // namespace build_test
