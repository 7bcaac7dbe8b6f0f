// kvsvc_svc.cpp: the service's side: the control dispatcher, the control handler and the status
// reports, over the channel to the supervisor that KV_SCM_FD names (a SOCK_SEQPACKET socket, one
// message a line: "S <status>" and "R <answer>" up, "C <control>" down).
#include "kvsvc.h"
#include "kvsvc_ipc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_mu;          // guards the fields below and the writes on the channel
int g_fd = -1;            // the channel while the dispatcher runs
std::string g_name;       // the service it runs
LPHANDLER_FUNCTION g_handler = nullptr;
LPHANDLER_FUNCTION_EX g_handler_ex = nullptr;
void *g_context = nullptr;
std::atomic<bool> g_main_done{false};
const uintptr_t kStatusHandle = 0x5D000;

bool send_line(const std::string &msg) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_fd >= 0 && send(g_fd, msg.data(), msg.size(), MSG_NOSIGNAL) == (ssize_t)msg.size();
}

// The channel's number from the environment; -1 when there is none or it is not a socket.
int channel_fd() {
  const char *v = getenv("KV_SCM_FD");
  if (!v || !*v) {
    return -1;
  }
  char *end = nullptr;
  long fd = strtol(v, &end, 10);
  struct stat st;
  if (*end || fd < 0 || fd > 65535 || fstat((int)fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return -1;
  }
  // Programs the service starts must not inherit the channel (nor speak to the supervisor on it).
  fcntl((int)fd, F_SETFD, fcntl((int)fd, F_GETFD) | FD_CLOEXEC);
  return (int)fd;
}

DWORD deliver(DWORD control) {
  LPHANDLER_FUNCTION h;
  LPHANDLER_FUNCTION_EX hx;
  void *ctx;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    h = g_handler;
    hx = g_handler_ex;
    ctx = g_context;
  }
  if (hx) {
    return hx(control, 0, nullptr, ctx);
  }
  if (h) {
    h(control);
    return NO_ERROR;
  }
  return ERROR_CALL_NOT_IMPLEMENTED; // no handler registered yet
}

SERVICE_STATUS_HANDLE register_handler(const char *name, LPHANDLER_FUNCTION h, LPHANDLER_FUNCTION_EX hx, void *ctx) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_fd < 0) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!name || strcasecmp(name, g_name.c_str()) != 0 || (!h && !hx)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  g_handler = h;
  g_handler_ex = hx;
  g_context = ctx;
  return (SERVICE_STATUS_HANDLE)kStatusHandle;
}

} // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY *table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fd = channel_fd();
  const char *svc = getenv("KV_SCM_NAME");
  if (fd < 0 || !svc) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  // The table's entry for the service we were started as (own-process services have one).
  const SERVICE_TABLE_ENTRY *entry = nullptr;
  for (const SERVICE_TABLE_ENTRY *t = table; t->lpServiceName; t++) {
    if (strcasecmp(t->lpServiceName, svc) == 0 || (table[1].lpServiceName == nullptr)) {
      entry = t;
      break;
    }
  }
  if (!entry) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_fd >= 0) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    g_fd = fd;
    g_name = svc;
  }
  send_line(std::string("H ") + svc);
  g_main_done = false;
  std::string name = svc;
  LPSERVICE_MAIN_FUNCTION proc = entry->lpServiceProc;
  std::thread main_thread([proc, name] {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    char *argv[2] = {buf.data(), nullptr};
    proc(1, argv);
    g_main_done = true;
  });
  // Controls arrive here until the main routine returns; a supervisor gone leaves nothing to deliver.
  bool open = true;
  while (!g_main_done) {
    pollfd p{fd, POLLIN, 0};
    int n = open ? poll(&p, 1, 50) : (usleep(50000), 0);
    if (n <= 0) {
      continue;
    }
    char msg[64];
    ssize_t len = recv(fd, msg, sizeof msg - 1, 0);
    if (len <= 0) {
      open = false;
      continue;
    }
    msg[len] = '\0';
    unsigned control = 0;
    if (sscanf(msg, "C %u", &control) == 1 && control > 0 && control <= 255) {
      DWORD answer = deliver(control);
      send_line("R " + std::to_string(answer));
    }
  }
  main_thread.join();
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_fd = -1;
    g_handler = nullptr;
    g_handler_ex = nullptr;
  }
  close(fd);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char *name, LPHANDLER_FUNCTION handler) {
  return register_handler(name, handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const char *name, LPHANDLER_FUNCTION_EX handler, void *context) {
  return register_handler(name, nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS *status) {
  if ((uintptr_t)handle != kStatusHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  if (!send_line("S " + kvsvc_format_status(0, *status, (int)getpid()))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
