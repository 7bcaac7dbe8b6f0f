// Lines for a person at a terminal (kvstart.h). They never come from a message file: they say,
// among other things, that the message files were not found.
#include "kvstart.h"

#include <errno.h>  // program_invocation_short_name
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kvbdefs.h"
#include "kvkernel.h"

// The kernel is referenced weakly, as everywhere in this library (kvbdefs.cpp): a utility that
// never calls the kernel stays without it.
extern const char* kv_window_error() __attribute__((weak));

namespace {

// The environment values a run-time task is started with, in the order they are shown.
const char* const kNames[] = {"KVAPP", "KVNAME", "KVDOMAIN", "KVUSER"};

std::string value_of(const char* name, bool* set) {
  char buf[4096];
  const char* v = util_task_env(name, buf, sizeof buf);
  *set = v && v[0];
  return *set ? std::string(v) : std::string();
}

// The values that a registration needs and that are not set, as "KVNAME and KVUSER are not set".
std::string missing() {
  std::vector<std::string> gone;
  for (const char* nm : {"KVNAME", "KVDOMAIN", "KVUSER"}) {
    bool set;
    value_of(nm, &set);
    if (!set) gone.push_back(nm);
  }
  std::string out;
  for (size_t i = 0; i < gone.size(); i++) out += (i == 0 ? "" : i + 1 == gone.size() ? " and " : ", ") + gone[i];
  return gone.empty() ? out : out + (gone.size() == 1 ? " is not set" : " are not set");
}

std::string why(int result) {
  bool set;
  std::string app = value_of("KVNAME", &set), dom = value_of("KVDOMAIN", &set), user = value_of("KVUSER", &set);
  std::string gone = missing();
  switch (result) {
    case -10:
    case -14:
      if (!gone.empty()) return gone;
      return "KVNAME, KVDOMAIN or KVUSER holds a blank";
    case -4: return "the kernel application " + app + " (KVNAME) is not running";
    // Not a missing application: this process cannot map the kernel at all.
    case -KV_E_WINDOW: {
      std::string detail = kv_window_error ? kv_window_error() : "";
      return detail.empty() ? std::string("this process cannot reserve the kernel's address window")
                            : "this process " + detail;
    }
    case -5: return "the application " + app + " has no user " + user + " (KVUSER) in domain " + dom + " (KVDOMAIN)";
    case -22: return "a task of that name runs already in the instance of " + user + " in " + dom;
    case -12: return "the instance of " + user + " in " + dom + " has no free task slot";
    default: break;
  }
  if (!gone.empty()) return gone;
  return "the kernel answered " + std::to_string(result);
}

}  // namespace

const char* kv_start_prog() {
  const char* p = program_invocation_short_name;
  return p && p[0] ? p : "korvane";
}

void kv_start_say(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kv_start_prog(), text.c_str());
  std::fflush(stderr);
}

void kv_start_register_failed(const char* task, int result) {
  kv_start_say(std::string("task ") + (task ? task : "") + " cannot register with the kernel: " + why(result));
  std::string read = "  read from the environment:";
  for (const char* nm : kNames) {
    bool set;
    std::string v = value_of(nm, &set);
    read += std::string(" ") + nm + "=" + (set ? v : "(not set)");
  }
  kv_start_say(read);
  kv_start_say("  run-time tasks are started by the run manager, or by hand on a running application with");
  kv_start_say(std::string("  kvkern task NAME USER TASK [-d DOMAIN] [-a ARGS] -- ") + program_invocation_name + " [ARG...]");
}

bool kv_start_is_help(const char* arg) {
  if (!arg) return false;
  return strcasecmp(arg, "-h") == 0 || std::strcmp(arg, "-?") == 0 || std::strcmp(arg, "/?") == 0 ||
         strcasecmp(arg, "--help") == 0;
}

bool kv_start_wants_help(int argc, char** argv) {
  for (int i = 1; i < argc && argv; i++)
    if (kv_start_is_help(argv[i])) return true;
  return false;
}

void kv_start_unknown_option(const char* opt, const char* usage) {
  kv_start_say(std::string("unknown option ") + (opt ? opt : ""));
  if (usage) {
    std::fputs(usage, stderr);
    std::fflush(stderr);
  }
}
