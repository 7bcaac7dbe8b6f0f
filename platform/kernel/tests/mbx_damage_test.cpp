// A stored message whose length was damaged in the shared memory: the read reports it and copies
// nothing from beyond the message's block.
#include "kvk_check.h"
#include "kvk_testing.h"

namespace mbx_damage_test {

using namespace kvtest;

TEST(KernelMbxDamage, AStoredLengthItsBlockCannotHoldIsRefused) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_GT(w.num("reg WRITER"), 0);
  ASSERT_GT(r.num("reg READER"), 0);
  ASSERT_EQ(w.num("mwrite 6:0 50 1"), 0);
  int id = ker_register_task("DAMAGER", "test", a.name.c_str(), "D1", "U1");
  ASSERT_GT(id, 0);
  UGD* u = ker_attached();
  ASSERT_GT(ker_map_segments(nullptr), 0);
  uint8_t* val = kp<uint8_t>(kp<PIDT>(kp<INSTREC>(u->inst_tab)[0].pidt)[6].val);
  MBXELEM* e = reinterpret_cast<MBXELEM*>(val);
  MBXSTORED* m = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(ker_peek_message(int16_t(id), e->first, &m, &size), 0);
  ASSERT_EQ(+m->hdr.len, 50);
  m->hdr.len = uint16_t(size - sizeof(MBXSTORED) + 1);  // one byte more than the block holds
  std::string s = r.call("mread 6:0 63488");
  EXPECT_EQ(Proc::err(s), 7) << s;
  EXPECT_EQ(r.call("mcount 6:0"), "= 0 0 1");  // reported, left for a repair
  m->hdr.len = uint16_t(size - sizeof(MBXSTORED));  // the most the block holds is read
  s = r.call("mread 6:0 63488");
  EXPECT_EQ(Proc::result(s), 0) << s;
  EXPECT_EQ(ker_exit_task(int16_t(id)), 0);
  ker_release_app();
}

}  // namespace mbx_damage_test
