// kvkern: the kernel console. Creates an application from a Kvapp's kernel configuration,
// lists, stops, deletes and reclaims applications, sends signals, defines and starts tasks
// (the least stand-in of the run manager), and reads and writes tags and mailboxes by hand.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "kvapp.h"
#include "kvkern_config.h"
#include "kvkernel.h"
#include "kvshm.h"

using namespace kvshm;

static int usage() {
  std::fputs(
      "usage: kvkern create NAME KVAPP [-p PROGDIR]\n"
      "       kvkern list [NAME]\n"
      "       kvkern stop NAME | delete NAME | reclaim [NAME]\n"
      "       kvkern signal NAME USER TASK|* SIGNAL\n"
      "       kvkern task NAME USER TASK [-d DOMAIN] [-a ARGS] [-s TAG] [-m TAG] -- PROGRAM [ARG...]\n"
      "       kvkern read NAME USER TAG...\n"
      "       kvkern write NAME USER TAG VALUE [-f]\n"
      "       kvkern send NAME USER MAILBOX TEXT [-t TYPE] [-u USER1] [-i INSTUSER]\n"
      "       kvkern recv NAME USER MAILBOX [-n COUNT]\n"
      "       kvkern mbx NAME USER MAILBOX\n",
      stderr);
  return 2;
}

static int fail(const std::string& text) {
  std::fprintf(stderr, "kvkern: %s\n", text.c_str());
  return 1;
}

static std::string fixed(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

static int cmd_create(int argc, char** argv) {
  if (argc < 2) return usage();
  KVA_DEF def;
  def.name = argv[0];
  def.app_dir = argv[1];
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
  if (ker_reserve_window() < 0) return fail(ker_process_error_text());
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
  if (ker_reserve_window() < 0 || !ker_find_app(app.c_str())) return *err = "no application " + app, false;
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
  if (u) ker_release_app();
  return d;
}

static int cmd_task(int argc, char** argv) {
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
  if (i + 1 >= argc) return usage();
  std::vector<uint32_t> tags;
  std::string err;
  if (!parse_tags(app, {stag, mtag}, &tags, &err)) return fail(err);
  if (domain.empty()) domain = user_domain(app, user);
  int id = kva_define_task(app, user, domain, name, args, tags[0], tags[1], &err);
  if (id < 0) return fail(err);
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

static int cmd_tags(const char* what, int argc, char** argv) {
  if (argc < 3) return usage();
  std::string app = argv[0], user = argv[1], err;
  bool write = !std::strcmp(what, "write");
  bool forced = write && argc == 5 && !std::strcmp(argv[4], "-f");
  if (write && argc != 4 && !forced) return usage();
  std::vector<std::string> texts(argv + 2, argv + (write ? 3 : argc));
  std::vector<uint32_t> tags;
  if (!parse_tags(app, texts, &tags, &err)) return fail(err);
  int16_t task = console_task(app, user);
  if (task < 0) return 1;
  int rc = 0;
  static char text[65536];
  for (size_t i = 0; i < tags.size(); i++) {
    uint16_t kind = 0;
    kv_get_tag_info(&tags[i], 1, &kind, nullptr);
    KV_VALUE v{};
    v.msg = KV_MSGVAL{text, uint16_t(sizeof text - 1), 0};
    if (write) {
      const char* s = argv[3];
      char* end = nullptr;
      if (kind == KV_FLOAT) v.f = std::strtod(s, &end);
      else if (kind == KV_MESSAGE) v.msg = KV_MSGVAL{const_cast<char*>(s), uint16_t(std::strlen(s)), uint16_t(std::strlen(s))}, end = const_cast<char*>("");
      else if (kind == KV_LONG) v.l = int32_t(std::strtol(s, &end, 0));
      else if (kind == KV_MAILBOX) end = const_cast<char*>("x");
      else v.i = int16_t(std::strtol(s, &end, 0));
      if (!end || *end) {
        rc = fail(kind == KV_MAILBOX ? "a mailbox takes messages: use kvkern send" : std::string("bad value ") + s);
        break;
      }
      if ((forced ? kv_forced_write : kv_write)(task, &tags[i], 1, &v) < 0) {
        rc = fail("write failed, errno " + std::to_string(kv_get_errno(task)));
        break;
      }
    } else if (kv_read(task, &tags[i], 1, &v) < 0) {
      rc = fail(texts[i] + ": read failed, errno " + std::to_string(kv_get_errno(task)));
    } else {
      std::printf("%s = %s\n", texts[i].c_str(), value_text(kind, v).c_str());
    }
  }
  kv_exit_task(task);
  return rc;
}

static int cmd_mbx(const char* what, int argc, char** argv) {
  if (argc < 3) return usage();
  std::string app = argv[0], user = argv[1], err;
  std::vector<uint32_t> tags;
  if (!parse_tags(app, {argv[2]}, &tags, &err)) return fail(err);
  uint32_t mbx = tags[0];
  int16_t task = console_task(app, user);
  if (task < 0) return 1;
  int rc = 0;
  static char body[KV_MAXBODY + 1];
  if (!std::strcmp(what, "send")) {
    if (argc < 4) rc = usage();
    MBXMSG m{argv[3], uint16_t(std::strlen(argv[3])), uint16_t(std::strlen(argv[3])), KV_NOTAG, 0, 0, 0, task};
    int16_t inst = task;
    for (int i = 4; rc == 0 && i + 1 < argc; i += 2) {
      if (!std::strcmp(argv[i], "-t")) m.Type = uint16_t(std::atoi(argv[i + 1]));
      else if (!std::strcmp(argv[i], "-u")) m.User1 = uint16_t(std::atoi(argv[i + 1]));
      else if (!std::strcmp(argv[i], "-i")) {
        std::string other = user_domain(app, argv[i + 1]);
        // The instance of another user: its first task id is instance * 256.
        UGD* u = ker_find_app(app.c_str());
        for (uint32_t k = 0; u && k < u->kprocs; k++)
          if (strncasecmp((kp<INSTREC>(u->inst_tab) + k)->user, argv[i + 1], 16) == 0) inst = int16_t(k * 256);
        (void)other;
      } else rc = usage();
    }
    if (rc == 0 && std::strlen(argv[3]) > KV_MAXBODY) rc = fail("a message body holds at most 63488 bytes");
    if (rc == 0 && kv_write_app_mbx(task, inst, mbx, &m) < 0) rc = fail("send failed, errno " + std::to_string(kv_get_errno(task)));
  } else if (!std::strcmp(what, "recv")) {
    int n = argc >= 5 && !std::strcmp(argv[3], "-n") ? std::atoi(argv[4]) : 1;
    for (int i = 0; i < n; i++) {
      MBXMSG m{body, KV_MAXBODY, 0, 0, 0, 0, 0, 0};
      if (kv_read_mbx(task, mbx, &m, 0) < 0) {
        int e = kv_get_errno(task);
        if (e != KV_E_MBXEMPTY) rc = fail("receive failed, errno " + std::to_string(e));
        break;
      }
      std::printf("type %u user1 %u user2 %u from %d:%d len %u: %.*s\n", m.Type, m.User1, m.User2, m.SrcTsk >> 8,
                  m.SrcTsk & 0xFF, m.len, int(m.len), body);
    }
  } else {
    uint16_t count = 0;
    if (kv_count_mbx(task, mbx, &count) < 0) rc = fail("count failed, errno " + std::to_string(kv_get_errno(task)));
    else std::printf("%u message(s)\n", count);
    MBXMSG h[16];
    uint16_t got = 0;
    if (rc == 0 && count && kv_query_mbx(task, mbx, h, 0, 16, &got) == 0)
      for (int i = 0; i < got; i++) std::printf("  %d: type %u user1 %u from %d:%d len %u\n", i, h[i].Type, h[i].User1,
                                                h[i].SrcTsk >> 8, h[i].SrcTsk & 0xFF, h[i].len);
  }
  kv_exit_task(task);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const char* c = argv[1];
  int n = argc - 2;
  char** a = argv + 2;
  if (!std::strcmp(c, "create")) return cmd_create(n, a);
  if (!std::strcmp(c, "list")) return cmd_list(n, a);
  if (!std::strcmp(c, "stop") || !std::strcmp(c, "delete") || !std::strcmp(c, "reclaim")) return cmd_simple(c, n, a);
  if (!std::strcmp(c, "signal")) return cmd_signal(n, a);
  if (!std::strcmp(c, "task")) return cmd_task(n, a);
  if (!std::strcmp(c, "read") || !std::strcmp(c, "write")) return cmd_tags(c, n, a);
  if (!std::strcmp(c, "send") || !std::strcmp(c, "recv") || !std::strcmp(c, "mbx")) return cmd_mbx(c, n, a);
  return usage();
}
