// Tests of Tagupgrade on Kvapps made by cnftool: the conversion and its report, a second run and
// -C, the arguments, a Kvapp without QSL, the rows of other header rows left to their own pass,
// a storage failure at each update (nothing kept, no report), and the program as a process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvtestkit.h"
#include "tagupgrade.h"

namespace tagupgrade_test {

namespace {

using V = std::vector<std::string>;

const char* kQsl = R"(ac QSL qsl.ac "QSL networking"
  cdb QSL_HDR
    field NAME 16
    field KIND 16
  end
  cdb QSL_IO related QSL_HDR
    field NAME 16 selection
    field ITEM 16
    field VALUE 48
  end
  cdb QSL_EXT related QSL_HDR
    field NAME 16 selection
    field ITEM 16
    field VALUE 48
  end
  row QSL_HDR NAME=LINE1 KIND=CLIENT
    row QSL_IO ITEM=I1 VALUE=LEVEL
    row QSL_IO ITEM=I2 VALUE=level
    row QSL_IO ITEM=I3 VALUE=12.5
    row QSL_IO ITEM=I4
    row QSL_IO ITEM=I5 VALUE="'7"
    row QSL_EXT ITEM=E1 VALUE=PUMP
  row QSL_HDR NAME=SRV KIND=SERVER
    row QSL_IO ITEM=S1 VALUE=LEVEL
  row QSL_HDR NAME=LINE2 KIND=server
    row QSL_IO ITEM=L1 VALUE=PUMP
end
tag LEVEL domain=SHARED type=ANALOG
tag PUMP domain=SHARED type=DIGITAL
)";

// The QSL rows after a first conversion.
const char* kConverted = R"(  row QSL_HDR NAME=LINE1 KIND=CLIENT
    row QSL_IO ITEM=I1 VALUE=LEVEL
    row QSL_IO ITEM=I2 VALUE='level
    row QSL_IO ITEM=I3 VALUE='12.5
    row QSL_IO ITEM=I4
    row QSL_IO ITEM=I5 VALUE='7
    row QSL_EXT ITEM=E1 VALUE=PUMP
  row QSL_HDR NAME=SRV KIND=SERVER
    row QSL_IO ITEM=S1 VALUE='LEVEL
  row QSL_HDR NAME=LINE2 KIND=server
    row QSL_IO ITEM=L1 VALUE=PUMP
)";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Tagupgrade : ::testing::Test {
  kvkit::TempDir app{"tuapp"};
  std::string report = app.path + "/admin/qsl.dat";

  void SetUp() override {
    setenv("KVHOME", "/opt/kvhome", 1);
    unsetenv("KVAPP");
  }
  void TearDown() override {
    tu_fail_update_at(0);
    unsetenv("KVHOME");
    unsetenv("KVAPP");
  }
  static std::string cnftool(const V& args, int* code) {
    kvkit::Program p;
    V argv = {KV_BIN_DIR "/cnftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv, {{"KVHOME", KV_SOURCE_DIR "/kvhome"}})) return "cannot start cnftool";
    *code = p.wait_exit(60000);
    return p.output();
  }
  void load(const std::string& text) {
    std::ofstream(app.path + "/in.cnf") << text;
    int code = -1;
    std::string out = cnftool({"load", app.path, app.path + "/in.cnf"}, &code);
    ASSERT_EQ(code, 0) << out;
  }
  std::string dump() {
    int code = -1;
    std::string out = cnftool({"dump", app.path}, &code);
    EXPECT_EQ(code, 0) << out;
    return out;
  }
  // The QSL rows of the dump.
  std::string rows() {
    std::string d = dump(), out;
    std::istringstream in(d);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("  row ", 0) == 0 || l.rfind("    row ", 0) == 0) out += l + "\n";
    return out;
  }
  // Runs the converter in this process: its exit code; what it printed in *printed.
  int run(V args, std::string* printed = nullptr) {
    std::vector<char*> argv;
    args.insert(args.begin(), "tagupgrade");
    for (std::string& a : args) argv.push_back(a.data());
    ::testing::internal::CaptureStdout();
    int code = tagupgrade_main(int(argv.size()), argv.data());
    std::string o = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = o;
    return code;
  }
  // The report's lines with the date masked.
  V report_lines() {
    V out;
    std::istringstream in(slurp(report));
    for (std::string l; std::getline(in, l);) out.push_back(l.rfind("DATE:  ", 0) == 0 ? "DATE:  (masked)" : l);
    return out;
  }
};

V banner(const std::string& kvapp) {
  return {"0001 " + std::string(63, '-'), "Tagupgrade:  Converter Vx.x -> Vx.7",
          "             (update I/O TAG-Constant Field)", "DATE:  (masked)", "KVAPP: " + kvapp, "KVHOME: /opt/kvhome",
          std::string(69, '-'), "AC: QSL networking"};
}

TEST_F(Tagupgrade, ConvertsOnceReportsWhatItDidAndAgainOnlyWithC) {
  load(kQsl);
  std::string printed;
  EXPECT_EQ(run({"-A" + app.path}, &printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(rows(), kConverted);
  V want = banner(app.path);
  for (const char* l : {"HEADER: LINE1 CLIENT 0", "  update TAG: LEVEL", "  update constant: level",
                        "  update constant: 12.5", "  update TAG: ", "  update TAG: PUMP", "HEADER: SRV SERVER 1",
                        "  update constant: LEVEL", "HEADER: LINE2 server 0", "  update TAG: PUMP"})
    want.push_back(l);
  want.push_back(std::string(69, '-'));
  EXPECT_EQ(report_lines(), want);
  // The date line: the local time of the start, with its trailing blank.
  std::string text = slurp(report);
  size_t d = text.find("DATE:  ");
  ASSERT_NE(d, std::string::npos);
  EXPECT_EQ(text.substr(d + 26, 2), " \n") << text.substr(d, 30);
  EXPECT_EQ(text.find("/admin/.qsl"), std::string::npos);

  // A second run changes nothing and leaves the report as it is.
  std::string before = dump(), old_report = slurp(report);
  EXPECT_EQ(run({"-A" + app.path}, &printed), 1);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(slurp(report), old_report);
  // -C (with anything after it) converts again: constants stay, tag references are rewritten.
  EXPECT_EQ(run({"-Cxx", "-a" + app.path}, &printed), 0);
  EXPECT_EQ(rows(), kConverted);
  want = banner(app.path);
  for (const char* l : {"HEADER: LINE1 CLIENT 0", "  update TAG: LEVEL", "  update TAG: ", "  update TAG: PUMP",
                        "HEADER: SRV SERVER 1", "HEADER: LINE2 server 0", "  update TAG: PUMP"})
    want.push_back(l);
  want.push_back(std::string(69, '-'));
  EXPECT_EQ(report_lines(), want);
  // Only the report is left in admin.
  V names;
  for (auto& e : std::filesystem::directory_iterator(app.path + "/admin")) names.push_back(e.path().filename());
  EXPECT_EQ(names, V{"qsl.dat"});
}

// The usage lines that follow an argument Tagupgrade does not know.
std::string usage() {
  return "usage: tagupgrade [-P<installation>] [-A<kvapp>] [-C]\n"
         "  converts QSL's tag-or-constant fields of the Kvapp directory (-A, else KVAPP) once; the\n"
         "  installation (-P, else KVHOME) holds the configuration's descriptions; -C converts again.\n";
}

TEST_F(Tagupgrade, ArgumentsAndTheEnvironment) {
  load(kQsl);
  struct Case {
    const char* what;
    V args;
    const char* kvapp_env;  // null: unset
    int code;
    std::string printed;
    bool converted;
  } cases[] = {
      {"no Kvapp directory at all", {}, nullptr, 1, "Tagupgrade: no Kvapp directory (set KVAPP or give -A)\n", false},
      {"an empty -A overrides KVAPP", {"-A"}, "APP", 1, "Tagupgrade: no Kvapp directory (set KVAPP or give -A)\n", false},
      {"a directory too long", {"-A/" + std::string(255, 'd')}, nullptr, 1,
       "Tagupgrade: a directory is longer than 255 characters\n", false},
      {"an unknown argument is printed, the conversion goes on", {"-x1", "plain", "-pKVH"}, "APP", 0,
       " ****** unknown argument:-x1\n" + usage() + " ****** unknown argument:plain\n" + usage(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(app.path + "/admin");
    if (c.kvapp_env) setenv("KVAPP", app.path.c_str(), 1);
    else unsetenv("KVAPP");
    std::string printed;
    EXPECT_EQ(run(c.args, &printed), c.code);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(std::filesystem::exists(report), c.converted);
    EXPECT_FALSE(std::filesystem::exists("/admin/qsl.dat"));
  }
  // -p set the installation directory the report names; an empty -P is allowed.
  EXPECT_NE(slurp(report).find("\nKVHOME: KVH\n"), std::string::npos);
  setenv("KVAPP", app.path.c_str(), 1);
  EXPECT_EQ(run({"-c", "-P"}), 0);
  EXPECT_NE(slurp(report).find("\nKVHOME: \n"), std::string::npos);
}

TEST_F(Tagupgrade, AKvappWithoutQslOrWithoutItsDirectory) {
  load("tag LEVEL domain=SHARED type=ANALOG\n");
  std::string printed;
  EXPECT_EQ(run({"-A" + app.path}, &printed), 1);
  EXPECT_EQ(printed, "QSL is not installed\n");
  EXPECT_FALSE(std::filesystem::exists(app.path + "/admin"));
  EXPECT_EQ(run({"-A" + app.path + "/none"}, &printed), 1);
  // Cnfstore's message comes on standard output while there is no report.
  EXPECT_EQ(printed, "Cnfstore: Kvapp directory does not exist: the Kvapp directory \"" + app.path +
                         "/none\" does not exist\nError(-20): unable to open edit session\n"
                         "Tagupgrade: the configuration database of the Kvapp " + app.path +
                         "/none cannot be opened (installation /opt/kvhome)\n");
}

TEST_F(Tagupgrade, AStorageFailureAtAnyUpdateKeepsNothing) {
  load(kQsl);
  const std::string before = dump();
  // The conversion makes 11 updates: two for each tag reference, one for each new constant.
  for (int n = 1; n <= 11; n++) {
    SCOPED_TRACE("update " + std::to_string(n));
    tu_fail_update_at(n);
    std::string printed;
    EXPECT_EQ(run({"-A" + app.path}, &printed), 1);
    EXPECT_EQ(printed, "Cnfstore: the update of a row failed (test)\n"
                       "Tagupgrade: the conversion failed; nothing was changed\n");
    EXPECT_EQ(dump(), before);
    EXPECT_FALSE(std::filesystem::exists(report));
    V left;
    for (auto& e : std::filesystem::directory_iterator(app.path + "/admin")) left.push_back(e.path().filename());
    EXPECT_EQ(left, V{});
  }
  tu_fail_update_at(12);  // past the last update: the conversion goes through
  EXPECT_EQ(run({"-A" + app.path}), 0);
  tu_fail_update_at(0);
  EXPECT_EQ(rows(), kConverted);
}

// Cnfstore's handle table is filled up to k free handles, for k = 0, 1, 2, ... until the conversion
// goes through. Wherever a handle is missing the run fails and keeps nothing: so also when the
// object database cannot be had ("Cannot find object CDB", which would otherwise have made every
// value a constant) and when the tag record for the look-up cannot be made (a tag reference must
// not be turned into a constant because the look-up could not run).
TEST_F(Tagupgrade, WithoutCnfstoreHandlesNothingIsKeptAndNoTagBecomesAConstant) {
  load(kQsl);
  const std::string before = dump();
  std::vector<KVCFG_VALERR> held;
  // Filled without a word: the run's own messages are what the test looks at.
  auto fill = [&] {
    kvCfg_set_msgbox_handler([](const char*, const char*, int) { return 0; });
    for (KVCFG_VALERR v = 0; kvCfgValErr_create(&v) == 0;) held.push_back(v);
    kvCfg_set_msgbox_handler(nullptr);
  };
  fill();
  ASSERT_GT(held.size(), 1000u);
  bool no_object_db = false, no_tag_record = false, converted = false;
  for (size_t k = 0; k < 100 && !converted; k++) {
    SCOPED_TRACE("free handles " + std::to_string(k));
    fill();
    for (size_t i = 0; i < k; i++) {
      kvCfgValErr_destroy(&held.back());
      held.pop_back();
    }
    std::string printed;
    int code = run({"-A" + app.path}, &printed);
    if (code == 0) {
      converted = true;
      break;
    }
    EXPECT_EQ(code, 1) << printed;
    EXPECT_FALSE(std::filesystem::exists(report));
    const bool object_db = printed.find("Cannot find object CDB\n") != std::string::npos;
    // The first look-up of a tag: the object database is there, its tag record is not.
    const bool tag_record = !object_db && no_object_db && !no_tag_record;
    if (object_db || tag_record) {
      EXPECT_NE(printed.find("Tagupgrade: the conversion failed; nothing was changed\n"), std::string::npos) << printed;
      EXPECT_EQ(dump(), before);
    }
    no_object_db = no_object_db || object_db;
    no_tag_record = no_tag_record || tag_record;
  }
  for (KVCFG_VALERR& v : held) kvCfgValErr_destroy(&v);
  EXPECT_TRUE(no_object_db);
  EXPECT_TRUE(no_tag_record);
  ASSERT_TRUE(converted);
  EXPECT_EQ(rows(), kConverted);
}

TEST_F(Tagupgrade, AValueTooLongForItsApostropheFailsTheWholeConversion) {
  std::string q = kQsl;
  q.replace(q.find("VALUE=12.5"), 10, "VALUE=" + std::string(48, '9'));
  load(q);
  const std::string before = dump();
  std::string printed;
  EXPECT_EQ(run({"-A" + app.path}, &printed), 1);
  EXPECT_NE(printed.find("Tagupgrade: the conversion failed; nothing was changed\n"), std::string::npos) << printed;
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(Tagupgrade, TheProgram) {
  load(kQsl);
  kvkit::Program p;
  ASSERT_TRUE(p.start({KV_BIN_DIR "/tagupgrade"}, {{"KVAPP", app.path}, {"KVHOME", "/opt/kvhome"}}));
  EXPECT_EQ(p.wait_exit(30000), 0);
  EXPECT_EQ(p.output(), "");
  EXPECT_EQ(rows(), kConverted);
  kvkit::Program q;
  ASSERT_TRUE(q.start({KV_BIN_DIR "/tagupgrade", "-A" + app.path}));
  EXPECT_EQ(q.wait_exit(30000), 1);
}

}  // namespace

}  // namespace tagupgrade_test
