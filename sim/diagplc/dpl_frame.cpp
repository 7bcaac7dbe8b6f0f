// The frames diagplc writes: built from key=value words into the driver's reply layout, or
// taken as raw bytes (for frames no station would send).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "diagplc.h"
#include "pelkdiag.h"

namespace {

bool number(const std::string& s, uint64_t hi, uint64_t* out) {
  // A leading sign is refused here because strtoull accepts one itself and would wrap "-1" round
  // to a huge unsigned number.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // Overflow, trailing characters and a value above the field's limit fail alike, and *out keeps
  // its old value: with hi at 0xFF, "255" passes and "256" does not.
  if (errno || *end || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

bool dpl_words(const std::string& line, std::vector<std::string>* words) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      i++;
      continue;
    }
    std::string w;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      // A quote may open in the middle of a word, and its content is joined to what stands around
      // it: comment="a b" becomes the one word comment=a b. There is no escape, so a word cannot
      // contain a quote, while an empty pair still gives an empty word.
      if (line[i] == '"') {
        size_t end = line.find('"', i + 1);
        if (end == std::string::npos) return false;
        w += line.substr(i + 1, end - i - 1);
        i = end + 1;
      } else {
        w += line[i++];
      }
    }
    words->push_back(w);
  }
  return true;
}

int dpl_build_frame(const std::vector<std::string>& words, std::vector<uint8_t>* frame, std::string* err) {
  // Numeric fields: the widths of the layout.
  struct NUM {
    uint64_t value;
    uint64_t max;
  };
  // Each entry starts with the value used when the key is not given, so a command with no fields
  // still builds a frame. The second number is the largest value accepted, which keeps the
  // narrowing casts below from losing bits.
  std::map<std::string, NUM> n = {
      {"resp", {DIAG_RESP_MSG, 0xFF}}, {"objtyp", {0, 0xFFFF}}, {"mmi", {3, 0xFFFF}},   {"elem", {1, 0xFFFF}},
      {"status", {0, 0xFF}},           {"result", {2, 0xFF}},   {"msg", {1, 0xFFFF}},   {"errid", {1, 0xFFFF}},
      {"stslen", {0, 0xFF}},           {"class", {0, 0xFF}},    {"type", {0, 0xFFFFFFFF}}, {"sdate", {0, 0xFFFFFFFF}},
      {"edate", {0, 0xFFFFFFFF}},      {"sbits", {0, 0xFF}},    {"area", {0, 0xFF}},    {"len", {DIAG_REPLY_MAX, DIAG_REPLY_MAX}},
  };
  const char* text_keys[DIAG_TEXT_COUNT] = {"comment", "instance", "file", "addr"};
  std::string texts[DIAG_TEXT_COUNT];
  bool cut = false;
  for (const std::string& w : words) {
    size_t eq = w.find('=');
    // The comma operator stores the reason first and then yields -1 as the result; the other error
    // returns work the same way.
    if (eq == std::string::npos || eq == 0) return *err = "expected key=value, got " + w, -1;
    std::string k = w.substr(0, eq), v = w.substr(eq + 1);
    bool is_text = false;
    for (int i = 0; i < DIAG_TEXT_COUNT; i++)
      if (k == text_keys[i]) {
        if (v.size() > 255) return *err = k + " takes up to 255 characters", -1;
        texts[i] = v;
        is_text = true;
      }
    if (is_text) continue;
    auto it = n.find(k);
    if (it == n.end()) return *err = "no field " + k, -1;
    if (!number(v, it->second.max, &it->second.value)) return *err = k + " takes 0 to " + std::to_string(it->second.max), -1;
    if (k == "len") cut = true;
  }
  diag_reply_msg m;
  std::memset(&m, 0, sizeof m);
  m.Resp = uint8_t(n["resp"].value);
  m.ObjTyp = uint16_t(n["objtyp"].value);
  m.MMI = uint16_t(n["mmi"].value);
  m.Elem = uint16_t(n["elem"].value);
  m.Status = uint8_t(n["status"].value);
  m.Result = uint8_t(n["result"].value);
  m.Msg = uint16_t(n["msg"].value);
  m.ErrID = uint16_t(n["errid"].value);
  m.StsLen = uint8_t(n["stslen"].value);
  m.Class = uint8_t(n["class"].value);
  m.Type = uint32_t(n["type"].value);
  m.SDate = uint32_t(n["sdate"].value);
  m.EDate = uint32_t(n["edate"].value);
  m.SBits = uint8_t(n["sbits"].value);
  m.Area = uint8_t(n["area"].value);
  std::vector<uint8_t> b(DIAG_BODY_SIZE);
  std::memcpy(b.data(), &m, sizeof m);
  // Texts are appended after the fixed part in the order of text_keys, whatever order the command
  // gave them in; len moves on with them.
  size_t len = DIAG_FIXED_SIZE;
  for (const std::string& t : texts)
    if (!diag_reply_add_text(b.data(), DIAG_REPLY_MAX, &len, t.data(), t.size()))
      return *err = "the texts do not fit the frame's 255 bytes", -1;
  // A given len can only shorten: len=0 leaves an empty frame, and a len beyond the built size
  // changes nothing.
  if (cut && n["len"].value < len) len = size_t(n["len"].value);
  b.resize(len);
  *frame = b;
  return 0;
}

bool dpl_hex(const std::vector<std::string>& words, std::vector<uint8_t>* out) {
  std::string all;
  for (const std::string& w : words) all += w;
  // The words are joined before pairing, so only the total number of digits must be even; "b 2" is
  // the byte 0xB2.
  if (all.size() % 2 || all.size() / 2 > DIAG_REPLY_MAX) return false;
  out->clear();
  for (size_t i = 0; i < all.size(); i += 2) {
    char pair[3] = {all[i], all[i + 1], 0};
    char* end = nullptr;
    unsigned long v = std::strtoul(pair, &end, 16);
    // strtoul would skip a leading space or sign, so the first character is tested on its own;
    // *end catches a bad second one.
    if (*end || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}
