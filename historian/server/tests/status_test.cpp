// Rowvault as a real process on the kernel: its status and message tags through start, run and
// stop, the daily log of those states, and the fatal configuration errors of start-up.
#include "rv_testing.h"

using namespace rvt;

namespace {

Config one_alias(const Kvapp& app)
{
  Config c;
  Alias a;
  a.name = "HIST";
  a.conn = app.path("hist.db");
  a.status = tag(T_STAT, 1);
  a.msg = tag(T_TEXT, 1);
  c.aliases.push_back(a);
  return c;
}

}  // namespace

TEST(RowvaultStatus, StartRunStopShowsEachStateInTagsAndLog)
{
  Kvapp app;
  app.write_config(one_alias(app));
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg()) << rv.output();

  // A session makes the alias active; the exit writes every alias status back to 0.
  Client c(app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_NE(s, 0u);
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 10);

  EXPECT_EQ(rv.stop(me), 0) << rv.output();
  EXPECT_EQ(read_int(me, rv_status()), 0);
  EXPECT_EQ(read_text(me, rv_msg()), "Historian stopped");
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 0);

  std::string log = app.log();
  size_t start = log.find("Historian starting");
  size_t stop = log.find("Historian stopped");
  EXPECT_NE(start, std::string::npos) << log;
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_LT(start, stop);
  // The kernel no longer knows the task.
  char name[32];
  EXPECT_NE(kv_find_task(me, "ROWVAULT"), rv.task());
  (void)name;
}
