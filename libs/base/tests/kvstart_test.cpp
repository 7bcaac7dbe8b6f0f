// What a person at a terminal is told when a program cannot start: why a CT file cannot be used
// (its full path, not there, a text table not compiled), why a global.ct cannot be used, a message
// file that is not found (once per file, where it was looked for), why the kernel refused a
// registration, and which arguments ask for the usage.
#include <gtest/gtest.h>

#include <string>

#include "ct_testdir.h"
#include "ctgen.h"
#include "kvcm.h"
#include "kvdom.h"
#include "kvkernel.h"
#include "kvmsg.h"
#include "kvstart.h"

namespace kvstart_test {

namespace {

using kvtest::ScopedEnv;
using kvtest::TempDir;

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StartTexts, AnOpenThatFailsNamesTheFullPathAndTheCause) {
  TempDir dir;
  kvtest::NoRoots no_roots;
  ctgen::CtFile good(0x300);
  good.table(0, "T").fields("a:u8").row({1});
  good.write(dir / "ct/good.ct");
  dir.touch("ct/text.ct", "table 0 T\n  fields a:u8\n  row 1\n");
  ctgen::CtFile magic(0x300);
  magic.table(1, "T").fields("a:u8").row({1});
  magic.magic(0x5958);
  magic.write(dir / "ct/magic.ct");
  ctgen::write_bytes(dir / "ct/short.ct", {'C'});
  struct Case {
    const char* name;
    int code;
    std::vector<std::string> says;  // "" after a good open
  } cases[] = {
      {"ct/missing.ct", KVCM_EOPEN, {"cannot open " + dir / "ct/missing.ct" + ": No such file or directory"}},
      {"ct/text.ct", KVCM_EMAGIC, {dir / "ct/text.ct", "text form, not compiled", "ctgen"}},
      {"ct/magic.ct", KVCM_EMAGIC, {dir / "ct/magic.ct", "is not a CT file"}},
      {"ct/short.ct", KVCM_EREAD, {dir / "ct/short.ct", "is not a CT file"}},
      {"ct/good.ct", KVCM_OK, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KVCM_FILE f{};
    ASSERT_EQ(kvcm_open(&f, dir.path().c_str(), c.name), c.code);
    EXPECT_EQ(std::string(kvcm_open_path()), dir / c.name);
    std::string why = kvcm_open_error();
    if (c.says.empty()) {
      EXPECT_EQ(why, "");
    }
    for (const std::string& s : c.says) EXPECT_TRUE(holds(why, s)) << why;
    if (c.code == KVCM_OK) kvcm_close(&f);
  }
}

TEST(StartTexts, AGlobalTableThatCannotBeUsedIsNamed) {
  TempDir dir;
  dir.mkdir("plant/ct");
  ScopedEnv app("KVAPP", dir.path());
  ScopedEnv domain("KVDOMAIN", std::string("plant"));
  uint32_t tags[1] = {0};
  const uint32_t objs[1] = {46};
  EXPECT_LT(dom_get_globals(tags, 1, objs), 0);
  EXPECT_TRUE(holds(dom_error(), dir / "plant/ct/global.ct")) << dom_error();
  EXPECT_TRUE(holds(dom_error(), "No such file")) << dom_error();
  dir.touch("plant/ct/global.ct", "table 0 GLOBAL\n");
  EXPECT_LT(dom_get_globals(tags, 1, objs), 0);
  EXPECT_TRUE(holds(dom_error(), "text form")) << dom_error();
  ScopedEnv no_domain("KVDOMAIN", std::nullopt);
  EXPECT_LT(dom_get_globals(tags, 1, objs), 0);
  EXPECT_TRUE(holds(dom_error(), "KVDOMAIN is not set")) << dom_error();
}

TEST(StartTexts, AMissingMessageFileIsToldOncePerFile) {
  TempDir home;
  kvtest::NoRoots no_roots;
  ScopedEnv kvhome("KVHOME", home.path());
  testing::internal::CaptureStderr();
  EXPECT_LT(msg_load("nosuchfile"), 0);
  EXPECT_LT(msg_load("nosuchfile"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(holds(err, "message file msg/")) << err;
  EXPECT_TRUE(holds(err, "/nosuchfile.txt not found below KVHOME=" + home.path())) << err;
  EXPECT_EQ(err.find("nosuchfile"), err.rfind("nosuchfile")) << "told twice: " << err;
  ScopedEnv gone("KVHOME", std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_LT(msg_load("otherfile"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(holds(err, "otherfile.txt not found (KVHOME is not set, nor KVPATH)")) << err;
}

TEST(StartTexts, ARefusedRegistrationSaysWhatWasReadAndWhatToDo) {
  struct Case {
    const char* what;
    std::optional<std::string> name, domain, user;
    int result;
    std::vector<std::string> says;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, -10,
       {"task T cannot register with the kernel: KVNAME, KVDOMAIN and KVUSER are not set", "KVAPP=(not set)",
        "KVNAME=(not set)", "kvkern task NAME USER TASK"}},
      {"no user", "PLANT", "PLANT", std::nullopt, -14, {"KVUSER is not set", "KVNAME=PLANT"}},
      {"not running", "NOSUCHAPP", "PLANT", "OPERATOR", -4,
       {"the kernel application NOSUCHAPP (KVNAME) is not running", "KVUSER=OPERATOR", "run manager"}},
      {"running already", "PLANT", "PLANT", "OPERATOR", -22, {"a task of that name runs already"}},
      // Not a missing application: the process cannot map the kernel (an address-space limit).
      {"no room for the window", "PLANT", "PLANT", "OPERATOR", -KV_E_WINDOW,
       {"cannot reserve the kernel", "address window", "KVNAME=PLANT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv app("KVAPP", std::nullopt), name("KVNAME", c.name), domain("KVDOMAIN", c.domain), user("KVUSER", c.user);
    testing::internal::CaptureStderr();
    kv_start_register_failed("T", c.result);
    std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& s : c.says) EXPECT_TRUE(holds(err, s)) << err;
    if (c.result == -KV_E_WINDOW) {
      EXPECT_FALSE(holds(err, "is not running")) << err;
    }
  }
}

TEST(StartTexts, TheArgumentsThatAskForTheUsage) {
  for (const char* a : {"-h", "-H", "-?", "/?", "--help", "--HELP"}) EXPECT_TRUE(kv_start_is_help(a)) << a;
  for (const char* a : {"-hx", "h", "-", "", "--hel", "-Z"}) EXPECT_FALSE(kv_start_is_help(a)) << a;
  EXPECT_FALSE(kv_start_is_help(nullptr));
  char p[] = "prog", x[] = "-x", h[] = "-?";
  char* none[] = {p, x};
  char* some[] = {p, x, h};
  EXPECT_FALSE(kv_start_wants_help(2, none));
  EXPECT_TRUE(kv_start_wants_help(3, some));
  testing::internal::CaptureStderr();
  kv_start_unknown_option("-Z", "usage: prog [-x]\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(holds(err, ": unknown option -Z\nusage: prog [-x]\n")) << err;
}

}  // namespace

}  // namespace kvstart_test
