// kvcom_bstr.h: BSTR (a counted UTF-16 text whose length sits before its first character), the COM
// task allocator, and conversions between UTF-16 and the 8-bit texts of the run-time (the ANSI code
// page, GetACP, or UTF-8).
//
// A null BSTR reads as the empty text everywhere. Every code-page byte converts to one UTF-16
// character and back, also the bytes a code page leaves undefined (they map to U+0080..U+009F), so
// texts survive a round trip unchanged.
#pragma once

#include "kvcom_types.h"

#include <string>

void *CoTaskMemAlloc(size_t size);
void *CoTaskMemRealloc(void *mem, size_t size);
void CoTaskMemFree(void *mem);

BSTR SysAllocString(LPCOLESTR text);
// len characters of text (null text: len characters of zero); null when len is too large.
BSTR SysAllocStringLen(const OLECHAR *text, UINT len);
// A BSTR of len bytes copied from data (null: zero bytes); the length counts bytes.
BSTR SysAllocStringByteLen(const char *data, UINT len);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s); // characters; 0 for null
UINT SysStringByteLen(BSTR s); // bytes; 0 for null
// Replace *s by a copy of text (FALSE when out of memory; *s is then unchanged).
BOOL SysReAllocString(BSTR *s, LPCOLESTR text);
BOOL SysReAllocStringLen(BSTR *s, const OLECHAR *text, UINT len);

// The length of a NUL-terminated UTF-16 text (0 for null).
size_t kvcom_wcslen(LPCOLESTR s);

// MultiByteToWideChar (code page, flags (0), text, length in bytes or -1 with the NUL, out, out size in
// characters): the characters written (or needed, with size 0); 0 and ERROR_INSUFFICIENT_BUFFER or
// ERROR_INVALID_PARAMETER on failure. Code pages: CP_ACP, CP_UTF8, 1252, 850, 437.
int MultiByteToWideChar(UINT cp, DWORD flags, const char *src, int srclen, LPOLESTR dst, int dstlen);
// WideCharToMultiByte (code page, flags (0), text, length or -1, out, out size in bytes, default
// character or null ('?'), out used-default or null). UTF-8 takes no default character.
int WideCharToMultiByte(UINT cp, DWORD flags, LPCOLESTR src, int srclen, char *dst, int dstlen, const char *defchar,
                        BOOL *used_default);

// Conveniences over the conversions: new BSTRs from 8-bit text (null in, or no memory: null out) and
// 8-bit copies of a BSTR.
BSTR kvcom_bstr_from_ansi(const char *text);
BSTR kvcom_bstr_from_utf8(const char *text);
std::string kvcom_bstr_to_ansi(BSTR s);
std::string kvcom_bstr_to_utf8(BSTR s);
std::u16string kvcom_utf8_to_u16(const std::string &text);
