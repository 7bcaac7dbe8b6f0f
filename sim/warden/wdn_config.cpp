// The stand-in logger's text configuration: one setting, group or alarm definition per line.
// Every field is checked against the width the logger's records give it; a text that does not fit
// is refused with its line number, never cut.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "warden.h"

namespace {

// The words of a line; a double-quoted text is one word (without its quotes). False when a quote
// is not closed.
bool split(const std::string& line, std::vector<std::string>* words, std::vector<bool>* quoted) {
  // A quote opens a text only at the start of a word: area="North hall" becomes the two words
  // area="North and hall". The two lists grow together, so quoted[i] always belongs to words[i].
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      i++;
      continue;
    }
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return false;
      words->push_back(line.substr(i + 1, end - i - 1));
      quoted->push_back(true);
      i = end + 1;
      continue;
    }
    size_t end = line.find_first_of(" \t\r", i);
    if (end == std::string::npos) end = line.size();
    words->push_back(line.substr(i, end - i));
    quoted->push_back(false);
    i = end;
  }
  return true;
}

// Unlike the number() of the line commands this one is signed, since colours may be negative. Both
// bounds are included, and text after the digits makes the whole word fail.
bool number(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool real(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod also reads "inf" and "nan", and gives infinity for a number too large. None of these
  // can serve as a limit, so only finite values pass.
  if (*end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Three colour numbers "a,b,c".
bool colours(const std::string& s, int16_t out[3]) {
  std::istringstream in(s);
  std::string part;
  for (int i = 0; i < 3; i++) {
    long long v = 0;
    // A missing part ends the stream and fails here, so "1,2" is refused; the last test of the
    // function refuses a fourth part.
    if (!std::getline(in, part, ',') || !number(part, -32768, 32767, &v)) return false;
    out[i] = int16_t(v);
  }
  return !std::getline(in, part, ',');
}

// Handles one line at a time and adds to *cfg what it has read. Each check ends in fail(), which
// keeps the reason in `why` and returns false; wdn_parse_config puts the line number before it.
struct Parser {
  WDN_CONFIG* cfg;
  std::string why;

  bool fail(const std::string& w) {
    why = w;
    return false;
  }

  bool group(const std::vector<std::string>& w, const std::vector<bool>& q) {
    if (w.size() < 2 || q[1]) return fail("a group needs a name");
    WDN_GROUP g;
    g.name = w[1];
    if (g.name.size() > WDN_GROUP_NAME_MAX) return fail("group name longer than 16 characters");
    // Names are compared without regard to case, as in the group= lookup of an alarm. PLANT and
    // plant would otherwise be two groups of which the lookup could reach only the first.
    for (const WDN_GROUP& o : cfg->groups)
      if (strcasecmp(o.name.c_str(), g.name.c_str()) == 0) return fail("group " + g.name + " defined twice");
    for (size_t i = 2; i < w.size(); i++) {
      const std::string& a = w[i];
      // The quoted test comes first, so a message that reads "ack" is taken as text and not as the
      // flag. When a field is repeated, the last one counts.
      if (q[i]) {
        if (a.size() > WDN_GROUP_TEXT_MAX) return fail("group message longer than 39 characters");
        g.message = a;
      } else if (a == "ack") {
        g.ack_required = true;
      } else if (a == "noack") {
        g.ack_required = false;
      } else if (a.rfind("fg=", 0) == 0) {
        if (!colours(a.substr(3), g.fg)) return fail("fg= takes three colour numbers");
      } else if (a.rfind("bg=", 0) == 0) {
        if (!colours(a.substr(3), g.bg)) return fail("bg= takes three colour numbers");
      } else if (a.rfind("third=", 0) == 0) {
        if (!colours(a.substr(6), g.third)) return fail("third= takes three colour numbers");
      } else {
        return fail("unknown group field " + a);
      }
    }
    // The group is added only after all its fields were good. Groups are only ever appended, so
    // the indexes already stored in alarm definitions stay right.
    cfg->groups.push_back(g);
    return true;
  }

  bool alarm(const std::vector<std::string>& w, const std::vector<bool>& q) {
    long long n = 0;
    // AID 0 is refused because diag_aid uses 0 for none.
    if (w.size() < 2 || q[1] || !number(w[1], 1, 0xFFFFFFFFLL, &n)) return fail("an alarm needs its AID (1 to 4294967295)");
    WDN_DEF d;
    d.aid = uint32_t(n);
    if (wdn_find_def(*cfg, d.aid)) return fail("AID " + w[1] + " defined twice");
    bool have_group = false, have_cond = false;
    for (size_t i = 2; i < w.size(); i++) {
      const std::string& a = w[i];
      size_t eq = a.find('=');
      // The split is at the first '=', so a value may contain more of them. A quoted word, or one
      // without '=', gets an empty key; that keeps a message such as "Level=high" from being read
      // as a field.
      std::string key = q[i] || eq == std::string::npos ? "" : a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
      if (q[i]) {
        if (a.size() > WDN_TEXT_MAX) return fail("alarm text longer than 161 characters");
        d.text = a;
      } else if (key == "tag") {
        if (val.empty() || val.size() > WDN_TAG_NAME_MAX) return fail("tag= takes a tag of 1 to 47 characters");
        d.tag_name = val;
      } else if (key == "above" || key == "below" || key == "state") {
        // A definition has room for one condition and one limit, so a second condition is refused
        // instead of replacing the first.
        if (have_cond) return fail("an alarm takes one of above=, below=, state=");
        if (!real(val, &d.limit)) return fail(key + "= takes a number");
        d.cond = key == "above" ? WDN_ABOVE : key == "below" ? WDN_BELOW : WDN_STATE;
        have_cond = true;
      } else if (key == "priority") {
        if (!number(val, 0, 65535, &n)) return fail("priority= takes 0 to 65535");
        d.priority = uint16_t(n);
      } else if (key == "group") {
        size_t g = 0;
        while (g < cfg->groups.size() && strcasecmp(cfg->groups[g].name.c_str(), val.c_str()) != 0) g++;
        // g runs to the end of the list when no name matches. Only groups from earlier lines are
        // there to be found, which is why they must come before their alarms.
        if (g == cfg->groups.size()) return fail("no group " + val + " (groups come before their alarms)");
        d.group = g;
        have_group = true;
      } else if (key == "area") {
        if (val.size() > WDN_AREA_MAX) return fail("area name longer than 15 characters");
        d.area = val;
      } else if (key == "args") {
        std::istringstream in(val);
        for (std::string t; std::getline(in, t, ',');) {
          if (t.empty() || t.size() > WDN_TAG_NAME_MAX) return fail("args= takes tags of 1 to 47 characters");
          d.args.push_back(t);
        }
        // "args=" alone yields no part and is caught here as empty. A repeated args= adds to the
        // same list, so three tags and then two more make five and are refused.
        if (d.args.empty() || d.args.size() > 4) return fail("args= takes one to four tags");
      } else {
        return fail("unknown alarm field " + a);
      }
    }
    // Fields may come in any order, so what an alarm must have is tested only after the last one.
    // A tag without a condition is accepted and leaves the alarm WDN_MANUAL.
    if (!have_group) return fail("an alarm needs group=");
    if (have_cond && d.tag_name.empty()) return fail("a condition needs tag=");
    cfg->defs.push_back(d);
    return true;
  }

  bool line(const std::string& text) {
    std::vector<std::string> w;
    std::vector<bool> q;
    if (!split(text, &w, &q)) return fail("a quote is not closed");
    // An unquoted word has at least one character, so w[0][0] exists; a quoted one may be empty
    // and is not looked into.
    if (w.empty() || (!q[0] && w[0][0] == '#')) return true;
    long long n = 0;
    const std::string& k = w[0];
    if (k == "lan") {
      if (w.size() != 2 || !number(w[1], 0, 255, &n)) return fail("lan takes a node number 0 to 255");
      cfg->lan_id = uint32_t(n);
    } else if (k == "period") {
      if (w.size() != 2 || !number(w[1], 10, 60000, &n)) return fail("period takes 10 to 60000 ms");
      cfg->period_ms = int(n);
    } else if (k == "asec" || k == "poll" || k == "srvreq" || k == "srvrsp" || k == "diagmbx") {
      // "asec global 10" is stored as the one text "global 10", and "poll POLL" as "POLL". Any
      // other number or form of words leaves t empty and is refused.
      std::string t = w.size() == 3 && w[1] == "global" ? "global " + w[2] : w.size() == 2 ? w[1] : "";
      if (t.empty() || (w.size() == 3 && !number(w[2], 0, 65535, &n))) return fail(k + " takes a tag or global N");
      (k == "asec" ? cfg->asec : k == "poll" ? cfg->poll : k == "srvreq" ? cfg->srvreq
                                                       : k == "srvrsp" ? cfg->srvrsp : cfg->diagmbx) = t;
    } else if (k == "diagaid") {
      if (w.size() != 2 || !number(w[1], 1, 0xFFFFFFFFll, &n)) return fail("diagaid takes an AID");
      cfg->diag_aid = uint32_t(n);
    } else if (k == "group") {
      return group(w, q);
    } else if (k == "alarm") {
      return alarm(w, q);
    } else {
      return fail("unknown setting " + k);
    }
    return true;
  }
};

}  // namespace

// The pointer goes into cfg.defs and holds only until that list changes. An unknown AID gives
// null.
const WDN_DEF* wdn_find_def(const WDN_CONFIG& cfg, uint32_t aid) {
  for (const WDN_DEF& d : cfg.defs)
    if (d.aid == aid) return &d;
  return nullptr;
}

int wdn_parse_config(const std::string& text, WDN_CONFIG* cfg, std::string* err) {
  // Everything is read into a local configuration and copied out at the very end, so after an
  // error the caller's *cfg is unchanged.
  WDN_CONFIG c;
  Parser p{&c, ""};
  std::istringstream in(text);
  int no = 0;
  for (std::string l; std::getline(in, l);) {
    // Blank and comment lines count too, so the number matches the one an editor shows.
    no++;
    if (!p.line(l)) {
      if (err) *err = "line " + std::to_string(no) + ": " + p.why;
      return -1;
    }
  }
  // The diagnostic alarms need the definition they are raised under, and a mailbox to come in.
  if (c.diag_aid && !wdn_find_def(c, c.diag_aid)) {
    if (err) *err = "diagaid " + std::to_string(c.diag_aid) + ": no such alarm";
    return -1;
  }
  // Both checks wait until all lines are read, so "diagmbx" may stand before "diagaid", and
  // "diagaid" before its alarm. Their messages carry no line number, as no single line is at
  // fault.
  if (c.diag_aid == 0 && !c.diagmbx.empty()) {
    if (err) *err = "diagmbx needs diagaid";
    return -1;
  }
  *cfg = c;
  return 0;
}

// Returns -1 both for a file that cannot be opened and for a text that is refused; only *err tells
// them apart. The parser's message does not include the path.
int wdn_load_config(const std::string& path, WDN_CONFIG* cfg, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    if (err) *err = "cannot read " + path;
    return -1;
  }
  std::stringstream s;
  s << in.rdbuf();
  return wdn_parse_config(s.str(), cfg, err);
}
