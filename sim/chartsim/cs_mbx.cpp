// chartsim's mailboxes: the graph task's request for the open displays (answered with one OPEN
// per open display) and the messages of the charts on the reply mailbox. Every message is
// untrusted: its sender must be the graph task, its type, length and counts must hold, and it
// must name an open chart; each one is written to the dump of its chart (or to chartsim.dump)
// as taken or refused, and a taken one changes the chart, whose SVG is written after every
// complete redraw and every update.
#include <cstring>

#include "cs_task.h"

namespace {

constexpr int MAX_PER_TURN = 256;  // messages of one mailbox taken before the line commands again

bool from_graph(CS_TASK* t, int16_t from) {
  if (from < 0) return false;
  // A graph task that came again under another id is looked up once more.
  return from == cs_graph(t, false) || from == cs_graph(t, true);
}

std::string not_graph(CS_TASK* t, int16_t from) {
  return "from task " + std::to_string(from) + ", not the graph task " + t->graph_name + " (" +
         std::to_string(t->graph) + ")";
}

// The open charts a message names: a pens message its display, chart and qualifier; a bar-label
// message (which names its label object instead of the chart) every chart of its display and
// qualifier.
std::vector<CS_CHART*> charts_of(CS_TASK* t, const CS_MSG& m) {
  std::vector<CS_CHART*> out;
  if (!m.have_names) return out;
  const bool label = m.type == GMSG_BAR_LABELS;
  for (const auto& c : t->charts)
    if (cs_same_name(c->display, m.names[0]) && cs_same_name(c->qualifier, m.names[2]) &&
        (label || cs_same_name(c->chart, m.names[1])))
      out.push_back(c.get());
  return out;
}

void write_line(FILE* f, const std::string& line, const std::string& what) {
  if (cs_dump_write(f, line) != 0) std::fprintf(stderr, "CHARTSIM: %s: the dump cannot be written\n", what.c_str());
}

void refuse(CS_TASK* t, CS_MSG* m, long seq, const std::string& why) {
  m->kind = CS_MSG_REJECT;
  m->reason = why;
  std::vector<CS_CHART*> to = charts_of(t, *m);
  const std::string line = cs_dump_msg(*m, seq, 0, false);
  if (to.empty()) write_line(t->general, line, "chartsim.dump");
  for (CS_CHART* c : to) write_line(c->dump, line, c->stem);
}

void show(CS_TASK* t, CS_CHART* c, int result) {
  std::string err;
  if (cs_svg_write(*c, t->dir, &err) != 0) std::fprintf(stderr, "CHARTSIM: %s\n", err.c_str());
  if (result == CS_DRAWN) cs_say(cs_summary(*c));
}

void take_reply(CS_TASK* t, const MBXMSG& h, const uint8_t* body) {
  const long seq = ++t->seq;
  CS_MSG m;
  const bool good = cs_decode(h.Type, body, h.len, &m);
  m.from = h.SrcTsk;
  m.src_tag = h.SrcTag;
  if (!from_graph(t, h.SrcTsk)) return refuse(t, &m, seq, not_graph(t, h.SrcTsk));
  if (!good) return refuse(t, &m, seq, m.reason);
  std::vector<CS_CHART*> to = charts_of(t, m);
  if (to.empty()) return refuse(t, &m, seq, "no open chart of these names");
  for (CS_CHART* c : to) {
    if (m.kind == CS_MSG_LABEL) {
      int of = 0;
      bool same = false;
      cs_apply_label(&c->labels, m, &of, &same);
      write_line(c->dump, cs_dump_msg(m, seq, of, same), c->stem);
      continue;
    }
    write_line(c->dump, cs_dump_msg(m, seq, 0, false), c->stem);
    std::string note;
    int result = cs_apply_pens(c, m, seq, &note);
    if (!note.empty()) write_line(c->dump, cs_dump_note(seq, m.code, note), c->stem);
    if (result != CS_KEPT) show(t, c, result);
  }
}

int serve_replies(CS_TASK* t) {
  static uint8_t body[KV_MAXBODY];
  int taken = 0;
  for (; taken < MAX_PER_TURN; taken++) {
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = uint16_t(sizeof body);
    if (kv_read_mbx(t->id, t->reply, &m, 0) != 0) break;
    take_reply(t, m, body);
  }
  return taken;
}

// One request: one OPEN per open display into the graph task's SPCGMBX.
void take_request(CS_TASK* t, const MBXMSG& h) {
  const long seq = ++t->seq;
  CS_MSG m;
  m.type = h.Type;
  m.len = h.len;
  m.from = h.SrcTsk;
  if (!from_graph(t, h.SrcTsk)) return refuse(t, &m, seq, "a request " + not_graph(t, h.SrcTsk));
  char why[96];
  if (h.Type != GMSG_OPEN_CHARTS) {
    std::snprintf(why, sizeof why, "type 0x%04x is not the request for the open displays (0x0e05)", unsigned(h.Type));
    return refuse(t, &m, seq, why);
  }
  if (h.len != 0) return refuse(t, &m, seq, "a request with a body of " + std::to_string(h.len) + " bytes");
  int answered = 0;
  for (const auto& c : t->charts) {
    std::string err;
    if (cs_send(t, *c, GMSG_OPEN, c->numsubg, &err) == 0) answered++;
    else std::fprintf(stderr, "CHARTSIM: OPEN of %s: %s\n", c->stem.c_str(), err.c_str());
  }
  write_line(t->general, cs_dump_request(seq, h.SrcTsk, h.len, h.SrcTag, answered), "chartsim.dump");
}

int serve_requests(CS_TASK* t) {
  // The graph task writes its request into its own instance of the request mailbox.
  if (cs_graph(t, false) < 0) return 0;
  int taken = 0;
  for (; taken < MAX_PER_TURN; taken++) {
    uint8_t body[256];
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = sizeof body;
    if (kv_read_app_mbx(t->id, t->graph, t->request, &m, 0) != 0) {
      if (kv_get_errno(t->id) != KV_E_MSGSIZE) break;
      // Larger than any request: taken without its body, so that it does not block the mailbox.
      std::memset(&m, 0, sizeof m);
      if (kv_read_app_mbx(t->id, t->graph, t->request, &m, 0) != 0) break;
    }
    take_request(t, m);
  }
  return taken;
}

}  // namespace

int cs_serve(CS_TASK* t) { return serve_requests(t) + serve_replies(t); }
