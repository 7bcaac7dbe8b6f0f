// Tests of the program symbind as a process: a command line it cannot use (message 15, exit code
// 1), a second start while one runs (it ends and the first comes to the front; an entry of a dead
// process is ignored), and a session under tmux driven as a user would: system menu and about
// box, help, the directory chooser, the consistency check, closing with F3 and the profile it
// leaves in the registry.
#include <sys/wait.h>
#include <unistd.h>


#include "app_fixture.h"
#include "kvui_tmux.h"

using namespace symt;
using namespace kvuitmux;

namespace {

const std::string kSymbind = KV_BIN_DIR "/symbind";

struct SymbindProgram : AppFixture {
  std::map<std::string, std::string> env() {
    return {{"KVHOME", home.path}, {"KVREGISTRY", reg.path}, {"XDG_RUNTIME_DIR", run.path}, {"KVPATH", ""},
            {"SYMAUDIT_OUT", audit_out}};
  }
};

TEST_F(SymbindProgram, ACommandLineItCannotUseGivesMessage15AndExitCode1) {
  kvkit::Program p;
  ASSERT_TRUE(p.start({kSymbind}, env()));
  EXPECT_EQ(p.wait_exit(20000), 1);
  EXPECT_NE(p.output().find("Cannot run SYMBIND.EXE, number of arguments not valid."), std::string::npos) << p.output();
  // No strings at all: the plain box, and the program ends.
  auto e = env();
  e["KVHOME"] = "";
  kvkit::Program q;
  ASSERT_TRUE(q.start({kSymbind, "/plants/app"}, e));
  EXPECT_EQ(q.wait_exit(20000), 0);
  EXPECT_NE(q.output().find("Cannot load any string from the resources."), std::string::npos) << q.output();
}

TEST_F(SymbindProgram, ASecondStartBringsTheFirstToTheFrontAndEnds) {
  int before = kvui_front_requests();
  int w = kvui_winlist_add("Symbol databases linker - /plants/app");
  ASSERT_GT(w, 0);
  kvkit::Program p;
  ASSERT_TRUE(p.start({kSymbind}, env()));  // no command line: it would fail, but ends first
  EXPECT_EQ(p.wait_exit(20000), 0);
  EXPECT_EQ(p.output(), "");
  EXPECT_TRUE(wait_until([&] { return kvui_front_requests() > before; }));
  kvui_winlist_remove(w);
  // The entry of a process that has ended is ignored: the start goes on (to its message 15).
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  write_file(run.path + "/kvui/" + std::to_string(dead) + "-1", "1\nSymbol databases linker\n");
  kvkit::Program q;
  ASSERT_TRUE(q.start({kSymbind}, env()));
  EXPECT_EQ(q.wait_exit(20000), 1);
  EXPECT_NE(q.output().find("number of arguments not valid"), std::string::npos);
}

TEST_F(SymbindProgram, UnderTmuxAsAUserWouldDriveIt) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kvkit::TempDir kvapp{"symk"};
  kvkit::TempDir cwd{"symc"};
  write_file(cwd.path + "/plc/station1.scy", "");
  Tmux t("symbind");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' SYMAUDIT_OUT='" + audit_out + "' KVPATH= " + kSymbind +
                    " -A" + kvapp.path;
  ASSERT_EQ(t.start(cmd, 100, 32, cwd.path), 0);
  ASSERT_TRUE(t.shows("Symbol databases linker - " + kvapp.path)) << t.screen();
  EXPECT_TRUE(t.shows("Pelk S\xc3\xa9rie7")) << t.screen();

  // A second start: it ends, and the first redraws and rings the bell.
  EXPECT_EQ(t.flag("#{window_bell_flag}"), "0\n");
  kvkit::Program second;
  ASSERT_TRUE(second.start({kSymbind, "-A/elsewhere"}, env()));
  EXPECT_EQ(second.wait_exit(20000), 0);
  EXPECT_TRUE(wait_until([&] { return t.flag("#{window_bell_flag}") == "1\n"; })) << t.screen();
  EXPECT_TRUE(t.shows("Symbol databases linker - " + kvapp.path));

  // The system menu and the about box.
  t.keys({"M-Space"});
  ASSERT_TRUE(t.shows("About ...")) << t.screen();
  t.keys({"Down", "Enter"});
  ASSERT_TRUE(t.shows("NORVISK Symbol Databases Linker")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("NORVISK")) << t.screen();

  // Help.
  t.keys({"F1"});
  ASSERT_TRUE(t.shows("Symbind links the symbols")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("Symbind links")) << t.screen();

  // The directory chooser starts in the current directory; into plc, OK.
  t.keys({"M-i"});
  ASSERT_TRUE(t.shows("Choice of the symbol databases directory")) << t.screen();
  t.keys({"M-d", "End", "Enter"});
  ASSERT_TRUE(t.shows("station1.scy")) << t.screen();
  t.keys({"M-o"});
  ASSERT_TRUE(t.shows(cwd.path + "/plc")) << t.screen();

  // The consistency check over all tables.
  t.keys({"M-o"});
  ASSERT_TRUE(t.shows("Do you want to check the consistency for")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(audit_out); }));
  ASSERT_TRUE(wait_until([&] { return audit_args().size() == 4; }));
  EXPECT_EQ(audit_args(), (std::vector<std::string>{"3", cwd.path + "/plc", kvapp.path, "0"}));
  ASSERT_TRUE(t.gone("Do you want")) << t.screen();

  // F3 closes, and the profile holds the chosen directory.
  t.keys({"F3"});
  ASSERT_TRUE(t.ended()) << t.screen();
  app.SetRegistryKey("Halvorn Automation S.A.");
  EXPECT_EQ(app.GetProfileInt("Current_Type", "Type", -1), 0u);
  EXPECT_EQ(app.GetProfileString("Path", "0", "none"), cwd.path + "/plc");
}

}  // namespace
