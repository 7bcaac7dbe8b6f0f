// The text of an alarm's display line: the view's format of "$"-separated field codes, the
// alarm's message text with its variables and argument values (live, or frozen with -f), and
// the cache of frozen argument texts kept across active-list messages.
#include <cstdlib>
#include <cstring>
#include <map>

#include "alertpane.h"
#include "kvfmt.h"

namespace {

constexpr size_t kLineMax = 255;

// The pieces of a text split at every "$".
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '$') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// A field piece: its code and width when it has 3 to 6 characters and starts with one of codes.
bool field_of(const std::string& piece, std::string* code, int* width) {
  if (piece.size() < 3 || piece.size() > 6) return false;
  *code = piece.substr(0, 3);
  *width = std::atoi(piece.c_str() + 3);
  return true;
}

// A text fitted to a width (0 or less: unchanged), right-justified for the numeric fields.
std::string fit(std::string s, int width, bool right) {
  if (width <= 0) return s;
  size_t w = size_t(width) > kLineMax ? kLineMax : size_t(width);
  if (s.size() >= w) return right ? s.substr(s.size() - w) : s.substr(0, w);
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

void append(std::string* line, const std::string& piece) {
  if (line->size() < kLineMax) line->append(piece, 0, kLineMax - line->size());
}

// The n-th (1 to 4) variable text of the active record, never beyond its 48 bytes.
std::string variable(const view_active_rec* a, int n) {
  size_t p = 0;
  const size_t end = 48;
  for (int k = 1; k < n && p < end; k++) {
    while (p < end && a->vars[p]) p++;
    p++;
  }
  if (p >= end) return "";
  return std::string(a->vars + p, strnlen(a->vars + p, end - p));
}

bool is_conv_letter(char c) { return c && std::strchr("BboXxuidcsfGgEe", c) != nullptr; }

// The end of the conversion at p (a "%" not followed by "%"): past its letter, or past the
// character after the "%" when no letter follows.
const char* conv_end(const char* p) {
  const char* q = p + 1;
  while (*q && !is_conv_letter(*q)) q++;
  if (*q) return q + 1;
  return p[1] ? p + 2 : p + 1;
}

std::string num(long long v) { return std::to_string(v); }

}  // namespace

const AV_FROZEN* frozen_of(const VIEWER_TASK* t, size_t i) {
  if (!t->opt.f || i >= t->frozen.size() || !t->frozen[i].have) return nullptr;
  return &t->frozen[i];
}

std::string expand_message(VIEWER_TASK* t, const view_active_rec* a, const view_alarm_rec* d,
                           const AV_FROZEN* frozen) {
  std::string src(d->text, strnlen(d->text, sizeof d->text));
  std::vector<std::string> pieces = split(src);
  std::string text;
  for (size_t i = 0; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    std::string code;
    int width = 0;
    if (i > 0 && i + 1 < pieces.size() && field_of(p, &code, &width) && code.compare(0, 2, "VA") == 0 &&
        code[2] >= '1' && code[2] <= '4')
      append(&text, fit(variable(a, code[2] - '0'), width, false));
    else
      append(&text, p);
  }
  if (text.find('%') == std::string::npos) return text;

  char out[kLineMax + 1] = {};
  if (frozen) {
    // The conversions take the four frozen texts in turn; one past the fourth prints nothing.
    // A "%%" took a turn when the texts were made, so it takes one here too, and each conversion
    // shows the text that was made from it.
    size_t n = 0;
    int k = 0;
    for (const char* p = text.c_str(); *p && n < kLineMax;) {
      if (*p != '%') {
        out[n++] = *p++;
      } else if (p[1] == '%') {
        out[n++] = '%';
        p += 2;
        k++;
      } else {
        p = conv_end(p);
        if (k < 4) {
          const std::string& s = frozen->text[k];
          size_t c = std::min(s.size(), kLineMax - n);
          std::memcpy(out + n, s.data(), c);
          n += c;
        }
        k++;
      }
    }
    out[n] = 0;
    return out;
  }
  std::vector<uint32_t> tags;
  for (uint32_t tag : d->args) {
    uint16_t kind = 0;
    if (kv_get_tag_info(&tag, 1, &kind, nullptr) == 0) tags.push_back(tag);
  }
  tag_sprintf(t->id, sizeof out, out, text.c_str(), tags.data(), int(tags.size()), 0);
  return out;
}

void build_frozen_args(VIEWER_TASK* t) {
  std::vector<AV_FROZEN> cache(t->active.size());
  std::multimap<uint32_t, size_t> old;
  for (size_t i = 0; i < t->frozen.size(); i++)
    if (t->frozen[i].have) old.emplace(t->frozen[i].seq, i);
  MSG_NODE* prev = t->fmt_tree ? msg_set_tree(t->fmt_tree) : nullptr;
  for (size_t i = 0; i < cache.size(); i++) {
    AV_FROZEN& e = cache[i];
    e.seq = t->active[i].seq;
    auto it = old.find(e.seq);
    if (it != old.end()) {
      AV_FROZEN& o = t->frozen[it->second];
      for (int k = 0; k < 4; k++) e.text[k] = std::move(o.text[k]);
      e.have = true;
      o.matched = 1;
      old.erase(it);
      continue;
    }
    if (t->active[i].bind >= t->defs.size()) continue;
    const view_alarm_rec& d = t->defs[t->active[i].bind];
    std::string src(d.text, strnlen(d.text, sizeof d.text));
    const char* p = src.c_str();
    for (int k = 0; k < 4 && (p = std::strchr(p, '%')) != nullptr; k++) {
      if (p[1] == '%') {
        p += 2;
        continue;
      }
      const char* q = conv_end(p);
      std::string conv(p, size_t(q - p));
      char out[kLineMax + 1] = {};
      tag_sprintf(t->id, sizeof out, out, conv.c_str(), &d.args[k], 1, 1);
      e.text[k] = out;
      p = q;
    }
    e.have = true;
  }
  if (t->fmt_tree) msg_set_tree(prev);
  t->frozen = std::move(cache);
}

std::string format_alarm_line(VIEWER_TASK* t, const char* format, const view_active_rec* a,
                              const view_alarm_rec* d, const view_group_rec* g, const AV_FROZEN* frozen) {
  MSG_NODE* prev = t->fmt_tree ? msg_set_tree(t->fmt_tree) : nullptr;
  std::string fmt(format ? format : "", format ? strnlen(format, 256) : 0);
  std::string line;
  std::vector<std::string> pieces = split(fmt);
  const int state = a->state & 0x0F;
  for (size_t i = 0; i < pieces.size(); i++) {
    const std::string& p = pieces[i];
    std::string code, text;
    int width = 0;
    bool right = false, field = i > 0 && i + 1 < pieces.size() && field_of(p, &code, &width);
    if (field) {
      if (code == "AID") text = num(a->aid), right = true;
      else if (code == "TAG") text.assign(d->tag, strnlen(d->tag, sizeof d->tag));
      else if (code == "STS")
        text = state == 1 ? msg_get("NORMAL") : state == 2 ? msg_get("ACK") : state == 3 ? msg_get("ACTIVE") : p;
      else if (code == "DAT") text = format_date(t, AV_DATE, a->t_alarm, a->ms_alarm);
      else if (code == "TIM") text = format_date(t, AV_HSTIME, a->t_alarm, a->ms_alarm);
      else if (code == "ADT") text = a->t_ack ? format_date(t, AV_DATE, a->t_ack, -1) : "-";
      else if (code == "ATM") text = a->t_ack ? format_date(t, AV_TIME, a->t_ack, -1) : "-";
      else if (code == "OPR") text.assign(a->op, strnlen(a->op, sizeof a->op));
      else if (code == "NDT") text = a->t_normal ? format_date(t, AV_DATE, a->t_normal, a->ms_normal) : "-";
      else if (code == "NTM") text = a->t_normal ? format_date(t, AV_TIME, a->t_normal, a->ms_normal) : "-";
      else if (code == "GMS") text = g ? std::string(g->text, strnlen(g->text, sizeof g->text)) : "";
      else if (code == "MSG") text = expand_message(t, a, d, frozen);
      else if (code.compare(0, 2, "VA") == 0 && code[2] >= '1' && code[2] <= '4') text = variable(a, code[2] - '0');
      else if (code == "GRP") text = g ? std::string(g->name, strnlen(g->name, sizeof g->name)) : "";
      else if (code == "ARE") text.assign(d->area, strnlen(d->area, sizeof d->area));
      else if (code == "PRI") text = num(d->priority), right = true;
      else if (code == "LOG") text = (a->state & 0xF0) ? "!" : " ", right = true;
      else if (code == "ACK") text = state != 2 && g && g->ack_required ? "*" : " ", right = true;
      else if (code == "LAN") text = num(a->seq >> 24), right = true;
      else if (code == "DUR")
        text = a->t_normal ? format_date(t, AV_TIME, a->t_normal > a->t_alarm ? a->t_normal - a->t_alarm : 0, 0) : "-";
      else if (code == "SEQ") text = num(a->seq & 0xFFFFFF), right = true;
      else field = false;
    }
    if (field && !(code == "STS" && text == p)) append(&line, fit(text, width, right));
    else append(&line, p);
  }
  if (t->fmt_tree) msg_set_tree(prev);
  return line;
}
