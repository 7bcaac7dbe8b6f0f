// kvcom_bstr.cpp: BSTRs, the task allocator and the code-page conversions.

#include "kvcom_bstr.h"

#include "kvcon.h"
#include "kvsync.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Builds and frees BSTR blocks and converts text between UTF-16 and 8-bit code pages. The BSTR
// constructors end in alloc_bytes; the length readers and SysFreeString depend on its layout and
// step back four bytes from the pointer they get. Conversions run through to_wide and to_narrow,
// which pick either the UTF-8 routines or a table of a code page's upper 128 characters. The
// public conversion functions add argument checks, size queries and error codes around them. The
// tables are the only shared state, filled once on first use.
constexpr UINT MAX_BSTR_BYTES = 0x7FFFFFF0u;

// A BSTR's block: the byte length, then the characters, then a NUL character.
BSTR alloc_bytes(const void *data, UINT bytes)
{
  if (bytes > MAX_BSTR_BYTES)
    return nullptr;
  // The six extra bytes hold the length and the final NUL. For the text "ab", bytes is 4, the
  // block has 10 bytes and the caller gets the address of its fifth, so a plain free() of a BSTR
  // would be given the wrong address.
  char *p = static_cast<char *>(malloc(size_t(bytes) + 4 + 2));
  if (!p)
    return nullptr;
  uint32_t len = bytes;
  memcpy(p, &len, 4);
  if (data)
    memcpy(p + 4, data, bytes);
  else
    memset(p + 4, 0, bytes);
  // Written as two single bytes because an odd byte count, possible through SysAllocStringByteLen,
  // puts the NUL at an odd address.
  p[4 + bytes] = 0;
  p[4 + bytes + 1] = 0;
  return reinterpret_cast<BSTR>(p + 4);
}

// s must not be null: the length is read from the four bytes in front of it, so the callers test
// for null first.
UINT byte_len(BSTR s)
{
  uint32_t len;
  memcpy(&len, reinterpret_cast<char *>(s) - 4, 4);
  return len;
}

// The Unicode characters of a code page's bytes 0x80..0xFF, with its undefined bytes mapped to
// U+0080..U+00FF of the same number so that every byte round-trips.
const uint16_t *upper_half(UINT cp)
{
  struct Table {
    UINT cp;
    uint16_t map[128];
  };
  static Table tables[3];
  static std::once_flag once;
  // Several threads may convert at once; call_once makes the late ones wait until the tables are
  // complete, after which they are only read and need no lock.
  std::call_once(once, [] {
    const UINT cps[3] = {1252, 850, 437};
    for (int t = 0; t < 3; t++) {
      tables[t].cp = cps[t];
      const uint16_t *src = kvcon_cp_table(cps[t]);
      for (int i = 0; i < 128; i++)
        tables[t].map[i] = (!src || src[i] == 0xFFFD) ? uint16_t(0x80 + i) : src[i];
    }
  });
  for (auto &t : tables)
    if (t.cp == cp)
      return t.map;
  // Null tells to_wide and to_narrow that the code page is not supported, which the public
  // functions report as ERROR_INVALID_PARAMETER.
  return nullptr;
}

UINT real_cp(UINT cp)
{
  return cp == CP_ACP ? GetACP() : cp;
}

// Decodes UTF-8; a malformed sequence gives U+FFFD for its first byte.
void utf8_decode(const unsigned char *s, size_t n, std::u16string &out)
{
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    unsigned cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    // Checked before the loop so that a sequence cut off by the end of the text never reads past
    // it.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The smallest value each sequence length may encode. It refuses overlong forms: C0 80 decodes
    // to 0, below the 0x80 that two bytes must reach.
    const unsigned min[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only the first byte is skipped, so a valid character behind a broken lead byte survives:
      // E2 41 gives U+FFFD and then 'A'.
      i++;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
}

void utf8_encode(const char16_t *s, size_t n, std::string &out)
{
  for (size_t i = 0; i < n; i++) {
    unsigned cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // The reverse of the split in utf8_decode: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600. The extra i++ consumes the second half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD; // a lone surrogate
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
}

bool to_wide(UINT cp, const char *src, size_t n, std::u16string &out)
{
  // Resolved before the UTF-8 test, so that CP_ACP also takes that branch when GetACP names UTF-8.
  cp = real_cp(cp);
  if (cp == CP_UTF8) {
    utf8_decode(reinterpret_cast<const unsigned char *>(src), n, out);
    return true;
  }
  const uint16_t *map = upper_half(cp);
  if (!map)
    return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    out.push_back(c < 0x80 ? char16_t(c) : char16_t(map[c - 0x80]));
  }
  return true;
}

bool to_narrow(UINT cp, const char16_t *src, size_t n, std::string &out, char def, bool &used)
{
  cp = real_cp(cp);
  if (cp == CP_UTF8) {
    utf8_encode(src, n, out);
    return true;
  }
  const uint16_t *map = upper_half(cp);
  if (!map)
    return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = src[i];
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    // There is no reverse table, so each character above 0x7F costs a search of up to 128 entries;
    // the lowest matching byte wins.
    int found = -1;
    for (int k = 0; k < 128 && found < 0; k++)
      if (map[k] == c)
        found = k;
    if (found < 0) {
      out.push_back(def);
      used = true;
    } else {
      out.push_back(char(0x80 + found));
    }
  }
  return true;
}

} // namespace

void *CoTaskMemAlloc(size_t size)
{
  // malloc(0) may return null, which a caller would take for lack of memory.
  return malloc(size ? size : 1);
}

void *CoTaskMemRealloc(void *mem, size_t size)
{
  // Asking for one byte keeps a live block where realloc to size 0 might free it.
  return realloc(mem, size ? size : 1);
}

void CoTaskMemFree(void *mem)
{
  free(mem);
}

size_t kvcom_wcslen(LPCOLESTR s)
{
  size_t n = 0;
  if (s)
    while (s[n])
      n++;
  return n;
}

BSTR SysAllocString(LPCOLESTR text)
{
  if (!text)
    return nullptr;
  size_t n = kvcom_wcslen(text);
  // Compared while still a size_t, since the cast to UINT below could cut a huge length down to a
  // small one.
  if (n > MAX_BSTR_BYTES / 2)
    return nullptr;
  return SysAllocStringLen(text, UINT(n));
}

BSTR SysAllocStringLen(const OLECHAR *text, UINT len)
{
  // Keeps the doubling below from overflowing: the largest len, 0x3FFFFFF8, gives exactly
  // MAX_BSTR_BYTES.
  if (len > MAX_BSTR_BYTES / 2)
    return nullptr;
  return alloc_bytes(text, len * 2);
}

BSTR SysAllocStringByteLen(const char *data, UINT len)
{
  return alloc_bytes(data, len);
}

void SysFreeString(BSTR s)
{
  if (s)
    free(reinterpret_cast<char *>(s) - 4);
}

UINT SysStringLen(BSTR s)
{
  return s ? byte_len(s) / 2 : 0;
}

UINT SysStringByteLen(BSTR s)
{
  return s ? byte_len(s) : 0;
}

BOOL SysReAllocString(BSTR *s, LPCOLESTR text)
{
  return SysReAllocStringLen(s, text, UINT(kvcom_wcslen(text)));
}

BOOL SysReAllocStringLen(BSTR *s, const OLECHAR *text, UINT len)
{
  if (!s)
    return FALSE;
  // The copy is made before the old text is freed, so text may point into *s itself, and a failure
  // leaves *s as it was.
  BSTR n = SysAllocStringLen(text, len);
  if (!n)
    return FALSE;
  SysFreeString(*s);
  *s = n;
  return TRUE;
}

int MultiByteToWideChar(UINT cp, DWORD flags, const char *src, int srclen, LPOLESTR dst, int dstlen)
{
  if (!src || srclen < -1 || dstlen < 0 || (dstlen && !dst) || flags != 0) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return 0;
  }
  // With -1 the NUL is converted and counted too: "abc" needs room for 4 characters. With an
  // explicit length no NUL is added to the output.
  size_t n = srclen == -1 ? strlen(src) + 1 : size_t(srclen);
  std::u16string w;
  if (!to_wide(cp, src, n, w)) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return 0;
  }
  if (dstlen == 0)
    return int(w.size());
  if (w.size() > size_t(dstlen)) {
    SetLastError(DWORD(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  memcpy(dst, w.data(), w.size() * 2);
  return int(w.size());
}

int WideCharToMultiByte(UINT cp, DWORD flags, LPCOLESTR src, int srclen, char *dst, int dstlen, const char *defchar,
                        BOOL *used_default)
{
  if (!src || srclen < -1 || dstlen < 0 || (dstlen && !dst) || flags != 0 ||
      (real_cp(cp) == CP_UTF8 && (defchar || used_default))) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return 0;
  }
  size_t n = srclen == -1 ? kvcom_wcslen(src) + 1 : size_t(srclen);
  std::string out;
  bool used = false;
  if (!to_narrow(cp, src, n, out, defchar ? *defchar : '?', used)) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return 0;
  }
  // Set before the size checks, so a size query or a too small buffer also reports whether the
  // default character was needed.
  if (used_default)
    *used_default = used ? TRUE : FALSE;
  if (dstlen == 0)
    return int(out.size());
  if (out.size() > size_t(dstlen)) {
    SetLastError(DWORD(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  memcpy(dst, out.data(), out.size());
  return int(out.size());
}

BSTR kvcom_bstr_from_ansi(const char *text)
{
  if (!text)
    return nullptr;
  std::u16string w;
  to_wide(CP_ACP, text, strlen(text), w);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

BSTR kvcom_bstr_from_utf8(const char *text)
{
  if (!text)
    return nullptr;
  std::u16string w;
  to_wide(CP_UTF8, text, strlen(text), w);
  return SysAllocStringLen(w.data(), UINT(w.size()));
}

std::string kvcom_bstr_to_ansi(BSTR s)
{
  std::string out;
  bool used = false;
  // A null s is never read, because SysStringLen gives 0 for it.
  to_narrow(CP_ACP, s, SysStringLen(s), out, '?', used);
  return out;
}

std::string kvcom_bstr_to_utf8(BSTR s)
{
  std::string out;
  bool used = false;
  to_narrow(CP_UTF8, s, SysStringLen(s), out, '?', used);
  return out;
}

std::u16string kvcom_utf8_to_u16(const std::string &text)
{
  std::u16string w;
  to_wide(CP_UTF8, text.data(), text.size(), w);
  return w;
}
