// Historian dates: seconds since 1980, calendar records, texts in the configured orders and the
// 7-byte database date.
#include "hsc_date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace date_test {

namespace {

// Checks the conversions between seconds since 1980, calendar records, texts and 7-byte database
// dates by sending a value out and back and comparing it with fixed or independently computed
// results. The date and time orders set through hsv_set_format outlive the call and steer later
// formatting and parsing. The fixture therefore restores the start-up orders before and after each
// test, so that an order configured in one test cannot change the texts another expects.
struct DateTest : ::testing::Test {
  void SetUp() override { hsv_default_formats(); }
  void TearDown() override { hsv_default_formats(); }
};

// Fields not passed in, weekday and error among them, start at 0, so an error flag of 1 seen later
// was set by the function under test.
HSV_DATE make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
  HSV_DATE r{};
  r.year = static_cast<int16_t>(y);
  r.month = static_cast<int16_t>(mo);
  r.day = static_cast<int16_t>(d);
  r.hour = static_cast<int16_t>(h);
  r.minute = static_cast<int16_t>(mi);
  r.second = static_cast<int16_t>(s);
  return r;
}

// Takes the record by value: an error flag set while formatting stays in the copy and the caller's
// record is untouched. The buffer is filled with '#' first so that stale characters would show up
// in the compared text.
std::string fmt(HSV_DATE r, int part, int limit = 40)
{
  char out[64];
  std::memset(out, '#', sizeof out);
  hsv_format_date(&r, out, part, limit);
  return out;
}

// Ten years with two leap days (1972 and 1976) are 3652 days, times 86400.
constexpr int64_t kUnix1980 = 315532800;   // 1980-01-01 00:00:00 UTC in Unix seconds

// Walks one moment of each day through every representation and compares it with gmtime_r. The
// last value is below 21185 * 86400 = 1830384000, so it fits the signed 32-bit column kind used
// further down.
TEST_F(DateTest, EveryDayFrom1980To2037RoundTrips)
{
  // The C library's UTC calendar is the independent reference.
  const int64_t end = 58 * 365 + 15;   // days from 1980-01-01 to 2038-01-01 (15 leap days)
  const char *orders[][2] = {
      {"date=dy.mo.year", "time=hr:mi:sc"},
      {"date=yr-mo-dy", "time=sc/mi/hr"},
      {"date=mo/dy/year", "time=hr|mi|sc"},
  };
  for (int64_t day = 0; day < end; ++day) {
    // The time of day moves on by 7919 seconds per day, so hours, minutes and seconds vary too:
    // day 1 gives 86400 + 7919 = 94319, which is 1980-01-02 02:11:59. As 7919 and 86400 share no
    // factor, no time of day repeats within the range.
    int64_t secs = day * 86400 + (day * 7919) % 86400;
    time_t unix_secs = static_cast<time_t>(secs + kUnix1980);
    struct tm tm;
    ASSERT_NE(gmtime_r(&unix_secs, &tm), nullptr);

    HSV_DATE r;
    hsv_secs_to_date(secs, &r);
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.year, tm.tm_year + 1900) << secs;
    ASSERT_EQ(r.month, tm.tm_mon + 1) << secs;
    ASSERT_EQ(r.day, tm.tm_mday) << secs;
    ASSERT_EQ(r.hour, tm.tm_hour);
    ASSERT_EQ(r.minute, tm.tm_min);
    ASSERT_EQ(r.second, tm.tm_sec);
    ASSERT_EQ(r.weekday, tm.tm_wday) << secs;

    // Converted from a copy because the call takes a writable record and reports through its error
    // flag; r remains the reference for the steps below.
    HSV_DATE back = r;
    ASSERT_EQ(hsv_date_to_secs(&back), secs);
    ASSERT_EQ(back.error, 0);

    // Text in the start-up order and back.
    hsv_default_formats();
    char text[32];
    ASSERT_EQ(hsv_format_date(&r, text, HSV_PART_ALL, 31), 0);
    char want[32];
    std::strftime(want, sizeof want, "%Y%m%d%H%M%S", &tm);
    ASSERT_STREQ(text, want);
    // A stamp is accepted only for years above 1980, so all days of 1980 must give -1 although the
    // same text parses as a date just below.
    ASSERT_EQ(hsv_parse_stamp(text), day == 0 || tm.tm_year + 1900 == 1980 ? -1 : secs);
    HSV_DATE parsed;
    ASSERT_EQ(hsv_parse_date(text, &parsed, HSV_PART_ALL), 0) << text;
    ASSERT_EQ(hsv_date_to_secs(&parsed), secs) << text;

    // Texts in configured orders and back, combined and each part alone.
    for (auto &o : orders) {
      // Date and time orders are set separately and both take part in the combined text. With the
      // second pair, 1980-01-02 02:11:59 becomes "80-01-02 59/11/02"; the two-digit year is
      // unambiguous because the loop stays within 1980 to 2037.
      ASSERT_EQ(hsv_set_format(o[0]), 0);
      ASSERT_EQ(hsv_set_format(o[1]), 0);
      ASSERT_EQ(hsv_format_date(&r, text, HSV_PART_ALL, 31), 0);
      ASSERT_EQ(hsv_parse_date(text, &parsed, HSV_PART_ALL), 0) << text;
      ASSERT_EQ(hsv_date_to_secs(&parsed), secs) << o[0] << ' ' << text;
      ASSERT_EQ(hsv_format_date(&r, text, HSV_PART_DATE, 31), 0);
      ASSERT_EQ(hsv_parse_date(text, &parsed, HSV_PART_DATE), 0) << text;
      ASSERT_EQ(parsed.year * 10000 + parsed.month * 100 + parsed.day,
                r.year * 10000 + r.month * 100 + r.day);
      ASSERT_EQ(hsv_format_date(&r, text, HSV_PART_TIME, 31), 0);
      ASSERT_EQ(hsv_parse_date(text, &parsed, HSV_PART_TIME), 0) << text;
      // A time part alone carries no day, so only the seconds within the day can be compared.
      ASSERT_EQ(parsed.hour * 3600 + parsed.minute * 60 + parsed.second, secs % 86400);
    }
    // The text conversions to and from database dates follow the configured order, and want is in
    // the start-up order, so the orders must be restored before them.
    hsv_default_formats();

    // 7-byte database dates, from the record and from values of each kind.
    unsigned char ora[HSV_ORADATE_LEN];
    ASSERT_EQ(hsv_date_to_oradate(&r, ora), 0);
    ASSERT_EQ(ora[0], (tm.tm_year + 1900) / 100 + 100);
    ASSERT_EQ(ora[1], (tm.tm_year + 1900) % 100 + 100);
    ASSERT_EQ(ora[4], tm.tm_hour + 1);
    HSV_DATE from_ora;
    ASSERT_EQ(hsv_oradate_to_date(ora, &from_ora), 0);
    // Comparing the whole record also requires the weekday and the cleared error flag to be filled
    // in from the seven bytes, which hold neither.
    ASSERT_EQ(std::memcmp(&from_ora, &r, sizeof r), 0);

    double d = static_cast<double>(secs);
    int32_t l = static_cast<int32_t>(secs);
    // The first argument selects the type behind the value pointer: 2 is a double, 4 a 32-bit
    // integer, 3 a text. All three must yield the same bytes as the record did.
    unsigned char ora_d[7], ora_l[7], ora_t[7];
    ASSERT_EQ(hsv_value_to_oradate(2, &d, ora_d), 0);
    ASSERT_EQ(hsv_value_to_oradate(4, &l, ora_l), 0);
    ASSERT_EQ(hsv_value_to_oradate(3, want, ora_t), 0);
    ASSERT_EQ(std::memcmp(ora_d, ora, 7), 0);
    ASSERT_EQ(std::memcmp(ora_l, ora, 7), 0);
    ASSERT_EQ(std::memcmp(ora_t, ora, 7), 0);
    // Starting at -1, which no day of the loop has as its seconds, makes an output that was never
    // written fail the comparison.
    double d_back = -1;
    int32_t l_back = -1;
    char t_back[20];
    ASSERT_EQ(hsv_oradate_to_value(ora, 2, &d_back, 0), 0);
    ASSERT_EQ(hsv_oradate_to_value(ora, 4, &l_back, 0), 0);
    ASSERT_EQ(hsv_oradate_to_value(ora, 3, t_back, sizeof t_back), 0);
    ASSERT_EQ(d_back, d);
    ASSERT_EQ(l_back, l);
    ASSERT_STREQ(t_back, want);
  }
}

TEST_F(DateTest, KnownPoints)
{
  HSV_DATE r;
  hsv_secs_to_date(0, &r);
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "19800101000000");
  // Weekdays count from Sunday as 0, so this is a Tuesday.
  EXPECT_EQ(r.weekday, 2);
  hsv_secs_to_date(86400LL * 366, &r);
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "19810101000000");
  hsv_secs_to_date(-1, &r);
  EXPECT_EQ(r.error, 1);
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "");

  HSV_DATE leap = make(2000, 2, 29, 12);
  EXPECT_GT(hsv_date_to_secs(&leap), 0);
  EXPECT_EQ(leap.error, 0);
  HSV_DATE last = make(2097, 12, 31, 23, 59, 59);
  // The result is 43100 * 86400 - 1 = 3723839999, above the signed 32-bit limit of 2147483647.
  int64_t s = hsv_date_to_secs(&last);
  EXPECT_EQ(last.error, 0);
  hsv_secs_to_date(s, &r);
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "20971231235959");   // beyond 32-bit seconds, no overflow
}

// The seconds value 0 is also the valid moment 1980-01-01 00:00:00, so a caller can tell failure
// only by the error flag. The years accepted here run from 1980 to 2097, and each case breaks a
// single field.
TEST_F(DateTest, InvalidRecordsGiveZeroWithErrorFlag)
{
  const HSV_DATE cases[] = {
      make(1979, 12, 31), make(2098, 1, 1),  make(2100, 1, 1),  make(2004, 0, 1),
      make(2004, 13, 1),  make(2004, 1, 0),  make(2004, 1, 32), make(1981, 2, 29),
      make(2004, 4, 31),  make(2004, 1, 1, 24), make(2004, 1, 1, 0, 60), make(2004, 1, 1, 0, 0, 60),
      make(2004, 1, 1, -1),
  };
  for (HSV_DATE r : cases) {
    SCOPED_TRACE(testing::Message() << r.year << '-' << r.month << '-' << r.day << ' ' << r.hour
                                    << ':' << r.minute << ':' << r.second);
    EXPECT_EQ(hsv_date_to_secs(&r), 0);
    EXPECT_EQ(r.error, 1);
  }
}

// Century years are leap years only when divisible by 400, hence 0 for 1900 and 2100 but 1 for
// 2000 and 2400. Both functions must return exactly 0 or 1 and agree.
TEST_F(DateTest, LeapYears)
{
  struct {
    int year, leap;
  } cases[] = {{1900, 0}, {1980, 1}, {1981, 0}, {1996, 1}, {2000, 1}, {2004, 1}, {2100, 0}, {2400, 1}};
  for (auto &c : cases) {
    EXPECT_EQ(hsv_leap(c.year), c.leap) << c.year;
    EXPECT_EQ(date_is_leap_year(static_cast<unsigned>(c.year)), c.leap) << c.year;
  }
}

// The keyword and field names ignore case. Three different fields are needed with one separator
// between neighbours, none in front or behind, and a letter is no separator. A "|" stands for no
// character in the output, while a blank is a real separator.
TEST_F(DateTest, SetFormat)
{
  struct {
    const char *option;
    int result;
  } cases[] = {
      {"date=dy.mo.year", 0},  {"DATE=DY.MO.YEAR", 0}, {"Time=hr:mi:sc", 0},
      {"date=year|mo|dy", 0},  {"date=yr mo dy", 0},   {"date=dy.mo", -1},
      {"date=dy..mo.year", -1}, {"date=dy.mo.year.", -1}, {".date=dy.mo.year", -1},
      {"date=dyxmo.year", -1}, {"date=dd.mo.year", -1}, {"date=.dy.mo.year", -1},
      {"date=dy.mo.yr.sc", -1}, {"date", -1},          {"date=", -1},
      {"dat=dy.mo.year", -1},  {"date:dy.mo.year", -1}, {"when=dy.mo.year", -1},
      {"time=hr:mi:sc:", -1},  {"date=year.mo.year", -1}, {"", -1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.option);
    // Reset for each case, as an accepted option before it would otherwise spoil the check that a
    // refused one leaves the start-up orders alone.
    hsv_default_formats();
    EXPECT_EQ(hsv_set_format(c.option), c.result);
    if (c.result != 0) {
      // A refused option changes nothing.
      EXPECT_STREQ(hsv_format_of(HSV_PART_DATE), "year|mo|dy");
      EXPECT_STREQ(hsv_format_of(HSV_PART_TIME), "hr|mi|sc");
      EXPECT_STREQ(hsv_format_of(HSV_PART_ALL), "year|mo|dy|hr|mi|sc");
    }
  }
  EXPECT_EQ(hsv_set_format(nullptr), -1);
}

TEST_F(DateTest, ConfiguredOrders)
{
  HSV_DATE r = make(2004, 3, 19, 5, 35, 27);
  ASSERT_EQ(hsv_set_format("date=dy.mo.year"), 0);
  EXPECT_EQ(fmt(r, HSV_PART_DATE), "19.03.2004");
  // Once either order has been configured, a blank parts date and time in the combined text; in
  // the start-up order they run together.
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "19.03.2004 053527");

  hsv_default_formats();
  ASSERT_EQ(hsv_set_format("time=hr:mi:sc"), 0);
  EXPECT_STREQ(hsv_format_of(HSV_PART_ALL), "year|mo|dy hr:mi:sc");
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "20040319 05:35:27");
  EXPECT_EQ(fmt(r, HSV_PART_TIME), "05:35:27");

  // Setting the date order alone must keep the time order configured above.
  ASSERT_EQ(hsv_set_format("DATE=YR/MO/DY"), 0);
  EXPECT_EQ(fmt(r, HSV_PART_ALL), "04/03/19 05:35:27");
  HSV_DATE p;
  ASSERT_EQ(hsv_parse_date("04/03/19 05:35:27", &p, HSV_PART_ALL), 0);
  EXPECT_EQ(hsv_date_to_secs(&p), hsv_date_to_secs(&r));
}

// The limit counts characters without the terminator, and a field is written whole or not at all:
// 13 leaves no room for the seconds and gives 12 characters, and 3 cannot hold the year, so the
// text is empty.
TEST_F(DateTest, FormatStopsAtTheLimit)
{
  HSV_DATE r = make(2004, 3, 19, 5, 35, 27);
  struct {
    int limit;
    const char *text;
  } cases[] = {{14, "20040319053527"}, {13, "200403190535"}, {9, "20040319"},
               {8, "20040319"},        {3, ""},             {0, ""}};
  for (auto &c : cases)
    EXPECT_EQ(fmt(r, HSV_PART_ALL, c.limit), c.text) << c.limit;

  // An invalid date or time part gives an empty text and sets the error flag; the other part
  // alone still prints.
  HSV_DATE bad = make(2004, 2, 30, 5, 35, 27);
  EXPECT_EQ(fmt(bad, HSV_PART_TIME), "053527");
  char out[32] = "junk";
  EXPECT_EQ(hsv_format_date(&bad, out, HSV_PART_ALL, 31), -1);
  EXPECT_STREQ(out, "");
  // The earlier call through fmt worked on a copy, so this flag comes from the combined formatting
  // just above.
  EXPECT_EQ(bad.error, 1);
  HSV_DATE late = make(2004, 3, 19, 24, 0, 0);
  EXPECT_EQ(fmt(late, HSV_PART_DATE), "20040319");
  EXPECT_EQ(fmt(late, HSV_PART_ALL), "");
}

// A failed parse still hands out the fields it read: "2004ab19053527" gives month 0 but keeps day
// 19 and the time, since fields have fixed widths. Fields outside the requested part are 0.
TEST_F(DateTest, ParseTexts)
{
  struct {
    const char *text;
    int part;
    int result;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"20040319053527", HSV_PART_ALL, 0, 2004, 3, 19, 5, 35, 27},
      {"20000229000000", HSV_PART_ALL, 0, 2000, 2, 29, 0, 0, 0},
      {"20040319", HSV_PART_DATE, 0, 2004, 3, 19, 0, 0, 0},
      {"053527", HSV_PART_TIME, 0, 0, 0, 0, 5, 35, 27},
      {"19990229000000", HSV_PART_ALL, -1, 1999, 2, 29, 0, 0, 0},
      {"20040319243000", HSV_PART_ALL, -1, 2004, 3, 19, 24, 30, 0},
      {"2004", HSV_PART_ALL, -1, 2004, 0, 0, 0, 0, 0},   // short text: nothing read past its end
      {"", HSV_PART_ALL, -1, 0, 0, 0, 0, 0, 0},
      {"2004ab19053527", HSV_PART_ALL, -1, 2004, 0, 19, 5, 35, 27},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    HSV_DATE r;
    // The fill pattern proves that parsing writes every field, those it finds no text for
    // included. The weekday becomes 0 and is not computed from the date.
    std::memset(&r, 0x55, sizeof r);
    EXPECT_EQ(hsv_parse_date(c.text, &r, c.part), c.result);
    EXPECT_EQ(r.error, c.result ? 1 : 0);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.month, c.month);
    EXPECT_EQ(r.day, c.day);
    EXPECT_EQ(r.hour, c.hour);
    EXPECT_EQ(r.minute, c.minute);
    EXPECT_EQ(r.second, c.second);
    EXPECT_EQ(r.weekday, 0);
  }
}

// Two-digit years from 80 to 99 belong to the 1900s and those from 00 to 79 to the 2000s, so 1980
// is the earliest year such a text can name.
TEST_F(DateTest, TwoDigitYears)
{
  ASSERT_EQ(hsv_set_format("date=yr.mo.dy"), 0);
  struct {
    const char *text;
    int year;
  } cases[] = {{"79.01.02", 2079}, {"80.01.02", 1980}, {"99.12.31", 1999}, {"00.01.01", 2000}};
  for (auto &c : cases) {
    HSV_DATE r;
    EXPECT_EQ(hsv_parse_date(c.text, &r, HSV_PART_DATE), 0) << c.text;
    EXPECT_EQ(r.year, c.year) << c.text;
  }
}

// A stamp is exactly 14 digits whatever order is configured, with a year from 1981 to 2069 and a
// real calendar day and time; anything else, null included, gives -1.
TEST_F(DateTest, Stamps)
{
  HSV_DATE want = make(2004, 3, 19, 5, 35, 27);
  int64_t secs = hsv_date_to_secs(&want);
  struct {
    const char *text;
    int64_t result;
  } cases[] = {
      {"20040319053527", secs},
      {"19800101000000", -1},   // the year must be above 1980
      {"19810101000000", 86400LL * 366},
      {"20691231235959", -2},   // -2: any valid number of seconds
      {"20700101000000", -1},
      {"20041319053527", -1},
      {"20040300053527", -1},
      {"20040332053527", -1},
      // Hour 24, minute 60, second 60 and days past the month's end are no points in time.
      {"20040319240000", -1},
      {"20040319236000", -1},
      {"20040319235960", -1},
      {"20040431000000", -1},
      {"20030229000000", -1},
      {"2004031905352", -1},
      {"200403190535270", -1},
      {"2004031905352x", -1},
      {" 004031905352 7", -1},
      {"2004-319053527", -1},
      {"", -1},
  };
  for (auto &c : cases) {
    int64_t got = hsv_parse_stamp(c.text);
    // The marker -2 is never returned; it means the case only has to yield a positive number.
    if (c.result == -2)
      EXPECT_GT(got, 0) << c.text;
    else
      EXPECT_EQ(got, c.result) << c.text;
  }
  EXPECT_EQ(hsv_parse_stamp(nullptr), -1);
}

TEST_F(DateTest, DatabaseDates)
{
  HSV_DATE r = make(2004, 3, 19, 5, 35, 27);
  unsigned char ora[7];
  ASSERT_EQ(hsv_date_to_oradate(&r, ora), 0);
  // Century and year within it are stored plus 100, and hour, minute and second plus 1: 2004 gives
  // 20 + 100 and 4 + 100, and 05:35:27 gives 6, 36, 28.
  const unsigned char want[7] = {120, 104, 3, 19, 6, 36, 28};
  EXPECT_EQ(std::memcmp(ora, want, 7), 0);

  // Dates before 1980 and after 2097 are dates all the same; they only have no seconds.
  HSV_DATE old = make(1955, 6, 1, 12, 0, 0);
  ASSERT_EQ(hsv_date_to_oradate(&old, ora), 0);
  HSV_DATE back;
  ASSERT_EQ(hsv_oradate_to_date(ora, &back), 0);
  EXPECT_EQ(back.year, 1955);
  EXPECT_EQ(back.weekday, 3);   // a Wednesday
  // A nonzero start value shows that a failed conversion overwrites the output with 0 as well as
  // returning -1.
  double secs = 7;
  EXPECT_EQ(hsv_oradate_to_value(ora, 2, &secs, 0), -1);
  EXPECT_EQ(secs, 0.0);
  char text[20];
  EXPECT_EQ(hsv_oradate_to_value(ora, 3, text, sizeof text), 0);
  EXPECT_STREQ(text, "19550601120000");

  // Each row spoils one byte of a good date. An hour byte of 0 would mean hour -1 and 25 hour 24,
  // while 61 means minute or second 60, and 200 year 100 of the century.
  const unsigned char bad[][7] = {
      {99, 104, 3, 19, 6, 36, 28},  {120, 104, 13, 19, 6, 36, 28}, {120, 104, 3, 0, 6, 36, 28},
      {120, 104, 2, 30, 6, 36, 28}, {120, 104, 3, 19, 0, 36, 28},  {120, 104, 3, 19, 25, 36, 28},
      {120, 104, 3, 19, 6, 61, 28}, {120, 104, 3, 19, 6, 36, 61},  {120, 200, 3, 19, 6, 36, 28},
  };
  for (auto &b : bad) {
    HSV_DATE d;
    EXPECT_EQ(hsv_oradate_to_date(b, &d), -1);
    EXPECT_EQ(d.error, 1);
    int32_t l = 9;
    EXPECT_EQ(hsv_oradate_to_value(b, 4, &l, 0), -1);
    EXPECT_EQ(l, 0);
    char t[20] = "junk";
    EXPECT_EQ(hsv_oradate_to_value(b, 3, t, sizeof t), -1);
    EXPECT_STREQ(t, "");
  }
  // A text column gets the combined format cut to its length.
  ASSERT_EQ(hsv_date_to_oradate(&r, ora), 0);
  // Here the size includes the terminator, so 9 bytes hold 8 characters: the date fits and the
  // hour is left out.
  char small[9];
  EXPECT_EQ(hsv_oradate_to_value(ora, 3, small, sizeof small), 0);
  EXPECT_STREQ(small, "20040319");
  // Seconds that do not fit the column's kind give 0.
  int16_t s16 = 5;
  EXPECT_EQ(hsv_oradate_to_value(ora, 1, &s16, 0), -1);
  EXPECT_EQ(s16, 0);
  // This is 40178 days, or 3471379200 seconds: too many for a signed 32-bit column, yet exact in a
  // double.
  HSV_DATE late = make(2090, 1, 1);
  ASSERT_EQ(hsv_date_to_oradate(&late, ora), 0);
  int32_t s32 = 5;
  EXPECT_EQ(hsv_oradate_to_value(ora, 4, &s32, 0), -1);
  EXPECT_EQ(s32, 0);
  double sd = 0;
  EXPECT_EQ(hsv_oradate_to_value(ora, 2, &sd, 0), 0);
  EXPECT_GT(sd, 3.0e9);
  EXPECT_EQ(hsv_oradate_to_value(ora, 5, &sd, 0), -1);
}

TEST_F(DateTest, ValuesToDatabaseDates)
{
  unsigned char ora[7];
  HSV_DATE d;
  int16_t hour = 3600;
  ASSERT_EQ(hsv_value_to_oradate(0, &hour, ora), 0);
  ASSERT_EQ(hsv_oradate_to_date(ora, &d), 0);
  EXPECT_EQ(fmt(d, HSV_PART_ALL), "19800101010000");

  int16_t neg = -5;
  int32_t neg32 = -1;
  // A plain cast would turn -0.5 into 0, a valid moment, so the sign has to be checked before the
  // fraction is dropped. NaN and 1e300 have no integer value to convert at all.
  double nan = std::nan(""), huge = 1e300, negd = -0.5;
  EXPECT_EQ(hsv_value_to_oradate(1, &neg, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(4, &neg32, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(2, &nan, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(2, &huge, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(2, &negd, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(3, "200403", ora), -1);   // no day
  EXPECT_EQ(hsv_value_to_oradate(3, "20040230053527", ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(5, &hour, ora), -1);
  EXPECT_EQ(hsv_value_to_oradate(2, nullptr, ora), -1);

  // A text follows the configured combined order.
  ASSERT_EQ(hsv_set_format("date=dy.mo.year"), 0);
  ASSERT_EQ(hsv_value_to_oradate(3, "19.03.2004 053527", ora), 0);
  const unsigned char want[7] = {120, 104, 3, 19, 6, 36, 28};
  EXPECT_EQ(std::memcmp(ora, want, 7), 0);
  // The largest double still in year 9999.
  double y9999 = 0;
  HSV_DATE end = make(9999, 12, 31, 23, 59, 59);
  ASSERT_EQ(hsv_date_to_oradate(&end, ora), 0);
  // Turning seconds into a record reaches up to year 9999, far past the 2097 at which the opposite
  // direction stops. One second more would be year 10000, which the database date refuses.
  hsv_secs_to_date(253086767999LL, &d);
  EXPECT_EQ(d.year, 9999);
  y9999 = 253086767999.0;
  ASSERT_EQ(hsv_value_to_oradate(2, &y9999, ora), 0);
  y9999 += 1;
  EXPECT_EQ(hsv_value_to_oradate(2, &y9999, ora), -1);
}

}  // namespace

}  // namespace date_test
