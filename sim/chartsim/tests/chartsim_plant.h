// The plant of chartsim's tests: a kernel application with the three mailboxes chartsim resolves
// (global objects 43 SPCGMBX, 42 the request mailbox, 41 the reply mailbox), the test process
// registered as the graph task "spcgraph", chartsim as a process of its own driven through its
// standard input, the graph task's messages built from the wire header, and the SVG file read
// back element by element.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chartdump.h"
#include "ctgen.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "spcgwire.h"

namespace cstest {

using kvkit::eventually;
using Bytes = std::vector<uint8_t>;

enum { T_STAT = 1, T_TEXT, T_MBX };
// The type goes into the lower 16 bits and the element into the upper 16, so REPLY, element 2 of
// type 3, is 0x00020003.
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
const uint32_t GMBX = tag(T_MBX, 0), REQUEST = tag(T_MBX, 1), REPLY = tag(T_MBX, 2), OTHER_MBX = tag(T_MBX, 3);
const uint32_t STATUS = tag(T_STAT, 0), TEXT = tag(T_TEXT, 0);

inline KVA_DEF plant_def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 2, 0, 0}, {"TEXT", KV_MESSAGE, 2, 80, 0}, {"MBX", KV_MAILBOX, 4, 0, 1}});
}

// The application, the test process as the graph task, chartsim's task entry and global.ct.
struct Plant {
  kvkit::TestApp app{"CHS", plant_def(), "chartsim"};
  int16_t graph = -1;

  // The checks are EXPECT and not ASSERT, because ASSERT returns from the function and a
  // constructor does not allow that. Construction therefore goes on after a failure, and a test
  // that cannot do without the graph task has to check graph itself.
  Plant() {
    EXPECT_TRUE(app.ok()) << app.error();
    graph = int16_t(app.register_task("spcgraph", "the graph task of the test", "D1", "U1"));
    EXPECT_GE(graph, 0);
    EXPECT_GE(app.define_task("U1", "D1", "CHARTSIM", "", STATUS, TEXT), 0);
    ctgen::CtFile f(0x200);
    // The table ties the global object numbers to mailbox tags, 43 to GMBX, 42 to REQUEST and 41
    // to REPLY. It has to be on disk before a Sim is started, which is why the Plant is built
    // first.
    f.table(0, "GLOBAL").fields("object:u32 tag:u32").row({43, GMBX}).row({42, REQUEST}).row({41, REPLY});
    f.write(app.app_dir() + "/d1/ct/global.ct");
  }
  std::string out_dir() const { return app.app_dir() + "/out"; }
  std::string file(const std::string& name) const { return out_dir() + "/" + name; }
};

// chartsim as a process: answers ("OK ..."/"ERR ...") apart from the redraw lines ("DRAWN ...").
class Sim {
 public:
  // Starts the process and blocks until its READY line, for up to 20 seconds between lines. If the
  // line does not come, ready holds TIMEOUT or EOF and task stays -1, so a test that compares
  // ready sees the failure.
  Sim(Plant& p, std::vector<std::string> args, bool with_out = true) {
    signal(SIGPIPE, SIG_IGN);  // a chartsim that died must fail the test, not end it
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/chartsim"};
    if (with_out) argv.insert(argv.end(), {"-o", p.out_dir()});
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(c_.start(argv, p.app.env("U1", "D1", p.app.app_dir())));
    ready = next("READY", 20000);
    size_t at = ready.find("task=");
    // The 5 skips the letters of "task=", and atoi stops at the blank after the number.
    if (at != std::string::npos) task = int16_t(std::atoi(ready.c_str() + at + 5));
  }
  // A process that was not already told to quit, or waited for, is asked to end and gets 10
  // seconds; after that it is killed, so a failed test leaves no chartsim behind.
  ~Sim() {
    if (!done_) c_.send("quit");
    if (!c_.reaped(10000)) c_.kill();
  }
  // The answer of a command.
  std::string call(const std::string& cmd, int ms = 15000) {
    c_.send(cmd);
    return answer(ms);
  }
  // Redraw lines may come at any moment, also between a command and its answer; they are put aside
  // for drawn(). The time limit applies to each line anew, so a run of redraws can stretch the
  // whole wait beyond ms.
  std::string answer(int ms = 15000) {
    for (;;) {
      std::string l = c_.line(ms);
      if (l.rfind("DRAWN ", 0) == 0) {
        drawn_.push_back(l);
        continue;
      }
      return l;
    }
  }
  // The next redraw line (waited for at most ms), "" when none came.
  std::string drawn(int ms = 15000) {
    // Lines put aside earlier are handed out first and oldest first, so redraws are seen in the
    // order chartsim wrote them.
    if (drawn_.empty()) {
      std::string l = next("DRAWN ", ms);
      if (l.rfind("DRAWN ", 0) != 0) return "";
      return l;
    }
    std::string l = drawn_.front();
    drawn_.erase(drawn_.begin());
    return l;
  }
  // The redraw lines that came before the answers taken so far.
  size_t drawn_waiting() const { return drawn_.size(); }
  // "quit" and the exit code.
  int quit() {
    // Set before the command goes out, so that the destructor does not send a second quit to a
    // process that is ending.
    done_ = true;
    c_.send("quit");
    std::string a = answer(15000);
    EXPECT_EQ(a, "OK quit");
    return c_.wait_exit(15000);
  }
  int wait_exit(int ms) {
    done_ = true;
    return c_.wait_exit(ms);
  }
  pid_t pid() const { return c_.pid(); }

  std::string ready;
  int16_t task = -1;

 private:
  // Reads on to a line that begins with start, or returns TIMEOUT or EOF. Redraw lines passed on
  // the way are kept, other lines are dropped. The test for start comes first, so drawn() gets its
  // line directly and not through the queue.
  std::string next(const std::string& start, int ms) {
    for (;;) {
      std::string l = c_.line(ms);
      if (l == "TIMEOUT" || l == "EOF" || l.rfind(start, 0) == 0) return l;
      if (l.rfind("DRAWN ", 0) == 0) drawn_.push_back(l);
    }
  }
  kvkit::Child c_;
  std::vector<std::string> drawn_;
  bool done_ = false;
};

// ---- the graph task's messages ----

struct PenV {
  // The tests fill these by position, as in {1, 16, 9.95, LOW, HIGH, ""}, so the order of the
  // fields must stay as it is.
  uint16_t attr = 0, colour = 0;
  double value = 0, low = 0, high = 0;
  std::string label;
};
using SetV = std::vector<PenV>;  // 12 pens

// Writes into three neighbouring 16-byte fields, 48 bytes from p on. Longer names are cut and
// shorter ones leave the rest untouched, so the caller zeroes the fields first; a name of 16
// letters gets no terminator.
inline void put_names(uint8_t* p, const std::string& a, const std::string& b, const std::string& c) {
  const std::string n[3] = {a, b, c};
  for (int i = 0; i < 3; i++) std::memcpy(p + 16 * i, n[i].data(), std::min<size_t>(n[i].size(), 16));
}

// A pens message of these sets (npens 12 unless given).
inline Bytes pens_msg(const std::string& d, const std::string& c, const std::string& q, int32_t code,
                      const std::vector<SetV>& sets, int32_t npens = GMSG_NPENS) {
  // The size follows from the sets really given, while code and npens are written as passed. That
  // lets a test announce 95 sets and send 10. One set makes 56 + 624 = 680 bytes.
  Bytes b(sizeof(GMSG_PENS_HEAD) + sets.size() * GMSG_NPENS * sizeof(GMSG_PEN), 0);
  GMSG_PENS_HEAD h;
  std::memset(&h, 0, sizeof h);
  put_names(reinterpret_cast<uint8_t*>(h.names), d, c, q);
  h.code = code;
  h.npens = npens;
  std::memcpy(b.data(), &h, sizeof h);
  uint8_t* p = b.data() + sizeof h;
  for (const SetV& s : sets)
    for (int i = 0; i < GMSG_NPENS; i++) {
      GMSG_PEN pen;
      std::memset(&pen, 0, sizeof pen);
      // A set shorter than 12 is filled up with zero pens, so the body keeps the length that its
      // number of sets asks for.
      PenV v = i < int(s.size()) ? s[size_t(i)] : PenV();
      pen.attr = v.attr;
      pen.colour = v.colour;
      pen.number = i;
      pen.high = v.high;
      pen.low = v.low;
      pen.value = v.value;
      std::memcpy(pen.label, v.label.data(), std::min<size_t>(v.label.size(), 16));
      pen.end = GMSG_PEN_END;
      std::memcpy(p, &pen, sizeof pen);
      p += sizeof pen;
    }
  return b;
}

inline Bytes points_msg(const std::string& d, const std::string& c, const std::string& q, double points) {
  GMSG_POINTS m;
  std::memset(&m, 0, sizeof m);
  put_names(reinterpret_cast<uint8_t*>(m.names), d, c, q);
  m.code = GMSG_CODE_POINTS;
  m.points = points;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
  return Bytes(b, b + sizeof m);
}

inline Bytes label_msg(const std::string& d, const std::string& object, const std::string& q, int32_t sub,
                       const void* payload = nullptr) {
  GMSG_BAR_LABEL m;
  std::memset(&m, 0, sizeof m);
  put_names(reinterpret_cast<uint8_t*>(m.display), d, object, q);
  m.sub = sub;
  // Copies the full width of the payload field, so payload must point to at least that many bytes,
  // even when the text in it is short.
  if (payload) std::memcpy(m.payload, payload, sizeof m.payload);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
  return Bytes(b, b + sizeof m);
}

inline GMSG_BAR_AXIS axis(double a, double b, double bars, uint16_t mode) {
  GMSG_BAR_AXIS x;
  std::memset(&x, 0, sizeof x);
  x.end_a = a;
  x.end_b = b;
  x.bars = bars;
  x.mode = mode;
  return x;
}

inline GMSG_BAR_TEXT text_payload(int16_t index, const std::string& text) {
  GMSG_BAR_TEXT t;
  std::memset(&t, 0, sizeof t);
  t.index = index;
  std::memcpy(t.text, text.data(), std::min<size_t>(text.size(), sizeof t.text));
  return t;
}

// A message of the graph task (or of task `from`) into chartsim's reply mailbox.
inline int put(const Plant& p, const Sim& s, uint16_t type, const Bytes& body, int16_t from = -1) {
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  // An empty body is sent as a null pointer with length 0. The cast is there because the message
  // structure takes a pointer to non-const bytes.
  m.body = body.empty() ? nullptr : const_cast<uint8_t*>(body.data());
  // The length field has 16 bits, so a body must stay below 65536 bytes or its length would wrap.
  m.size = m.len = uint16_t(body.size());
  m.SrcTag = GMBX;
  m.Type = type;
  return kv_write_app_mbx(from < 0 ? p.graph : from, s.task, REPLY, &m);
}

// The graph task's request for the open displays.
inline int request(const Plant& p, int16_t from = -1, const Bytes& body = {}, uint32_t src_tag = GMBX) {
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = body.empty() ? nullptr : const_cast<uint8_t*>(body.data());
  m.size = m.len = uint16_t(body.size());
  m.SrcTag = src_tag;
  m.Type = GMSG_OPEN_CHARTS;
  m.SrcTsk = from < 0 ? p.graph : from;
  return kv_write_mbx(from < 0 ? p.graph : from, REQUEST, &m);
}

// A message chartsim sent to SPCGMBX.
struct Got {
  uint16_t len = 0;
  uint32_t src_tag = 0;
  int16_t from = -1;
  std::string display, chart, qualifier;
  int32_t type = 0, value = 0;
};
// Polls every 5 ms, because chartsim writes from a process of its own. On a timeout the result is
// false and g keeps what it held before.
inline bool take(const Plant& p, Got* g, int ms = 15000) {
  return eventually(
      [&] {
        uint8_t b[512];
        MBXMSG m;
        std::memset(&m, 0, sizeof m);
        m.body = b;
        m.size = sizeof b;
        if (kv_read_mbx(p.graph, GMBX, &m, 0) != 0) return false;
        GMSG_CHART c;
        std::memset(&c, 0, sizeof c);
        // Copies no more than the structure holds. A shorter message leaves the missing fields
        // zero, while g->len keeps the true length for the test to compare.
        std::memcpy(&c, b, std::min<size_t>(m.len, sizeof c));
        g->len = m.len;
        g->src_tag = m.SrcTag;
        g->from = m.SrcTsk;
        g->display.assign(c.display, strnlen(c.display, 16));
        g->chart.assign(c.chart, strnlen(c.chart, 16));
        g->qualifier.assign(c.qualifier, strnlen(c.qualifier, 16));
        g->type = c.type;
        g->value = c.value;
        return true;
      },
      ms, 5);
}
// Gives type, names and value as one string, such as "1 DISP/XBAR/Q1 20"; an empty qualifier
// leaves the second slash followed by a blank.
inline std::string brief(const Got& g) {
  return std::to_string(g.type) + " " + g.display + "/" + g.chart + "/" + g.qualifier + " " + std::to_string(g.value);
}
inline int count_msgs(int16_t task, uint32_t mbx) {
  uint16_t n = 0;
  return kv_count_mbx(task, mbx, &n) == 0 ? n : -1;
}

// ---- the SVG file read back ----

struct Element {
  std::string name;
  std::map<std::string, std::string> attr;
  std::string text;
  // Looks up without inserting, which a const element needs; a missing attribute reads as "", so a
  // comparison fails plainly instead of throwing.
  const std::string& operator[](const std::string& k) const {
    static const std::string none;
    auto it = attr.find(k);
    return it == attr.end() ? none : it->second;
  }
};
inline std::vector<Element> svg_elements(const std::string& svg) {
  std::vector<Element> out;
  for (size_t i = svg.find('<'); i != std::string::npos; i = svg.find('<', i + 1)) {
    size_t n = i + 1;
    while (n < svg.size() && std::isalpha(static_cast<unsigned char>(svg[n]))) n++;
    Element e;
    e.name = svg.substr(i + 1, n - i - 1);
    // Closing tags, comments and the XML declaration have no letter right after the "<", so their
    // name is empty and they are passed over.
    if (e.name.empty()) continue;
    size_t end = svg.find('>', n);
    if (end == std::string::npos) break;
    const std::string attrs = svg.substr(n, end - n);
    for (size_t a = 0;;) {
      // Finds the next =" and takes the word before it, back to the last blank, as the name.
      // Starting again behind the closing quote keeps blanks inside a value, as in class="point
      // violation", from being taken for a separator.
      size_t eq = attrs.find("=\"", a);
      if (eq == std::string::npos) break;
      size_t k = attrs.rfind(' ', eq);
      size_t close = attrs.find('"', eq + 2);
      if (k == std::string::npos || close == std::string::npos) break;
      e.attr[attrs.substr(k + 1, eq - k - 1)] = attrs.substr(eq + 2, close - eq - 2);
      a = close + 1;
    }
    if (e.name == "text") e.text = svg.substr(end + 1, svg.find('<', end) - end - 1);
    out.push_back(e);
  }
  return out;
}
inline std::vector<Element> with_class(const std::vector<Element>& all, const std::string& cls) {
  std::vector<Element> out;
  // The whole attribute has to match: "point" does not select an element of class "point
  // violation".
  for (const Element& e : all)
    if (e["class"] == cls) out.push_back(e);
  return out;
}
inline std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  const char* p = s.c_str();
  for (char* end = nullptr;; p = end) {
    double d = std::strtod(p, &end);
    // strtod leaves end at p when it finds no further number, which ends the loop at the end of
    // the string or at the first thing that is not a number. Blanks between numbers are skipped by
    // strtod itself.
    if (end == p) return v;
    v.push_back(d);
  }
}
// The SVG of a chart once its data-seq has reached `seq`; "" when it did not within the bound.
inline std::string svg_at(const Plant& p, const std::string& stem, long seq, int ms = 15000) {
  std::string text;
  eventually(
      [&] {
        text = kvkit::slurp(p.file(stem + ".svg"));
        std::vector<Element> e = svg_elements(text);
        // A file without elements, or a first element without data-seq, which atol reads as 0,
        // does not meet a positive seq, so the polling goes on.
        return !e.empty() && std::atol(e[0]["data-seq"].c_str()) >= seq;
      },
      ms, 10);
  return text;
}
}  // namespace cstest
