// The event log: reports as lines in syslog form in the $KVEVENTLOG file, one line a report.
#include "kvevent.h"
#include "kvsvc_fixture.h"

#include <regex>

TEST_F(SvcTest, ReportEventLines) {
  EXPECT_EQ(RegisterEventSource("otherhost", "x"), nullptr);
  EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  HANDLE src = RegisterEventSource(nullptr, "KVAlarmServer");
  ASSERT_NE(src, nullptr);
  const char *one[] = {"Service started"};
  const char *two[] = {"first\nsecond", "third"};
  EXPECT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 0x40000010, nullptr, 2, 0, two, nullptr));
  EXPECT_FALSE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DeregisterEventSource(src));
  EXPECT_FALSE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(DeregisterEventSource(src));

  std::string text = slurp(tmp.path + "/events.log");
  std::stringstream ss(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << text;
  std::string pid = std::to_string(getpid());
  std::regex first("^[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\S+ KVAlarmServer\\[" + pid +
                   "\\]: INFORMATION 0: Service started$");
  std::regex second("^.* KVAlarmServer\\[" + pid + "\\]: ERROR 16: first second third$");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
}
