// The class of a failed historian result with the database code of its reply.
#include <gtest/gtest.h>

#include "hsclient.h"

namespace fault_test {

TEST(HsFault, EachResultAndDatabaseCodeHasItsClass)
{
  struct Case {
    int result;
    long dbcode;
    int fault;
  } cases[] = {
      {HS_SUCCN, 0, HS_FAULT_NONE},
      {HS_SUCCY, 0, HS_FAULT_NONE},
      {HSENDOFFETCH, 1403, HS_FAULT_NONE},
      // the historian went away
      {-1, 0, HS_FAULT_LOST},
      {HSTIMEDOUT, 0, HS_FAULT_LOST},
      {HSINVOPEN, 0, HS_FAULT_LOST},
      {HSINVSTMT, 0, HS_FAULT_LOST},
      {HSCONNECT, 0, HS_FAULT_LOST},
      {HSDBLINKFAIL, 0, HS_FAULT_LOST},
      // the historian lost its connection to the database, whatever the sign of the code
      {HSDBERROR, -3114, HS_FAULT_LOST},
      {HSDBERROR, 3114, HS_FAULT_LOST},
      {HSDBERROR, 3113, HS_FAULT_LOST},
      {HSDBERROR, 12541, HS_FAULT_LOST},
      {HSDBERROR, 1012, HS_FAULT_LOST},
      {HSDBERROR, 3135, HS_FAULT_LOST},
      // the database cannot take it now
      {HSDBERROR, 1653, HS_FAULT_DATABASE},
      {HSDBERROR, 4030, HS_FAULT_DATABASE},
      {HSDBERROR, -3123, HS_FAULT_DATABASE},
      {HSDBERROR, 8177, HS_FAULT_DATABASE},
      {HSMEMORY, 0, HS_FAULT_DATABASE},
      // this request can never succeed
      {HSNOFIELD, 904, HS_FAULT_REFUSED},
      {HSDBERROR, 1722, HS_FAULT_REFUSED},
      {HSDBERROR, 1, HS_FAULT_REFUSED},
      {HSNOTABLE, 942, HS_FAULT_REFUSED},
      {HSDBERROR, 0, HS_FAULT_REFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + "," + std::to_string(c.dbcode));
    EXPECT_EQ(hs_fault(c.result, c.dbcode), c.fault);
    EXPECT_EQ(hs_session_lost(c.result, c.dbcode), c.fault == HS_FAULT_LOST ? 1 : 0);
  }
}

}  // namespace fault_test
