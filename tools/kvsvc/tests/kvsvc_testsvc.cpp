// kvsvc_testsvc: a service for the tests of kvsvc. Its first argument is a directory through which
// the test steers it: it writes what it received ("args", "env", "uid") and waits for the files "go"
// (then it reports running) and "stopok" (then it ends a stop) when the second argument is "slow".
// With "die" it ends right after reporting running; with "linger" its service main returns right
// after reporting running and the program stays until the file "exit". Started outside kvsvc it
// writes the dispatcher's error to "direct".
#include "kvsvc.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

extern char **environ;

namespace {

std::string g_dir;
bool g_slow = false;
bool g_die = false;
bool g_linger = false;
std::vector<std::string> g_args;
SERVICE_STATUS_HANDLE g_handle = nullptr;
std::atomic<bool> g_stop{false};

void put(const std::string &file, const std::string &text) {
  std::string tmp = g_dir + "/." + file;
  FILE *f = fopen(tmp.c_str(), "w");
  if (f) {
    fputs(text.c_str(), f);
    fclose(f);
    rename(tmp.c_str(), (g_dir + "/" + file).c_str());
  }
}

// Waits (bounded, so a test that forgets cannot leave it for good) for the test's file.
void await(const std::string &file) {
  struct stat st;
  for (int i = 0; i < 2000 && stat((g_dir + "/" + file).c_str(), &st) != 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  SetServiceStatus(g_handle, &s);
}

DWORD handler(DWORD control, DWORD, void *, void *) {
  switch (control) {
  case SERVICE_CONTROL_STOP:
    report(SERVICE_STOP_PENDING, 0);
    g_stop = true;
    return NO_ERROR;
  case SERVICE_CONTROL_INTERROGATE:
    return NO_ERROR;
  case 130:
    put("control130", "1");
    return NO_ERROR;
  default:
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void service_main(DWORD, char **argv) {
  g_handle = RegisterServiceCtrlHandlerEx(argv[0], handler, nullptr);
  if (!g_handle) {
    put("nohandler", std::to_string(GetLastError()));
    return;
  }
  report(SERVICE_START_PENDING, 0);
  std::string args, env;
  for (const std::string &a : g_args) args += a + "\n";
  for (char **e = environ; *e; e++) env += std::string(*e) + "\n";
  put("args", args);
  put("env", env);
  put("uid", std::to_string(getuid()));
  if (g_slow) await("go");
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  if (g_die) _exit(3); // ends without reporting stopped
  if (g_linger) return;  // neither stopped nor taking controls any more
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (g_slow) await("stopok");
  report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return 2;
  }
  g_dir = argv[1];
  g_slow = argc > 2 && std::string(argv[2]) == "slow";
  g_die = argc > 2 && std::string(argv[2]) == "die";
  g_linger = argc > 2 && std::string(argv[2]) == "linger";
  g_args.assign(argv + 1, argv + argc);
  static char name[] = "KvTestService";
  SERVICE_TABLE_ENTRY table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcher(table)) {
    put("direct", std::to_string(GetLastError()));
  } else if (g_linger) {
    put("returned", "1");
    await("exit");
  }
  return 0;
}
