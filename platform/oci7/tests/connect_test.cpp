// connect_test.cpp: logon texts, the backend they name, and the form in which they may be shown.
#include <gtest/gtest.h>

#include "oci7_connect.h"

namespace connect_test {

using namespace kvoci;

namespace {

TEST(Connect, LogonTexts) {
  struct Case {
    const char *uid, *pswd, *conn;
    int rc;
    BackendKind backend;
    const char *user, *password, *connect;
  } cases[] = {
      {"scott/tiger@/var/kv/hist.db", nullptr, nullptr, 0, BackendKind::Sqlite, "scott", "tiger",
       "/var/kv/hist.db"},
      {"scott/tiger@sqlite:hist.db", nullptr, nullptr, 0, BackendKind::Sqlite, "scott", "tiger",
       "hist.db"},
      {"scott@/a@b/hist.db", nullptr, nullptr, 0, BackendKind::Sqlite, "scott", "", "/a@b/hist.db"},
      {"scott/\"t@g/r\"@x.db", nullptr, nullptr, 0, BackendKind::Sqlite, "scott", "t@g/r", "x.db"},
      {"scott", "tiger", "x.db", 0, BackendKind::Sqlite, "scott", "tiger", "x.db"},
      {"scott/old@a.db", "new", "b.db", 0, BackendKind::Sqlite, "scott", "new", "b.db"},
      {"/@x.db", nullptr, nullptr, 0, BackendKind::Sqlite, "", "", "x.db"},
      {"kv/pw@pg:host=/run/kv dbname=hist", nullptr, nullptr, 0, BackendKind::Postgres, "kv", "pw",
       "host=/run/kv dbname=hist"},
      {"kv/pw@postgresql://h/hist", nullptr, nullptr, 0, BackendKind::Postgres, "kv", "pw",
       "postgresql://h/hist"},
      {"kv@pg:", nullptr, nullptr, 0, BackendKind::Postgres, "kv", "", ""},
      {"scott/tiger", nullptr, nullptr, 12154, BackendKind::Sqlite, "", "", ""},
      {"scott/tiger@  ", nullptr, nullptr, 12154, BackendKind::Sqlite, "", "", ""},
      {nullptr, nullptr, nullptr, 12154, BackendKind::Sqlite, "", "", ""},
  };
  for (const Case &c : cases) {
    ParsedLogon p;
    std::string detail;
    int rc = parse_logon(c.uid, -1, c.pswd, -1, c.conn, -1, p, detail);
    std::string what = c.uid ? c.uid : "(null)";
    EXPECT_EQ(c.rc, rc) << what;
    if (rc) {
      EXPECT_FALSE(detail.empty());
      EXPECT_EQ(std::string::npos, detail.find("tiger"));
      continue;
    }
    EXPECT_EQ(c.backend, p.backend) << what;
    EXPECT_EQ(c.user, p.text.user) << what;
    EXPECT_EQ(c.password, p.text.password) << what;
    EXPECT_EQ(c.connect, p.text.connect) << what;
  }
  // Lengths cut the texts.
  ParsedLogon p;
  std::string detail;
  ASSERT_EQ(0, parse_logon("scott/tiger@a.dbXXX", 16, nullptr, -1, nullptr, -1, p, detail));
  EXPECT_EQ("a.db", p.text.connect);
}

TEST(Connect, DisplayHidesPasswords) {
  struct Case {
    const char *logon;
    const char *shown;
  } cases[] = {
      {"kv/Sec1@/var/hist.db", "kv@sqlite:/var/hist.db"},
      {"kv/Sec1@pg:host=/run dbname=h password=Sec2 user=x",
       "kv@pg:host=/run dbname=h password=*** user=x"},
      {"kv/Sec1@pg:password = 'Se c3' dbname=h", "kv@pg:password = *** dbname=h"},
      {"kv/Sec1@postgresql://u:Sec4@host/db?password=Sec5&x=1",
       "kv@pg:postgresql://u:***@host/db?password=***&x=1"},
  };
  for (const Case &c : cases) {
    ParsedLogon p;
    std::string detail;
    ASSERT_EQ(0, parse_logon(c.logon, -1, nullptr, -1, nullptr, -1, p, detail));
    std::string shown = connect_display(p);
    EXPECT_EQ(c.shown, shown);
    EXPECT_EQ(std::string::npos, shown.find("Sec")) << shown;
  }
}

}  // namespace

}  // namespace connect_test
