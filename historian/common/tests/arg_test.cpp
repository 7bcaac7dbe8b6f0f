// The option iterator over command lines and start-argument texts, as the historian and the
// database logger read them.
#include "hsc_arg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace arg_test {

namespace {

// One option as the iterator hands it out; value "<none>" stands for no value.
struct Opt {
  char letter;
  std::string value;
  bool operator==(const Opt &o) const { return letter == o.letter && value == o.value; }
};
const std::string kNone = "<none>";

std::ostream &operator<<(std::ostream &os, const Opt &o)
{
  return os << '-' << o.letter << '[' << o.value << ']';
}

// Every option up to the first 0 letter.
std::vector<Opt> drain()
{
  std::vector<Opt> got;
  for (int guard = 0; guard < 1000; ++guard) {
    const char *value = reinterpret_cast<const char *>(1);
    int letter = arg_next_option(&value);
    if (letter == 0) {
      EXPECT_EQ(value, nullptr);
      break;
    }
    got.push_back({static_cast<char>(letter), value ? value : kNone});
  }
  return got;
}

struct TextCase {
  const char *text;
  std::vector<Opt> want;
};

TEST(ArgSplit, StartArgumentTexts)
{
  const TextCase cases[] = {
      {"-L -S 40 -Q120", {{'L', kNone}, {'S', "40"}, {'Q', "120"}}},
      {"-S -5", {{'S', "-5"}}},
      {"-S -X", {{'S', kNone}, {'X', kNone}}},
      {"-E abc", {{'E', "abc"}}},
      // A "-" inside double quotes does not start an item; the quotes stay.
      {"-F \"a -b\" -G", {{'F', "\"a -b\""}, {'G', kNone}}},
      {"-F\"-x\"", {{'F', "\"-x\""}}},
      // Text in front of the first option: every option after it is kept, the last one too.
      {"rowvault -L -S 40", {{'L', kNone}, {'S', "40"}}},
      {"x -U3", {{'U', "3"}}},
      // Blanks around and between items belong to the separators.
      {"   -L    -S 40   ", {{'L', kNone}, {'S', "40"}}},
      {"-L\t-V 2", {{'L', kNone}, {'V', "2"}}},
      {"-Q  50", {{'Q', "50"}}},
      // A "-" inside a value splits the item, as stored start arguments have always been read.
      {"-Dab-cd", {{'D', "a"}, {'c', "d"}}},
      {"-date=dy.mo.year -Mode=nonbatch -time=hr:mi:sc",
       {{'d', "ate=dy.mo.year"}, {'M', "ode=nonbatch"}, {'t', "ime=hr:mi:sc"}}},
      {"-U3 -u3", {{'U', "3"}, {'u', "3"}}},
      {"-Otimeout=10 -o sleep=20", {{'O', "timeout=10"}, {'o', "sleep=20"}}},
      {"--x", {{'x', kNone}}},
      {"", {}},
      {"     ", {}},
      {"no options at all", {}},
  };
  for (const TextCase &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    ASSERT_EQ(arg_split_text(text.data()), 0);
    EXPECT_EQ(drain(), c.want);
    // After the end the iterator starts again at the first item (the logon options are read
    // from the same items a second time).
    EXPECT_EQ(drain(), c.want);
  }
}

TEST(ArgSplit, NullTextGivesNoOptions)
{
  ASSERT_EQ(arg_split_text(nullptr), 0);
  EXPECT_TRUE(drain().empty());
}

TEST(ArgSplit, ManyOptionsGrowTheItemArray)
{
  std::string text;
  std::vector<Opt> want;
  for (int i = 0; i < 300; ++i) {
    text += "-N" + std::to_string(i) + " ";
    want.push_back({'N', std::to_string(i)});
  }
  std::string small = "-A 1";
  ASSERT_EQ(arg_split_text(small.data()), 0);
  EXPECT_EQ(drain(), (std::vector<Opt>{{'A', "1"}}));
  ASSERT_EQ(arg_split_text(text.data()), 0);
  EXPECT_EQ(drain(), want);
}

struct ArgvCase {
  std::vector<std::string> argv;
  std::vector<Opt> want;
};

TEST(ArgArgv, CommandLines)
{
  const ArgvCase cases[] = {
      // The program name does not begin with "-" and is skipped.
      {{"rowvault", "-L", "-S", "40", "-Q120"}, {{'L', kNone}, {'S', "40"}, {'Q', "120"}}},
      {{"tablelog", "-S", "-3"}, {{'S', "-3"}}},
      {{"tablelog", "-S", "-X"}, {{'S', kNone}, {'X', kNone}}},
      {{"prog", "-E", "abc"}, {{'E', "abc"}}},
      {{"prog", "-E", "abc", "def", "-L"}, {{'E', "abc"}, {'L', kNone}}},
      {{"prog", "-Mode=nonbatch"}, {{'M', "ode=nonbatch"}}},
      {{"prog", "-V", "  7"}, {{'V', "7"}}},
      {{"prog", "-Dab-cd"}, {{'D', "ab-cd"}}},
      {{"prog"}, {}},
      {{"prog", "-L"}, {{'L', kNone}}},
  };
  for (const ArgvCase &c : cases) {
    std::vector<char *> argv;
    std::vector<std::string> store = c.argv;
    for (std::string &s : store)
      argv.push_back(s.data());
    argv.push_back(nullptr);
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : c.argv[0]);
    arg_set_argv(static_cast<int>(c.argv.size()), argv.data());
    EXPECT_EQ(drain(), c.want);
    EXPECT_EQ(drain(), c.want);
  }
}

TEST(ArgSplit, LoneDashEndsTheOptions)
{
  // The callers stop at the letter 0; the items after a lone "-" are still there for a later pass.
  std::string text = "-L - -S 4";
  ASSERT_EQ(arg_split_text(text.data()), 0);
  EXPECT_EQ(drain(), (std::vector<Opt>{{'L', kNone}}));
  EXPECT_EQ(drain(), (std::vector<Opt>{{'S', "4"}}));
  EXPECT_EQ(drain(), (std::vector<Opt>{{'L', kNone}}));
}

TEST(ArgArgv, EmptyVector)
{
  arg_set_argv(0, nullptr);
  EXPECT_TRUE(drain().empty());
  // A null value pointer is allowed.
  char prog[] = "p", opt[] = "-L";
  char *argv[] = {prog, opt, nullptr};
  arg_set_argv(2, argv);
  EXPECT_EQ(arg_next_option(nullptr), 'L');
  EXPECT_EQ(arg_next_option(nullptr), 0);
}

}  // namespace

}  // namespace arg_test
