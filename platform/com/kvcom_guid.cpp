// kvcom_guid.cpp: GUID comparison and text forms.

#include "kvcom_bstr.h"
#include "kvcom_class.h"
#include "kvcom_types.h"

#include <cstdio>
#include <cstring>
#include <string>

// Compares GUIDs and converts them to and from the 38-character text with braces.
// kvcom_guid_to_text and kvcom_guid_from_text do the conversion on char text; the OLECHAR
// functions wrap them, using narrow to reject text that is too long or not ASCII before it is
// parsed.
bool operator==(const GUID &a, const GUID &b)
{
  return memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool operator<(const GUID &a, const GUID &b)
{
  // Orders by the bytes in memory, which is enough for map and set keys but isn't numeric: on a
  // little-endian machine a Data1 of 0x100 sorts before 1.
  return memcmp(&a, &b, sizeof(GUID)) < 0;
}

// out must have room for 39 characters, the terminating zero included.
void kvcom_guid_to_text(REFGUID g, char *out)
{
  snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1), unsigned(g.Data2),
           unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
}

namespace {
int hexval(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool hex_run(const char *s, int n, uint64_t &v)
{
  v = 0;
  for (int i = 0; i < n; i++) {
    int d = hexval(s[i]);
    if (d < 0)
      return false;
    // "1F" gives 1, then 1 * 16 + 15 = 31. Up to 16 digits fit in v.
    v = v * 16 + uint64_t(d);
  }
  return true;
}

// UTF-16 text to ASCII; false when a character is not ASCII or the text is longer than max.
bool narrow(LPCOLESTR text, std::string &out, size_t max)
{
  out.clear();
  if (!text)
    return false;
  for (; *text; text++) {
    if (*text > 0x7f || out.size() >= max)
      return false;
    out.push_back(char(*text));
  }
  return true;
}
} // namespace

bool kvcom_guid_from_text(const char *s, GUID *out)
{
  // The length is checked before the fixed positions are looked at, so none lies beyond the text.
  if (!s || strlen(s) != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  uint64_t v;
  GUID g;
  if (!hex_run(s + 1, 8, v))
    return false;
  g.Data1 = uint32_t(v);
  if (!hex_run(s + 10, 4, v))
    return false;
  g.Data2 = uint16_t(v);
  if (!hex_run(s + 15, 4, v))
    return false;
  g.Data3 = uint16_t(v);
  // Offsets of the last eight bytes' digit pairs; the step from 22 to 25 skips the dash at 24.
  const int pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; i++) {
    if (!hex_run(s + pos[i], 2, v))
      return false;
    g.Data4[i] = uint8_t(v);
  }
  // Written only after the whole text has parsed; a null out just checks the text.
  if (out)
    *out = g;
  return true;
}

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int size)
{
  if (!buffer || size < 39)
    return 0;
  char t[39];
  kvcom_guid_to_text(g, t);
  for (int i = 0; i < 39; i++)
    buffer[i] = OLECHAR(t[i]);
  return 39;
}

HRESULT StringFromCLSID(REFCLSID g, LPOLESTR *out)
{
  if (!out)
    return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*out)
    return E_OUTOFMEMORY;
  StringFromGUID2(g, *out, 39);
  return S_OK;
}

HRESULT StringFromIID(REFIID g, LPOLESTR *out)
{
  return StringFromCLSID(g, out);
}

HRESULT IIDFromString(LPCOLESTR text, IID *out)
{
  std::string s;
  if (!out)
    return E_INVALIDARG;
  if (!narrow(text, s, 38) || !kvcom_guid_from_text(s.c_str(), out))
    return E_INVALIDARG;
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID *out)
{
  if (!out)
    return E_INVALIDARG;
  std::string s;
  if (narrow(text, s, 38) && kvcom_guid_from_text(s.c_str(), out))
    return S_OK;
  // Text that isn't a GUID is tried as a ProgID, unless it starts with a brace, which marks it as
  // a malformed GUID.
  if (text && *text && text[0] != u'{') {
    HRESULT hr = CLSIDFromProgID(text, out);
    return SUCCEEDED(hr) ? hr : CO_E_CLASSSTRING;
  }
  *out = CLSID_NULL;
  return CO_E_CLASSSTRING;
}
