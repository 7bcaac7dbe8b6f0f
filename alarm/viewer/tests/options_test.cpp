// The options in the start arguments: a table of start arguments with the options they set and
// the lines they print; then Alertpane as a process with its printed lines, the console level
// and the log file that -l opens below the Kvapp directory.
#include "alertpane.h"
#include "av_plant.h"

namespace options_test {

using avt::Plant;

TEST(Options, StartArgumentsAndTheirPrintedLines) {
  const std::string range = "WARDEN: -S %s is out of range, resetting to %s\n";
  auto out_of_range = [&](const char* v, const char* to) {
    char b[96];
    std::snprintf(b, sizeof b, range.c_str(), v, to);
    return std::string(b);
  };
  struct Case {
    const char* args;
    int console;
    long s, m;
    std::string printed;
  } cases[] = {
      {"", 0, 0, 1000, ""},
      {"-d0", 1, 0, 1000, ""},
      {"-l -d", 1, 0, 1000, ""},  // -d at the very end
      {"-D7", 7, 0, 1000, ""},
      {"-d9 -x", 9, 0, 1000, ""},
      {"-dx", 1, 0, 1000, ""},
      {"-s70000", 0, 60000, 1000, out_of_range("70000", "60000")},
      {"-s-5", 0, 0, 1000, out_of_range("-5", "0")},
      {"-S60000", 0, 60000, 1000, ""},
      {"-s250", 0, 250, 1000, ""},
      {"-m20", 0, 0, 20, ""},
      {"-m0", 0, 0, 1000, ""},
      {"-mx", 0, 0, 1000, ""},
      {"-i", 0, 0, 1000, "WARDEN: NodeIDs will be left in Alarm Sequences\n"},
      {"-G", 0, 0, 1000, "WARDEN: Remote alarms will NOT be logged to database\n"},
      {"-i -g -s-1", 0, 0, 1000,
       out_of_range("-1", "0") + "WARDEN: NodeIDs will be left in Alarm Sequences\n"
                                 "WARDEN: Remote alarms will NOT be logged to database\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    AV_OPTIONS o;
    std::string printed;
    av_parse_options(k.args, &o, &printed);
    EXPECT_EQ(o.console, k.console);
    EXPECT_EQ(o.s, k.s);
    EXPECT_EQ(o.m, k.m);
    EXPECT_EQ(printed, k.printed);
  }
  AV_OPTIONS o;
  std::string printed;
  av_parse_options("-A -f -O -L", &o, &printed);
  EXPECT_TRUE(o.a && o.f && o.o && o.log);
  EXPECT_FALSE(o.i || o.g);
  av_parse_options("", &o, &printed);
  EXPECT_FALSE(o.a || o.f || o.o || o.log || o.i || o.g);
}

TEST(Options, TheProcessPrintsTheBannerAndLogsToItsFile) {
  Plant p;
  avt::Warden w(p);
  avt::Viewer v(p, "-d8 -l -s70000 -i");
  ASSERT_TRUE(v.shows("MBX: Received 0 Active Alarms")) << v.out();
  const std::string& out = v.out();
  EXPECT_NE(out.find("WARDEN: -S 70000 is out of range, resetting to 60000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARDEN: NodeIDs will be left in Alarm Sequences\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ALERTPANE: START of Task ALERTPANE: D_AVIEW\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ALERTPANE: Running in the D1 Domain\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ALERTPANE: Application: " + p.app.name() + " User: U1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ALERTPANE: INI: View_mbx : 5:0\n"), std::string::npos) << out;
  EXPECT_EQ(v.count("CTL: scrol"), 0);  // level 9
  EXPECT_EQ(v.count("Cannot read the keyword map"), 0);
  int code = 0;
  v.stop();
  code = v.prog.wait_exit(10000);
  EXPECT_EQ(code, 0);
  std::string log = kvkit::slurp(p.app.app_dir() + "/" + p.app.name() + "/D1/U1/log/alertpane.log");
  EXPECT_EQ(kvkit::lines_with(log, " ALERTPANE: MBX: Received 5 Groups").size(), 1u) << log;
  EXPECT_EQ(kvkit::lines_with(log, " ALERTPANE: Alarm viewer stopped").size(), 1u) << log;
  // Without a keyword map the task reports it and runs on; a log that cannot be opened is said.
  // (a directory in the map's place: the shipped map further along KVPATH is not taken instead)
  std::filesystem::remove(p.home + "/key/en/al_sts.key");
  std::filesystem::create_directory(p.home + "/key/en/al_sts.key");
  std::filesystem::remove_all(p.app.app_dir() + "/" + p.app.name() + "/D1/U1/log");
  std::ofstream(p.app.app_dir() + "/" + p.app.name() + "/D1/U1/log") << "a file where the directory goes\n";
  avt::Viewer again(p, "-d1 -l");
  ASSERT_TRUE(again.shows("Cannot read the keyword map al_sts.key")) << again.out();
  EXPECT_TRUE(again.shows("Alarm viewer running")) << again.out();
  EXPECT_EQ(again.count("Unable to open logfile '"), 1) << again.out();
}

}  // namespace options_test
