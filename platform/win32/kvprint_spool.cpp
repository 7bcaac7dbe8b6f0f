// kvprint_spool.cpp: hands a finished job to the printer's spooler command. The command runs without a
// shell; the job is on its standard input as a file of its own (so a command that reads nothing
// cannot block us on a pipe), its output is dropped, and its exit status decides the job.
#include "kvprint_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvprinti {
namespace {

// The program file of the command's first word: as written when it names a path, else the first
// executable file of that name in PATH. Resolved before fork, so that the child only calls exec.
bool resolve(const std::string &word, std::string &path)
{
  if (word.find('/') != std::string::npos) {
    path = word;
    return access(path.c_str(), X_OK) == 0;
  }
  const char *env = getenv("PATH");
  std::string dirs = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + word;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      path = cand;
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool write_all(int fd, const std::string &data)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

} // namespace

LONG run_spooler(const std::vector<std::string> &command, const std::string &job)
{
  std::string program;
  if (command.empty() || !resolve(command[0], program))
    return ERROR_PRINT_CANCELLED;
  int in = memfd_create("kvprint-job", MFD_CLOEXEC);
  if (in < 0)
    return ERROR_PRINT_CANCELLED;
  int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (!write_all(in, job) || lseek(in, 0, SEEK_SET) != 0 || null_out < 0) {
    close(in);
    if (null_out >= 0)
      close(null_out);
    return ERROR_PRINT_CANCELLED;
  }
  std::vector<char *> argv;
  for (const std::string &w : command)
    argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the caller may have threads. The command starts with no
    // signal blocked and SIGPIPE at its default, whatever the server's threads had set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(null_out, 1) < 0)
      _exit(127);
    close_range(3, ~0u, 0); // none of the server's sockets or files go to the spooler
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(in);
  close(null_out);
  if (pid < 0)
    return ERROR_PRINT_CANCELLED;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return ERROR_PRINT_CANCELLED;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERROR_PRINT_CANCELLED;
}

} // namespace kvprinti
