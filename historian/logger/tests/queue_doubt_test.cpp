// Which rows Tablelog looks for in the table before sending them again after their session was
// lost. The historian shares one database connection among the clients that log on alike, so a
// commit of another client (the SPC's, on the same database) stores what this session executed
// before its own commit went out: every row that reached the historian and was not refused by it
// may be stored, and is looked for on its own; only a row whose execute was answered with an
// error is certainly not there.
#include <gtest/gtest.h>

#include "tablelog.h"

namespace queue_doubt_test {

struct Case {
  const char* what;
  bool executed;       // its execute was answered
  int exec_result;     // with this result (0: done)
  bool commit_sent;    // a commit covering it went out unanswered
  bool in_doubt;       // looked for before it is sent again
};

TEST(TablelogQueue, EveryRowThatMayBeStoredIsLookedForOnItsOwnAfterItsSessionIsLost)
{
  const Case cases[] = {
      {"sent, no answer yet", false, 0, false, true},
      {"executed, its commit not yet sent (another client's commit may have stored it)", true, 0, false, true},
      {"executed, its commit sent and unanswered", true, 0, true, true},
      {"its execute answered: the connection to the database was lost", true, HSDBLINKFAIL, false, false},
  };
  HS_SESSION hs{};
  int st[4] = {};
  for (int i = 0; i < 4; i++) {
    TLOG_ROW r;
    r.seq = uint32_t(i + 1);
    tlog_q_sent(std::move(r), &hs, reinterpret_cast<HS_STMT*>(&st[i]));
  }
  for (int i = 0; i < 4; i++)
    if (cases[i].executed && cases[i].exec_result == 0)
      tlog_q_exec_reply(0, &st[i]);
  tlog_q_commit_sent(&hs);
  // The last row's execute is answered after the commit went out, with the connection lost.
  tlog_q_exec_reply(cases[3].exec_result, &st[3]);
  tlog_q_session_broken(&hs);
  std::vector<HS_SESSION*> broken = tlog_q_take_broken();
  ASSERT_EQ(broken.size(), 1u);
  tlog_q_requeue(&hs);
  ASSERT_EQ(tlog_q_waiting(), 4u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 4; i++) {
    TLOG_ROW& r = tlog_q_front();
    EXPECT_EQ(r.seq, uint32_t(i + 1)) << "the rows go back in their order";
    EXPECT_EQ(r.doubt != 0, cases[i].in_doubt) << cases[i].what;
    if (r.doubt != 0) {
      for (uint32_t d : ids) EXPECT_NE(d, r.doubt) << cases[i].what << ": each row is looked for on its own";
      ids.push_back(r.doubt);
      EXPECT_EQ(tlog_q_in_doubt(r.doubt).size(), 1u) << cases[i].what;
    }
    tlog_q_pop();
  }
  tlog_q_clear();
}

}  // namespace queue_doubt_test
