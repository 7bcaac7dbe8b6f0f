// diagplc's frames from their words: the defaults, every field at its offset, the texts counted
// after the fixed part, a cut frame, and the words it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diagplc.h"
#include "pelkdiag.h"

namespace dplframe_test {

namespace {

// Splits the line, then builds its frame. A refusal leaves its reason in err and gives back an
// empty vector, as len=0 does too, so a caller that cares about the difference must look at err.
std::vector<uint8_t> build(const std::string& line, std::string* err = nullptr) {
  std::vector<std::string> w;
  EXPECT_TRUE(dpl_words(line, &w)) << line;
  std::vector<uint8_t> f;
  std::string e;
  if (dpl_build_frame(w, &f, &e) != 0) {
    if (err) *err = e;
    return {};
  }
  return f;
}

}  // namespace

TEST(DiagPlcFrame, FieldsAndTexts) {
  std::vector<uint8_t> f = build("resp=0xB3 objtyp=513 mmi=4 elem=2 status=7 result=1 msg=9 errid=0x1234 stslen=5 class=6 "
                                 "type=0xDEADBEEF sdate=1 edate=2 sbits=4 area=3 comment=\"Pump failure\" instance=P-01");
  // Four texts follow the fixed part, each as a count byte and its characters: 1 + 12 for the
  // comment, 1 + 4 for the instance, and a lone zero count for the other two. ASSERT, because the
  // copy below takes its length from the frame.
  ASSERT_EQ(f.size(), DIAG_FIXED_SIZE + 1 + 12 + 1 + 4 + 1 + 1);
  diag_reply_msg m{};
  std::memcpy(&m, f.data(), f.size());
  // EXPECT_EQ takes its arguments by reference, which a packed member wider than a byte does not
  // allow, hence the locals.
  const uint16_t objtyp = m.ObjTyp, mmi = m.MMI, elem = m.Elem, msg = m.Msg, errid = m.ErrID;
  const uint32_t type = m.Type, sdate = m.SDate, edate = m.EDate;
  EXPECT_EQ(m.Resp, 0xB3);
  EXPECT_EQ(objtyp, 513);
  EXPECT_EQ(mmi, 4);
  EXPECT_EQ(elem, 2);
  EXPECT_EQ(m.Status, 7);
  EXPECT_EQ(m.Result, 1);
  EXPECT_EQ(msg, 9);
  EXPECT_EQ(errid, 0x1234);
  EXPECT_EQ(m.StsLen, 5);
  EXPECT_EQ(m.Class, 6);
  EXPECT_EQ(type, 0xDEADBEEFu);
  EXPECT_EQ(sdate, 1u);
  EXPECT_EQ(edate, 2u);
  EXPECT_EQ(m.SBits, 4);
  EXPECT_EQ(m.Area, 3);
  const uint8_t* chars = nullptr;
  size_t n = 0;
  ASSERT_TRUE(diag_reply_text(f.data(), f.size(), 0, &chars, &n));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chars), n), "Pump failure");
  ASSERT_TRUE(diag_reply_text(f.data(), f.size(), 1, &chars, &n));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chars), n), "P-01");
  // An empty text is still found, with length 0.
  ASSERT_TRUE(diag_reply_text(f.data(), f.size(), 3, &chars, &n));
  EXPECT_EQ(n, 0u);

  // The defaults: a new record of session 3, and a frame cut inside its fixed part.
  f = build("");
  ASSERT_EQ(f.size(), DIAG_FIXED_SIZE + 4);
  EXPECT_EQ(f[0], DIAG_RESP_MSG);
  EXPECT_EQ(f[3], 3);
  EXPECT_EQ(f[8], DIAG_RESULT_NEW);
  EXPECT_EQ(build("len=10").size(), 10u);
  EXPECT_EQ(build("len=0").size(), 0u);
}

TEST(DiagPlcFrame, RefusedWords) {
  // The numbers lie just outside their ranges. In the last case both texts are short enough alone,
  // but 230 characters and four counts leave just 21 of the 255 bytes for the fixed part.
  struct {
    std::string line, why;
  } cases[] = {
      {"resp=256", "resp takes 0 to 255"},
      {"mmi=65536", "mmi takes 0 to 65535"},
      {"errid=-1", "errid takes 0 to 65535"},
      {"type=0x100000000", "type takes 0 to 4294967295"},
      {"len=256", "len takes 0 to 255"},
      {"sbits=4x", "sbits takes 0 to 255"},
      {"nofield=1", "no field nofield"},
      {"mmi", "expected key=value, got mmi"},
      {"comment=" + std::string(256, 'c'), "comment takes up to 255 characters"},
      {"comment=" + std::string(200, 'c') + " instance=" + std::string(30, 'i'), "the texts do not fit the frame's 255 bytes"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_TRUE(build(c.line, &err).empty()) << c.line;
    EXPECT_EQ(err, c.why) << c.line;
  }
  std::vector<std::string> w;
  // Called directly, since build() expects the split to succeed.
  EXPECT_FALSE(dpl_words("comment=\"not closed", &w));
}

TEST(DiagPlcFrame, RawBytes) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(dpl_hex({"b2", "0300"}, &b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0xB2, 0x03, 0x00}));
  // No words is valid and must also clear the bytes of the call before.
  EXPECT_TRUE(dpl_hex({}, &b));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(dpl_hex({"b"}, &b));
  EXPECT_FALSE(dpl_hex({"zz"}, &b));
  EXPECT_FALSE(dpl_hex({" 1"}, &b));
  // Valid digits and an even number of them, so the length is what is refused: 256 bytes.
  EXPECT_FALSE(dpl_hex({std::string(512, 'a')}, &b));
}

}  // namespace dplframe_test
