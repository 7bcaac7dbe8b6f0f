// kvevent.cpp: event sources, and the report to syslog and to the $KVEVENTLOG file.
#include "kvevent.h"
#include "kvsvc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Keeps a table of named event sources and writes each report to syslog, then to a file if one is
// named. A source must be registered before it is reported on; its handle is only a key into the
// table, never a pointer to follow. One mutex guards the table, the kept idents and the
// process-wide syslog connection, so it is held through the whole report, file write included.
std::mutex g_mu;
std::map<uintptr_t, std::string> g_sources;
// Entries of a set stay in place when others are added, and equal names share one entry.
std::set<std::string> g_idents; // openlog keeps the ident's pointer: the texts live for the process
uintptr_t g_next = 0x5E000;

const char *type_name(WORD type) {
  switch (type) {
  case EVENTLOG_ERROR_TYPE: return "ERROR";
  case EVENTLOG_WARNING_TYPE: return "WARNING";
  case EVENTLOG_AUDIT_SUCCESS: return "AUDIT_SUCCESS";
  case EVENTLOG_AUDIT_FAILURE: return "AUDIT_FAILURE";
  case EVENTLOG_SUCCESS: return "SUCCESS";
  default: return "INFORMATION";
  }
}

// Both success types, information and unknown types go out as LOG_INFO.
int priority(WORD type) {
  switch (type) {
  case EVENTLOG_ERROR_TYPE: return LOG_ERR;
  case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
  case EVENTLOG_AUDIT_FAILURE: return LOG_NOTICE;
  default: return LOG_INFO;
  }
}

// One line, whatever the texts hold.
std::string one_line(const std::string &s) {
  std::string out = s;
  for (char &c : out) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return out;
}

} // namespace

HANDLE RegisterEventSource(const char *server, const char *source) {
  if (server && *server) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (!source || !*source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  // The step comes before the use, so the first handle is 0x5E004. Numbers are not given out again
  // after a source is deregistered.
  uintptr_t h = g_next += 4;
  g_sources[h] = one_line(source);
  return (HANDLE)h;
}

BOOL ReportEvent(HANDLE source, WORD type, WORD, DWORD event_id, void *, WORD count, DWORD, const char **strings,
                 void *) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_sources.find((uintptr_t)source);
  if (it == g_sources.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (count > 0 && !strings) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the low 16 bits of the id are shown: 0xC0000064 is written as 100.
  std::string text = std::string(type_name(type)) + " " + std::to_string(event_id & 0xFFFF) + ":";
  for (WORD i = 0; i < count; i++) {
    text += " ";
    text += one_line(strings[i] ? strings[i] : "");
  }
  // Taken from g_idents and not from the source table, so the text outlives DeregisterEventSource.
  const std::string &ident = *g_idents.insert(it->second).first;
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  // The text is an argument, not the format, so a % in it is written as it stands.
  syslog(priority(type), "%s", text.c_str());
  closelog();
  const char *file = getenv("KVEVENTLOG");
  if (file && *file) {
    char stamp[32], host[256] = "localhost";
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    // One byte less than the array: a name cut short still ends in the zero left by the
    // initializer.
    gethostname(host, sizeof host - 1);
    std::string line = std::string(stamp) + " " + host + " " + ident + "[" + std::to_string(getpid()) + "]: " +
                       text + "\n";
    // One write on an O_APPEND file: lines of several processes do not mix.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      ssize_t n = write(fd, line.data(), line.size());
      close(fd);
      // syslog already has the report here; FALSE tells that the line in the file is incomplete.
      if (n != (ssize_t)line.size()) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
      }
    }
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_sources.erase((uintptr_t)source) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
