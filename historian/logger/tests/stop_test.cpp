// Tablelog's orderly stop with rows on their way: another writer holds the SQLite file, so that
// Rowvault is busy with the first row (it retries while the database is busy) and answers nothing
// while rows come; some rows are sent and not yet confirmed and the rest wait in the queue. Then
// the logger is told to stop. A historian that answers within the stop's bound gets every row;
// one that does not leaves rows that the stop counts and says.
#include "tl_plant.h"

namespace stop_test {

using namespace tlt;

namespace {

// Rows while the historian is busy: more than one session carries in flight (its request slots
// are taken two a row), so that the last ones wait in the queue.
constexpr int kHeldRows = 60;

// A write transaction of the test on the database file: Rowvault's next write waits for it.
class Writer {
 public:
  explicit Writer(const std::string& db)
  {
    if (sqlite3_open(db.c_str(), &h_) == SQLITE_OK) {
      sqlite3_busy_timeout(h_, 5000);
      held_ = sqlite3_exec(h_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~Writer() { release(); }
  bool held() const { return held_; }
  void release()
  {
    if (held_)
      sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
    sqlite3_close(h_);
    h_ = nullptr;
  }

 private:
  sqlite3* h_ = nullptr;
  bool held_ = false;
};

struct Held {
  Plant p;
  std::unique_ptr<Rowvault> rv;
  std::unique_ptr<Tablelog> tl;
  std::unique_ptr<Writer> writer;

  // Rowvault and Tablelog with `opt`; one row stored, then the database held and kHeldRows rows
  // triggered, each taken by the logger.
  explicit Held(const char* opt)
  {
    exec_sql(p.db_path(), "CREATE TABLE STOPLOG (VAL NUMBER)");
    p.write_jobs({simple_job("STOPLOG")});
    rv = std::make_unique<Rowvault>(p);
    if (!rv->ready())
      return;
    tl = std::make_unique<Tablelog>(p, args_with(opt, {"-L"}));
    if (!tl->running())
      return;
    row(1);
    if (!eventually([&] { return rows() == 1; }, 15000))
      return;
    writer = std::make_unique<Writer>(p.db_path());
    if (!writer->held())
      return;
    for (int i = 2; i <= kHeldRows + 1; i++)
      row(i);
  }
  bool ok() const { return tl && writer && writer->held() && rows() == 1; }

  void row(int value)
  {
    p.write_int(tag(T_ANA, 0), value);
    tl->put(tag(T_DIG, 0), 1);
    tl->put(tag(T_DIG, 0), 0);
  }
  long rows() const
  {
    std::vector<std::string> n = query(p.db_path(), "SELECT COUNT(*) FROM STOPLOG");
    return n.size() == 1 ? std::atol(n[0].c_str()) : -1;
  }
  // The stop request from the test task, without waiting for the end.
  void ask_stop() const { kv_signal_task(p.task(), "TABLELOG", KV_SIG_TERM); }
};

// The number a daily log line's text ("time : text") begins with.
long leading_count(const std::string& line)
{
  size_t p = line.find(" : ");
  return p == std::string::npos ? -1 : std::atol(line.c_str() + p + 3);
}

}  // namespace

TEST(TablelogStop, RowsHeldAtTheStopAreStoredWhenTheHistorianAnswersWithinTheBound)
{
  for (const char* opt : {"", "-E"}) {
    SCOPED_TRACE(opt);
    Held h(opt);
    ASSERT_TRUE(h.ok()) << h.rows() << " " << (h.tl ? h.tl->msg() : "") << h.p.daily_log();
    // The historian goes on only after the stop was asked for.
    h.ask_stop();
    h.writer->release();
    EXPECT_EQ(h.tl->wait_exit(20000), 0) << h.tl->output();
    EXPECT_EQ(h.rows(), kHeldRows + 1) << h.p.daily_log();
    EXPECT_EQ(h.tl->status(), 0);
    EXPECT_EQ(h.tl->msg(), "Database logger stopped");
    EXPECT_EQ(h.p.daily_log().find("not confirmed"), std::string::npos) << h.p.daily_log();
    EXPECT_EQ(join(query(h.p.db_path(), "SELECT MIN(VAL), MAX(VAL), COUNT(DISTINCT VAL) FROM STOPLOG")),
              "1|" + std::to_string(kHeldRows + 1) + "|" + std::to_string(kHeldRows + 1));
  }
}

TEST(TablelogStop, RowsTheHistorianDoesNotTakeWithinTheBoundAreCountedAndSaid)
{
  Held h("");
  ASSERT_TRUE(h.ok()) << h.rows() << " " << (h.tl ? h.tl->msg() : "") << h.p.daily_log();
  auto asked = Clock::now();
  h.ask_stop();
  // The stop waits for the historian a few seconds, not without end.
  EXPECT_EQ(h.tl->wait_exit(20000), 0) << h.tl->output();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));
  EXPECT_EQ(h.tl->status(), 0);
  std::string n = std::to_string(kHeldRows);
  EXPECT_EQ(h.tl->msg(), "Database logger stopped; " + n + " rows were not confirmed stored");
  // The daily log tells the rows never sent from those sent and not confirmed, together the
  // rows triggered while the historian was held.
  std::string log = h.p.daily_log();
  std::vector<std::string> lost = lines_with(log, "rows not sent to the historian are lost at the stop");
  std::vector<std::string> open = lines_with(log, "rows sent to the historian were not confirmed at the stop");
  ASSERT_EQ(lost.size(), 1u) << log;
  ASSERT_EQ(open.size(), 1u) << log;
  long never = leading_count(lost[0]);
  long unconfirmed = leading_count(open[0]);
  EXPECT_GT(never, 0) << log;
  EXPECT_GT(unconfirmed, 0) << log;
  EXPECT_EQ(never + unconfirmed, kHeldRows) << log;
  EXPECT_NE(log.find("Database logger stopped; " + n + " rows were not confirmed stored"), std::string::npos) << log;
  // The rows sent went with their session's last commit: a historian that takes its requests
  // after all stores them, the rows never sent are not there.
  h.writer->release();
  EXPECT_TRUE(eventually([&] { return h.rows() == 1 + unconfirmed; }, 15000)) << h.rows() << "\n" << h.rv->output();
}

}  // namespace stop_test
