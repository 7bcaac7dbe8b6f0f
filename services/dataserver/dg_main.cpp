// dg_main.cpp: Datagate's start: one processor, COM in a single-threaded apartment on the main
// thread, the registration words, or the class objects served on the main thread's message loop
// until the shutdown monitor ends it 5000 ms after the last lock went.
#include "datagate.h"
#include "dsobject.h"
#include "fileserver.h"
#include "kvado.h"
#include "kvreg.h"

#include <sched.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

const char *const kDgSwitches[] = {"UnregServer", "RegServer", "Embedding", nullptr};

} // namespace

DG_COMMAND dg_command(int argc, char **argv)
{
  std::string line;
  for (int i = 1; i < argc; i++)
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  static const struct {
    const char *word;
    DG_COMMAND command;
  } words[] = {{"UnregServer", DG_UNREGSERVER}, {"RegServer", DG_REGSERVER}};
  for (size_t at = 0; at < line.size(); at++) {
    if (line[at] != '-' && line[at] != '/')
      continue;
    for (const auto &w : words)
      if (strcasecmp(line.c_str() + at + 1, w.word) == 0)
        return w.command;
  }
  // Started by hand with nothing at all, no client will ever come: waiting for one would look like
  // a hang. COM starts the server with its embedding switch.
  if (argc < 2)
    return DG_USAGE;
  return kvcom_switches_known(argc, argv, kDgSwitches) ? DG_RUN : DG_USAGE;
}

int dg_pin_to_one_processor()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return errno;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
    if (!CPU_ISSET(cpu, &set))
      continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? 0 : errno;
  }
  return EINVAL;
}

namespace {

KVCOM_OBJMAP_ENTRY g_map[] = {KVCOM_OBJECT_ENTRY(CLSID_DataServer, CDataServer, IDR_DATASERVER)
                                  KVCOM_OBJECT_ENTRY(CLSID_DBServer, CDBServer, IDR_DBSERVER)
                                      KVCOM_OBJECT_ENTRY(CLSID_FileServer, CFileServer, IDR_FILESERVER)
                                          KVCOM_OBJECT_MAP_END};

} // namespace

int main(int argc, char **argv)
{
  DG_COMMAND command = dg_command(argc, argv);
  if (command == DG_USAGE) {
    kvcom_tell_usage(argc, argv, kDgSwitches, "usage: datagate [-RegServer | -UnregServer | -Embedding]\n");
    return 2;
  }
  // Before any thread starts, so that every thread of the process inherits the one processor.
  dg_pin_to_one_processor();
  kvres_set_module(&g_dg_resources);
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr))
    return int(hr);
  KvComModule module;
  module.Init(g_map, GetModuleHandle(nullptr), &TYPELIB_DATAGATELib);
  DWORD main_thread = GetCurrentThreadId();

  if (command != DG_RUN) {
    kvreg_batch_begin();
    if (command == DG_UNREGSERVER) {
      hr = module.UpdateRegistryFromResource(IDR_DATAGATE, FALSE);
      HRESULT classes = module.UnregisterServer(TRUE);
      hr = FAILED(hr) ? hr : classes;
    } else {
      hr = module.UpdateRegistryFromResource(IDR_DATAGATE, TRUE);
      if (SUCCEEDED(hr))
        hr = module.RegisterServer(TRUE);
    }
    hr = kvcom_registration_end(hr);
    module.Term();
    CoUninitialize();
    return int(hr);
  }

  kvps_register_DATAGATELib();
  kvado_register_classes();
  hr = module.StartMonitor(main_thread);
  if (SUCCEEDED(hr))
    hr = module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  if (SUCCEEDED(hr)) {
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  } else {
    kvcom_log_not_serving("Datagate", hr);
  }
  module.RevokeClassObjects();
  // Calls that were under way when the loop ended finish their replies.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kvado_revoke_classes();
  module.Term();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : 1;
}
