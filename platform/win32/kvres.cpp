// kvres.cpp: string tables and scripts compiled into the program.

#include "kvres.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

namespace {
// Null until kvres_set_module has run, so until then a module taken from GetModuleHandle(NULL)
// yields no strings or scripts. Atomic, so one thread can set it while others read it.
std::atomic<HINSTANCE> g_module{nullptr};
}

void kvres_set_module(HINSTANCE module)
{
  g_module = module;
}

HMODULE GetModuleHandle(const char *name)
{
  return name ? nullptr : g_module.load();
}

const char *kvres_string(HINSTANCE module, UINT id)
{
  if (!module)
    return nullptr;
  // The table needs no particular order; when two entries share an id, the first one wins.
  for (size_t i = 0; i < module->string_count; i++)
    if (module->strings[i].id == id)
      return module->strings[i].text;
  return nullptr;
}

const char *kvres_script(HINSTANCE module, UINT id)
{
  if (!module)
    return nullptr;
  for (size_t i = 0; i < module->script_count; i++)
    if (module->scripts[i].id == id)
      return module->scripts[i].text;
  return nullptr;
}

int LoadString(HINSTANCE module, UINT id, char *buffer, int size)
{
  if (!buffer || size <= 0)
    return 0;
  buffer[0] = 0;
  const char *t = kvres_string(module, id);
  if (!t)
    return 0;
  size_t n = strlen(t);
  // Keeps a byte for the terminator: with size 4, "Alert" is stored as "Ale" and 3 is returned.
  if (n > size_t(size - 1))
    n = size_t(size - 1);
  memcpy(buffer, t, n);
  buffer[n] = 0;
  return int(n);
}

DWORD GetModuleFileName(HMODULE, char *buffer, DWORD size)
{
  if (!buffer || size == 0)
    return 0;
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[n] = 0;
  return DWORD(n);
}
