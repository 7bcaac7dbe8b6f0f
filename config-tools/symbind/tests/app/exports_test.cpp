// The symbind program file exports its PLC-language lexer library, and nothing of its own.
#include <gtest/gtest.h>

#include <string>

#include "kvtestkit.h"

namespace exports_test {

namespace {

TEST(SymbindExports, TheProgramFileExportsTheLexerLibraryOnly) {
  kvkit::Program nm;
  ASSERT_TRUE(nm.start({"/usr/bin/nm", "-DC", "--defined-only", std::string(KV_BIN_DIR) + "/symbind"}));
  ASSERT_EQ(nm.wait_exit(60000), 0) << nm.output();
  const std::string out = nm.output();
  for (const char* name : {"AnaLex::AnaLex(", "yy_scan::", "SynLex::", "trace_ustoken(", "motcle(char const*)",
                           "getUsForm(int)", "analex_is_DIGIT(int)", "UsAtsValue::", "vtable for AnaLex"})
    EXPECT_NE(out.find(name), std::string::npos) << name;
  for (const char* name : {"CLinkerApp", "link_single", "WernReader", "box_error", "fef_analyse"})
    EXPECT_EQ(out.find(name), std::string::npos) << name;
}

}  // namespace

}  // namespace exports_test
