// Tests of BSTRs, the code-page conversions and GUID texts.

#include "kvcom.h"
#include "kvreg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kvcom_bstr_test {

namespace fs = std::filesystem;

namespace {

// Text passes through the BSTR, code-page and GUID functions, and the results are compared with
// fixed lengths, characters and bytes. Most tests are a table of cases followed by single checks
// for null, short buffers or malformed input. They are independent of each other, except that the
// code-page test points an environment variable at a temporary registry and has to undo that
// before it ends. BSTRs made along the way are freed by the test that made them.
TEST(Bstr, AllocationLengthsAndNull)
{
  struct Case {
    const char16_t *text;
    int len; // -1: SysAllocString, else SysAllocStringLen
    UINT want_len;
  } cases[] = {
      {u"", -1, 0},
      {u"Alarm", -1, 5},
      {u"Al\0rm", 5, 5}, // an embedded NUL counts
      {u"Alarm", 2, 2},
      {nullptr, 4, 4}, // null text: zeroed characters
  };
  for (const Case &c : cases) {
    BSTR b = c.len < 0 ? SysAllocString(c.text) : SysAllocStringLen(c.text, UINT(c.len));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), c.want_len);
    EXPECT_EQ(SysStringByteLen(b), c.want_len * 2);
    EXPECT_EQ(b[c.want_len], 0); // always NUL-terminated
    if (c.text && c.len != 5) {
      EXPECT_EQ(memcmp(b, c.text, c.want_len * 2), 0);
    }
    SysFreeString(b);
  }
  // A null BSTR reads as the empty text.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(kvcom_bstr_to_ansi(nullptr), "");
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  // The size would be 0xFFFFFFFE bytes of text while the source holds one character, so the call
  // has to refuse before it copies anything.
  EXPECT_EQ(SysAllocStringLen(u"x", 0x7FFFFFFFu), nullptr);
  BSTR bytes = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  // The length in characters is the byte length halved and rounded down: 3 bytes give 1.
  EXPECT_EQ(SysStringLen(bytes), 1u);
  SysFreeString(bytes);
  BSTR r = SysAllocString(u"one");
  // The call replaces the pointer in r and frees the old text, so only the new one is freed below.
  EXPECT_TRUE(SysReAllocString(&r, u"three"));
  EXPECT_EQ(SysStringLen(r), 5u);
  SysFreeString(r);
}

TEST(Bstr, Every1252ByteRoundTrips)
{
  // Starts at 1, which leaves out the NUL byte.
  for (int b = 1; b < 256; b++) {
    char in[2] = {char(b), 0};
    OLECHAR w[4];
    ASSERT_EQ(MultiByteToWideChar(1252, 0, in, 1, w, 4), 1) << b;
    char out[4];
    // Preset to TRUE so that the check below proves the call cleared it.
    BOOL used = TRUE;
    ASSERT_EQ(WideCharToMultiByte(1252, 0, w, 1, out, 4, nullptr, &used), 1) << b;
    EXPECT_EQ((unsigned char)out[0], b);
    EXPECT_FALSE(used);
  }
  // Known characters of the upper half; an unmappable character gives the default.
  const char euro[] = "\x80\xe4\xfc";
  BSTR w = kvcom_bstr_from_ansi(euro);
  ASSERT_EQ(SysStringLen(w), 3u);
  EXPECT_EQ(w[0], u'\u20AC');
  EXPECT_EQ(w[1], u'\u00E4');
  EXPECT_EQ(kvcom_bstr_to_ansi(w), euro);
  EXPECT_EQ(kvcom_bstr_to_utf8(w), "\xE2\x82\xAC\xC3\xA4\xC3\xBC");
  SysFreeString(w);
  const OLECHAR greek[] = u"\u03A9x";
  char out[8];
  BOOL used = FALSE;
  // A length of -1 takes in the terminator, so the result is 3: the substitute, the x and the NUL.
  EXPECT_EQ(WideCharToMultiByte(1252, 0, greek, -1, out, 8, "#", &used), 3);
  EXPECT_STREQ(out, "#x");
  EXPECT_TRUE(used);
}

TEST(Bstr, Utf8BothWaysAndMalformed)
{
  struct Case {
    const char *utf8;
    std::u16string wide;
  } cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"}, // a surrogate pair
      {"a\xFF" "b", u"a\uFFFDb"}, // a byte that starts nothing
      {"\xC0\xAF", u"\uFFFD\uFFFD"}, // an overlong form
      {"\xE2\x82", u"\uFFFD\uFFFD"}, // cut short
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.utf8);
    // Malformed input gives one U+FFFD for each bad byte, so the two bytes C0 AF become two of
    // them.
    EXPECT_EQ(kvcom_utf8_to_u16(c.utf8), c.wide);
  }
  const char16_t lone[] = u"\xD800x";
  BSTR b = SysAllocString(lone);
  // A high surrogate with no partner has no UTF-8 form; EF BF BD is U+FFFD in its place.
  EXPECT_EQ(kvcom_bstr_to_utf8(b), "\xEF\xBF\xBDx");
  SysFreeString(b);
  // Sizes asked with 0, a too small buffer, a code page this layer does not know.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA4z", -1, nullptr, 0), 3);
  OLECHAR one[1];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", 2, one, 1), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(932, 0, "ab", 2, one, 1), 0);
}

TEST(Bstr, AnsiCodePageFollowsTheRegistry)
{
  char tmpl[] = "/tmp/kvcom_acp_XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which is why it is an array and can serve as the
  // path afterwards.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("KVREGISTRY", tmpl, 1);
  HKEY k;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size of 4 counts the three digits and the terminator.
  RegSetValueEx(k, "ACP", 0, REG_SZ, reinterpret_cast<const BYTE *>("850"), 4);
  RegCloseKey(k);
  // The byte tells the code pages apart: in 1252, 0x84 is a low quotation mark, so getting U+00E4
  // shows the registry value was used.
  BSTR b = kvcom_bstr_from_ansi("\x84"); // a-umlaut in 850
  EXPECT_EQ(b[0], u'\u00E4');
  SysFreeString(b);
  // The variable belongs to the whole process, so leaving it set would point later tests at a
  // deleted directory.
  unsetenv("KVREGISTRY");
  fs::remove_all(tmpl);
}

TEST(Guid, TextForms)
{
  const GUID g = {0x5AEC3E98, 0xCFB3, 0x11D2, {0xA5, 0x97, 0x00, 0xC0, 0x4F, 0x7D, 0x7A, 0x54}};
  // 38 characters with braces and hyphens, plus the terminator.
  char t[39];
  kvcom_guid_to_text(g, t);
  EXPECT_STREQ(t, "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}");
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}", true},
      {"{5aec3e98-cfb3-11d2-a597-00c04f7d7a54}", true},
      {"5AEC3E98-CFB3-11D2-A597-00C04F7D7A54", false},
      {"{5AEC3E98-CFB3-11D2-A597-00C04F7D7A5}", false},
      {"{5AEC3E98-CFB3-11D2-A597-00C04F7D7A5G}", false},
      {"{5AEC3E98CCFB3-11D2-A597-00C04F7D7A54}", false},
      {"", false},
  };
  for (const Case &c : cases) {
    GUID out{};
    // The text must have both braces, each hyphen in its place and hex digits of either case.
    EXPECT_EQ(kvcom_guid_from_text(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(out == g);
    }
  }
  OLECHAR w[39];
  EXPECT_EQ(StringFromGUID2(g, w, 39), 39);
  // One unit short gives 0. The IIDFromString call below still reads w, so it also relies on this
  // failed call leaving the earlier text alone.
  EXPECT_EQ(StringFromGUID2(g, w, 38), 0);
  IID back;
  EXPECT_EQ(IIDFromString(w, &back), S_OK);
  EXPECT_TRUE(back == g);
  EXPECT_EQ(IIDFromString(u"nonsense", &back), E_INVALIDARG);
  EXPECT_TRUE(IsEqualGUID(IID_IUnknown, IID_IUnknown));
  EXPECT_FALSE(IID_IDispatch == IID_IUnknown);
  // Error 5 becomes 0x80070005, while 0 below has to stay S_OK and not turn into a failure code.
  EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_TRUE(RPC_E_DISCONNECTED & 0x10000); // the communication errors carry the RPC facility bit
  EXPECT_TRUE(RPC_E_TIMEOUT & 0x10000);
  EXPECT_FALSE(E_FAIL & 0x10000);
}

} // namespace

}  // namespace kvcom_bstr_test
