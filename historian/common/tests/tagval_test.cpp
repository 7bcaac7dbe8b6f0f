// Tag values of every kind bound, refreshed, read and written with their conversions, on a real
// kernel application; a second process writes with the options the historian uses.
#include "hsc_tagval.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tagval_testing.h"

namespace tagval_test {

using namespace hsctest;

namespace {

struct TagvalTest : ::testing::Test {
  KernelApp app;
  int16_t task = -1;
  int16_t other = -1;

  void SetUp() override
  {
    ASSERT_GE(app.slot, 0);
    task = app.register_task("HSTEST");
    other = app.register_task("OTHER");
    ASSERT_GE(task, 0);
    ASSERT_GE(other, 0);
  }

  TAG_VAL bound(uint32_t t)
  {
    TAG_VAL item;
    tagval_init(&item, nullptr, 0, 0);
    item.tag = t;
    return item;
  }

  // Raw kernel reads, independent of the functions under test.
  double raw_double(uint32_t t)
  {
    KV_VALUE v{};
    EXPECT_EQ(kv_read(task, &t, 1, &v), 0);
    return v.f;
  }
  long raw_int(uint32_t t)
  {
    KV_VALUE v{};
    EXPECT_EQ(kv_read(task, &t, 1, &v), 0);
    return (t & 0xFFFF) == T_LNG ? long(v.l) : long(v.i);
  }
  std::string raw_text(uint32_t t)
  {
    char buf[200];
    KV_VALUE v{};
    v.msg.text = buf;
    v.msg.size = sizeof buf;
    EXPECT_EQ(kv_read(task, &t, 1, &v), 0);
    return std::string(buf, v.msg.len);
  }
  bool flagged(int16_t who, uint32_t t)
  {
    uint16_t out = 9;
    EXPECT_EQ(kv_test_chng(who, who, &t, 1, &out), 0);
    return out == 1;
  }
};

struct DoubleWrite {
  uint32_t tag;
  double value;
  double as_double;    // read back with tagval_read_double
  const char *as_text; // read back with tagval_read_text
};

TEST_F(TagvalTest, WriteDoubleConvertsToTheTagKind)
{
  const DoubleWrite cases[] = {
      {tag(T_ANA, 0), 3.7, 3, "3"},
      {tag(T_ANA, 1), -3.7, -3, "-3"},
      {tag(T_ANA, 2), 70000, 32767, "32767"},    // beyond 16 bits: the largest value
      {tag(T_ANA, 3), std::nan(""), 0, "0"},
      {tag(T_DIG, 0), 1.0, 1, "1"},
      {tag(T_DIG, 1), 0.4, 0, "0"},
      {tag(T_FLT, 0), 3.7, 3.7, "3.7"},
      {tag(T_FLT, 1), 1.0 / 3.0, 1.0 / 3.0, "0.33333333"},
      {tag(T_MSG, 0), 3.7, 3.7, "3.7"},
      {tag(T_MSG, 1), 123456789.0, 123456790, "1.2345679e+08"},
      {tag(T_LNG, 0), -3.7, -3, "-3"},
      {tag(T_LNG, 1), 1e12, 2147483647, "2.1474836e+09"},
      {tag(T_LNG, 2), 100000.9, 100000, "100000"},
  };
  for (const DoubleWrite &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << (c.tag & 0xFFFF) << " value " << c.value);
    TAG_VAL item = bound(c.tag);
    ASSERT_EQ(tagval_write_double(task, &item, c.value, 0), 0);
    double d = -99;
    ASSERT_EQ(tagval_read_double(task, &item, &d), 0);
    EXPECT_DOUBLE_EQ(d, c.as_double);
    char text[100];
    ASSERT_EQ(tagval_read_text(task, &item, text, sizeof text), 0);
    EXPECT_STREQ(text, c.as_text);
  }
  EXPECT_EQ(raw_text(tag(T_MSG, 0)), "3.7");
  EXPECT_EQ(raw_int(tag(T_ANA, 0)), 3);
}

struct TextWrite {
  uint32_t tag;
  const char *text;
  const char *stored;   // what the tag holds afterwards, as text
};

TEST_F(TagvalTest, WriteTextConvertsToTheTagKind)
{
  std::string long_text(100, 'L');
  const TextWrite cases[] = {
      // Digital: atof truncated, so 2.9 sends 2 (a digital tag keeps it as 1) and 0.9 sends 0.
      {tag(T_DIG, 0), "2.9", "1"},
      {tag(T_DIG, 1), "0.9", "0"},
      // Analog: atoi, which stops at the point.
      {tag(T_ANA, 0), "2.9", "2"},
      {tag(T_ANA, 1), "-12abc", "-12"},
      {tag(T_ANA, 2), "99999", "32767"},
      {tag(T_ANA, 3), nullptr, "0"},
      {tag(T_FLT, 0), "2.5e3", "2500"},
      {tag(T_FLT, 1), "abc", "0"},
      {tag(T_LNG, 0), "2.9", "2"},
      {tag(T_LNG, 1), "99999999999", "2.1474836e+09"},
      {tag(T_LNG, 2), "-70000", "-70000"},
      {tag(T_MSG, 0), "scott", "scott"},
      {tag(T_MSG, 1), nullptr, ""},
      {tag(T_MSG, 2), long_text.c_str(), long_text.c_str()},   // longer than 80
      {tag(T_SMALL, 0), "abcdefghijklmn", "abcdefghij"},        // cut to the tag's capacity
  };
  for (const TextWrite &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << (c.tag & 0xFFFF) << " text "
                                    << (c.text ? c.text : "<null>"));
    TAG_VAL item = bound(c.tag);
    ASSERT_EQ(tagval_write_text(task, &item, c.text, 0), 0);
    char text[200];
    ASSERT_EQ(tagval_read_text(task, &item, text, sizeof text), 0);
    EXPECT_STREQ(text, c.stored);
  }
}

TEST_F(TagvalTest, ReadTextNeverOverrunsTheBuffer)
{
  TAG_VAL item = bound(tag(T_MSG, 0));
  ASSERT_EQ(tagval_write_text(task, &item, "hello world", 0), 0);
  struct {
    int size;
    const char *want;
  } cases[] = {{100, "hello world"}, {12, "hello world"}, {11, "hello worl"}, {3, "he"}, {1, ""}};
  for (auto &c : cases) {
    char buf[128];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(tagval_read_text(task, &item, buf, c.size), 0) << c.size;
    EXPECT_STREQ(buf, c.want) << c.size;
    EXPECT_EQ(buf[c.size], '#') << "written past the size " << c.size;
  }
  // Size 0 reads nothing and leaves the buffer alone; a number tag is cut the same way.
  char buf[8] = "keep";
  EXPECT_EQ(tagval_read_text(task, &item, buf, 0), 0);
  EXPECT_STREQ(buf, "keep");
  TAG_VAL num = bound(tag(T_FLT, 0));
  ASSERT_EQ(tagval_write_double(task, &num, 3.14159, 0), 0);
  char small[4];
  ASSERT_EQ(tagval_read_text(task, &num, small, sizeof small), 0);
  EXPECT_STREQ(small, "3.1");
}

TEST_F(TagvalTest, UnboundMailboxAndMissingTags)
{
  TAG_VAL items[] = {bound(TAGVAL_UNBOUND), bound(0xFFFFFFFFu), bound(tag(T_MBX, 0)),
                     bound(tag(40, 0)), bound(tag(T_ANA, 500))};
  for (TAG_VAL &item : items) {
    SCOPED_TRACE(testing::Message() << std::hex << item.tag);
    double d = 5;
    EXPECT_EQ(tagval_read_double(task, &item, &d), -1);
    EXPECT_EQ(d, 0.0);
    char buf[16] = "junk";
    EXPECT_EQ(tagval_read_text(task, &item, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(tagval_write_double(task, &item, 1.0, 0), -1);
    EXPECT_EQ(tagval_write_text(task, &item, "1", TAGVAL_FORCED | TAGVAL_LOCKED), -1);
    // A raw read of a mailbox tag is a read of its first header; the others fail.
    KV_VALUE v{};
    EXPECT_EQ(tagval_read_raw(task, &item.tag, &v), item.tag == tag(T_MBX, 0) ? 0 : -1);
  }
  TAG_VAL unbound = bound(TAGVAL_UNBOUND);
  char buf[8] = "keep";
  EXPECT_EQ(tagval_read_text(task, &unbound, buf, 0), -1);
  EXPECT_EQ(tagval_kind(&unbound), 0);
  EXPECT_EQ(tagval_kind(nullptr), -1);
  EXPECT_EQ(tagval_write_double(task, nullptr, 1.0, 0), -1);
  EXPECT_EQ(tagval_put_double(task, nullptr, 1.0, 3, 0), -1);
  EXPECT_EQ(tagval_put_text(task, nullptr, "1", 3, 0), -1);
  EXPECT_EQ(tagval_read_raw(task, nullptr, nullptr), -1);
  // The lock is never left held after a refused write.
  EXPECT_EQ(kv_unlock(task), -1);
}

TEST_F(TagvalTest, KindsAndRawReads)
{
  struct {
    uint32_t tag;
    int kind;
  } cases[] = {{tag(T_DIG, 0), 0}, {tag(T_ANA, 7), 1}, {tag(T_FLT, 0), 2}, {tag(T_MSG, 3), 3},
               {tag(T_LNG, 0), 4}, {tag(T_MBX, 1), 5}, {tag(T_SMALL, 1), 3}};
  for (auto &c : cases) {
    TAG_VAL item = bound(c.tag);
    EXPECT_EQ(tagval_kind(&item), c.kind) << std::hex << c.tag;
  }
  TAG_VAL l = bound(tag(T_LNG, 3));
  ASSERT_EQ(tagval_write_double(task, &l, 123456.0, 0), 0);
  KV_VALUE v{};
  uint32_t t = tag(T_LNG, 3);
  ASSERT_EQ(tagval_read_raw(task, &t, &v), 0);
  EXPECT_EQ(v.l, 123456);
  double d = 0;
  ASSERT_EQ(tagval_to_double(KV_LONG, &v, &d), 0);
  EXPECT_EQ(d, 123456.0);
}

TEST_F(TagvalTest, BindAndRefreshEveryKind)
{
  // The logon texts of a database alias: user from a message tag, password unbound (default),
  // connect text from a tag that does not exist (default).
  TAG_VAL msg = bound(tag(T_MSG, 4));
  ASSERT_EQ(tagval_write_text(task, &msg, "scott", 0), 0);
  char user[33] = "", password[9] = "", connect[17] = "";
  TAG_VAL u, p, c;
  tagval_init(&u, user, KV_MESSAGE, 32);
  tagval_init(&p, password, KV_MESSAGE, 8);
  tagval_init(&c, connect, KV_MESSAGE, 16);
  uint32_t user_tag = tag(T_MSG, 4), missing = tag(40, 1);
  tagval_bind_text(task, &u, &user_tag, "nobody");
  tagval_bind_text(task, &p, nullptr, "defaultpassword");
  tagval_bind_text(task, &c, &missing, "local");
  EXPECT_STREQ(user, "scott");
  EXPECT_EQ(u.tag, user_tag);
  EXPECT_STREQ(password, "defaultp");   // cut to the item's length
  EXPECT_EQ(p.tag, TAGVAL_UNBOUND);
  EXPECT_STREQ(connect, "local");

  // A later refresh follows the tag.
  ASSERT_EQ(tagval_write_text(task, &msg, "system", 0), 0);
  EXPECT_EQ(tagval_refresh(task, &u), 0);
  EXPECT_STREQ(user, "system");
  EXPECT_EQ(tagval_refresh(task, &p), -1);
  EXPECT_STREQ(password, "defaultp");

  // Local values of every kind refreshed from tags of other kinds.
  TAG_VAL flt = bound(tag(T_FLT, 5)), ana = bound(tag(T_ANA, 5)), lng = bound(tag(T_LNG, 5));
  ASSERT_EQ(tagval_write_double(task, &flt, 2.75, 0), 0);
  ASSERT_EQ(tagval_write_double(task, &ana, -42, 0), 0);
  ASSERT_EQ(tagval_write_double(task, &lng, 100000, 0), 0);
  int16_t w = 0;
  double f = 0;
  int32_t l = 0;
  char t[9] = "";
  struct {
    int kind;
    void *storage;
    int length;
    uint32_t from;
  } cases[] = {{KV_ANALOG, &w, 0, tag(T_FLT, 5)},   {KV_FLOAT, &f, 0, tag(T_ANA, 5)},
               {KV_LONG, &l, 0, tag(T_MSG, 4)},     {KV_MESSAGE, t, 8, tag(T_LNG, 5)}};
  ASSERT_EQ(tagval_write_text(task, &msg, "77.9", 0), 0);
  for (auto &k : cases) {
    TAG_VAL item;
    tagval_init(&item, k.storage, k.kind, k.length);
    tagval_bind_text(task, &item, &k.from, "1");
    EXPECT_EQ(tagval_refresh(task, &item), 0);
  }
  EXPECT_EQ(w, 2);
  EXPECT_EQ(f, -42.0);
  EXPECT_EQ(l, 77);
  EXPECT_STREQ(t, "100000");

  // A local kind outside the kernel's refuses the refresh.
  TAG_VAL odd;
  tagval_init(&odd, &f, 7, 0);
  odd.tag = tag(T_FLT, 5);
  EXPECT_EQ(tagval_refresh(task, &odd), -1);
  tagval_init(&odd, &f, -1, 0);
  odd.tag = tag(T_FLT, 5);
  EXPECT_EQ(tagval_refresh(task, &odd), -1);
  tagval_init(nullptr, nullptr, 0, 0);
  tagval_bind_text(task, nullptr, nullptr, "x");
}

TEST_F(TagvalTest, PutModes)
{
  uint32_t t = tag(T_FLT, 6);
  double local = 0;
  TAG_VAL item;
  tagval_init(&item, &local, KV_FLOAT, 0);
  item.tag = t;
  ASSERT_EQ(tagval_put_double(task, &item, 1.5, TAGVAL_PUT_TAG, 0), 0);
  EXPECT_EQ(raw_double(t), 1.5);
  EXPECT_EQ(local, 0.0);
  ASSERT_EQ(tagval_put_double(task, &item, 2.5, TAGVAL_PUT_LOCAL, 0), 0);
  EXPECT_EQ(raw_double(t), 1.5);
  EXPECT_EQ(local, 2.5);
  ASSERT_EQ(tagval_put_text(task, &item, "3.5", TAGVAL_PUT_BOTH, 0), 0);
  EXPECT_EQ(raw_double(t), 3.5);
  EXPECT_EQ(local, 3.5);
  // Writing to the tag of an unbound item fails; its local value is still set.
  item.tag = TAGVAL_UNBOUND;
  EXPECT_EQ(tagval_put_text(task, &item, "4.5", TAGVAL_PUT_BOTH, 0), -1);
  EXPECT_EQ(local, 4.5);
  EXPECT_EQ(tagval_put_text(task, &item, "5.5", TAGVAL_PUT_LOCAL, 0), 0);
  EXPECT_EQ(local, 5.5);
}

TEST_F(TagvalTest, LockedWriteClearsTheOwnChangeFlag)
{
  uint32_t t = tag(T_ANA, 6);
  TAG_VAL mine = bound(t), theirs = bound(t);

  // Another task's write flags this task; a plain write of its own leaves the flag.
  ASSERT_EQ(tagval_write_double(other, &theirs, 1, 0), 0);
  EXPECT_TRUE(flagged(task, t));
  ASSERT_EQ(tagval_write_double(task, &mine, 2, 0), 0);
  EXPECT_TRUE(flagged(task, t));
  EXPECT_TRUE(flagged(other, t));

  // With option 8 the write and the clearing of the own flag happen under the lock.
  ASSERT_EQ(tagval_write_double(other, &theirs, 3, 0), 0);
  ASSERT_EQ(kv_clear_chng(other, &t, 1), 0);
  ASSERT_EQ(tagval_write_text(task, &mine, "4", TAGVAL_LOCKED), 0);
  EXPECT_FALSE(flagged(task, t));
  EXPECT_TRUE(flagged(other, t));
  EXPECT_EQ(raw_int(t), 4);
  EXPECT_EQ(kv_unlock(task), -1);   // the lock was given back

  // Without option 4 an unchanged value flags nobody; with it every other task is flagged.
  ASSERT_EQ(kv_clear_chng(other, &t, 1), 0);
  ASSERT_EQ(tagval_write_double(task, &mine, 4, 0), 0);
  EXPECT_FALSE(flagged(other, t));
  ASSERT_EQ(tagval_write_double(task, &mine, 4, TAGVAL_FORCED | TAGVAL_LOCKED), 0);
  EXPECT_TRUE(flagged(other, t));
  EXPECT_FALSE(flagged(task, t));

  // tagval_clear_chng clears only a bound item's flag.
  ASSERT_EQ(tagval_write_double(other, &theirs, 9, 0), 0);
  EXPECT_TRUE(flagged(task, t));
  tagval_clear_chng(task, &mine);
  EXPECT_FALSE(flagged(task, t));
  TAG_VAL none = bound(TAGVAL_UNBOUND);
  tagval_clear_chng(task, &none);
  tagval_clear_chng(task, nullptr);
}

// Run the peer program with bounded waiting; its output lines.
std::vector<std::string> run_peer(const KernelApp &app, const std::vector<std::string> &ops)
{
  int out[2];
  if (pipe(out) < 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<std::string> args = {HSC_PEER, app.name, "D1", "U1"};
    args.insert(args.end(), ops.begin(), ops.end());
    std::vector<char *> av;
    for (std::string &a : args)
      av.push_back(a.data());
    av.push_back(nullptr);
    execv(HSC_PEER, av.data());
    _exit(127);
  }
  close(out[1]);
  int status = 0;
  bool done = false;
  for (int i = 0; i < 1000 && !done; ++i) {
    done = waitpid(pid, &status, WNOHANG) == pid;
    if (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the peer did not finish";
  }
  std::string text;
  char b[512];
  ssize_t n;
  while ((n = read(out[0], b, sizeof b)) > 0)
    text.append(b, size_t(n));
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::vector<std::string> lines;
  size_t pos = 0, nl;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

TEST_F(TagvalTest, WritesOfAnotherProcess)
{
  uint32_t m = tag(T_MSG, 7), f = tag(T_FLT, 7), d = tag(T_DIG, 7);
  auto op = [](char kind, uint32_t t, int options, const char *arg) {
    return std::string(1, kind) + ":" + std::to_string(t) + ":" + std::to_string(options) + ":" + arg;
  };
  std::vector<std::string> got =
      run_peer(app, {op('t', m, 0, "from the peer"), op('d', f, TAGVAL_LOCKED, "-0.125"),
                     op('t', d, TAGVAL_FORCED, "7"), op('d', tag(T_MBX, 0), 0, "1")});
  ASSERT_EQ(got, (std::vector<std::string>{"0", "0", "0", "-1"}));
  EXPECT_TRUE(flagged(task, m));
  EXPECT_TRUE(flagged(task, f));
  EXPECT_TRUE(flagged(task, d));

  TAG_VAL item = bound(m);
  char text[81];
  ASSERT_EQ(tagval_read_text(task, &item, text, sizeof text), 0);
  EXPECT_STREQ(text, "from the peer");
  double v = 0;
  item = bound(f);
  ASSERT_EQ(tagval_read_double(task, &item, &v), 0);
  EXPECT_EQ(v, -0.125);
  EXPECT_EQ(raw_int(d), 1);

  // The same text again is no change; forced, it is.
  ASSERT_EQ(kv_clear_chng(task, &m, 1), 0);
  ASSERT_EQ(run_peer(app, {op('t', m, 0, "from the peer")}), std::vector<std::string>{"0"});
  EXPECT_FALSE(flagged(task, m));
  ASSERT_EQ(run_peer(app, {op('t', m, TAGVAL_FORCED, "from the peer")}), std::vector<std::string>{"0"});
  EXPECT_TRUE(flagged(task, m));
}

}  // namespace

}  // namespace tagval_test
