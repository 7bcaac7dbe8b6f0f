// The historian's process-wide settings, and its message reporters: a key's text from the message
// files, formatted with typed arguments into one shared buffer, shown in the tags, written to the
// daily log, or fatal; and the daily-log and console trace helpers.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "hslog.h"
#include "kvmsg.h"
#include "kvstart.h"
#include "rowvault.h"

HSV_TASK hsv;

namespace {

char g_text[256];            // the shared text buffer of the reporters
char g_logged[256];          // the last text a reporter logged
bool g_logged_valid = false;

}  // namespace

const char* hsv_msg_text(const char* key, HSV_ARGS args)
{
  std::string s = msg_format(msg_get(key), args, {.null_text = "<null>", .max_len = sizeof g_text - 1});
  std::memcpy(g_text, s.c_str(), s.size() + 1);
  return g_text;
}

const char* hsv_report(int how, int code, const char* key, HSV_ARGS args)
{
  hsv_msg_text(key, args);
  switch (how) {
  case HSV_M_FATAL:
    hsv_log(g_text);
    hsv_status(g_text, HSV_ST_STOPPED);
    kv_start_say(g_text);  // the reason the task ends, for a person at its terminal
    hsv_exit(1);
  case HSV_M_FATAL_NOLOG:
    hsv_status(g_text, HSV_ST_STOPPED);
    hsv_exit(1);
  case HSV_M_ERROR:
    hsv_status(g_text, HSV_ST_ERROR);
    hsv_log(g_text);
    break;
  case HSV_M_LOG:
    hsv_log(g_text);
    break;
  case HSV_M_SHOW:
    hsv_status(g_text, int16_t(code));
    break;
  case HSV_M_SHOW_LOG:
    hsv_status(g_text, int16_t(code));
    hsv_log(g_text);
    break;
  }
  return g_text;
}

int hsv_text_logged(const char* text)
{
  return text && g_logged_valid && std::strcmp(text, g_logged) == 0;
}

int hsv_log_is_open() { return hsv.log_on && hs_log_file() != nullptr; }

void hsv_log(const char* text)
{
  if (!hsv_log_is_open() || !text)
    return;
  // Control characters would break the log's lines.
  char line[256];
  size_t n = 0;
  for (; text[n] && n + 1 < sizeof line; n++)
    line[n] = (static_cast<unsigned char>(text[n]) < ' ') ? ' ' : text[n];
  line[n] = '\0';
  hs_log_write(line);
  std::snprintf(g_logged, sizeof g_logged, "%s", text);
  g_logged_valid = true;
}

void hsv_tlog(int level, const char* fmt, ...)
{
  FILE* f = hsv_log_is_open() ? hs_log_file() : nullptr;
  if (!f || (level > 0 && hsv.log_level < level))
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fflush(f);
}

void hsv_tcon(int level, const char* fmt, ...)
{
  if (hsv.trace_level < level || level <= 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

const char* hsv_now() { return hs_log_time(); }
