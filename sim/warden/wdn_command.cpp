// The stand-in logger's line commands on standard input: one command per line, answered with one
// line "OK ..." or "ERR ..." ("dump" answers with the model's text). Protocols add their own.
#include <cerrno>
#include <cstdlib>
#include <map>

#include "wdn_task.h"

namespace {

std::map<std::string, WDN_CMD_FUNC>& table();

// strtoull accepts a sign and would wrap "-1" round to a huge value, so a signed text is refused
// before the call. *out is written only on success.
bool number(const std::string& s, unsigned long long hi, unsigned long long* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it, so an error left from earlier would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno || *end || v > hi) return false;
  *out = v;
  return true;
}

// The rest of the line after the first n words.
std::string rest_after(const std::string& line, size_t n) {
  // Each pass skips blanks and then one word. With n = 3, "logbook 1 OPER  Valve  checked" gives
  // "Valve  checked": the double space inside the text survives, which joining the split words
  // again would lose.
  size_t i = 0;
  for (size_t k = 0; k < n; k++) {
    i = line.find_first_not_of(" \t", i);
    if (i == std::string::npos) return "";
    i = line.find_first_of(" \t", i);
    if (i == std::string::npos) return "";
  }
  i = line.find_first_not_of(" \t", i);
  return i == std::string::npos ? "" : line.substr(i);
}

// `ok` is used only when rc is WDN_OK, so a caller may build it from a SEQ that a failed call left
// at 0.
std::string result(int rc, const std::string& ok = "OK") {
  return rc == WDN_OK ? ok + "\n" : std::string("ERR ") + wdn_result_text(rc) + "\n";
}

void raise(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  unsigned long long aid = 0;
  if (w.size() < 2 || !number(w[1], 0xFFFFFFFFull, &aid)) return void(*out = "ERR usage: raise AID [VAR]...\n");
  // An unknown AID is not answered here: the null only skips the tag reading below, and wdn_raise
  // then gives the error. A found definition lies inside cfg.defs, so its distance from
  // defs.data() is its index.
  const WDN_DEF* d = wdn_find_def(t->model.cfg, uint32_t(aid));
  std::vector<std::string> vars(w.begin() + 2, w.end());
  // Without texts of its own the occurrence takes its argument tags' values.
  if (vars.empty() && d) vars = wdn_read_vars(t, size_t(d - t->model.cfg.defs.data()));
  uint32_t seq = 0;
  int rc = wdn_raise(&t->model, uint32_t(aid), vars, wdn_now(t), &seq);
  *out = result(rc, "OK seq=" + std::to_string(seq));
}

void clear(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  unsigned long long aid = 0;
  if (w.size() != 2 || !number(w[1], 0xFFFFFFFFull, &aid)) return void(*out = "ERR usage: clear AID\n");
  *out = result(wdn_clear(&t->model, uint32_t(aid), wdn_now(t)));
}

void acknowledge(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  unsigned long long seq = 0;
  // The bound is the 24-bit SEQ range, up to 16777215. Without a third word the operator is passed
  // on empty.
  if (w.size() < 2 || w.size() > 3 || !number(w[1], WDN_SEQ_MASK, &seq))
    return void(*out = "ERR usage: ack SEQ [OPERATOR]\n");
  *out = result(wdn_ack(&t->model, uint32_t(seq), w.size() == 3 ? w[2] : "", wdn_now(t)));
}

void logbook(WDN_TASK* t, const std::vector<std::string>& w, const std::string& line, std::string* out) {
  unsigned long long seq = 0;
  // At least four words means the logbook text has something in it. The text itself is taken from
  // the line, not from the words, to keep its spacing.
  if (w.size() < 4 || !number(w[1], WDN_SEQ_MASK, &seq)) return void(*out = "ERR usage: logbook SEQ OPERATOR TEXT\n");
  *out = result(wdn_logbook(&t->model, uint32_t(seq), w[2], rest_after(line, 3), wdn_now(t)));
}

void flood(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  unsigned long long n = 0;
  if (w.size() != 2 || !number(w[1], WDN_MAX_OCC, &n) || n == 0) return void(*out = "ERR usage: flood N (1 to 100000)\n");
  const auto& defs = t->model.cfg.defs;
  if (defs.empty()) return void(*out = "ERR no alarm definitions\n");
  uint32_t first = 0, last = 0;
  unsigned long long made = 0;
  int rc = WDN_OK;
  // The definitions are used in turn: with three of them, "flood 4" raises the first, second,
  // third and first again. wdn_raise would refuse that last one as active already, hence
  // wdn_raise_again.
  for (; made < n && rc == WDN_OK; made++) {
    size_t i = size_t(made % defs.size());
    rc = wdn_raise_again(&t->model, defs[i].aid, wdn_read_vars(t, i), wdn_now(t), &last);
    if (made == 0) first = last;
  }
  // The loop's increment also runs after the pass that failed. A failure on the third raise leaves
  // made at 3, and 2 is the number of occurrences really made.
  if (rc != WDN_OK) made--;
  *out = made ? "OK flood " + std::to_string(made) + " first=" + std::to_string(first) + " last=" + std::to_string(last) + "\n"
              : result(rc);
}

void silence(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return void(*out = "ERR usage: silence on|off\n");
  t->silence = w[1] == "on";
  *out = "OK\n";
}

// "beat 100,1100": the ticks come after 100 and 1100 ms in turn; "beat off": after the period.
void beat(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  const char* usage = "ERR usage: beat MS[,MS]... (10 to 60000 each, at most 64) | beat off\n";
  if (w.size() != 2) return void(*out = usage);
  // The list is built aside and handed over only when every part is good, so a refused command
  // leaves the running beats as they were.
  std::vector<int> beats;
  if (w[1] != "off") {
    size_t at = 0;
    for (;;) {
      size_t comma = w[1].find(',', at);
      unsigned long long ms = 0;
      // An empty part, as in "100,,200", fails in number(). The size is tested before the push, so
      // the 64th value is taken and a 65th refused.
      if (!number(w[1].substr(at, comma == std::string::npos ? std::string::npos : comma - at), 60000, &ms) || ms < 10 ||
          beats.size() == 64)
        return void(*out = usage);
      beats.push_back(int(ms));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // After "beat off" this list is empty. The position goes back to 0 with it, because the old one
  // could lie beyond the end of a shorter list.
  t->beats = beats;
  t->beat_at = 0;
  *out = "OK\n";
}

void restart(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  unsigned long long ms = 200;
  if (w.size() > 2 || (w.size() == 2 && !number(w[1], 10000, &ms))) return void(*out = "ERR usage: restart [MS] (0 to 10000)\n");
  wdn_set_status(t, 0, "Alarm logger restarting");
  // Status 0 is set before the pause, so other tasks can see it for as long as the pause lasts.
  // The answer goes into *out only after all of this.
  bool go_on = wdn_pause(t, int(ms));
  // The logger comes back without its occurrences and looks at every alarm tag afresh.
  wdn_reset(&t->model);
  t->restarts++;
  // -1 marks each alarm's condition as not known yet. It must be set before the scan, so that a
  // tag still in its alarm state raises its alarm again after the reset.
  for (int& c : t->cond) c = -1;
  if (go_on) {
    wdn_scan(t);
    wdn_set_status(t, 1, "Alarm logger running");
  }
  *out = "OK\n";
}

void clock(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  if (w.size() == 2 && w[1] == "real") {
    t->frozen = false;
    return void(*out = "OK\n");
  }
  unsigned long long sec = 0, ms = 0;
  std::string s = w.size() == 2 ? w[1] : "";
  size_t dot = s.find('.');
  // The fraction needs exactly three digits: "1700000000.250" gives 250 ms, while "12.5" is
  // refused because 5 could not be told from 500. Without a dot, substr takes the whole text and
  // ms stays 0.
  if (s.empty() || !number(s.substr(0, dot), 0xFFFFFFFFull, &sec) ||
      (dot != std::string::npos && (s.size() - dot - 1 != 3 || !number(s.substr(dot + 1), 999, &ms))))
    return void(*out = "ERR usage: time SECONDS[.mmm] | time real\n");
  t->frozen = true;
  t->frozen_at = WDN_TIME{uint32_t(sec), uint16_t(ms)};
  *out = "OK\n";
}

void dump(WDN_TASK* t, const std::vector<std::string>&, const std::string&, std::string* out) { *out = wdn_dump(t->model); }

void state(WDN_TASK* t, const std::vector<std::string>&, const std::string&, std::string* out) {
  *out = "OK ticks=" + std::to_string(t->ticks) + " changes=" + std::to_string(t->model.changes) +
         " silence=" + (t->silence ? "on" : "off") + "\n";
}

void quit(WDN_TASK* t, const std::vector<std::string>&, const std::string&, std::string* out) {
  t->quit = true;
  *out = "OK\n";
}

// The map is built on the first call, so wdn_add_command finds it ready even when called while
// other static objects are still being set up.
std::map<std::string, WDN_CMD_FUNC>& table() {
  static std::map<std::string, WDN_CMD_FUNC> t = {
      {"raise", raise},     {"clear", clear},     {"ack", acknowledge}, {"acknowledge", acknowledge}, {"logbook", logbook},
      {"flood", flood},     {"silence", silence}, {"beat", beat},       {"restart", restart},         {"time", clock},
      {"dump", dump},       {"state", state},     {"quit", quit},
  };
  return t;
}

// Quotes mean nothing here, unlike in the configuration: a quoted text with blanks becomes several
// words.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  while ((i = line.find_first_not_of(" \t\r", i)) != std::string::npos) {
    size_t e = line.find_first_of(" \t\r", i);
    if (e == std::string::npos) e = line.size();
    w.push_back(line.substr(i, e - i));
    i = e;
  }
  return w;
}

}  // namespace

// A name that is in the table already gets the new function in place of the old one.
void wdn_add_command(const std::string& name, WDN_CMD_FUNC func) { table()[name] = std::move(func); }

void wdn_command(WDN_TASK* t, const std::string& line, std::string* out) {
  std::vector<std::string> w = words(line);
  out->clear();
  // A blank line gets no answer at all, not even an "ERR" line.
  if (w.empty()) return;
  auto it = table().find(w[0]);
  if (it == table().end()) {
    *out = "ERR unknown command " + w[0].substr(0, 32) + "\n";
    return;
  }
  std::string l = line;
  // words() treats a carriage return as a blank, but the raw line would carry it into a logbook
  // text.
  if (!l.empty() && l.back() == '\r') l.pop_back();
  it->second(t, w, l, out);
}
