// The conversions of the tag-value functions that need no kernel: local values and value records.
#include "hsc_tagval.h"
#include "hsc_tagval_msg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace tagval_local_test {

namespace {

// The local storage of one value of any kind.
union Store {
  // The members overlap, so one fill pattern covers whichever member the kind under test uses. The
  // longest message written here in full is 12 characters, which leaves spare bytes behind it to
  // show an overrun.
  char text[32];
  int16_t w;
  int32_t l;
  double f;
};

// Each row sets one double through an item bound to local storage, then reads back the member that
// matches the kind. Number kinds truncate toward zero and clamp to their range: -3.7 gives -3,
// 3e10 gives 2147483647 as a long, and NaN gives 0 in an analog.
TEST(TagvalLocal, SetDouble)
{
  struct {
    int kind;
    int length;
    double value;
    const char *text;   // kind 3
    double number;      // other kinds
  } cases[] = {
      {KV_MESSAGE, 8, 1.5, "1.500000", 0},
      {KV_MESSAGE, 12, 1.5, "1.500000    ", 0},   // left-aligned, padded to the length
      {KV_MESSAGE, 4, 1.5, "1.50", 0},             // cut to the length
      {KV_MESSAGE, 8, 1e300, "10000000", 0},
      {KV_MESSAGE, 0, 1.5, "", 0},
      {KV_FLOAT, 0, 2.25, nullptr, 2.25},
      {KV_LONG, 0, -3.7, nullptr, -3},
      {KV_LONG, 0, 3e10, nullptr, 2147483647},
      {KV_ANALOG, 0, 3.7, nullptr, 3},
      {KV_ANALOG, 0, -1e9, nullptr, -32768},
      {KV_DIGITAL, 0, 1.9, nullptr, 1},
      {KV_ANALOG, 0, std::nan(""), nullptr, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " value " << c.value);
    Store store;
    // A non-zero pattern makes bytes the call never wrote recognisable afterwards.
    std::memset(&store, 0x5a, sizeof store);
    // The byte at the length is zeroed beforehand, so the string comparison below stops there even
    // if the call stores only the characters themselves.
    if (c.kind == KV_MESSAGE)
      store.text[c.length] = '\0';
    TAG_VAL item;
    tagval_init(&item, &store, c.kind, c.length);
    EXPECT_EQ(item.tag, TAGVAL_UNBOUND);
    tagval_set_double(&item, c.value);
    switch (c.kind) {
    case KV_MESSAGE:
      EXPECT_STREQ(store.text, c.text);
      // With length 12 the text takes bytes 0 to 11 and byte 12 is the terminator, so byte 13 must
      // still hold the pattern.
      EXPECT_EQ(store.text[c.length + 1], 0x5a) << "written past length + 1";
      break;
    case KV_FLOAT: EXPECT_EQ(store.f, c.number); break;
    case KV_LONG: EXPECT_EQ(store.l, c.number); break;
    default: EXPECT_EQ(store.w, c.number); break;
    }
  }
  // Kinds without a local form and items without storage are left alone.
  double f = 7;
  TAG_VAL item;
  tagval_init(&item, &f, KV_MAILBOX, 0);
  tagval_set_double(&item, 1);
  tagval_set_text(&item, "1");
  EXPECT_EQ(f, 7);
  // With a null storage pointer both setters must return without writing through it.
  tagval_init(&item, nullptr, KV_FLOAT, 0);
  tagval_set_double(&item, 1);
  tagval_set_text(&item, "1");
  tagval_set_double(nullptr, 1);
}

// No terminator is planted here, so a message row passes only if the call ends the text itself:
// "hello world" at length 5 must leave "hello" and a zero in byte 5. Unlike the double conversion,
// short text is not padded.
TEST(TagvalLocal, SetText)
{
  struct {
    int kind;
    int length;
    const char *text;
    const char *stored;
    double number;
  } cases[] = {
      {KV_MESSAGE, 5, "hello world", "hello", 0},
      {KV_MESSAGE, 20, "hi", "hi", 0},
      {KV_MESSAGE, 5, nullptr, "", 0},
      {KV_ANALOG, 0, "2.9", nullptr, 2},   // atof, truncated
      {KV_DIGITAL, 0, "-7.5", nullptr, -7},
      {KV_FLOAT, 0, "1e-3", nullptr, 0.001},
      {KV_LONG, 0, "123456.9", nullptr, 123456},
      {KV_LONG, 0, nullptr, nullptr, 0},
      {KV_ANALOG, 0, "x", nullptr, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " text " << (c.text ? c.text : "<null>"));
    Store store;
    std::memset(&store, 0x5a, sizeof store);
    TAG_VAL item;
    tagval_init(&item, &store, c.kind, c.length);
    tagval_set_text(&item, c.text);
    switch (c.kind) {
    case KV_MESSAGE: EXPECT_STREQ(store.text, c.stored); break;
    case KV_FLOAT: EXPECT_DOUBLE_EQ(store.f, c.number); break;
    case KV_LONG: EXPECT_EQ(store.l, c.number); break;
    default: EXPECT_EQ(store.w, c.number); break;
    }
  }
}

TEST(TagvalLocal, CopyValue)
{
  int16_t w = -5;
  double f = 2.5;
  int32_t l = 70000;
  // Ten characters plus the terminator, matching the length of 10 given to the item.
  char t[11] = "user";
  TAG_VAL item;
  KV_VALUE v;

  tagval_init(&item, &w, KV_ANALOG, 0);
  tagval_copy_value(&item, &v);
  EXPECT_EQ(v.i, -5);
  tagval_init(&item, &f, KV_FLOAT, 0);
  tagval_copy_value(&item, &v);
  EXPECT_EQ(v.f, 2.5);
  tagval_init(&item, &l, KV_LONG, 0);
  tagval_copy_value(&item, &v);
  EXPECT_EQ(v.l, 70000);
  tagval_init(&item, t, KV_MESSAGE, 10);
  tagval_copy_value(&item, &v);
  // The record points at the item's own storage instead of a copy, so it is usable only while that
  // storage lives. Its size is the current text length, 4, not the item's length of 10.
  EXPECT_EQ(v.msg.text, t);
  EXPECT_EQ(v.msg.size, 4);
  EXPECT_EQ(v.msg.len, 4);
  // No storage: a zero value.
  tagval_init(&item, nullptr, KV_FLOAT, 0);
  // Filling the record first proves that the zero comes from the call.
  std::memset(&v, 0x11, sizeof v);
  tagval_copy_value(&item, &v);
  EXPECT_EQ(v.f, 0.0);
  tagval_init(&item, nullptr, KV_MESSAGE, 8);
  tagval_copy_value(&item, &v);
  EXPECT_EQ(v.msg.text, nullptr);
  EXPECT_EQ(v.msg.len, 0);
}

TEST(TagvalLocal, ToTextAndToDouble)
{
  char full[6] = {'a', 'b', 'c', 'd', 'e', 'f'};   // a message value without terminator
  KV_VALUE msg{};
  msg.msg.text = full;
  msg.msg.size = 6;
  msg.msg.len = 6;
  struct {
    int size;
    const char *want;
  } cases[] = {{10, "abcdef"}, {7, "abcdef"}, {6, "abcde"}, {1, ""}};
  // The size counts the terminator: size 7 holds all six characters, size 6 only "abcde". The byte
  // at index size must keep its '#'.
  for (auto &c : cases) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(tagval_to_text(KV_MESSAGE, &msg, buf, c.size), 0);
    EXPECT_STREQ(buf, c.want) << c.size;   // always terminated, even when it fills the size
    EXPECT_EQ(buf[c.size], '#');
  }
  // A length beyond the announced size counts only up to the size.
  msg.msg.len = 60000;
  char buf[16];
  ASSERT_EQ(tagval_to_text(KV_MESSAGE, &msg, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abcdef");

  KV_VALUE v{};
  v.i = -12;
  ASSERT_EQ(tagval_to_text(KV_ANALOG, &v, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "-12");
  v.f = 3.7;
  ASSERT_EQ(tagval_to_text(KV_FLOAT, &v, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "3.7");
  // Numbers become text with eight significant digits, so this ten-digit value comes out rounded
  // and in exponent form.
  v.l = 1234567890;
  ASSERT_EQ(tagval_to_text(KV_LONG, &v, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1.2345679e+09");
  EXPECT_EQ(tagval_to_text(KV_MAILBOX, &v, buf, sizeof buf), -1);
  EXPECT_EQ(tagval_to_text(-1, &v, buf, sizeof buf), -1);

  double d = 9;
  // Reading beyond the four announced characters would give 42.599 instead of 42.5.
  char num[] = {'4', '2', '.', '5', '9', '9'};
  KV_VALUE t{};
  t.msg.text = num;
  t.msg.size = 4;   // only "42.5" belongs to the value
  t.msg.len = 4;
  ASSERT_EQ(tagval_to_double(KV_MESSAGE, &t, &d), 0);
  EXPECT_EQ(d, 42.5);
  v.i = 7;
  ASSERT_EQ(tagval_to_double(KV_DIGITAL, &v, &d), 0);
  EXPECT_EQ(d, 7.0);
  EXPECT_EQ(tagval_to_double(KV_MAILBOX, &v, &d), -1);
  EXPECT_EQ(tagval_to_double(9, &v, &d), -1);
}

}  // namespace

namespace {

// Below 80 characters the size includes the terminator, so 79 gives 80; from 80 on it equals the
// length. A null text becomes an empty one with a valid pointer.
TEST(TagvalLocal, TextValueNeverAnnouncesMoreThanItsStorage)
{
  std::string l80(80, 'x'), l79(79, 'x'), l200(200, 'x');
  struct {
    const char *text;
    uint16_t size, len;
  } cases[] = {
      {"", 1, 0},       {"abc", 4, 3},      {l79.c_str(), 80, 79},
      {l80.c_str(), 80, 80}, {l200.c_str(), 200, 200}, {nullptr, 1, 0},
  };
  for (auto &c : cases) {
    KV_MSGVAL v{};
    tagval_text_value(c.text, &v);
    EXPECT_EQ(v.len, c.len);
    EXPECT_EQ(v.size, c.size) << c.len;
    // The source text occupies its length plus one byte, so a larger size would let a reader run
    // past its end.
    EXPECT_LE(v.size, v.len + 1u);
    ASSERT_NE(v.text, nullptr);
  }
}

}  // namespace

}  // namespace tagval_local_test
