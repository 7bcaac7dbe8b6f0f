// kvres.h: resources compiled into a program: its string table and its registration scripts.
//
// A program describes its resources in one KVRES_MODULE (usually generated next to its sources) and
// makes it its own module with kvres_set_module; GetModuleHandle(NULL) then gives that module, and
// LoadString and kvres_script read from it. Texts are 8-bit code-page text.
#pragma once

#include "kvwin32.h"

#include <cstddef>

struct KVRES_STRING {
  UINT id;
  const char *text;
};

struct KVRES_SCRIPT {
  UINT id;
  const char *text; // a registration script (kvrgs.h)
};

typedef struct KVRES_MODULE {
  const char *name; // the module's name, as "Alerthub"
  const KVRES_STRING *strings;
  size_t string_count;
  const KVRES_SCRIPT *scripts;
  size_t script_count;
} *HINSTANCE;
typedef HINSTANCE HMODULE;

// Makes `module` the program's own module (what GetModuleHandle(NULL) gives).
void kvres_set_module(HINSTANCE module);
// The program's own module for a null name; a named module is not known here (null).
HMODULE GetModuleHandle(const char *name);

// LoadString (module, id, buffer, size): copies the text of string id (cut to size - 1 characters) and
// returns its length; 0 when the module has no such string (the buffer then holds "").
int LoadString(HINSTANCE module, UINT id, char *buffer, int size);
// The text of string id, or null.
const char *kvres_string(HINSTANCE module, UINT id);
// The registration script id, or null.
const char *kvres_script(HINSTANCE module, UINT id);

// The full path of the running program (for %MODULE%), from /proc/self/exe; "" when unknown.
DWORD GetModuleFileName(HMODULE module, char *buffer, DWORD size);
