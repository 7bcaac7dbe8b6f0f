// kvsvc_ipc.cpp: the run directory and status sockets of running services, the request and answer
// lines, and the reading of service entries from the registry.
#include "kvsvc_ipc.h"
#include "kvreg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Finds a service's supervisor through the file system and reads what the registry holds about the
// service. Requests and stored last statuses share one path: the checked run directory, then a
// file name hashed from the service name, then one text line parsed back into a SERVICE_STATUS.
// The registry side opens a service's key and fills a KvSvcEntry through typed helpers that tell a
// missing list from a damaged one. No state is kept between calls, so directory and key are looked
// up anew each time.
LONG kvsvc_rundir(std::string *dir, bool create) {
  const char *env = getenv("KVSVC_RUNDIR");
  std::string d = env && *env ? env : "/tmp/kvsvc-" + std::to_string(getuid());
  // EEXIST is no failure, as an earlier call may have made the directory; the checks below decide
  // whether it may be used.
  if (create && mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    return ERROR_PATH_NOT_FOUND;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path fails the S_ISDIR test even when
  // it points to a good directory.
  if (lstat(d.c_str(), &st) != 0) {
    if (errno == EACCES) {
      return ERROR_ACCESS_DENIED;
    }
    return create ? ERROR_PATH_NOT_FOUND : ERROR_SERVICE_NOT_ACTIVE;
  }
  // A directory someone else made, or one open to others, could hold a socket that is not ours:
  // it must be ours or root's.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
      (st.st_uid != getuid() && st.st_uid != geteuid() && st.st_uid != 0)) {
    return ERROR_ACCESS_DENIED;
  }
  *dir = d;
  return 0;
}

// Gives 16 hex digits whatever the name's length. Requests and the ".last" file both build their
// paths from it, so "Web" and "WEB" reach the same files.
std::string kvsvc_socket_name(const std::string &service) {
  uint64_t h = 1469598103934665603ull; // FNV-1a of the name without case
  for (unsigned char c : service) {
    h = (h ^ (unsigned char)tolower(c)) * 1099511628211ull;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)h);
  return buf;
}

bool kvsvc_reg_string(HKEY key, const char *name, std::string *out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  std::string buf(size + 1, '\0');
  if (RegQueryValueEx(key, name, nullptr, &type, (BYTE *)buf.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  // strnlen is bounded by size because stored text may lack its NUL. "abc" stored with its NUL has
  // size 4 and comes out as 3 characters.
  buf.resize(strnlen(buf.data(), size));
  *out = buf;
  return true;
}

// Leaves *out alone on failure, which lets kvsvc_read_entry keep a default.
bool kvsvc_reg_dword(HKEY key, const char *name, DWORD *out) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueEx(key, name, nullptr, &type, (BYTE *)&v, &size) != ERROR_SUCCESS || type != REG_DWORD ||
      size != sizeof v) {
    return false;
  }
  *out = v;
  return true;
}

// False with *malformed unset means the value is missing or could not be read. The list is cleared
// only once data has been read, so a missing value leaves its old content.
bool kvsvc_reg_multi(HKEY key, const char *name, std::vector<std::string> *out, bool *malformed) {
  *malformed = false;
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_MULTI_SZ) {
    *malformed = true;
    return false;
  }
  std::string buf(size, '\0');
  if (size > 0 && RegQueryValueEx(key, name, nullptr, &type, (BYTE *)buf.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  buf.resize(size);
  // A list is texts each ending in NUL, then one more NUL; an empty list may be one NUL or nothing.
  out->clear();
  size_t i = 0;
  // For "a\0b\0\0" the NULs found are at 1, 3 and 4; the last equals i and ends the list. Data
  // that stops right after a text's own NUL is accepted too, by the loop's condition.
  while (i < buf.size()) {
    size_t z = buf.find('\0', i);
    if (z == std::string::npos) {
      *malformed = true;
      return false;
    }
    if (z == i) {
      return true; // the closing NUL
    }
    out->push_back(buf.substr(i, z - i));
    i = z + 1;
  }
  return true;
}

static HKEY open_entry(const std::string &service, LONG *rc) {
  HKEY key = nullptr;
  std::string path = std::string(KVSVC_SERVICES_KEY) + "\\" + service;
  *rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  return *rc == ERROR_SUCCESS ? key : nullptr;
}

LONG kvsvc_read_entry(const std::string &service, KvSvcEntry *e, std::string *why) {
  // A separator would make the name reach a key other than a direct child of the services key.
  if (service.empty() || service.find_first_of("\\/") != std::string::npos) {
    return ERROR_INVALID_NAME;
  }
  LONG rc;
  HKEY key = open_entry(service, &rc);
  if (!key) {
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
  }
  LONG result = 0;
  bool bad = false;
  e->name = service;
  // The chain stops at the first damage, so *why names one cause. Lists are optional: a false from
  // the helper counts only when bad is set, so an entry without Arguments goes on to the
  // DependOnService test.
  if (!kvsvc_reg_string(key, "ImagePath", &e->program) || e->program.empty()) {
    *why = "the entry names no program (ImagePath)";
    result = ERROR_INVALID_DATA;
  } else if (!kvsvc_reg_dword(key, "Start", &e->start) || e->start > SERVICE_DISABLED) {
    *why = "the entry has no valid start type (Start)";
    result = ERROR_INVALID_DATA;
  } else if (!kvsvc_reg_multi(key, "Arguments", &e->args, &bad) && bad) {
    *why = "the argument list (Arguments) is not a list of texts";
    result = ERROR_INVALID_DATA;
  } else if (!kvsvc_reg_multi(key, "DependOnService", &e->depends, &bad) && bad) {
    *why = "the dependency list (DependOnService) is not a list of texts";
    result = ERROR_INVALID_DATA;
  }
  // A missing Type is no error; the value already in *e stays.
  kvsvc_reg_dword(key, "Type", &e->type);
  if (!kvsvc_reg_string(key, "ObjectName", &e->account)) {
    e->account.clear();
  }
  RegCloseKey(key);
  return result;
}

std::vector<std::string> kvsvc_entry_names() {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, KVSVC_SERVICES_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return names;
  }
  for (DWORD i = 0;; i++) {
    char name[260];
    // Set anew each round, since the call replaces the buffer size with the name's length.
    DWORD len = sizeof name;
    LONG rc = RegEnumKeyEx(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (rc == ERROR_SUCCESS) {
      names.emplace_back(name, len);
    }
  }
  RegCloseKey(key);
  return names;
}

std::string kvsvc_format_status(LONG result, const SERVICE_STATUS &s, int pid) {
  char buf[160];
  // At their longest the nine numbers, eight blanks and the newline take 11 + 7*10 + 11 + 8 + 1 =
  // 101 bytes, well within buf.
  snprintf(buf, sizeof buf, "%d %u %u %u %u %u %u %u %d\n", (int)result, s.dwServiceType, s.dwCurrentState,
           s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint,
           pid);
  return buf;
}

bool kvsvc_parse_status(const std::string &line, LONG *result, SERVICE_STATUS *s, int *pid) {
  int r = 0, p = 0;
  SERVICE_STATUS t{};
  // Parsed into locals first, so a line with fewer than nine numbers leaves the caller's variables
  // untouched.
  if (sscanf(line.c_str(), "%d %u %u %u %u %u %u %u %d", &r, &t.dwServiceType, &t.dwCurrentState,
             &t.dwControlsAccepted, &t.dwWin32ExitCode, &t.dwServiceSpecificExitCode, &t.dwCheckPoint,
             &t.dwWaitHint, &p) != 9) {
    return false;
  }
  *result = r;
  *s = t;
  if (pid) {
    *pid = p;
  }
  return true;
}

LONG kvsvc_request(const std::string &service, const std::string &request, SERVICE_STATUS *status, int *pid) {
  std::string dir;
  LONG rc = kvsvc_rundir(&dir, false);
  if (rc != 0) {
    return rc;
  }
  std::string path = dir + "/" + kvsvc_socket_name(service) + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, because the terminating NUL needs a byte.
  if (path.size() >= sizeof addr.sun_path) {
    return ERROR_INVALID_NAME;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
    int e = errno;
    close(fd);
    // A missing socket file, or one nobody listens on, counts as a service that is not running.
    return e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED : ERROR_SERVICE_NOT_ACTIVE;
  }
  std::string req = request + "\n";
  // Without MSG_NOSIGNAL a supervisor closing its end could kill the caller with SIGPIPE.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
    close(fd);
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  // A control waits for the handler's answer; the supervisor bounds that wait itself.
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos && line.size() < 1024) {
    pollfd p{fd, POLLIN, 0};
    // The 60 seconds apply to each wait for data, not to the whole answer.
    if (poll(&p, 1, 60000) <= 0) {
      close(fd);
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    line.append(buf, (size_t)n);
  }
  close(fd);
  LONG result;
  SERVICE_STATUS st;
  if (!kvsvc_parse_status(line, &result, &st, pid)) {
    return ERROR_SERVICE_NOT_ACTIVE; // the supervisor went away while answering
  }
  // Copied even when the result is an error, so the caller sees the state that came with a refused
  // control.
  if (status) {
    *status = st;
  }
  return result;
}

bool kvsvc_last_status(const std::string &service, SERVICE_STATUS *status) {
  std::string dir;
  if (kvsvc_rundir(&dir, false) != 0) {
    return false;
  }
  FILE *f = fopen((dir + "/" + kvsvc_socket_name(service) + ".last").c_str(), "re");
  if (!f) {
    return false;
  }
  char buf[256];
  bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  LONG r;
  SERVICE_STATUS st;
  if (!ok || !kvsvc_parse_status(buf, &r, &st, nullptr)) {
    return false;
  }
  // The stored line may still carry the state last reported before the program ended, so state and
  // accepted controls are overwritten; type and exit codes stay.
  st.dwCurrentState = SERVICE_STOPPED;
  st.dwControlsAccepted = 0;
  *status = st;
  return true;
}

const char *kvsvc_state_name(DWORD state) {
  switch (state) {
  case SERVICE_STOPPED: return "STOPPED";
  case SERVICE_START_PENDING: return "START_PENDING";
  case SERVICE_STOP_PENDING: return "STOP_PENDING";
  case SERVICE_RUNNING: return "RUNNING";
  case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
  case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
  case SERVICE_PAUSED: return "PAUSED";
  default: return "UNKNOWN";
  }
}
