// kvcon.h: the console code pages of the process, as the Win32 console calls keep them, for a
// console that is a UTF-8 terminal.
//
// A process's console starts on the installation's OEM code page: the text value OEMCP of
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Nls\CodePage, read once per process from the
// registry stand-in. Linux has no OEM console, so without that value the console starts on 1252.
// A switch to another code page takes only when the code page is installed and this layer can show
// it: with the Nls\CodePage key present, code page n is installed when the key holds a non-empty text
// value named n (as "1252"="c_1252.nls" on Windows); without the key, every code page this layer
// knows is installed. The layer knows 437, 850 and 1252. So a registry that lists 850 as OEMCP and
// leaves "1252" empty gives a console that stays on 850, as old consoles did.
//
// The console shows 8-bit text of its output code page; kvcon_to_utf8 turns such text into the
// UTF-8 the terminal takes. The calls may be used from several threads.
#pragma once

#include "kvwin32.h"

#include <cstddef>
#include <cstdint>

// The code pages of console input and output.
UINT GetConsoleCP(void);
UINT GetConsoleOutputCP(void);
// Switches a code page; FALSE (and the code page unchanged) when cp is not installed or unknown.
BOOL SetConsoleCP(UINT cp);
BOOL SetConsoleOutputCP(UINT cp);

// The Unicode characters of the bytes 0x80 to 0xFF of code page cp (128 entries; the bytes below
// 0x80 are ASCII in each of them), or null for a code page this layer does not know. Bytes that the
// code page leaves undefined give U+FFFD.
const uint16_t* kvcon_cp_table(UINT cp);

// Converts the 8-bit text of code page cp into UTF-8 in out (size bytes, the NUL included). Returns
// the length written, or -1 when cp is unknown or the text does not fit; out then holds "".
int kvcon_to_utf8(UINT cp, const char* text, char* out, size_t size);
