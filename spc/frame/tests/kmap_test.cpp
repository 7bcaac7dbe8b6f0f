// Keyword maps: ids and keywords both ways with their defaults, a message file translating the
// keywords, and choice tags and tag-or-value fields read and written on the kernel.
#include <cstdlib>

#include "spckit.h"

namespace kmap_test {

using namespace spckit;

namespace {

// These are named constants because the keyword-map calls take the address of a tag, and the
// result of a call to tag() has none to give.
const uint32_t ANA = tag(T_ANA, 3), FLT = tag(T_FLT, 3), MSG = tag(T_MSG, 3), MBX = tag(T_MBX, 3);

class Kmap : public ::testing::Test {
 protected:
  // The plant stands before the task because members are built in this order and destroyed in
  // reverse: t is made from p and is gone before it.
  Plant p;
  SpcTask t{p};
  TASK_REC* task() { return t.get(); }
};

}  // namespace

TEST(KmapIds, KeywordsAndNumbers) {
  struct Case {
    const KMAP* map;
    const char* text;
    int result;
    int32_t id;
  };
  // Keywords match in either case. Other text passes if it begins with a number that is an id of
  // the map, so "7abc" gives 7 while " 7" fails. On failure the id becomes the map's default, -1
  // for kmap_calc_type and 0 for kmap_bool. 4294967297 is 2^32 + 1: cut to 32 bits it would pass
  // as 1, so it has to be refused by its full value.
  const std::vector<Case> cases = {
      {&kmap_calc_type, "x_bar", 0, 1},       {&kmap_calc_type, "Sigma", 0, 4},
      {&kmap_calc_type, "28", -1, -1},        {&kmap_calc_type, " 7", -1, -1},
      {&kmap_calc_type, "7", 0, 7},           {&kmap_calc_type, "7abc", 0, 7},
      {&kmap_calc_type, "PARETO_DEFECTS", 0, 19},
      {&kmap_calc_type, "-1", -1, -1},        {&kmap_calc_type, "", -1, -1},
      {&kmap_bool, "1", 0, 1},                {&kmap_bool, "2", -1, 0},
      {&kmap_bool, "off", 0, 0},              {&kmap_bool, "On", 0, 1},
      {&kmap_bool, "4294967297", -1, 0},      {&kmap_bool, "2147483648", -1, 0},
      {&kmap_bool, "99999999999999999999999", -1, 0},
      {&kmap_dorc, "char", 0, 1},             {&kmap_coll_status, "ERROR", 0, -1},
      {&kmap_rule_filter, "none", 0, 4},      {&kmap_samp_mode, "var", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects 12345, so a call that leaves the id unwritten is caught, also where it
    // answers -1.
    int32_t id = 12345;
    EXPECT_EQ(kmap_get_id(c.map, c.text, &id), c.result);
    EXPECT_EQ(id, c.id);
  }
  struct Key {
    const KMAP* map;
    int32_t id;
    int result;
    const char* key;
  };
  // An unknown id answers -1 but still puts the default's text in the buffer, such as NO for 7 in
  // kmap_bool. Id 4 reads back as STDDEV although "Sigma" led to it above: two keywords can share
  // an id, and one of them comes back.
  const std::vector<Key> keys = {
      {&kmap_calc_type, 4, 0, "STDDEV"}, {&kmap_bool, 1, 0, "YES"},    {&kmap_dorc, 5, -1, "DIMENSION"},
      {&kmap_calc_type, 28, -1, ""},     {&kmap_bool, 7, -1, "NO"},    {&kmap_samp_mode, 0, 0, "NONE"},
      {&kmap_samp_mode, 9, -1, "NONE"},  {&kmap_coll_status, -1, 0, "ERROR"},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    char buf[KMAP_KEY_SIZE + 1] = {};
    EXPECT_EQ(kmap_get_key(k.map, k.id, buf, KMAP_KEY_SIZE), k.result);
    EXPECT_STREQ(buf, k.key);
  }
  EXPECT_EQ(kmap_calc_type.n, 33);
}

TEST_F(Kmap, NullArgumentsLeaveTheirNameInTheBuffer) {
  int32_t id;
  EXPECT_EQ(kmap_get_id(nullptr, "YES", &id), -1);
  EXPECT_STREQ(spc_msg_buffer, "Null argument to kmap_get_id");
  EXPECT_EQ(kmap_resolve_tv(task(), nullptr, &kmap_bool), -1);
  EXPECT_STREQ(spc_msg_buffer, "Null argument to kmap_read_tv");
  // A null tag pointer is an error here, unlike a pointer to an unbound tag, which answers 0 in
  // the write test below.
  EXPECT_EQ(kmap_write_tag(task(), nullptr, &kmap_bool, 1, RTDB_OWN, 11001), -1);
}

TEST_F(Kmap, AMessageFileTranslatesKeywords) {
  ASSERT_TRUE(p.ok());
  kvkit::TempDir inst("kmapja");
  {
    std::FILE* f = nullptr;
    fs::create_directories(inst.path + "/msg/en");
    f = std::fopen((inst.path + "/msg/en/kmapja.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("YES \"JA\"\n", f);
    // Closing flushes the buffered line, which must be in the file before msg_load reads it.
    std::fclose(f);
  }
  setenv("KVPATH", inst.path.c_str(), 1);
  int loaded = msg_load("kmapja");
  // The variable is removed before the result is checked: a failing ASSERT leaves the test at once
  // and would carry the path into later tests.
  unsetenv("KVPATH");
  ASSERT_GE(loaded, 0);
  int32_t id = -5;
  EXPECT_EQ(kmap_get_id(&kmap_bool, "ja", &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(kmap_get_id(&kmap_bool, "yes", &id), 0);  // the text passes through the message files too
  EXPECT_EQ(kmap_get_id(&kmap_bool, "nein", &id), -1);
  char buf[KMAP_KEY_SIZE + 1] = {};
  EXPECT_EQ(kmap_get_key(&kmap_bool, 1, buf, KMAP_KEY_SIZE), 0);
  EXPECT_STREQ(buf, "JA");
  EXPECT_EQ(kmap_write_tag(task(), &MSG, &kmap_bool, 1, RTDB_OWN, 11001), 0);
  EXPECT_EQ(p.read_text(MSG), "JA");
}

TEST_F(Kmap, WritesToMessageAndAnalogTags) {
  ASSERT_TRUE(p.ok());
  struct Case {
    const KMAP* map;
    int32_t id;
    const char* text;
    int number;
  };
  // Each id goes to both tags: the message tag receives the keyword and the analog tag the number.
  // An id outside the map is replaced by the default, so 7 in kmap_bool is written as NO and 0,
  // and the call still answers 0.
  const std::vector<Case> cases = {
      {&kmap_bool, 7, "NO", 0},   {&kmap_bool, 1, "YES", 1},       {&kmap_calc_type, 28, "", -1},
      {&kmap_calc_type, 19, "PARETO_DEFECTS", 19}, {&kmap_coll_status, -1, "ERROR", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kmap_write_tag(task(), &MSG, c.map, c.id, RTDB_OWN, 11001), 0);
    EXPECT_EQ(kmap_write_tag(task(), &ANA, c.map, c.id, RTDB_OWN, 11001), 0);
    EXPECT_EQ(p.read_text(MSG), c.text);
    EXPECT_EQ(p.read_int(ANA), c.number);
  }
  // A write that fails still answers 0.
  const uint32_t none = RTDB_UNBOUND;
  EXPECT_EQ(kmap_write_tag(task(), &none, &kmap_bool, 1, RTDB_OWN, 11001), 0);
}

TEST_F(Kmap, ReadingTagsAndValues) {
  ASSERT_TRUE(p.ok());
  int32_t id = 0;
  ASSERT_EQ(p.write_text(MSG, "sigma"), 0);
  EXPECT_EQ(kmap_read_tag(task(), &MSG, &kmap_calc_type, 11018, &id), 0);
  EXPECT_EQ(id, 4);
  ASSERT_EQ(p.write_dbl(FLT, 10.9), 0);  // truncated towards zero
  EXPECT_EQ(kmap_read_tag(task(), &FLT, &kmap_calc_type, 11018, &id), 0);
  EXPECT_EQ(id, 10);
  // 5e12 does not fit in 32 bits, so the read fails with the default instead of a truncated id.
  ASSERT_EQ(p.write_dbl(FLT, 5e12), 0);
  EXPECT_EQ(kmap_read_tag(task(), &FLT, &kmap_calc_type, 11018, &id), -1);
  EXPECT_EQ(id, -1);
  const uint32_t none = RTDB_UNBOUND;
  EXPECT_EQ(kmap_read_tag(task(), &none, &kmap_bool, 11001, &id), -1);
  EXPECT_EQ(id, 0);
  KV_VALUE v{};
  spc_trace_open(task(), SPC_SEV_CODE);
  EXPECT_EQ(kmap_read_val(task(), KV_MAILBOX, &kmap_bool, &v, 11078, &id), -1);
  EXPECT_EQ(id, 0);
  EXPECT_NE(p.trace("sd").find("Exclude: no tag"), std::string::npos) << p.trace("sd");
  (void)MBX;
}

TEST_F(Kmap, ResolvingATagAndItsLocalValue) {
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* tag;   // the message tag's text
    int16_t local;     // the analog local value
    int result;
    const char* tag_after;
    int16_t local_after;
  };
  // The tag's text is tried first, then the local value, and both sides agree afterwards. With
  // BOGUS and 10 the text is no keyword, 10 stands for INDIV, and the tag is rewritten to INDIV.
  // The answer is still -1, so it tells whether the tag was valid, not whether a value was found.
  const std::vector<Case> cases = {
      {"SIGMA", 1, 0, "SIGMA", 4},   // the tag's id goes to the local value
      {"BOGUS", 10, -1, "INDIV", 10},  // the local value's keyword goes to the tag
      {"BOGUS", 28, -1, "", -1},     // neither: the default on both
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + std::to_string(c.local));
    // The reference points at this copy, which the call may overwrite; the case itself is const.
    int16_t local = c.local;
    TAG_REF r;
    rtdb_init_ref(&r, &local, KV_ANALOG, 0, 11018);
    r.tag = MSG;
    ASSERT_EQ(p.write_text(MSG, c.tag), 0);
    EXPECT_EQ(kmap_resolve_tv(task(), &r, &kmap_calc_type), c.result);
    EXPECT_EQ(p.read_text(MSG), c.tag_after);
    EXPECT_EQ(local, c.local_after);
  }
  // An unbound tag-or-value takes the default; 28 is not in the map, so the map's default.
  int16_t local = 5;
  TAG_REF r;
  rtdb_init_ref(&r, &local, KV_ANALOG, 0, 11018);
  // The old local value 5 does not survive, and the fallback to -1 still counts as success.
  EXPECT_EQ(kmap_bind_tv(task(), &r, &kmap_calc_type, nullptr, 28), 0);
  EXPECT_EQ(local, -1);
  // Bound to an analog tag holding 3, a message local value takes the keyword.
  char text[17] = "";
  TAG_REF m;
  // The length 16 leaves the last of the 17 bytes for the terminator.
  rtdb_init_ref(&m, text, KV_MESSAGE, 16, 11018);
  ASSERT_EQ(p.write_int(ANA, 3), 0);
  EXPECT_EQ(kmap_bind_tv(task(), &m, &kmap_calc_type, &ANA, 1), 0);
  EXPECT_STREQ(text, "AVG");
  int32_t id = 0;
  // Reading the local text leads back to the number it came from: 3, AVG, 3.
  EXPECT_EQ(kmap_read_tv(task(), &m, &kmap_calc_type, RTDB_LOCAL, &id), 0);
  EXPECT_EQ(id, 3);
}

}  // namespace kmap_test
