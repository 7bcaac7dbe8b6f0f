// Work buffers and the two text helpers.
#include "hsc_text.h"
#include "hsc_wbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace wbuf_test {

namespace {

struct WbufTest : ::testing::Test {
  void TearDown() override { wbuf_free_all(); }
};

TEST_F(WbufTest, AppendToFreshBufferGrowsInBlocks)
{
  std::string big(3000, 'x');
  char *t = wbuf_append(2, big.c_str());
  ASSERT_NE(t, nullptr);
  // 1024 requested first gives 2048; 3001 bytes in use then need 3072.
  EXPECT_EQ(wbuf_capacity(2), 3072u);
  EXPECT_EQ(wbuf_length(2), 3001u);
  EXPECT_EQ(std::string(t), big);

  ASSERT_NE(wbuf_append(3, "abc"), nullptr);
  EXPECT_EQ(wbuf_capacity(3), 2048u);
  EXPECT_EQ(wbuf_length(3), 4u);
}

TEST_F(WbufTest, ResetSizes)
{
  struct {
    uint32_t size;
    uint32_t capacity;
  } cases[] = {{0, 1024}, {1, 2048}, {1024, 2048}, {1025, 3072}, {5000, 6144}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    wbuf_free_all();
    char *t = wbuf_reset(0, c.size);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], '\0');
    EXPECT_EQ(wbuf_capacity(0), c.capacity);
    EXPECT_EQ(wbuf_length(0), 0u);
  }
  // A buffer that is large enough keeps its storage; a larger size gets a fresh one.
  wbuf_free_all();
  wbuf_reset(0, 5000);
  wbuf_append(0, "keep");
  wbuf_reset(0, 100);
  EXPECT_EQ(wbuf_capacity(0), 6144u);
  EXPECT_STREQ(wbuf_text(0), "");
  wbuf_reset(0, 7000);
  EXPECT_EQ(wbuf_capacity(0), 8192u);
}

TEST_F(WbufTest, AssembleSqlText)
{
  // How the database logger builds its insert statement in buffer 0.
  wbuf_reset(0, 1024);
  const char *pieces[] = {"LOG INTO ", "T1", " (", "a", ", ", "b", ") VALUES (", "?", ", ", "?",
                          ")"};
  for (const char *p : pieces)
    ASSERT_NE(wbuf_append(0, p), nullptr);
  const char *want = "LOG INTO T1 (a, b) VALUES (?, ?)";
  EXPECT_STREQ(wbuf_text(0), want);
  EXPECT_EQ(wbuf_length(0), std::strlen(want) + 1);

  // A null text empties the buffer.
  EXPECT_STREQ(wbuf_append(0, nullptr), "");
  EXPECT_EQ(wbuf_length(0), 1u);
  EXPECT_STREQ(wbuf_append(0, "x"), "x");
}

TEST_F(WbufTest, ManySmallAppendsKeepTheText)
{
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    std::string piece = std::to_string(i) + ",";
    want += piece;
    ASSERT_NE(wbuf_append(1, piece.c_str()), nullptr);
  }
  EXPECT_EQ(std::string(wbuf_text(1)), want);
  EXPECT_EQ(wbuf_length(1), want.size() + 1);
  EXPECT_GT(wbuf_capacity(1), wbuf_length(1));
  EXPECT_EQ(wbuf_capacity(1) % 1024, 0u);
}

TEST_F(WbufTest, PoolGrowsAndKeepsBuffers)
{
  EXPECT_EQ(wbuf_text(0), nullptr);   // no pool yet
  wbuf_append(0, "first");
  wbuf_append(40, "far");
  EXPECT_STREQ(wbuf_text(0), "first");
  EXPECT_STREQ(wbuf_text(40), "far");
  EXPECT_EQ(wbuf_text(45), nullptr);   // pool is 45 records: index 40 + 5
  EXPECT_EQ(wbuf_text(44), nullptr);   // inside the pool, never used
  EXPECT_EQ(wbuf_text(-1), nullptr);
  EXPECT_EQ(wbuf_reset(-1, 10), nullptr);
  EXPECT_EQ(wbuf_append(-3, "x"), nullptr);
  EXPECT_EQ(wbuf_free_all(), 45);
  EXPECT_EQ(wbuf_text(0), nullptr);
  EXPECT_EQ(wbuf_free_all(), 0);
}

TEST_F(WbufTest, FixLengthAfterDirectWrite)
{
  char *t = wbuf_reset(0, 64);
  std::strcpy(t, "SELECT 1");
  wbuf_fix_length(0);
  EXPECT_EQ(wbuf_length(0), 9u);
  EXPECT_STREQ(wbuf_append(0, " FROM dual"), "SELECT 1 FROM dual");
  // A caller that filled the whole capacity without a terminator gets the text cut to fit.
  std::memset(t = wbuf_text(0), 'y', wbuf_capacity(0));
  wbuf_fix_length(0);
  EXPECT_EQ(wbuf_length(0), wbuf_capacity(0));
  EXPECT_EQ(std::strlen(wbuf_text(0)), wbuf_capacity(0) - 1);
  wbuf_fix_length(99);   // outside the pool: nothing happens
}

TEST(Text, TrimRight)
{
  struct {
    const char *in, *out;
  } cases[] = {{"abc   ", "abc"}, {"abc", "abc"}, {"   ", ""}, {"", ""}, {" a b ", " a b"},
               {"tab\t", "tab\t"}};
  for (auto &c : cases) {
    std::string s = c.in;
    EXPECT_STREQ(trim_right(s.data()), c.out) << '[' << c.in << ']';
  }
  EXPECT_EQ(trim_right(nullptr), nullptr);
}

TEST(Text, SkipSpace)
{
  struct {
    const char *in, *out;
  } cases[] = {{"  x", "x"}, {"\t\n\v\f\r y ", "y "}, {"x", "x"}, {"", ""}, {" \t ", ""}};
  for (auto &c : cases)
    EXPECT_STREQ(skip_space(c.in), c.out);
  EXPECT_EQ(skip_space(static_cast<const char *>(nullptr)), nullptr);
}

}  // namespace

}  // namespace wbuf_test
