// The printed line of an alarm record (value texts of each printed id, state names held to the last
// one, times in the ctime form or a blank when unset, fields read to their end) and the printer name
// a client's host and printer give.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "ah_print.h"

namespace alerthub_printline_test {

namespace {

srr_alarm_rec record() {
  srr_alarm_rec r;
  std::memset(&r, 0, sizeof r);
  r.lan_id = 3;
  r.seq = 4711;
  r.aid = 101;
  r.priority = 5;
  r.state = 3;
  std::strcpy(r.tag, "T1");
  std::strcpy(r.group, "PLANT");
  std::strcpy(r.area, "HALL2");
  std::strcpy(r.var[0], "v1");
  std::strcpy(r.var[3], "v4");
  std::strcpy(r.op, "OPER");
  // 1980-01-01 00:00 local time (UTC+2 below) is the unset time.
  r.t_initial = 1700000000;
  r.t_normal = 315532800 - 7200;
  r.t_ack = 315532800 - 7200;
  return r;
}

TEST(PrintLine, ValueTextsOfEachId) {
  setenv("TZ", "XYZ-2", 1);
  tzset();
  srr_alarm_rec r = record();
  struct Case {
    std::vector<LONG> ids;
    const char *line;
  } cases[] = {
      {{16, 19}, "5   T1   "},
      {{}, ""},
      {{2, 7, 9, 28, 30, 0, -1, 99}, "                        "},  // no printed value: the blanks alone
      {{1}, "Active (Unack)   "},
      {{3, 21, 22, 23, 24, 26, 27}, "PLANT   PLANT   HALL2   v1      v4   OPER   "},
      {{20, 29, 31}, "101   3   4711   "},
      {{13, 14, 15}, "Wed Nov 15 00:13:20 2023           "},
      {{19, 19}, "T1   T1   "},
  };
  for (const Case &c : cases) EXPECT_EQ(ah_print_line(r, c.ids), c.line);
}

TEST(PrintLine, StatesAreHeldToTheLastNameAndFieldsToTheirEnd) {
  srr_alarm_rec r = record();
  const char *names[] = {"Idle", "Normal (Unack)", "Acknowledged", "Active (Unack)", "Active (Child)",
                         "Active (Orphan)", "<unknown>", "<unknown>", "<unknown>"};
  for (uint16_t s : {0, 1, 2, 3, 4, 5, 6, 7, 65535}) {
    r.state = s;
    EXPECT_EQ(ah_print_line(r, {1}), std::string(names[s > 8 ? 8 : s]) + "   ") << s;
  }
  std::memset(r.tag, 'x', sizeof r.tag);  // no terminator in the field
  std::memset(r.op, 'o', sizeof r.op);
  EXPECT_EQ(ah_print_line(r, {19, 27}), std::string(50, 'x') + "   " + std::string(9, 'o') + "   ");
}

TEST(PrintLine, PrinterNames) {
  EXPECT_EQ(ah_print_printer_name("plant1", "office"), "\\\\plant1\\office");
  EXPECT_EQ(ah_print_printer_name("\\\\plant1", "office"), "office");
  EXPECT_EQ(ah_print_printer_name("", "office"), "\\\\\\office");
  EXPECT_EQ(ah_print_printer_name("\\one", "office"), "\\\\\\one\\office");
}

}  // namespace

}  // namespace alerthub_printline_test
