// The messages a graph task sends to the graphics run-time, read from their bytes: every length,
// count and code is checked before a byte behind it is read, and a message that does not hold is
// refused with the reason, never half taken.
#include <cstring>

#include "chartsim.h"

namespace {

// Copies the value out with memcpy because a field of a message body need not lie on the boundary
// its type wants. Nothing is checked here: the caller has made sure that sizeof(T) bytes are
// there.
template <class T>
T get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Stops at the first NUL or at width, so a 16-letter name that fills its field without a
// terminator comes out whole and nothing past the field is read.
std::string text_of(const uint8_t* p, size_t width) {
  const char* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, width));
}

bool refuse(CS_MSG* m, const std::string& why) {
  m->kind = CS_MSG_REJECT;
  m->reason = why;
  return false;
}

CS_PEN pen_of(const uint8_t* p) {
  GMSG_PEN w;
  std::memcpy(&w, p, sizeof w);
  CS_PEN out;
  out.number = w.number;
  out.attr = w.attr;
  out.colour = w.colour;
  out.value = w.value;
  out.low = w.low;
  out.high = w.high;
  out.end = w.end;
  out.zero = w.zero;
  std::memcpy(out.label, w.label, sizeof w.label);
  out.label[16] = 0;
  return out;
}

bool decode_pens(const uint8_t* body, size_t len, CS_MSG* m) {
  const size_t head = sizeof(GMSG_PENS_HEAD);
  if (len < offsetof(GMSG_PENS_HEAD, npens))
    return refuse(m, "a pens message of " + std::to_string(len) + " bytes is shorter than its code");
  m->code = get<int32_t>(body + offsetof(GMSG_PENS_HEAD, code));
  // The points form is settled before npens is looked at, because its double starts at byte 52,
  // where npens would stand: 48 bytes of names, 4 of code and 8 of double make the 60.
  if (m->code == GMSG_CODE_POINTS) {
    if (len != sizeof(GMSG_POINTS)) return refuse(m, "the points form is 60 bytes, not " + std::to_string(len));
    m->points = get<double>(body + offsetof(GMSG_POINTS, points));
    m->kind = CS_MSG_POINTS;
    return true;
  }
  if (len < head) return refuse(m, "a pens message of " + std::to_string(len) + " bytes is shorter than its head (56)");
  m->npens = get<int32_t>(body + offsetof(GMSG_PENS_HEAD, npens));
  if (m->npens != CS_PENS) return refuse(m, "npens " + std::to_string(m->npens) + " is not 12");
  long sets = 1;
  // A history code carries the number of sets in its upper half and 9 in its lower: 6225929 is 95
  // * 65536 + 9. A code of 0 or less skips the shift and has to match one of the codes listed
  // below.
  if (m->code > 0 && (m->code & 0xFFFF) == GMSG_CODE_HISTORY) {
    sets = m->code >> 16;
    if (sets == 0) return refuse(m, "a history batch of 0 sets");
    if (sets > CS_MAX_SETS) return refuse(m, std::to_string(sets) + " sets, more than a message holds (95)");
  } else if (m->code != GMSG_CODE_BEGIN && m->code != GMSG_CODE_SETUP && m->code != GMSG_CODE_POINT &&
             m->code != GMSG_CODE_DONE) {
    return refuse(m, "unknown code " + std::to_string(m->code));
  }
  const size_t want = head + sizeof(GMSG_PEN) * size_t(CS_PENS) * size_t(sets);
  if (len != want)
    return refuse(m, "length " + std::to_string(len) + " is not 56 + 52 x 12 x " + std::to_string(sets) + " sets");
  // The exact length match above bounds both this allocation and the reads below: one set is 12 x
  // 52 = 624 bytes, so 95 sets need 59336.
  m->sets.resize(size_t(sets));
  const uint8_t* p = body + head;
  for (CS_SET& s : m->sets)
    for (CS_PEN& pen : s.pen) {
      pen = pen_of(p);
      p += sizeof(GMSG_PEN);
    }
  m->kind = CS_MSG_PENS;
  return true;
}

bool decode_label(const uint8_t* body, size_t len, CS_MSG* m) {
  if (len != sizeof(GMSG_BAR_LABEL)) return refuse(m, "a bar-label message is 88 bytes, not " + std::to_string(len));
  m->sub = get<int32_t>(body + offsetof(GMSG_BAR_LABEL, sub));
  if (m->sub < GMSG_BAR_COPY || m->sub > GMSG_BAR_NOTITLE) return refuse(m, "unknown sub-command " + std::to_string(m->sub));
  std::memcpy(m->payload, body + offsetof(GMSG_BAR_LABEL, payload), sizeof m->payload);
  m->kind = CS_MSG_LABEL;
  return true;
}

}  // namespace

bool cs_decode(uint16_t type, const uint8_t* body, size_t len, CS_MSG* m) {
  m->type = type;
  m->len = uint16_t(len);
  m->sets.clear();
  // The names are read before the message is checked, so one that is refused later can still be
  // told by the chart it names; 48 bytes are enough for that, whatever follows them.
  m->have_names = body && len >= 3 * GMSG_NAME_LEN;
  for (int i = 0; i < 3; i++) m->names[i] = m->have_names ? text_of(body + i * GMSG_NAME_LEN, GMSG_NAME_LEN) : "";
  // A null body with length 0 passes here; for the two known types the length check of the decoder
  // then refuses it.
  if (len && !body) return refuse(m, "no body");
  if (type == GMSG_PENS) return decode_pens(body, len, m);
  if (type == GMSG_BAR_LABELS) return decode_label(body, len, m);
  char why[48];
  std::snprintf(why, sizeof why, "unknown type 0x%04x", unsigned(type));
  return refuse(m, why);
}

GMSG_BAR_AXIS cs_label_axis(const uint8_t payload[36]) {
  GMSG_BAR_AXIS a;
  std::memcpy(&a, payload, sizeof a);
  return a;
}

int16_t cs_label_index(const uint8_t payload[36]) { return get<int16_t>(payload + offsetof(GMSG_BAR_TEXT, index)); }

std::string cs_label_text(const uint8_t payload[36]) {
  return text_of(payload + offsetof(GMSG_BAR_TEXT, text), sizeof(GMSG_BAR_TEXT::text));
}
