// ah_main.cpp: Alerthub's command line. Registration words end the process with their result; the
// COM activation start ("Embedding") only removes the key that would launch it; without a word the
// server runs, as a service when registered as one.
#include "alerthub.h"
#include "kvreg.h"
#include "kvstart.h"

#include <malloc.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include <string>

AH_COMMAND ah_command(int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; i++) {
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  static const struct {
    const char *word;
    AH_COMMAND command;
  } words[] = {{"UnregServer", AH_UNREGSERVER}, {"RegServer", AH_REGSERVER}, {"Service", AH_SERVICE},
               {"Embedding", AH_EMBEDDING}};
  for (size_t at = 0; at < line.size(); at++) {
    if (line[at] != '-' && line[at] != '/') {
      continue;
    }
    for (const auto &w : words) {
      if (strcasecmp(line.c_str() + at + 1, w.word) == 0) {
        return w.command;
      }
    }
  }
  return AH_RUN;
}

namespace {

// What `alerthub -h` shows.
const char kUsage[] =
    "usage: alerthub [-RegServer | -Service | -UnregServer]\n"
    "  the alarm server: a COM local server that hosts the kernel task ALERTHUB. Register it once\n"
    "  with -RegServer (-Service: as a service); without a word it runs on the kernel application\n"
    "  that KVNAME, KVUSER and KVAPP name, in domain KVDOMAIN (shared when not set).\n";

std::string server_key() { return std::string("CLSID\\") + AH_SERVER_CLSID + "\\LocalServer32"; }

} // namespace

int main(int argc, char **argv) {
  if (kv_start_wants_help(argc, argv)) {
    fputs(kUsage, stdout);
    return 0;
  }
  kvres_set_module(&g_ah_resources);
  _Module.Init(GetModuleHandle(nullptr));
  switch (ah_command(argc, argv)) {
  case AH_UNREGSERVER:
    return (int)_Module.UnregisterServer();
  case AH_REGSERVER:
    return (int)_Module.RegisterServer(TRUE, FALSE);
  case AH_SERVICE:
    return (int)_Module.RegisterServer(TRUE, TRUE);
  case AH_EMBEDDING:
    // COM never launches the alarm server: it runs as a service or when started by hand.
    RegDeleteKey(HKEY_CLASSES_ROOT, server_key().c_str());
    return 0;
  case AH_RUN:
    break;
  }
  // The server runs for months with many threads (the COM workers, an update thread per observing
  // cookie, one made anew with every change of an observation): the C library would give them up
  // to eight memory arenas per processor, each keeping the most it ever held, so that the memory
  // kept grows with the threads that ever ran rather than with what the server holds. Two arenas
  // keep it to what is used.
  mallopt(M_ARENA_MAX, 2);
  LONG rc = _Module.ReadServiceMode(AH_APPID);
  if (rc != ERROR_SUCCESS) {
    return (int)rc;
  }

  // While the server runs its clients find it by LocalServer32.
  char path[4096] = "";
  GetModuleFileName(nullptr, path, sizeof path);
  HKEY server;
  if (RegCreateKeyEx(HKEY_CLASSES_ROOT, server_key().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr) ==
      ERROR_SUCCESS) {
    RegSetValueEx(server, nullptr, 0, REG_SZ, (const BYTE *)path, (DWORD)strlen(path) + 1);
    RegCloseKey(server);
  }
  _Module.Start();
  if (_Module.m_bNotServed) {
    // The key is the running server's: it stays.
    _Module.Term();
    return (int)_Module.m_exitCode;
  }
  // Objects their clients gave back just before the end may still be being released by the COM
  // workers; they are given a moment, so that none is released while the process takes its module
  // down.
  for (int i = 0; i < 300 && kvcom_module_lock_count() > 0; i++) {
    Sleep(10);
  }
  RegDeleteKey(HKEY_CLASSES_ROOT, server_key().c_str());
  _Module.Term();
  return (int)_Module.m_exitCode;
}
