// Reporting of the viewer: a message text with its status into the task's message and status
// tags, and the console and log-file lines.
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include "alertpane.h"

namespace {

constexpr size_t kLineMax = 2047;    // characters of a formatted line
constexpr uint16_t kTagText = 1024;  // buffer size of the message-tag value

}  // namespace

void task_report(VIEWER_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args) {
  MSG_FMT how;
  how.max_len = kLineMax;
  std::string text = msg_format(msg_get(key), args.begin(), args.size(), how);
  t->last_key = key;
  t->last_text = text;
  if (t->id < 0) return;
  // The tag's value names a 1024-byte buffer: the text stays below it with its terminator.
  std::string cut = text.substr(0, kTagText - 1);
  std::vector<char> buf(kTagText, 0);
  std::memcpy(buf.data(), cut.data(), cut.size());
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg = KV_MSGVAL{buf.data(), kTagText, uint16_t(cut.size())};
  // The task info record is packed: its tags are copied out before their address is taken.
  uint32_t msg_tag = t->info.msg_tag, status_tag = t->info.status_tag;
  kv_write(t->id, &msg_tag, 1, &v);
  std::memset(&v, 0, sizeof v);
  v.i = int16_t(status);
  kv_write(t->id, &status_tag, 1, &v);
  if (t->opt.console >= 1) task_log(t, 0, "%s", text.c_str());
}

void task_log(VIEWER_TASK* t, int level, const char* format, ...) {
  if (level > t->opt.console) return;
  char text[kLineMax + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::printf("%s: %s\n", t->name, text);
  std::fflush(stdout);
  if (!t->logfile) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm lt{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &lt);
  if (std::fprintf(t->logfile, "%.2d:%.2d:%.2d.%.3d %s: %s\n", lt.tm_hour, lt.tm_min, lt.tm_sec,
                   int(tv.tv_usec / 1000), t->name, text) < 0 ||
      (level >= 5 && std::fflush(t->logfile) != 0)) {
    // A log that cannot be written is given up, not retried line by line.
    std::fclose(t->logfile);
    t->logfile = nullptr;
  }
}
