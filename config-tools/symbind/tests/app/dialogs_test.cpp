// Tests of Symbind's small dialogs through the headless driver (delete, consistency with the
// Symaudit stand-in, about, the directory chooser), and of run_and_wait and find_window_by_title.
#include "app_fixture.h"
#include "sym_dialogs.h"
#include "sym_process.h"
#include "sym_reader.h"

namespace dialogs_test {

using namespace symt;

namespace {

using SymbindDialogs = AppFixture;

// Each case queues a step and its keys before DoModal, because the headless driver plays the queue
// only while the dialog runs. The results are 1 for Yes, 5 for No, 4 for All and 2 for Cancel;
// Enter alone gives 1, Escape and Alt+F4 count as Cancel, and one Tab moves from Yes to No.
TEST_F(SymbindDialogs, TheDeleteDialogAsksAboutTheRowAndAnswersWithItsButton) {
  // The question is built from this global, so it must be filled before the dialog is shown.
  std::strcpy(g_delete_caption, "PLC1__Motor / 40001");
  struct Case {
    std::vector<std::string> keys;
    int result;
  } cases[] = {{{"alt+y"}, 1}, {{"alt+n"}, 5}, {{"alt+a"}, 4}, {{"alt+c"}, 2}, {{"enter"}, 1},
               {{"escape"}, 2}, {{"alt+f4"}, 2}, {{"tab", "enter"}, 5}};
  for (const Case& c : cases) {
    CDeleteDlg d;
    std::string question;
    ui.step([&](CDialog* dd) { question = dd->GetDlgItemText(351); });
    ui.keys(c.keys);
    EXPECT_EQ(d.DoModal(), c.result) << c.keys.back();
    EXPECT_EQ(question, "Delete element PLC1__Motor / 40001 ?");
    EXPECT_EQ(d.GetWindowText(), "Delete");
  }
  EXPECT_FALSE(ui.ran_out);
}

TEST_F(SymbindDialogs, TheAboutBoxShowsTheProductAndEndsWithOk) {
  CAboutDlg d;
  std::string text;
  // The loop has no break, so with several static controls the text of the last one is kept.
  ui.step([&](CDialog* dd) {
    for (const auto& c : dd->controls())
      if (c->kind == KVUI_STATIC) text = c->text;
  });
  ui.key("enter");
  EXPECT_EQ(d.DoModal(), IDOK);
  EXPECT_EQ(d.GetWindowText(), "About \"Symbol Databases Linker\"");
  EXPECT_EQ(text, "NORVISK Symbol Databases Linker");
}

// The recorded list starts with the argument count, followed by the symbol directory of the
// current type, the Kvapp directory, the type number and, for a single table, its name. The blanks
// in the values show that each one arrives as one argument.
TEST_F(SymbindDialogs, ConsistencyPassesThreeOrFourArgumentsToSymauditExactly) {
  g_profile.current = 2;
  std::strcpy(g_profile.types[2].symbol_dir, "/symbols/orlin line a");
  std::strcpy(g_ctx.kvapp, "/plants/line-a/my app");
  std::strcpy(g_ctx.table, "MB TABLE");
  struct Case {
    std::vector<std::string> keys;  // before OK
    std::vector<std::string> args;
  } cases[] = {
      {{}, {"3", "/symbols/orlin line a", "/plants/line-a/my app", "2"}},  // all tables by default
      {{"up", "up"}, {"3", "/symbols/orlin line a", "/plants/line-a/my app", "2"}},
      {{"up"}, {"4", "/symbols/orlin line a", "/plants/line-a/my app", "2", "MB TABLE"}},
      {{"alt+t"}, {"3", "/symbols/orlin line a", "/plants/line-a/my app", "2"}},  // no letter marked
  };
  // Radio button 102 (all tables) is the default. One Up moves to 101, the selected table, and
  // adds its name as a fourth argument; a second Up wraps round to 102, which gives three
  // arguments again.
  for (const Case& c : cases) {
    // Without this, a round in which the checker did not run would read the record of the round
    // before.
    std::filesystem::remove(audit_out);
    CConsistencyDlg d;
    int checked = 0;
    // Queued ahead of the keys, so it sees the default choice and not the one made by the case.
    ui.step([&](CDialog* dd) { checked = dd->GetCheckedRadioButton(101, 102); });
    ui.keys(c.keys);
    ui.click(IDOK);
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_EQ(checked, 102);
    EXPECT_EQ(audit_args(), c.args);
  }
  // The selected table with no table chosen: the empty name is the fourth argument.
  g_ctx.table[0] = '\0';
  CConsistencyDlg d;
  ui.step([](CDialog* dd) { dd->Click(101); });
  ui.click(IDOK);
  EXPECT_EQ(d.DoModal(), IDOK);
  // An empty table name is still passed as an argument of its own: the count stays 4 and the last
  // value is empty.
  EXPECT_EQ(audit_args(), (std::vector<std::string>{"4", "/symbols/orlin line a", "/plants/line-a/my app", "2", ""}));
  EXPECT_TRUE(ui.boxes.empty());
  // Cancel runs nothing.
  std::filesystem::remove(audit_out);
  CConsistencyDlg cancel;
  ui.key("escape");
  EXPECT_EQ(cancel.DoModal(), IDCANCEL);
  EXPECT_FALSE(std::filesystem::exists(audit_out));
}

TEST_F(SymbindDialogs, ConsistencyWithoutKvhomeOrWithoutSymauditShowsItsMessageAndEndsWithOk) {
  // The program has read its resources when it started; KVHOME is gone when the check runs.
  ASSERT_NE(kvui_tmpl_dialog("symbind", 5001), nullptr);
  sym_res_string(121);
  {
    // KVHOME is emptied for this block only; the rounds below need it again to arrive at the path
    // of the checker.
    Env no_home("KVHOME", "");
    CConsistencyDlg d;
    ui.key("enter");
    EXPECT_EQ(d.DoModal(), IDOK);
  }
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, "The environnement variable KVHOME is not defined.");
  EXPECT_EQ(ui.boxes[0].caption, "Symbol databases linker - Error");
  // A checker that cannot start: missing, then not executable.
  for (int round = 0; round < 2; round++) {
    std::string prog = home.path + "/bin/SymAudit.EXE";
    // Round 0 has no file at all. Round 1 has one with mode 0644, which is found but cannot be
    // executed.
    if (round == 0) std::filesystem::remove(prog);
    else write_file(prog, "not a program"), chmod(prog.c_str(), 0644);
    CConsistencyDlg d;
    ui.key("enter");
    EXPECT_EQ(d.DoModal(), IDOK);
    // The boxes add up over the test: the KVHOME message is the first, so round 0 expects 2 and
    // round 1 expects 3.
    ASSERT_EQ(ui.boxes.size(), size_t(2 + round));
    // A missing file is named with the spelling the program asks for, an existing one with its
    // spelling on disk, since the lookup ignores case.
    std::string want_path = round == 0 ? home.path + "/bin/Symaudit.exe" : prog;
    EXPECT_EQ(ui.boxes.back().text, "Cannot run the file " + want_path +
                                        ". Please check this file is on the BIN directory of Norvisk.");
  }
  EXPECT_STREQ(g_ctx.arg1, "");
}

TEST_F(SymbindDialogs, TheDirectoryChooserGivesTheDirectoryTheRootAsSlashAndRefusesTooLongOnes) {
  kvkit::TempDir tree{"symd"};
  write_file(tree.path + "/plc/station1.scy", "");
  write_file(tree.path + "/plc/station2.SCZ", "");
  write_file(tree.path + "/plc/notes.txt", "");
  // A slash and 120 letters add 121 characters, so the path reaches the refused length of 128 once
  // the temporary directory's own path has 7.
  std::string deep = tree.path + "/" + std::string(120, 'l');
  std::filesystem::create_directories(deep);
  // Opens a line of the directory list by name. The entries are indented, so leading blanks are
  // skipped before comparing, and the focus goes to the list so that Enter opens the directory
  // instead of pressing OK.
  auto enter_line = [&](const std::string& name) {
    ui.step([name](CDialog* d) {
      KVUI_CTRL* dirs = d->control(1121);
      for (size_t i = 0; i < dirs->items.size(); i++)
        if (dirs->items[i].substr(dirs->items[i].find_first_not_of(' ')) == name) d->UserSelect(1121, int(i));
      d->GotoDlgCtrl(d->GetDlgItem(1121));
    });
    ui.key("enter");
  };
  char out[128];
  // Into plc: the file list shows the type's symbol files, none can be picked.
  std::vector<std::string> files;
  enter_line("plc");
  ui.step([&](CDialog* d) {
    files = d->control(1120)->items;
    EXPECT_FALSE(d->control(1136)->enabled);
    EXPECT_FALSE(d->control(1152)->visible);
    EXPECT_EQ(d->GetWindowText(), "Choice of the symbol databases directory");
  });
  // Tries to pick the second file; the next step shows that the selection did not take.
  ui.select(1120, 1);
  ui.step([](CDialog* d) { EXPECT_TRUE(d->control(1120)->sel[1] == 0); });
  ui.click(IDOK);
  ASSERT_EQ(dir_choose(0, tree.path.c_str(), out, sizeof out), IDOK);
  EXPECT_EQ(std::string(out), tree.path + "/plc");
  // Type 0 filters by extension without regard to case: .scy and .SCZ are listed, notes.txt is
  // not.
  EXPECT_EQ(files, (std::vector<std::string>{"station1.scy", "station2.SCZ"}));
  // Type 2 shows every file.
  ui.step([&](CDialog* d) { files = d->control(1120)->items; });
  ui.click(IDOK);
  ASSERT_EQ(dir_choose(2, (tree.path + "/plc").c_str(), out, sizeof out), IDOK);
  EXPECT_EQ(files.size(), 3u);
  // The root.
  ui.select(1121, 0);
  ui.notify(1121, LBN_DBLCLK);
  ui.click(IDOK);
  ASSERT_EQ(dir_choose(1, tree.path.c_str(), out, sizeof out), IDOK);
  EXPECT_STREQ(out, "/");
  // A directory of 128 characters or more does not fit the profile: refused with a box.
  ui.click(IDOK);
  // OK was pressed, yet the caller gets IDCANCEL, so a refused directory looks like a cancelled
  // choice.
  EXPECT_EQ(dir_choose(1, deep.c_str(), out, sizeof out), IDCANCEL);
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_NE(ui.boxes[0].text.find(deep), std::string::npos);
  EXPECT_NE(ui.boxes[0].text.find("127"), std::string::npos);
  // Cancel.
  ui.key("escape");
  EXPECT_EQ(dir_choose(1, tree.path.c_str(), out, sizeof out), IDCANCEL);
  EXPECT_FALSE(ui.ran_out);

  // The offset is where the file name starts. The slash before it is dropped, except for the root:
  // "/a/junk" with 3 gives "/a", while "/junk" with 1 keeps "/".
  struct Cut {
    const char* path;
    size_t offset;
    const char* dir;
  } cuts[] = {{"/junk", 1, "/"}, {"/a/junk", 3, "/a"}, {"/a/b c/junk", 7, "/a/b c"}};
  for (const Cut& c : cuts) {
    EXPECT_EQ(parcours_result(c.path, c.offset, out, sizeof out), 0);
    EXPECT_STREQ(out, c.dir);
  }
  // The directory is a slash and 127 letters, 128 characters; with its terminator it needs 129
  // bytes and the buffer has 128.
  EXPECT_EQ(parcours_result("/" + std::string(127, 'x') + "/junk", 129, out, sizeof out), -1);
}

TEST(SymbindProcesses, RunAndWaitPassesTheArgumentVectorAsItIs) {
  kvkit::TempDir dir{"symp"};
  std::string prog = dir.path + "/rec", out = dir.path + "/out";
  write_file(prog, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.out\"\nexit 3\n");
  chmod(prog.c_str(), 0755);
  const char* args[] = {"a b", "", "$(touch x)", "'quoted' \"too\""};
  // The script exits with 3 but the result is 1: it tells that the program was run, not its exit
  // status. A program that cannot be started gives 0.
  EXPECT_EQ(run_and_wait(prog.c_str(), 4, args), 1);
  EXPECT_EQ(kvkit::slurp(prog + ".out"), "4\na b\n\n$(touch x)\n'quoted' \"too\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/x"));
  EXPECT_EQ(run_and_wait((dir.path + "/missing").c_str(), 0, nullptr), 0);
  EXPECT_EQ(run_and_wait("", 0, nullptr), 0);
  // A name that differs only in case comes back as spelled on disk; a path with no match is joined
  // as given.
  EXPECT_EQ(case_blind_path(dir.path, {"REC"}), prog);
  EXPECT_EQ(case_blind_path(dir.path, {"nothing", "Here"}), dir.path + "/nothing/Here");
}

TEST(SymbindProcesses, FindWindowByTitleComparesFourCharactersWithoutCase) {
  kvkit::TempDir run{"symw"};
  Env e("XDG_RUNTIME_DIR", run.path);
  int a = kvui_winlist_add("Symbol databases linker - /plants/app");
  int b = kvui_winlist_add("Abc");
  int c = kvui_winlist_add("");
  KVUI_WINDOW w{};
  struct Case {
    const char* title;
    int found;
    const char* which;
  } cases[] = {{"SYMBOL DATABASES LINKER", 1, "Symbol databases linker - /plants/app"},
               {"symb", 1, "Symbol databases linker - /plants/app"},
               {"Syma", 0, ""},
               {"abc", 1, "Abc"},      // three characters: the end of the title counts too
               {"ab", 0, ""},
               {"Abcd", 0, ""},
               {"", 0, ""}};
  // "Syma" differs from "Symb" at the fourth character. "Abcd" fails against "Abc" because its
  // fourth character meets the end of the title. An empty title finds nothing, although a window
  // with an empty title is listed.
  for (const Case& k : cases) {
    // Cleared in each round, so that a title found earlier cannot pass for the result of a failed
    // search.
    w = KVUI_WINDOW{};
    EXPECT_EQ(find_window_by_title(k.title, &w), k.found) << k.title;
    EXPECT_EQ(w.title, k.which) << k.title;
  }
  kvui_winlist_remove(a);
  kvui_winlist_remove(b);
  kvui_winlist_remove(c);
  EXPECT_EQ(find_window_by_title("symb", &w), 0);
}

}  // namespace

}  // namespace dialogs_test
