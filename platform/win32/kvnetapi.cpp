// kvnetapi.cpp: NetServerEnum from the registry's list of SQL servers, in one freeable buffer.
#include "kvnetapi.h"
#include "kvreg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Registry names are UTF-8; a byte that is not part of valid UTF-8 stands for itself (Latin-1).
std::u16string to_u16(const std::string &s)
{
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // or 0xF8 and above gives 0, which the next line rejects along with a sequence cut off by the
    // end of the string.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 1 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. C3 A9
      // gives 3, then (3 << 6) | 0x29 = 0xE9.
      cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; k++)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    // Only one byte is consumed after a failed sequence, so the bytes behind it are examined
    // afresh as possible lead bytes.
    if (!ok || n == 1) {
      out.push_back(char16_t(c));
      i++;
      continue;
    }
    // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D and
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += n;
  }
  return out;
}

struct Server {
  std::u16string name, comment;
};

// Reads the list afresh at each call, in the registry's enumeration order. Without the key the
// list is empty; a server whose sub-key cannot be opened is still listed, with an empty comment.
std::vector<Server> registered_servers()
{
  std::vector<Server> out;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, KV_SQLSERVERS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return out;
  for (DWORD i = 0;; i++) {
    char name[256];
    // Set anew on each turn, because the call replaces the buffer size with the length of the name
    // it found.
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_MORE_DATA)
      continue; // longer than any server name; passed over
    if (rc != ERROR_SUCCESS)
      break;
    Server s;
    s.name = to_u16(std::string(name, len));
    HKEY sub = nullptr;
    if (RegOpenKeyEx(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      char text[512];
      // One byte is held back so that the terminator written below fits even when the value fills
      // the rest.
      DWORD type = 0, size = sizeof text - 1;
      if (RegQueryValueEx(sub, "Comment", nullptr, &type, reinterpret_cast<BYTE *>(text), &size) == ERROR_SUCCESS &&
          type == REG_SZ) {
        text[size < sizeof text ? size : sizeof text - 1] = 0;
        s.comment = to_u16(text);
      }
      RegCloseKey(sub);
    }
    out.push_back(std::move(s));
  }
  RegCloseKey(key);
  return out;
}

} // namespace

// Collects the servers, skips those already delivered, counts how many fit the preferred length,
// then fills one buffer of exactly that size. The outputs are cleared before the later checks, so
// a failure there leaves a null buffer and zero counts.
NET_API_STATUS NetServerEnum(LPCWSTR_NET servername, DWORD level, BYTE **bufptr, DWORD prefmaxlen, DWORD *entriesread,
                             DWORD *totalentries, DWORD servertype, LPCWSTR_NET, DWORD *resume_handle)
{
  if (!bufptr || !entriesread || !totalentries)
    return NERR_INVALID_PARAMETER;
  *bufptr = nullptr;
  *entriesread = *totalentries = 0;
  if (servername && servername[0])
    return NERR_INVALID_PARAMETER; // only this machine's view of the network
  if (level != 100 && level != 101)
    return NERR_INVALID_LEVEL;
  std::vector<Server> servers;
  if (servertype & SV_TYPE_SQLSERVER)
    servers = registered_servers();
  // The resume handle is an index into the list, which may have shrunk since the last call;
  // clamping it then yields an empty result.
  DWORD skip = resume_handle ? *resume_handle : 0;
  if (skip > servers.size())
    skip = DWORD(servers.size());
  size_t entry = level == 100 ? sizeof(SERVER_INFO_100) : sizeof(SERVER_INFO_101);
  // Entries first, then their texts, all in one allocation.
  size_t count = 0, bytes = 0;
  for (size_t i = skip; i < servers.size(); i++) {
    size_t need = entry + (servers[i].name.size() + 1 + servers[i].comment.size() + 1) * sizeof(char16_t);
    // The first entry is taken even when it exceeds the limit, so a caller that resumes always
    // moves forward.
    if (prefmaxlen != MAX_PREFERRED_LENGTH && bytes + need > prefmaxlen && count > 0)
      break;
    bytes += need;
    count++;
  }
  BYTE *buf = static_cast<BYTE *>(calloc(1, bytes ? bytes : 1));
  if (!buf)
    return NERR_NOT_ENOUGH_MEMORY;
  // The texts start right behind the last entry; put hands out consecutive pieces of this area,
  // whose size was summed above.
  char16_t *text = reinterpret_cast<char16_t *>(buf + entry * count);
  auto put = [&text](const std::u16string &s) {
    char16_t *p = text;
    memcpy(p, s.data(), s.size() * sizeof(char16_t));
    p[s.size()] = 0;
    text += s.size() + 1;
    return p;
  };
  for (size_t k = 0; k < count; k++) {
    const Server &s = servers[skip + k];
    if (level == 100) {
      SERVER_INFO_100 *e = reinterpret_cast<SERVER_INFO_100 *>(buf) + k;
      e->sv100_platform_id = PLATFORM_ID_NT;
      e->sv100_name = put(s.name);
      // Level 100 has no comment field, but the sizing counted this text at both levels.
      put(s.comment);
    } else {
      SERVER_INFO_101 *e = reinterpret_cast<SERVER_INFO_101 *>(buf) + k;
      e->sv101_platform_id = PLATFORM_ID_NT;
      e->sv101_name = put(s.name);
      e->sv101_version_major = 5;
      e->sv101_version_minor = 0;
      e->sv101_type = SV_TYPE_SQLSERVER;
      e->sv101_comment = put(s.comment);
    }
  }
  *bufptr = buf;
  *entriesread = DWORD(count);
  *totalentries = DWORD(servers.size() - skip);
  // With 5 servers, a handle of 2 and room for two, the total is 3, the handle becomes 4 and the
  // status is NERR_ERROR_MORE_DATA; the next call starts at the last server.
  if (resume_handle)
    *resume_handle = skip + DWORD(count);
  return skip + count < servers.size() ? NERR_ERROR_MORE_DATA : NERR_Success;
}

// One call releases entries and texts together, since they share an allocation; a null pointer
// does nothing.
NET_API_STATUS NetApiBufferFree(void *buffer)
{
  free(buffer);
  return NERR_Success;
}
