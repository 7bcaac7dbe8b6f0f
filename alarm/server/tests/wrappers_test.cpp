// The kernel wrappers and the message object without the logger: record filters over every
// operator and field kind, the filter list of a message object, the mailbox tag's receive slots,
// the trigger handle's refusals, and what an object with a refused id prints.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvdalsrr.h"
#include "kvdtph.h"
#include "kvflt.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace wrappers_test {

namespace {

// A 40-byte record with one field of every kind at its own offset.
struct REC {
  uint8_t b[40];
};
REC record(int32_t s32, uint16_t u16, uint32_t u32, double d, float f, const char* text) {
  REC r{};
  std::memcpy(r.b + 0, &s32, 4);
  std::memcpy(r.b + 4, &u16, 2);
  std::memcpy(r.b + 6, &u32, 4);
  std::memcpy(r.b + 10, &d, 8);
  std::memcpy(r.b + 18, &f, 4);
  std::strncpy(reinterpret_cast<char*>(r.b + 22), text, 17);
  return r;
}

struct FILTER_CASE {
  const char* expr;
  int32_t offset, length, kind;
  std::vector<std::pair<REC, bool>> records;
};

}  // namespace

TEST(Filter, OperatorsAndFieldKinds) {
  auto s32 = [](int32_t v) { return record(v, 0, 0, 0, 0, ""); };
  auto u16 = [](uint16_t v) { return record(0, v, 0, 0, 0, ""); };
  auto u32 = [](uint32_t v) { return record(0, 0, v, 0, 0, ""); };
  auto dbl = [](double v) { return record(0, 0, 0, v, 0, ""); };
  auto flt = [](float v) { return record(0, 0, 0, 0, v, ""); };
  auto txt = [](const char* v) { return record(0, 0, 0, 0, 0, v); };
  const std::vector<FILTER_CASE> cases = {
      {"GE 100", 0, 4, 6, {{s32(100), true}, {s32(101), true}, {s32(99), false}}},
      {">= 100", 0, 4, 7, {{s32(100), true}, {s32(-5), false}}},
      {"<= -3", 0, 4, 6, {{s32(-3), true}, {s32(-4), true}, {s32(0), false}}},
      {"== 1;3", 4, 2, 5, {{u16(1), true}, {u16(3), true}, {u16(2), false}}},
      {"1;3", 4, 2, 8, {{u16(3), true}, {u16(0), false}}},
      {"5", 4, 2, 5, {{u16(5), true}, {u16(6), false}}},
      {"", 4, 2, 5, {{u16(9999), true}, {u16(5), false}}},
      {"ge 5", 4, 2, 5, {{u16(5), true}, {u16(6), false}}},  // not an operator: equal
      {"!= 7", 4, 2, 5, {{u16(7), false}, {u16(8), true}}},
      {"NE 7", 4, 2, 5, {{u16(7), false}, {u16(8), true}}},
      {"-1", 4, 2, 5, {{u16(65535), true}}},  // taken as unsigned 16 bits
      {"> 3000000000", 6, 4, 10, {{u32(3000000001u), true}, {u32(5), false}}},
      {"LT 10", 6, 4, 9, {{u32(9), true}, {u32(0xFFFFFFFFu), false}}},
      {"< 2.5", 10, 8, 11, {{dbl(2.4), true}, {dbl(2.5), false}}},
      {"EQ 0.5", 10, 8, 13, {{dbl(0.5), true}}},
      {"GT 1.25", 18, 4, 12, {{flt(1.5f), true}, {flt(1.25f), false}}},
      {"= PLANT", 22, 18, 3, {{txt("PLANT"), true}, {txt("PLANTS"), false}, {txt("INFO"), false}}},
      {"> M", 22, 18, 4, {{txt("PLANT"), true}, {txt("INFO"), false}}},
      {"PLA", 22, 3, 1, {{txt("PLANT"), true}, {txt("PLX"), false}}},
      {"LE PLANT", 22, 18, 2, {{txt("INFO"), true}, {txt("ZONE"), false}}},
      {"AB", 22, 4, 0, {{txt("AB"), true}, {txt("ABC"), false}}},  // bytewise, the value zero-padded
      {"AB", 22, 4, 20, {{txt("AB"), true}}},
      // A field that does not lie inside the record never matches, whatever the value.
      {"!= 1", 38, 4, 6, {{s32(0), false}}},
      {"!= 1", 40, 2, 5, {{s32(0), false}}},
      {"!= 1", -2, 2, 5, {{s32(0), false}}},
      {"!= x", 30, 11, 1, {{s32(0), false}}},
      {"!= 0.0", 36, 8, 11, {{s32(0), false}}},
  };
  for (const FILTER_CASE& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " kind " + std::to_string(c.kind) + " at " + std::to_string(c.offset));
    kvflt_expression f(c.expr, "f", c.offset, c.length, c.kind);
    ASSERT_TRUE(f.IsValid());
    std::string value = f.Value();
    for (size_t i = 0; i < c.records.size(); i++) EXPECT_EQ(f.Evaluate(&c.records[i].first, 40), c.records[i].second) << i;
    EXPECT_EQ(f.Value(), value);  // evaluation leaves the value as it was
  }
  // The text kinds stop at the record's end when the terminator is missing.
  REC full;
  std::memset(full.b, 'Z', sizeof full.b);
  kvflt_expression t("= ZZ", nullptr, 38, 0, 3);
  EXPECT_TRUE(t.Evaluate(&full, 40));
  EXPECT_FALSE(t.Evaluate(nullptr, 40));
}

TEST(Filter, ParsingKeepsOperatorAndValue) {
  struct {
    const char* expr;
    int32_t op;
    const char* value;
  } rows[] = {{"GE 100", FLT_GE, "100"}, {"  <\t7  extra", FLT_LT, "7"}, {"5", FLT_EQ, "5"}, {"", FLT_EQ, "9999"},
              {" \t ", FLT_EQ, "9999"}, {"ge 5", FLT_EQ, "5"},     {"= x", FLT_EQ, "x"},  {"GT 1", FLT_GT, "1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expr);
    kvflt_expression f(r.expr, nullptr, 0, 4, 6);
    EXPECT_EQ(f.Operator(), r.op);
    EXPECT_STREQ(f.Value(), r.value);
  }
  testing::internal::CaptureStdout();
  kvflt_expression none(nullptr, nullptr, 0, 4, 6);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kvflt_expression ctor: Missing 'a_expr'. using NULL\n");
  EXPECT_EQ(none.Operator(), 0);
  EXPECT_EQ(none.Value(), nullptr);
  int32_t v = 9999;
  EXPECT_TRUE(none.Evaluate(&v, 4));  // no value counts as 9999 for a number
}

TEST(Filter, MessageFilterListReplacesRemovesAndKeepsTheOrder) {
  std::vector<srr_alarm_rec> recs(6);
  std::vector<void*> list;
  for (size_t i = 0; i < recs.size(); i++) {
    recs[i] = srr_alarm_rec{};
    recs[i].seq = uint32_t(i + 1);
    recs[i].state = uint16_t(i % 4);
    list.push_back(&recs[i]);
  }
  kvdalsrr_msg m(1, 0, 0);
  m.Reset();  // the alarm filter's container
  m.PutData(list);
  m.SetFilter("== 1;3", "state", 14, 2, 5);
  m.SetFilter("GE 2", "seq", 4, 4, 9);
  ASSERT_EQ(m.FilterCount(), 2u);
  m.SetFilter("== 3", "other name", 14, 99, 6);  // same offset: re-parsed, name, length and kind stay
  ASSERT_EQ(m.FilterCount(), 2u);
  EXPECT_STREQ(m.Filter(0)->Name(), "state");
  EXPECT_EQ(m.Filter(0)->Kind(), 5);
  EXPECT_STREQ(m.Filter(0)->Value(), "3");
  m.SetFilter(nullptr, nullptr, 100, 4, 6);  // no filter there: nothing
  EXPECT_EQ(m.FilterCount(), 2u);

  EXPECT_EQ(m.FilterData(), 5);  // only seq 4 has state 3
  ASSERT_EQ(m.GetData()->size(), 1u);
  EXPECT_EQ(+static_cast<srr_alarm_rec*>((*m.GetData())[0])->seq, 4u);

  m.ClearData(false);
  m.PutData(list);
  m.SetFilter(nullptr, nullptr, 14, 0, 0);  // the state filter goes
  EXPECT_EQ(m.FilterCount(), 1u);
  EXPECT_EQ(m.FilterData(), 1);
  std::vector<uint32_t> seqs;
  for (void* r : *m.GetData()) seqs.push_back(+static_cast<srr_alarm_rec*>(r)->seq);
  EXPECT_EQ(seqs, (std::vector<uint32_t>{2, 3, 4, 5, 6}));
  m.SetFilter(nullptr, nullptr, 4, 0, 0);
  EXPECT_EQ(m.FilterCount(), 0u);
  EXPECT_TRUE(m.FilterRecord(&recs[0]));  // no filter left: every record passes
  EXPECT_FALSE(m.FilterRecord(nullptr));
}

TEST(Message, ARefusedIdLeavesAnObjectThatOnlyComplains) {
  testing::internal::CaptureStdout();
  for (int id : {-1, 10, 49, 57, 12}) EXPECT_FALSE(kvdalsrr_msg(1, id, 0).IsValid()) << id;
  testing::internal::GetCapturedStdout();
  for (int id : {0, 9, 50, 56}) EXPECT_TRUE(kvdalsrr_msg(1, id, 0).IsValid()) << id;
  testing::internal::CaptureStdout();
  {
    kvdalsrr_msg m(1, 12, 40);
    EXPECT_EQ(std::string(m.Magic(), 8), "BadMagic");
    int x = 0;
    m.PutData({&x});
    EXPECT_EQ(m.GetData(), nullptr);
    m.ClearData(true);
    EXPECT_FALSE(m.FilterRecord(&x));
    EXPECT_EQ(m.FilterData(), 0);
  }
  const std::string bad = "kvdalsrr_msg Print: SRR Message instance is not valid! (magic=BadMagic, expecting #KVDALSR)\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            bad + "kvdalsrr_msg PutData: MsgID = 0\n" + bad + "kvdalsrr_msg GetData: MsgID = 0\n" + bad +
                "kvdalsrr_msg ClearData: MsgID = 0\n" + bad + "kvdalsrr_msg FilterRecord: MsgID = 0\n" + bad +
                "kvdalsrr_msg FilterData: MsgID = 0\n" +
                "kvdalsrr_msg dtor: SRR Message instance not valid! (magic=BadMagic, expecting #KVDALSR)\n");
}

TEST(Message, ClearDataFreesOnlyWhenAsked) {
  kvdalsrr_msg m(1, REQ_ACKNOWLEDGE_ALARM, 40, 1586, nullptr);
  void* a = std::calloc(1, 40);
  void* b = std::calloc(1, 40);
  m.PutData({a, b});
  m.ClearData(false);
  EXPECT_TRUE(m.GetData()->empty());
  m.PutData({a, b});
  m.ClearData(true);  // freed here (the sanitized build would see a leak or a double free)
  EXPECT_TRUE(m.GetData()->empty());
}

namespace {

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("ALERTHUB", "the alarm task", "D1", "U1"));
    ASSERT_GE(me, 0);
    kvdalsrv_set_task_id(me);
  }
  void TearDown() override { kvdalsrv_set_task_id(-1); }
  int write(size_t len, char fill) {
    std::vector<char> body(len, fill);
    MBXMSG h{};
    h.body = body.data();
    h.size = h.len = uint16_t(len);
    h.Type = 77;
    return kv_write_mbx(me, 1, &h);
  }
  kvkit::TestApp app{"ASW", kvkit::app_def({{"MBX", KV_MAILBOX, 1, 0, 0}, {"NUM", KV_ANALOG, 1, 0, 0}}), "alsrv"};
  int16_t me = -1;
};

}  // namespace

TEST_F(Kernel, MailboxTagGrowsItsSlotForALongerMessage) {
  TAG t(1);
  MBXMSG q[2] = {};
  EXPECT_EQ(t.MBXQuery(2, q), 0);  // empty
  ASSERT_EQ(write(2000, 'a'), 0);
  ASSERT_EQ(write(4000, 'b'), 0);
  ASSERT_EQ(t.MBXQuery(2, q), 2);
  EXPECT_EQ(q[0].len, 2000);
  EXPECT_EQ(q[1].len, 4000);
  EXPECT_EQ(q[0].body, nullptr);

  MBXMSG h = q[0];
  EXPECT_EQ(t.MBXRead(&h, 3), 2000);  // a slot without buffer gets one
  EXPECT_EQ(t.SlotSize(3), 2000);
  EXPECT_EQ(static_cast<char*>(h.body)[1999], 'a');
  void* body = h.body;
  ASSERT_EQ(t.MBXQuery(1, q), 1);
  h.size = q[0].len;
  EXPECT_EQ(t.MBXRead(&h, 3), 4000);  // grown before the read
  EXPECT_EQ(h.len, 4000);
  EXPECT_EQ(h.Type, 77);
  EXPECT_EQ(static_cast<char*>(h.body)[3999], 'b');
  (void)body;
  std::free(h.body);
  EXPECT_EQ(t.MBXQuery(1, q), 0);

  // A write names the task's own instance.
  MBXMSG w{};
  char text[20] = "hello";
  w.body = text;
  w.size = w.len = sizeof text;
  EXPECT_EQ(t.MBXWrite(&w), 0);
  EXPECT_EQ(t.MBXQuery(1, q), 1);
  EXPECT_EQ(q[0].SrcTsk, me);
  EXPECT_NE(TAG(2).MBXWrite(&w), 0);  // not a mailbox
}

TEST_F(Kernel, TriggerHandleRefusesWhatItCannotRegister) {
  testing::internal::CaptureStdout();
  kvdtp_handle bad(nullptr, -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kvdtp_handle ctor: Invalid buffer size (using default)\n");
  EXPECT_TRUE(bad.IsValid());
  EXPECT_STREQ(bad.Name(), "DTP Handle");

  kvdtp_handle h("Alerthub", 512);
  testing::internal::CaptureStdout();
  EXPECT_EQ(h.Insert(nullptr, [](KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}, 0, nullptr, 1), -3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kvdtp_handle Insert: Invalid TAG supplied\n");

  static int calls = 0;
  static KVDTP_WORD seen = 0;
  TAG num(2);
  KVDTP_WORD words[2] = {11, 22};
  KVDTP_CB* rec = nullptr;
  ASSERT_EQ(h.Insert(&num, [](KVDTP_TAG*, KVDTP_VALUE*, int16_t n, KVDTP_WORD* w) { calls++, seen = n == 2 ? w[1] : 0; },
                     2, words, 3, &rec),
            0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->priority, 3);
  // User words that are not there: the record is taken out again and the code returned.
  KVDTP_CB* none = rec;
  EXPECT_LT(h.Insert(&num, [](KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}, 2, nullptr, 1, &none), 0);
  EXPECT_EQ(none, rec);  // nothing given back
  TAG no_tag(0xFFFF);
  EXPECT_LT(h.Insert(&no_tag, [](KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) {}, 0, nullptr, 1), 0);
  // A change of the tag reaches the one callback left.
  uint32_t t = num.Tag();
  ASSERT_EQ(kv_set_chng(me, &t, 1), 0);
  EXPECT_EQ(h.Wait(me), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 22u);
}

}  // namespace wrappers_test
