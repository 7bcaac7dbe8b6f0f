// Tests of what the diagnostic interface makes of a frame: the decision, the alarm requests,
// the zone masks, the acknowledgements, and frames cut short or filled with nonsense.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dgmsg.h"

namespace dgmsg_test {

namespace {

// A frame of the driver with its fixed fields and its four counted texts.
struct FrameSpec {
  // The defaults give a new record with status bits 4. MMI, Elem and Result are all nonzero, which
  // dg_alarm needs before it takes texts from a frame. The order of the fields matters, because
  // the tests fill this struct by position.
  uint8_t resp = DIAG_RESP_MSG;
  uint16_t mmi = 3, elem = 1;
  uint8_t status = 0, result = DIAG_RESULT_NEW, sbits = 4;
};

// Builds the frame as the driver would: the fixed part first, then four counted texts, each
// appended at len, which diag_reply_add_text moves on. A null `texts` selects the defaults;
// otherwise all four pointers must be valid, since strlen is called on each.
std::vector<uint8_t> make_frame(const FrameSpec& s, const char* const texts[4] = nullptr) {
  std::vector<uint8_t> b(DIAG_BODY_SIZE, 0);
  diag_reply_msg m{};
  m.Resp = s.resp;
  m.MMI = s.mmi;
  m.Elem = s.elem;
  m.Status = s.status;
  m.Result = s.result;
  m.Msg = 0x1234;
  m.ErrID = 0x0777;
  m.Type = 0xBEEF01;
  m.SDate = diag_pack_time(2024, 3, 4, 5, 6, 7);
  m.EDate = diag_pack_time(2024, 3, 4, 6, 0, 0);
  m.SBits = s.sbits;
  m.Area = 9;
  std::memcpy(b.data(), &m, DIAG_FIXED_SIZE);
  size_t len = DIAG_FIXED_SIZE;
  static const char* const dflt[4] = {"Motor overload", "INST-0001", "main.prg", "0x4711"};
  for (int i = 0; i < 4; i++) {
    const char* t = texts ? texts[i] : dflt[i];
    EXPECT_TRUE(diag_reply_add_text(b.data(), b.size(), &len, t, std::strlen(t)));
  }
  // The buffer keeps its full size while texts are appended and is cut only here, so that the
  // vector's size is the frame length the tests pass on.
  b.resize(len);
  return b;
}

// The result holds its own copy of the bytes, so passing a temporary vector is fine.
DG_FRAME frame_of(const std::vector<uint8_t>& b) { return dg_frame(b.data(), b.size()); }

// Local wall-clock seconds since 1980 computed the long way, for comparison.
uint32_t wall_1980(int y, int mo, int d, int h, int mi, int s) {
  // Works without the C library's time functions, so it is an independent check. For 2024-03-04:
  // 44 years with 11 leap days give 16071 days, January and February 60 and the day of the month
  // 3, in all 16134.
  long days = 0;
  for (int yy = 1980; yy < y; yy++) days += (yy % 4 == 0 && (yy % 100 != 0 || yy % 400 == 0)) ? 366 : 365;
  static const int md[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m < mo; m++) days += md[m - 1] + (m == 2 && y % 4 == 0 ? 1 : 0);
  days += d - 1;
  return uint32_t(days * 86400 + h * 3600 + mi * 60 + s);
}

}  // namespace

TEST(DiagDecision, FramesAndWhatFollows) {
  struct Case {
    const char* what;
    FrameSpec f;
    std::vector<DG_STEP> steps;
  };
  // Each spec reads resp, mmi, elem, status, result, sbits. Result 2 puts ADD in front and result
  // 1 does not; the status bits then choose ACK, RETURN, both or neither, and READ comes last even
  // after invalid bits. Statuses 6, 7, 13 and 14 stand on either side of the change between doing
  // nothing and purging.
  const Case cases[] = {
      {"new record, acked and returned", {DIAG_RESP_MSG, 3, 1, 0, 2, 4}, {DG_ADD, DG_ACK, DG_RETURN, DG_READ}},
      {"new record, bits 0", {DIAG_RESP_MSG, 3, 1, 0, 2, 0}, {DG_ADD, DG_ACK, DG_RETURN, DG_READ}},
      {"new record, acked", {DIAG_RESP_MSG, 3, 1, 0, 2, 1}, {DG_ADD, DG_ACK, DG_READ}},
      {"changed record, acked (5)", {DIAG_RESP_MSG, 3, 1, 0, 1, 5}, {DG_ACK, DG_READ}},
      {"changed record, returned", {DIAG_RESP_MSG, 3, 1, 0, 1, 6}, {DG_RETURN, DG_READ}},
      {"changed record, 7 tells nothing", {DIAG_RESP_MSG, 3, 1, 0, 1, 7}, {DG_READ}},
      {"invalid status bits 3", {DIAG_RESP_MSG, 3, 1, 0, 2, 3}, {DG_ADD, DG_BAD_SBITS, DG_READ}},
      {"invalid status bits 2", {DIAG_RESP_MSG, 3, 1, 0, 1, 2}, {DG_BAD_SBITS, DG_READ}},
      {"only the low three bits count", {DIAG_RESP_MSG, 3, 1, 0, 1, 0xF6}, {DG_RETURN, DG_READ}},
      {"no connection", {DIAG_RESP_MSG, 0, 1, 0, 2, 4}, {DG_PURGE, DG_LOGON}},
      {"status 7", {DIAG_RESP_MSG, 3, 1, 7, 2, 4}, {DG_PURGE, DG_LOGON}},
      {"status 13", {DIAG_RESP_MSG, 3, 1, 13, 0, 4}, {DG_PURGE, DG_LOGON}},
      {"status 14", {DIAG_RESP_MSG, 3, 1, 14, 2, 4}, {DG_NOTHING}},
      {"status 6", {DIAG_RESP_MSG, 3, 1, 6, 2, 4}, {DG_NOTHING}},
      {"logon ok", {DIAG_RESP_LOGON, 3, 1, 0, 0, 0}, {DG_LOGON_OK}},
      {"logon status 2", {DIAG_RESP_LOGON, 3, 1, 2, 0, 0}, {DG_NOTHING}},
      {"logon without connection", {DIAG_RESP_LOGON, 0, 1, 0, 0, 0}, {DG_NOTHING}},
      {"read nothing", {DIAG_RESP_MSG, 3, 1, 0, 0, 4}, {DG_NOTHING}},
      {"result 3", {DIAG_RESP_MSG, 3, 1, 0, 3, 4}, {DG_NOTHING}},
      {"another response", {0x42, 3, 1, 0, 2, 4}, {DG_NOTHING}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dg_decide(frame_of(make_frame(c.f))), c.steps) << c.what;
  }
}

TEST(DiagDecision, ShortFramesReadAsZeros) {
  // Only the response code arrived: MMI# reads 0, so the PLC is purged and logged on again.
  const uint8_t one[] = {DIAG_RESP_MSG};
  DG_FRAME f = dg_frame(one, 1);
  EXPECT_FALSE(dg_frame_complete(f));
  EXPECT_EQ(dg_decide(f), (std::vector<DG_STEP>{DG_PURGE, DG_LOGON}));
  // With no bytes at all the response code reads 0 too, which is not the message response, so the
  // missing MMI# causes no purge here.
  EXPECT_EQ(dg_decide(dg_frame(nullptr, 0)), std::vector<DG_STEP>{DG_NOTHING});
  // Bytes past the body size are never copied.
  std::vector<uint8_t> big(4000, 0xAA);
  // The length is limited along with the copy, so later reads bounded by len stay inside the
  // layout.
  EXPECT_EQ(dg_frame(big.data(), big.size()).len, DIAG_BODY_SIZE);
}

// In "1,3,5-7" the single numbers set 0x02, 0x08 and 0x20, and the range adds 0xE0, giving 0xEA. A
// range that does not rise, such as "7-5", sets just its two ends: 0x80 and 0x20. Numbers above 15
// set no bit, so "20" alone leaves the mask empty and yields all zones, while "3-20" is clipped to
// bits 3 to 15.
TEST(DiagZoneMask, Lists) {
  struct Case {
    const char* text;
    uint16_t mask;
  } cases[] = {
      {"1,3,5-7", 0x00EA}, {"", 0xFFFF},        {"20", 0xFFFF},      {"2-2", 0x0004},
      {"3-20", 0xFFF8},    {"0", 0x0001},       {"15", 0x8000},      {"16", 0xFFFF},
      {"7-5", 0x00A0},     {" 1 ; 2 x 3", 0x000E}, {"-4", 0x0010},   {"4-", 0x0010},
      {"abc", 0xFFFF},     {"99999999999999999999", 0xFFFF},         {"0-15", 0xFFFF},
      // At most 16 numbers are read: the 17th (zone 15) is left out.
      {"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 15", 0x0001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dg_zone_mask(c.text, std::strlen(c.text)), c.mask) << '"' << c.text << '"';
  }
  // The length bounds the text: no terminator is needed.
  const char cut[] = {'1', ',', '2'};
  EXPECT_EQ(dg_zone_mask(cut, 1), 0x0002);
  EXPECT_EQ(dg_zone_value(0x00EA), 0xABEA00EAu);
}

TEST(DiagAlarm, RequestsFromAFrame) {
  // The packed times are local, so the zone is fixed to keep the result the same on every machine;
  // tzset makes the C library take up the new value. The setting stays in force for the rest of
  // the process.
  setenv("TZ", "UTC", 1);
  tzset();
  DG_FRAME f = frame_of(make_frame({}));
  diag_alarm_msg a{};
  ASSERT_TRUE(dg_alarm(DG_REQ_ADD, f, 2, 12, &a));
  EXPECT_EQ(a.Request, DG_REQ_ADD);
  EXPECT_EQ(a.TaskId, 12u);
  EXPECT_EQ(a.Record, 2u);
  EXPECT_EQ(a.ErrID, 0x0777u);
  EXPECT_EQ(a.Time, wall_1980(2024, 3, 4, 5, 6, 7));
  EXPECT_STREQ(a.Comment, "Motor overload");
  // Compared by length because Instance carries no terminator when all its 12 characters are used.
  EXPECT_EQ(std::string(a.Instance, 9), "INST-0001");
  EXPECT_EQ(a.Area, 9u);
  EXPECT_STREQ(a.Type, "00BEEF01");

  ASSERT_TRUE(dg_alarm(DG_REQ_RETURN, f, 2, 12, &a));
  // RETURN takes the end date of the frame, while ADD and ACK take the start date.
  EXPECT_EQ(a.Time, wall_1980(2024, 3, 4, 6, 0, 0));
  ASSERT_TRUE(dg_alarm(DG_REQ_ACK, f, 2, 12, &a));
  EXPECT_EQ(a.Time, wall_1980(2024, 3, 4, 5, 6, 7));

  ASSERT_TRUE(dg_alarm(DG_REQ_DELETE, f, 2, 12, &a));
  // The same struct is reused and still holds the values of the ACK request, so the zeros below
  // show that DELETE clears the fields rather than leaving them alone.
  EXPECT_EQ(a.Record, DG_REQ_DELETE);
  EXPECT_EQ(a.ErrID, 0x0777u);
  EXPECT_EQ(a.Time, 0u);
  EXPECT_EQ(a.Area, 0u);
  EXPECT_EQ(a.Comment[0], 0);
  EXPECT_EQ(a.Instance[0], 0);

  EXPECT_FALSE(dg_alarm(17, f, 2, 12, &a));
  EXPECT_EQ(dg_request_name(17), nullptr);
  EXPECT_STREQ(dg_request_name(DG_REQ_DELETE), "DELETE");
}

TEST(DiagAlarm, TextsAreCutToTheirFields) {
  std::string comment(150, 'c'), inst(40, 'i');
  const char* texts[4] = {comment.c_str(), inst.c_str(), "f", "p"};
  std::vector<uint8_t> b(DIAG_BODY_SIZE, 0);
  diag_reply_msg m{};
  // These three must be nonzero, or dg_alarm would leave the texts out and the cuts could not be
  // seen.
  m.Resp = DIAG_RESP_MSG, m.MMI = 1, m.Elem = 1, m.Result = 2;
  std::memcpy(b.data(), &m, DIAG_FIXED_SIZE);
  size_t len = DIAG_FIXED_SIZE;
  for (int i = 0; i < 2; i++) ASSERT_TRUE(diag_reply_add_text(b.data(), b.size(), &len, texts[i], std::strlen(texts[i])));
  diag_alarm_msg a{};
  ASSERT_TRUE(dg_alarm(DG_REQ_ADD, dg_frame(b.data(), len), 0, 1, &a));
  // Of 150 characters 47 are kept, and the other 33 bytes of the field must be zero.
  EXPECT_EQ(std::strlen(a.Comment), 47u);
  for (size_t i = 47; i < sizeof a.Comment; i++) EXPECT_EQ(a.Comment[i], 0);
  EXPECT_EQ(std::string(a.Instance, sizeof a.Instance), std::string(12, 'i'));
}

TEST(DiagAlarm, NoTextsWithoutResultConnectionOrElements) {
  // One field is zero in each spec: Result, then MMI, then Elem. The request is still built, only
  // without texts.
  const FrameSpec specs[] = {{DIAG_RESP_MSG, 3, 1, 0, 0, 4}, {DIAG_RESP_MSG, 0, 1, 0, 2, 4}, {DIAG_RESP_MSG, 3, 0, 0, 2, 4}};
  for (const FrameSpec& s : specs) {
    diag_alarm_msg a{};
    ASSERT_TRUE(dg_alarm(DG_REQ_ADD, frame_of(make_frame(s)), 0, 1, &a));
    EXPECT_EQ(a.Comment[0], 0);
    EXPECT_EQ(a.Instance[0], 0);
  }
}

TEST(DiagAlarm, CountedTextsNeverReadPastTheFrame) {
  const std::vector<uint8_t> whole = make_frame({});
  // Every cut of the frame: the texts it still holds whole, nothing of the one cut.
  for (size_t len = 0; len <= whole.size(); len++) {
    // A copy of exactly len bytes on the heap: ASan sees any read past it.
    std::vector<uint8_t> part(whole.begin(), whole.begin() + long(len));
    DG_FRAME f = dg_frame(part.data(), part.size());
    const std::string c = dg_frame_text(f, 0), i = dg_frame_text(f, 1);
    EXPECT_TRUE(c.empty() || c == "Motor overload") << len;
    EXPECT_TRUE(i.empty() || i == "INST-0001") << len;
    // The texts lie one behind the other, so a cut comment leaves no known start for the instance.
    if (c.empty()) {
      EXPECT_TRUE(i.empty()) << len;
    }
    diag_alarm_msg a{};
    ASSERT_TRUE(dg_alarm(DG_REQ_ADD, f, 0, 1, &a));
    EXPECT_EQ(std::string(a.Comment), c.substr(0, 47));
    (void)dg_dump(f, 9);
  }
  EXPECT_EQ(dg_frame_text(frame_of(whole), 3), "0x4711");
  // A length byte larger than what follows: that text and the ones after it are empty.
  std::vector<uint8_t> bad = whole;
  // This byte is the comment's count. Only 40 bytes follow it: 37 characters and three more
  // counts.
  bad[DIAG_FIXED_SIZE] = 250;
  DG_FRAME f = frame_of(bad);
  for (int i = 0; i < 4; i++) EXPECT_EQ(dg_frame_text(f, i), "") << i;
}

TEST(DiagAlarm, RandomFramesAreReadSafely) {
  // A fixed seed makes each run produce the same frames, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int n = 0; n < 2000; n++) {
    // The shift binds tighter than the mask, so the length is 0 to 511 and empty frames can occur.
    std::vector<uint8_t> b((seed = seed * 1103515245 + 12345) >> 8 & 0x1FF);
    // Takes higher bits of the generator, as its lowest bits repeat after very few steps.
    for (auto& x : b) x = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
    DG_FRAME f = dg_frame(b.data(), b.size());
    (void)dg_decide(f);
    diag_alarm_msg a{};
    for (uint32_t r : {DG_REQ_ADD, DG_REQ_RETURN, DG_REQ_ACK, DG_REQ_DELETE}) ASSERT_TRUE(dg_alarm(r, f, 0, 1, &a));
    // Type is eight hex digits for any 32-bit value, so the terminator must lie within the 16
    // bytes.
    EXPECT_LT(std::strlen(a.Type), sizeof a.Type);
    uint8_t fw[DG_FORWARD_SIZE];
    dg_forward_body(f, fw);
    (void)dg_dump(f, 9);
  }
}

TEST(DiagMessages, LogonForwardAndAck) {
  diag_logon_msg l = dg_logon(5);
  EXPECT_EQ(l.Request, 64u);
  EXPECT_EQ(l.TaskId, 5u);
  EXPECT_EQ(l.Mark, 0xDE1E7Eu);
  EXPECT_STREQ(l.Name, "None");

  // A frame shorter than the copy is zero-filled after its end.
  std::vector<uint8_t> b = make_frame({});
  // The zero-fill check below would have nothing to test if the frame filled the whole copy.
  ASSERT_LT(b.size(), DG_FORWARD_SIZE);
  uint8_t fw[DG_FORWARD_SIZE];
  // Filled with a nonzero pattern first, so zeros found later were written by dg_forward_body.
  std::memset(fw, 0xCC, sizeof fw);
  dg_forward_body(frame_of(b), fw);
  EXPECT_EQ(std::memcmp(fw, b.data(), b.size()), 0);
  for (size_t i = b.size(); i < DG_FORWARD_SIZE; i++) EXPECT_EQ(fw[i], 0) << i;

  // SEQ is 65541 here; its low 16 bits are 5, the message number, and the upper half is dropped.
  diag_ack_msg in{7, 0, 99, (1u << 16) + 5}, out{};
  ASSERT_TRUE(dg_read_ack(&in, sizeof in, &out));
  EXPECT_EQ(out.AID, 99u);
  EXPECT_EQ(dg_ack_number(out), 5);
  // One byte short of the record is refused, and so is a null body whose stated length would do.
  EXPECT_FALSE(dg_read_ack(&in, 15, &out));
  EXPECT_FALSE(dg_read_ack(nullptr, 16, &out));
}

TEST(DiagDump, Levels) {
  setenv("TZ", "UTC", 1);
  tzset();
  DG_FRAME f = frame_of(make_frame({}));
  EXPECT_EQ(dg_dump(f, 2), "");
  const std::string three = dg_dump(f, 3);
  EXPECT_NE(three.find(" Resp   = B2x\n"), std::string::npos) << three;
  EXPECT_NE(three.find("  Result  = 2 (NEW RECORD)\n"), std::string::npos) << three;
  // The message number appears only from level 4 on; there 0x1234 is shown in decimal as 4660.
  EXPECT_EQ(three.find("Msg#"), std::string::npos);
  const std::string four = dg_dump(f, 4);
  EXPECT_NE(four.find("  Msg#    = 4660\n"), std::string::npos) << four;
  EXPECT_NE(four.find("  Comment = Motor overload\n"), std::string::npos) << four;
  EXPECT_NE(four.find("= Mon Mar 04 05:06:07 2024\n"), std::string::npos) << four;
  EXPECT_EQ(four.back(), '\n');
  // Control characters of a text are shown as dots.
  const char* texts[4] = {"a\x1b[2Jb", "", "", ""};
  // Only the escape byte becomes a dot; the printable "[2J" after it stays, but no longer acts as
  // a terminal sequence.
  EXPECT_NE(dg_dump(frame_of(make_frame({}, texts)), 4).find("  Comment = a.[2Jb\n"), std::string::npos);
}

}  // namespace dgmsg_test
