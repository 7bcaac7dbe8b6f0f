// Tablelog when the historian dies between a commit and its answer: the historian stand-in
// hsstub answers the first commit, drops the second and ends; a second stand-in on the same
// mailbox serves the new session, and its request log shows what Tablelog sends again.
#include <cstdio>
#include <optional>

#include "hsbody.h"
#include "hsda.h"
#include "kvdbs.h"
#include "tl_plant.h"

namespace restart_test {

using namespace tlt;

namespace {

// The body of a fetch reply with one row holding the 32-bit count n, as hex digits.
std::string count_reply(int32_t n)
{
  HS_DA* da = hs_da_new(1);
  EXPECT_NE(da, nullptr);
  if (!da)
    return "";
  EXPECT_EQ(dbs_define_col(da, 0, HS_T_LONG, DBS_CODE_NUMBER, 4, "N"), 0);
  EXPECT_EQ(hs_da_alloc_rows(da, 1), 0);
  std::memcpy(da->col[0].data, &n, 4);
  da->col[0].ind[0] = 0;
  da->used = 1;
  HS_REPLY rep{};
  rep.fnc = FNC_HS_FTCH;
  rep.result = 1;
  rep.area = da;
  rep.nrows = 1;
  uint8_t buf[256];
  HS_WR w;
  hs_wr_init(&w, buf, sizeof buf);
  EXPECT_EQ(hs_put_reply(&w, &rep), 0);
  std::string hex;
  for (uint32_t i = 0; i < w.len; i++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", buf[i]);
    hex += b;
  }
  hs_da_free_data(da);
  hs_da_free(da);
  return hex;
}

}  // namespace

// The row of the commit that went unanswered is looked for on the new session: found (the
// stand-in counts it once), it is not sent again. Sent again when the table does not have it,
// when the table's rows cannot be told apart (value columns only), and when the row equals one
// confirmed before and the table holds only one of the two (two equal rows logged on purpose).
TEST(TablelogRestart, TheRowsOfACommitThatWentUnansweredAreLookedForBeforeTheyAreSentAgain)
{
  struct Case {
    const char* name;
    bool time_col;
    int second;       // the value of the row whose commit goes unanswered (the first has 1)
    int32_t count;    // what the table holds of it (-1: the count finds no row)
    bool resent;
  } cases[] = {
      {"found", true, 2, 1, false},
      {"not found", true, 2, -1, true},
      {"value columns only", false, 2, 1, true},
      {"equal to a row confirmed before, held once", true, 1, 1, true},
      {"equal to a row confirmed before, held twice", true, 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant p;
    ASSERT_TRUE(p.ok());
    Job j;
    j.job = "ROWS";
    j.table = "ROWS";
    j.log_trig = tag(T_DIG, 0);
    j.cols = {{tag(T_ANA, 0), "VAL"}};
    if (c.time_col)
      j.cols.push_back({NOTAG, "STAMP", 0, 0, 1});
    p.write_jobs({j});
    p.write_text(time_tag(), "20261217120000");
    std::optional<Stub> stub;
    stub.emplace(p, "COMM skip=1 drop exit\n");
    Tablelog tl(p, {"-L", "-W", "5"});
    ASSERT_TRUE(tl.running()) << tl.msg() << tl.output();
    auto log_row = [&](int val) {
      p.write_int(tag(T_ANA, 0), val);
      tl.put(tag(T_DIG, 0), 1);
      tl.put(tag(T_DIG, 0), 0);
    };
    log_row(1);
    ASSERT_TRUE(stub->wait_for("COMM", 1)) << stub->log();
    log_row(c.second);
    ASSERT_TRUE(stub->wait_for("COMM", 2)) << stub->log();
    ASSERT_TRUE(lines_with(stub->log(), "END").size() == 1 || stub->wait_lines("END", 1, 8000)) << stub->log();
    stub.reset();
    std::string fetch = c.count < 0 ? "" : "FTCH sql=SELECT* reply 1 body=" + count_reply(c.count) + "\n";
    stub.emplace(p, fetch);
    ASSERT_TRUE(eventually([&] { return p.daily_log().find("lost the session") != std::string::npos; }, 15000))
        << tl.msg() << "\n" << p.daily_log();
    log_row(3);
    ASSERT_TRUE(stub->wait_lines("first=3 ", 1, 15000)) << stub->log() << "\n" << p.daily_log();
    auto rows = lines_with(stub->log(), "sql=\"LOG INTO");
    std::vector<std::string> execs;
    for (const std::string& l : rows)
      if (l.find("fnc=EXEC ") != std::string::npos)
        execs.push_back(field(l, "first"));
    EXPECT_EQ(join(execs), c.resent ? std::to_string(c.second) + " 3" : "3") << stub->log() << "\n" << p.daily_log();
    EXPECT_EQ(lines_with(p.daily_log(), "were found in the table").size(), c.resent ? 0u : 1u) << p.daily_log();
    EXPECT_EQ(tl.stop(), 0);
  }
}

}  // namespace restart_test
