// bk_main.cpp: Bootkeeper's command line: registration words end the process with their result;
// without them it starts as the service (or by hand, when not registered as one).
#include "bootkeeper.h"
#include "kvreg.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// What `bootkeeper -h` shows.
const char kUsage[] =
    "usage: bootkeeper [-RegServer | -Service | -UnregServer] [-NoLogFile]\n"
    "  the auto-start service: started by the service manager, it runs KVRUN.BAT (in KVBIN) on the\n"
    "  Kvapp of its settings. Register it once with -Service (-RegServer: without the service);\n"
    "  -UnregServer removes it; -NoLogFile sends the script's output nowhere.\n";

bool asks_usage(const char *a) {
  return strcasecmp(a, "-h") == 0 || strcasecmp(a, "--help") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "/?") == 0;
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    if (asks_usage(argv[i])) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  kvres_set_module(&g_bk_resources);
  _Module.Init(GetModuleHandle(nullptr));
  for (int i = 1; i < argc; i++) {
    const char *w = argv[i];
    if (w[0] != '-' && w[0] != '/') {
      continue;
    }
    w++;
    if (strcasecmp(w, "UnregServer") == 0) {
      return (int)_Module.UnregisterServer();
    }
    if (strcasecmp(w, "RegServer") == 0) {
      return (int)_Module.RegisterServer(TRUE, FALSE);
    }
    if (strcasecmp(w, "Service") == 0) {
      return (int)_Module.RegisterServer(TRUE, TRUE);
    }
    if (strcasecmp(w, "NoLogFile") == 0) {
      _Module.m_bLogFile = false;
    }
  }
  LONG rc = _Module.ReadServiceMode(BK_APPID);
  if (rc != ERROR_SUCCESS) {
    return (int)rc;
  }
  _Module.Start();
  _Module.Term();
  return 0;
}
