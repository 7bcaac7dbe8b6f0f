// hslog.cpp: the historian client's daily log: open, write with the day change, purge of old files.
#include "hslog.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvbdefs.h"
#include "kvpath.h"
#include "kvutil.h"

namespace {

struct LOG {
  FILE* fp = nullptr;
  bool active = false;      // opened and not closed: a day change opens the next file
  bool first_line = false;  // the next line is the first of a newly opened file
  char prefix[3] = {};      // lower case
  std::string dir;          // the log directory
  std::string name;         // current file name
  std::string path;         // dir/name
};

LOG g_log;
HS_LOG_CLOCK g_clock = nullptr;

bool local_now(struct tm* tm) {
  time_t t = g_clock ? g_clock() : time(nullptr);
  return localtime_r(&t, tm) != nullptr;
}

// The first two characters of text in lower case when both are letters or digits (a prefix ends
// up in a file name and in a search pattern, so nothing else is taken).
bool take_prefix(const char* text, char out[3]) {
  if (!text) return false;
  for (int i = 0; i < 2; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c)) return false;
    out[i] = char(std::tolower(c));
  }
  out[2] = '\0';
  return true;
}

// The log directory from the task's environment, or "" when a part of it is unset: an unset value
// would put the log somewhere else entirely (an empty KVAPP makes it /KVNAME/...).
std::string log_dir() {
  char v[256];
  for (const char* name : {"KVAPP", "KVNAME", "KVDOMAIN", "KVUSER"})
    if (!util_task_env(name, v, sizeof v) || !v[0]) return "";
  PATH_OBJ* p = path_parse_dir(nullptr, "{KVAPP}/{KVNAME}/{KVDOMAIN}/{KVUSER}/log");
  if (!p) return "";
  char* text = path_text(p, nullptr, 0);
  path_free(p);
  std::string dir = text ? text : "";
  std::free(text);
  return dir;
}

// Deletes the files "<prefix>dddddd.log" of the log directory dated 8 or more days before today.
void purge(const char prefix[3], const char* today) {
  if (g_log.dir.empty()) return;
  uint32_t now = hs_day_number(today);
  if (!now) return;
  PATH_OBJ* p = path_parse_dir(nullptr, g_log.dir.c_str());
  std::string pattern = std::string(prefix) + "*.log";
  if (!p || path_set_pattern(p, pattern.c_str()) != KVB_OK) {
    path_free(p);
    return;
  }
  for (int rc = path_find_first(p); rc == KVB_OK; rc = path_find_next(p)) {
    if (p->is_dir == 1 || std::strlen(p->file) < 9 || p->file[8] != '.') continue;
    char date[7];
    std::memcpy(date, p->file + 2, 6);
    date[6] = '\0';
    uint32_t day = hs_day_number(date);
    if (day && now > day && now - day > 7) path_delete(p);
  }
  path_find_close(p);
  path_free(p);
}

void write_line(const char* text) {
  if (g_log.first_line) {
    std::fprintf(g_log.fp, "%s ", hs_date_text(8));
    g_log.first_line = false;
  }
  std::fprintf(g_log.fp, "%s : %s\n", hs_log_time(), text ? text : "");
  std::fflush(g_log.fp);
}

// Opens the file of today for appending; the file is kept if it exists (a restarted task, or
// another process of the same task, goes on writing after its lines).
bool open_today(const char* today) {
  g_log.name = std::string(g_log.prefix) + today + ".log";
  g_log.path = g_log.dir + "/" + g_log.name;
  g_log.fp = std::fopen(g_log.path.c_str(), "a");
  if (!g_log.fp) g_log.fp = std::fopen(g_log.path.c_str(), "w");
  if (!g_log.fp) return false;
  g_log.first_line = true;
  return true;
}

bool holds_date(const std::string& name, const char* today) {
  return name.size() >= 8 && name.compare(2, 6, today) == 0;
}

}  // namespace

HS_LOG_CLOCK hs_log_set_clock(HS_LOG_CLOCK clock) {
  HS_LOG_CLOCK old = g_clock;
  g_clock = clock;
  return old;
}

const char* hs_log_time() {
  static char buf[16];
  struct tm tm = {};
  local_now(&tm);
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* hs_date_text(int n) {
  static char buf[32];
  struct tm tm = {};
  local_now(&tm);
  char seps[2];
  int order = util_regional(seps);
  char sep[2] = {n == 6 ? '\0' : seps[1], '\0'};
  int d = tm.tm_mday, m = tm.tm_mon + 1, y = (tm.tm_year + 1900) % 100;
  switch (order) {
    case 1:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", d, sep, m, sep, y);
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", y, sep, m, sep, d);
      break;
    default:
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", m, sep, d, sep, y);
      break;
  }
  if (n >= 0 && size_t(n) < std::strlen(buf)) buf[n] = '\0';
  return buf;
}

uint32_t hs_day_number_in(const char* six, int order) {
  if (!six) return 0;
  int v[3];
  for (int i = 0; i < 3; i++) {
    unsigned char a = static_cast<unsigned char>(six[2 * i]);
    if (!std::isdigit(a)) return 0;
    unsigned char b = static_cast<unsigned char>(six[2 * i + 1]);
    if (!std::isdigit(b)) return 0;
    v[i] = (a - '0') * 10 + (b - '0');
  }
  int day, month, year;
  switch (order) {
    case 1:
      day = v[0], month = v[1], year = v[2];
      break;
    case 2:
      year = v[0], month = v[1], day = v[2];
      break;
    default:
      month = v[0], day = v[1], year = v[2];
      break;
  }
  year += year < 94 ? 2000 : 1900;
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int in_month = DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > in_month) return 0;
  // Days before the year (from 1994), before the month, and the day itself.
  uint32_t n = 0;
  for (int y = 1994; y < year; y++) n += ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 366 : 365;
  for (int m = 1; m < month; m++) n += uint32_t(DAYS[m - 1] + (m == 2 && leap ? 1 : 0));
  return n + uint32_t(day);
}

uint32_t hs_day_number(const char* six) { return hs_day_number_in(six, util_regional(nullptr)); }

int hs_log_open(const char* prefix) {
  hs_log_close();
  char pr[3];
  if (!take_prefix(prefix, pr)) return 1;
  std::string dir = log_dir();
  if (dir.empty()) return 1;
  std::memcpy(g_log.prefix, pr, sizeof pr);
  g_log.dir = dir;
  std::string today = hs_date_text(6);
  purge(g_log.prefix, today.c_str());
  PATH_OBJ* p = path_parse_dir(nullptr, dir.c_str());
  int made = p ? path_mkdirs(p) : KVB_FAIL;
  path_free(p);
  if (made != KVB_OK || !open_today(today.c_str())) return 1;
  g_log.active = true;
  return 0;
}

int hs_log_rollover(const char* prefix) {
  char pr[3];
  if (!take_prefix(prefix, pr)) return 1;
  std::string today = hs_date_text(6);
  if (g_log.fp && holds_date(g_log.name, today.c_str())) return 0;
  if (g_log.fp) {
    std::fclose(g_log.fp);
    g_log.fp = nullptr;
  }
  purge(pr, today.c_str());
  if (!g_log.active) return 0;
  std::string old = g_log.name;
  if (!open_today(today.c_str())) return 1;
  std::string line = "continued from " + old;
  write_line(line.c_str());
  return 0;
}

int hs_log_write(const char* text) {
  if (!g_log.active) return 0;
  std::string today = hs_date_text(6);
  if (!holds_date(g_log.name, today.c_str()) && hs_log_rollover(g_log.prefix) != 0) return 1;
  if (!g_log.fp) return 1;
  write_line(text);
  return 0;
}

void hs_log_close() {
  if (g_log.fp) std::fclose(g_log.fp);
  g_log.fp = nullptr;
  g_log.active = false;
  g_log.first_line = false;
}

FILE* hs_log_file() { return g_log.fp; }
const char* hs_log_name() { return g_log.name.c_str(); }
const char* hs_log_path() { return g_log.path.c_str(); }
