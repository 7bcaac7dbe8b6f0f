// kvsvc_super.cpp: the supervisor of one service: program start from an argument vector with the
// registry's environment, the optional switch to the entry's account, the status the program
// reports, and the answers on the status socket. A stop is delivered, never followed by a kill.
#include "kvsvc_super.h"
#include "kvreg.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Super {
  KvSvcEntry entry;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  int chan = -1;     // our end of the control channel
  pid_t pid = -1;    // the service's program while it runs
  bool connected = false;
  uid_t owner = 0;   // who started it: besides root the only one who may control it
};

// The environment of the registry's Session Manager key, then PATH and the places of this platform
// layer (without them the program would not find its registry, run directory or event log).
std::vector<std::string> service_environment(int fd, const std::string &name) {
  std::map<std::string, std::string> env;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                   KEY_READ, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; i++) {
      char vname[260];
      DWORD len = sizeof vname, type = 0;
      LONG rc = RegEnumValue(key, i, vname, &len, nullptr, &type, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) {
        break;
      }
      std::string value;
      if (rc == ERROR_SUCCESS && len > 0 && !strchr(vname, '=') && kvsvc_reg_string(key, vname, &value)) {
        env[vname] = value;
      }
    }
    RegCloseKey(key);
  }
  for (const char *v : {"PATH", "KVREGISTRY", "KVSVC_RUNDIR", "KVEVENTLOG"}) {
    if (const char *s = getenv(v)) {
      env[v] = s;
    }
  }
  env["KV_SCM_FD"] = std::to_string(fd);
  env["KV_SCM_NAME"] = name;
  std::vector<std::string> out;
  for (auto &[k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

// The account the program runs as: the entry's, when we are root and it exists and is not root.
bool service_account(const std::string &account, struct passwd *pw, std::vector<char> *buf) {
  if (geteuid() != 0 || account.empty() || strcasecmp(account.c_str(), "LocalSystem") == 0) {
    return false;
  }
  std::string user = account.substr(account.rfind('\\') == std::string::npos ? 0 : account.rfind('\\') + 1);
  struct passwd *res = nullptr;
  buf->resize(16384);
  if (getpwnam_r(user.c_str(), pw, buf->data(), buf->size(), &res) != 0 || !res || pw->pw_uid == 0) {
    return false;
  }
  return true;
}

// Starts the program; 0 or the errno of the failed step.
int spawn(Super &s, const std::string &out_path) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return errno;
  }
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    return errno;
  }
  std::vector<std::string> env = service_environment(sv[1], s.entry.name);
  std::vector<std::string> args = {s.entry.program};
  args.insert(args.end(), s.entry.args.begin(), s.entry.args.end());
  std::vector<char *> argv, envp;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  struct passwd pw;
  std::vector<char> pwbuf;
  bool switch_user = service_account(s.entry.account, &pw, &pwbuf);
  pid_t pid = fork();
  if (pid < 0) {
    return errno;
  }
  if (pid == 0) {
    int fail = 0;
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(out_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      fail = errno;
    }
    int fl = fcntl(sv[1], F_GETFD);
    if (!fail && fcntl(sv[1], F_SETFD, fl & ~FD_CLOEXEC) != 0) {
      fail = errno;
    }
    if (!fail && switch_user &&
        (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0)) {
      fail = errno;
    }
    if (!fail) {
      execve(argv[0], argv.data(), envp.data());
      fail = errno;
    }
    ssize_t w = write(errpipe[1], &fail, sizeof fail);
    (void)w;
    _exit(127);
  }
  close(sv[1]);
  close(errpipe[1]);
  int child_err = 0;
  ssize_t n = read(errpipe[0], &child_err, sizeof child_err);
  close(errpipe[0]);
  if (n == (ssize_t)sizeof child_err) {
    waitpid(pid, nullptr, 0);
    close(sv[0]);
    return child_err ? child_err : EINVAL;
  }
  s.chan = sv[0];
  s.pid = pid;
  return 0;
}

// Reads one message of the program; "R" answers go to *answer. False when the channel closed.
bool read_channel(Super &s, long *answer) {
  char msg[256];
  ssize_t n = recv(s.chan, msg, sizeof msg - 1, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    return false;
  }
  if (n < 0) {
    return true;
  }
  msg[n] = '\0';
  if (msg[0] == 'H') {
    s.connected = true;
  } else if (msg[0] == 'S' && msg[1] == ' ') {
    LONG r;
    SERVICE_STATUS st;
    if (kvsvc_parse_status(msg + 2, &r, &st, nullptr)) {
      s.status = st;
    }
  } else if (msg[0] == 'R' && msg[1] == ' ' && answer) {
    *answer = strtol(msg + 2, nullptr, 10);
  }
  return true;
}

// Takes every message the program has sent so far, so that what we answer or decide next holds
// all it reported before.
void drain_channel(Super &s) {
  while (s.chan >= 0) {
    pollfd p{s.chan, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) {
      break;
    }
    if (!read_channel(s, nullptr)) {
      close(s.chan);
      s.chan = -1;
    }
  }
}

// The program's end: reaped, stopped for good.
bool reap(Super &s) {
  if (s.pid <= 0) {
    return true;
  }
  int st = 0;
  if (waitpid(s.pid, &st, WNOHANG) != s.pid) {
    return false;
  }
  s.pid = -1;
  // What the program reported before it ended still counts (its last "stopped" above all).
  drain_channel(s);
  if (s.status.dwCurrentState != SERVICE_STOPPED) {
    s.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  s.status.dwCurrentState = SERVICE_STOPPED;
  s.status.dwControlsAccepted = 0;
  return true;
}

// Waits on the channel up to ms; stops early once `done` says so.
template <class F>
void pump(Super &s, int ms, F done) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done() && s.chan >= 0 && Clock::now() < end) {
    pollfd p{s.chan, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && !read_channel(s, nullptr)) {
      close(s.chan);
      s.chan = -1;
    }
    reap(s);
  }
}

// The channel is gone: a program that has ended is not running; one that still runs (its service
// main returned, or it is on its way out) cannot take a control, and is not called not running
// while its status still shows it running.
LONG channel_gone(Super &s) {
  if (s.chan >= 0) {
    close(s.chan);
    s.chan = -1;
  }
  reap(s);
  return s.pid <= 0 ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

LONG control(Super &s, DWORD code) {
  if (s.status.dwCurrentState == SERVICE_STOPPED || s.pid <= 0) {
    return ERROR_SERVICE_NOT_ACTIVE;
  }
  if (s.chan < 0) {
    return channel_gone(s);
  }
  // Its program runs but its dispatcher has not answered yet.
  if (!s.connected) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  DWORD state = s.status.dwCurrentState;
  if (code != SERVICE_CONTROL_INTERROGATE && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  DWORD acc = s.status.dwControlsAccepted;
  if ((code == SERVICE_CONTROL_STOP && !(acc & SERVICE_ACCEPT_STOP)) ||
      ((code == SERVICE_CONTROL_PAUSE || code == SERVICE_CONTROL_CONTINUE) && !(acc & SERVICE_ACCEPT_PAUSE_CONTINUE)) ||
      (code == SERVICE_CONTROL_SHUTDOWN)) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  std::string msg = "C " + std::to_string(code);
  if (send(s.chan, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) {
    return channel_gone(s);
  }
  long answer = -1;
  auto end = Clock::now() + std::chrono::milliseconds(KVSVC_ANSWER_WAIT_MS);
  while (answer < 0 && Clock::now() < end) {
    pollfd p{s.chan, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && !read_channel(s, &answer)) {
      return channel_gone(s);
    }
  }
  return answer < 0 ? ERROR_SERVICE_REQUEST_TIMEOUT : (LONG)answer;
}

// One request of a client (bounded read, so a silent client cannot hold the service).
void serve_client(Super &s, int fd) {
  std::string line;
  auto end = Clock::now() + std::chrono::milliseconds(2000);
  while (line.find('\n') == std::string::npos && line.size() < 128 && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) {
      continue;
    }
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    line.append(buf, (size_t)n);
  }
  LONG result = ERROR_INVALID_PARAMETER;
  unsigned code = 0;
  if (line.rfind("STATUS\n", 0) == 0) {
    result = 0;
  } else if (sscanf(line.c_str(), "CONTROL %u", &code) == 1 && code > 0 && code <= 255) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != s.owner)) {
      result = ERROR_ACCESS_DENIED;
    } else {
      result = control(s, code);
    }
  }
  std::string answer = kvsvc_format_status(result, s.status, s.pid > 0 ? (int)s.pid : 0);
  ssize_t w = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  (void)w;
}

void report(int fd, LONG code) {
  if (fd >= 0) {
    std::string line = std::to_string(code) + "\n";
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
}

} // namespace

int kvsvc_supervise(const KvSvcEntry &entry, const std::string &rundir, int report_fd) {
  Super s;
  s.entry = entry;
  s.owner = getuid();
  std::string base = rundir + "/" + kvsvc_socket_name(entry.name);
  std::string sock_path = base + ".sock";
  int log = open((base + ".out").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log >= 0) {
    dup2(log, 2);
    close(log);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock_path.size() >= sizeof addr.sun_path) {
    report(report_fd, ERROR_INVALID_NAME);
    return 1;
  }
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(sock_path.c_str()); // the caller found no supervisor answering on it
  if (lfd < 0 || bind(lfd, (sockaddr *)&addr, sizeof addr) != 0 || listen(lfd, 16) != 0) {
    report(report_fd, ERROR_SERVICE_ALREADY_RUNNING);
    return 1;
  }
  unlink((base + ".last").c_str());
  int rc = spawn(s, base + ".out");
  if (rc != 0) {
    close(lfd);
    unlink(sock_path.c_str());
    fprintf(stderr, "kvsvc: %s: cannot start %s: %s\n", entry.name.c_str(), entry.program.c_str(), strerror(rc));
    report(report_fd, rc == ENOENT ? ERROR_FILE_NOT_FOUND : rc == EACCES ? ERROR_ACCESS_DENIED : ERROR_PROCESS_ABORTED);
    return 1;
  }
  // The start is done once the program's dispatcher answered (or the program is gone, or the wait ran out).
  pump(s, KVSVC_CONNECT_WAIT_MS, [&] { return s.connected || s.pid <= 0; });
  report(report_fd, s.connected ? 0 : s.pid <= 0 ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
  while (s.pid > 0) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {s.chan, POLLIN, 0}};
    int n = poll(p, s.chan >= 0 ? 2 : 1, 100);
    // The program's reports first: a request is answered, and a control decided, on the state the
    // program last reported, never on one it has already left (a stop refused as "start pending" to
    // a service whose "running" was waiting here).
    drain_channel(s);
    reap(s);
    if (n > 0 && (p[0].revents & POLLIN)) {
      int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) {
        drain_channel(s);
        serve_client(s, cfd);
        close(cfd);
      }
    }
    reap(s);
  }
  // The last status outlives us, so a program that died shows why (1067) to status queries.
  std::string last = kvsvc_format_status(0, s.status, 0);
  int fd = open((base + ".last.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool ok = write(fd, last.data(), last.size()) == (ssize_t)last.size();
    close(fd);
    if (ok) {
      rename((base + ".last.tmp").c_str(), (base + ".last").c_str());
    }
  }
  close(lfd);
  unlink(sock_path.c_str());
  if (s.chan >= 0) {
    close(s.chan);
  }
  return 0;
}
