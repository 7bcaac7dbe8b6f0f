// Test of the terminal front end as a user meets it: a dialog program in a tmux session of fixed
// size, keys with Shift and Ctrl as the terminal sends them, typed text of the code page, the
// program's accelerators, Enter for the default button.
#include "kvui_fixture.h"
#include "kvui_tmux.h"

namespace terminal_test {

using namespace kvuit;
using namespace kvuitmux;

namespace {

const char* kProbe = R"(dialog 10 "Probe" 70 16
  static -1 "&Name :" 1 1 8 1
  edit 100 "" 10 1 20 1
  list 140 "" 1 3 30 8 extsel
  button 1 "&OK" 40 3 10 1 default
  button 2 "&Cancel" 40 5 10 1
  static 200 "" 1 12 68 2 noprefix
end
accel 10
  key ctrl+delete 304
  key f3 306
end
)";

struct KvuiTerminal : Fixture {
  // The probe in a session of 90 x 24, its dialog up.
  void start_probe(Tmux& t) {
    templates(kProbe);
    std::string cmd = "env TERM=tmux-256color LANG=C.UTF-8 KVHOME='" + home.path + "' XDG_RUNTIME_DIR='" + run.path +
                      "' KVPATH= " KV_TEST_BIN_DIR "/kvui_probe";
    ASSERT_EQ(t.start(cmd, 90, 24), 0);
    ASSERT_TRUE(t.shows("Probe")) << t.screen();
    ASSERT_TRUE(t.shows("focus=100 ")) << t.screen();
  }
};

TEST_F(KvuiTerminal, KeysOfARealTerminalReachTheDialog) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("kvui");
  start_probe(t);
  if (HasFatalFailure()) return;
  struct Step {
    std::vector<std::string> keys;  // "=text" types the text
    const char* shows;
  } steps[] = {
      {{"=a\xc3\xa9"}, "edit=61e9 "},  // é is kept as its code-page byte
      {{"BSpace"}, "edit=61 "},
      {{"Tab"}, "focus=140 "},
      {{"Down"}, "sel=1, caret=1 "},
      {{"S-Down"}, "sel=1,2, caret=2 "},
      {{"C-Down", "C-Down"}, "sel=1,2, caret=4 "},
      {{"C-Space"}, "sel=1,2,4, caret=4 "},
      {{"End"}, "sel=5, caret=5 "},
      {{"S-Home"}, "sel=0,1,2,3,4,5, caret=0 "},
      {{"BTab"}, "focus=100 "},
      {{"C-DC"}, "cmd=304 "},
      {{"F3"}, "cmd=306 "},
  };
  for (const Step& s : steps) {
    for (const std::string& k : s.keys) {
      if (k[0] == '=') t.text(k.substr(1));
      else t.keys({k});
    }
    ASSERT_TRUE(t.shows(s.shows)) << s.keys.back() << "\n" << t.screen();
  }
  EXPECT_TRUE(t.shows("charlie"));
  t.keys({"Enter"});  // the default button, OK
  EXPECT_TRUE(t.ended()) << t.screen();
}

// Something else that writes to the terminal (a program the dialog ran, a message of a library)
// leaves its text over the dialogs until Ctrl+L draws the whole screen again from them.
TEST_F(KvuiTerminal, CtrlLDrawsTheWholeScreenAgain) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("kvuil");
  start_probe(t);
  if (HasFatalFailure()) return;
  std::vector<std::string> before = t.lines();
  std::string tty = t.flag("#{pane_tty}");
  tty.erase(tty.find_last_not_of("\n") + 1);
  {
    std::ofstream out(tty);
    out << "\x1b[6;12Hwritten over the dialog\n";
  }
  ASSERT_TRUE(t.shows("written over the dialog")) << t.screen();
  t.keys({"C-l"});
  ASSERT_TRUE(t.gone("written over the dialog")) << t.screen();
  EXPECT_EQ(t.lines(), before);
  t.keys({"Escape"});
  EXPECT_TRUE(t.ended()) << t.screen();
}

}  // namespace

}  // namespace terminal_test
