// Ini file values: sections and keys without case, blanks and quotes, defaults, cut values,
// numbers, and files that hold nothing.
#include "kvini.h"
#include "kvmutate.h"
#include "kvtestkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace kvini_test {

namespace {

// Binary mode keeps line ends and zero bytes exactly as given. The temporary stream closes at the
// end of its statement, so the text is on disk before the path is returned.
std::string write_file(const kvkit::TempDir &dir, const std::string &name, const std::string &text)
{
  std::string path = dir.path + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The buffer starts full of 'x', so a missing end byte makes strlen run past the returned count
// and the check fails; the string's own terminator stops it there. The count therefore has to
// exclude the end byte. size must be at least 1.
std::string get(const char *section, const char *key, const char *def, const std::string &file, DWORD size = 256)
{
  std::string buf(size, 'x');
  DWORD n = GetPrivateProfileString(section, key, def, buf.data(), size, file.c_str());
  EXPECT_EQ(n, strlen(buf.c_str())) << key;
  return buf.c_str();
}

TEST(Ini, StringValues)
{
  kvkit::TempDir dir("kvini");
  // Mixes both line endings and repeats [AppSettings] at the end, so that the cases can show that
  // only the first section of a name is searched and the first of two equal keys wins.
  std::string f = write_file(dir, "a.ini",
                             "; a comment\r\n"
                             "top=outside any section\n"
                             "[AppSettings]\r\n"
                             "  Projects = 2  \r\n"
                             "CBProject1=/srv/projects/one\n"
                             "quoted=\"  with blanks  \"\n"
                             "single='x'\n"
                             "lone=\"\n"
                             "empty=\n"
                             "eq=a=b\n"
                             "dup=first\n"
                             "dup=second\n"
                             "; CBProject2=/commented\n"
                             "[ healthcheck ]\n"
                             "ConnectionString1=Provider=MSDASQL;DATA SOURCE=KvPlantA\n"
                             "[AppSettings]\n"
                             "later=not read\n");
  // An empty value counts as present and beats the default, a lone quote stays because it has no
  // partner, and only the first '=' splits a line, so "eq=a=b" gives "a=b". The "\n" default must
  // come back untrimmed.
  struct Case {
    const char *section, *key, *def, *want;
  } cases[] = {
      {"AppSettings", "CBProject1", "ERROR", "/srv/projects/one"},
      {"appsettings", "cbproject1", "ERROR", "/srv/projects/one"},
      {"AppSettings", "Projects", "", "2"},
      {"AppSettings", "quoted", "", "  with blanks  "},
      {"AppSettings", "single", "", "x"},
      {"AppSettings", "lone", "", "\""},
      {"AppSettings", "empty", "def", ""},
      {"AppSettings", "eq", "", "a=b"},
      {"AppSettings", "dup", "", "first"},
      {"AppSettings", "CBProject2", "ERROR", "ERROR"},
      {"AppSettings", "later", "none", "none"},
      {"AppSettings", "top", "none", "none"},
      {"HealthCheck", "ConnectionString1", "", "Provider=MSDASQL;DATA SOURCE=KvPlantA"},
      {"HealthCheck", "CBProject1", "\n", "\n"},
      {"Missing", "x", "def", "def"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(get(c.section, c.key, c.def, f), c.want) << c.section << "/" << c.key;
  // Cut to the buffer, always ended.
  EXPECT_EQ(get("AppSettings", "CBProject1", "", f, 5), "/srv");
  // Size 1 has room for the end byte alone.
  EXPECT_EQ(get("AppSettings", "CBProject1", "", f, 1), "");
  // A default is cut like a value: size 4 leaves three characters, "a l".
  EXPECT_EQ(get("AppSettings", "missing", "a long default", f, 4), "a l");
  char b[8] = "x";
  // A null section, a null buffer and a zero size each return 0, not the default's length.
  EXPECT_EQ(GetPrivateProfileString(nullptr, "k", "d", b, sizeof b, f.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileString("AppSettings", "CBProject1", "d", nullptr, 8, f.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileString("AppSettings", "CBProject1", "d", b, 0, f.c_str()), 0u);
}

TEST(Ini, Numbers)
{
  kvkit::TempDir dir("kvini");
  std::string f = write_file(dir, "n.ini",
                             "[s]\nplain=12\nsigned=+7\nnegative=-3\ntext=abc\nmixed=42abc\nhex=0x1F\nhuge=99999999999\n");
  // The default serves only a missing key: "abc" is present and reads as 0, not 5. Leading digits
  // count, so "42abc" is 42, and 0x1F is 31. A negative value gives 0, 99999999999 is held at the
  // 32-bit maximum, and a default of -1 comes back as its unsigned form.
  struct Case {
    const char *key;
    int def;
    UINT want;
  } cases[] = {{"plain", 5, 12},       {"signed", 5, 7},        {"negative", 5, 0}, {"text", 5, 0},
               {"mixed", 5, 42},       {"hex", 5, 31},          {"huge", 5, 0xFFFFFFFFu}, {"missing", 5, 5},
               {"missing", -1, UINT(-1)}};
  for (const Case &c : cases)
    EXPECT_EQ(GetPrivateProfileInt("s", c.key, c.def, f.c_str()), c.want) << c.key;
}

TEST(Ini, FilesThatHoldNothing)
{
  kvkit::TempDir dir("kvini");
  // The key sits in the first 8 bytes, yet the default is expected: a file of this size, just over
  // 1 MiB, is refused whole rather than read up to a limit.
  std::string big = write_file(dir, "big.ini", "[s]\nk=v\n" + std::string((1 << 20) + 1, ';'));
  // The explicit length 8 is needed because a string built from a plain literal would stop at the
  // zero byte.
  std::string binary = write_file(dir, "bin.ini", std::string("[s]\0k=v\n", 8) + "\xff\xfe[s]\nk=w\n");
  // Too large, absent and a directory all have to look the same to the caller.
  for (const std::string &f : {big, dir.path + "/absent.ini", dir.path}) {
    EXPECT_EQ(get("s", "k", "none", f), "none") << f;
    EXPECT_EQ(GetPrivateProfileInt("s", "k", 9, f.c_str()), 9u) << f;
  }
  // Damaged bytes are text like any other: the section holds the key of the next good line.
  EXPECT_EQ(get("s", "k", "none", binary), "w");
}

// Damaged ini files: every read ends, stays within its buffer and gives a value or the default.
TEST(Ini, SeededMutationsGiveValuesOrDefaults)
{
  kvkit::TempDir dir("kvini");
  const std::string good = "[AppSettings]\nProjects=2\nCBProject1=/srv/one\nCBFVP1=start.txt\n"
                           "[HealthCheck]\nEntries=1\nConnectionString1=Provider=MSDASQL;DATA SOURCE=A\n";
  const char *keys[][2] = {{"AppSettings", "Projects"}, {"AppSettings", "CBProject1"}, {"AppSettings", "CBFVP1"},
                           {"HealthCheck", "Entries"}, {"HealthCheck", "ConnectionString1"}};
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(60); round++) {
      std::string f = write_file(dir, "m.ini", kvmut::mutated(good, rng));
      for (const auto &k : keys) {
        // The call is told 8 of the 16 bytes, so the rest keeps its 'z' fill as a guard. The
        // undamaged connection string is longer than 7 characters, so cutting is exercised as
        // well.
        char buf[16];
        std::memset(buf, 'z', sizeof buf);
        DWORD n = GetPrivateProfileString(k[0], k[1], "D", buf, 8, f.c_str());
        // The count leaves out the end byte, so 7 is the most that fits. The seed and round in the
        // message tell which mutation failed.
        ASSERT_LT(n, 8u) << seed << "/" << round;
        ASSERT_EQ(buf[n], '\0');
        ASSERT_EQ(buf[9], 'z'); // nothing written beyond the buffer given
        // The result is not checked, as a damaged number may read as anything; the call only has
        // to return.
        GetPrivateProfileInt(k[0], k[1], 3, f.c_str());
      }
    }
  }
}

} // namespace

}  // namespace kvini_test
