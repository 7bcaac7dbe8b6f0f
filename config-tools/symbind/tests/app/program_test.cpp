// Tests of the program symbind as a process: a command line it cannot use (message 15, exit code
// 1), a second start while one runs (it ends and the first comes to the front; an entry of a dead
// process is ignored), a terminal smaller than the main dialog (its message, exit code 1), a Kvapp
// without the driver's configuration (its message, then exit code 1), and a session under tmux
// driven as a user would: the station type, table, port and station chosen, symbols added and
// validated, about, help, consistency, directory, closing with F3, and what it leaves.
#include <sys/wait.h>
#include <unistd.h>


#include "kvui_tmux.h"
#include "main_fixture.h"

namespace program_test {

using namespace symt;
using namespace kvuitmux;

namespace {

const std::string kSymbind = KV_BIN_DIR "/symbind";

struct SymbindProgram : MainFx {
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
  EXPECT_NE(p.output().find("usage: symbind [-A]KVAPP_DIRECTORY"), std::string::npos) << p.output();
  // No strings at all: the loader says which file it looked for, the plain box, and the program
  // ends with 1.
  auto e = env();
  e["KVHOME"] = "";
  kvkit::Program q;
  ASSERT_TRUE(q.start({kSymbind, "/plants/app"}, e));
  EXPECT_EQ(q.wait_exit(20000), 1);
  EXPECT_NE(q.output().find("Cannot load any string from the resources."), std::string::npos) << q.output();
  EXPECT_NE(q.output().find("symbind.txt not found: KVHOME is not set"), std::string::npos) << q.output();
  // Asked for the usage: shown, exit 0.
  kvkit::Program h;
  ASSERT_TRUE(h.start({kSymbind, "--help"}, env()));
  EXPECT_EQ(h.wait_exit(20000), 0);
  EXPECT_NE(h.output().find("usage: symbind [-A]KVAPP_DIRECTORY"), std::string::npos) << h.output();
}

TEST_F(SymbindProgram, ASecondStartBringsTheFirstToTheFrontAndEnds) {
  int before = kvui_front_requests();
  int w = kvui_winlist_add("Symbol databases linker - /plants/app");
  ASSERT_GT(w, 0);
  kvkit::Program p;
  ASSERT_TRUE(p.start({kSymbind}, env()));  // no command line: it would fail, but ends first
  EXPECT_EQ(p.wait_exit(20000), 0);
  EXPECT_EQ(p.output(), "Symbind already runs (Symbol databases linker - /plants/app); its window has been brought to "
                        "the front.\n");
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

// The Kvapp of the terminal runs: Modbus ports 1 and 2 with the stations that have symbols.
std::string tmux_config() {
  std::string ports = kMainPorts;
  for (const char* gone : {"    row MBUSSTA COMMENT=plc3 LOGSTA=3\n", "    row MBUSSTA COMMENT=plc_toolong LOGSTA=4\n"})
    ports.erase(ports.find(gone), std::strlen(gone));
  return main_config() + ports;
}

TEST_F(SymbindProgram, ATerminalSmallerThanTheDialogIsRefusedWithExitCode1) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  load(tmux_config());
  Tmux t("symsmall");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' KVPATH= " + kSymbind + " -A" + kvapp.path +
                    "; echo \"exit=$?\"; read x";
  ASSERT_EQ(t.start(cmd, 119, 40), 0);
  ASSERT_TRUE(t.shows("exit=1")) << t.screen();
  std::string screen = t.screen();
  EXPECT_NE(screen.find("Symbind needs a terminal of at least 120 columns and 36 lines; this one has 119 columns and 40"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("Symbol databases linker"), std::string::npos) << screen;
}

TEST_F(SymbindProgram, AKvappWithoutTheDriverEndsAfterItsMessageWithExitCode1) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  load("tag LEVEL domain=SHARED type=ANALOG\n");  // no driver AC
  Tmux t("symfatal");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' KVPATH= " + kSymbind + " -A" + kvapp.path +
                    "; echo \"exit=$?\"; read x";
  ASSERT_EQ(t.start(cmd, 120, 36), 0);
  ASSERT_TRUE(t.shows("Cannot open the configuration")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.shows("exit=1")) << t.screen();
}

// A WERN section file with a syntax error: the parser's message goes to the error file only, the
// box stands over an intact screen, and after it the screen is the one before, line by line.
TEST_F(SymbindProgram, ASyntaxErrorInASymbolFileLeavesTheScreenIntact) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  load(tmux_config());
  write_file(syms.path + "/plc2.txt", "VAR\nPump AT %QX5 : BOOL;\nBad AT %QX6 BOOL;\nEND_VAR\n");
  Tmux t("symsyntax");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' KVPATH= " + kSymbind + " -A" + kvapp.path;
  ASSERT_EQ(t.start(cmd, 120, 36), 0);
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();
  // To the station combo (from the type combo: the table, then the port, then the station).
  for (int i = 0; i < 11; i++) t.keys({"Tab"});
  ASSERT_TRUE(t.shows("1 / 4")) << t.screen();
  std::vector<std::string> before = t.lines();
  t.keys({"Down"});
  ASSERT_TRUE(t.shows("Some errors have been detected")) << t.screen();
  ASSERT_TRUE(t.shows("See error file plc2.LOG")) << t.screen();
  std::string boxed = t.screen();
  EXPECT_EQ(boxed.find("Syntax error"), std::string::npos) << boxed;
  // The box waits for the user: no wait mark over its caption.
  EXPECT_EQ(boxed.find(" wait "), std::string::npos) << boxed;
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("Some errors")) << t.screen();
  ASSERT_TRUE(t.shows("%QX5")) << t.screen();
  t.keys({"Up"});
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();
  EXPECT_TRUE(wait_until([&] { return t.lines() == before; }, 5000)) << t.screen();
  EXPECT_EQ(t.lines(), before);
  std::string log = kvkit::slurp(syms.path + "/plc2.LOG");
  EXPECT_NE(log.find("3: Syntax error\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Line 3 : Bad AT %QX6 BOOL;"), std::string::npos) << log;
  t.keys({"F3"});
  ASSERT_TRUE(t.ended()) << t.screen();
}

// Both lists are wider than their boxes: Right and Left scroll them, Ctrl with them to their
// edges, and the frame tells the first column shown; the row's description, the symbol's comment
// and, in Symbol order, the whole address come into view.
TEST_F(SymbindProgram, TheListsScrollSidewaysToEveryColumn) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  load(tmux_config());
  Tmux t("symscroll");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' KVPATH= " + kSymbind + " -A" + kvapp.path;
  ASSERT_EQ(t.start(cmd, 120, 36), 0);
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();
  EXPECT_EQ(t.screen().find("old one"), std::string::npos);
  EXPECT_EQ(t.screen().find("first motor"), std::string::npos);
  // The rows: the description at column 73, the line to column 88, 36 past the box.
  EXPECT_TRUE(t.shows(" col 1 > ")) << t.screen();
  for (int i = 0; i < 5; i++) t.keys({"Tab"});
  t.keys({"C-Right"});
  ASSERT_TRUE(t.shows(">                                     old one        ")) << t.screen();
  EXPECT_NE(t.screen().find(" < col 37 "), std::string::npos) << t.screen();
  t.keys({"C-Left"});
  ASSERT_TRUE(t.gone("old one")) << t.screen();
  ASSERT_TRUE(t.shows("7 (COIL)               OLD")) << t.screen();
  // The symbols, four columns a step: the comment of Motor at column 73.
  for (int i = 0; i < 8; i++) t.keys({"Tab"});
  for (int i = 0; i < 8; i++) t.keys({"Right"});
  ASSERT_TRUE(t.shows(">                                         first motor")) << t.screen();
  EXPECT_NE(t.screen().find(" < col 33 > "), std::string::npos) << t.screen();
  t.keys({"Left"});
  ASSERT_TRUE(t.shows(" < col 29 > ")) << t.screen();
  // In Symbol order the address starts at column 50: two characters in the box, all of it
  // scrolled.
  t.keys({"M-y"});
  ASSERT_TRUE(t.shows("Motor                                             00\xe2\x94\x82")) << t.screen();
  for (int i = 0; i < 12; i++) t.keys({"Tab"});  // from the radio back to the symbols
  t.keys({"C-Right"});
  ASSERT_TRUE(t.shows("000001                 first motor")) << t.screen();
  // F1: the help's lines as the help file has them, none wrapped (the first screenful).
  t.keys({"F1"});
  ASSERT_TRUE(t.shows("Symbind links the symbols")) << t.screen();
  std::istringstream help(kvkit::slurp(KV_SOURCE_DIR "/kvhome/res/en/symbind.hlp"));
  std::string shown = t.screen();
  int n = 0;
  for (std::string line; n < 18 && std::getline(help, line); n++)
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("Symbind links")) << t.screen();
  t.keys({"F3"});
  ASSERT_TRUE(t.ended()) << t.screen();
}

TEST_F(SymbindProgram, UnderTmuxAsAUserWouldDriveIt) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  load(tmux_config());
  app.WriteProfileInt("Current_Type", "Type", 0);  // the user picks the Modbus type
  kvkit::TempDir cwd{"symc"};
  write_file(syms.path + "/plc/station1.scy", "");
  Tmux t("symbind");
  std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' KVREGISTRY='" + reg.path +
                    "' XDG_RUNTIME_DIR='" + run.path + "' SYMAUDIT_OUT='" + audit_out + "' KVPATH= " + kSymbind +
                    " -A" + kvapp.path;
  ASSERT_EQ(t.start(cmd, 120, 36, cwd.path), 0);
  ASSERT_TRUE(t.shows("Symbol databases linker - " + kvapp.path)) << t.screen();
  // The first load, on the Pelk type of the profile: its table, and no port.
  ASSERT_TRUE(t.shows("No logical port has been declared")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("No logical port")) << t.screen();
  EXPECT_TRUE(t.shows("P1")) << t.screen();

  // A second start ends at once and leaves the first running.
  kvkit::Program second;
  ASSERT_TRUE(second.start({kSymbind, "-A/elsewhere"}, env()));
  EXPECT_EQ(second.wait_exit(20000), 0);
  EXPECT_NE(second.output().find("Symbind already runs (Symbol databases linker - " + kvapp.path + ")"), std::string::npos)
      << second.output();
  EXPECT_TRUE(t.shows("Symbol databases linker - " + kvapp.path)) << t.screen();

  // The Modbus type: its table T1 with the row OLD, port 1, station plc1 and its symbols.
  t.keys({"o"});
  ASSERT_TRUE(t.shows("ORLIN/ Modbus")) << t.screen();
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();
  std::string s = t.screen();
  EXPECT_NE(s.find("OLD"), std::string::npos) << s;
  EXPECT_NE(s.find(syms.path), std::string::npos) << s;
  EXPECT_NE(s.find("1 / 1"), std::string::npos) << s;  // the row counter
  EXPECT_NE(s.find("1 / 4"), std::string::npos) << s;  // the symbol counter

  // The table: T2 has no row, back to T1.
  t.keys({"Tab", "Tab", "Tab", "Down"});
  ASSERT_TRUE(t.gone("OLD")) << t.screen();
  t.keys({"Up"});
  ASSERT_TRUE(t.shows("OLD")) << t.screen();

  // The port: port 2 has station plc2 only; back on port 1 the station plc2 stays chosen.
  t.keys({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Down"});
  ASSERT_TRUE(t.shows("000005                 Pump")) << t.screen();
  t.keys({"Up"});
  ASSERT_TRUE(t.shows("Logical Port :  [1 ")) << t.screen();
  EXPECT_TRUE(t.shows("Station : [plc2 ")) << t.screen();
  // The station: plc1, plc2 and plc1 again.
  t.keys({"Tab", "Up"});
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();
  t.keys({"Down"});
  ASSERT_TRUE(t.shows("000005                 Pump")) << t.screen();
  t.keys({"Up"});
  ASSERT_TRUE(t.shows("000001                 Motor")) << t.screen();

  // Two symbols selected and added.
  t.keys({"Tab", "Tab", "S-Down"});
  ASSERT_TRUE(t.shows("2 / 4")) << t.screen();
  t.keys({"M-a"});
  ASSERT_TRUE(t.shows("2 new elements have been created.")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("new elements")) << t.screen();
  s = t.screen();
  EXPECT_NE(s.find("PLC1__Motor"), std::string::npos) << s;
  EXPECT_NE(s.find("PLC1__A"), std::string::npos) << s;
  EXPECT_NE(s.find("2 / 3"), std::string::npos) << s;
  // The list has room for all three: the row before the new ones stays in sight.
  EXPECT_NE(s.find("OLD"), std::string::npos) << s;

  // Validate, Yes.
  t.keys({"M-v"});
  ASSERT_TRUE(t.shows("Do you want to validate the operations")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("Do you want")) << t.screen();
  ASSERT_TRUE(t.shows("1 / 3")) << t.screen();

  // The system menu and the about box; help.
  t.keys({"M-Space"});
  ASSERT_TRUE(t.shows("About ...")) << t.screen();
  t.keys({"Down", "Enter"});
  ASSERT_TRUE(t.shows("NORVISK Symbol Databases Linker")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("NORVISK Symbol")) << t.screen();
  t.keys({"F1"});
  ASSERT_TRUE(t.shows("Symbind links the symbols")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("Symbind links")) << t.screen();

  // The consistency check over all tables.
  t.keys({"M-o"});
  ASSERT_TRUE(t.shows("Do you want to check the consistency for")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(wait_until([&] { return audit_args().size() == 4; })) << t.screen();
  EXPECT_EQ(audit_args(), (V{"3", syms.path, kvapp.path, "2"}));  // all tables of type 2
  ASSERT_TRUE(t.gone("Do you want")) << t.screen();

  // The directory chooser starts in the type's directory; into its plc, OK: no station has its
  // symbols there.
  t.keys({"M-i"});
  ASSERT_TRUE(t.shows("Choice of the symbol databases directory")) << t.screen();
  t.keys({"M-d", "End", "Enter"});
  ASSERT_TRUE(t.shows("station1.scy")) << t.screen();
  t.keys({"M-o"});
  ASSERT_TRUE(t.shows("Symbol data base of station plc1 not installed")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.shows("Symbol data base of station plc2 not installed")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.gone("not installed")) << t.screen();
  ASSERT_TRUE(t.shows(syms.path + "/plc")) << t.screen();
  EXPECT_TRUE(t.gone("000001                 Motor")) << t.screen();

  // F3 closes; the configuration holds the rows and their SHARED tags, the profile the type.
  t.keys({"F3"});
  ASSERT_TRUE(t.ended()) << t.screen();
  EXPECT_EQ(dump_rows_and_tags(),
            (V{"    row MBUS_INFO DOMAIN=SHARED SEQ=1 TAG=OLD STATION=1 ADDRESS=7 DATATYPE=COIL",
               "    row MBUS_INFO DOMAIN=SHARED SEQ=2 TAG=PLC1__Motor STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=COIL",
               "    row MBUS_INFO DOMAIN=SHARED SEQ=3 TAG=PLC1__A STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=HREG",
               "tag OLD domain=SHARED type=DIGITAL description=\"old one\"",
               "tag PLC1__A domain=SHARED type=ANALOG",
               "tag PLC1__Motor domain=SHARED type=DIGITAL description=\"first motor\""}));
  EXPECT_EQ(app.GetProfileInt("Current_Type", "Type", -1), 2u);
  EXPECT_EQ(app.GetProfileString("Path", "2", ""), syms.path + "/plc");
}

}  // namespace

}  // namespace program_test
