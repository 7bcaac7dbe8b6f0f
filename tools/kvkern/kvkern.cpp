// kvkern: the kernel console. Creates an application from a Kvapp's kernel configuration,
// lists, stops, deletes and reclaims applications, sends signals, defines and starts tasks
// (the least stand-in of the run manager), holds the run manager's slot, and reads and writes
// tags and mailboxes by hand, each call within a time limit.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "kvapp.h"
#include "kvkern_config.h"
#include "kvkernel.h"
#include "kvshm.h"

using namespace kvshm;

static int usage() {
  std::fputs(
      "usage: kvkern [-t SECONDS] COMMAND ...\n"
      "       kvkern create NAME KVAPP [-p PROGDIR]\n"
      "       kvkern list [NAME]\n"
      "       kvkern stop NAME | delete NAME | reclaim [NAME]\n"
      "       kvkern signal NAME USER TASK|* SIGNAL\n"
      "       kvkern task NAME USER TASK [-d DOMAIN] [-a ARGS] [-s TAG] [-m TAG] -- PROGRAM [ARG...]\n"
      "       kvkern define NAME USER TASK [-d DOMAIN] [-a ARGS] [-s TAG] [-m TAG]\n"
      "       kvkern pilot NAME [USER]\n"
      "       kvkern read NAME USER TAG... [-t SECONDS]\n"
      "       kvkern write NAME USER TAG VALUE [-f] [-t SECONDS]\n"
      "       kvkern send NAME USER MAILBOX TEXT [-t TYPE] [-u USER1] [-i INSTUSER]\n"
      "       kvkern recv NAME USER MAILBOX [-n COUNT] [-t SECONDS]\n"
      "       kvkern mbx NAME USER MAILBOX [-t SECONDS]\n",
      stderr);
  return 2;
}

static int fail(const std::string& text) {
  std::fprintf(stderr, "kvkern: %s\n", text.c_str());
  return 1;
}

static std::string fixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// ---- the time limit of the console's kernel calls ----
// A call that blocks (a task holds the RTDB lock and does not let go) must not keep the console,
// or a script that runs it, waiting for ever. Past the limit the console says so and sends the
// kernel's stop to its own entry: that ends a wait for the lock (the task leaves the queue), the
// call fails, and the console deregisters and ends as after any failed call. It must not end
// where it stands: an entry left registered and queued looks to Statefix like a dead task. Only
// a console that does not get that far within a few seconds more ends at once.

static unsigned g_limit_s = 10;
static char g_limit_text[160];
static std::atomic<int> g_console{-1};       // the console's task id once registered
static char g_console_name[32];
static std::atomic<bool> g_timed_out{false};  // no further kernel call is made
constexpr unsigned kStopGraceS = 4;

static void on_alarm(int) { _exit(1); }

static void arm_limit(const std::string& app) {
  std::snprintf(g_limit_text, sizeof g_limit_text,
                "kvkern: no answer from application %.16s within %u s (a task may hold the kernel lock)\n", app.c_str(),
                g_limit_s);
  struct sigaction sa{};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, nullptr);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(g_limit_s));
    g_timed_out = true;
    ssize_t n = write(2, g_limit_text, std::strlen(g_limit_text));
    (void)n;
    alarm(kStopGraceS);  // the last resort, should the stop itself not get through
    int id = g_console;
    if (id < 0 || kv_signal_task(int16_t(id), g_console_name, KV_SIG_TERM) != 0) _exit(1);
  }).detach();
}

// "-t SECONDS": 1 to 86400.
static bool limit_arg(const char* text) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < 1 || v > 86400) {
    std::fprintf(stderr, "kvkern: the time limit must be 1 to 86400 seconds, not '%s'\n", text);
    return false;
  }
  g_limit_s = unsigned(v);
  return true;
}

// Takes "-t SECONDS" out of a command's arguments; false when its value is bad or missing.
static bool take_limit(int& argc, char** argv, int from) {
  for (int i = from; i < argc; i++) {
    if (std::strcmp(argv[i], "-t")) continue;
    if (i + 1 >= argc || !limit_arg(argv[i + 1])) {
      if (i + 1 >= argc) std::fputs("kvkern: -t needs a number of seconds\n", stderr);
      return false;
    }
    for (int k = i; k + 2 < argc; k++) argv[k] = argv[k + 2];
    argc -= 2;
    i--;
  }
  return true;
}

static int cmd_create(int argc, char** argv) {
  if (argc < 2) return usage();
  KVA_DEF def;
  def.name = argv[0];
  // Tasks start from anywhere: a directory given relative to the console's own would name
  // another place for them.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(argv[1], ec);
  if (ec) return fail(std::string("cannot resolve ") + argv[1] + ": " + ec.message());
  def.app_dir = dir.lexically_normal().string();
  if (def.app_dir.size() > 1 && def.app_dir.back() == '/') def.app_dir.pop_back();
  const char* home = std::getenv("KVHOME");
  def.prog_dir = home ? home : "";
  for (int i = 2; i < argc; i++) {
    if (!std::strcmp(argv[i], "-p") && i + 1 < argc) def.prog_dir = argv[++i];
    else return usage();
  }
  std::string err;
  if (kct_read(def.app_dir, &def, &err) < 0) return fail(err);
  int slot = kva_create(def, &err);
  if (slot < 0) return fail(err);
  std::printf("created %s in slot %d\n", def.name.c_str(), slot);
  return 0;
}

static const char* state_text(int16_t active) { return active == 1 ? "running" : active == 2 ? "stopping" : "down"; }

static void list_app(UGD* u, bool detail) {
  std::printf("%2u  %-16s %-8s %s%s\n", u->slot, fixed(u->name, 16).c_str(), state_text(u->active),
              fixed(u->app_dir, 64).c_str(), kva_is_stale(int(u->slot)) ? "" : "");
  if (!detail) return;
  ker_map_segments(nullptr);
  DOMENT* dt = kp<DOMENT>(u->domain_tab);
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = kp<INSTREC>(u->inst_tab) + i;
    std::string dom = in->domain < u->kusers ? fixed(dt[in->domain].name, 16) : "?";
    std::printf("    instance %u  user %-16s domain %-16s %s\n", i, fixed(in->user, 16).c_str(), dom.c_str(),
                (in->running & 1) ? "running" : "stopped");
    for (int s = 0; s < NSLOTS; s++) {
      TASKREC* t = &in->task[s];
      if (!t->name[0]) continue;
      std::printf("      %u:%-2d %-31s %-10s pid %-7u errno %d\n", i, s, fixed(t->name, 32).c_str(),
                  (t->stat & ST_REG) ? "registered" : (t->stat & ST_PENDING) ? "starting" : "free", t->pid, t->err);
    }
  }
  DTYPE* ty = kp<DTYPE>(u->type_tab);
  for (uint32_t i = 1; i < u->ntypes && i < MAXTYPES; i++)
    std::printf("    type %-3u %-16s kind %u  count %u  %s\n", i, fixed(ty[i].name, 16).c_str(), ty[i].ktype, ty[i].count,
                ty[i].perinst ? "per instance" : "shared");
}

static int cmd_list(int argc, char** argv) {
  if (ker_reserve_window() < 0) return fail(kv_window_error());
  std::vector<std::pair<int, std::string>> stale = kva_stale();
  int found = 0;
  for (int s = 0; s < MAX_APPS; s++) {
    UGD* u = ker_open_app(s);
    if (!u) continue;
    bool complete = std::memcmp(u->sig, "KVK", 4) == 0;
    bool match = argc == 0 || strncasecmp(u->name, argv[0], 16) == 0;
    if (match) {
      found++;
      bool is_stale = false;
      for (auto& st : stale) is_stale |= st.first == s;
      if (!complete) std::printf("%2d  (incomplete section)%s\n", s, is_stale ? "  stale" : "");
      else {
        list_app(u, argc > 0);
        if (is_stale) std::printf("    stale: creator and tasks are gone (kvkern reclaim %s)\n", fixed(u->name, 16).c_str());
      }
    }
    ker_detach(u);
  }
  if (argc > 0 && !found) return fail(std::string("no application ") + argv[0]);
  return 0;
}

static int cmd_simple(const char* what, int argc, char** argv) {
  std::string err;
  int r;
  if (!std::strcmp(what, "reclaim")) {
    r = kva_reclaim(argc ? argv[0] : "", &err);
    if (r >= 0) std::printf("reclaimed %d\n", argc ? 1 : r);
  } else {
    if (argc != 1) return usage();
    r = !std::strcmp(what, "stop") ? kva_stop(argv[0], &err) : kva_delete(argv[0], &err);
  }
  return r < 0 ? fail(err) : 0;
}

static int cmd_signal(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string err;
  char* end;
  long sig = std::strtol(argv[3], &end, 10);
  if (*end || sig < 0 || sig > 31) return fail("signals are 0 to 31");
  std::string task = std::strcmp(argv[2], "*") ? argv[2] : "";
  return kva_signal(argv[0], argv[1], task, int(sig), &err) < 0 ? fail(err) : 0;
}

// Parse a tag text against the application (attached for the moment).
static bool parse_tags(const std::string& app, const std::vector<std::string>& texts, std::vector<uint32_t>* tags,
                       std::string* err) {
  // Two causes, two texts: a process that cannot reserve the window finds no application at all.
  if (ker_reserve_window() < 0) return *err = kv_window_error(), false;
  if (!ker_find_app(app.c_str())) return *err = "no application " + app, false;
  for (const std::string& t : texts) {
    uint32_t tag;
    if (kva_parse_tag(t, &tag) < 0) {
      ker_release_app();
      return *err = "no tag " + t, false;
    }
    tags->push_back(tag);
  }
  ker_release_app();
  return true;
}

// The domain of a user's instance.
static std::string user_domain(const std::string& app, const std::string& user) {
  if (ker_reserve_window() < 0) return "";
  UGD* u = ker_find_app(app.c_str());
  std::string d;
  for (uint32_t i = 0; u && i < u->kprocs && d.empty(); i++) {
    INSTREC* in = kp<INSTREC>(u->inst_tab) + i;
    if (strncasecmp(in->user, user.c_str(), 16) == 0 && in->domain < u->kusers)
      d = fixed(kp<DOMENT>(u->domain_tab)[in->domain].name, 16);
  }
  // A process with tasks registered keeps its application attached.
  if (u && !ker_app_held()) ker_release_app();
  return d;
}

// The number of a user's instance, -1 when the application or the user is not there.
static int user_instance(const std::string& app, const std::string& user) {
  if (ker_reserve_window() < 0) return -1;
  UGD* u = ker_find_app(app.c_str());
  int r = -1;
  for (uint32_t i = 0; u && i < u->kprocs && r < 0; i++)
    if (strncasecmp((kp<INSTREC>(u->inst_tab) + i)->user, user.c_str(), 16) == 0) r = int(i);
  if (u && !ker_app_held()) ker_release_app();
  return r;
}

// task defines the entry and runs the program in its place; define only defines the entry, for a
// task that is started otherwise (by hand or as a service).
static int cmd_task(int argc, char** argv, bool start) {
  if (argc < 3) return usage();
  std::string app = argv[0], user = argv[1], name = argv[2], domain, args;
  std::string stag = "65535:65535", mtag = "65535:65535";
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--"); i++) {
    if (i + 1 >= argc) return usage();
    if (!std::strcmp(argv[i], "-d")) domain = argv[++i];
    else if (!std::strcmp(argv[i], "-a")) args = argv[++i];
    else if (!std::strcmp(argv[i], "-s")) stag = argv[++i];
    else if (!std::strcmp(argv[i], "-m")) mtag = argv[++i];
    else return usage();
  }
  if (start ? i + 1 >= argc : i < argc) return usage();
  std::vector<uint32_t> tags;
  std::string err;
  if (!parse_tags(app, {stag, mtag}, &tags, &err)) return fail(err);
  if (domain.empty()) domain = user_domain(app, user);
  int id = kva_define_task(app, user, domain, name, args, tags[0], tags[1], &err);
  if (id < 0) return fail(err);
  if (!start) {
    std::printf("%s %d\n", name.c_str(), id);
    return 0;
  }
  UGD* u = ker_find_app(app.c_str());
  std::string kvapp = u ? fixed(u->app_dir, 64) : "";
  if (u) ker_release_app();
  setenv("KVAPP", kvapp.c_str(), 1);
  setenv("KVNAME", app.c_str(), 1);
  setenv("KVDOMAIN", domain.c_str(), 1);
  setenv("KVUSER", user.c_str(), 1);
  execvp(argv[i + 1], argv + i + 1);
  return fail(std::string("cannot start ") + argv[i + 1] + ": " + std::strerror(errno));
}

// Register the console as a short-lived task of the user's instance. A task's entry keeps its
// name after the task has gone, and a name of its own for every console would fill the
// instance's 31 slots after as many calls: consoles take the first of a few shared names that no
// live console holds (-22: registered), so their entries are used again.
static int16_t console_task(const std::string& app, const std::string& user) {
  std::string domain = user_domain(app, user);
  int id = -22;
  for (int k = 1; k <= 8 && id == -22; k++) {
    char name[32];
    std::snprintf(name, sizeof name, "KVKERN%d", k);
    id = kv_register_task_in(name, "Kernel console", app.c_str(), domain.c_str(), user.c_str());
    if (id >= 0) {
      std::snprintf(g_console_name, sizeof g_console_name, "%s", name);
      g_console = id;
    }
  }
  if (id < 0) std::fprintf(stderr, "kvkern: cannot register in %s as user %s (%d)\n", app.c_str(), user.c_str(), id);
  return int16_t(id);
}

static std::string value_text(uint16_t kind, const KV_VALUE& v) {
  char b[96];
  switch (kind) {
    case KV_DIGITAL: case KV_ANALOG: std::snprintf(b, sizeof b, "%d", v.i); return b;
    case KV_FLOAT: std::snprintf(b, sizeof b, "%.17g", v.f); return b;
    case KV_LONG: std::snprintf(b, sizeof b, "%d", v.l); return b;
    case KV_MESSAGE: return std::string(v.msg.text, v.msg.len);
    case KV_MAILBOX: std::snprintf(b, sizeof b, "(%u message bytes first)", v.mbx.len); return b;
  }
  return "?";
}

// Parse a value for a tag of this kind, refusing what the tag cannot hold (never wrapped or
// cut); "" when it fits, else the reason.
static std::string parse_value(uint16_t kind, uint16_t capacity, const char* s, KV_VALUE* v) {
  char* end = nullptr;
  errno = 0;
  switch (kind) {
    case KV_DIGITAL:
    case KV_ANALOG: {
      long n = std::strtol(s, &end, 0);
      if (end == s || *end) return std::string("bad value ") + s;
      long lo = kind == KV_DIGITAL ? 0 : -32768, hi = kind == KV_DIGITAL ? 1 : 32767;
      if (errno || n < lo || n > hi)
        return std::string("value ") + s + " is outside the " + (kind == KV_DIGITAL ? "digital" : "analog") +
               " tag's range " + std::to_string(lo) + " to " + std::to_string(hi);
      v->i = int16_t(n);
      return "";
    }
    case KV_LONG: {
      long long n = std::strtoll(s, &end, 0);
      if (end == s || *end) return std::string("bad value ") + s;
      if (errno || n < INT32_MIN || n > INT32_MAX)
        return std::string("value ") + s + " is outside the long tag's range -2147483648 to 2147483647";
      v->l = int32_t(n);
      return "";
    }
    case KV_FLOAT: {
      double d = std::strtod(s, &end);
      if (end == s || *end) return std::string("bad value ") + s;
      if (errno == ERANGE || !std::isfinite(d)) return std::string("value ") + s + " is not a finite 8-byte float";
      v->f = d;
      return "";
    }
    case KV_MESSAGE: {
      size_t n = std::strlen(s);
      if (n > capacity)
        return "a text of " + std::to_string(n) + " characters is longer than the tag's " + std::to_string(capacity);
      v->msg = KV_MSGVAL{const_cast<char*>(s), uint16_t(n), uint16_t(n)};
      return "";
    }
  }
  return "a mailbox takes messages: use kvkern send";
}

static int cmd_tags(const char* what, int argc, char** argv) {
  bool write = !std::strcmp(what, "write");
  if (!take_limit(argc, argv, write ? 4 : 3)) return 2;
  if (argc < 3) return usage();
  std::string app = argv[0], user = argv[1], err;
  bool forced = write && argc == 5 && !std::strcmp(argv[4], "-f");
  if (write && argc != 4 && !forced) return usage();
  std::vector<std::string> texts(argv + 2, argv + (write ? 3 : argc));
  arm_limit(app);
  std::vector<uint32_t> tags;
  if (!parse_tags(app, texts, &tags, &err)) return fail(err);
  int16_t task = console_task(app, user);
  if (task < 0) return 1;
  int rc = 0;
  // The value is checked against its tag before anything is written.
  KV_VALUE wv{};
  if (write) {
    uint16_t kind = 0;
    KV_TYPE_INFO ti{};
    std::string why;
    if (kv_get_tag_info(&tags[0], 1, &kind, nullptr) != 0 || kv_get_type_info(uint16_t(tags[0] & 0xFFFF), &ti) != 0)
      why = "no tag " + texts[0] + " in " + app;
    else if (!(why = parse_value(kind, ti.size, argv[3], &wv)).empty())
      why = texts[0] + ": " + why;
    if (!why.empty()) {
      kv_exit_task(task);
      return fail(why);
    }
  }
  static char text[65536];
  for (size_t i = 0; i < tags.size() && !g_timed_out; i++) {
    uint16_t kind = 0;
    if (kv_get_tag_info(&tags[i], 1, &kind, nullptr) != 0) {
      rc = fail("no tag " + texts[i] + " in " + app);
      continue;
    }
    if (write) {
      if ((forced ? kv_forced_write : kv_write)(task, &tags[i], 1, &wv) < 0) {
        rc = fail("write failed, errno " + std::to_string(kv_get_errno(task)));
        break;
      }
      continue;
    }
    KV_VALUE v{};
    v.msg = KV_MSGVAL{text, uint16_t(sizeof text - 1), 0};
    if (kv_read(task, &tags[i], 1, &v) < 0) rc = fail(texts[i] + ": read failed, errno " + std::to_string(kv_get_errno(task)));
    else std::printf("%s = %s\n", texts[i].c_str(), value_text(kind, v).c_str());
  }
  kv_exit_task(task);
  return rc;
}

static bool u16_arg(const char* s, uint16_t* v) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(s, &end, 0);
  if (errno || end == s || *end || n < 0 || n > 0xFFFF) return false;
  *v = uint16_t(n);
  return true;
}

static int cmd_mbx(const char* what, int argc, char** argv) {
  bool send = !std::strcmp(what, "send");
  // send keeps -t for the message type; its time limit is given before the command.
  if (!send && !take_limit(argc, argv, 3)) return 2;
  if (argc < 3 || (send && argc < 4)) return usage();
  std::string app = argv[0], user = argv[1], err;
  MBXMSG m{};
  int count = 1;
  int inst = -1;  // the instance whose mailbox is written (send -i), -1 the console's own
  if (send) {
    m = MBXMSG{argv[3], uint16_t(0), uint16_t(0), KV_NOTAG, 0, 0, 0, 0};
    for (int i = 4; i < argc; i += 2) {
      if (i + 1 >= argc) return usage();
      bool ok = true;
      if (!std::strcmp(argv[i], "-t")) ok = u16_arg(argv[i + 1], &m.Type);
      else if (!std::strcmp(argv[i], "-u")) ok = u16_arg(argv[i + 1], &m.User1);
      else if (!std::strcmp(argv[i], "-i")) {
        if ((inst = user_instance(app, argv[i + 1])) < 0) return fail(std::string("no user ") + argv[i + 1] + " in " + app);
      } else return usage();
      if (!ok) return fail(std::string("bad number ") + argv[i + 1] + " for " + argv[i] + " (0 to 65535)");
    }
    size_t len = std::strlen(argv[3]);
    if (len > KV_MAXBODY) return fail("a message body holds at most 63488 bytes");
    m.size = m.len = uint16_t(len);
  } else if (!std::strcmp(what, "recv")) {
    if (argc == 5 && !std::strcmp(argv[3], "-n")) {
      char* end = nullptr;
      long n = std::strtol(argv[4], &end, 10);
      if (*end || end == argv[4] || n < 1 || n > 65535) return fail("the count must be 1 to 65535");
      count = int(n);
    } else if (argc != 3) {
      return usage();
    }
  } else if (argc != 3) {
    return usage();
  }
  arm_limit(app);
  std::vector<uint32_t> tags;
  if (!parse_tags(app, {argv[2]}, &tags, &err)) return fail(err);
  uint32_t mbx = tags[0];
  int16_t task = console_task(app, user);
  if (task < 0) return 1;
  int rc = 0;
  static char body[KV_MAXBODY + 1];
  if (send) {
    m.SrcTsk = task;
    // A task id of the other instance names it: its first slot, instance * 256.
    int16_t target = inst < 0 ? task : int16_t(inst * 256);
    if (kv_write_app_mbx(task, target, mbx, &m) < 0) rc = fail("send failed, errno " + std::to_string(kv_get_errno(task)));
  } else if (!std::strcmp(what, "recv")) {
    for (int i = 0; i < count && !g_timed_out; i++) {
      MBXMSG r{body, KV_MAXBODY, 0, 0, 0, 0, 0, 0};
      if (kv_read_mbx(task, mbx, &r, 0) < 0) {
        int e = kv_get_errno(task);
        if (e != KV_E_MBXEMPTY) rc = fail("receive failed, errno " + std::to_string(e));
        break;
      }
      std::printf("type %u user1 %u user2 %u from %d:%d len %u: %.*s\n", r.Type, r.User1, r.User2, r.SrcTsk >> 8,
                  r.SrcTsk & 0xFF, r.len, int(r.len), body);
    }
  } else {
    uint16_t n = 0;
    if (kv_count_mbx(task, mbx, &n) < 0) rc = fail("count failed, errno " + std::to_string(kv_get_errno(task)));
    else std::printf("%u message(s)\n", n);
    MBXMSG h[16];
    uint16_t got = 0;
    if (rc == 0 && n && !g_timed_out && kv_query_mbx(task, mbx, h, 0, 16, &got) == 0)
      for (int i = 0; i < got; i++) std::printf("  %d: type %u user1 %u from %d:%d len %u\n", i, h[i].Type, h[i].User1,
                                                h[i].SrcTsk >> 8, h[i].SrcTsk & 0xFF, h[i].len);
  }
  kv_exit_task(task);
  return rc;
}

// The run manager's stand-in: holds slot 0 (PILOT) of the user's instance, or of every instance,
// so that the kernel utilities see a run manager, and ends when the application stops.
static int cmd_pilot(int argc, char** argv) {
  if (argc < 1 || argc > 2) return usage();
  std::string app = argv[0];
  struct Inst {
    std::string user, domain;
  };
  std::vector<Inst> insts;
  if (ker_reserve_window() < 0) return fail(kv_window_error());
  UGD* u = ker_find_app(app.c_str());
  if (!u) return fail("no application " + app);
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = kp<INSTREC>(u->inst_tab) + i;
    std::string us = fixed(in->user, 16);
    if (argc == 2 && strcasecmp(us.c_str(), argv[1]) != 0) continue;
    std::string d = in->domain < u->kusers ? fixed(kp<DOMENT>(u->domain_tab)[in->domain].name, 16) : "";
    insts.push_back({us, d});
  }
  ker_release_app();
  if (insts.empty()) return fail(std::string("no user ") + argv[1] + " in " + app);
  std::vector<int16_t> ids;
  for (const Inst& in : insts) {
    int id = kv_register_task_in("PILOT", "Run manager stand-in", app.c_str(), in.domain.c_str(), in.user.c_str());
    if (id < 0)
      return fail("cannot take slot 0 of user " + in.user + " (" + std::to_string(id) +
                  (id == -22 ? ": a live PILOT holds it)" : ")"));
    ids.push_back(int16_t(id));
  }
  std::printf("pilot: holding slot 0 of %zu instance(s) of %s\n", ids.size(), app.c_str());
  std::fflush(stdout);
  // The stop signal (or the application's end) is looked for ten times a second. Task id 0 (the
  // run manager of instance 0) asks the termination test whether the kernel runs at all: the
  // stop request shows as signal 1 there.
  for (;;) {
    bool stop = false;
    for (int16_t id : ids) {
      for (int sig; (sig = kv_get_signal(id)) >= 0;) stop |= sig == KV_SIG_TERM;
      stop |= kv_test_term(id) == 1;
    }
    if (stop) break;
    usleep(100000);
  }
  for (int16_t id : ids) kv_exit_task(id);
  std::printf("pilot: %s stops\n", app.c_str());
  return 0;
}

int main(int argc, char** argv) {
  int first = 1;
  // A time limit before the command holds for every console call.
  while (first + 1 < argc && !std::strcmp(argv[first], "-t")) {
    if (!limit_arg(argv[first + 1])) return 2;
    first += 2;
  }
  if (argc < first + 1) return usage();
  const char* c = argv[first];
  int n = argc - first - 1;
  char** a = argv + first + 1;
  if (!std::strcmp(c, "create")) return cmd_create(n, a);
  if (!std::strcmp(c, "list")) return cmd_list(n, a);
  if (!std::strcmp(c, "stop") || !std::strcmp(c, "delete") || !std::strcmp(c, "reclaim")) return cmd_simple(c, n, a);
  if (!std::strcmp(c, "signal")) return cmd_signal(n, a);
  if (!std::strcmp(c, "task")) return cmd_task(n, a, true);
  if (!std::strcmp(c, "define")) return cmd_task(n, a, false);
  if (!std::strcmp(c, "pilot")) return cmd_pilot(n, a);
  if (!std::strcmp(c, "read") || !std::strcmp(c, "write")) return cmd_tags(c, n, a);
  if (!std::strcmp(c, "send") || !std::strcmp(c, "recv") || !std::strcmp(c, "mbx")) return cmd_mbx(c, n, a);
  return usage();
}
