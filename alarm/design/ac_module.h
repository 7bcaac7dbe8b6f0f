// ac_module.h: Alertcfg, the design-time alarm server process: its module (lock count, class
// objects, shutdown monitor), the command line and its resources.
#pragma once

#include "alertcfg.h"
#include "kvcom.h"

// Resource ids: the registration scripts (strings 100 to 131 are the string table's).
inline constexpr UINT IDR_ALERTCFG = 100; // the application (AppID and the alarm server category)
inline constexpr UINT IDR_ALARMSERVERDESIGN = 101;
inline constexpr UINT IDR_ALARMGROUPDESIGN = 102;

extern KVRES_MODULE g_ac_resources;

// What the command line asks for: the word after the first "-" or "/" that, compared without case
// with the rest of the line, is "UnregServer" or "RegServer"; else the server runs, unless a
// switch is none of those and "Embedding" (AC_USAGE).
enum AC_COMMAND { AC_SERVE, AC_UNREGSERVER, AC_REGSERVER, AC_USAGE };
AC_COMMAND ac_command(int argc, char **argv);

class CExeModule : public KvComModule {
public:
  HRESULT Init();
  HRESULT RegisterServer();
  HRESULT UnregisterServer();
  // The apartment, the class objects and the message loop until the shutdown monitor ends it.
  int Serve();
};
