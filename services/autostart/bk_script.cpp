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

bool is_program(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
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
  if (is_program(dir + name)) {
    *path = dir + name;
    return 0;
  }
  DIR *d = opendir(dir.c_str());
  if (!d) {
    return errno;
  }
  int rc = ENOENT;
  while (struct dirent *e = readdir(d)) {
    if (strcasecmp(e->d_name, name) == 0 && is_program(dir + e->d_name)) {
      *path = dir + e->d_name;
      rc = 0;
      break;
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

void bk_wait(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}
