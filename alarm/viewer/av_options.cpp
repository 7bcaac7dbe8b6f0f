// The viewer's options, taken from the start arguments of its task entry and then from the
// command line of a task started by hand, and the log file that -l opens.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "alertpane.h"
#include "kvpath.h"

namespace {

// The position just after the option, searched as written and in upper case; null when absent.
const char* find_option(const char* args, char letter) {
  const char lower[3] = {'-', char(std::tolower(letter)), 0};
  const char upper[3] = {'-', char(std::toupper(letter)), 0};
  const char* a = std::strstr(args, lower);
  const char* b = std::strstr(args, upper);
  const char* p = !a ? b : !b ? a : (a < b ? a : b);
  return p ? p + 2 : nullptr;
}

// The number right after an option, clamped to the range of long.
bool number_after(const char* p, long* out) {
  // strtol would skip blanks and give 0 for no number, so a digit, or a sign and a digit, must
  // follow at once: "-s500" counts, "-s 500" does not.
  if (!p || !(std::isdigit(static_cast<unsigned char>(*p)) || ((*p == '-' || *p == '+') && std::isdigit(static_cast<unsigned char>(p[1])))))
    return false;
  errno = 0;
  *out = std::strtol(p, nullptr, 10);
  return true;
}

void say(std::string* printed, const char* format, long a, long b) {
  char line[160];
  std::snprintf(line, sizeof line, format, a, b);
  *printed += line;
}

}  // namespace

const char AV_USAGE[] =
    "usage: alertpane [-d<n>] [-l] [-f] [-a] [-o] [-m<n>] [-s<ms>] [-i] [-g]\n"
    "  the alarm viewer, a run-time task: the run manager (or kvkern task) starts it as ALERTPANE on\n"
    "  a kernel application; its options stand in its start arguments or on its command line.\n"
    "  -d<n> console level, -l log file, -f frozen argument values in alarm texts\n";

// Judges only the first letter after the dash, in either case, so "-d3" and "-S500" pass. A lone
// "-" is ruled out first, since strchr would find the terminating zero.
bool av_known_option(const char* arg) {
  return arg && arg[0] == '-' && arg[1] && std::strchr("dlafomsig", std::tolower(static_cast<unsigned char>(arg[1])));
}

// Starts from the defaults on each call, so nothing carries over from an earlier one; notices are
// appended to what printed already holds.
void av_parse_options(const char* args, AV_OPTIONS* opt, std::string* printed) {
  *opt = AV_OPTIONS{};
  const char* p = find_option(args, 'd');
  // One digit is read: "-d3" and "-d35" both give 3, while "-d" alone or "-d0" gives 1.
  if (p) opt->console = int8_t(*p >= '1' && *p <= '9' ? *p - '0' : 1);
  opt->log = find_option(args, 'l') != nullptr;
  opt->a = find_option(args, 'a') != nullptr;
  opt->f = find_option(args, 'f') != nullptr;
  opt->o = find_option(args, 'o') != nullptr;
  long n = 0;
  if (number_after(find_option(args, 'm'), &n) && n > 0) opt->m = n;
  if (number_after(find_option(args, 's'), &n)) {
    opt->s = n;
    const char* range = "WARDEN: -S %ld is out of range, resetting to %ld\n";
    if (n < 0) {
      say(printed, range, n, 0);
      opt->s = 0;
    } else if (n > 60000) {
      say(printed, range, n, 60000);
      opt->s = 60000;
    }
  }
  if ((opt->i = find_option(args, 'i') != nullptr)) *printed += "WARDEN: NodeIDs will be left in Alarm Sequences\n";
  if ((opt->g = find_option(args, 'g') != nullptr)) *printed += "WARDEN: Remote alarms will NOT be logged to database\n";
}

void av_open_log(VIEWER_TASK* t) {
  // One zeroed byte more than the field ends a directory that fills app_dir completely.
  char dir[sizeof t->info.app_dir + 1] = {};
  std::memcpy(dir, t->info.app_dir, sizeof t->info.app_dir);
  char file[40];
  size_t i = 0;
  // Leaves 5 bytes for ".log" and its terminator, so at most 35 characters of the name are used.
  for (; t->name[i] && i < sizeof file - 5; i++) file[i] = char(std::tolower(static_cast<unsigned char>(t->name[i])));
  std::memcpy(file + i, ".log", 5);

  PATH_OBJ* p = path_new();
  char text[513] = "";
  bool ok = p && path_parse_dir(p, dir) && path_add_dir(p, t->kvname) == 0 && path_add_dir(p, t->kvdomain) == 0 &&
            path_add_dir(p, t->kvuser) == 0 && path_add_dir(p, "log") == 0;
  // Makes the directories while the path has no file name yet; a failure here shows when the file
  // is opened.
  if (ok) path_mkdirs(p);
  ok = ok && path_set_file(p, file) == 0 && path_text(p, text, sizeof text);
  if (p) path_free(p);
  // Each start empties the old log; a symbolic link in the file's place is refused, and programs
  // run through exec do not inherit the descriptor.
  int fd = ok ? open(text, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640) : -1;
  t->logfile = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!t->logfile) {
    // Once fdopen succeeds the stream owns the descriptor; when it fails, the descriptor must be
    // closed here.
    if (fd >= 0) close(fd);
    std::printf("Unable to open logfile '%s'\n", text);
    t->opt.log = false;
  }
}
