// Tests of the registry stand-in: hive files in a temporary $KVREGISTRY, the built-in defaults, the
// refusal of malformed files and the result codes of the Reg* calls.

#include "kvreg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kvreg_test {

namespace fs = std::filesystem;

namespace {

// Tests opening, querying and closing registry keys against hive files that the tests write
// themselves. The fixture gives each test an empty directory and points KVREGISTRY at it, then
// restores the variable and removes the directory afterwards. A test replaces a hive file, opens a
// key and compares types, bytes and result codes; helpers turn a failed query into "#" and its
// code so that one string comparison covers both outcomes. Opening a key takes in the current
// file, while handles already open keep what they were opened on.
class Registry : public ::testing::Test {
protected:
  fs::path dir;
  std::string saved;
  // Tells a variable that was unset from one set to an empty string, so that TearDown can restore
  // either.
  bool had_saved = false;

  void SetUp() override
  {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/kvreg_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    if (const char *v = getenv("KVREGISTRY")) {
      saved = v;
      had_saved = true;
    }
    setenv("KVREGISTRY", dir.c_str(), 1);
  }
  void TearDown() override
  {
    if (had_saved)
      setenv("KVREGISTRY", saved.c_str(), 1);
    else
      unsetenv("KVREGISTRY");
    // With an error code remove_all reports a failure here instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Writes a hive file by rename, as a writer that replaces it atomically would.
  void write_hive(const char *hive, const std::string &text)
  {
    // The temporary file lies in the same directory because a rename is atomic only within one
    // file system.
    fs::path tmp = dir / (std::string(hive) + ".tmp");
    {
      // The block closes the stream before the rename, so the hive file appears with all its text.
      // Binary mode keeps line ends as given.
      std::ofstream f(tmp, std::ios::binary);
      f << text;
    }
    fs::rename(tmp, dir / (std::string(hive) + ".reg"));
  }
};

// The stored bytes of a text value: the text and its NUL.
std::vector<BYTE> sz(const char *text)
{
  return std::vector<BYTE>(text, text + strlen(text) + 1);
}

// The text of a string value, or the error code as "#<code>".
std::string query_text(HKEY key, const char *name)
{
  BYTE buf[256];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(key, name, nullptr, &type, buf, &size);
  if (rc != ERROR_SUCCESS)
    return "#" + std::to_string(rc);
  // The size is checked before it is used as an index: a value with no bytes would otherwise read
  // in front of the buffer.
  if (type != REG_SZ || size == 0 || buf[size - 1] != 0)
    return "#type";
  return std::string(reinterpret_cast<char *>(buf), size - 1);
}

// Opens the key anew on each call and so sees the hive as it is now. "#2" (file not found) can
// mean that the key is missing or only the value.
std::string intl_value(const char *name)
{
  HKEY k = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, "Control Panel\\International", 0, KEY_READ, &k);
  if (rc != ERROR_SUCCESS)
    return "#" + std::to_string(rc);
  std::string v = query_text(k, name);
  RegCloseKey(k);
  return v;
}

// Runs fn with stderr sent to a temporary file and returns what was written there.
template <typename F> std::string capture_stderr(F fn)
{
  // Empties the buffer first, so that earlier output is not taken for output of fn.
  fflush(stderr);
  FILE *tmp = tmpfile();
  int saved = dup(2);
  // Works on the descriptor, so it catches whatever is written to stderr by any route. fn has to
  // return normally, as a throw would leave stderr redirected.
  dup2(fileno(tmp), 2);
  fn();
  // Must come before the descriptor is put back, or buffered text would go to the real stderr and
  // be missing from the result.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // Writing left the file position at the end, so reading has to start over.
  rewind(tmp);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
    out.append(buf, n);
  fclose(tmp);
  return out;
}

TEST_F(Registry, DefaultsOfAUsEnglishInstallationWithoutFiles)
{
  // The unset case comes last, since the variable stays unset for the rest of the test.
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "KVREGISTRY unset" : "empty KVREGISTRY directory");
    if (unset)
      unsetenv("KVREGISTRY");
    EXPECT_EQ(intl_value("sDate"), "/");
    EXPECT_EQ(intl_value("sTime"), ":");
    EXPECT_EQ(intl_value("iDate"), "0");
    EXPECT_EQ(intl_value("sShortDate"), "M/d/yyyy");
    EXPECT_EQ(intl_value("LocaleName"), "en-US");
    // The key exists among the defaults, so this result comes from the value query.
    EXPECT_EQ(intl_value("sNoSuchValue"), "#2");
    HKEY k = nullptr;
    // The checked keys of the other hives have no defaults, and a failed open leaves the handle
    // null.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  }
}

TEST_F(Registry, HiveFileReplacesTheDefaults)
{
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Halvorn]\n\"x\"=\"1\"\n");
  // The file replaces the defaults as a whole and is not merged with them: the International key
  // is gone, and "#2" comes from the open.
  EXPECT_EQ(intl_value("sDate"), "#2");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\HALVORN", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(query_text(k, "X"), "1");
  RegCloseKey(k);
}

TEST_F(Registry, ValuesOfEveryForm)
{
  // One file with the forms the reader must take: a byte order mark, CR LF ends, a comment, an
  // indented line, a hex list continued after a backslash and a last byte of one digit. The
  // Bootkeeper key comes twice in different case; both sections are one key, and the later "twice"
  // replaces "Twice".
  write_hive(
      "HKEY_LOCAL_MACHINE",
      "\xEF\xBB\xBF"
      "REGEDIT4\r\n"
      "; a comment, then blank lines\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tarnwell\\Korvane\\Bootkeeper]\r\n"
      "\"WarmStartFlag\"=dword:00000001\r\n"
      "  \"Big\"=dword:FFFFfffe\r\n"
      "@=\"default text\"\r\n"
      "\"Quoted\"=\"say \\\"hi\\\" to C:\\\\kv\"\r\n"
      "\"Empty\"=\"\"\r\n"
      "\"Blob\"=hex:01,02,0a,\\\r\n"
      "   ff,7\r\n"
      "\"NoBytes\"=hex:\r\n"
      "\"Expand\"=hex(2):25,00\r\n"
      "\"Multi\"=hex(7):61,00,62,00,00\r\n"
      "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Twice\"=\"first\"\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service\\Settings]\r\n"
      "\"KvappDir\"=\"/srv/kvapp\"\r\n"
      "[HKEY_LOCAL_MACHINE\\software\\tarnwell\\korvane\\bootkeeper]\r\n"
      "\"twice\"=\"second\"\r\n");
  // Numbers are expected as their little-endian bytes, so dword FFFFfffe is fe ff ff ff. The
  // continued hex list 01,02,0a and ff,7 joins to five bytes. A null name and an empty name both
  // mean the default value, written as @ in the file.
  struct Case {
    const char *key, *name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "WarmStartFlag", REG_DWORD, {1, 0, 0, 0}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "big", REG_DWORD, {0xfe, 0xff, 0xff, 0xff}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", nullptr, REG_SZ, sz("default text")},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "", REG_SZ, sz("default text")},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Quoted", REG_SZ, sz("say \"hi\" to C:\\kv")},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Empty", REG_SZ, {0}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Blob", REG_BINARY, {1, 2, 10, 0xff, 7}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "NoBytes", REG_BINARY, {}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Expand", REG_EXPAND_SZ, {0x25, 0}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"Software\\Tarnwell\\Korvane\\Bootkeeper", "Twice", REG_SZ, sz("second")},
      {"SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service\\Settings", "KvappDir", REG_SZ,
       sz("/srv/kvapp")},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + (c.name ? c.name : "(null)"));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.key, 0, KEY_READ, &k), ERROR_SUCCESS);
    BYTE buf[64];
    // 99 is no type that a row expects, so a match shows that the call stored one.
    DWORD size = sizeof buf, type = 99;
    ASSERT_EQ(RegQueryValueEx(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + size), c.data);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  }
}

TEST_F(Registry, MalformedFilesAreRefusedWithTheirLine)
{
  struct Case {
    const char *text;
    int line;
    const char *why;
  } cases[] = {
      {"", 1, "empty file"},
      {"Windows Registry Editor Version 5.00\n", 1, "REGEDIT4"},
      {"REGEDIT4\n\"a\"=\"b\"\n", 2, "before the first key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n", 2, "outside the hive"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X\n", 2, "closing"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X\\\\Y]\n", 2, "empty key name"},
      {"REGEDIT4\n[-HKEY_CURRENT_USER\\X]\n", 2, "deletion"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=-\n", 3, "deletion"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=\"b\n", 3, "unterminated"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=\"b\\n\"\n", 3, "escape"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=\"b\" x\n", 3, "after the closing quote"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"\"b\"\n", 3, "'='"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=dword:123456789\n", 3, "dword"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=dword:12g4\n", 3, "dword"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=dword:\n", 3, "dword"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex:01,2x\n", 3, "hex byte"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex:01,\n", 3, "comma"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex:01,\\", 3, "end of the file"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex:01,\\\n\n\"b\"=\"\"\n", 4, "comma"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex:01,\\\n  02,zz\n", 4, "hex byte"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=hex(q):01\n", 3, "type"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"a\"=12\n", 3, "bad value data"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\nstray words\n", 3, "unrecognised"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X\x01Y]\n", 2, "control character"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    write_hive("HKEY_CURRENT_USER", c.text);
    LONG rc = -1;
    // Starts as a non-null value, so the null below shows that a failed open clears the handle.
    HKEY k = reinterpret_cast<HKEY>(1);
    std::string err = capture_stderr([&] { rc = RegOpenKeyEx(HKEY_CURRENT_USER, "X", 0, KEY_READ, &k); });
    EXPECT_EQ(rc, ERROR_BADDB);
    EXPECT_EQ(k, nullptr);
    EXPECT_NE(err.find("line " + std::to_string(c.line) + ":"), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    // The message comes once per file state, the refusal every time.
    err = capture_stderr([&] { rc = RegOpenKeyEx(HKEY_CURRENT_USER, "X", 0, KEY_READ, &k); });
    EXPECT_EQ(rc, ERROR_BADDB);
    EXPECT_EQ(err, "");
    // Every call that reaches the hive from its root is refused.
    DWORD size = 0;
    // A predefined root needs no open, so the query itself has to load the hive and meets the same
    // refusal.
    capture_stderr([&] { rc = RegQueryValueEx(HKEY_CURRENT_USER, "a", nullptr, nullptr, nullptr, &size); });
    EXPECT_EQ(rc, ERROR_BADDB);
  }
  // Long names: a key name of 256 characters and a value name of 16384 characters.
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]\n");
  HKEY k = nullptr;
  capture_stderr([&] { EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "X", 0, KEY_READ, &k), ERROR_BADDB); });
  // One character more than the 16383 that Windows allows for a value name.
  write_hive("HKEY_CURRENT_USER",
             "REGEDIT4\n[HKEY_CURRENT_USER\\X]\n\"" + std::string(16384, 'v') + "\"=\"\"\n");
  capture_stderr([&] { EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "X", 0, KEY_READ, &k), ERROR_BADDB); });
  // A mended file is taken again.
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\" + std::string(255, 'k') + "]\n");
  // 255 characters are accepted where 256 were refused above, and the capital K finds the small k.
  // It also shows that a refusal lasts only as long as the file that caused it.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, std::string(255, 'K').c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, UnreadableOrHugeFilesAreRefused)
{
  // A directory in the file's place cannot be read even by root, whereas removing read permission
  // would not stop root.
  fs::create_directory(dir / "HKEY_CURRENT_USER.reg");
  HKEY k = nullptr;
  // A hive that is there but unreadable is an error; the defaults must not step in for it.
  std::string err = capture_stderr(
      [&] { EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Control Panel", 0, KEY_READ, &k), ERROR_CANTREAD); });
  EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
  // Needed before the next write_hive, because a file cannot be renamed over a directory.
  fs::remove(dir / "HKEY_CURRENT_USER.reg");

  // 17 MiB of semicolons are one valid comment line, so only the size can be the reason for the
  // refusal.
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n" + std::string(17u << 20, ';'));
  err = capture_stderr(
      [&] { EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Control Panel", 0, KEY_READ, &k), ERROR_BADDB); });
  EXPECT_NE(err.find("16 MiB"), std::string::npos) << err;
}

TEST_F(Registry, QueryValueResults)
{
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"s\"=\"abc\"\n\"d\"=dword:2a\n");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  // Sizes count the NUL, so "abc" takes 4 bytes, as does the dword. A buffer that is too small
  // gets nothing, not a part, while the size reports what is needed. When the value is missing or
  // an argument is wrong, the size stays as it was passed in.
  struct Case {
    const char *what, *name;
    bool reserved, with_data, with_size;
    DWORD size_in;
    LONG rc;
    DWORD size_out;
    const char *data; // expected start of the buffer, or null when unchanged
  } cases[] = {
      {"size only", "s", false, false, true, 0, ERROR_SUCCESS, 4, nullptr},
      {"exact buffer", "s", false, true, true, 4, ERROR_SUCCESS, 4, "abc"},
      {"large buffer", "S", false, true, true, 50, ERROR_SUCCESS, 4, "abc"},
      {"small buffer", "s", false, true, true, 3, ERROR_MORE_DATA, 4, nullptr},
      {"empty buffer", "d", false, true, true, 0, ERROR_MORE_DATA, 4, nullptr},
      {"no such value", "t", false, true, true, 50, ERROR_FILE_NOT_FOUND, 50, nullptr},
      {"no default value", nullptr, false, true, true, 50, ERROR_FILE_NOT_FOUND, 50, nullptr},
      {"reserved given", "s", true, true, true, 50, ERROR_INVALID_PARAMETER, 50, nullptr},
      {"data without size", "s", false, true, false, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
      {"neither", "s", false, false, false, 0, ERROR_SUCCESS, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BYTE buf[64];
    // The fill shows whether the call touched the buffer: rows without expected data must still
    // find a 'z' at the start.
    memset(buf, 'z', sizeof buf);
    DWORD size = c.size_in, reserved = 0;
    LONG rc = RegQueryValueEx(k, c.name, c.reserved ? &reserved : nullptr, nullptr,
                              c.with_data ? buf : nullptr, c.with_size ? &size : nullptr);
    EXPECT_EQ(rc, c.rc);
    if (c.with_size) {
      EXPECT_EQ(size, c.size_out);
    }
    if (c.data) {
      EXPECT_STREQ(reinterpret_cast<char *>(buf), c.data);
    } else {
      EXPECT_EQ(buf[0], 'z');
    }
  }
  DWORD type = 0, v = 0, size = sizeof v;
  EXPECT_EQ(RegQueryValueEx(k, "d", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  // Hex 2a is 42, and the four stored bytes read straight into a DWORD.
  EXPECT_EQ(v, 42u);
  RegCloseKey(k);
}

TEST_F(Registry, OpenAndCloseResults)
{
  // Only A\B is written in the file, yet A can be opened too: a parent exists through its subkey.
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER]\n\"top\"=\"root value\"\n"
                                  "[HKEY_CURRENT_USER\\A\\B]\n\"v\"=\"ab\"\n");
  // One backslash at the end of a path is allowed, but one at the start or two in a row make the
  // path bad. A null or empty path opens the starting key itself. "B" alone is not found because
  // paths are followed from the given key, not searched for.
  struct Case {
    const char *path;
    REGSAM rights;
    DWORD options;
    LONG rc;
  } cases[] = {
      {"A\\B", KEY_READ, 0, ERROR_SUCCESS},
      {"a\\b\\", KEY_READ, 0, ERROR_SUCCESS},
      {"A", KEY_QUERY_VALUE | KEY_WOW64_64KEY, 0, ERROR_SUCCESS},
      {nullptr, KEY_READ, 0, ERROR_SUCCESS},
      {"", KEY_READ, 0, ERROR_SUCCESS},
      {"A\\C", KEY_READ, 0, ERROR_FILE_NOT_FOUND},
      {"B", KEY_READ, 0, ERROR_FILE_NOT_FOUND},
      {"\\A", KEY_READ, 0, ERROR_BAD_PATHNAME},
      {"A\\\\B", KEY_READ, 0, ERROR_BAD_PATHNAME},
      {"A", KEY_ALL_ACCESS, 0, ERROR_SUCCESS},
      {"A", KEY_SET_VALUE, 0, ERROR_SUCCESS},
      {"A", KEY_READ | KEY_CREATE_SUB_KEY, 0, ERROR_SUCCESS},
      {"A", 0x00400000u, 0, ERROR_ACCESS_DENIED},
      {"A", KEY_READ, 1, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, c.path, c.options, c.rights, &k), c.rc);
    if (c.rc == ERROR_SUCCESS) {
      ASSERT_NE(k, nullptr);
      EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(k, nullptr);
    }
  }
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

  // Relative opens, values of the root key, and handles that are not open.
  HKEY a = nullptr, b = nullptr, same = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A", 0, KEY_READ, &a), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(a, "b", 0, KEY_READ, &b), ERROR_SUCCESS);
  EXPECT_EQ(query_text(b, "v"), "ab");
  ASSERT_EQ(RegOpenKeyEx(b, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  // Opening a key without a path gives a second handle of its own, which must be closed
  // separately.
  EXPECT_NE(same, b);
  EXPECT_EQ(query_text(same, "V"), "ab");
  EXPECT_EQ(query_text(HKEY_CURRENT_USER, "top"), "root value");
  // Closing a predefined root succeeds and changes nothing; the query after it still works.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(query_text(HKEY_CURRENT_USER, "top"), "root value");

  EXPECT_EQ(RegCloseKey(b), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(b), ERROR_INVALID_HANDLE);
  // "#6" is the invalid handle code: a closed handle is refused in queries and as the start of an
  // open.
  EXPECT_EQ(query_text(b, "v"), "#6");
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(b, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(0x80000004u), nullptr, 0, KEY_READ, &k),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(query_text(same, "v"), "ab"); // other handles are untouched

  // A key opened without the query right cannot be queried.
  HKEY enum_only = nullptr;
  // Opened from a, as b is already closed. The right to list subkeys does not include reading
  // values, so the query gives "#5", access denied.
  ASSERT_EQ(RegOpenKeyEx(a, "B", 0, KEY_ENUMERATE_SUB_KEYS, &enum_only), ERROR_SUCCESS);
  EXPECT_EQ(query_text(enum_only, "v"), "#5");
  RegCloseKey(enum_only);
  RegCloseKey(same);
  RegCloseKey(a);
}

TEST_F(Registry, RewrittenFileIsSeenByNewOpensOnly)
{
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"old\"\n");
  HKEY before = nullptr, after = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &before), ERROR_SUCCESS);
  // The new text is exactly as long as the old and follows at once, so the file's size alone
  // cannot reveal the change.
  write_hive("HKEY_CURRENT_USER", "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"new\"\n");
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "K", 0, KEY_READ, &after), ERROR_SUCCESS);
  // Both handles are open on the same key, but each reads the tree that was current when it was
  // opened.
  EXPECT_EQ(query_text(before, "v"), "old");
  EXPECT_EQ(query_text(after, "v"), "new");
  // The file removed: the defaults again, while the open handles keep their trees.
  fs::remove(dir / "HKEY_CURRENT_USER.reg");
  // intl_value opens anew and so gets the defaults, although the handle after still reads from the
  // removed file's tree.
  EXPECT_EQ(intl_value("sTime"), ":");
  EXPECT_EQ(query_text(after, "v"), "new");
  RegCloseKey(before);
  RegCloseKey(after);
}

} // namespace

}  // namespace kvreg_test
