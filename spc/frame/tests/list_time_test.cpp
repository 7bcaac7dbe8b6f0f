// Intrusive lists, the zero-filling allocator and the time texts (under a test time zone with
// daylight saving time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "spcutil.h"

namespace list_time_test {

namespace {

struct REC {
  int id;
  REC* next;
  REC* prev;
  REC* onext;  // a second list
  REC* oprev;
};
constexpr size_t N = offsetof(REC, next), P = offsetof(REC, prev), ON = offsetof(REC, onext),
                 OP = offsetof(REC, oprev);

std::string ids(REC* head) {
  std::string s;
  REC* last = nullptr;
  for (REC* r = head; r; r = r->next) {
    EXPECT_EQ(r->prev, last);
    s += std::to_string(r->id);
    last = r;
  }
  return s;
}

// A test time zone: Central European time with summer time from the last Sunday of March to the
// last Sunday of October; restored at the end.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Seconds since 1970 of a UTC calendar time.
  static time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
  }

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace

TEST(SpcList, AttachAndDetach) {
  REC a{1, nullptr, nullptr, nullptr, nullptr}, b{2, nullptr, nullptr, nullptr, nullptr},
      c{3, nullptr, nullptr, nullptr, nullptr};
  REC* head = nullptr;
  REC* r = &a;
  EXPECT_EQ(list_attach(&head, &r, N, P, LIST_TAIL), 0);
  r = &b;
  EXPECT_EQ(list_attach(&head, &r, N, P, LIST_TAIL), 0);
  r = &c;
  EXPECT_EQ(list_attach(&head, &r, N, P, LIST_TAIL), 0);
  EXPECT_EQ(ids(head), "123");
  // The same records in a second list through the other links, at the head.
  REC* other = nullptr;
  for (REC* x : {&a, &b, &c}) {
    r = x;
    EXPECT_EQ(list_attach(&other, &r, ON, OP, LIST_HEAD), 0);
  }
  EXPECT_EQ(other, &c);
  EXPECT_EQ(c.onext, &b);
  EXPECT_EQ(b.onext, &a);
  EXPECT_EQ(a.oprev, &b);
  // Detaching the middle one links the first and the third both ways.
  EXPECT_EQ(list_detach(&head, &b, N, P), 0);
  EXPECT_EQ(ids(head), "13");
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(b.prev, nullptr);
  EXPECT_EQ(c.onext, &b);  // the other list is untouched
  // Not in the list: nothing changes.
  EXPECT_EQ(list_detach(&head, &b, N, P), 0);
  EXPECT_EQ(ids(head), "13");
  EXPECT_EQ(list_detach(&head, &a, N, P), 0);
  EXPECT_EQ(ids(head), "3");
  EXPECT_EQ(c.prev, nullptr);
  EXPECT_EQ(list_detach(&head, &c, N, P), 0);
  EXPECT_EQ(head, nullptr);
  // Refusals.
  r = &a;
  EXPECT_EQ(list_attach(nullptr, &r, N, P, LIST_TAIL), -1);
  EXPECT_EQ(list_attach(&head, nullptr, N, P, LIST_TAIL), -1);
  REC* none = nullptr;
  EXPECT_EQ(list_attach(&head, &none, N, P, LIST_TAIL), -1);
  EXPECT_EQ(list_attach(&head, &r, N, N, LIST_TAIL), -1);
  EXPECT_EQ(list_attach(&head, &r, N, P, 3), -1);
  EXPECT_EQ(list_detach(&head, nullptr, N, P), -1);
  EXPECT_EQ(list_detach(nullptr, &a, N, P), -1);
  EXPECT_EQ(list_detach(&head, &a, P, P), -1);
  EXPECT_EQ(head, nullptr);
}

TEST(SpcList, ZeroFilledAllocation) {
  EXPECT_EQ(spc_zalloc(0), nullptr);
  REC* r = static_cast<REC*>(spc_zalloc(sizeof(REC)));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->next, nullptr);
  std::free(r);
}

TEST_F(LocalTime, TextsToTimes) {
  struct Case {
    const char* text;
    time_t want;  // -1: no time
  };
  const std::vector<Case> cases = {
      {"05/03/07 14:05:09", utc(2005, 3, 7, 13, 5, 9)},  // winter time: UTC+1
      {"05/07/07 14:05:09", utc(2005, 7, 7, 12, 5, 9)},  // summer time: UTC+2
      {"71/01/01 00:00:00", utc(1970, 12, 31, 23, 0, 0)},
      {"70/06/01 12:00:00", utc(2070, 6, 1, 10, 0, 0)},
      {"5/3/7 4:5:9", utc(2005, 3, 7, 3, 5, 9)},
      {"08/02/29 23:59:59", utc(2008, 2, 29, 22, 59, 59)},
      {"05/03/07 14:05:09  ", utc(2005, 3, 7, 13, 5, 9)},
      {"", -1},
      {"no time", -1},
      {"05/03/07", -1},
      {"05/03/07 14:05", -1},
      {"05/13/07 14:05:09", -1},
      {"05/02/29 14:05:09", -1},
      {"05/03/00 14:05:09", -1},
      {"05/03/07 24:05:09", -1},
      {"05/03/07 14:60:09", -1},
      {"05/03/07 14:05:60", -1},
      {"2005/03/07 14:05:09", -1},
      {"05/03/07 14:05:09 and more", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(spc_str2time(c.text), c.want);
  }
  EXPECT_EQ(spc_str2time(nullptr), -1);
}

TEST_F(LocalTime, TimesToTextsAndNumbers) {
  struct Case {
    time_t t;
    const char* text;
    int32_t num;  // -1: not checked
  };
  const std::vector<Case> cases = {
      {utc(2005, 3, 7, 13, 5, 9), "05/03/07 14:05:09", -1},
      {utc(2005, 7, 7, 12, 5, 9), "05/07/07 14:05:09", -1},
      {utc(1980, 12, 31, 23, 0, 0), "81/01/01 00:00:00", 31622400},  // the 366 days of 1980
      {utc(1979, 12, 31, 23, 0, 0), "80/01/01 00:00:00", 0},  // its first second
      {utc(1979, 6, 1, 0, 0, 0), "79/06/01 02:00:00", 0},  // before 1980: no numeric time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[SPC_TIME_TEXT] = "";
    int32_t num = -7;
    spc_time2str(c.t, buf, &num);
    EXPECT_STREQ(buf, c.text);
    if (c.num >= 0) {
      EXPECT_EQ(num, c.num);
    }
    EXPECT_EQ(spc_str2time(buf), c.t);  // the text reads back
  }
  // The numeric time counts local calendar seconds: summer time changes nothing in it.
  int32_t winter = 0, summer = 0;
  spc_time2str(utc(2005, 3, 7, 13, 5, 9), nullptr, &winter);
  spc_time2str(utc(2005, 7, 7, 12, 5, 9), nullptr, &summer);
  EXPECT_EQ(summer - winter, (31 - 7 + 30 + 31 + 30 + 7) * 86400);
  // Nothing for a time of 0 or less.
  char buf[SPC_TIME_TEXT] = "kept";
  int32_t num = 5;
  spc_time2str(0, buf, &num);
  spc_time2str(-3, buf, &num);
  EXPECT_STREQ(buf, "kept");
  EXPECT_EQ(num, 5);
}

}  // namespace list_time_test
