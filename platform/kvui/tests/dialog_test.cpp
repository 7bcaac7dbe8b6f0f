// Tests of dialogs through the headless driver: templates, focus order, mnemonics, the default
// button, lists of extended selection, sorted combos, the item limit, edits and data exchange,
// message boxes, timers, accelerators, the system menu and help.
#include "kvui_boxes.h"
#include "kvui_fixture.h"

namespace dialog_test {

using namespace kvuit;

namespace {

// Tab order is the order of these lines, so moving a line changes the sequences the tests expect.
// Edit 101 (hidden) and edit 102 (disabled) are there to be skipped. The list is 8 rows high with
// its box and shows six items.
const char* kForm = R"(# the test module
dialog 10 "Form" 60 20
  static -1 "&Name :" 1 1 8 1
  edit 100 "" 10 1 20 1
  static -1 "Hidden" 1 2 8 1
  edit 101 "" 10 2 20 1 hidden
  edit 102 "" 10 3 20 1 disabled
  group -1 "Mode" 1 4 30 4
  radio 110 "&First" 2 5 10 1 group
  radio 111 "&Second" 2 6 10 1
  check 120 "&Tick" 35 5 10 1
  combo 130 "" 35 1 20 1 sorted
  list 140 "" 1 9 30 8 extsel
  button 1 "&OK" 35 10 10 1 default
  button 2 "&Cancel" 35 12 10 1
  button 150 "&Go" 35 14 10 1
end
accel 10
  key ctrl+delete 150
  key f3 57665
end
)";

struct KvuiDialogs : Fixture {
  // The form goes into the English resources, where a test that sets another language still finds
  // it as the fallback.
  KvuiDialogs() { templates(kForm); }
  int focus_of(CDialog* d) { return d->focus() ? d->focus()->id : 0; }
};

TEST_F(KvuiDialogs, TemplatesAreReadInTheLanguageElseEnglishAndFaultsNamedByLine) {
  write_file(home.path + "/install/kvlang.lst", "de\n");
  templates("dialog 10 \"Formular\" 20 5\nend\n", "de");
  const KVUI_DLG_TMPL* t = kvui_tmpl_dialog("kvuit", 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->caption, "Formular");
  EXPECT_EQ(kvui_tmpl_dialog("kvuit", 11), nullptr);
  std::filesystem::remove(home.path + "/res/de/kvuit.dlg");
  // The German form was already looked up, so the templates read so far must be dropped before the
  // lookup can notice that its file is gone and turn to the English one.
  kvui_tmpl_reset();
  ASSERT_NE(kvui_tmpl_dialog("kvuit", 10), nullptr);
  EXPECT_EQ(kvui_tmpl_dialog("kvuit", 10)->caption, "Form");

  struct Case {
    const char* text;
    int line;
  } bad[] = {
      {"dialog 1 \"a\" 10 5\n", 1},                                    // no end
      {"end\n", 1},                                                     // end of nothing
      {"dialog 1 \"a\" 10 5\nbutton 1 \"x\" 8 1 5 1\nend\n", 2},        // outside its dialog
      {"dialog 1 \"a\" 10 5\nslider 1 \"x\" 1 1 2 1\nend\n", 2},        // unknown kind
      {"dialog 1 \"a\" 10 5\nbutton 1 \"x\" 1 1 2 1 shiny\nend\n", 2},  // unknown style
      {"dialog 1 \"a\" 10 5\nbutton 70000 \"x\" 1 1 2 1\nend\n", 2},    // id out of range
      {"dialog 1 \"a 10 5\nend\n", 1},                                  // open quote
      {"dialog 1 \"a\" 10 5\nend\ndialog 1 \"b\" 10 5\nend\n", 3},      // id twice
      {"accel 1\nkey hyper+x 5\nend\n", 2},                             // unknown key
  };
  for (const Case& c : bad) {
    // A fresh set for each text: most of them define dialog 1, and in a shared set a dialog left
    // from one case could count as a duplicate in the next.
    KVUI_TEMPLATES t2;
    int line = 0;
    EXPECT_FALSE(kvui_tmpl_parse(c.text, &t2, &line)) << c.text;
    EXPECT_EQ(line, c.line) << c.text;
  }
  // A damaged file of the module is reported, not passed over.
  templates("dialog 10 \"x\" 5 5\n");
  // The German file was removed above and the English one now lacks its end, so no good template
  // is left for dialog 10. DoModal then answers -1 without needing a script.
  EXPECT_EQ(kvui_tmpl_dialog("kvuit", 10), nullptr);
  EXPECT_EQ(kvui_res_last_error()->code, KVUI_RES_E_SYNTAX);
  Recorder d(10);
  EXPECT_EQ(d.DoModal(), -1);
}

// Steps and keys are only queued here and run in order inside DoModal. Nine Tabs from edit 100 go
// once round the eight stops and on to 110; the two Shift+Tabs go back to 100 and then round to
// 150.
TEST_F(KvuiDialogs, TabAndShiftTabSkipWhatCannotTakeTheFocusAndARadioGroupIsOneStop) {
  Recorder d(10);
  std::vector<int> seen;
  auto look = [&] { ui.step([&](CDialog* dd) { seen.push_back(focus_of(dd)); }); };
  look();
  for (int i = 0; i < 9; i++) ui.key("tab"), look();
  ui.key("shift+tab"), look();
  ui.key("shift+tab"), look();
  // A checked radio button is its group's stop.
  ui.step([](CDialog* dd) { dd->CheckRadioButton(110, 111, 111); });
  // Home on button 150 leaves the focus there, so the next Tab wraps to 100 and the one after
  // enters the radio group at 111, the button just checked, instead of 110.
  ui.key("home");
  for (int i = 0; i < 2; i++) ui.key("tab"), look();
  ui.key("escape");
  EXPECT_EQ(d.DoModal(), IDCANCEL);
  std::vector<int> want{100, 110, 120, 130, 140, 1, 2, 150, 100, 110, 100, 150, 100, 111};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(ui.ran_out);
}

TEST_F(KvuiDialogs, MnemonicsEnterAndTheDefaultButton) {
  // With a result of 0 the dialog must still be open after the keys, so a step reads the focus and
  // closes it. With another result the keys close it themselves, and the focus given in the case
  // is not compared.
  struct Case {
    std::vector<std::string> keys;
    int focus;                       // after the keys
    std::pair<int, UINT> last;       // last notification
    int result;                      // 0: still running
  } cases[] = {
      {{"alt+n"}, 100, {100, EN_SETFOCUS}, 0},               // a label gives the focus on
      {{"alt+s"}, 111, {111, BN_CLICKED}, 0},                // a radio button is chosen
      {{"alt+t"}, 120, {120, BN_CLICKED}, 0},
      {{"alt+g"}, 150, {150, BN_CLICKED}, 0},
      {{"alt+n", "enter"}, 100, {1, BN_CLICKED}, IDOK},      // Enter in an edit: the default button
      {{"alt+g", "enter"}, 150, {150, BN_CLICKED}, 0},       // Enter on a button: that button
      {{"alt+f", "down"}, 111, {111, BN_CLICKED}, 0},        // arrows move inside the group
      {{"alt+c"}, 2, {2, BN_CLICKED}, IDCANCEL},
  };
  for (const Case& c : cases) {
    Recorder d(10);
    ui.keys(c.keys);
    int focus = -1;
    std::pair<int, UINT> last{};
    if (c.result) {  // the keys end the dialog
      EXPECT_EQ(d.DoModal(), c.result) << c.keys.back();
      EXPECT_EQ(d.got.back(), c.last) << c.keys.back();
      continue;
    }
    // The values are taken while the dialog runs and before EndDialog, so that closing cannot
    // alter what is compared. The step also has to end the dialog, since no key is left to do it.
    ui.step([&](CDialog* dd) {
      focus = focus_of(dd);
      last = d.got.empty() ? std::pair<int, UINT>{} : d.got.back();
      dd->EndDialog(0);
    });
    d.DoModal();
    EXPECT_EQ(focus, c.focus) << c.keys.back();
    EXPECT_EQ(last, c.last) << c.keys.back();
  }

  // A default button that is disabled takes no Enter; SetDefID moves the default.
  Recorder d(10);
  // The first Enter meets the disabled button 150 and must not fall back to OK; the second, after
  // the button is enabled, clicks it. Hence one click for 150 and none for 1.
  ui.step([](CDialog* dd) {
    dd->SetDefID(150);
    dd->GetDlgItem(150)->EnableWindow(FALSE);
  });
  ui.key("enter");
  ui.step([](CDialog* dd) { dd->GetDlgItem(150)->EnableWindow(TRUE); });
  ui.key("enter");
  ui.key("escape");
  EXPECT_EQ(d.DoModal(), IDCANCEL);
  EXPECT_EQ(d.count(150, BN_CLICKED), 1);
  EXPECT_EQ(d.count(1, BN_CLICKED), 0);
}

// The list starts with its caret on item 0 and nothing selected. Down selects item 1; two
// Ctrl+Down move only the caret to 3, and Ctrl+Space adds that item, giving {1, 3} with two
// changes. Up at the top still selects item 0, which counts as a change.
TEST_F(KvuiDialogs, ExtendedSelectionWithShiftCtrlAndSpace) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<int> sel;
    int caret;
    int changes;  // LBN_SELCHANGE
  } cases[] = {
      {{"down", "down"}, {2}, 2, 2},
      {{"shift+down", "shift+down"}, {0, 1, 2}, 2, 2},
      {{"down", "ctrl+down", "ctrl+down", "ctrl+space"}, {1, 3}, 3, 2},
      {{"end", "shift+up"}, {8, 9}, 8, 2},
      {{"space"}, {0}, 0, 1},
      {{"home", "shift+end"}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 2},
      {{"down", "ctrl+space"}, {}, 1, 2},
      {{"h"}, {7}, 7, 1},
      {{"pgdn"}, {6}, 6, 1},  // a page is the list's six rows
      {{"up"}, {0}, 0, 1},
  };
  for (const Case& c : cases) {
    Recorder d(10);
    ui.step([](CDialog* dd) {
      // A local handle is enough: the items live in the control's record, which the dialog owns,
      // and they stay when the handle goes out of scope. Filling the list from the program sends
      // no LBN_SELCHANGE, so the counts below come from the keys alone.
      CListBox l;
      l.Attach(dd->control(140));
      for (const char* s : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"})
        l.AddString(s);
      dd->GotoDlgCtrl(dd->GetDlgItem(140));
    });
    ui.keys(c.keys);
    ui.key("escape");
    d.DoModal();
    // The control's record can still be read after DoModal has returned, as long as the dialog
    // object exists.
    const KVUI_CTRL* l = d.control(140);
    EXPECT_EQ(selected(l), c.sel) << c.keys.back();
    EXPECT_EQ(l->cur, c.caret) << c.keys.back();
    EXPECT_EQ(d.count(140, LBN_SELCHANGE), c.changes) << c.keys.back();
  }
}

// The order ignores case: alpha, bravo, Charlie, Delta. The keys therefore select items 0, 3, 2,
// 1, 2, 3 and 3 again, which makes six changes in seven keys.
TEST_F(KvuiDialogs, SortedCombosKeepTheirOrderAndTellEveryChange) {
  Recorder d(10);
  std::vector<std::string> seen;
  auto look = [&] {
    ui.step([&](CDialog* dd) {
      CComboBox c;
      c.Attach(dd->control(130));
      std::string t;
      c.GetLBText(c.GetCurSel(), t);
      seen.push_back(t);
    });
  };
  ui.step([](CDialog* dd) {
    CComboBox c;
    c.Attach(dd->control(130));
    for (const char* s : {"Delta", "alpha", "Charlie", "bravo"}) c.AddString(s);
    EXPECT_EQ(c.FindStringExact(-1, "CHARLIE"), 2);
    // An index outside the items also clears the selection, so the first Down starts from none and
    // lands on alpha, not on bravo.
    EXPECT_EQ(c.SetCurSel(7), CB_ERR);
    dd->GotoDlgCtrl(c.ctrl()->handle);
  });
  for (const char* k : {"down", "end", "up", "b", "down", "down", "down"}) ui.key(k), look();
  ui.key("escape");
  d.DoModal();
  std::vector<std::string> want{"alpha", "Delta", "Charlie", "bravo", "Charlie", "Delta", "Delta"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(d.count(130, CBN_SELCHANGE), 6);  // the last Down at the end changes nothing
}

TEST_F(KvuiDialogs, AListAndACombaHoldAtMost32767Items) {
  Recorder d(10);
  ui.step([](CDialog* dd) {
    CListBox l;
    l.Attach(dd->control(140));
    // The storage asked for may exceed the item limit; it is a reservation and does not raise what
    // AddString accepts.
    EXPECT_EQ(l.InitStorage(40000, 160), 40000);
    // A failing ASSERT leaves only this lambda, not the test, so the dialog still gets its Escape.
    for (int i = 0; i < KVUI_MAX_ITEMS; i++) ASSERT_EQ(l.AddString("x"), i);
    EXPECT_EQ(l.AddString("the 32768th"), LB_ERRSPACE);
    EXPECT_EQ(l.GetCount(), KVUI_MAX_ITEMS);
    std::string last;
    l.GetText(KVUI_MAX_ITEMS - 1, last);
    EXPECT_EQ(last, "x");
    // The return value is the number of items left, 32766 here, so the index tried next lies
    // outside the list.
    EXPECT_EQ(l.DeleteString(0), KVUI_MAX_ITEMS - 1);
    EXPECT_EQ(l.DeleteString(KVUI_MAX_ITEMS), LB_ERR);
    CComboBox c;
    c.Attach(dd->control(130));
    // The items are put straight into the record, past the sorted insertion of AddString, to bring
    // the combo to its limit. A full combo answers CB_ERR where a list answers LB_ERRSPACE.
    for (int i = 0; i < KVUI_MAX_ITEMS; i++) c.ctrl()->items.push_back("y");
    EXPECT_EQ(c.AddString("z"), CB_ERR);
  });
  ui.key("escape");
  d.DoModal();
}

class Exchange : public Recorder {
 public:
  Exchange() : Recorder(10) {}
  // The same calls serve both directions: loading puts value into the edit, saving reads it back
  // and then checks it. The check must follow the DDX_Text of its field. It also gives the edit
  // its typing limit of 3, which the template does not set.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, 100, edit);
    DDX_Text(dx, 100, value);
    DDV_MaxChars(dx, value, 3);
  }
  CEdit edit;
  // Loading this text at the start sends an EN_CHANGE of its own, one of the seven counted in the
  // test below.
  std::string value = "a";
};

// The text goes from "a" to "abc" with d refused, then "ab" after Backspace and "b" after Home and
// Delete.
TEST_F(KvuiDialogs, EditsTypingLimitsAndDataExchange) {
  Exchange d;
  std::vector<std::string> seen;
  auto look = [&] { ui.step([&](CDialog*) { seen.push_back(d.edit.GetWindowText()); }); };
  ui.key("alt+n");
  look();
  ui.type("bcd");  // the third character passes the limit: a beep
  look();
  ui.keys({"backspace"});
  look();
  ui.keys({"home", "delete"});
  look();
  ui.step([&](CDialog* dd) {
    EXPECT_TRUE(dd->UpdateData(TRUE));
    EXPECT_EQ(d.value, "b");
    d.edit.SetWindowText("abcdef");  // set by the program: not limited, but refused on saving
    EXPECT_FALSE(dd->UpdateData(TRUE));
  });
  ui.key("enter");  // OnOK validates: refused again, the dialog stays
  ui.step([&](CDialog*) { d.edit.SetWindowText("ok"); });
  ui.key("enter");
  EXPECT_EQ(d.DoModal(), IDOK);
  std::vector<std::string> want{"a", "abc", "ab", "b"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ui.beeps, 1);
  EXPECT_EQ(d.value, "ok");
  // One box comes from the UpdateData refused inside the step, the other from the Enter refused
  // after it. The first must name the limit, 3.
  ASSERT_EQ(ui.boxes.size(), 2u);
  EXPECT_NE(ui.boxes[0].text.find("3"), std::string::npos);
  // Typed characters, the program's texts and the deletions each told the dialog once.
  EXPECT_EQ(d.count(100, EN_CHANGE), 2 + 1 + 1 + 1 + 1 + 1);
  // The edit has the focus from the start, and neither Alt+N nor the refused saves may report it a
  // second time.
  EXPECT_EQ(d.count(100, EN_SETFOCUS), 1);
}

TEST_F(KvuiDialogs, MessageBoxesTakeTheQueuedAnswersElseTheirFirstButton) {
  Recorder d(10);
  int a = 0, b = 0, c = 0;
  // Only one answer is queued. The first box takes it; the second falls back to Yes and the third
  // to OK, the first button of each.
  ui.answer(IDNO);
  ui.step([&](CDialog* dd) {
    a = dd->MessageBox("Go on?", "Question", MB_YESNO | MB_ICONQUESTION);
    b = dd->MessageBox("Go on?", "Question", MB_YESNO | MB_ICONQUESTION);
    c = AfxMessageBox("Alone", MB_OKCANCEL);
  });
  ui.key("escape");
  d.DoModal();
  EXPECT_EQ(a, IDNO);
  EXPECT_EQ(b, IDYES);
  EXPECT_EQ(c, IDOK);
  ASSERT_EQ(ui.boxes.size(), 3u);
  EXPECT_EQ(ui.boxes[0].caption, "Question");
  EXPECT_EQ(ui.boxes[0].style, UINT(MB_YESNO | MB_ICONQUESTION));
  EXPECT_TRUE(ui.boxes[0].owned);
  EXPECT_EQ(ui.boxes[2].caption, "KVUIT");  // the application's name
  EXPECT_FALSE(ui.boxes[2].owned);

  // The terminal's box itself: Escape answers Cancel, OK in an OK box, nothing in a Yes/No box.
  struct Case {
    UINT style;
    std::vector<std::string> keys;
    int result;
  } cases[] = {{MB_OK, {"escape"}, IDOK},       {MB_OKCANCEL, {"escape"}, IDCANCEL},
               {MB_YESNO, {"escape", "alt+n"}, IDNO}, {MB_YESNO, {"enter"}, IDYES},
               {MB_YESNOCANCEL, {"tab", "tab", "enter"}, IDCANCEL}};
  // These boxes run as real dialogs on scripted keys. Two Tabs in a Yes/No/Cancel box go from Yes
  // over No to Cancel. A key that failed to close its box would leave the script to run out.
  for (const Case& k : cases) {
    KvuiBoxDlg box(nullptr, "A question\non two lines & more", "Box", k.style);
    ui.keys(k.keys);
    EXPECT_EQ(box.DoModal(), k.result);
    EXPECT_FALSE(ui.ran_out);
  }
}

TEST_F(KvuiDialogs, TimersRunWhenTheirTimeHasComeUntilKilled) {
  Recorder d(10);
  // Ticks are recorded with the driver's clock, so each pair is a timer id and the simulated time
  // at which it ran.
  d.clock = &ui.clock;
  ui.step([](CDialog* dd) {
    dd->SetTimer(100, 300);
    dd->SetTimer(200, 200);
    dd->SetTimer(7, 50);
  });
  d.on_timer = [](Recorder* r, UINT id) {
    if (id == 7) r->KillTimer(7);  // a one-shot timer, as the first load is
  };
  ui.advance(199);
  ui.step([&](CDialog*) { EXPECT_EQ(d.ticks.size(), 1u); });
  ui.advance(401);
  // The clock stands at 199 + 401 = 600, where both timers have just run. Timer 100 would be due
  // again at 900, exactly where the next advance ends, so only the tick of 200 at 800 may follow.
  ui.step([](CDialog* dd) { dd->KillTimer(100); });
  ui.advance(300);
  ui.key("escape");
  d.DoModal();
  std::vector<std::pair<int, int>> want{{7, 50},   {200, 200}, {100, 300}, {200, 400},
                                        {100, 600}, {200, 600}, {200, 800}};
  EXPECT_EQ(d.ticks, want);
}

TEST_F(KvuiDialogs, AcceleratorsHelpSystemMenuAndClosing) {
  write_file(home.path + "/res/en/kvuit.hlp", "How to use the form.\n");
  app.m_pszHelpFilePath = "KVUIT.HLP";
  {
    Recorder d(10);
    // The exit command of F3 closes the application's main window, so the dialog must be
    // registered as such. The pointer is cleared again before the dialog goes out of scope.
    app.m_pMainWnd = &d;
    ui.step([&](CDialog* dd) {
      d.accel = dd->LoadAccelerators(10);
      EXPECT_NE(d.accel, nullptr);
      EXPECT_EQ(dd->LoadAccelerators(11), nullptr);
      dd->GetSystemMenu(FALSE)->AppendMenu(MF_SEPARATOR);
      dd->GetSystemMenu(FALSE)->AppendMenu(MF_STRING, 16, "&About ...");
    });
    ui.key("ctrl+delete");
    ui.key("f1");
    // The choice is queued before Alt+Space opens the menu, as the answers for message boxes are.
    ui.pick(16);
    ui.key("alt+space");
    ui.key("f3");  // ID_APP_EXIT: the application closes its main window
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    app.m_pMainWnd = nullptr;
    // Code 1 marks a command that came from an accelerator and not from a click on button 150.
    EXPECT_EQ(d.count(150, 1), 1);
    ASSERT_EQ(ui.helps.size(), 1u);
    EXPECT_EQ(ui.helps[0].file, "KVUIT.HLP");
    EXPECT_EQ(ui.helps[0].text, "How to use the form.\n");
    ASSERT_EQ(ui.menus.size(), 1u);
    // Close is in the system menu from the start; the separator and the About item come after it.
    ASSERT_EQ(ui.menus[0].size(), 3u);
    EXPECT_EQ(ui.menus[0][0].id, UINT(SC_CLOSE));
    EXPECT_EQ(ui.menus[0][2].text, "&About ...");
    // Closing by F3 does not pass through OnSysCommand, while Alt+F4 below arrives there as
    // SC_CLOSE.
    EXPECT_EQ(d.syscmds, std::vector<UINT>{16});
  }
  {
    Recorder d(10);
    ui.key("alt+f4");
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    EXPECT_EQ(d.syscmds, std::vector<UINT>{SC_CLOSE});
  }
  // A help file name is only a name: no path leaves the resources.
  EXPECT_EQ(kvui_help_text("../../etc/passwd"), "");
  EXPECT_EQ(kvui_help_text("kvuit.hlp"), "How to use the form.\n");
}

TEST_F(KvuiDialogs, NestedDialogsShareTheScriptAndAnEmptyScriptEndsThem) {
  Recorder outer(10);
  int inner_result = 0;
  // The inner dialog runs its own loop inside a step of the outer one and takes the next keys from
  // the same script. Alt+C ends it, and only then does the outer dialog go on to Alt+O.
  ui.step([&](CDialog* dd) {
    Recorder inner(10, dd);
    inner_result = inner.DoModal();
  });
  ui.key("alt+c");  // taken by the inner dialog
  ui.key("alt+o");  // then the outer one
  EXPECT_EQ(outer.DoModal(), IDOK);
  EXPECT_EQ(inner_result, IDCANCEL);
  EXPECT_FALSE(ui.ran_out);
  // With nothing left in the script, DoModal gives up with -1 instead of waiting for ever.
  Recorder alone(10);
  EXPECT_EQ(alone.DoModal(), -1);
  EXPECT_TRUE(ui.ran_out);
}

TEST_F(KvuiDialogs, TextsOfTheCodePageAreShownAsUtf8) {
  // A lone byte E9 is not valid UTF-8 and is converted from the code page to C3 A9; text that is
  // already UTF-8 must come through unchanged, not be converted twice.
  EXPECT_EQ(kvui_display_text("Pelk S\xe9rie7"), "Pelk S\xc3\xa9rie7");
  EXPECT_EQ(kvui_display_text("Pelk S\xc3\xa9rie7"), "Pelk S\xc3\xa9rie7");
  EXPECT_EQ(kvui_display_text("plain"), "plain");
  // "one two" takes 7 of the 9 columns, but "three four" would need 10 and is split.
  std::vector<std::string> lines = kvui_wrap("one two three four", 9);
  EXPECT_EQ(lines, (std::vector<std::string>{"one two", "three", "four"}));
  EXPECT_EQ(kvui_strip_mnemonic("&Yes && no"), "Yes & no");
  // A doubled mark stands for a plain '&' and picks no letter, so the search goes on to C, which
  // is returned in lower case.
  EXPECT_EQ(kvui_mnemonic("A&&B &Cd"), 'c');
}

}  // namespace

}  // namespace dialog_test
