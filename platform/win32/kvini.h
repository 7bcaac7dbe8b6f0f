// kvini.h: ini files (GetPrivateProfileString, GetPrivateProfileInt).
//
// An ini file is text in lines: "[section]" opens a section, "key=value" gives a value, lines
// starting with ';' are comments. Section and key names compare without case; names and values lose
// their surrounding blanks, and a value in one pair of double or single quotes loses the quotes. The
// first section and key of a name count. The file is read at each call (as the platform does), so a
// changed file counts at once. A file that cannot be read, or is larger than 1 MiB, holds nothing.
#pragma once

#include "kvwin32.h"

// Copies the value of key in section (or `def`, as given, when the section, the key or the file is missing) into
// buffer, cut to size - 1 characters and always ended by NUL; the number of characters copied
// (without the NUL). A null section or key, or no buffer, copies nothing and gives 0.
DWORD GetPrivateProfileString(const char *section, const char *key, const char *def, char *buffer, DWORD size,
                              const char *file);
DWORD GetPrivateProfileStringA(const char *section, const char *key, const char *def, char *buffer, DWORD size,
                               const char *file);

// The value of key as a number: its leading decimal digits (after an optional sign; "0x" for hex),
// 0 when it starts with none or is negative, `def` when the key is missing.
UINT GetPrivateProfileInt(const char *section, const char *key, int def, const char *file);
UINT GetPrivateProfileIntA(const char *section, const char *key, int def, const char *file);
