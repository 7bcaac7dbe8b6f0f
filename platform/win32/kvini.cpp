// kvini.cpp: reading values of ini files.
#include "kvini.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Finds one key in one section of an ini file and gives its value as text or as a number. Both
// kinds of call go through lookup, which opens and scans the file anew each time, so a changed
// file is seen at the next call. A file that cannot be opened or is larger than 1 MiB counts as
// one without the key, and the caller's default applies.
constexpr std::streamoff kMaxIniSize = 1 << 20;

std::string trim(const std::string &s)
{
  // The file is read in binary, so lines ending in CR LF still carry the \r here.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The value of key in section, or nothing.
std::optional<std::string> lookup(const char *section, const char *key, const char *file)
{
  if (!file)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxIniSize)
    return std::nullopt;
  in.seekg(0);
  // Neither name may be null here; the public calls check that first.
  std::string want_section = trim(section), want_key = trim(key);
  bool inside = false, seen_section = false;
  for (std::string line; std::getline(in, line);) {
    std::string t = trim(line);
    if (t.empty() || t[0] == ';')
      continue;
    if (t[0] == '[') {
      // A header without its closing bracket is skipped and does not end the current section.
      size_t close = t.find(']');
      if (close == std::string::npos)
        continue;
      // The first section of the name is the one that counts.
      if (inside)
        return std::nullopt;
      inside = !seen_section && strcasecmp(trim(t.substr(1, close - 1)).c_str(), want_section.c_str()) == 0;
      seen_section = seen_section || inside;
      continue;
    }
    if (!inside)
      continue;
    // The first = splits the line, so a=b=c gives the value b=c.
    size_t eq = t.find('=');
    if (eq == std::string::npos || strcasecmp(trim(t.substr(0, eq)).c_str(), want_key.c_str()) != 0)
      continue;
    std::string v = trim(t.substr(eq + 1));
    // Removes one matching pair of quotes. The length check keeps a lone quote from counting as
    // both ends.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

} // namespace

DWORD GetPrivateProfileString(const char *section, const char *key, const char *def, char *buffer, DWORD size,
                              const char *file)
{
  if (!buffer || size == 0)
    return 0;
  buffer[0] = '\0';
  // A null name gives empty text, not the default.
  if (!section || !key)
    return 0;
  std::optional<std::string> v = lookup(section, key, file);
  // A key with nothing after its = counts as found and gives empty text, not def.
  std::string text = v ? *v : std::string(def ? def : "");
  // One place is kept for the NUL: size 4 and the value hello give hel and the result 3.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return DWORD(n);
}

DWORD GetPrivateProfileStringA(const char *section, const char *key, const char *def, char *buffer, DWORD size,
                               const char *file)
{
  return GetPrivateProfileString(section, key, def, buffer, size, file);
}

UINT GetPrivateProfileInt(const char *section, const char *key, int def, const char *file)
{
  if (!section || !key)
    return UINT(def);
  std::optional<std::string> v = lookup(section, key, file);
  if (!v)
    return UINT(def);
  const char *p = v->c_str();
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    p++;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  unsigned long long n = 0;
  for (; *p; p++) {
    int d = *p >= '0' && *p <= '9' ? *p - '0' : base == 16 && *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
              : base == 16 && *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
    if (d < 0)
      break;
    // Reading stops at the first character that is not a digit of the base: 12abc gives 12, 0x1F
    // gives 31. Limiting n after each digit keeps the next step within 64 bits.
    n = n * unsigned(base) + unsigned(d);
    if (n > 0xFFFFFFFFull) // the number does not fit: the largest one
      n = 0xFFFFFFFFull;
  }
  // A value with a minus sign gives 0 whatever its digits, while a negative def is returned
  // converted to UINT.
  return negative ? 0 : UINT(n);
}

UINT GetPrivateProfileIntA(const char *section, const char *key, int def, const char *file)
{
  return GetPrivateProfileInt(section, key, def, file);
}
