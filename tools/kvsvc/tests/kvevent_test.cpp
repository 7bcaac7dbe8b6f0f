// The event log: reports as lines in syslog form in the $KVEVENTLOG file, one line a report.
#include "kvevent.h"
#include "kvsvc_fixture.h"

#include <ctime>

namespace kvevent_test {

// Takes one event source through its life: refused registrations, two accepted reports, a report
// refused for its missing strings, deregistration, then use of the dead handle. Afterwards it
// reads the events.log that the fixture named in KVEVENTLOG. The two accepted reports must be its
// whole content, so a refused call is caught both by its error code and by the line count.
TEST_F(SvcTest, ReportEventLines) {
  EXPECT_EQ(RegisterEventSource("otherhost", "x"), nullptr);
  EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  HANDLE src = RegisterEventSource(nullptr, "KVAlarmServer");
  ASSERT_NE(src, nullptr);
  const char *one[] = {"Service started"};
  // The line break inside the first string must come out as a blank, or this one report would fill
  // two lines.
  const char *two[] = {"first\nsecond", "third"};
  EXPECT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, one, nullptr));
  // The line shows the low 16 bits of the event id: 0x40000010 & 0xFFFF is 0x10, hence "ERROR 16"
  // below.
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
  // "Mmm dd hh:mm:ss host source[pid]: text"
  std::string tail = " KVAlarmServer[" + std::to_string(getpid()) + "]: ";
  for (const std::string &l : lines) {
    struct tm tm{};
    const char *rest = strptime(l.c_str(), "%b %e %H:%M:%S ", &tm);
    ASSERT_NE(rest, nullptr) << l;
    // "Mmm dd hh:mm:ss " is 3+1+2+1+8+1 = 16 characters. strptime would also take an unpadded day,
    // so the width is checked separately.
    EXPECT_EQ(rest - l.c_str(), 16) << l;
    EXPECT_NE(l.find(tail), std::string::npos) << l;
  }
  EXPECT_EQ(lines[0].substr(lines[0].find(tail) + tail.size()), "INFORMATION 0: Service started");
  EXPECT_EQ(lines[1].substr(lines[1].find(tail) + tail.size()), "ERROR 16: first second third");
}

}  // namespace kvevent_test
