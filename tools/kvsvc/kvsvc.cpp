// kvsvc: the command that stands in for the service control manager: start, stop and show the
// services of the registry, and start those of automatic start type at boot.
//
//   kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot
#include "kvsvc_super.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char *error_text(LONG code) {
  switch (code) {
  case ERROR_SERVICE_DOES_NOT_EXIST: return "no such service";
  case ERROR_SERVICE_ALREADY_RUNNING: return "the service is running already";
  case ERROR_SERVICE_DISABLED: return "the service is disabled";
  case ERROR_SERVICE_NOT_ACTIVE: return "the service is not running";
  case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot take a control now";
  case ERROR_INVALID_SERVICE_CONTROL: return "the service does not accept this control";
  case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service did not answer in time";
  case ERROR_SERVICE_DEPENDENCY_FAIL: return "a service it depends on is not running";
  case ERROR_PROCESS_ABORTED: return "the service's program ended unexpectedly";
  case ERROR_ACCESS_DENIED: return "access denied";
  case ERROR_FILE_NOT_FOUND: return "the program file does not exist";
  case ERROR_INVALID_NAME: return "invalid service name";
  case ERROR_PATH_NOT_FOUND: return "the run directory cannot be made";
  default: return "failed";
  }
}

int failed(const std::string &name, LONG code) {
  fprintf(stderr, "kvsvc: %s: %s (%d)\n", name.c_str(), error_text(code), (int)code);
  return 1;
}

bool is_running(const std::string &name) {
  SERVICE_STATUS st;
  return strcasecmp(name.c_str(), "RPCSS") == 0 ||
         (kvsvc_request(name, "STATUS", &st, nullptr) == 0 && st.dwCurrentState != SERVICE_STOPPED);
}

// Starts a service under a detached supervisor; 0 or the Win32 error. `why` explains a damaged entry.
LONG start_service(const std::string &name, std::string *why) {
  KvSvcEntry e;
  LONG rc = kvsvc_read_entry(name, &e, why);
  if (rc != 0) {
    return rc;
  }
  if (e.start == SERVICE_DISABLED) {
    return ERROR_SERVICE_DISABLED;
  }
  for (const std::string &d : e.depends) {
    if (!is_running(d)) {
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
  }
  std::string dir;
  if ((rc = kvsvc_rundir(&dir, true)) != 0) {
    return rc;
  }
  // The supervisor holds this lock for its life: two starts at once cannot both run the service.
  int lock = open((dir + "/" + kvsvc_socket_name(name) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    return ERROR_ACCESS_DENIED;
  }
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    close(lock);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  fflush(nullptr);
  pid_t mid = fork();
  if (mid < 0) {
    close(lock);
    close(p[0]);
    close(p[1]);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (mid == 0) {
    // The supervisor leaves our session and is not our child: it outlives this command.
    close(p[0]);
    setsid();
    pid_t sup = fork();
    if (sup != 0) {
      _exit(sup < 0 ? 1 : 0);
    }
    // Nothing of the caller's stays open in it (a test's pipes would never see their end).
    for (int fd = 3; fd < 1024; fd++) {
      if (fd != p[1] && fd != lock) {
        close(fd);
      }
    }
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
    _exit(kvsvc_supervise(e, dir, p[1]));
  }
  close(p[1]);
  close(lock);
  waitpid(mid, nullptr, 0);
  std::string line;
  char buf[32];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) {
    line.append(buf, (size_t)n);
  }
  close(p[0]);
  return line.empty() ? ERROR_PROCESS_ABORTED : (LONG)strtol(line.c_str(), nullptr, 10);
}

void print_status(const std::string &name, const SERVICE_STATUS &st, int pid) {
  printf("%s: %s pid %d exit %u\n", name.c_str(), kvsvc_state_name(st.dwCurrentState), pid, st.dwWin32ExitCode);
}

int cmd_start(const std::string &name) {
  std::string why;
  LONG rc = start_service(name, &why);
  if (rc == ERROR_INVALID_DATA) {
    fprintf(stderr, "kvsvc: %s: damaged service entry: %s\n", name.c_str(), why.c_str());
    return 2;
  }
  if (rc != 0) {
    return failed(name, rc);
  }
  SERVICE_STATUS st{};
  int pid = 0;
  kvsvc_request(name, "STATUS", &st, &pid);
  print_status(name, st, pid);
  return 0;
}

// Delivers the stop and waits for the service to end; one still stop-pending after the wait is
// reported so (exit 3) and left alone. A service still starting takes no control yet: the stop
// waits (within the same wait) for the start to end and is delivered then, so a stop right after a
// start (a shutdown soon after the boot) stops the service instead of leaving it running. One that
// is stopping already needs no second stop: its end is waited for.
int cmd_stop(const std::string &name, int wait_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  SERVICE_STATUS st{};
  LONG rc;
  for (;;) {
    rc = kvsvc_request(name, "CONTROL 1", &st, nullptr);
    if (rc != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || st.dwCurrentState != SERVICE_START_PENDING ||
        std::chrono::steady_clock::now() > end) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (rc == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && st.dwCurrentState == SERVICE_STOP_PENDING) {
    rc = 0;
  }
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    // Nothing answers: say whether there is such a service at all.
    KvSvcEntry e;
    std::string why;
    LONG entry = kvsvc_read_entry(name, &e, &why);
    if (entry == ERROR_SERVICE_DOES_NOT_EXIST || entry == ERROR_INVALID_NAME) {
      rc = entry;
    }
  }
  if (rc != 0) {
    return failed(name, rc);
  }
  int pid = 0;
  for (;;) {
    rc = kvsvc_request(name, "STATUS", &st, &pid);
    if (rc == ERROR_SERVICE_NOT_ACTIVE) {
      printf("%s: STOPPED\n", name.c_str());
      return 0;
    }
    // Reported stopped while its program still ends: done.
    if (st.dwCurrentState == SERVICE_STOPPED || std::chrono::steady_clock::now() > end) {
      print_status(name, st, pid);
      return st.dwCurrentState == SERVICE_STOPPED ? 0 : 3;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int cmd_status(const std::string &name) {
  KvSvcEntry e;
  std::string why;
  LONG rc = kvsvc_read_entry(name, &e, &why);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || rc == ERROR_INVALID_NAME) {
    return failed(name, rc);
  }
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  int pid = 0;
  rc = kvsvc_request(name, "STATUS", &st, &pid);
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    kvsvc_last_status(name, &st);
  } else if (rc != 0) {
    return failed(name, rc);
  }
  print_status(name, st, pid);
  return 0;
}

const char *start_name(DWORD s) {
  switch (s) {
  case SERVICE_AUTO_START: return "AUTO";
  case SERVICE_DEMAND_START: return "DEMAND";
  case SERVICE_DISABLED: return "DISABLED";
  default: return "OTHER";
  }
}

int cmd_list() {
  for (const std::string &n : kvsvc_entry_names()) {
    KvSvcEntry e;
    std::string why;
    if (kvsvc_read_entry(n, &e, &why) != 0) {
      printf("%s\tDAMAGED\t%s\n", n.c_str(), why.c_str());
      continue;
    }
    SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    kvsvc_request(n, "STATUS", &st, nullptr);
    printf("%s\t%s\t%s\n", n.c_str(), kvsvc_state_name(st.dwCurrentState), start_name(e.start));
  }
  return 0;
}

// Starts every service of automatic start type, those it depends on first (passes until none more
// can start); a service whose dependencies never run is reported.
int cmd_boot() {
  std::set<std::string> todo;
  for (const std::string &n : kvsvc_entry_names()) {
    KvSvcEntry e;
    std::string why;
    LONG rc = kvsvc_read_entry(n, &e, &why);
    if (rc == ERROR_INVALID_DATA) {
      fprintf(stderr, "kvsvc: %s: damaged service entry: %s\n", n.c_str(), why.c_str());
    } else if (rc == 0 && e.start == SERVICE_AUTO_START && !is_running(n)) {
      todo.insert(n);
    }
  }
  int result = 0;
  bool progress = true;
  while (!todo.empty() && progress) {
    progress = false;
    for (auto it = todo.begin(); it != todo.end();) {
      std::string why;
      LONG rc = start_service(*it, &why);
      if (rc == ERROR_SERVICE_DEPENDENCY_FAIL) {
        ++it;
        continue;
      }
      progress = true;
      if (rc != 0) {
        result = failed(*it, rc);
      } else {
        printf("%s: started\n", it->c_str());
      }
      it = todo.erase(it);
    }
  }
  for (const std::string &n : todo) {
    result = failed(n, ERROR_SERVICE_DEPENDENCY_FAIL);
  }
  return result;
}

// A wait in milliseconds: decimal digits only, at most a day.
bool parse_wait(const char *text, int *ms) {
  if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 8) {
    return false;
  }
  long v = strtol(text, nullptr, 10);
  if (v > 86400000) {
    return false;
  }
  *ms = (int)v;
  return true;
}

int usage() {
  fprintf(stderr, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return usage();
  }
  std::string cmd = argv[1];
  if (cmd == "list" && argc == 2) return cmd_list();
  if (cmd == "boot" && argc == 2) return cmd_boot();
  if (argc < 3) return usage();
  std::string name = argv[2];
  if (cmd == "start" && argc == 3) return cmd_start(name);
  if (cmd == "status" && argc == 3) return cmd_status(name);
  if (cmd == "stop" && argc <= 4) {
    int wait_ms = 30000;
    if (argc == 4 && !parse_wait(argv[3], &wait_ms)) {
      return usage();
    }
    return cmd_stop(name, wait_ms);
  }
  return usage();
}
