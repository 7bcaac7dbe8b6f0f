// Tests of Symbind's main dialog through the headless driver: the first load on the timer, a
// table of user actions (type, table, port and station changes, both filters, Add of single tags
// and arrays, Delete, Validate, Cancel, Search, Prefix, the array fields) each followed by what
// the dialog shows, the configuration after each Validate, and the failures that end the program.
#include "main_fixture.h"

namespace main_dialog_test {

using namespace symt;

namespace {

// A configuration without Modbus rows and tags.
const char* const kEmpty = "(none)";

// One user action and what the dialog shows after it.
struct Act {
  // Given to SCOPED_TRACE, so a failed check names the action it belongs to.
  const char* what;
  // Runs while the script is being built and only queues input; the dialog sees that input later,
  // inside run_dialog.
  std::function<void(MainFx&)> act;
  // Always compared, in order: an empty list means that the action must show no box.
  V boxes;            // texts of the boxes it showed
  // Four parts: the table with its selected and total rows; the port, the station and its selected
  // and total symbols; Size, From and To, with "-" for a disabled field; and whether there are
  // changes to validate. "T1 2 / 3 | 1 plc1 2 / 4 | - - - | modified" is table T1 with 2 of 3 rows
  // selected, port 1, station plc1 with 2 of 4 symbols selected, no array fields, and changes
  // pending.
  std::string state;  // state(): "" not checked
  V rows;             // lines of the row list; {"*"} not checked
  V config;           // rows and tags of the configuration; {} not checked, {kEmpty} none
  int beeps;
};
// The defaults leave the rows and the configuration unchecked but not the beeps: an action that
// says nothing about them must cause none.
Act A(const char* what, std::function<void(MainFx&)> act, V boxes, std::string state, V rows = {"*"}, V config = {},
      int beeps = 0) {
  return Act{what, std::move(act), std::move(boxes), std::move(state), std::move(rows), std::move(config), beeps};
}

// Queues every action, each followed by its check, then F3.
void script(MainFx& fx, std::vector<Act>& acts) {
  for (Act& a : acts) {
    // Input first, then its check: the queue keeps this order, so each check sees the dialog as
    // its own action left it.
    a.act(fx);
    // The check keeps a reference to its entry in the list and runs much later, so the caller's
    // vector must stay alive and must not grow until run_dialog has returned.
    fx.check([&fx, &a](CDialog* d) {
      SCOPED_TRACE(a.what);
      // The counter is reset at each check, so an action answers for its own beeps only.
      int beeps = fx.ui.beeps;
      fx.ui.beeps = 0;
      // The boxes are those shown since the previous check, not those of the whole run.
      EXPECT_EQ(fx.boxes(), a.boxes);
      if (!a.state.empty()) {
        EXPECT_EQ(state(d), a.state);
      }
      if (a.rows != V{"*"}) {
        EXPECT_EQ(lines(d, 1000), a.rows);
      }
      // An empty list already means "not checked", so a configuration expected to hold no rows and
      // tags needs this marker.
      if (a.config == V{kEmpty}) {
        EXPECT_EQ(fx.dump_rows_and_tags(), V{});
      } else if (!a.config.empty()) {
        EXPECT_EQ(fx.dump_rows_and_tags(), a.config);
      }
      EXPECT_EQ(beeps, a.beeps);
    });
  }
  // F3 closes the dialog. The scripts end in the clean state, so that it closes without asking
  // about pending changes.
  fx.ui.key("f3");
}

// Two stages: the outer function queues a step when the script is built, and the inner one sets
// the text when the dialog runs. Only the pointer is kept, so the text must live until then, as a
// string literal does.
auto text_of = [](int id, const char* text) {
  return [id, text](MainFx& fx) { fx.ui.step([id, text](CDialog* d) { d->SetDlgItemText(id, text); }); };
};

// The row and tag present from the start. Rows written by the dialog carry BITOFFSET=1 and this
// one does not, so comparing it whole shows that a validation leaves an untouched row as it was.
const char* kOldRow = "    row MBUS_INFO DOMAIN=SHARED SEQ=1 TAG=OLD STATION=1 ADDRESS=7 DATATYPE=COIL";
const char* kOldTag = "tag OLD domain=SHARED type=DIGITAL description=\"old one\"";

// One long session: every action starts from what the one before left behind, so an action
// inserted, removed or moved changes the states expected after it.
TEST_F(MainFx, AddDeleteValidateAndCancelAsTheUserDrivesThem) {
  load(std::string(kMainSchema) + kMainPorts);
  std::vector<Act> acts = {
      A("before the first tick nothing is loaded",
       [](MainFx&) {}, {}, "  |    |    | clean", {}),
      A("the first tick loads the type, its table, ports, stations and symbols",
       [](MainFx& fx) { fx.ui.advance(500); },
       {"Symbol data base of station plc3 not installed on current directory.",
        "Station \"plc_toolong\" : station name must be 8 characters max."},
       "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean",
       {"7 (COIL)|OLD|old one|"}),
      A("two symbols added as single tags",
       [](MainFx& fx) {
         // Ctrl adds the fourth symbol to the first one, which the load has selected. Add then
         // makes two tags, named with the station prefix: Motor becomes PLC1__Motor. With more
         // than one symbol selected, the array fields are disabled.
         fx.ui.select(1001, 3, KVUI_M_CTRL);
         fx.ui.click(302);
       },
       {"2 new elements have been created."},
       "T1 2 / 3 | 1 plc1 2 / 4 | - - - | modified",
       {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|"}),
      A("validate asks, No does nothing",
        [](MainFx& fx) {
          // The answer is queued before the click, because the question appears while the click is
          // being handled.
          fx.answer_next(IDNO);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 2 / 3 | 1 plc1 2 / 4 | - - - | modified"),
      A("validate with Yes writes the rows and tags and reloads",
        [](MainFx& fx) {
          // The new rows continue the sequence after OLD, with SEQ 2 and 3, and their COIL type
          // gives DIGITAL tags. The table is then read again, which puts the row selection back to
          // a single row.
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 1 / 3 | 1 plc1 2 / 4 | - - - | clean",
        {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|"},
        {kOldRow,
         "    row MBUS_INFO DOMAIN=SHARED SEQ=2 TAG=PLC1__Motor STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=COIL",
         "    row MBUS_INFO DOMAIN=SHARED SEQ=3 TAG=PLC1__Valve STATION=1 ADDRESS=2 BITOFFSET=1 DATATYPE=COIL", kOldTag,
         "tag PLC1__Motor domain=SHARED type=DIGITAL description=\"first motor\"",
         "tag PLC1__Valve domain=SHARED type=DIGITAL description=valve"}),
      A("one symbol of no tag yet: Size only, 0", [](MainFx& fx) { fx.ui.select(1001, 1); }, {},
        "T1 1 / 3 | 1 plc1 1 / 4 | 0 - - | clean"),
      A("a letter in Size is refused with a beep", text_of(324, "3x"), {}, "T1 1 / 3 | 1 plc1 1 / 4 | 0 - - | clean",
        {"*"}, {}, 1),
      A("Size 70000 becomes 65534 with a beep", text_of(324, "70000"), {},
        "T1 1 / 3 | 1 plc1 1 / 4 | 65534 0 65533 | clean", {"*"}, {}, 1),
      A("Size 0 disables From and To", text_of(324, "0"), {}, "T1 1 / 3 | 1 plc1 1 / 4 | 0 - - | clean"),
      A("Size typed: From 0, To size - 1",
        [](MainFx& fx) {
          // Real keys instead of a set text: Backspace removes the 0 and leaves the field empty
          // for a moment, which must not beep, and then 4 gives From 0 and To 3.
          fx.ui.step([](CDialog* d) { d->GotoDlgCtrl(d->GetDlgItem(324)); });
          fx.ui.keys({"end", "backspace", "4"});
        },
        {}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 0 3 | clean"),
      A("a From above Size becomes 0 with a beep", text_of(320, "9"), {}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 0 3 | clean",
        {"*"}, {}, 1),
      A("a From or To that is no number is refused with a beep",
        [](MainFx& fx) {
          // Four changes in one action: 1 and 2 are accepted, "1z" and "q" are refused. That makes
          // two beeps, and the accepted values stay in the fields.
          text_of(320, "1")(fx);
          text_of(320, "1z")(fx);
          text_of(322, "2")(fx);
          text_of(322, "q")(fx);
        },
        {}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 1 2 | clean", {"*"}, {}, 2),
      A("Add creates the elements From to To of the array", [](MainFx& fx) { fx.ui.click(302); },
        {"2 new elements have been created."}, "T1 2 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified",
        {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|", "1 (HREG)|PLC1__A[1]||", "2 (HREG)|PLC1__A[2]||"}),
      A("Escape does nothing", [](MainFx& fx) { fx.ui.key("escape"); }, {}, "T1 2 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("while modified the type and the table cannot be changed",
        [](MainFx& fx) {
          // Both choices are made on purpose while changes are pending; the expected state still
          // shows T1 with its five rows.
          fx.ui.select(331, 0);
          fx.ui.select(1004, 1);
        },
        {}, "T1 2 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("Delete: No keeps the first, Cancel stops",
        [](MainFx& fx) {
          // Two rows are selected, so Delete asks twice. No passes over the first and Escape ends
          // the series at the second, so all five rows remain.
          fx.ui.select(1000, 0);
          fx.ui.select(1000, 1, KVUI_M_CTRL);
          fx.ui.click(304);
          fx.ui.key("alt+n");
          fx.ui.key("escape");
        },
        {}, "T1 1 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("Delete: Yes removes the row", [](MainFx& fx) {
          // Ctrl+Delete does the same as the Delete button, 302's counterpart 304, and asks the
          // same question.
          fx.ui.select(1000, 0);
          fx.ui.key("ctrl+delete");
          fx.ui.key("alt+y");
        },
        {}, "T1 0 / 4 | 1 plc1 1 / 4 | 4 1 2 | modified",
        {"1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|", "1 (HREG)|PLC1__A[1]||",
         "2 (HREG)|PLC1__A[2]||"}),
      A("Cancel with No keeps the changes", [](MainFx& fx) {
          fx.answer_next(IDNO);
          fx.ui.click(1011);
        },
        {"Do you want to cancel the operations which have been performed ?"}, "T1 0 / 4 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("Cancel with Yes reloads the table", [](MainFx& fx) {
          // The reload brings back the three rows of the last validation: OLD returns and the two
          // unsaved array elements go. The array fields keep their 4, 1 and 2.
          fx.answer_next(IDYES);
          fx.ui.click(1011);
        },
        {"Do you want to cancel the operations which have been performed ?"}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 1 2 | clean",
        {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|"}),
      A("Delete: All removes every selected row", [](MainFx& fx) {
          // Shift selects rows 0 to 2, and a single All answers for the three of them.
          fx.ui.select(1000, 0);
          fx.ui.select(1000, 2, KVUI_M_SHIFT);
          fx.ui.click(304);
          fx.ui.key("alt+a");
        },
        {}, "T1 0 / 0 | 1 plc1 1 / 4 | 4 1 2 | modified", {}),
      A("validate removes the rows and their tags", [](MainFx& fx) {
          // No other row uses these tags, so they leave the configuration together with their
          // rows. The selected symbol then has no tag and Size is enabled again with 0.
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 0 / 0 | 1 plc1 1 / 4 | 0 - - | clean",
        {}, {kEmpty}),
  };
  // Up to here nothing has happened in the dialog; the queue is played by run_dialog on the next
  // line.
  script(*this, acts);
  EXPECT_EQ(run_dialog(), IDCANCEL);
}

TEST_F(MainFx, TablesPortsStationsFiltersSearchPrefixAndTheStationType) {
  load(std::string(kMainSchema) + kMainPorts);
  // Set before the dialog runs, for the F1 action near the end.
  app.m_pszHelpFilePath = "SYMBIND.HLP";
  std::vector<Act> acts = {
      A("first load", [](MainFx& fx) { fx.ui.advance(500); },
        {"Symbol data base of station plc3 not installed on current directory.",
         "Station \"plc_toolong\" : station name must be 8 characters max."},
        "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean"),
      A("the other table", [](MainFx& fx) { fx.ui.select(1004, 1); }, {}, "T2 0 / 0 | 1 plc1 1 / 4 | 0 - - | clean", {}),
      A("back, and the table filter on ANALOG shows no row",
        [](MainFx& fx) {
          // Going back to T1 comes first, as the filter is meant for its rows: OLD is DIGITAL, so
          // ANALOG leaves none.
          fx.ui.select(1004, 0);
          fx.ui.select(1006, 2);
        },
        {}, "T1 0 / 0 | 1 plc1 1 / 4 | 0 - - | clean", {}),
      A("on DIGITAL the row again", [](MainFx& fx) { fx.ui.select(1006, 1); }, {}, "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean",
        {"7 (COIL)|OLD|old one|"}),
      A("the symbol filter on FLOAT", [](MainFx& fx) { fx.ui.select(1007, 4); }, {}, "T1 1 / 1 | 1 plc1 1 / 1 | 0 - - | clean"),
      A("the other station of the port", [](MainFx& fx) { fx.ui.select(1003, 1); }, {}, "T1 1 / 1 | 1 plc2 1 / 1 | 0 - - | clean"),
      A("port 2: its station plc2", [](MainFx& fx) { fx.ui.select(1005, 1); }, {}, "T1 1 / 1 | 2 plc2 1 / 1 | 0 - - | clean"),
      A("port 3 has no station: port 2 is shown and loaded again", [](MainFx& fx) { fx.ui.select(1005, 2); },
        {"No station declared in current application for logical port number 3."},
        "T1 1 / 1 | 2 plc2 1 / 1 | 0 - - | clean"),
      A("port 1 again: its first station", [](MainFx& fx) { fx.ui.select(1005, 0); },
        {"Symbol data base of station plc3 not installed on current directory.",
         "Station \"plc_toolong\" : station name must be 8 characters max."},
        "T1 1 / 1 | 1 plc2 1 / 1 | 0 - - | clean"),
      A("search by address", [](MainFx& fx) {
          // Back at the first station, plc1 shows its four symbols. The pattern "*2" is compared
          // with the address as displayed, with its leading zeros, and so finds 000002.
          fx.ui.select(1003, 0);
          fx.ui.step([](CDialog* d) { d->SetDlgItemText(314, "*2"); });
          fx.ui.click(315);
          // Queued inside the action, so it runs before the action's general check.
          fx.check([](CDialog* d) { EXPECT_EQ(lines(d, 1001)[size_t(d->control(1001)->cur)], "000002|Valve|valve|"); });
        },
        {}, "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean"),
      A("in the search text Enter searches; elsewhere it validates", [](MainFx& fx) {
          fx.ui.step([](CDialog* d) {
            // The default button follows the focus: Search (315) while the search text has it,
            // Validate (1013) otherwise. Without this, Enter in the search text would start a
            // validation.
            d->GotoDlgCtrl(d->GetDlgItem(314));
            EXPECT_EQ(d->GetDefID(), 315);
            d->GotoDlgCtrl(d->GetDlgItem(1001));
            EXPECT_EQ(d->GetDefID(), 1013);
          });
        },
        {}, ""),
      A("no match", [](MainFx& fx) {
          fx.ui.step([](CDialog* d) { d->SetDlgItemText(314, "XYZ*"); });
          fx.ui.click(315);
        },
        {"No element corresponds to the search filter. You can use the wildcards '*' and '?' in this filter."}, ""),
      A("symbol first, searched by name with a wildcard", [](MainFx& fx) {
          // Putting the symbol first swaps the columns of both lists and makes the search compare
          // names instead of addresses, without regard to case: "val*" finds Valve.
          fx.ui.click(311);
          fx.ui.step([](CDialog* d) { d->SetDlgItemText(314, "val*"); });
          fx.ui.click(315);
          fx.check([](CDialog* d) { EXPECT_EQ(lines(d, 1001)[size_t(d->control(1001)->cur)], "Valve|000002|valve|"); });
        },
        {}, "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean", {"OLD|7 (COIL)|old one|"}),
      A("without the prefix the tag is the symbol's name", [](MainFx& fx) {
          // The search left Valve as the selected symbol. With the prefix switched off, its tag is
          // Valve and not PLC1__Valve.
          fx.ui.click(334);
          fx.ui.click(302);
        },
        {"1 new element has been created."}, "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified",
        {"OLD|7 (COIL)|old one|", "Valve|2 (COIL)|valve|"}),
      A("the same symbol again refreshes its row: nothing new", [](MainFx& fx) { fx.ui.click(302); }, {},
        "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified"),
      A("validated", [](MainFx& fx) {
          // The selected symbol now has a tag in the configuration, so Size is disabled too;
          // before the validation it was still enabled.
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 1 / 2 | 1 plc1 1 / 4 | - - - | clean",
        {"OLD|7 (COIL)|old one|", "Valve|2 (COIL)|valve|"},
        {kOldRow, "    row MBUS_INFO DOMAIN=SHARED SEQ=2 TAG=Valve STATION=1 ADDRESS=2 BITOFFSET=1 DATATYPE=COIL", kOldTag,
         "tag Valve domain=SHARED type=DIGITAL description=valve"}),
      A("the consistency check, then the table is loaded again",
        [](MainFx& fx) {
          // The click opens the consistency dialog and Enter accepts its default choice, all
          // tables.
          fx.ui.click(326);
          fx.ui.key("enter");
          fx.check([&fx](CDialog*) {
            ASSERT_TRUE(std::filesystem::exists(fx.audit_out));
            V args = fx.audit_args();
            // Stops this check before the indexing below if the record is short. Element 0 is the
            // argument count, so the directories are at 1 and 2.
            ASSERT_GE(args.size(), 4u);
            EXPECT_EQ(args[1], fx.syms.path);
            EXPECT_EQ(args[2], fx.kvapp.path);
          });
        },
        {}, "T1 1 / 2 | 1 plc1 1 / 4 | - - - | clean", {"OLD|7 (COIL)|old one|", "Valve|2 (COIL)|valve|"}),
      A("the Pelk type: its table, no port, no symbol directory",
        [](MainFx& fx) {
          // This type has neither ports nor a symbol directory, so the consistency check (326) and
          // Add (302) are disabled, while 328 stays enabled for the user.
          fx.ui.select(331, 0);
          fx.check([](CDialog* d) {
            EXPECT_EQ(d->GetDlgItemText(327), "");
            EXPECT_FALSE(d->control(326)->enabled);
            EXPECT_FALSE(d->control(302)->enabled);
            EXPECT_TRUE(d->control(328)->enabled);
            EXPECT_TRUE(d->control(1005)->items.empty());
          });
        },
        {"No logical port has been declared in NORVISK for the current station type."}, "P1 0 / 0 |   0 / 0 | - - - | 001101", {}),
      A("help and the about box", [](MainFx& fx) {
          fx.ui.key("f1");
          // The menu choice is queued before Alt+Space opens the menu, in the same way as the
          // answer to a box. The last Enter closes the about box.
          fx.ui.pick(16);
          fx.ui.key("alt+space");
          fx.ui.key("enter");
        },
        {}, ""),
  };
  script(*this, acts);
  EXPECT_EQ(run_dialog(), IDCANCEL);
  EXPECT_EQ(boxes(), V{});  // nothing to validate: F3 closes at once
  EXPECT_EQ(app.m_exit_code, 0);
  ASSERT_EQ(ui.menus.size(), 1u);
  EXPECT_EQ(ui.menus[0].back().text, "&About ...");
  ASSERT_EQ(ui.helps.size(), 2u);  // F1, then the end of help on closing
  EXPECT_EQ(ui.helps[0].cmd, UINT(HELP_FINDER));
  EXPECT_EQ(ui.helps[1].cmd, UINT(HELP_QUIT));
  // The Pelk type chosen last is the one saved. The default of -1 keeps a missing value from being
  // taken for type 0.
  EXPECT_EQ(app.GetProfileInt("Current_Type", "Type", -1), 0u);
  // The directory of type 2 is kept although another type was current when the dialog closed.
  EXPECT_EQ(app.GetProfileString("Path", "2", ""), syms.path);
  EXPECT_EQ(dlg.GetWindowText(), "Symbol databases linker - " + kvapp.path);
}

TEST_F(MainFx, WithoutItsDatabaseTheDialogEndsAtOnceWithExitCode1) {
  // Cutting the text at "ac QNDBASE" drops everything before it. No timer tick or key is queued:
  // the dialog has to end by itself.
  load(std::string(kMainPorts).substr(std::string(kMainPorts).find("ac QNDBASE")));  // no Modbus AC
  EXPECT_EQ(run_dialog(), IDCANCEL);
  // The box names the Kvapp directory and the database that could not be opened.
  V b = boxes();
  ASSERT_EQ(b.size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(b[0].rfind("Cannot open the configuration database of the Kvapp " + kvapp.path + " (its ", 0), 0u) << b[0];
  EXPECT_EQ(app.m_exit_code, 1);
  EXPECT_EQ(g_ctx.sess, KVCFG_SESS{});
}

TEST_F(MainFx, ARowWhoseTagIsMissingEndsTheProgramWithExitCode1) {
  // The added row names the tag GHOST, for which no tag entry exists. This is found only when the
  // table is read, hence the timer tick below.
  load(main_config("    row MBUS_INFO SEQ=2 TAG=GHOST STATION=1 ADDRESS=8 DATATYPE=COIL\n") + kMainPorts);
  ui.advance(500);
  EXPECT_EQ(run_dialog(), IDCANCEL);
  V b = boxes();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].rfind("No data (type, domain, description, dimension) for tag GHOST.", 0), 0u) << b[0];
  EXPECT_EQ(app.m_exit_code, 1);
  // Ending on an error must also release the row list and the list of the state before the
  // changes.
  EXPECT_EQ(g_rows, nullptr);
  EXPECT_EQ(g_chg_before, nullptr);
}

TEST_F(MainFx, ATableOfMoreThan1300RowsShowsTheFirst1300AndStaysEditable) {
  std::string rows;
  // OLD has SEQ 1, so these start at 2. Together they make 1302 rows: the dialog shows OLD and
  // BIG[0] to BIG[1298], and the last two stay hidden.
  for (int i = 0; i < 1301; i++)
    rows += "    row MBUS_INFO SEQ=" + std::to_string(i + 2) + " TAG=BIG[" + std::to_string(i) +
            "] STATION=1 ADDRESS=" + std::to_string(100 + i) + " DATATYPE=HREG\n";
  // The dimension of 1400 covers the highest index used, 1300.
  load(main_config(rows) + kMainPorts + "tag BIG domain=SHARED dimension=1400 type=ANALOG\n");
  std::vector<Act> acts = {
      A("the first 1300 rows in sequence order", [](MainFx& fx) { fx.ui.advance(500); },
        {"The maximum number of NORVISK elements has been reached for table T1. Cannot display all the existing "
         "elements.",
         "Symbol data base of station plc3 not installed on current directory.",
         "Station \"plc_toolong\" : station name must be 8 characters max."},
        "T1 1 / 1300 | 1 plc1 1 / 4 | 0 - - | clean"),
      A("no room for a new row", [](MainFx& fx) { fx.ui.click(302); },
        {"The maximum number of NORVISK elements has been reached for table T1. Cannot create tag PLC1__Motor."},
        "T1 1 / 1300 | 1 plc1 1 / 4 | 0 - - | modified"),
      A("a row deleted and validated", [](MainFx& fx) {
          // Row 1 is BIG[0]. Once it is deleted, 1301 rows remain, still one more than can be
          // shown, so the reload gives the same message again. The pending state dates from the
          // refused Add before, which marks the table as modified without creating a row.
          fx.ui.select(1000, 1);
          fx.ui.click(304);
          fx.ui.key("alt+y");
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?",
         "The maximum number of NORVISK elements has been reached for table T1. Cannot display all the existing "
         "elements."},
        "T1 1 / 1300 | 1 plc1 1 / 4 | 0 - - | clean"),
  };
  script(*this, acts);
  EXPECT_EQ(run_dialog(), IDCANCEL);
  V config = dump_rows_and_tags();
  // 1302 rows less the deleted one, then the two tags. OLD is at 0, and from there on BIG[i] is at
  // index i.
  ASSERT_EQ(config.size(), 1301u + 2u);  // OLD and 1300 BIG rows; the tags OLD and BIG
  EXPECT_EQ(config[0], kOldRow);
  EXPECT_NE(config[1].find("TAG=BIG[1] "), std::string::npos) << config[1];  // BIG[0] is gone
  EXPECT_NE(config[2].find("TAG=BIG[2] "), std::string::npos);
  // A validation must write only what changed: rows that did not fit into the list must not be
  // taken for deleted ones.
  EXPECT_NE(config[1300].find("TAG=BIG[1300] "), std::string::npos);  // the row not shown stays
  // Deleting one element must not remove the tag, since the other elements of the array still use
  // it.
  EXPECT_EQ(config[1301], "tag BIG domain=SHARED dimension=1400 type=ANALOG");  // the array keeps its tag
  EXPECT_EQ(config[1302], kOldTag);
}

TEST_F(MainFx, AValidationWithoutItsBeforeListChangesNothingAndShowsTheConfiguration) {
  load(std::string(kMainSchema) + kMainPorts);
  std::vector<Act> acts = {
      A("first load", [](MainFx& fx) { fx.ui.advance(500); }, {"*"}, ""),
      A("a row added", [](MainFx& fx) { fx.ui.click(302); }, {"1 new element has been created."},
        "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified"),
      A("the after list fails for memory: every list is gone", [](MainFx& fx) {
          // The failure is armed in a step, so that it hits the first list allocation of this
          // validation and not one made earlier by the load or the Add. The added row stays on the
          // screen and the table stays modified.
          fx.answer_next(IDYES);
          fx.ui.step([](CDialog*) { chg_fail_alloc_at(1); });
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?",
         "Cannot prepare final datas for updating the NORVISK databases."},
        "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified"),
      A("validated again: refused, the configuration unchanged and shown", [](MainFx& fx) {
          // The failed attempt also released the list of the state before the changes, so there is
          // nothing to compare with. The update is refused, and the reload drops the added row and
          // shows the configuration as it is.
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?",
         "Cannot update data in the NORVISK databases."},
        "T1 1 / 1 | 1 plc1 1 / 4 | 0 - - | clean", {"7 (COIL)|OLD|old one|"}, {kOldRow, kOldTag}),
  };
  // These texts replace the placeholder given above. In the boxes "*" has no special meaning,
  // unlike in the rows, and would be compared as a text.
  acts[0].boxes = {"Symbol data base of station plc3 not installed on current directory.",
                   "Station \"plc_toolong\" : station name must be 8 characters max."};
  script(*this, acts);
  EXPECT_EQ(run_dialog(), IDCANCEL);
  EXPECT_EQ(app.m_exit_code, 0);
  EXPECT_EQ(dump_rows_and_tags(), (V{kOldRow, kOldTag}));
}

// Validate while another program writes to the configuration database: the dialog says that it is
// busy and stays as it was, modified with the user's row; Validate again once it is free writes it.
TEST_F(MainFx, ABusyDatabaseAtValidateKeepsTheRowsForAnotherTry) {
  setenv("KVCFG_BUSY_MS", "50", 1);  // the wait for the other writer, short for the test
  load(std::string(kMainSchema) + kMainPorts);
  // The steps below share this session by reference, from opening it to closing it, so it must
  // live until the dialog has ended.
  KVCFG_SESS other = 0;
  const char* kQuestion = "Do you want to validate the operations which have been performed ?";
  std::vector<Act> acts = {
      A("first load", [](MainFx& fx) { fx.ui.advance(500); }, {"*"}, ""),
      A("a row added", [](MainFx& fx) { fx.ui.click(302); }, {"1 new element has been created."},
        "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified"),
      A("validated while another program writes: busy, nothing lost", [&other](MainFx& fx) {
          // A second session begins a transaction just before the click and leaves it open, so
          // that the validation meets a writer in the middle of its work.
          fx.ui.step([&other, &fx](CDialog*) {
            ASSERT_EQ(kvCfgSess_open(nullptr, fx.kvapp.path.c_str(), &other), 0);
            ASSERT_EQ(kvCfgSess_begin(other), 0);
          });
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {kQuestion},  // the layer's boxes are not installed here: their texts are the link tests' matter
        "T1 1 / 2 | 1 plc1 1 / 4 | 0 - - | modified", {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|"},
        {kOldRow, kOldTag}),
      A("validated again once it is free: written", [&other](MainFx& fx) {
          // The rollback frees the database without changing it. The retry then writes the row
          // still held by the dialog, and the user need not add it again.
          fx.ui.step([&other](CDialog*) {
            kvCfgSess_rollback(other);
            kvCfgSess_close(&other);
          });
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {kQuestion}, "T1 1 / 2 | 1 plc1 1 / 4 | - - - | clean", {"*"},
        {kOldRow, "    row MBUS_INFO DOMAIN=SHARED SEQ=2 TAG=PLC1__Motor STATION=1 ADDRESS=1 BITOFFSET=1 DATATYPE=COIL",
         kOldTag, "tag PLC1__Motor domain=SHARED type=DIGITAL description=\"first motor\""}),
  };
  acts[0].boxes = {"Symbol data base of station plc3 not installed on current directory.",
                   "Station \"plc_toolong\" : station name must be 8 characters max."};
  script(*this, acts);
  EXPECT_EQ(run_dialog(), IDCANCEL);
  // The environment belongs to the whole process, so the short wait must not reach the tests that
  // run after this one.
  unsetenv("KVCFG_BUSY_MS");
  EXPECT_EQ(app.m_exit_code, 0);
}

}  // namespace

}  // namespace main_dialog_test
