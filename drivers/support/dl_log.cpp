// Leveled output of a driver: the console (standard output) and the log file
// <KVAPP>/<kvname>/<kvdomain>/<kvuser>/log/<task>.log, chosen by -d, -l and -x of the start
// arguments. Lines of every thread are written under one lock.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "dl_internal.h"
#include "kvpath.h"

namespace dlx {
DL_TASK*& log_owner() {
  static DL_TASK* owner = nullptr;
  return owner;
}
std::recursive_mutex& log_mutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace dlx

namespace {

// The level after the first occurrence of a switch: its digit when 1..9, else 1; 0 when absent.
uint8_t level_of(const char* args, const char* sw) {
  const char* p = std::strstr(args, sw);
  if (!p) return 0;
  char c = p[2];
  return c >= '1' && c <= '9' ? uint8_t(c - '0') : 1;
}

std::string lower(const char* s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The directory below `parent`, spelled as it is on disk when it exists in another case,
// created when missing (failures are left to the open of the file).
std::string sub_dir(const std::string& parent, const std::string& name) {
  std::string p = parent + "/" + name;
  path_match_case(p.data());
  mkdir(p.c_str(), 0775);
  return p;
}

void console(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

int dl_open_log(DL_TASK* t) {
  if (!t) return -1;
  std::lock_guard<std::recursive_mutex> g(dlx::log_mutex());
  const char* args = t->args.empty() ? t->info.args : t->args.c_str();
  t->con_level = level_of(args, "-d");
  t->exact = std::strstr(args, "-x") ? 1 : 0;
  uint8_t file = level_of(args, "-l");
  t->file_level = 0;
  if (t->log) std::fclose(t->log);  // opened again: the old file is closed, not left open
  t->log = nullptr;
  t->log_path[0] = 0;
  dlx::log_owner() = t;
  if (!file) return 0;
  if (!t->info.app_dir[0] || !t->kvname[0] || !t->kvdomain[0] || !t->kvuser[0]) {
    console("log file disabled: KVAPP, KVNAME, KVDOMAIN or KVUSER is not set\n");
    return -1;
  }
  std::string dir = t->info.app_dir;
  for (const std::string& part : {lower(t->kvname), lower(t->kvdomain), lower(t->kvuser), std::string("log")})
    dir = sub_dir(dir, part);
  std::string path = dir + "/" + lower(t->task_name) + ".log";
  if (path.size() >= sizeof t->log_path) {
    // The name does not fit the record: no file rather than a file somewhere else.
    console(("log file disabled: its name is longer than " + std::to_string(sizeof t->log_path - 1) +
             " characters: " + path + "\n").c_str());
    return -1;
  }
  std::memcpy(t->log_path, path.c_str(), path.size() + 1);
  t->log = std::fopen(t->log_path, "w");
  if (!t->log) return -1;
  t->file_level = file;
  return 0;
}

void dl_close_log(DL_TASK* t) {
  if (!t) return;
  std::lock_guard<std::recursive_mutex> g(dlx::log_mutex());
  t->file_level = 0;
  if (t->log) std::fclose(t->log);
  t->log = nullptr;
  if (dlx::log_owner() == t) dlx::log_owner() = nullptr;
}

int dl_log(DL_TASK* t, const char* key, int level, std::initializer_list<MSG_ARG> args) {
  if (!t || !key) return -1;
  std::lock_guard<std::recursive_mutex> g(dlx::log_mutex());
  DL_TASK* o = dlx::log_owner() ? dlx::log_owner() : t;
  auto takes = [&](int sink) { return sink && (o->exact ? level == sink : level <= sink); };
  bool to_con = level == 0 || takes(o->con_level);
  bool to_file = o->log && takes(o->file_level);
  if (!to_con && !to_file) return -1;

  MSG_FMT how;
  how.max_len = DL_LOG_BUF - 2;  // room for the newline
  std::string text = msg_format(msg_get(key), args.begin(), args.size(), how);
  if (text.empty()) return -1;
  if (text.back() != '\n') text += '\n';

  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  char thd[32];
  std::snprintf(thd, sizeof thd, "Thd=0x%X ", unsigned(syscall(SYS_gettid)));
  auto line = [&](int sink) {
    bool mark = level > 0 && sink >= 7;
    return std::string(stamp) + " " + (mark ? thd : "") + text;
  };
  int written = -1;
  if (to_con) {
    console(line(o->con_level).c_str());
    written = 0;
  }
  if (to_file) {
    std::string l = line(o->file_level);
    if (std::fputs(l.c_str(), o->log) < 0 || std::fflush(o->log) != 0) {
      // A file that cannot be written any more: later lines go to the console only.
      std::fclose(o->log);
      o->log = nullptr;
      o->file_level = 0;
    } else {
      written = 0;
    }
  }
  return written;
}
