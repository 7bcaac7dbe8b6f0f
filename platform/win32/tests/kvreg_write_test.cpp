// Tests of the registry's write side: creating keys and values, deleting them, enumeration, the
// rewritten hive file read back, and two processes writing into one hive at the same time.

#include "kvreg.h"
#include "kvtestreg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kvreg_write_test {

namespace fs = std::filesystem;

namespace {

// The tests change a private registry through the Win32-style calls and then check it from three
// sides: through the handle that wrote, through a newly opened handle, and in the text of the hive
// file, one `.reg` file per root key in the fixture's `dir`. The helpers create, set_text, text_of
// and key_exists wrap the handle work, and file() fetches the raw text. $KVREGISTRY picks the hive
// directory, so tests that change it must mind where later calls go. The load test points it at
// shm_dir, which file() does not look at.
class RegistryWrite : public PrivateRegistry {
protected:
  RegistryWrite() : PrivateRegistry("kvregw_test") {}

  fs::path shm_dir; // a hive directory in memory, for the load test

  // The empty check keeps remove_all from running when no directory in memory was made. The
  // error_code form is used so that a failed removal does not throw out of the teardown.
  void TearDown() override
  {
    PrivateRegistry::TearDown();
    std::error_code ec;
    if (!shm_dir.empty())
      fs::remove_all(shm_dir, ec);
  }
  // Reads the hive anew on each call, in binary mode so that the bytes compare exactly. A hive
  // that does not exist gives an empty string, not a failure.
  std::string file(const char *hive)
  {
    std::ifstream f(dir / (std::string(hive) + ".reg"), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
// test goes on, and the path is printed. The caller owns the returned handle and must close it.
HKEY create(HKEY parent, const char *path, DWORD *disp = nullptr)
{
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyEx(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disp), ERROR_SUCCESS) << path;
  return k;
}

// The size includes the terminating zero, so "x" is stored as two bytes. The result code is
// returned unchecked because several tests expect a refusal. A null name addresses the default
// value.
LONG set_text(HKEY k, const char *name, const char *text)
{
  return RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), DWORD(strlen(text) + 1));
}

// Failures come back as text starting with '#', so that one EXPECT_EQ covers both outcomes:
// "#nokey" when the key does not open, "#2" when the value is missing (ERROR_FILE_NOT_FOUND). A
// null path reads from the key `root` itself.
std::string text_of(HKEY root, const char *path, const char *name)
{
  HKEY k;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "#nokey";
  char buf[256];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS)
    return "#" + std::to_string(rc);
  // The stored size counts the terminating zero, which is dropped here. Size 0 needs its own case:
  // DWORD is unsigned, and 0 - 1 would wrap to a huge length.
  return std::string(buf, size ? size - 1 : 0);
}

// Any open error counts as "does not exist", not only a missing key.
bool key_exists(HKEY root, const char *path)
{
  HKEY k;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

TEST_F(RegistryWrite, CreateSetAndReadBackFromTheFile)
{
  DWORD disp = 0;
  HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Test", &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  // The same path in other letter case must find the first key and not make a second one.
  HKEY again = create(HKEY_LOCAL_MACHINE, "software\\KORVANE\\test", &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);

  // Values of every written form; the handle that wrote sees its own writes at once.
  const BYTE bin[] = {0, 1, 2, 0xff};
  // Two strings, "a" and "b", each with its zero, and one more zero that ends the list: five
  // bytes.
  const BYTE multi[] = {'a', 0, 'b', 0, 0};
  const DWORD dw = 0x12345678;
  // In hex form each byte takes two digits and a comma, about 600 characters here, so the writer
  // has to break the value over several lines. The line-length check below depends on this value.
  std::vector<BYTE> big(200, 0xab);
  EXPECT_EQ(set_text(k, "Path", "C:\\kv \"quoted\""), ERROR_SUCCESS);
  EXPECT_EQ(set_text(k, nullptr, "default text"), ERROR_SUCCESS);
  EXPECT_EQ(set_text(k, "Control", "line1\nline2"), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(k, "Bin", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(k, "Multi", 0, REG_MULTI_SZ, multi, sizeof multi), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(k, "Num", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&dw), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(k, "Big", 0, REG_BINARY, big.data(), DWORD(big.size())), ERROR_SUCCESS);
  // Null data is accepted together with size 0; ResultCodes checks that null with size 3 is
  // refused.
  EXPECT_EQ(RegSetValueEx(k, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Written as "Path" and asked for as "path": value names are found without regard to case.
  EXPECT_EQ(text_of(k, nullptr, "path"), "C:\\kv \"quoted\"");
  RegCloseKey(k);

  std::string f = file("HKEY_LOCAL_MACHINE");
  // In the file each backslash and each quote carries a backslash of its own, so C:\kv "quoted"
  // appears as C:\\kv \"quoted\".
  EXPECT_NE(f.find("\"Path\"=\"C:\\\\kv \\\"quoted\\\"\""), std::string::npos) << f;
  EXPECT_NE(f.find("\"Num\"=dword:12345678"), std::string::npos) << f;
  EXPECT_NE(f.find("\"Bin\"=hex:00,01,02,ff"), std::string::npos) << f;
  // The 7 in hex(7) is the type number of REG_MULTI_SZ; plain hex: stands for REG_BINARY.
  // Characters are stored as one byte each.
  EXPECT_NE(f.find("\"Multi\"=hex(7):61,00,62,00,00"), std::string::npos) << f;
  EXPECT_NE(f.find("@=\"default text\""), std::string::npos) << f;
  std::istringstream lines(f);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LT(line.size(), 80u) << line;

  // A fresh process-wide view: change the file behind the cache by another write, then read all back.
  HKEY other = create(HKEY_LOCAL_MACHINE, "Software\\Other");
  RegCloseKey(other);
  HKEY r;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Korvane\\Test", 0, KEY_READ, &r), ERROR_SUCCESS);
  // Expected bytes as the query returns them. Num is little-endian, so 0x12345678 reads 78 56 34
  // 12, and the REG_SZ row includes its terminating zero.
  struct Case {
    const char *name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {"Bin", REG_BINARY, {0, 1, 2, 0xff}},
      {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
      {"Num", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"Control", REG_SZ, {'l', 'i', 'n', 'e', '1', '\n', 'l', 'i', 'n', 'e', '2', 0}},
      {"Big", REG_BINARY, big},
      {"Empty", REG_BINARY, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BYTE buf[512];
    // `size` goes in as the room in buf and comes out as the stored length, so it is set again for
    // each value. Empty comes back with 0 and compares equal to an empty vector.
    DWORD size = sizeof buf, type = 0;
    ASSERT_EQ(RegQueryValueEx(r, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + size), c.data);
  }
  RegCloseKey(r);
}

TEST_F(RegistryWrite, ResultCodes)
{
  HKEY k = create(HKEY_CLASSES_ROOT, "A\\B");
  HKEY ro;
  // Opened with KEY_READ only, so this handle lacks the rights to set values and create sub-keys
  // that the first two rows need.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "A", 0, KEY_READ, &ro), ERROR_SUCCESS);
  HKEY out = nullptr;
  // The calls run while the table is built, in row order, and the loop below only compares the
  // results. Every row is a refusal, so no row prepares the state for the next one.
  struct Case {
    const char *what;
    LONG got;
    LONG want;
  } cases[] = {
      {"set without the right", set_text(ro, "v", "x"), ERROR_ACCESS_DENIED},
      {"create without the right", RegCreateKeyEx(ro, "C", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_ACCESS_DENIED},
      {"empty name in the path", RegCreateKeyEx(k, "x\\\\y", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_BAD_PATHNAME},
      {"control character in a name", RegCreateKeyEx(k, "x\ty", 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr),
       ERROR_INVALID_PARAMETER},
      {"key name too long", RegCreateKeyEx(k, std::string(256, 'k').c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out,
                                           nullptr),
       ERROR_INVALID_PARAMETER},
      {"no result pointer", RegCreateKeyEx(k, "x", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
      {"value name with a line break", set_text(k, "a\nb", "x"), ERROR_INVALID_PARAMETER},
      {"data null with a size", RegSetValueEx(k, "v", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER},
      {"delete a missing value", RegDeleteValue(k, "nothing"), ERROR_FILE_NOT_FOUND},
      {"delete a missing key", RegDeleteKey(HKEY_CLASSES_ROOT, "A\\Z"), ERROR_FILE_NOT_FOUND},
      {"delete a key with sub-keys", RegDeleteKey(HKEY_CLASSES_ROOT, "A"), ERROR_ACCESS_DENIED},
      {"delete a root key", RegDeleteKey(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED},
      {"delete with a null name", RegDeleteKey(HKEY_CLASSES_ROOT, nullptr), ERROR_INVALID_PARAMETER},
      {"closed handle", set_text(reinterpret_cast<HKEY>(0x1234), "v", "x"), ERROR_INVALID_HANDLE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
  // The refused deletion of "A" must not have removed the sub-key on the way.
  EXPECT_TRUE(key_exists(HKEY_CLASSES_ROOT, "A\\B"));

  // A key deleted under an open handle: writes through the handle give ERROR_KEY_DELETED.
  EXPECT_EQ(RegDeleteKey(HKEY_CLASSES_ROOT, "A\\B"), ERROR_SUCCESS);
  // `k` is still open here. The handle stays known after its key is gone, hence a code other than
  // ERROR_INVALID_HANDLE.
  EXPECT_EQ(set_text(k, "v", "x"), ERROR_KEY_DELETED);
  EXPECT_FALSE(key_exists(HKEY_CLASSES_ROOT, "A\\B"));
  RegCloseKey(k);
  RegCloseKey(ro);

  // Without $KVREGISTRY nothing is written; without its directory neither.
  unsetenv("KVREGISTRY");
  // The variable is looked up at the time of the call, so changing it in the middle of a test
  // takes effect at once.
  EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            ERROR_ACCESS_DENIED);
  setenv("KVREGISTRY", (dir / "missing").c_str(), 1);
  EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr),
            ERROR_PATH_NOT_FOUND);
  // Has to be restored before the next step, which puts its hive into `dir` and expects the
  // registry to read it there.
  setenv("KVREGISTRY", dir.c_str(), 1);

  // A malformed hive is refused by writers too, and left as it was.
  std::ofstream(dir / "HKEY_USERS.reg") << "REGEDIT4\n[HKEY_USERS\\x]\n\"v\"=bad\n";
  EXPECT_EQ(RegCreateKeyEx(HKEY_USERS, "Q", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr), ERROR_BADDB);
  EXPECT_EQ(file("HKEY_USERS"), "REGEDIT4\n[HKEY_USERS\\x]\n\"v\"=bad\n");
}

TEST_F(RegistryWrite, DeleteTreeAndEnumerate)
{
  // Created out of order, so that the sorted result below (A, b, c) cannot come from the order of
  // creation.
  for (const char *p : {"T\\b", "T\\A\\x", "T\\A\\y", "T\\c"})
    RegCloseKey(create(HKEY_CURRENT_USER, p));
  HKEY t = create(HKEY_CURRENT_USER, "T");
  set_text(t, "zeta", "1");
  set_text(t, "Alpha", "2");
  set_text(t, nullptr, "d");

  std::vector<std::string> keys;
  char name[64];
  for (DWORD i = 0;; i++) {
    // The call overwrites the length, so it is reset each round; otherwise the room for the next
    // name would shrink to the length of the last one.
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyEx(t, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS)
      break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(len, strlen(name));
    keys.push_back(name);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "b", "c"}));
  // One byte cannot hold "A" and its zero. On ERROR_MORE_DATA the length returned counts the zero,
  // giving 2, while on success it does not, giving 1.
  DWORD small = 1;
  EXPECT_EQ(RegEnumKeyEx(t, 0, name, &small, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(small, 2u);

  std::vector<std::string> values;
  for (DWORD i = 0;; i++) {
    DWORD len = sizeof name, type = 0;
    BYTE data[16];
    DWORD dlen = sizeof data;
    LONG rc = RegEnumValue(t, i, name, &len, nullptr, &type, data, &dlen);
    if (rc == ERROR_NO_MORE_ITEMS)
      break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // Reading the data as a C string works because set_text stored the terminating zero. The
    // default value has an empty name and sorts first, hence "=d".
    values.push_back(std::string(name) + "=" + reinterpret_cast<char *>(data));
  }
  EXPECT_EQ(values, (std::vector<std::string>{"=d", "Alpha=2", "zeta=1"}));

  // Removes A together with x and y, which RegDeleteKey would refuse because of the sub-keys.
  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "t\\a"), ERROR_SUCCESS);
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "T\\A"));
  EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, "T\\b"));
  EXPECT_EQ(RegDeleteTree(t, nullptr), ERROR_SUCCESS); // contents only
  EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, "T"));
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "T\\b"));
  EXPECT_EQ(text_of(HKEY_CURRENT_USER, "T", "zeta"), "#2");
  // Possible only now: the call above emptied T, and a key that still has sub-keys is not deleted
  // this way.
  EXPECT_EQ(RegDeleteKey(t, ""), ERROR_SUCCESS); // the key itself
  EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, "T"));
  RegCloseKey(t);

  // The current user's hive was created from its defaults: the regional settings stay.
  EXPECT_EQ(text_of(HKEY_CURRENT_USER, "Control Panel\\International", "sDate"), "/");
}

// Two processes, 500 keys each, into one hive at the same time: none is lost.
TEST_F(RegistryWrite, TwoProcessesLoseNoKey)
{
  // A thousand rewrites (one per key), each flushed to disk: on a busy disk the flushes alone would take minutes, so
  // this hive lives in memory (/dev/shm) when the machine has it; the locking is the same.
  char tmpl[] = "/dev/shm/kvregw_load_XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path. If either step fails, the
  // test runs in the fixture's directory. The variable must be set before fork so that both
  // children inherit it.
  if (fs::is_directory("/dev/shm") && mkdtemp(tmpl)) {
    shm_dir = tmpl;
    setenv("KVREGISTRY", tmpl, 1);
  }
  // Every rewrite parses the other process's last state, so the work grows with the square of the keys;
  // the sanitized build (a fifty times slower allocator) writes fewer of them.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int N = 200;
#else
  constexpr int N = 500;
#endif
  pid_t pids[2];
  for (int p = 0; p < 2; p++) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      int bad = 0;
      for (int i = 0; i < N; i++) {
        // The names of the two processes never overlap (P0_0, P1_0 and so on), so an update
        // overwritten by the other process shows up as a missing name.
        std::string path = "Load\\P" + std::to_string(p) + "_" + std::to_string(i);
        HKEY k;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                           nullptr) != ERROR_SUCCESS) {
          bad++;
          continue;
        }
        RegCloseKey(k);
      }
      // Leaves without returning into the test framework: a child that did would run TearDown and
      // delete the hive under the other process. The exit status is the only report the parent
      // gets.
      _exit(bad ? 1 : 0);
    }
  }
  // Both children must have ended before the keys are counted. A child killed by a signal fails
  // the check as well.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY load;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Load", 0, KEY_READ, &load), ERROR_SUCCESS);
  std::set<std::string> seen;
  char name[64];
  for (DWORD i = 0;; i++) {
    DWORD len = sizeof name;
    // Any error ends the loop, not only the end of the list; one that came too early would show as
    // a count below 2 * N.
    if (RegEnumKeyEx(load, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), size_t(2 * N));
  EXPECT_EQ(seen.count("P1_" + std::to_string(N - 1)), 1u);
  EXPECT_EQ(seen.count("P0_0"), 1u);
  RegCloseKey(load);
}

} // namespace

}  // namespace kvreg_write_test
