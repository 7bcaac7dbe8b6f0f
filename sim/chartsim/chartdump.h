// chartdump.h: reads back the text dump that the chart peer chartsim writes beside each chart it
// draws (<stem>.dump) and for everything else it takes (chartsim.dump), for the tests of any
// directory. Header only, the standard library only; the format is described in sim/README.md.
//
// One line per event, a kind and key=value fields separated by single spaces; texts are escaped
// so that they hold no space, ':', '|', ',' or '"' (every byte outside printable ASCII, and those,
// as \xNN). A pens message carries its sets after " | ", one pen token per pen:
//   number:attr:colour:value:low:high:end:zero:label
// REJECT and NOTE end with reason=, which runs to the end of the line. Lines of kinds or keys this
// parser does not know are kept as they are (kind and fields), so that the format may grow.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace chartdump {

struct Pen {
  int32_t number = 0;
  uint32_t attr = 0;
  uint32_t colour = 0;
  double value = 0;
  double low = 0;
  double high = 0;
  uint32_t end = 0;
  uint32_t zero = 0;
  std::string label;
};
using Set = std::vector<Pen>;

// One line of a dump.
struct Message {
  std::string kind;  // PENS POINTS LABEL REJECT NOTE REQUEST OPENED CLOSED (or a later kind)
  long seq = -1;     // chartsim's count of events, over every file of the run
  int from = -1;     // the sender task id the kernel stamped
  int len = -1;      // the body's length in bytes
  uint32_t type = 0; // REJECT: the message type
  std::vector<std::string> names;  // the body's three names (LABEL: display, label object, qualifier)
  // PENS
  int64_t code = 0;
  int npens = 0;
  int nsets = 0;
  std::vector<Set> sets;
  // POINTS
  double points = 0;
  // LABEL: sub-command, what it is (axis copy label title notitle), for a copy the sub-command it
  // copies (of) and whether its payload equals that message's (same)
  int sub = 0;
  std::string what;
  std::string object;
  int of = 0;
  bool same = false;
  double end_a = 0, end_b = 0, bars = 0;
  int mode = 0;
  int index = 0;
  std::string text;
  // REQUEST: the OPEN messages sent in answer
  int answered = 0;
  // REJECT, NOTE
  std::string reason;
  std::map<std::string, std::string> fields;  // every key=value of the line, unescaped
  std::string line;                           // the line as written

  // The code without the batch count (9 for every batch of history sets).
  int64_t base_code() const { return code & 0xFFFF; }
  const std::string& field(const std::string& key) const {
    static const std::string none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
};

// The text of an escaped field.
inline std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      char hex[3] = {s[i + 2], s[i + 3], 0};
      char* end = nullptr;
      long v = std::strtol(hex, &end, 16);
      if (end == hex + 2) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

inline std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t n = s.find(sep, at);
    if (n == std::string::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, n - at));
    at = n + sep.size();
  }
}

inline double number(const std::string& s) { return std::strtod(s.c_str(), nullptr); }
inline long long integer(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 0); }

inline bool parse_pen(const std::string& token, Pen* p) {
  std::vector<std::string> f = split(token, ":");
  if (f.size() != 9) return false;
  p->number = int32_t(integer(f[0]));
  p->attr = uint32_t(integer(f[1]));
  p->colour = uint32_t(integer(f[2]));
  p->value = number(f[3]);
  p->low = number(f[4]);
  p->high = number(f[5]);
  p->end = uint32_t(integer(f[6]));
  p->zero = uint32_t(integer(f[7]));
  p->label = unescape(f[8]);
  return true;
}

// One line; false for an empty line.
inline bool parse_line(const std::string& line, Message* m) {
  *m = Message();
  m->line = line;
  std::string head = line;
  std::vector<std::string> sets;
  size_t r = line.find(" reason=");
  if (r != std::string::npos) {
    m->reason = line.substr(r + 8);
    head = line.substr(0, r);
  } else if (line.find(" | ") != std::string::npos) {
    sets = split(line, " | ");
    head = sets.front();
    sets.erase(sets.begin());
  }
  std::istringstream in(head);
  if (!(in >> m->kind)) return false;
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    if (k == "names") {
      for (const std::string& n : split(v, ",")) m->names.push_back(unescape(n));
      m->fields[k] = v;
      continue;
    }
    m->fields[k] = unescape(v);
  }
  if (!m->reason.empty()) m->fields["reason"] = m->reason;
  auto has = [&](const char* k) { return m->fields.count(k) != 0; };
  if (has("seq")) m->seq = long(integer(m->field("seq")));
  if (has("from")) m->from = int(integer(m->field("from")));
  if (has("len")) m->len = int(integer(m->field("len")));
  if (has("type")) m->type = uint32_t(integer(m->field("type")));
  if (has("code")) m->code = int64_t(integer(m->field("code")));
  if (has("npens")) m->npens = int(integer(m->field("npens")));
  if (has("sets")) m->nsets = int(integer(m->field("sets")));
  if (has("points")) m->points = number(m->field("points"));
  if (has("sub")) m->sub = int(integer(m->field("sub")));
  m->what = m->field("what");
  m->object = m->field("object");
  if (has("of")) m->of = int(integer(m->field("of")));
  m->same = m->field("same") == "1";
  if (has("end_a")) m->end_a = number(m->field("end_a"));
  if (has("end_b")) m->end_b = number(m->field("end_b"));
  if (has("bars")) m->bars = number(m->field("bars"));
  if (has("mode")) m->mode = int(integer(m->field("mode")));
  if (has("index")) m->index = int(integer(m->field("index")));
  m->text = m->field("text");
  if (has("answered")) m->answered = int(integer(m->field("answered")));
  for (const std::string& s : sets) {
    Set set;
    std::istringstream pens(s);
    for (std::string tok; pens >> tok;) {
      Pen p;
      if (parse_pen(tok, &p)) set.push_back(p);
    }
    m->sets.push_back(set);
  }
  return true;
}

inline std::vector<Message> parse(const std::string& text) {
  std::vector<Message> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    Message m;
    if (parse_line(l, &m)) out.push_back(std::move(m));
  }
  return out;
}

// The dump file's messages (none when it cannot be read). A line that is still being written
// (no newline yet) is left out.
inline std::vector<Message> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  size_t nl = text.rfind('\n');
  text = nl == std::string::npos ? std::string() : text.substr(0, nl + 1);
  return parse(text);
}

inline std::vector<Message> of_kind(const std::vector<Message>& all, const std::string& kind) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (m.kind == kind) out.push_back(m);
  return out;
}

// The pens messages of that code without the batch count (9: every history batch).
inline std::vector<Message> pens_of(const std::vector<Message>& all, int64_t base_code) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (m.kind == "PENS" && m.base_code() == base_code) out.push_back(m);
  return out;
}

// The sets of every history batch after the last redraw that began (code 1), in order.
inline std::vector<Set> history_sets(const std::vector<Message>& all) {
  size_t from = 0;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i].kind == "PENS" && all[i].code == 1) from = i;
  std::vector<Set> out;
  for (size_t i = from; i < all.size(); i++)
    if (all[i].kind == "PENS" && all[i].base_code() == 9)
      out.insert(out.end(), all[i].sets.begin(), all[i].sets.end());
  return out;
}

}  // namespace chartdump
