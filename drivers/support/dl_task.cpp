// The driver's kernel identity: registration, banner, status and message posting, the stop test
// of the main loop, the orderly exit and the tag-kind query.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dl_internal.h"
#include "kvclock.h"
#include "kvstart.h"

namespace {

// The decimal number after "-LS" in the start arguments, 0 without; a number too large for 32 bits
// is kept as the largest one, so that a check of its range refuses it instead of a wrapped value.
uint32_t station_of(const char* args) {
  const char* p = std::strstr(args, "-LS");
  if (!p) return 0;
  uint64_t n = 0;
  for (p += 3; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + uint64_t(*p - '0');
    if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  }
  return uint32_t(n);
}

void copy_field(char* dst, size_t size, const char* src) {
  std::memset(dst, 0, size);
  if (src) std::strncpy(dst, src, size - 1);
}

// Whether the argument begins with one of the blank-separated options.
bool begins_with_one(const std::string& arg, const std::string& options) {
  size_t at = 0;
  while (at < options.size()) {
    size_t end = options.find(' ', at);
    if (end == std::string::npos) end = options.size();
    std::string o = options.substr(at, end - at);
    if (!o.empty() && arg.compare(0, o.size(), o) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

void dl_command_line(DL_TASK* t, int argc, char** argv, const char* known, const char* usage) {
  if (!t) return;
  if (kv_start_wants_help(argc, argv)) {
    if (usage) std::fputs(usage, stderr);
    std::exit(0);
  }
  // -LS before -l: either way the argument begins with a known option.
  std::string options = std::string(known ? known : "") + " -d -l -x -LS";
  for (int i = 1; i < argc && argv; i++) {
    if (!argv[i]) continue;
    if (!begins_with_one(argv[i], options)) {
      kv_start_unknown_option(argv[i], usage);
      std::exit(2);
    }
    t->command_line += std::string(t->command_line.empty() ? "" : " ") + argv[i];
  }
}

int dl_init_task(DL_TASK* t) {
  if (!t) return -1;
  if (!std::getenv("TZ")) setenv("TZ", "GMT0", 1);
  tzset();
  t->info.status_tag = (t->info.status_tag & 0xFFFF0000u) | DL_NOTAG_LOW;
  t->info.msg_tag = (t->info.msg_tag & 0xFFFF0000u) | DL_NOTAG_LOW;
  char user[16], domain[8], name[32];
  const char* u = kv_get_env("KVUSER", user, sizeof user);
  const char* d = kv_get_env("KVDOMAIN", domain, sizeof domain);
  const char* a = kv_get_env("KVNAME", name, sizeof name);
  copy_field(t->kvuser, sizeof t->kvuser, u);
  copy_field(t->kvdomain, sizeof t->kvdomain, d);
  copy_field(t->kvname, sizeof t->kvname, a);
  int id = kv_register_task_in(t->task_name, t->description, a, d, u);
  if (id < 0) {
    kv_start_register_failed(t->task_name, id);
    return -1;
  }
  t->task_id = int16_t(id);
  t->waiting = 0;
  t->wait_result = 0;
  if (kv_get_task_info(t->task_id, &t->info) < 0) return -2;
  t->info.app_dir[sizeof t->info.app_dir - 1] = 0;
  t->info.prog_dir[sizeof t->info.prog_dir - 1] = 0;
  t->info.args[sizeof t->info.args - 1] = 0;
  t->args = t->info.args;
  if (!t->command_line.empty()) t->args += (t->args.empty() ? "" : " ") + t->command_line;
  t->station = station_of(t->args.c_str());
  dl_open_log(t);
  dl_banner(t);
  return 0;
}

void dl_banner(DL_TASK* t) {
  if (!t) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
  dl_log(t, "START of %s: %s Version %d.%d\n\n", 1,
         {t->task_name, t->description, t->version >> 8, t->version & 0xFF});
  dl_log(t, "\r KVDOMAIN\t<%s>\n KVNAME\t\t<%s>\n KVUSER\t\t<%s>\n KVAPP\t\t<%s>\n KVBIN\t\t<%s>\n", 1,
         {t->kvdomain, t->kvname, t->kvuser, t->info.app_dir, t->info.prog_dir});
}

namespace {

// The key's text filled with the arguments, as a message tag takes it.
std::string post_text(const char* key, std::initializer_list<MSG_ARG> args) {
  MSG_FMT how;
  how.max_len = DL_POST_BUF - 1;
  return msg_format(msg_get(key), args.begin(), args.size(), how);
}

}  // namespace

void dl_post_message(DL_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args) {
  if (!t || t->task_id < 0 || !key) return;
  std::string text = post_text(key, args);
  char buf[DL_POST_BUF];
  std::memset(buf, 0, sizeof buf);
  std::memcpy(buf, text.data(), text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1);
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = buf;
  v.msg.size = DL_POST_TAG_SIZE;
  size_t len = std::strlen(buf);
  v.msg.len = uint16_t(len < DL_POST_TAG_SIZE ? len : DL_POST_TAG_SIZE);
  kv_write(t->task_id, &t->info.msg_tag, 1, &v);
  KV_VALUE s;
  std::memset(&s, 0, sizeof s);
  s.i = int16_t(status);
  kv_write(t->task_id, &t->info.status_tag, 1, &s);
  // The text is logged as it is: it was filled already and may hold a '%' of its own.
  dl_log(t, "%s", 1, {buf});
}

void dl_fatal(DL_TASK* t, const char* key, int status, std::initializer_list<MSG_ARG> args) {
  dl_post_message(t, key, status, args);
  if (key) kv_start_say(post_text(key, args));
  dl_exit_task(t, 1);
}

int dl_stop_requested(DL_TASK* t) {
  if (!t) return 1;
  if (t->waiting) {
    if (t->wait_result == 1 || kv_test_term(t->task_id) == 1) return 1;
    t->waiting = 0;
    t->wait_result = 0;
    return 0;
  }
  if (kv_test_term(t->task_id) == 1) return 1;
  dl_sleep(1);
  return 0;
}

void dl_exit_task(DL_TASK* t, int code) {
  if (t && t->task_id >= 0) {
    if (code == 0) {
      dl_post_message(t, "STOP", DL_ST_STOPPED);
    } else {
      // The failure text stays in the message tag; the status shows the stop a moment later.
      dl_sleep(kvclock_scaled(1));
      KV_VALUE s;
      std::memset(&s, 0, sizeof s);
      s.i = DL_ST_STOPPED;
      kv_write(t->task_id, &t->info.status_tag, 1, &s);
    }
    dlx::forget_signal_task();
    kv_exit_task(t->task_id);
    t->task_id = -1;
  }
  if (t) dl_close_log(t);
  std::fflush(nullptr);
  std::exit(code);
}

int16_t dl_tag_kind(uint32_t tag) {
  uint16_t kind = 0xFFFF;
  if (kv_get_tag_info(&tag, 1, &kind, nullptr) != 0 || kind > KV_MAILBOX) return DL_KIND_NONE;
  return int16_t(kind);
}
