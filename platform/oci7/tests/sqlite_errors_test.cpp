// sqlite_errors_test.cpp: the Oracle numbers of SQLite's messages, when a message quotes the
// client's own words.
#include <gtest/gtest.h>

#include <string>

#include "oci7.h"
#include "testdb.h"

namespace sqlite_errors_test {

using kvtest::Cur;

// A syntax error near a quoted name that reads like the message of a wrong value count is a
// syntax error all the same, and the message is read only within its text.
TEST(SqliteErrors, ASyntaxErrorQuotingValueCountWordsIsASyntaxError) {
  auto db = kvtest::make_test_db("sqlite");
  OCI_LDA lda{};
  ASSERT_EQ(0, olog(&lda, nullptr, db->logon().c_str(), -1, nullptr, -1, nullptr, -1, 0));
  {
    Cur c(lda);
    EXPECT_EQ(900, c.parse("SELECT 1 \"x\" \"values for columns\""));
    EXPECT_EQ(900, c.cda.rc);
  }
  {
    // The real message of a wrong count still gives its own numbers.
    Cur c(lda);
    ASSERT_EQ(0, c.run("CREATE TABLE T (A NUMBER, B NUMBER)"));
    EXPECT_EQ(913, c.run("INSERT INTO T VALUES (1, 2, 3)"));
    EXPECT_EQ(947, c.run("INSERT INTO T (A, B) VALUES (5)"));
  }
  ologof(&lda);
}

}  // namespace sqlite_errors_test
