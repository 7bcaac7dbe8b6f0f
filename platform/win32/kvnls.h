// kvnls.h: locales, the ANSI code page and system message texts, as the Win32 calls give them.
//
// The system's default locale is the text value Locale (hexadecimal, as "00000409") of
// HKEY_CURRENT_USER\Control Panel\International, 1033 (US English) without it; the ANSI code page is
// the text value ACP of HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage, 1252 without
// it or when this layer does not know the code page named there. FormatMessage takes its texts from our
// own table of the result codes the run-time meets (English only).
#pragma once

#include "kvwin32.h"

#include <cstddef>

typedef DWORD LCID;
typedef WORD LANGID;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_GERMAN = 0x07;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD LANG_SPANISH = 0x0a;
inline constexpr WORD LANG_FRENCH = 0x0c;
inline constexpr WORD LANG_ITALIAN = 0x10;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SORT_DEFAULT = 0x0;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

constexpr LANGID MAKELANGID(WORD primary, WORD sub)
{
  return LANGID((sub << 10) | primary);
}
constexpr WORD PRIMARYLANGID(LANGID lang)
{
  return WORD(lang & 0x3ff);
}
constexpr LCID MAKELCID(LANGID lang, WORD sort)
{
  return LCID((DWORD(sort) << 16) | lang);
}
constexpr LANGID LANGIDFROMLCID(LCID lcid)
{
  return LANGID(lcid & 0xffff);
}

LCID GetSystemDefaultLCID(void);
LCID GetUserDefaultLCID(void);
LANGID GetSystemDefaultLangID(void);
// The calling thread's locale: the system default until SetThreadLocale changes it.
LCID GetThreadLocale(void);
BOOL SetThreadLocale(LCID lcid);
// The ANSI code page (1252, 850, 437 or 65001 for UTF-8).
UINT GetACP(void);

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x0400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x0800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;
inline constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr LONG ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// FormatMessage (flags, source (ignored), message id, language id, buffer, size, arguments (ignored)):
// only FORMAT_MESSAGE_FROM_SYSTEM, optionally with IGNORE_INSERTS and ALLOCATE_BUFFER (buffer is then
// a char** that receives a LocalAlloc'd text). The text ends in "\r\n". Returns its length, or 0 with
// the last error ERROR_MR_MID_NOT_FOUND (no text for the id), ERROR_RESOURCE_LANG_NOT_FOUND (a language
// other than neutral or English), ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER. An HRESULT of
// the Win32 facility (0x8007xxxx) gives the text of its Win32 code.
DWORD FormatMessage(DWORD flags, const void *source, DWORD id, DWORD lang, char *buffer, DWORD size, void *args);
// The text of a code, or null: the table FormatMessage reads.
const char *kvnls_message_text(DWORD id);

void *LocalAlloc(UINT flags, size_t size);
void *LocalFree(void *mem); // null on success
