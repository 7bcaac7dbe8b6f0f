// pgcluster.cpp: initdb, the server process and its end, for a cluster of one test process.
#include "pgcluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvpg {

namespace {

// The server programs: $KVPG_BINDIR, else the newest /usr/lib/postgresql/<n>/bin.
std::string bindir() {
  if (const char *e = std::getenv("KVPG_BINDIR"); e && *e) return e;
  std::string best;
  int best_v = -1;
  if (DIR *d = opendir("/usr/lib/postgresql")) {
    while (dirent *en = readdir(d)) {
      int v = std::atoi(en->d_name);
      std::string b = std::string("/usr/lib/postgresql/") + en->d_name + "/bin";
      if (v > best_v && access((b + "/initdb").c_str(), X_OK) == 0) {
        best_v = v;
        best = b;
      }
    }
    closedir(d);
  }
  if (best.empty())
    throw std::runtime_error(
        "no PostgreSQL server programs (initdb) found: install postgresql "
        "or set KVPG_BINDIR");
  return best;
}

struct RunAs {
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs run_as() {
  RunAs r;
  if (geteuid() != 0) return r;
  struct passwd *pw = getpwnam("postgres");
  if (!pw) pw = getpwnam("nobody");
  if (!pw) throw std::runtime_error("running as root and neither user postgres nor nobody exists");
  r.drop = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

// In the child: become the unprivileged user (when root), tie the child's life to ours, exec.
[[noreturn]] void exec_as(const RunAs &who, const std::vector<std::string> &argv,
                          const std::string &log) {
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  if (who.drop) {
    if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(126);
  }
  prctl(PR_SET_PDEATHSIG, SIGQUIT);  // after setuid, which clears it
  if (getppid() == 1) _exit(125);
  // A process group of its own: a terminal's Ctrl-C goes to the program that owns the cluster,
  // which stops it in its own time (a demo still commits its last rows), not to the server.
  setpgid(0, 0);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

std::string read_file(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void remove_tree(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string p = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// Waits for a child with a time limit; kills it when the limit passes. Returns its status.
int wait_child(pid_t pid, int seconds) {
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int run_child(const RunAs &who, const std::vector<std::string> &argv, const std::string &log,
              int seconds) {
  pid_t pid = fork();
  if (pid == 0) exec_as(who, argv, log);
  if (pid < 0) return -1;
  return wait_child(pid, seconds);
}

// A fresh initdb costs seconds; a copy of one costs a tenth. The first cluster of a machine
// writes the template under a lock and renames it into place; the others copy it. Its contents
// never change after that, so processes of any test run can share it.
std::string template_dir(const std::string &bin, const RunAs &who, const std::string &log) {
  std::string major = bin;
  size_t slash = major.rfind("/bin");
  if (slash != std::string::npos) major.resize(slash);
  major = major.substr(major.rfind('/') + 1);
  std::string tdir = "/tmp/kvpg-template-" + std::to_string(geteuid()) + "-" + major;
  std::string lock = tdir + ".lock";
  int lfd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  if (lfd < 0 || flock(lfd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock);
  struct stat st;
  bool ready = stat((tdir + "/global/pg_control").c_str(), &st) == 0;
  if (!ready) {
    std::string tmp = tdir + ".new-" + std::to_string(getpid());
    remove_tree(tmp);
    bool ok =
        mkdir(tmp.c_str(), 0700) == 0 && (!who.drop || chown(tmp.c_str(), who.uid, who.gid) == 0);
    ok = ok && run_child(who,
                         {bin + "/initdb", "-D", tmp, "-U", Cluster::superuser(), "-A", "trust",
                          "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                         log, 120) == 0;
    remove_tree(tdir);
    ok = ok && rename(tmp.c_str(), tdir.c_str()) == 0;
    if (!ok) {
      remove_tree(tmp);
      close(lfd);
      throw std::runtime_error("initdb failed:\n" + read_file(log));
    }
  }
  close(lfd);
  return tdir;
}

}  // namespace

Cluster::Cluster(bool killed) : sync_commit_(killed) {
  std::string bin = bindir();
  RunAs who = run_as();
  char tmpl[] = "/tmp/kvpg-XXXXXX";  // short: the socket path must stay under 108 bytes
  if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make a directory under /tmp");
  dir_ = tmpl;
  if (who.drop && chown(dir_.c_str(), who.uid, who.gid) != 0) {
    remove_tree(dir_);
    throw std::runtime_error("cannot give " + dir_ + " to the server's user");
  }
  std::string log = dir_ + "/server.log";
  std::string data = dir_ + "/data";
  // The log is made first, by us, so that the child (another user) can write it.
  if (int fd = open(log.c_str(), O_WRONLY | O_CREAT, 0600); fd >= 0) {
    if (who.drop && fchown(fd, who.uid, who.gid) != 0) { /* the log stays ours */
    }
    close(fd);
  }
  try {
    std::string tdir = template_dir(bin, who, log);
    if (run_child(who, {"/bin/cp", "-a", tdir, data}, log, 120) != 0)
      throw std::runtime_error("cannot copy the cluster template " + tdir + ":\n" + read_file(log));
  } catch (...) {
    remove_tree(dir_);
    throw;
  }
  // Socket only: the superuser is trusted, the password role must give its password.
  {
    std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
    hba << "local all " << password_role() << " scram-sha-256\n"
        << "local all all trust\n";
  }
  try {
    start_server();
  } catch (...) {
    remove_tree(dir_);
    throw;
  }
  exec(std::string("CREATE ROLE ") + password_role() + " LOGIN PASSWORD 'kv-right-pw'");
}

void Cluster::start_server() {
  std::string bin = bindir();
  RunAs who = run_as();
  std::string log = dir_ + "/server.log";
  std::string data = dir_ + "/data";
  server_ = fork();
  if (server_ == 0)
    exec_as(who,
            {bin + "/postgres", "-D", data, "-k", dir_, "-c", "listen_addresses=", "-c",
             "fsync=off", "-c", sync_commit_ ? "synchronous_commit=on" : "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
             "max_connections=40", "-c", "shared_buffers=16MB", "-c", "log_min_messages=warning"},
            log);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string ping = conninfo("postgres");
  for (;;) {
    if (PQping(ping.c_str()) == PQPING_OK) break;
    int status;
    if (waitpid(server_, &status, WNOHANG) == server_ || std::chrono::steady_clock::now() > until) {
      std::string why = "the PostgreSQL server did not start:\n" + read_file(log);
      kill(server_, SIGKILL);
      waitpid(server_, &status, 0);
      server_ = -1;
      throw std::runtime_error(why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The processes whose parent is pid (from /proc), with whether each is still more than a zombie.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

// Whether a process is gone (or only a zombie that no longer holds anything).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  size_t close = line.rfind(')');
  return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
}

}  // namespace

void Cluster::kill_server() {
  if (server_ <= 0) return;
  // The server and every process it started, all at once, as in a power cut, without a word to
  // their clients. Its backends lead process groups of their own: they are found as its children,
  // while it is stopped and can start no more.
  kill(server_, SIGSTOP);
  std::vector<pid_t> kids = children_of(server_);
  kill(server_, SIGKILL);
  for (pid_t k : kids) kill(k, SIGKILL);
  int status;
  waitpid(server_, &status, 0);
  server_ = -1;
  // The data directory may be used again only when they are gone: a new server refuses to start
  // while one of them holds the old shared memory.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t k : kids)
    while (!gone(k) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Cluster::~Cluster() {
  if (server_ > 0) {
    kill(server_, SIGINT);  // fast shutdown: ends the sessions, then the server
    wait_child(server_, 30);
  }
  if (!dir_.empty()) remove_tree(dir_);
}

Cluster &Cluster::shared() {
  static Cluster c;
  return c;
}

std::string Cluster::conninfo(const std::string &db) const {
  return "host=" + dir_ + " port=5432 dbname=" + db + " user=" + superuser();
}

long Cluster::value(const std::string &db, const std::string &sql) const {
  PGconn *c = PQconnectdb(conninfo(db).c_str());
  long n = -1;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult *r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0))
      n = std::atol(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(c);
  return n;
}

void Cluster::exec(const std::string &sql) const {
  std::string ci = conninfo("postgres");
  PGconn *c = PQconnectdb(ci.c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PQsetNoticeProcessor(
        c, [](void *, const char *) {}, nullptr);
    PGresult *r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      err = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty()) throw std::runtime_error(sql + ": " + err);
}

}  // namespace kvpg
