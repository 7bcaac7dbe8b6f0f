// kvui_tmpl.cpp: reading the dialog templates and accelerator tables of kvui_tmpl.h.
#include "kvui_tmpl.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "kvui_res.h"
#include "kvui_res_internal.h"

namespace {

// Turns the text of a module's .dlg file into maps of dialogs and accelerator tables and keeps the
// result in memory. A lookup takes the lock, searches g_modules by lower-cased module name and, on
// a miss, reads the candidate files and gives the first that opens to the parser. The parser cuts
// each line into words and checks numbers, kinds, styles and key names with helpers that answer
// false on bad input. The pointers handed out lead into g_modules, so they last only until the
// reset.
std::mutex g_mu;
std::map<std::string, std::unique_ptr<KVUI_TEMPLATES>> g_modules;

// Accepts plain decimal digits with an optional minus sign, and leaves *out alone on failure. The
// limit of six characters keeps v far from overflow, so the range test can wait until the end.
bool parse_int(const std::string& t, int lo, int hi, int* out) {
  if (t.empty() || t.size() > 6) return false;
  size_t i = 0;
  bool neg = t[0] == '-';
  if (neg) i = 1;
  if (i == t.size()) return false;
  long v = 0;
  for (; i < t.size(); i++) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// Splits a line into words; a quoted text is one word (kept with its quote mark in front so that an
// empty text stays a word).
bool words(const std::string& line, std::vector<std::string>& out) {
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    // A '#' opens a comment only where a word could begin; inside an unquoted word it is an
    // ordinary character.
    if (i == line.size() || line[i] == '#') return true;
    if (line[i] == '"') {
      std::string t;
      if (!kvui_res_quoted(line, i, t)) return false;
      out.push_back("\"" + t);
      continue;
    }
    // An unquoted word also ends at a quote mark, so a text needs no blank before it. Words are
    // never empty, which lets the parser look at their first character.
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '"') i++;
    out.push_back(line.substr(b, i - b));
  }
}

bool kind_of(const std::string& w, KVUI_KIND* k) {
  static const std::pair<const char*, KVUI_KIND> kinds[] = {
      {"static", KVUI_STATIC}, {"edit", KVUI_EDIT},   {"button", KVUI_BUTTON}, {"check", KVUI_CHECK},
      {"radio", KVUI_RADIO},   {"group", KVUI_GROUP}, {"combo", KVUI_COMBO},   {"list", KVUI_LIST},
      {"progress", KVUI_PROGRESS}};
  for (const auto& [n, v] : kinds)
    if (w == n) {
      *k = v;
      return true;
    }
  return false;
}

// Adds its bit to *s instead of replacing it, so the styles of one line accumulate.
bool style_of(const std::string& w, uint32_t* s) {
  static const std::pair<const char*, uint32_t> styles[] = {
      {"disabled", KVUI_S_DISABLED}, {"hidden", KVUI_S_HIDDEN},   {"readonly", KVUI_S_READONLY},
      {"sorted", KVUI_S_SORTED},     {"extsel", KVUI_S_EXTSEL},   {"default", KVUI_S_DEFAULT},
      {"group", KVUI_S_GROUP},       {"right", KVUI_S_RIGHT},     {"notab", KVUI_S_NOTAB},
      {"noprefix", KVUI_S_NOPREFIX}};
  for (const auto& [n, v] : styles)
    if (w == n) {
      *s |= v;
      return true;
    }
  return false;
}

}  // namespace

// Modifiers may come in any order and letter case: "Ctrl+Shift+F4" is lowered, loses "ctrl+" and
// then "shift+", and leaves "f4" with both bits set. *key is written only on success.
bool kvui_key_parse(const std::string& name, KVUI_KEY* key) {
  std::string n;
  for (char c : name) n += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  unsigned mods = 0;
  for (;;) {
    if (n.rfind("shift+", 0) == 0) mods |= KVUI_M_SHIFT, n.erase(0, 6);
    else if (n.rfind("ctrl+", 0) == 0) mods |= KVUI_M_CTRL, n.erase(0, 5);
    else if (n.rfind("alt+", 0) == 0) mods |= KVUI_M_ALT, n.erase(0, 4);
    else break;
  }
  static const std::pair<const char*, int> named[] = {
      {"backspace", KVUI_K_BACKSPACE}, {"delete", KVUI_K_DELETE}, {"insert", KVUI_K_INSERT},
      {"enter", KVUI_K_ENTER},         {"escape", KVUI_K_ESCAPE}, {"tab", KVUI_K_TAB},
      {"up", KVUI_K_UP},               {"down", KVUI_K_DOWN},     {"left", KVUI_K_LEFT},
      {"right", KVUI_K_RIGHT},         {"home", KVUI_K_HOME},     {"end", KVUI_K_END},
      {"pgup", KVUI_K_PGUP},           {"pgdn", KVUI_K_PGDN},     {"space", ' '}};
  for (const auto& [w, c] : named)
    if (n == w) {
      *key = {c, mods};
      return true;
    }
  int f = 0;
  // The length test lets a lone "f" fall through to the letter case below, while "f13" fails the
  // range and is no key at all.
  if (n.size() >= 2 && n[0] == 'f' && parse_int(n.substr(1), 1, 12, &f)) {
    *key = {KVUI_K_F(f), mods};
    return true;
  }
  if (n.size() == 1 && ((n[0] >= 'a' && n[0] <= 'z') || (n[0] >= '0' && n[0] <= '9'))) {
    *key = {n[0], mods};
    return true;
  }
  return false;
}

// Works as a small state machine: dlg or acc points at the open block, never both, and "end"
// closes it. Results go straight into *out, so after a failure it can hold the blocks read before
// the bad line.
bool kvui_tmpl_parse(const std::string& text, KVUI_TEMPLATES* out, int* bad_line) {
  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  KVUI_DLG_TMPL* dlg = nullptr;
  std::vector<KVUI_ACCEL>* acc = nullptr;
  auto fail = [&] {
    if (bad_line) *bad_line = lineno;
    return false;
  };
  while (std::getline(in, line)) {
    lineno++;
    if (line.find('\0') != std::string::npos || line.size() > 4096) return fail();
    std::vector<std::string> w;
    if (!words(line, w)) return fail();
    if (w.empty()) continue;
    if (w[0] == "end") {
      if (!dlg && !acc) return fail();
      dlg = nullptr;
      acc = nullptr;
      continue;
    }
    if (w[0] == "dialog") {
      KVUI_DLG_TMPL t{};
      // The word count is tested first because the later conditions index w. The numbers go into
      // the local t, so a refused line adds no dialog.
      if (dlg || acc || w.size() != 5 || w[2][0] != '"' || !parse_int(w[1], 0, 65535, &t.id) ||
          !parse_int(w[3], 1, 1000, &t.w) || !parse_int(w[4], 1, 1000, &t.h) || out->dialogs.count(t.id))
        return fail();
      t.caption = w[2].substr(1);
      // Map nodes do not move, so dlg stays valid while the following lines add controls to it.
      dlg = &out->dialogs[t.id];
      *dlg = t;
      continue;
    }
    if (w[0] == "accel") {
      int id = 0;
      if (dlg || acc || w.size() != 2 || !parse_int(w[1], 0, 65535, &id) || out->accels.count(id)) return fail();
      acc = &out->accels[id];
      continue;
    }
    if (acc) {
      KVUI_ACCEL a{};
      KVUI_KEY k{};
      int cmd = 0;
      if (w[0] != "key" || w.size() != 3 || !kvui_key_parse(w[1], &k) || !parse_int(w[2], 0, 65535, &cmd))
        return fail();
      a.code = k.code;
      a.mods = k.mods;
      a.cmd = UINT(cmd);
      acc->push_back(a);
      continue;
    }
    KVUI_CTRL_TMPL c{};
    if (!dlg || w.size() < 7 || !kind_of(w[0], &c.kind) || w[2][0] != '"' || !parse_int(w[1], -1, 65535, &c.id) ||
        !parse_int(w[3], 0, 1000, &c.x) || !parse_int(w[4], 0, 1000, &c.y) || !parse_int(w[5], 1, 1000, &c.w) ||
        !parse_int(w[6], 1, 1000, &c.h))
      return fail();
    c.text = w[2].substr(1);
    for (size_t i = 7; i < w.size(); i++)
      if (!style_of(w[i], &c.style)) return fail();
    // Touching the edge is allowed: in a dialog 46 wide, x 37 with width 9 gives 46 and passes, x
    // 38 does not.
    if (c.x + c.w > dlg->w || c.y + c.h > dlg->h) return fail();  // outside its dialog
    dlg->controls.push_back(c);
  }
  if (dlg || acc) return fail();  // no "end"
  return true;
}

// The lock is held through the load, so two threads cannot read the same module twice. Failures
// are not remembered; the next call tries the files again.
const KVUI_TEMPLATES* kvui_tmpl_module(const char* module) {
  std::lock_guard<std::mutex> l(g_mu);
  std::string key = module ? module : "";
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  auto it = g_modules.find(key);
  if (it != g_modules.end()) return it->second.get();
  std::string files[2];
  int n = kvui_res_files(module, ".dlg", files);
  if (n < 0) return nullptr;
  for (int i = 0; i < n; i++) {
    std::ifstream f(files[i], std::ios::binary);
    // A file that cannot be opened gives way to the next candidate, but one that opens and does
    // not parse ends the search with an error.
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    auto t = std::make_unique<KVUI_TEMPLATES>();
    int bad = 0;
    if (!kvui_tmpl_parse(ss.str(), t.get(), &bad)) {
      kvui_res_set_error(KVUI_RES_E_SYNTAX, (files[i] + ":" + std::to_string(bad)).c_str());
      return nullptr;
    }
    // The language is the name of the directory holding the file, so ".../res/en/app.dlg" gives
    // "en".
    t->lang = std::filesystem::path(files[i]).parent_path().filename().string();
    return (g_modules[key] = std::move(t)).get();
  }
  kvui_res_set_error(KVUI_RES_E_NOFILE, module);
  return nullptr;
}

const KVUI_DLG_TMPL* kvui_tmpl_dialog(const char* module, int id) {
  const KVUI_TEMPLATES* t = kvui_tmpl_module(module);
  if (!t) return nullptr;
  auto it = t->dialogs.find(id);
  return it == t->dialogs.end() ? nullptr : &it->second;
}

// Destroys the cached templates, so no pointer from an earlier lookup may be used afterwards.
void kvui_tmpl_reset() {
  std::lock_guard<std::mutex> l(g_mu);
  g_modules.clear();
}
