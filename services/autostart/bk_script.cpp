// bk_script.cpp: finding the run script, its argument vector, its output file, starting it and
// waiting for it. The Kvapp directory and the application name each travel as one argument, whatever
// blanks or quotes they hold: no command line is ever put together as text.
#include "bootkeeper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// 0 when path is a program we may run, else why not: ENOENT when there is nothing of that name,
// EISDIR or EACCES when there is something that cannot be run.
int program_state(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno;
  }
  if (!S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  }
  return access(path.c_str(), X_OK) == 0 ? 0 : EACCES;
}

} // namespace

int bk_find_script(const char *kvbin, std::string *path) {
  static const char name[] = "KVRUN.BAT";
  std::string dir = kvbin;
  if (dir.empty()) {
    return ENOENT;
  }
  if (dir.back() != '/') {
    dir += '/';
  }
  int rc = program_state(dir + name);
  if (rc == 0) {
    *path = dir + name;
    return 0;
  }
  DIR *d = opendir(dir.c_str());
  if (!d) {
    return errno;
  }
  // A name that is there but cannot be run is the cause to give, unless another spelling can.
  rc = ENOENT;
  while (struct dirent *e = readdir(d)) {
    if (strcasecmp(e->d_name, name) != 0) {
      continue;
    }
    int state = program_state(dir + e->d_name);
    if (state == 0) {
      *path = dir + e->d_name;
      rc = 0;
      break;
    }
    if (state != ENOENT) {
      rc = state;
    }
  }
  closedir(d);
  return rc;
}

std::vector<std::string> bk_script_args(const std::string &script, const std::string &kvapp, const char *kvname,
                                        bool warm) {
  std::vector<std::string> args = {script, "-a" + kvapp, std::string("-i") + (kvname ? kvname : "KVAPP1")};
  if (warm) {
    args.push_back("-w");
  }
  args.push_back("-s");
  return args;
}

int bk_open_output(bool to_file, int *fd, std::string *path) {
  path->clear();
  if (!to_file) {
    *fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return *fd < 0 ? errno : 0;
  }
  const char *tmp = getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/BootkeeperXXXXXX";
  // mkostemp makes the file exclusively under a fresh name, mode 0600: never through a planted link.
  *fd = mkostemp(name.data(), O_CLOEXEC);
  if (*fd < 0) {
    return errno;
  }
  *path = name;
  return 0;
}

int bk_spawn(const std::vector<std::string> &args, int fd, pid_t *pid) {
  std::vector<char *> argv;
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    return ENOMEM;
  }
  int rc = posix_spawn_file_actions_adddup2(&fa, fd, 1);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&fa, fd, 2);
  }
  if (rc == 0) {
    rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

int bk_wait_end(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

int bk_wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

std::string bk_status_text(int status) {
  if (status == -1) {
    return "KVRUN exit status unknown";
  }
  if (WIFSIGNALED(status)) {
    return "KVRUN ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "KVRUN exit code " + std::to_string(WEXITSTATUS(status));
}
