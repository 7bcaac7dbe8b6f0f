// The data task's set-up of its applications as Qualtrend runs it: no spcapp and nothing to
// convert, two definitions of one name, an application whose disable tag cannot be read, a stop
// request while the applications load; the shut-down disables what is enabled and frees
// everything (a sanitizer report in the task's output fails the test).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "spckit_app.h"
#include "spckit_ipc.h"

namespace app_setup_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

AppCfg app(const std::string& name, const std::string& subg, uint32_t disable, uint32_t state) {
  return bore_app(name, "PLANT", subg, "P1", disable, state);
}

PlanCfg plan() {
  PlanCfg p = plan_def("P1");
  p.items = {item(DORC_DIMN, "BORE", 5)};
  p.calcs = {pcalc(CALC_XBARR, "BORE")};
  return p;
}

using AppSetup = DbPlantTest;

}  // namespace

// Without spcapp and without conversion triggers the data task has nothing to do and cannot say
// so as success: 1004 at severity 1, exit code 1.
TEST(AppSetupNoDb, NoSpcappAndNoConversionTriggersStopTheTask) {
  Plant p;
  ASSERT_TRUE(p.ok());
  std::filesystem::remove(p.dir() + "/d1/ct/spcapp.ct");
  Task t(p, {"-TDATA"});
  EXPECT_EQ(t.wait_exit(30000), 1) << t.output();
  EXPECT_TRUE(has(p.trace("sd"), "FATAL:\t\tCannot open the application configuration spcapp")) << p.trace("sd");
}

// The second definition of a name (in another case) is not loaded; an application whose disable
// tag cannot be read is enabled, one whose tag reads YES is not; the shut-down disables the
// enabled one and releases its session.
TEST_P(AppSetup, DuplicateNamesAndAnUnreadableDisableTag) {
  p().write_spc(spcplan({plan()}), "spcplan");
  p().write_spc(spcapp({app("LINE1", "S1", NOTAG, tag(T_ANA, 0)), app("line1", "S2", NOTAG, tag(T_ANA, 1)),
                        app("LINE2", "S3", tag(T_MSG, 2), tag(T_ANA, 2))}),
                "spcapp", "D1");
  ASSERT_EQ(p().write_text(tag(T_MSG, 2), "YES"), 0);
  ASSERT_EQ(p().write_int(tag(T_ANA, 1), 7), 0);
  Task t(p(), {"-TDATA", "-L5"});
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(tag(T_ANA, 0)) == 1; }, 60000, 20)) << p().trace("sd");
  EXPECT_EQ(p().read_int(tag(T_ANA, 1)), 7);  // never loaded: its state tag untouched
  EXPECT_EQ(p().read_int(tag(T_ANA, 2)), 0);
  db_->signal_stop("spcdata");
  EXPECT_EQ(t.wait_exit(60000), 0) << t.output();
  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "SYST:\t\tApplication line1 is defined twice: the second definition is not loaded")) << tr;
  EXPECT_EQ(count(tr, "Application LINE1 enabled"), 1) << tr;
  EXPECT_FALSE(has(tr, "Application LINE2 enabled")) << tr;
  EXPECT_TRUE(has(tr, "Application LINE1 disabled")) << tr;
  EXPECT_TRUE(has(tr, "Database session SPCDB released")) << tr;
}

// A stop request while the first application loads (its plan file is a pipe that the test
// writes only after asking the task to stop): loading ends before the second definition, nothing
// is enabled, the run loop ends at once and the shut-down frees the one loaded.
TEST_P(AppSetup, AStopRequestWhileApplicationsLoad) {
  p().write_spc(spcapp({app("FIRST", "S1", NOTAG, tag(T_ANA, 0)), app("SECOND", "S2", NOTAG, tag(T_ANA, 1))}), "spcapp",
                "D1");
  const std::string pipe = p().dir() + "/ct/spcplan.ct";
  std::filesystem::create_directories(p().dir() + "/ct");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(p().write_int(tag(T_ANA, 1), 7), 0);
  Task t(p(), {"-TDATA", "-L5"});
  ASSERT_TRUE(kvkit::eventually([&] { return has(p().trace("sd"), "Loading plan P1"); }, 60000, 20)) << t.output();
  db_->signal_stop("spcdata");
  int fd = -1;
  ASSERT_TRUE(kvkit::eventually([&] { return (fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000, 20));
  EXPECT_EQ(write(fd, "not a configuration file", 24), 24);
  close(fd);
  EXPECT_EQ(t.wait_exit(60000), 0) << t.output();
  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "Plan P1: No Cfg")) << tr;
  EXPECT_EQ(count(tr, "Application FIRST loaded"), 2) << tr;
  EXPECT_FALSE(has(tr, "Application SECOND loaded")) << tr;
  EXPECT_FALSE(has(tr, "Enabling application")) << tr;
  EXPECT_EQ(p().read_int(tag(T_ANA, 0)), -1);
  EXPECT_EQ(p().read_int(tag(T_ANA, 1)), 7);
}

INSTANTIATE_TEST_SUITE_P(Backends, AppSetup, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

// The shut-down leaves the historian's request mailbox (an application's database mailbox) as
// it is: a request another task left there is still waiting for the historian afterwards.
TEST(AppSetupNoDb, TheShutDownLeavesTheHistoriansRequestsWaiting) {
  DbPlant db(SQLITE);  // no historian runs: the request stays in its mailbox
  Plant& p = db.plant();
  ASSERT_TRUE(p.ok());
  p.write_spc(spcplan({plan()}), "spcplan");
  p.write_spc(spcapp({app("LINE1", "S1", tag(T_MSG, 0), tag(T_ANA, 0))}), "spcapp", "D1");
  ASSERT_EQ(p.write_text(tag(T_MSG, 0), "YES"), 0);
  ASSERT_EQ(p.write_int(tag(T_ANA, 0), 9), 0);  // until the task has loaded the application
  ASSERT_EQ(put_msg(p, p.peer(), HIST_MBX, 77, 1, 2, tag(T_MBX, 7)), 0);
  Task t(p, {"-TDATA", "-L5"});
  ASSERT_TRUE(kvkit::eventually([&] { return p.read_int(tag(T_ANA, 0)) == 0; }, 60000, 20)) << p.trace("sd");
  db.signal_stop("spcdata");
  EXPECT_EQ(t.wait_exit(60000), 0) << t.output();
  RawMsg m;
  ASSERT_TRUE(take_msg(p, HIST_MBX, &m, 5000));
  EXPECT_EQ(m.type, 77);
}

}  // namespace app_setup_test
