// Dravik's small services: message posting into the task's tags, the debug log with its
// rewind, the hex dump, logged allocation, the millisecond timers and the end of the task.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dravik.h"
#include "kvclock.h"
#include "kvkernel.h"
#include "kvmsg.h"
#include "kvstart.h"

namespace {

// The longest prefix of s of at most n bytes that does not end inside a UTF-8 sequence.
size_t whole_chars(const std::string& s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

void write_msg(DRAVIK* d, uint32_t tag, const std::string& text) {
  if (tag == 0xFFFFFFFFu || (tag >> 16) == 0xFFFF) return;
  char buf[DRV_MSG_SIZE] = {};
  std::memcpy(buf, text.data(), text.size() < sizeof buf ? text.size() : sizeof buf - 1);
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = buf;
  v.msg.size = DRV_MSG_SIZE;
  v.msg.len = static_cast<uint16_t>(std::strlen(buf));
  kv_write(d->task, &tag, 1, &v);
}

void write_status(DRAVIK* d, int status) {
  uint32_t tag = d->status_tag;
  if (tag == 0xFFFFFFFFu || (tag >> 16) == 0xFFFF) return;
  uint16_t kind = 0;
  if (kv_get_tag_info(&tag, 1, &kind, nullptr) != 0) return;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_FLOAT) v.f = status;
  else if (kind == KV_LONG) v.l = status;
  else v.i = static_cast<int16_t>(status);
  kv_write(d->task, &tag, 1, &v);
}

}  // namespace

namespace {

// The key's text and the extra text, whole.
std::string whole_message(const char* key, const char* extra) {
  std::string s = key && *key ? msg_get(key) : "";
  if (extra && *extra) {
    if (!s.empty()) s += ' ';
    s += extra;
  }
  return s;
}

}  // namespace

std::string drv_message(const char* key, const char* extra) {
  std::string s = whole_message(key, extra);
  constexpr size_t room = DRV_MSG_SIZE - 1;
  if (s.size() > room) {
    static const char mark[] = "...";
    s.resize(whole_chars(s, room - (sizeof mark - 1)));
    s += mark;
  }
  return s;
}

void drv_post(DRAVIK* d, const char* key, const char* extra, int status) {
  std::string text = drv_message(key, extra);
  bool running = key && std::strcmp(key, "RUNNING") == 0;
  write_msg(d, d->msg_tag, text);
  write_status(d, status);
  if (!running) write_msg(d, d->errmsg_tag, text);
  if (d->debug && !running) drv_log(d, "%s", text.c_str());
  if (status == 0) {
    bool shutdown = key && std::strcmp(key, "SHUTDOWN") == 0;
    int code = shutdown ? DRV_EXIT_OK : DRV_EXIT_FATAL;
    if (d->on_end) {
      d->on_end(d, code);
      return;
    }
    // Nobody at a terminal reads the tags: the reason that ends the task goes to standard error
    // as well, whole.
    if (!shutdown) kv_start_say(whole_message(key, extra));
    drv_end(d, code);
  }
}

void drv_open_log(DRAVIK* d) {
  if (d->log || d->app.empty() || d->taskname.empty()) return;
  std::string dir = d->app + "/log";
  mkdir(dir.c_str(), 0775);
  d->log = std::fopen((dir + "/" + d->taskname).c_str(), "w");
}

void drv_log(DRAVIK* d, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  char prefix[64] = "";
  if (d->log || d->debug >= 2) {
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(prefix, sizeof prefix, "[%d/%m/%Y %H:%M:%S] ", &tm);
  }
  if (d->log) {
    // Past the limit the log starts again from an empty file.
    if (std::ftell(d->log) > DRV_LOG_MAX) {
      std::fflush(d->log);
      if (ftruncate(fileno(d->log), 0) == 0) std::rewind(d->log);
    }
    std::fprintf(d->log, "%s%s\n", prefix, line);
    std::fflush(d->log);
  }
  if (d->debug >= 2) {
    std::printf("%s%s\n", prefix, line);
    std::fflush(stdout);
  }
}

std::string drv_dump_text(const uint8_t* b, int n) {
  if (n > 510) n = 510;
  if (n < 0) n = 0;
  static const char mark[] = "..\n";
  std::string s;
  char hex[4];
  for (int i = 0; i < n; i++) {
    // Room for this byte, its new line and, when more follow, the mark.
    size_t need = 3 + ((i + 1) % 16 == 0 || i + 1 == n ? 1 : 0);
    size_t keep = i + 1 < n ? sizeof mark - 1 + 1 : 0;
    if (s.size() + need + keep > DRV_DUMP_SIZE - 1) {
      if (!s.empty() && s.back() != '\n') s += '\n';
      s += mark;
      return s;
    }
    std::snprintf(hex, sizeof hex, "%.2x ", b[i]);
    s += hex;
    if ((i + 1) % 16 == 0) s += '\n';
  }
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

void drv_dump(DRAVIK* d, const uint8_t* b, int n) { drv_log(d, "%s", drv_dump_text(b, n).c_str()); }

void* drv_zalloc(DRAVIK* d, size_t n) {
  void* p = std::calloc(1, n ? n : 1);
  if (d->debug >= 2) drv_log(d, "zalloc:%ld", reinterpret_cast<long>(p));
  return p;
}

void drv_zfree(DRAVIK* d, void* p) {
  if (d->debug >= 2) drv_log(d, "zfree:%ld", reinterpret_cast<long>(p));
  std::free(p);
}

uint32_t drv_timer(uint32_t now, uint32_t ms) { return now + (ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms); }
bool drv_timer_passed(uint32_t deadline, uint32_t now) { return kvclock_reached(deadline, now); }

void drv_end(DRAVIK* d, int code) {
  drv_net_close(d);
  for (auto& k : d->tables) k.clear();
  d->stations.clear();
  d->work.clear();
  drv_rq_free(&d->rq);
  if (d->log) std::fclose(d->log);
  d->log = nullptr;
  if (d->task >= 0) kv_exit_task(d->task);
  std::fflush(stdout);
  std::exit(code);
}
