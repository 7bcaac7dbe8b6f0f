// The base library in a kernel task: a program that calls the kernel reads the task environment
// through the kernel's lookup and keeps its message texts untranslated.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "ct_testdir.h"
#include "kvbase.h"
#include "kvcon.h"
#include "kvkernel.h"

namespace kvbase_kernel_test {

namespace {

using kvtest::ScopedEnv;
using kvtest::TempDir;

TEST(BaseInKernelTask, TheKernelIsPartOfTheProgram) {
  EXPECT_GT(kv_get_version(), 0);  // a call into the kernel links it in
  EXPECT_EQ(util_kernel_loaded(), 1);
}

TEST(BaseInKernelTask, EnvironmentValuesAreNeverCut) {
  ScopedEnv v("KVTESTVALUE", "abcdefgh");
  struct Case {
    size_t size;
    const char* expect;  // null: no value
  } cases[] = {{9, "abcdefgh"}, {64, "abcdefgh"}, {8, nullptr}, {1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buf[64] = "junk";
    char* r = util_task_env("KVTESTVALUE", buf, c.size);
    if (c.expect) {
      EXPECT_EQ(r, buf);
      EXPECT_STREQ(buf, c.expect);
    } else {
      EXPECT_EQ(r, nullptr);
    }
  }
  char buf[16];
  EXPECT_EQ(util_task_env("KVTEST_UNSET_VALUE", buf, sizeof buf), nullptr);
}

TEST(BaseInKernelTask, TextsStayInTheirCodePage) {
  TempDir home;
  home.touch("msg/en/task.txt", "TXT Gr\xF6\xDF" "e\n");
  home.touch("registry/HKEY_LOCAL_MACHINE.reg",
             "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\n"
             "\"OEMCP\"=\"850\"\n\"1252\"=\"\"\n");
  ScopedEnv h("KVHOME", home.path()), p("KVPATH", std::nullopt), cp("KVCODEPAGE", std::nullopt);
  ScopedEnv reg("KVREGISTRY", home / "registry");
  std::string got = kvtest::in_child([] {
    int n = msg_init("task");
    return std::to_string(n) + " " + std::to_string(GetConsoleCP()) + " " + msg_get("TXT");
  });
  EXPECT_EQ(got, "1 850 Gr\xF6\xDF" "e");  // a held console, and yet no translation
}

}  // namespace

}  // namespace kvbase_kernel_test
