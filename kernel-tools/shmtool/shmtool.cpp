// Shmtool's start and its one pass over the application slots: each application is attached,
// checked, filtered, cleared or listed, and released before the next.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "shmtool.h"

using namespace kvshm;

STM_FIXED stm_fixed = {
    "Index   Domain Name     User Name",
    "Segment  ID          Address     Used        Free",
    "Seg#  Address   Size       Used Prev    PrevFree NextFree",
    "Cleared user %d (%s) in application %s\n",
};

std::string stm_field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

static std::string with_line_end(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

std::string stm_line(const char* key, std::initializer_list<STM_ARG> args) {
  return with_line_end(stm_format(stm_text(key), args));
}

static int usage() {
  for (const char* k : {"USAGE", "USE_L", "USE_U", "USE_M", "USE_C", "USE_A", "USE_E", "USE_I"})
    std::fputs(stm_line(k).c_str(), stderr);
  return 0;
}

// Application names are compared by their first 16 characters, without regard to case.
static bool same_name(const std::string& a, const char* b) { return strncasecmp(a.c_str(), b, 16) == 0; }

// Clear the instances of the named users: only the application's own user or root may, and
// only inside the application's critical section, so that no kernel operation sees half a change.
static int clear_users(const STM_OPTS& o, UGD* u, const std::string& app) {
  long owner = ker_attached_owner();
  uid_t me = geteuid();
  if (me != 0 && (owner < 0 || uid_t(owner) != me)) {
    std::fputs(stm_line("E_CLRPERM", {app.c_str()}).c_str(), stderr);
    return -1;
  }
  if (ker_enter_critical(-1) < 0) {
    std::fputs(stm_line("E_CLRCRIT", {app.c_str()}).c_str(), stderr);
    return -1;
  }
  std::vector<std::pair<int, std::string>> cleared;
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = ker_instance(int(i));
    std::string user = stm_field(in->user, sizeof in->user);
    for (const STM_NAME* n = o.names->next; n; n = n->next) {
      if (strncasecmp(user.c_str(), n->name, 16) == 0) {
        in->running = 0;
        cleared.emplace_back(int(i), user);
        break;
      }
    }
  }
  ker_leave_critical(-1);
  if (!(o.opts & STM_LIST))
    for (const auto& c : cleared)
      std::fputs(with_line_end(stm_format(stm_fixed.clruser, {c.first, c.second.c_str(), app.c_str()})).c_str(), stdout);
  return 0;
}

static void list_app(const STM_OPTS& o, UGD* u, int slot) {
  std::printf("%3d: %-16.16s %s\n", slot, stm_field(u->name, sizeof u->name).c_str(),
              stm_field(u->app_dir, sizeof u->app_dir).c_str());
  if (o.opts & (STM_USERS | STM_MEM)) std::printf("%s\n", std::string(64, '=').c_str());
  if (o.opts & STM_USERS) stm_list_users(u);
  if (o.opts & STM_MEM) {
    stm_list_segments(u, o.opts & STM_BLOCKS);
    if (o.opts & STM_MBX) stm_mbx_dump(u);
  }
}

struct WALK {
  bool dir_match = false;
  bool clear_failed = false;
};

static void one_app(STM_OPTS& o, int slot, WALK* w) {
  UGD* u = ker_attached();
  if (std::memcmp(u->sig, "KVK", 4) != 0) {
    // An incomplete section, or one of another kernel generation: shown, never interpreted.
    char found[5] = {};
    for (int i = 0; i < 4 && u->sig[i]; i++) found[i] = u->sig[i] >= 32 && u->sig[i] < 127 ? u->sig[i] : '?';
    std::fputs(stm_line("W_OLDKER", {slot}).c_str(), stdout);
    std::fputs(stm_line("W_KERSIG", {"KVK", found}).c_str(), stdout);
    return;
  }
  // The tables are read through the addresses the section records: they must be where its
  // geometry puts them before anything is followed.
  if (!ker_check_ugd(u, ker_attached_size())) {
    std::fputs(stm_line("W_BADUGD", {slot}).c_str(), stdout);
    return;
  }
  ker_map_segments(nullptr);
  std::string name = stm_field(u->name, sizeof u->name);
  if (o.opts & STM_DIR) {
    if (strcasecmp(stm_field(u->app_dir, sizeof u->app_dir).c_str(), o.dir.c_str()) != 0) return;
    w->dir_match = true;
  }
  if (o.opts & STM_CLEAR) {
    if (!same_name(name, o.names->name)) return;
    if (clear_users(o, u, name) < 0) w->clear_failed = true;
  } else if (o.names) {
    STM_NAME* n = o.names;
    while (n && !same_name(name, n->name)) n = n->next;
    if (!n) return;
    n->found = 1;
  }
  if (o.opts & STM_LIST) list_app(o, u, slot);
}

static int exit_status(const STM_OPTS& o, const WALK& w) {
  if (o.opts & STM_EXIST) {
    bool all = true;
    for (const STM_NAME* n = o.names; n; n = n->next) all &= n->found != 0;
    if (o.opts & STM_DIR) return w.dir_match && all ? 1 : 0;
    return o.names && all ? 1 : 0;
  }
  return w.clear_failed ? 1 : 0;  // a refused clear is no success
}

int main(int argc, char** argv) {
  if (stm_load_texts("shmtool") >= 0)
    stm_fixed = {stm_text("USRHEAD"), stm_text("MEMHEAD"), stm_text("DBRTHEAD"), stm_text("CLRUSER")};
  if (argc < 2) return usage();
  STM_OPTS o;
  int r = stm_parse(argc, argv, &o);
  if (r != 0) {
    if (r < 0) {
      std::fputs(stm_line("NORAM").c_str(), stderr);
    } else {
      // The usage texts may be keys only (no message file): what was refused is said first.
      if (!o.refused.empty()) std::fprintf(stderr, "shmtool: %s\n", o.refused.c_str());
      usage();
    }
    stm_free_names(&o);
    return 0;
  }
  WALK w;
  if (ker_reserve_window() < 0) {
    std::fputs(stm_line("E_NOWINDOW", {ker_process_error_text()}).c_str(), stderr);
  } else {
    int32_t pos = -1;
    for (int k = ker_first_app(&pos); k == 0; k = ker_next_app(&pos)) {
      one_app(o, pos, &w);
      ker_release_app();
    }
  }
  std::fflush(stdout);
  int status = exit_status(o, w);
  stm_free_names(&o);
  return status;
}
