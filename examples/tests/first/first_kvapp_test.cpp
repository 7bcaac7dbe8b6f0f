// The guide docs/first-kvapp.md, run as written: its command blocks in order in one bash, with the
// test's own settings (a Kvapp in a temporary directory, the stand-in PLC on a free port, SQLite
// or a database of the test kit's private PostgreSQL cluster that only a password file lets the
// tasks log on to), and the test's own work for the two blocks that belong to the reader's
// servers. Every block's output shows what the guide says it shows; beyond that the PLC's values
// are in the tags, every row logged equals the sample the PLC gave, the alarm is on Alertpane's
// line, the SPC stored every sample, and the stop leaves no process, no shared memory and no port.
// The files the guide writes are the ones of examples/first-kvapp, and each of its five mistakes
// gives the message it shows.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "demo_script.h"
#include "guide_plant.h"
#include "pgcluster.h"

namespace first_kvapp_test {

namespace {

namespace fs = std::filesystem;
using guide::Block;
using guide::Result;
using guide::Shell;
using guide::until_shows;

const std::string kExamples = std::string(KV_SOURCE_DIR) + "/examples/first-kvapp";

bool port_takes_connections(const std::string& address)
{
  size_t colon = address.rfind(':');
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string file_text(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Where the guide's Kvapp runs for the test: its directory, its application name and its database
// (SQLite, or a database of the private cluster owned by the role that must give its password).
struct Plant {
  kvkit::TempDir tmp{"fk"};
  std::string app = kvkit::unique_name("FK");
  std::string dir = tmp.path + "/plant";
  bool pg = false;
  std::string dbname;
  std::string connect = "plant.db";

  explicit Plant(bool postgres) : pg(postgres)
  {
    if (pg) {
      dbname = "plant_" + std::to_string(getpid()) + "_" + app.substr(app.find('_') + 1);
      connect = "pg:host=" + kvpg::Cluster::shared().socket_dir() + " dbname=" + dbname;
    }
  }
  ~Plant() { kvkit::scrub(app, -1); }

  // The settings block the test runs in place of the guide's.
  std::string settings() const
  {
    return guide::settings(dir, app, connect, kvpg::Cluster::password_role(), tmp.path + "/pgpass");
  }

  // The test's own work for a block of the reader's servers: the database and its owner, the
  // password file (mode 0600, or `mode` for the mistake of a file others may read).
  void site(const std::string& name, mode_t mode = 0600) const
  {
    if (!pg)
      return;
    if (name == "database") {
      kvpg::Cluster::shared().exec("CREATE DATABASE " + dbname + " OWNER " + kvpg::Cluster::password_role());
    } else if (name == "password") {
      std::string f = tmp.path + "/pgpass";
      std::ofstream(f) << kvpg::Cluster::shared().socket_dir() << ":*:" << dbname << ":"
                       << kvpg::Cluster::password_role() << ":kv-right-pw\n";
      chmod(f.c_str(), mode);
    } else {
      ADD_FAILURE() << "the guide has a block site:" << name << " that the test does not know";
    }
  }

  // The rows of a query, each a list of texts, read as the database's superuser.
  std::vector<std::vector<std::string>> rows(const std::string& sql) const
  {
    std::vector<std::vector<std::string>> out;
    if (pg) {
      PGconn* c = PQconnectdb(kvpg::Cluster::shared().conninfo(dbname).c_str());
      PGresult* r = PQstatus(c) == CONNECTION_OK ? PQexec(c, sql.c_str()) : nullptr;
      if (r && PQresultStatus(r) == PGRES_TUPLES_OK)
        for (int i = 0; i < PQntuples(r); i++) {
          out.emplace_back();
          for (int j = 0; j < PQnfields(r); j++)
            out.back().push_back(PQgetvalue(r, i, j));
        }
      PQclear(r);
      PQfinish(c);
      return out;
    }
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2((dir + "/plant.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back();
        for (int j = 0; j < sqlite3_column_count(st); j++) {
          const unsigned char* t = sqlite3_column_text(st, j);
          out.back().push_back(t ? reinterpret_cast<const char*>(t) : "");
        }
      }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

// An expected block with the guide's application name (its settings' APP) replaced by the test's.
std::string expected(const std::vector<Block>& blocks, const Block& want, const std::string& app)
{
  const Block* settings = guide::find(blocks, "step", "settings");
  std::string body = want.body, text = settings ? "\n" + settings->body : "";
  size_t at = text.find("\nAPP=");
  if (at == std::string::npos)
    return body;
  at += 5;
  size_t end = at;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
    end++;
  std::string name = text.substr(at, end - at);
  for (size_t i; !name.empty() && (i = body.find(name)) != std::string::npos;)
    body.replace(i, name.size(), app);
  return body;
}

// The value of a tag as the console prints it ("NAME = value"), or "".
std::string tag(Shell& sh, const std::string& name)
{
  std::string out = sh.run("kvkern read $APP OPERATOR '" + name + "'", 15000).out;
  size_t eq = out.find(" = ");
  return eq == std::string::npos ? "" : guide::rtrim(out.substr(eq + 3, out.find('\n') - eq - 3));
}

// Runs one step of the guide with its expected output; a step marked "again" until it shows it.
void run_step(Shell& sh, const std::vector<Block>& blocks, const Block& b, const std::string& app, Result* r)
{
  const Block* want = guide::find(blocks, "expect", b.name);
  std::string shown = want ? expected(blocks, *want, app) : "";
  if (b.again) {
    ASSERT_NE(want, nullptr) << "step " << b.name << " runs again until its expected output, which is missing";
    std::string last;
    EXPECT_TRUE(until_shows(sh, b.body, shown, 30000, &last))
        << "step " << b.name << " (line " << b.line << ") never showed\n" << shown << "it printed\n" << last;
    r->out = last;
    r->rc = 0;
    return;
  }
  *r = sh.run(b.body);
  EXPECT_EQ(r->rc, 0) << "step " << b.name << " (line " << b.line << "):\n" << b.body << "printed:\n" << r->out;
  if (want) {
    EXPECT_TRUE(guide::shows(r->out, shown))
        << "step " << b.name << " (line " << b.line << ") should show\n" << shown << "it printed\n" << r->out;
  }
}

// The checks of what the run left in the database: every sample logged once, from 1 to the last,
// with the PLC's values; every sample one SPC transaction holding the PLC's temperature.
void expect_logged(const Plant& p, const std::vector<guide::Sample>& plc, long last)
{
  std::vector<demo::Row> rows;
  for (const auto& r : p.rows("SELECT SAMPLENO, TANKLEVEL, TEMPERATURE, PUMP FROM TANKLOG ORDER BY SAMPLENO"))
    rows.push_back({std::atol(r[0].c_str()), "", std::atof(r[1].c_str()), std::atof(r[2].c_str()), std::atoi(r[3].c_str())});
  guide::expect_as_the_plc_gave(rows, plc, last, "the rows of TANKLOG");
  auto spc = p.rows("SELECT DIMN_TRAN, DIMN_VAL FROM DIMN_TRAN ORDER BY DIMN_TRAN");
  ASSERT_EQ(long(spc.size()), last) << "one SPC transaction per sample expected";
  for (size_t i = 0; i < spc.size(); i++) {
    long n = std::atol(spc[i][0].c_str());
    ASSERT_EQ(n, long(i + 1));
    EXPECT_NEAR(std::atof(spc[i][1].c_str()), plc.at(size_t(n - 1)).temp, 1e-9) << "SPC transaction " << n;
  }
  EXPECT_FALSE(p.rows("SELECT LCL, UCL, CENTER FROM MEAS_HIST WHERE UCL > LCL").empty()) << "no limits stored";
}

class FirstKvapp : public ::testing::TestWithParam<std::string> {};

TEST_P(FirstKvapp, TheGuideRunsAsWritten)
{
  Plant p(GetParam() == "postgres");
  auto blocks = guide::read();
  ASSERT_FALSE(blocks.empty()) << guide::kGuide;
  Shell sh(p.tmp.path, {{"KVPATH", ""}, {"HOME", p.tmp.path}});

  std::string plc, run_out;
  long last = -1;
  std::set<std::string> ran;
  for (const Block& b : blocks) {
    if (b.kind == "site") {
      p.site(b.name);
      continue;
    }
    if (b.kind != "step")
      continue;
    SCOPED_TRACE("step " + b.name + " at line " + std::to_string(b.line));
    if (b.name == "settings") {
      auto want = guide::assigned_names(b.body), have = guide::assigned_names(p.settings());
      EXPECT_EQ(std::set<std::string>(want.begin(), want.end()), std::set<std::string>(have.begin(), have.end()))
          << "the test's settings must set what the guide's set";
      ASSERT_EQ(sh.run(p.settings()).rc, 0);
      continue;
    }
    // The limits are computed after 25 samples.
    if (b.name == "spc-limits") {
      for (auto end = guide::Clock::now() + std::chrono::seconds(60);
           std::atol(tag(sh, "SAMPLE").c_str()) < 25 && guide::Clock::now() < end;)
        usleep(100000);
    }
    Result r;
    run_step(sh, blocks, b, p.app, &r);
    ran.insert(b.name);
    if (HasFatalFailure())
      return;
    if (b.name == "plc-standin") {
      // The stand-in took a free port: the PLC's address from here on.
      plc = guide::take_plc_address(sh);
      ASSERT_NE(plc, "") << file_text(p.dir + "/run/plc.out");
    } else if (b.name == "run") {
      run_out = r.out;
    } else if (b.name == "stop") {
      // The plant task's last sample is the last the PLC gave, and it was logged whole.
      size_t at = r.out.find("stopped after sample ");
      ASSERT_NE(at, std::string::npos) << r.out;
      last = std::atol(r.out.c_str() + at + 21);
      auto s = guide::plc_samples(p.dir + "/run/plc.out");
      ASSERT_TRUE(last >= 1 && long(s.size()) >= last && s[size_t(last - 1)].n == last)
          << "the PLC gave no sample " << last;
      EXPECT_GE(last, 25);
      // Nothing of the application is left, and everything was logged.
      for (auto end = guide::Clock::now() + std::chrono::seconds(15);
           !demo::processes_of(p.app).empty() && guide::Clock::now() < end;)
        usleep(50000);
      EXPECT_TRUE(demo::processes_of(p.app).empty()) << "a process of " << p.app << " is left";
      EXPECT_TRUE(kvkit::app_gone(p.app, int(demo::number_after(run_out, " (kernel slot ")))) << run_out;
      expect_logged(p, s, last);
    } else if (b.name == "plc-stop") {
      EXPECT_FALSE(port_takes_connections(plc)) << "the PLC's port is still bound: " << plc;
    }
  }
  for (const Block& b : blocks) {
    if (b.kind == "expect") {
      EXPECT_TRUE(ran.count(b.name)) << "expected output of a step that never ran: " << b.name;
    }
  }
  for (const char* must : {"run", "alarm-line", "spc-summary", "stop", "plc-stop"})
    EXPECT_TRUE(ran.count(must)) << "the guide has no step " << must;
  // No task reported a fault of its own (sanitizer builds write their reports into the outputs).
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p.dir + "/run", ec))
    EXPECT_EQ(demo::sanitizer_faults(file_text(e.path())), "") << e.path();
}

INSTANTIATE_TEST_SUITE_P(Databases, FirstKvapp, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return i.param; });

// The files the guide writes, with its own settings, are the files of examples/first-kvapp; and
// every table there is one the guide writes.
TEST(FirstKvappGuide, ItsFilesAreTheExamples)
{
  auto blocks = guide::read();
  kvkit::TempDir tmp("fkf");
  Shell sh(tmp.path, {{"HOME", tmp.path}});
  const Block* settings = guide::find(blocks, "step", "settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(sh.run(settings->body).rc, 0);
  ASSERT_EQ(sh.run("mkdir -p ct plant/ct").rc, 0);
  std::set<std::string> written;
  for (const Block& b : blocks) {
    if (b.kind != "step" || b.name.rfind("file-", 0) != 0)
      continue;
    // One file a block: "cat >PATH <<'END'" (or <<END, to take the settings), the text, "END".
    std::string first = b.body.substr(0, b.body.find('\n'));
    size_t blank = first.find(' ', 5);
    std::string path = first.compare(0, 5, "cat >") == 0 ? first.substr(5, blank - 5) : "";
    std::string rest = blank == std::string::npos ? "" : first.substr(blank + 1);
    ASSERT_TRUE(!path.empty() && (rest == "<<'END'" || rest == "<<END") && b.body.size() > 4 &&
                b.body.compare(b.body.size() - 4, 4, "END\n") == 0)
        << b.name << ":\n" << b.body;
    written.insert(path);
    Result r = sh.run(b.body);
    EXPECT_EQ(r.rc, 0) << b.name << ": " << r.out;
    EXPECT_EQ(file_text(tmp.path + "/" + path), file_text(kExamples + "/" + path))
        << path << " of the guide (line " << b.line << ") differs from examples/first-kvapp";
  }
  for (const auto& e : fs::recursive_directory_iterator(kExamples)) {
    std::string rel = fs::relative(e.path(), kExamples).string();
    if (e.is_regular_file() && rel != "plc.py" && rel != "README.md") {
      EXPECT_TRUE(written.count(rel)) << "examples/first-kvapp/" << rel << " is written by no block of the guide";
    }
  }
}

// Each of the five first mistakes, made in the guide's Kvapp, gives the message the guide shows.
TEST(FirstKvappGuide, TheFiveMistakesSayWhatTheGuideShows)
{
  auto blocks = guide::read();
  Plant p(true);
  ASSERT_TRUE(fs::create_directories(p.dir + "/run"));
  Shell sh(p.tmp.path, {{"KVPATH", ""}, {"HOME", p.tmp.path}});
  ASSERT_EQ(sh.run(p.settings()).rc, 0);
  for (const Block& b : blocks) {
    if (b.kind == "step" && (b.name == "directory" || b.name == "helpers" || b.name.rfind("file-", 0) == 0)) {
      ASSERT_EQ(sh.run(b.body).rc, 0) << b.name;
    }
  }
  auto shows = [&](const std::string& mistake, const std::string& cmd, int ms = 30000) {
    const Block* want = guide::find(blocks, "mistake", mistake);
    ASSERT_NE(want, nullptr) << "the guide has no mistake " << mistake;
    std::string out, shown = expected(blocks, *want, p.app);
    EXPECT_TRUE(until_shows(sh, cmd, shown, ms, &out))
        << "mistake " << mistake << " should say\n" << shown << "it said\n" << out;
  };
  std::set<std::string> made;
  auto made_one = [&](const std::string& m) { made.insert(m); };

  // The Kvapp run before the tables are compiled.
  shows("not-compiled", "kvrun.bat -a$PLANT -i$APP", 0);
  made_one("not-compiled");
  // The column's name where the tag's belongs; then the file as the guide has it.
  shows("tag-name",
        "cp plant/ct/tablelog.txt run/tablelog.txt && sed -i 's/^\\(  row    \\)tag(LEVEL)  /\\1tag(TANKLEVEL)/' "
        "plant/ct/tablelog.txt && ctgen plant/ct/tablelog.txt; mv run/tablelog.txt plant/ct/tablelog.txt",
        0);
  made_one("tag-name");
  Result r = sh.run(guide::find(blocks, "step", "compile")->body);
  ASSERT_EQ(r.rc, 0) << r.out;
  // The Kvapp run twice: the application is there and the run manager's stand-in holds it, as
  // while the first run script runs.
  ASSERT_EQ(sh.run("kvkern create $APP $PLANT && { kvkern pilot $APP >run/pilot.out 2>&1 </dev/null & pilot=$!; } && "
                   "await 'pilot: holding slot 0 of 1 instance(s) of '$APP cat run/pilot.out")
                .rc,
            0);
  shows("exists", "kvrun.bat -a$PLANT -i$APP", 0);
  made_one("exists");
  // The refused run left the first one's application alone.
  r = sh.run("kvkern delete $APP && wait $pilot && kvkern create $APP $PLANT");
  EXPECT_EQ(r.rc, 0) << r.out;
  // The PLC by its host name: the driver stops at once.
  shows("plc-name",
        "sed -i 's/^dm DM.1 .*/dm DM.1 plc1.example.com:502 unit 1/' netlib.map && "
        "kvkern task $APP OPERATOR PLUSNET -s 'STATUS[3]' -m 'TEXT[3]' -- plusnet >run/PLUSNET.out 2>&1 </dev/null; "
        "kvkern read $APP OPERATOR 'STATUS[3]' 'TEXT[3]'",
        0);
  made_one("plc-name");
  // The application made for the driver's step goes with it: the run script of the next step
  // must make its own, whatever the steps before left (a run that finds it still there is the
  // mistake "exists", not this one).
  r = sh.run("kvkern delete $APP");
  EXPECT_EQ(r.rc, 0) << r.out;
  // A password file that others may read: the historian's first logon (the SPC's, at its start)
  // fails, and the alias says so; on two loaded CPUs the run script's starts before it have
  // taken half a minute.
  p.site("database");
  p.site("password", 0644);
  ASSERT_EQ(sh.run("printf '%s\\n' 'ROWVAULT OPERATOR PLANT STATUS[0] TEXT[0] rowvault -L' "
                   "'spcdata OPERATOR PLANT STATUS[6] TEXT[6] qualtrend -TDATA' >startlist.txt && "
                   "{ kvrun.bat -a$PLANT -i$APP >run/kvrun.out 2>&1 </dev/null & runpid=$!; }")
                .rc,
            0);
  bool before = HasFailure();
  shows("password-file", "kvkern read $APP OPERATOR 'STATUS[7]' 'TEXT[7]'", 150000);
  if (!before && HasFailure()) ADD_FAILURE() << "the run script said\n" << file_text(p.dir + "/run/kvrun.out");
  made_one("password-file");
  EXPECT_NE(file_text(p.dir + "/run/rowvault.out").find("has group or world access"), std::string::npos)
      << file_text(p.dir + "/run/rowvault.out");
  r = sh.run("kill -TERM $runpid; wait $runpid");
  EXPECT_EQ(r.rc, 0) << r.out << file_text(p.dir + "/run/kvrun.out");

  size_t n = 0;
  for (const Block& b : blocks)
    if (b.kind == "mistake") {
      n++;
      EXPECT_TRUE(made.count(b.name)) << "the test makes no mistake " << b.name;
    }
  EXPECT_EQ(n, 5u) << "the guide's five mistakes";
}

}  // namespace

}  // namespace first_kvapp_test
