// Tests of the registration-script interpreter: a script registered and unregistered, ForceRemove,
// NoRemove and Delete, replacements, and malformed scripts that change nothing.

#include "kvreg.h"
#include "kvrgs.h"
#include "kvtestreg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace kvrgs_test {

namespace fs = std::filesystem;

namespace {

// Scripts are handed to kvrgs_apply as text, with TRUE to register and FALSE to unregister, and
// the outcome is read back through the ordinary registry calls. keys_of turns the whole tree under
// a root into a set of paths, so a test can compare complete states and notice surplus keys as
// well as missing ones; text_of reads a single value. The first two tests share SCRIPT, while the
// malformed ones are short strings of their own. Each test starts from a private registry.
class Registrar : public PrivateRegistry {
protected:
  Registrar() : PrivateRegistry("kvrgs_test") {}
};

// Every key path below a root, as "a\b\c", in lower case.
void collect(HKEY k, const std::string &prefix, std::set<std::string> &out)
{
  // Room for 255 characters and the zero; a key name of 256 characters is refused at creation.
  char name[256];
  for (DWORD i = 0;; i++) {
    DWORD len = sizeof name;
    if (RegEnumKeyEx(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // At the top level there is no prefix, so paths start without a backslash. Names are kept as
    // the enumeration returns them, which is why the expected sets use the spelling of the
    // scripts.
    std::string path = prefix.empty() ? name : prefix + "\\" + name;
    out.insert(path);
    HKEY sub;
    // The path is already in the set at this point, so a key that cannot be opened is still
    // listed, only without its sub-keys.
    if (RegOpenKeyEx(k, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      collect(sub, path, out);
      RegCloseKey(sub);
    }
  }
}

// The root itself is not listed: an empty set means that there is no key below it.
std::set<std::string> keys_of(HKEY root)
{
  std::set<std::string> out;
  collect(root, "", out);
  return out;
}

// Gives one string for every outcome: the text without its zero, a DWORD in decimal after a 'd'
// (16 becomes "d16"), or '#' and the error code.
std::string text_of(HKEY root, const char *path, const char *name)
{
  HKEY k;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "#nokey";
  char buf[512];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS)
    return "#" + std::to_string(rc);
  if (type == REG_DWORD) {
    DWORD v;
    memcpy(&v, buf, 4);
    return "d" + std::to_string(v);
  }
  return std::string(buf, size ? size - 1 : 0);
}

// A name followed by `= s '...'` is a sub-key with that text as its default value, while `val`
// sets a named value in the enclosing key. So CurVer is a key below Test.Thing, and Count is a
// value of the class key. The script mixes quoted and bare names, and nested keys with and without
// the NoRemove and ForceRemove words.
const char SCRIPT[] = R"(
HKCR
{
  NoRemove AppID
  {
    '{B779AED0-153B-11d3-BB05-00609704670A}' = s 'Test Server'
    'Test.EXE'
    {
      val AppID = s '{B779AED0-153B-11d3-BB05-00609704670A}'
    }
  }
  Test.Thing.1 = s 'Thing Class'
  {
    CLSID = s '{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}'
  }
  Test.Thing = s 'Thing Class'
  {
    CLSID = s '{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}'
    CurVer = s 'Test.Thing.1'
  }
  NoRemove CLSID
  {
    ForceRemove {5AEC3E93-CFB3-11D2-A597-00C04F7D7A54} = s 'Thing Class'
    {
      ProgID = s 'Test.Thing.1'
      VersionIndependentProgID = s 'Test.Thing'
      'Programmable'
      LocalServer32 = s '%MODULE%'
      val AppID = s '{B779AED0-153B-11d3-BB05-00609704670A}'
      val Count = d '0x10'
      'Implemented Categories'
      {
        {238345F2-2259-11d3-9B05-00104B8FCA2A}
      }
    }
  }
  Delete Obsolete.Thing
}
)";

TEST_F(Registrar, RegisterThenUnregisterLeavesTheNoRemoveKeys)
{
  // Something left from an earlier version: ForceRemove and Delete clear it.
  HKEY k;
  // Creates the missing parents too, so the class key already exists when the script reaches its
  // ForceRemove line.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}\\Stale", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "Obsolete.Thing\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                           nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);

  // The apostrophe is the character that ends a string in a script. It must arrive in the value
  // unchanged and not cut the path short.
  KVRGS_REPLACEMENT repl[] = {{"MODULE", "/opt/kv/bin/it's here"}};
  char err[200];
  ASSERT_EQ(kvrgs_apply(SCRIPT, repl, 1, TRUE, err, sizeof err), ERROR_SUCCESS) << err;
  const char *clsid = "CLSID\\{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}";
  EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, clsid, nullptr), "Thing Class");
  EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, (std::string(clsid) + "\\LocalServer32").c_str(), nullptr),
            "/opt/kv/bin/it's here");
  // The script has '0x10': the prefix makes it hexadecimal, so the stored number is 16.
  EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, clsid, "Count"), "d16");
  EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, "Test.Thing\\CurVer", nullptr), "Test.Thing.1");
  EXPECT_EQ(text_of(HKEY_CLASSES_ROOT, "AppID\\Test.EXE", "AppID"), "{B779AED0-153B-11d3-BB05-00609704670A}");
  // Kept for the comparison after the second registration, which must neither add nor lose a key.
  std::set<std::string> after = keys_of(HKEY_CLASSES_ROOT);
  EXPECT_EQ(after.count("CLSID\\{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}\\Stale"), 0u);
  EXPECT_EQ(after.count("Obsolete.Thing"), 0u);
  EXPECT_EQ(after.count("CLSID\\{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}\\Implemented Categories\\"
                        "{238345F2-2259-11d3-9B05-00104B8FCA2A}"),
            1u);
  // Registering twice is the same state.
  ASSERT_EQ(kvrgs_apply(SCRIPT, repl, 1, TRUE, err, sizeof err), ERROR_SUCCESS) << err;
  EXPECT_EQ(keys_of(HKEY_CLASSES_ROOT), after);

  ASSERT_EQ(kvrgs_apply(SCRIPT, repl, 1, FALSE, err, sizeof err), ERROR_SUCCESS) << err;
  // Only the keys marked NoRemove are left, and they are empty: Test.EXE and the other entry below
  // AppID carry no such mark and are gone.
  EXPECT_EQ(keys_of(HKEY_CLASSES_ROOT), (std::set<std::string>{"AppID", "CLSID"}));
}

// Unregistering takes away the sub-keys the script names, CLSID and CurVer, but Test.Thing itself
// stays because it still holds a key the script does not know. Test.Thing.1 has no such content
// and goes.
TEST_F(Registrar, PlainKeyWithForeignContentStays)
{
  HKEY k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "Test.Thing\\Foreign", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                           nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  KVRGS_REPLACEMENT repl[] = {{"MODULE", "/x"}};
  // The error buffer is optional: null with size 0 is accepted.
  ASSERT_EQ(kvrgs_apply(SCRIPT, repl, 1, TRUE, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(kvrgs_apply(SCRIPT, repl, 1, FALSE, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(keys_of(HKEY_CLASSES_ROOT), (std::set<std::string>{"AppID", "CLSID", "Test.Thing", "Test.Thing\\Foreign"}));
}

TEST_F(Registrar, MalformedScriptsChangeNothing)
{
  KVRGS_REPLACEMENT repl[] = {{"MODULE", "/x"}};
  // `error` is only a part of the expected message. Every row returns the same code, so the text
  // is what tells the causes apart; two rows also check the line number, counted from 1.
  struct Case {
    const char *script;
    const char *error;
  } cases[] = {
      {"HKXX { A }", "line 1: a root key"},
      {"HKCR { A = s 'x' ", "'}' expected"},
      {"HKCR { A = q 'x' }", "value type s or d"},
      {"HKCR { A = d 'x12' }", "bad number"},
      {"HKCR { A = d '-1' }", "bad number"},
      {"HKCR {\n A = s 'unterminated }", "line 2: unterminated"},
      {"HKCR { A = s '%NOPE%' }", "no replacement for %NOPE%"},
      {"HKCR { 'a\\b' }", "without '\\'"},
      {"HKCR { A = }", "value type s or d"},
      {"HKCR { = s 'x' }", "a name expected"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    char err[200];
    LONG rc = kvrgs_apply(c.script, repl, 1, TRUE, err, sizeof err);
    EXPECT_EQ(rc, ERROR_INVALID_DATA);
    EXPECT_NE(std::string(err).find(c.error), std::string::npos) << err;
  }
  // Several scripts begin well: "HKCR { A = s 'x' " names key A before the missing brace is
  // noticed. A must still not appear, so no key may be written until the whole script has been
  // read. The next check adds that not even an empty hive file is created.
  EXPECT_TRUE(keys_of(HKEY_CLASSES_ROOT).empty());
  EXPECT_FALSE(fs::exists(dir / "HKEY_CLASSES_ROOT.reg"));

  // %% is a percent sign.
  ASSERT_EQ(kvrgs_apply("HKCU { 'Pct' = s '100%%' }", nullptr, 0, TRUE, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(text_of(HKEY_CURRENT_USER, "Pct", nullptr), "100%");
}

} // namespace

}  // namespace kvrgs_test
