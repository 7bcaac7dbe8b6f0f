// The historian stand-in's script: rules with their conditions and actions, the faults it refuses
// with their line, and the glob its conditions match with.
#include <gtest/gtest.h>

#include "hsstub.h"

namespace stub_script_test {

namespace {

using namespace hsstub;

// Literal script texts go through parse_script and literal patterns through glob, with no
// connection opened. A parse that succeeds fills the vector of rules, and one that fails returns
// false and leaves its message in err. Sizes are asserted before elements are indexed, so a short
// result ends the test instead of reading past the end.
TEST(HsStubScript, RulesConditionsAndActions) {
  std::vector<Rule> rules;
  std::string err;
  ASSERT_TRUE(parse_script("# a comment line\n"
                           "\n"
                           "exec alias=DB* count=2 skip=1 hold   # held twice after the first\n"
                           "FTCH sql=\"SELECT *\" reply 8 rows=20 text=\"two words\" release\n"
                           "* noise 3 sleep 10 drop\n",
                           &rules, &err))
      << err;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].line, 3);
  EXPECT_EQ(rules[0].fnc, "EXEC");
  EXPECT_EQ(rules[0].alias, "DB*");
  EXPECT_EQ(rules[0].count, 2);
  EXPECT_EQ(rules[0].skip, 1);
  ASSERT_EQ(rules[0].actions.size(), 1u);
  EXPECT_EQ(rules[0].actions[0].name, "hold");
  EXPECT_EQ(rules[1].sql, "SELECT *");
  ASSERT_EQ(rules[1].actions.size(), 2u);
  const Action& reply = rules[1].actions[0];
  EXPECT_EQ(reply.name, "reply");
  // A bare word after an action is a positional argument, while key=value words are reached
  // through opt(), whose second parameter is the fallback for an absent key.
  EXPECT_EQ(reply.args, std::vector<std::string>{"8"});
  EXPECT_EQ(reply.opt("rows"), "20");
  EXPECT_EQ(reply.opt("text"), "two words");
  EXPECT_EQ(reply.opt("db", "none"), "none");
  EXPECT_EQ(rules[1].actions[1].name, "release");
  EXPECT_EQ(rules[2].fnc, "*");
  // Without count= the field holds -1, yet a script that writes count=-1 is refused.
  EXPECT_EQ(rules[2].count, -1);
  ASSERT_EQ(rules[2].actions.size(), 3u);
  EXPECT_EQ(rules[2].actions[0].args, std::vector<std::string>{"3"});
}

TEST(HsStubScript, FaultsAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"FETCH reply\n", "line 1: no function FETCH"},
      {"OPEN\n", "line 1: a rule without action"},
      {"\nOPEN alias=X\n", "line 2: a rule without action"},
      {"OPEN wait\n", "line 1: no action wait"},
      {"OPEN count=-1 reply\n", "line 1: bad condition count=-1"},
      {"OPEN colour=red reply\n", "line 1: bad condition colour=red"},
      {"OPEN reply text=\"open\n", "line 1: a quote is not closed"},
      {"COMM noise\n", "line 1: noise takes one number"},
      {"COMM sleep x\n", "line 1: sleep takes one number"},
      {"COMM reply 1 2\n", "line 1: reply takes at most one result"},
      {"COMM stale abc\n", "line 1: bad result abc"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a message left by the previous one cannot pass for this one's.
    std::vector<Rule> rules;
    std::string err;
    EXPECT_FALSE(parse_script(c.text, &rules, &err)) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
}

// A pattern must cover the whole text, ignoring case: "*T1" fails on "FROM T12" because the 2 is
// left over, and "?" needs one character, so "DB?" fails on "DB".
TEST(HsStubScript, Globs) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},          {"*", "", true},           {"*", "anything", true},
      {"DB?", "db1", true},    {"DB?", "DB", false},      {"sel*t1", "SELECT A FROM T1", true},
      {"*T1", "FROM T12", false}, {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
  };
  for (const Case& c : cases) EXPECT_EQ(glob(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace

}  // namespace stub_script_test
