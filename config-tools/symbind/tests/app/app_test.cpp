// Tests of Symbind's application: the command line, the registry profile, the message boxes and
// the station-type names.
#include "app_fixture.h"
#include "sym_reader.h"
#include "sym_ui.h"

namespace app_test {

using namespace symt;

namespace {

TEST(SymbindCommandLine, TheKvappDirectoryFromTheArgumentsText) {
  struct Case {
    const char* cmdline;
    int result;
    const char* dir;
  } cases[] = {
      {"", 15, ""},
      {"/plants/app", 0, "/plants/app"},                        // no switch: the text is the directory
      {"-A/plants/app", 0, "/plants/app"},
      {"-a/plants/app", 0, "/plants/app"},                      // -a is taken as -A
      {"-A /plants/app", 0, ""},                                // -A, a blank: an empty directory
      {"/plants/line a/app", 0, "/plants/line"},                // unquoted: cut at the blank
      {"\"-A/plants/line a/app\"", 0, "/plants/line a/app"},    // quoted: the blank stays
      {"\"-A\"", 15, ""},                                       // a quote right after -A
      {"\"-A/plants/open", 0, "/plants/open"},                  // no closing quote: the rest
      {"/plants/line-a/app", 0, "/plants/line-a/app"},          // "-a" inside a path is no switch
      {"-a/plants/line-a/app", 0, "/plants/line-a/app"},
      {"/plants/line-A/app", 0, "/plants/line-A/app"},
      {"x -a/plants/app", 0, "/plants/app"},                    // a switch after a blank
      {"   -A/plants/app   ", 0, "/plants/app"},
      {"-A", 0, ""},
  };
  for (const Case& c : cases) {
    char out[128] = "stale";
    EXPECT_EQ(app_parse_command_line(c.cmdline, out, sizeof out), c.result) << c.cmdline;
    EXPECT_STREQ(out, c.dir) << c.cmdline;
  }
  // The directory must fit its 128 characters whole: 127 are taken, 128 refused.
  std::string d127 = "/" + std::string(126, 'd'), d128 = d127 + "e";
  char out[256];
  EXPECT_EQ(app_parse_command_line(("-A" + d127).c_str(), out, sizeof out), 0);
  EXPECT_EQ(std::string(out), d127);
  EXPECT_EQ(app_parse_command_line(("-A" + d128).c_str(), out, sizeof out), 15);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(app_parse_command_line(nullptr, out, sizeof out), 15);
}

using SymbindProfile = AppFixture;

TEST_F(SymbindProfile, NoProfileGivesTypeZeroAndSeventyThenWhatWasSavedComesBack) {
  app.SetRegistryKey("Halvorn Automation S.A.");
  TYPE_PROFILE p{};
  std::memset(&p, 'x', sizeof p);
  EXPECT_EQ(profile_load(&p), 70);
  EXPECT_EQ(p.current, 0);
  for (int i = 0; i < DRV_TYPE_COUNT; i++) {
    EXPECT_EQ(p.types[i].index, i);
    EXPECT_STREQ(p.types[i].symbol_dir, "");
  }
  p.current = 2;
  std::string d127 = "/" + std::string(126, 'p');
  std::memcpy(p.types[0].symbol_dir, d127.c_str(), 128);
  std::strcpy(p.types[2].symbol_dir, "/symbols/line a");
  EXPECT_EQ(profile_save(&p), 0);
  TYPE_PROFILE q{};
  EXPECT_EQ(profile_load(&q), 0);
  EXPECT_EQ(q.current, 2);
  EXPECT_EQ(std::string(q.types[0].symbol_dir), d127);
  EXPECT_STREQ(q.types[2].symbol_dir, "/symbols/line a");
  std::string hive = kvkit::slurp(reg.path + "/HKEY_CURRENT_USER.reg");
  EXPECT_NE(hive.find("[HKEY_CURRENT_USER\\Software\\Halvorn Automation S.A.\\SYMBIND\\Current_Type]"), std::string::npos);
  EXPECT_NE(hive.find("[HKEY_CURRENT_USER\\Software\\Halvorn Automation S.A.\\SYMBIND\\Path]"), std::string::npos);

  // A directory of 128 characters written by someone else is not taken; a type outside the four
  // is no profile.
  app.WriteProfileString("Path", "1", ("/" + std::string(127, 'q')).c_str());
  EXPECT_EQ(profile_load(&q), 0);
  EXPECT_STREQ(q.types[1].symbol_dir, "");
  app.WriteProfileInt("Current_Type", "Type", 7);
  EXPECT_EQ(profile_load(&q), 70);
  EXPECT_EQ(q.current, 0);
  EXPECT_STREQ(q.types[2].symbol_dir, "");

  // Nowhere to write: 70.
  Env no_registry("KVREGISTRY", "");
  EXPECT_EQ(profile_save(&p), 70);
}

using SymbindBoxes = AppFixture;

TEST_F(SymbindBoxes, ErrorInfoAndQuestionBoxesFillTheArgumentsAndEmptyThem) {
  std::strcpy(g_ctx.arg1, "PLC1__Motor");
  std::strcpy(g_ctx.arg2, "ANALOG");
  box_error(34);
  std::strcpy(g_ctx.arg1, "3");
  box_info(13);
  ui.answer(IDNO);
  EXPECT_EQ(box_question(83), IDNO);
  EXPECT_EQ(box_question(84), IDYES);
  ASSERT_EQ(ui.boxes.size(), 4u);
  EXPECT_EQ(ui.boxes[0].caption, "Symbol databases linker - Error");
  EXPECT_EQ(ui.boxes[0].text,
            "Cannot create SHARED domain tag PLC1__Motor type ANALOG.This tag already exists and its type is different.");
  EXPECT_EQ(ui.boxes[0].style, UINT(MB_ICONSTOP | MB_SYSTEMMODAL));
  EXPECT_EQ(ui.boxes[1].caption, "Symbol databases linker - Information");
  EXPECT_EQ(ui.boxes[1].text, "3 new elements have been created.");
  EXPECT_EQ(ui.boxes[1].style, UINT(MB_ICONINFORMATION | MB_SYSTEMMODAL));
  EXPECT_EQ(ui.boxes[2].caption, "Symbol databases linker");
  EXPECT_EQ(ui.boxes[2].style, UINT(MB_ICONQUESTION | MB_YESNO));
  EXPECT_STREQ(g_ctx.arg1, "");
  EXPECT_STREQ(g_ctx.arg2, "");

  // The layer's boxes go through the same front end once the application's interface is set.
  app_install_ui();
  sym_ui()->message_box(nullptr, "Cnfstore", "text", 0x10);
  ASSERT_EQ(ui.boxes.size(), 5u);
  EXPECT_EQ(ui.boxes[4].caption, "Cnfstore");
  sym_ui_set(nullptr);
}

TEST(SymbindStationTypes, TheFourNames) {
  const char* names[] = {"Pelk S\xc3\xa9rie7", "Varkel Pelk", "ORLIN/ Modbus", "ORLIN/ Modbus Plus"};
  char out[32];
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(station_type_name(t, out, sizeof out), 0);
    EXPECT_STREQ(out, names[t]);
  }
  EXPECT_EQ(station_type_name(4, out, sizeof out), -1);
  EXPECT_EQ(station_type_name(-1, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(station_type_name(0, out, 5), -1);
}

}  // namespace

namespace {

using SymbindProgress = AppFixture;

TEST_F(SymbindProgress, TheLayersProgressBarRunsAlongTheBottomOfTheDialog) {
  app_install_ui();
  CDialog d(100);
  d.SetTemplateModule("symbind");
  std::vector<int> seen;
  ui.step([&](CDialog* dd) {
    sym_ui()->progress_create(dd, 3);
    KVUI_CTRL* c = nullptr;
    for (const auto& k : dd->controls())
      if (k->kind == KVUI_PROGRESS) c = k.get();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->y, dd->height() - 2);
    EXPECT_EQ(c->hi, 3);
    for (int i = 0; i < 4; i++) sym_ui()->progress_step(dd), seen.push_back(c->pos);
    sym_ui()->progress_destroy(dd);
    for (const auto& k : dd->controls()) EXPECT_NE(k->kind, KVUI_PROGRESS);
  });
  ui.key("enter");
  EXPECT_EQ(d.DoModal(), IDOK);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 1}));  // past its top the bar starts again
  sym_ui_set(nullptr);
}

}  // namespace

}  // namespace app_test
