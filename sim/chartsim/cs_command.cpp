// chartsim's displays: opened from the command line and by the line commands open, close and pan,
// each told to the graph task with the 72-byte message on its SPCGMBX, and the look-up of an open
// chart by its names.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "cs_task.h"

namespace {

// Refuses anything but one whole decimal number. errno is cleared first because strtoll sets it on
// overflow but doesn't reset it; "12x" fails on *end, and 2147483648 fits a long long but fails
// the INT32_MAX test. On failure *out keeps its value.
bool int32_of(const std::string& s, int32_t* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  return true;
}

// A sign is no digit, so open_cmd takes "-5" as a qualifier, not as N.
bool all_digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// An empty qualifier is printed as "-", the word split_names reads back as empty.
std::string shown(const std::string& q) { return q.empty() ? "-" : q; }

std::string names(const CS_CHART& c) { return c.display + " " + c.chart + " " + shown(c.qualifier); }

// Pads with NULs; a name that fills the field has no terminator.
void put_name(char* field, const std::string& s) {
  std::memset(field, 0, GMSG_NAME_LEN);
  std::memcpy(field, s.data(), s.size() < size_t(GMSG_NAME_LEN) ? s.size() : size_t(GMSG_NAME_LEN));
}

// Gives charts.size() when the chart is absent, an index that cs_close_display refuses.
size_t index_of(CS_TASK* t, const CS_CHART* c) {
  for (size_t i = 0; i < t->charts.size(); i++)
    if (t->charts[i].get() == c) return i;
  return t->charts.size();
}

// The words after the command: display, chart, then the optional qualifier before `tail` words.
bool split_names(const std::vector<std::string>& w, size_t tail, std::string* d, std::string* c, std::string* q) {
  // With tail 1, as for pan, four words mean no qualifier and five mean one; "-" stands for an
  // empty one.
  if (w.size() < 3 + tail || w.size() > 4 + tail) return false;
  *d = w[1];
  *c = w[2];
  *q = w.size() == 4 + tail ? (w[3] == "-" ? "" : w[3]) : "";
  return true;
}

std::string open_cmd(CS_TASK* t, const std::vector<std::string>& w) {
  // open D C [Q] [N]: three words after "open" are a qualifier, unless a number.
  std::string d, c, q, n;
  // "open D C 5" means N = 5 without a qualifier; a qualifier made of digits needs all five words,
  // as in "open D C 5 0".
  if (w.size() == 4 && all_digits(w[3])) {
    d = w[1], c = w[2], n = w[3];
  } else if (w.size() == 5) {
    d = w[1], c = w[2], q = w[3] == "-" ? "" : w[3], n = w[4];
  } else if (!split_names(w, 0, &d, &c, &q)) {
    return "ERR usage: open D C [Q] [N]";
  }
  int32_t numsubg = 0;
  // Checked before anything is opened, so a bad N leaves no chart or dump file behind. Without N
  // the value stays 0.
  if (!n.empty() && !int32_of(n, &numsubg)) return "ERR N is a number";
  CS_CHART* chart = nullptr;
  std::string err;
  if (cs_open_display(t, d, c, q, numsubg, &chart, &err) != 0) return "ERR " + err;
  std::string answer = "open " + names(*chart) + " " + std::to_string(numsubg);
  // A failed send leaves the display open here; it gets its OPEN when the graph task next requests
  // the open displays.
  if (cs_send(t, *chart, GMSG_OPEN, numsubg, &err) != 0) return "ERR " + answer + " not sent: " + err;
  return "OK " + answer;
}

std::string close_cmd(CS_TASK* t, const std::vector<std::string>& w) {
  std::string d, c, q, err;
  if (!split_names(w, 0, &d, &c, &q)) return "ERR usage: close D C [Q]";
  CS_CHART* chart = cs_find(t, d, c, q);
  if (!chart) return "ERR not open: " + d + " " + c + " " + shown(q);
  // Built before the close, which destroys the chart that names() reads.
  std::string answer = "close " + names(*chart);
  if (cs_close_display(t, index_of(t, chart), &err) != 0) return "ERR " + answer + " not sent: " + err;
  return "OK " + answer;
}

std::string pan_cmd(CS_TASK* t, const std::vector<std::string>& w) {
  std::string d, c, q, err;
  int32_t offset = 0;
  // split_names runs first, so w.back() is the word after the names. The offset may be negative.
  if (!split_names(w, 1, &d, &c, &q) || !int32_of(w.back(), &offset)) return "ERR usage: pan D C [Q] OFFSET";
  CS_CHART* chart = cs_find(t, d, c, q);
  if (!chart) return "ERR not open: " + d + " " + c + " " + shown(q);
  std::string answer = "pan " + names(*chart) + " " + std::to_string(offset);
  // Only the message goes out; the chart held here is not changed by a pan.
  if (cs_send(t, *chart, GMSG_PAN, offset, &err) != 0) return "ERR " + answer + " not sent: " + err;
  return "OK " + answer;
}

}  // namespace

// Compares without regard to case and on the first GMSG_NAME_LEN characters only, as the message
// fields hold no more. The extra byte keeps both copies terminated.
bool cs_same_name(const std::string& a, const std::string& b) {
  char x[GMSG_NAME_LEN + 1] = {}, y[GMSG_NAME_LEN + 1] = {};
  std::strncpy(x, a.c_str(), GMSG_NAME_LEN);
  std::strncpy(y, b.c_str(), GMSG_NAME_LEN);
  return strncasecmp(x, y, GMSG_NAME_LEN) == 0;
}

// The character list leaves out "/", and the test of the first character rules out "..", since the
// names become part of a file name. The loop uses unsigned char because isalnum is undefined for
// negative values.
bool cs_valid_name(const std::string& s, bool may_be_empty) {
  if (s.empty()) return may_be_empty;
  if (s.size() > size_t(GMSG_NAME_LEN) || s[0] == '.') return false;
  for (unsigned char ch : s)
    if (!std::isalnum(ch) && ch != '_' && ch != '.' && ch != '-') return false;
  return true;
}

// The chart is owned through a pointer in t->charts, so the result survives later opens, but not
// the cs_close_display of that chart.
CS_CHART* cs_find(CS_TASK* t, const std::string& display, const std::string& chart, const std::string& qualifier) {
  for (const auto& c : t->charts)
    if (cs_same_name(c->display, display) && cs_same_name(c->chart, chart) && cs_same_name(c->qualifier, qualifier))
      return c.get();
  return nullptr;
}

// Adds the display to t->charts and starts its dump, but sends nothing: open_cmd sends the OPEN
// afterwards. Each failure returns before the chart is added.
int cs_open_display(CS_TASK* t, const std::string& display, const std::string& chart, const std::string& qualifier,
                    int32_t numsubg, CS_CHART** out, std::string* err) {
  // The names become file names: only plain characters, never a path.
  if (!cs_valid_name(display, false) || !cs_valid_name(chart, false) || !cs_valid_name(qualifier, true)) {
    *err = "a name is 1 to 16 letters, digits, _ . or - (not beginning with .; the qualifier may be empty)";
    return -1;
  }
  // The look-up ignores case, so "Line1" is refused while "LINE1" is open with the same chart and
  // qualifier.
  if (cs_find(t, display, chart, qualifier)) {
    *err = "open already: " + display + " " + chart + " " + shown(qualifier);
    return -1;
  }
  auto c = std::make_unique<CS_CHART>();
  c->display = display;
  c->chart = chart;
  c->qualifier = qualifier;
  c->numsubg = numsubg;
  c->stem = display + "-" + chart + (qualifier.empty() ? "" : "-" + qualifier);
  // Different names can give one stem: display "A-B" with chart "C" and display "A" with chart
  // "B-C" both give "A-B-C". Two open charts would then write the same files.
  for (const auto& o : t->charts)
    if (strcasecmp(o->stem.c_str(), c->stem.c_str()) == 0) {
      *err = "its files " + c->stem + " belong to the open display " + names(*o);
      return -1;
    }
  // Append mode keeps the lines of earlier openings; the OPENED line marks where this one starts.
  c->dump = std::fopen((t->dir + "/" + c->stem + ".dump").c_str(), "a");
  if (!c->dump) {
    *err = t->dir + "/" + c->stem + ".dump: " + std::strerror(errno);
    return -1;
  }
  cs_dump_write(c->dump, cs_dump_opened(*c, ++t->seq));
  *out = c.get();
  // The move empties c, so *out has to be set before it. The CS_CHART itself stays at its address.
  t->charts.push_back(std::move(c));
  return 0;
}

int cs_parse_display(CS_TASK* t, const std::string& text, CS_CHART** out, std::string* err) {
  std::vector<std::string> f;
  std::stringstream in(text);
  for (std::string s; std::getline(in, s, ':');) f.push_back(s);
  // getline yields no empty field after a final colon, so "D:C:" would give two fields; this adds
  // the third, an empty qualifier.
  if (!text.empty() && text.back() == ':') f.push_back("");
  int32_t numsubg = 0;
  if (f.size() < 2 || f.size() > 4 || (f.size() == 4 && !f[3].empty() && !int32_of(f[3], &numsubg))) {
    *err = "a display is DISPLAY:CHART[:QUALIFIER[:NUMSUBG]]";
    return -1;
  }
  return cs_open_display(t, f[0], f[1], f.size() > 2 ? f[2] : "", numsubg, out, err);
}

// Used for OPEN, CLOSE and PAN alike, with the meaning of value set by the type. Returns 0 once
// the kernel took the message, which says nothing of whether the graph task has acted on it.
int cs_send(CS_TASK* t, const CS_CHART& c, int32_t type, int32_t value, std::string* err) {
  if (cs_graph(t, false) < 0 && cs_graph(t, true) < 0) {
    *err = "the graph task " + t->graph_name + " is not registered";
    return -1;
  }
  GMSG_CHART body;
  // Cleared whole, so that no stray stack bytes go out in parts not set below.
  std::memset(&body, 0, sizeof body);
  put_name(body.display, c.display);
  put_name(body.chart, c.chart);
  put_name(body.qualifier, c.qualifier);
  body.type = type;
  body.value = value;
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = &body;
  m.size = m.len = sizeof body;
  // Carries the reply mailbox that serve_replies reads.
  m.SrcTag = t->reply;
  m.SrcTsk = t->id;
  if (kv_write_app_mbx(t->id, t->graph, t->gmbx, &m) == 0) return 0;
  // The graph task may have gone (or come again under another id): once more after a look-up.
  if (cs_graph(t, true) >= 0 && kv_write_app_mbx(t->id, t->graph, t->gmbx, &m) == 0) return 0;
  *err = "kernel error " + std::to_string(kv_get_errno(t->id));
  return -1;
}

// The chart goes even when the CLOSE can't be sent; the return value tells only whether it was
// sent. An index out of range returns -1 and leaves err untouched.
int cs_close_display(CS_TASK* t, size_t index, std::string* err) {
  if (index >= t->charts.size()) return -1;
  CS_CHART* c = t->charts[index].get();
  int rc = cs_send(t, *c, GMSG_CLOSE, 0, err);
  // Must come before the fclose and the erase, as it needs both the file and the chart's names.
  cs_dump_write(c->dump, cs_dump_closed(*c, ++t->seq));
  if (c->dump) std::fclose(c->dump);
  c->dump = nullptr;
  // Destroys the CS_CHART: pointers to it dangle, and the charts behind it move down one index.
  t->charts.erase(t->charts.begin() + long(index));
  return rc;
}

// Words split on white space and command words are matched in lower case only. Every path returns
// one answer beginning with OK or ERR.
std::string cs_command(CS_TASK* t, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "ERR empty command";
  if (w[0] == "open") return open_cmd(t, w);
  if (w[0] == "close") return close_cmd(t, w);
  if (w[0] == "pan") return pan_cmd(t, w);
  // Only sets the flag, so the caller still gets its answer. "quit now" falls through to the
  // unknown commands.
  if (w[0] == "quit" && w.size() == 1) {
    t->quit = true;
    return "OK quit";
  }
  return "ERR unknown command " + w[0] + " (open, close, pan, quit)";
}
