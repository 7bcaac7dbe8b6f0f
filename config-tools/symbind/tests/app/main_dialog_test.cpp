// Tests of Symbind's main dialog through the headless driver: the first load on the timer, a
// table of user actions (type, table, port and station changes, both filters, Add of single tags
// and arrays, Delete, Validate, Cancel, Search, Prefix, the array fields) each followed by what
// the dialog shows, the configuration after each Validate, and the failures that end the program.
#include "main_fixture.h"

using namespace symt;

namespace {

// A configuration without Modbus rows and tags.
const char* const kEmpty = "(none)";

// One user action and what the dialog shows after it.
struct Act {
  const char* what;
  std::function<void(MainFx&)> act;
  V boxes;            // texts of the boxes it showed
  std::string state;  // state(): "" not checked
  V rows;             // lines of the row list; {"*"} not checked
  V config;           // rows and tags of the configuration; {} not checked, {kEmpty} none
  int beeps;
};
Act A(const char* what, std::function<void(MainFx&)> act, V boxes, std::string state, V rows = {"*"}, V config = {},
      int beeps = 0) {
  return Act{what, std::move(act), std::move(boxes), std::move(state), std::move(rows), std::move(config), beeps};
}

// Queues every action, each followed by its check, then F3.
void script(MainFx& fx, std::vector<Act>& acts) {
  for (Act& a : acts) {
    a.act(fx);
    fx.check([&fx, &a](CDialog* d) {
      SCOPED_TRACE(a.what);
      int beeps = fx.ui.beeps;
      fx.ui.beeps = 0;
      EXPECT_EQ(fx.boxes(), a.boxes);
      if (!a.state.empty()) {
        EXPECT_EQ(state(d), a.state);
      }
      if (a.rows != V{"*"}) {
        EXPECT_EQ(lines(d, 1000), a.rows);
      }
      if (a.config == V{kEmpty}) {
        EXPECT_EQ(fx.dump_rows_and_tags(), V{});
      } else if (!a.config.empty()) {
        EXPECT_EQ(fx.dump_rows_and_tags(), a.config);
      }
      EXPECT_EQ(beeps, a.beeps);
    });
  }
  fx.ui.key("f3");
}

auto text_of = [](int id, const char* text) {
  return [id, text](MainFx& fx) { fx.ui.step([id, text](CDialog* d) { d->SetDlgItemText(id, text); }); };
};

const char* kOldRow = "    row MBUS_INFO DOMAIN=SHARED SEQ=1 TAG=OLD STATION=1 ADDRESS=7 DATATYPE=COIL";
const char* kOldTag = "tag OLD domain=SHARED type=DIGITAL description=\"old one\"";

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
         fx.ui.select(1001, 3, KVUI_M_CTRL);
         fx.ui.click(302);
       },
       {"2 new elements have been created."},
       "T1 2 / 3 | 1 plc1 2 / 4 | - - - | modified",
       {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|"}),
      A("validate asks, No does nothing",
        [](MainFx& fx) {
          fx.answer_next(IDNO);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 2 / 3 | 1 plc1 2 / 4 | - - - | modified"),
      A("validate with Yes writes the rows and tags and reloads",
        [](MainFx& fx) {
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
          fx.ui.step([](CDialog* d) { d->GotoDlgCtrl(d->GetDlgItem(324)); });
          fx.ui.keys({"end", "backspace", "4"});
        },
        {}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 0 3 | clean"),
      A("a From above Size becomes 0 with a beep", text_of(320, "9"), {}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 0 3 | clean",
        {"*"}, {}, 1),
      A("a From or To that is no number is refused with a beep",
        [](MainFx& fx) {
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
          fx.ui.select(331, 0);
          fx.ui.select(1004, 1);
        },
        {}, "T1 2 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("Delete: No keeps the first, Cancel stops",
        [](MainFx& fx) {
          fx.ui.select(1000, 0);
          fx.ui.select(1000, 1, KVUI_M_CTRL);
          fx.ui.click(304);
          fx.ui.key("alt+n");
          fx.ui.key("escape");
        },
        {}, "T1 1 / 5 | 1 plc1 1 / 4 | 4 1 2 | modified"),
      A("Delete: Yes removes the row", [](MainFx& fx) {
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
          fx.answer_next(IDYES);
          fx.ui.click(1011);
        },
        {"Do you want to cancel the operations which have been performed ?"}, "T1 1 / 3 | 1 plc1 1 / 4 | 4 1 2 | clean",
        {"7 (COIL)|OLD|old one|", "1 (COIL)|PLC1__Motor|first motor|", "2 (COIL)|PLC1__Valve|valve|"}),
      A("Delete: All removes every selected row", [](MainFx& fx) {
          fx.ui.select(1000, 0);
          fx.ui.select(1000, 2, KVUI_M_SHIFT);
          fx.ui.click(304);
          fx.ui.key("alt+a");
        },
        {}, "T1 0 / 0 | 1 plc1 1 / 4 | 4 1 2 | modified", {}),
      A("validate removes the rows and their tags", [](MainFx& fx) {
          fx.answer_next(IDYES);
          fx.ui.click(1013);
        },
        {"Do you want to validate the operations which have been performed ?"}, "T1 0 / 0 | 1 plc1 1 / 4 | 0 - - | clean",
        {}, {kEmpty}),
  };
  script(*this, acts);
  EXPECT_EQ(run(), IDCANCEL);
}

}  // namespace
