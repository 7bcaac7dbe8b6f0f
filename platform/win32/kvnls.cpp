// kvnls.cpp: locales from the registry stand-in, the ANSI code page and our table of system texts.

#include "kvnls.h"

#include "kvcon.h"
#include "kvreg.h"
#include "kvsync.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Stays 0 until SetThreadLocale succeeds, so an untouched thread reads the registry at each query
// and follows a changed default.
thread_local LCID t_locale = 0; // 0: the system default

// Returns the empty string for a missing key or value, a failed read or a type other than REG_SZ,
// so callers need a single test to fall back to their default.
std::string reg_text(HKEY root, const char *path, const char *name)
{
  HKEY k;
  if (RegOpenKeyEx(root, path, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
    return std::string();
  char buf[64];
  // The size passed is 63 of the 64 bytes, which keeps buf[size] within the array when the
  // terminator is added. Returning buf as a C string also drops a NUL that the stored size may
  // include.
  DWORD size = sizeof buf - 1, type = 0;
  LONG rc = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ)
    return std::string();
  buf[size] = 0;
  return buf;
}

// One row of the message table. Win32 codes are listed by their plain number, because
// kvnls_message_text reduces their HRESULT form before it searches.
struct Text {
  DWORD id;
  const char *text;
};

// Texts of the Win32 codes and HRESULTs the run-time reports.
const Text TEXTS[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory is available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory is available to complete this operation."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {161, "The specified path is invalid."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {1009, "The configuration registry database is corrupt."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "The registry key has been marked for deletion."},
    {1444, "The thread identifier is invalid."},
    {0x80004001, "Not implemented."},
    {0x80004002, "No such interface supported."},
    {0x80004003, "Invalid pointer."},
    {0x80004004, "Operation aborted."},
    {0x80004005, "Unspecified error."},
    {0x8000000A, "The data necessary to complete this operation is not yet available."},
    {0x8000FFFF, "Catastrophic failure."},
    {0x80010001, "Call was rejected by callee."},
    {0x80010105, "The server threw an exception."},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x8001010A, "The message filter indicated that the application is busy."},
    {0x8001010E, "The application called an interface that was marshalled for a different thread."},
    {0x8001011F, "This operation returned because the timeout period expired."},
    {0x80020001, "Unknown interface."},
    {0x80020003, "Member not found."},
    {0x80020004, "Parameter not found."},
    {0x80020005, "Type mismatch."},
    {0x80020006, "Unknown name."},
    {0x80020007, "No named arguments."},
    {0x80020008, "Bad variable type."},
    {0x80020009, "Exception occurred."},
    {0x8002000A, "Out of present range."},
    {0x8002000B, "Invalid index."},
    {0x8002000D, "Memory is locked."},
    {0x8002000E, "Invalid number of parameters."},
    {0x8002000F, "Parameter not optional."},
    {0x80040110, "Class does not support aggregation."},
    {0x80040111, "The class factory cannot supply the requested class."},
    {0x80040150, "Could not read key from registry."},
    {0x80040151, "Could not write key to registry."},
    {0x80040154, "Class not registered."},
    {0x80040200, "Connection not found."},
    {0x80040201, "The connection point cannot accept more connections."},
    {0x80040202, "The sink does not support the interface of the connection point."},
    {0x800401F0, "CoInitialize has not been called."},
    {0x800401F3, "Invalid class string."},
    {0x800401FB, "Object is not registered."},
    {0x800401FD, "Object is not connected to server."},
    {0x80080005, "Server execution failed."},
};

} // namespace

// The text is parsed as hexadecimal without needing a prefix: "00000409" gives 0x409, which is
// 1033.
LCID GetSystemDefaultLCID(void)
{
  std::string s = reg_text(HKEY_CURRENT_USER, "Control Panel\\International", "Locale");
  if (s.empty())
    return 1033;
  char *end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 16);
  // Trailing characters, zero and values beyond 32 bits all fall back to 1033. The result is
  // therefore never 0, which GetThreadLocale and SetThreadLocale rely on, as 0 marks a thread
  // without its own locale.
  if (*end || v == 0 || v > 0xFFFFFFFFul)
    return 1033;
  return LCID(v);
}

// No separate user setting exists here; both defaults come from the same registry value.
LCID GetUserDefaultLCID(void)
{
  return GetSystemDefaultLCID();
}

// Keeps the low word and drops the sort order above it: 0x00010407 becomes 0x0407.
LANGID GetSystemDefaultLangID(void)
{
  return LANGIDFROMLCID(GetSystemDefaultLCID());
}

LCID GetThreadLocale(void)
{
  return t_locale ? t_locale : GetSystemDefaultLCID();
}

// Sets the locale of the calling thread only. Other than 0, a number is stored without checking
// that such a locale exists.
BOOL SetThreadLocale(LCID lcid)
{
  // The two placeholders are resolved now and the number is stored, so a later change of the
  // registry default no longer reaches this thread.
  if (lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_USER_DEFAULT)
    lcid = GetSystemDefaultLCID();
  if (lcid == 0) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  t_locale = lcid;
  return TRUE;
}

// Unlike the locale, this value is decimal text: "850" is code page 850.
UINT GetACP(void)
{
  std::string s = reg_text(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP");
  if (s.empty())
    return 1252;
  char *end = nullptr;
  unsigned long cp = strtoul(s.c_str(), &end, 10);
  // UTF-8 is accepted without a conversion table; another code page counts only if kvcon_cp_table
  // has one for it.
  if (*end || (cp != 65001 && !kvcon_cp_table(UINT(cp))))
    return 1252;
  return UINT(cp);
}

// Searches the table from the top. The result points to constant text without a line end and must
// not be freed.
const char *kvnls_message_text(DWORD id)
{
  // 0x80070005 becomes 5 and so finds "Access is denied."; HRESULTs of other facilities are looked
  // up whole.
  if ((id & 0xFFFF0000u) == 0x80070000u)
    id &= 0xFFFF; // an HRESULT of the Win32 facility
  for (const Text &t : TEXTS)
    if (t.id == id)
      return t.text;
  return nullptr;
}

// Checks flags, language and id in that order, so the last error names the first check that
// failed. Both ways of delivery return the length including "\r\n" but without the NUL.
DWORD FormatMessage(DWORD flags, const void *, DWORD id, DWORD lang, char *buffer, DWORD size, void *)
{
  // The width bits are accepted but do not change the layout of the text; a flag outside this set
  // fails the call.
  DWORD known = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~known) || !buffer) {
    SetLastError(DWORD(ERROR_INVALID_PARAMETER));
    return 0;
  }
  // Only the primary language matters: 0x0809 masks to 9 and passes, 0x0407 gives 7 and is
  // refused. The raw value is tested against 0xFFFF because the cast to LANGID would hide higher
  // bits.
  WORD primary = PRIMARYLANGID(LANGID(lang));
  if (lang > 0xFFFF || (primary != LANG_NEUTRAL && primary != LANG_ENGLISH)) {
    SetLastError(DWORD(ERROR_RESOURCE_LANG_NOT_FOUND));
    return 0;
  }
  const char *t = kvnls_message_text(id);
  if (!t) {
    SetLastError(DWORD(ERROR_MR_MID_NOT_FOUND));
    return 0;
  }
  std::string text = std::string(t) + "\r\n";
  // Here buffer is really the address of the caller's char pointer, and size is not looked at. The
  // caller owns the new text and releases it with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    char *p = static_cast<char *>(LocalAlloc(0, text.size() + 1));
    if (!p) {
      SetLastError(DWORD(ERROR_NOT_ENOUGH_MEMORY));
      return 0;
    }
    memcpy(p, text.c_str(), text.size() + 1);
    *reinterpret_cast<char **>(buffer) = p;
    return DWORD(text.size());
  }
  // The text is never cut: "Access is denied." has 17 characters, 19 with the line end, so a size
  // below 20 fails and leaves the buffer untouched.
  if (size < text.size() + 1) {
    SetLastError(DWORD(ERROR_INSUFFICIENT_BUFFER));
    return 0;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return DWORD(text.size());
}

// The flags are ignored and the memory is zeroed in every case. A size of 0 still allocates one
// byte, so null means failure only.
void *LocalAlloc(UINT, size_t size)
{
  return calloc(1, size ? size : 1);
}

// Counterpart of LocalAlloc, and like it built on the C heap, so it takes only pointers from that
// heap or null.
void *LocalFree(void *mem)
{
  free(mem);
  return nullptr;
}
