// The stand-in logger's kernel task: registration, its tags, the watch of the alarm tags, the
// A_SEC tick, the poll trigger after every change, the line commands and the orderly stop.
#include "wdn_task.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kvapp.h"
#include "kvdom.h"
#include "kvkernel.h"
#include "kvstop.h"
#include "simargs.h"

namespace {

using Clock = std::chrono::steady_clock;

// A tag whose low 16 bits are all ones names nothing; the 0xFFFFFFFF defaults in WDN_TASK fall
// under this, so a tag that was not resolved is skipped.
bool is_tag(uint32_t t) { return (t & 0xFFFFu) != 0xFFFFu; }

uint16_t kind_of(uint32_t t) {
  uint16_t k = 0xFFFF;
  if (kv_get_tag_info(&t, 1, &k, nullptr) != 0) return 0xFFFF;
  return k;
}

bool numeric(uint16_t k) { return k == KV_DIGITAL || k == KV_ANALOG || k == KV_FLOAT || k == KV_LONG; }

// "global N" (a global object of the task's domain) or a tag text of the kernel console.
bool resolve(const std::string& text, uint32_t* tag) {
  if (text.rfind("global ", 0) == 0) {
    uint32_t obj = uint32_t(std::strtoul(text.c_str() + 7, nullptr, 10));
    return dom_get_globals(tag, 1, &obj) == 1 && is_tag(*tag);
  }
  return kva_parse_tag(text, tag) == 0 && kind_of(*tag) != 0xFFFF;
}

// A forced write of a number by the tag's kind: the readers see a change every time.
int write_number(int16_t task, uint32_t tag, uint32_t n) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  // Counters come in here and must fit the tag's kind. A digital tag gets the lowest bit, so
  // counts 5 and 6 write 1 and 0; an analog tag goes from 32767 back to 0, and the masks keep
  // integers from turning negative.
  switch (kind_of(tag)) {
    case KV_DIGITAL: v.i = int16_t(n & 1); break;
    case KV_ANALOG: v.i = int16_t(n & 0x7FFF); break;
    case KV_FLOAT: v.f = double(n); break;
    default: v.l = int32_t(n & 0x7FFFFFFF); break;
  }
  return kv_forced_write(task, &tag, 1, &v);
}

bool read_number(int16_t task, uint32_t tag, double* out) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  uint16_t k = kind_of(tag);
  if (!numeric(k) || kv_read(task, &tag, 1, &v) != 0) return false;
  *out = k == KV_FLOAT ? v.f : k == KV_LONG ? double(v.l) : double(v.i);
  return true;
}

int fail(std::string* err, const std::string& why) {
  *err = why;
  return -1;
}

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// A static inside the function exists from the first call on, whenever that comes. wdn_run calls
// the services in the order they were added.
std::vector<WDN_SERVICE>& services() {
  static std::vector<WDN_SERVICE> s;
  return s;
}

std::vector<WDN_HANDOFF>& handoffs() {
  static std::vector<WDN_HANDOFF> h;
  return h;
}

}  // namespace

void wdn_add_service(WDN_SERVICE func) { services().push_back(std::move(func)); }

void wdn_add_handoff(WDN_HANDOFF func) { handoffs().push_back(std::move(func)); }

bool wdn_handoff(WDN_TASK* t, uint32_t mbx, const MBXMSG& h, const std::vector<uint8_t>& body) {
  for (const WDN_HANDOFF& f : handoffs())
    if (f(t, mbx, h, body)) return true;
  return false;
}

WDN_TIME wdn_now(const WDN_TASK* t) {
  if (t->frozen) return t->frozen_at;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return WDN_TIME{uint32_t(ms / 1000), uint16_t(ms % 1000)};
}

void wdn_set_status(WDN_TASK* t, int status, const std::string& text) {
  if (is_tag(t->msg_tag)) {
    // At most 79 characters go out: a text of 100 becomes length 79 with size 80, the extra byte
    // being the terminator that std::string keeps behind its data.
    std::string copy = text.substr(0, 79);
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg = KV_MSGVAL{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    kv_write(t->id, &t->msg_tag, 1, &v);
  }
  if (is_tag(t->status_tag)) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.i = int16_t(status);
    kv_write(t->id, &t->status_tag, 1, &v);
  }
}

bool wdn_pause(WDN_TASK* t, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < until) {
    if (kv_test_term(t->id) == 1) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A stop that came during the last sleep, or with ms at 0, is still noticed here.
  return kv_test_term(t->id) != 1;
}

int wdn_next_interval(WDN_TASK* t) {
  if (t->beats.empty()) return t->model.cfg.period_ms;
  // beat_at counts on without being reset here and the remainder picks the entry: beats of 900 and
  // 1100 give 900, 1100, 900 and so on.
  return t->beats[t->beat_at++ % t->beats.size()];
}

std::vector<std::string> wdn_read_vars(WDN_TASK* t, size_t i) {
  std::vector<std::string> vars;
  for (uint32_t a : t->arg_tags[i]) {
    uint16_t k = kind_of(a);
    // Stays empty when the tag cannot be read, yet is still pushed, so the later variables keep
    // their positions.
    std::string s;
    double d = 0;
    if (k == KV_MESSAGE) {
      char b[256] = "";
      KV_VALUE v;
      std::memset(&v, 0, sizeof v);
      v.msg = KV_MSGVAL{b, sizeof b - 1, 0};
      // The read is offered 255 bytes, so the last byte of b stays 0. The text ends at the first
      // zero byte, the reported length or 255, whichever comes first.
      if (kv_read(t->id, &a, 1, &v) == 0) s.assign(b, strnlen(b, v.msg.len < sizeof b ? v.msg.len : sizeof b - 1));
    } else if (read_number(t->id, a, &d)) {
      char b[64];
      // %g keeps six significant digits: 12.5 stays 12.5, while 1234567 becomes 1.23457e+06.
      std::snprintf(b, sizeof b, "%g", d);
      s = b;
    }
    // A tag's value is shown in its field: a longer text is cut there.
    vars.push_back(s.substr(0, WDN_VAR_MAX));
  }
  return vars;
}

void wdn_scan(WDN_TASK* t) {
  for (size_t i = 0; i < t->model.cfg.defs.size(); i++) {
    const WDN_DEF& d = t->model.cfg.defs[i];
    double v = 0;
    // An unreadable tag leaves the last condition as it was, so a failed read neither raises nor
    // clears an alarm.
    if (d.cond == WDN_MANUAL || !read_number(t->id, t->def_tags[i], &v)) continue;
    int on = d.cond == WDN_ABOVE ? v > d.limit : d.cond == WDN_BELOW ? v < d.limit : v == d.limit;
    if (on == t->cond[i]) continue;
    // At the first look (-1) a fulfilled condition raises its alarm, but an unfulfilled one is
    // just stored, as no earlier condition has ended.
    bool first = t->cond[i] < 0;
    t->cond[i] = on;
    if (on) wdn_raise(&t->model, d.aid, wdn_read_vars(t, i), wdn_now(t), nullptr);
    else if (!first) wdn_clear(&t->model, d.aid, wdn_now(t));
  }
}

int wdn_start(WDN_TASK* t, const std::vector<std::string>& argv, std::string* err) {
  int id = kv_register_task("WARDEN", "Alarm logger stand-in");
  if (id < 0) {
    *err = "cannot register with the kernel (" + std::to_string(id) + "): is KVNAME an application?";
    return -1;
  }
  t->id = int16_t(id);
  // SIGTERM and SIGINT stop it as the kernel's stop does: its stopped state written, deregistered.
  kv_stop_on_signals(t->id, "WARDEN");
  kv_get_status_tag(t->id, &t->status_tag);
  kv_get_msg_tag(t->id, &t->msg_tag);
  wdn_set_status(t, 3, "Alarm logger starting");

  std::vector<std::string> args = sim_task_args(t->id, argv);
  char dir[128] = "";
  kv_get_app_dir(t->id, dir);
  std::string config = std::string(dir) + "/warden.cfg";
  int period = 0;
  for (size_t i = 0; i < args.size(); i++) {
    if ((args[i] == "-c" || args[i] == "-p") && i + 1 < args.size()) {
      if (args[i] == "-c") config = args[++i];
      else {
        char* end = nullptr;
        long p = std::strtol(args[++i].c_str(), &end, 10);
        // *end catches trailing text such as 500ms; an empty value parses as 0 and falls to the
        // lower bound.
        if (*end || p < 10 || p > 60000) return fail(err, "-p takes 10 to 60000 ms");
        period = int(p);
      }
    } else {
      return fail(err, "unexpected argument " + args[i] + " (warden [-c CONFIG] [-p MS])");
    }
  }
  if (wdn_load_config(config, &t->model.cfg, err) != 0) {
    *err = config + ": " + *err;
    return -1;
  }
  // Applied after the load so that -p overrides the file; 0 can only mean that -p was absent,
  // since it takes 10 or more.
  if (period) t->model.cfg.period_ms = period;
  std::string note;
  wdn_seq_attach(&t->model, std::string(dir) + "/warden.seq", &note);
  if (!note.empty()) std::fprintf(stderr, "WARDEN: %s\n", note.c_str());

  const WDN_CONFIG& c = t->model.cfg;
  if (!resolve(c.asec, &t->asec) || !numeric(kind_of(t->asec))) return fail(err, "A_SEC (" + c.asec + ") is not a numeric tag");
  if (!c.poll.empty() && (!resolve(c.poll, &t->poll) || !numeric(kind_of(t->poll))))
    return fail(err, "the poll trigger (" + c.poll + ") is not a numeric tag");
  if (c.srvreq.empty() != c.srvrsp.empty()) return fail(err, "srvreq and srvrsp go together");
  if (!c.srvreq.empty() && (!resolve(c.srvreq, &t->srv_req) || kind_of(t->srv_req) != KV_MAILBOX))
    return fail(err, "srvreq (" + c.srvreq + ") is not a mailbox");
  if (!c.srvrsp.empty() && (!resolve(c.srvrsp, &t->srv_rsp) || kind_of(t->srv_rsp) != KV_MAILBOX))
    return fail(err, "srvrsp (" + c.srvrsp + ") is not a mailbox");
  if (!c.diagmbx.empty() && (!resolve(c.diagmbx, &t->diag_mbx) || kind_of(t->diag_mbx) != KV_MAILBOX))
    return fail(err, "diagmbx (" + c.diagmbx + ") is not a mailbox");
  for (const WDN_DEF& d : c.defs) {
    // Pushed even for a manual alarm, because def_tags, arg_tags and cond are all indexed by the
    // definition's position.
    uint32_t tag = 0xFFFFFFFFu;
    if (d.cond != WDN_MANUAL && (!resolve(d.tag_name, &tag) || !numeric(kind_of(tag))))
      return fail(err, "alarm " + std::to_string(d.aid) + ": " + d.tag_name + " is not a numeric tag");
    t->def_tags.push_back(tag);
    std::vector<uint32_t> args_of;
    for (const std::string& a : d.args) {
      uint32_t at = 0;
      uint16_t k = 0xFFFF;
      if (!resolve(a, &at) || ((k = kind_of(at)) != KV_MESSAGE && !numeric(k)))
        return fail(err, "alarm " + std::to_string(d.aid) + ": argument " + a + " is not a tag");
      args_of.push_back(at);
    }
    t->arg_tags.push_back(args_of);
    t->cond.push_back(-1);
  }
  return 0;
}

int wdn_run(WDN_TASK* t) {
  wdn_scan(t);
  wdn_set_status(t, 1, "Alarm logger running");
  char ready[96];
  std::snprintf(ready, sizeof ready, "READY %zu groups %zu alarms\n", t->model.cfg.groups.size(), t->model.cfg.defs.size());
  say(ready);
  std::string pending;
  bool input = true;
  auto next_tick = Clock::now() + std::chrono::milliseconds(wdn_next_interval(t));
  while (!t->quit && kv_test_term(t->id) != 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    // At most 20 ms are waited here, so stop requests and alarm tags are looked at even when the
    // tick is far off: 500 ms left waits 20, 7 waits 7, and an overdue tick waits 0.
    int wait_ms = int(left < 0 ? 0 : left > 20 ? 20 : left);
    if (input) {
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, wait_ms) > 0) {
        char b[4096];
        ssize_t n = read(0, b, sizeof b);
        // End of input leaves the logger running until it is stopped.
        if (n <= 0) input = false;
        else pending.append(b, size_t(n));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    // Runs the complete lines in order; an unfinished one stays in pending until its newline
    // arrives. After quit the remaining lines are not run.
    for (size_t nl; !t->quit && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl), out;
      pending.erase(0, nl + 1);
      wdn_command(t, line, &out);
      say(out);
    }
    // A line longer than any command is thrown away, never kept growing.
    if (pending.size() > 65536) pending.clear();
    // Commands, scan and services all come before the change count is compared below, so the
    // changes they make in one turn share a single poll write.
    wdn_scan(t);
    for (const WDN_SERVICE& s : services()) s(t);
    // Silence holds back the trigger and the tick but not the scan or the services. polled stays
    // behind meanwhile, so a change made during silence is announced once it ends.
    if (t->silence) continue;
    if (t->model.changes != t->polled) {
      t->polled = t->model.changes;
      if (is_tag(t->poll)) write_number(t->id, t->poll, t->polled);
    }
    if (Clock::now() >= next_tick) {
      write_number(t->id, t->asec, ++t->ticks);
      auto interval = std::chrono::milliseconds(wdn_next_interval(t));
      // Counted from the planned time, so small delays do not add up: with 1000 ms, a tick due at
      // 5000 and served at 5030 is followed by 6000. Served at 9000, the next is 10000, without a
      // burst for the missed ones.
      next_tick += interval;
      if (next_tick < Clock::now()) next_tick = Clock::now() + interval;
    }
  }
  wdn_set_status(t, 0, "Alarm logger stopped");
  kv_exit_task(t->id);
  return 0;
}
