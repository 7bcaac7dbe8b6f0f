// The dump of a chart: one text line per event (a message taken or refused, a note, the chart
// opened or closed), in the format that chartdump.h reads back (sim/README.md). Texts are escaped
// so that a line splits on its spaces, a pen on its colons and the names on their commas.
#include <cstring>

#include "chartsim.h"

namespace {

// 17 significant digits bring back the same double when read: 0.1 is written as
// 0.10000000000000001.
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Brings its own leading space, or is empty when the body held no names, so callers append it
// unconditionally. A comma inside a name becomes \x2C and can't be taken for a separator.
std::string names_of(const CS_MSG& m) {
  if (!m.have_names) return "";
  return " names=" + cs_escape(m.names[0]) + "," + cs_escape(m.names[1]) + "," + cs_escape(m.names[2]);
}

// The fields shared by the message lines PENS, POINTS, LABEL and REJECT.
std::string head(const char* kind, const CS_MSG& m, long seq) {
  return std::string(kind) + " seq=" + std::to_string(seq) + " from=" + std::to_string(m.from) +
         " len=" + std::to_string(m.len);
}

// The numbers take at most 111 characters, within the buffer. The label is appended separately, as
// escaping can make its 16 bytes 64; an empty label leaves the token ending in a colon.
void pen_token(std::string* out, const CS_PEN& p) {
  char b[160];
  std::snprintf(b, sizeof b, "%d:%u:%u:%.17g:%.17g:%.17g:%u:%u:", int(p.number), unsigned(p.attr), unsigned(p.colour),
                p.value, p.low, p.high, unsigned(p.end), unsigned(p.zero));
  *out += b;
  *out += cs_escape(p.label);
}

// What comes back starts with " what=KIND", which cs_dump_msg cuts off for a copy, so that field
// has to stay first. An unknown sub-command gives no fields.
std::string label_fields(int32_t sub, const uint8_t payload[36]) {
  switch (sub) {
    case GMSG_BAR_AXISREC: {
      GMSG_BAR_AXIS a = cs_label_axis(payload);
      return " what=axis end_a=" + num(a.end_a) + " end_b=" + num(a.end_b) + " bars=" + num(a.bars) +
             " mode=" + std::to_string(a.mode) + " zero=" + std::to_string(a.zero1) + "," + std::to_string(a.zero2) +
             "," + std::to_string(a.zero3);
    }
    case GMSG_BAR_LABELTEXT:
      return " what=label index=" + std::to_string(cs_label_index(payload)) + " text=" + cs_escape(cs_label_text(payload));
    case GMSG_BAR_TITLETEXT: return " what=title text=" + cs_escape(cs_label_text(payload));
    case GMSG_BAR_NOTITLE: return " what=notitle text=" + cs_escape(cs_label_text(payload));
    default: return "";
  }
}

}  // namespace

// The backslash is escaped too, so an \xNN in the output is always an escape and the text can be
// recovered. With c unsigned, a byte such as 0xE9 gives two hex digits, and four characters plus
// the NUL fill b.
std::string cs_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7F && !std::strchr(":|,\"\\", c)) {
      out += char(c);
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02X", unsigned(c));
      out += b;
    }
  }
  return out;
}

// Both of and same come from cs_apply_label and count only for a copy; other callers pass 0 and
// false.
std::string cs_dump_msg(const CS_MSG& m, long seq, int of, bool same) {
  switch (m.kind) {
    case CS_MSG_PENS: {
      std::string l = head("PENS", m, seq) + " code=" + std::to_string(m.code) + " npens=" + std::to_string(m.npens) +
                      " sets=" + std::to_string(m.sets.size()) + names_of(m);
      // Each set opens with its own bar, followed by CS_PENS pen tokens separated by spaces.
      for (const CS_SET& s : m.sets) {
        l += " |";
        for (const CS_PEN& p : s.pen) {
          l += ' ';
          pen_token(&l, p);
        }
      }
      return l;
    }
    case CS_MSG_POINTS:
      return head("POINTS", m, seq) + " code=" + std::to_string(m.code) + " points=" + num(m.points) + names_of(m);
    case CS_MSG_LABEL: {
      std::string l = head("LABEL", m, seq) + " sub=" + std::to_string(m.sub);
      if (m.sub == GMSG_BAR_COPY) {
        // Decodes the copy's own payload by the kind of the message before it, even when the two
        // payloads differ.
        std::string as = label_fields(of, m.payload);
        // The copy is shown as the message it copies: the fields of that kind, what=copy.
        size_t w = as.find(' ', 1);
        // The search from position 1 skips the leading space, so " what=axis end_a=1" leaves "
        // end_a=1". With of 0 there are no fields, and the line just says of=0 same=0.
        l += " what=copy of=" + std::to_string(of) + " same=" + (same ? "1" : "0") +
             (w == std::string::npos ? "" : as.substr(w));
      } else {
        l += label_fields(m.sub, m.payload);
      }
      // The second name of a bar-label message is its label object, not a chart, hence the extra
      // field.
      return l + " object=" + cs_escape(m.names[1]) + names_of(m);
    }
    default: {
      char type[16];
      std::snprintf(type, sizeof type, "0x%04x", unsigned(m.type));
      // The reason stands last because it isn't escaped and holds spaces: it runs to the end of
      // the line.
      return head("REJECT", m, seq) + " type=" + type + names_of(m) + " reason=" + m.reason;
    }
  }
}

// Carries the seq of the message it comments on, which ties it to the line before. The reason
// again runs to the end of the line.
std::string cs_dump_note(long seq, int32_t code, const std::string& reason) {
  return "NOTE seq=" + std::to_string(seq) + " code=" + std::to_string(code) + " reason=" + reason;
}

std::string cs_dump_opened(const CS_CHART& c, long seq) {
  return "OPENED seq=" + std::to_string(seq) + " display=" + cs_escape(c.display) + " chart=" + cs_escape(c.chart) +
         " qualifier=" + cs_escape(c.qualifier) + " numsubg=" + std::to_string(c.numsubg);
}

std::string cs_dump_closed(const CS_CHART& c, long seq) {
  return "CLOSED seq=" + std::to_string(seq) + " display=" + cs_escape(c.display) + " chart=" + cs_escape(c.chart) +
         " qualifier=" + cs_escape(c.qualifier);
}

// The last field counts the OPENs that were sent: with three displays open and one send failed it
// is 2.
std::string cs_dump_request(long seq, int16_t from, uint16_t len, uint32_t src_tag, int answered) {
  char tag[16];
  std::snprintf(tag, sizeof tag, "0x%08x", unsigned(src_tag));
  return "REQUEST seq=" + std::to_string(seq) + " from=" + std::to_string(from) + " len=" + std::to_string(len) +
         " srctag=" + tag + " answered=" + std::to_string(answered);
}

// Flushed line by line, so a reader sees each event at once and the lines written outlast a killed
// task. A null file gives -1, like a failed write.
int cs_dump_write(FILE* f, const std::string& line) {
  if (!f) return -1;
  if (std::fputs(line.c_str(), f) < 0 || std::fputc('\n', f) == EOF) return -1;
  return std::fflush(f) == 0 ? 0 : -1;
}
