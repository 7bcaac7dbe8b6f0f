// chartsim's kernel task: registration, its options, the three mailboxes resolved through the
// domain's global.ct, the output directory, the displays of the command line, and the loop that
// takes the line commands and the mailboxes until it is to stop; then its displays close.
#include "cs_task.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kvdom.h"
#include "simargs.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(std::string* err, const std::string& why) {
  *err = why;
  return -1;
}

bool mailbox(uint32_t tag) {
  uint16_t kind = 0xFFFF;
  return !dom_unresolved(tag) && kv_get_tag_info(&tag, 1, &kind, nullptr) == 0 && kind == KV_MAILBOX;
}

// The options that may not come from the start arguments: the task name is needed to register.
std::string name_option(const std::vector<std::string>& argv) {
  for (size_t i = 0; i + 1 < argv.size(); i++)
    if (argv[i] == "-n") return argv[i + 1];
  return "CHARTSIM";
}

int parse_options(CS_TASK* t, const std::vector<std::string>& args, std::vector<std::string>* displays,
                  std::string* err) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-g" || a == "-r" || a == "-o" || a == "-n") {
      if (i + 1 >= args.size()) return fail(err, a + " needs a value");
      const std::string& v = args[++i];
      if (a == "-g") {
        if (v.empty() || v.size() > 31) return fail(err, "-g takes a task name of 1 to 31 characters");
        t->graph_name = v;
      } else if (a == "-r") {
        char* end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        if (v.empty() || *end || errno || n > 0xFFFFFFFFull || n == GMSG_REQUEST_OBJ || n == GMSG_GMBX_OBJ)
          return fail(err, "-r takes a global object number other than 42 and 43");
        t->reply_obj = uint32_t(n);
      } else if (a == "-o") {
        if (v.empty()) return fail(err, "-o takes a directory");
        t->dir = v;
      }
    } else if (!a.empty() && a[0] == '-') {
      return fail(err, "unknown option " + a +
                           " (chartsim [-g TASK] [-r OBJ] [-o DIR] [-n NAME] [DISPLAY:CHART[:QUALIFIER[:NUMSUBG]]]...)");
    } else {
      displays->push_back(a);
    }
  }
  return 0;
}

}  // namespace

void cs_say(const std::string& line) {
  std::string l = line + "\n";
  std::fputs(l.c_str(), stdout);
  std::fflush(stdout);
}

void cs_set_status(CS_TASK* t, int status, const std::string& text) {
  if (!dom_unresolved(t->msg_tag)) {
    std::string copy = text.substr(0, 79);
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg = KV_MSGVAL{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    kv_write(t->id, &t->msg_tag, 1, &v);
  }
  if (!dom_unresolved(t->status_tag)) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.i = int16_t(status);
    kv_write(t->id, &t->status_tag, 1, &v);
  }
}

int16_t cs_graph(CS_TASK* t, bool again) {
  if (t->graph < 0 || again) {
    int id = kv_find_task(t->id, t->graph_name.c_str());
    t->graph = id < 0 ? int16_t(-1) : int16_t(id);
    t->looked_up = Clock::now();
  }
  return t->graph;
}

int cs_start(CS_TASK* t, const std::vector<std::string>& argv, std::string* err) {
  t->name = name_option(argv);
  int id = kv_register_task(t->name.c_str(), "Graphics run-time stand-in");
  if (id < 0) return fail(err, "cannot register with the kernel (" + std::to_string(id) + "): is KVNAME an application?");
  t->id = int16_t(id);
  kv_get_status_tag(t->id, &t->status_tag);
  kv_get_msg_tag(t->id, &t->msg_tag);
  cs_set_status(t, 3, "Graphics run-time starting");

  std::vector<std::string> args = sim_task_args(t->id, argv);
  std::vector<std::string> displays;
  if (parse_options(t, args, &displays, err) != 0) return -1;

  // The mailboxes: SPCGMBX and the request mailbox of the graph task, the reply mailbox of ours.
  const uint32_t objs[3] = {GMSG_GMBX_OBJ, GMSG_REQUEST_OBJ, t->reply_obj};
  uint32_t tags[3] = {KV_NOTAG, KV_NOTAG, KV_NOTAG};
  if (dom_get_globals(tags, 3, objs) < 0) return fail(err, "the domain's global.ct cannot be read");
  const char* what[3] = {"global object 43 (SPCGMBX)", "global object 42 (the request mailbox)", "the reply mailbox"};
  for (int i = 0; i < 3; i++)
    if (!mailbox(tags[i]))
      return fail(err, std::string(what[i]) + (i == 2 ? " (global object " + std::to_string(t->reply_obj) + ")" : "") +
                           " is not a mailbox");
  t->gmbx = tags[0];
  t->request = tags[1];
  t->reply = tags[2];
  if (t->reply == t->gmbx || t->reply == t->request)
    return fail(err, "the reply mailbox is the graph task's own mailbox");

  if (t->dir.empty()) {
    char dir[128] = "";
    kv_get_app_dir(t->id, dir);
    t->dir = std::string(dir) + "/chartsim";
  }
  std::error_code ec;
  std::filesystem::create_directories(t->dir, ec);
  t->general = std::fopen((t->dir + "/chartsim.dump").c_str(), "a");
  if (!t->general) return fail(err, t->dir + "/chartsim.dump: " + std::strerror(errno));

  for (const std::string& d : displays) {
    CS_CHART* c = nullptr;
    if (cs_parse_display(t, d, &c, err) != 0) return fail(err, d + ": " + *err);
  }
  // A graph task that runs already gets the displays at once; one that starts later asks for them.
  if (cs_graph(t, true) >= 0)
    for (const auto& c : t->charts) {
      std::string why;
      if (cs_send(t, *c, GMSG_OPEN, c->numsubg, &why) != 0) std::fprintf(stderr, "CHARTSIM: %s\n", why.c_str());
    }
  return 0;
}

int cs_run(CS_TASK* t) {
  cs_set_status(t, 1, "Graphics run-time running");
  cs_say("READY task=" + std::to_string(t->id) + " graph=" + std::to_string(t->graph) +
         " displays=" + std::to_string(t->charts.size()));
  std::string pending;
  bool input = true;
  int busy = 0;
  while (!t->quit && kv_test_term(t->id) != 1) {
    // While messages come, the mailboxes are read again at once; else a short wait on the input.
    const int wait_ms = busy ? 0 : 5;
    if (input) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        char b[4096];
        ssize_t n = read(0, b, sizeof b);
        // End of input leaves the displays open until the task is stopped.
        if (n <= 0) input = false;
        else pending.append(b, size_t(n));
      }
    } else if (wait_ms) {
      usleep(useconds_t(wait_ms) * 1000);
    }
    for (size_t nl; !t->quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      cs_say(cs_command(t, line));
    }
    // A line longer than any command is thrown away, never kept growing.
    if (pending.size() > 65536) pending.clear();
    if (Clock::now() - t->looked_up > std::chrono::milliseconds(250)) cs_graph(t, true);
    busy = cs_serve(t);
  }
  // The displays close with the run-time: the graph task stops sending to a mailbox nobody reads.
  while (!t->charts.empty()) {
    std::string why;
    if (cs_close_display(t, t->charts.size() - 1, &why) != 0) std::fprintf(stderr, "CHARTSIM: %s\n", why.c_str());
  }
  if (t->general) std::fclose(t->general);
  t->general = nullptr;
  cs_set_status(t, 0, "Graphics run-time stopped");
  kv_exit_task(t->id);
  return 0;
}
