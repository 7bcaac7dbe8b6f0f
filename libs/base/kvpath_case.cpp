// Case-blind lookup of paths below the Kvapp and the installation directories.
//
// Configurations and callers name files in any case ("CT/DOMAIN.CT", "{KVDOMAIN}/ct/..." with the
// domain in upper case) while a Kvapp's files are lower case on disk. A path below one of the
// roots (KVAPP, KVHOME, each entry of KVPATH) that does not exist as written has each missing
// component replaced by the entry of its directory that equals it without regard to case.
// Elsewhere paths are used exactly as written.
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kvpath.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_blind(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (n != a.size()) return false;
  for (size_t i = 0; i < n; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

struct Comp {
  std::string name;
  long pos;  // offset in the caller's text, -1 for a component of the working directory
};

// The absolute, lexically normalised components of a path; positions refer to `text`.
bool components(const char* text, std::vector<Comp>& out) {
  out.clear();
  auto add = [&out](const std::string& s, long pos) {
    if (s.empty() || s == ".") return;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      return;
    }
    out.push_back({s, pos});
  };
  auto walk = [&](const char* t, bool positions) {
    const char* s = t;
    while (*s) {
      while (*s == '/') s++;
      const char* e = s;
      while (*e && *e != '/') e++;
      if (e > s) add(std::string(s, size_t(e - s)), positions ? long(s - t) : -1);
      s = e;
    }
  };
  if (text[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    walk(cwd, false);
  }
  walk(text, true);
  return true;
}

void roots(std::vector<std::string>& out) {
  char buf[4096];
  if (util_task_env("KVAPP", buf, sizeof buf) && buf[0]) out.emplace_back(buf);
  if (util_task_env("KVHOME", buf, sizeof buf) && buf[0]) out.emplace_back(buf);
  if (util_task_env("KVPATH", buf, sizeof buf)) {
    std::string l = buf;
    size_t i = 0;
    while (i <= l.size()) {
      size_t e = l.find_first_of(",;", i);
      if (e == std::string::npos) e = l.size();
      std::string entry = l.substr(i, e - i);
      while (!entry.empty() && entry.back() == ' ') entry.pop_back();
      if (!entry.empty()) out.push_back(entry);
      i = e + 1;
    }
  }
}

std::string join(const std::vector<Comp>& c, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += "/" + c[i].name;
  return s.empty() ? "/" : s;
}

// The entry of dir equal to name without regard to case; the lower-case spelling wins, then the
// first in byte order, so that the choice never depends on the order of the directory.
bool find_blind(const std::string& dir, const std::string& name, std::string& found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::string best;
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    if (!same_blind(name, e->d_name)) continue;
    std::string n = e->d_name;
    bool n_lower = true;
    for (char c : n) n_lower = n_lower && lower(c) == c;
    bool b_lower = any;
    for (char c : best) b_lower = b_lower && lower(c) == c;
    if (!any || (n_lower && !b_lower) || (n_lower == b_lower && n < best)) best = n;
    any = true;
  }
  closedir(d);
  if (any) found = best;
  return any;
}

}  // namespace

char* path_match_case(char* text) {
  if (!text || !text[0]) return text;
  struct stat st;
  if (lstat(text, &st) == 0) return text;

  std::vector<std::string> rs;
  roots(rs);
  if (rs.empty()) return text;
  std::vector<Comp> path;
  if (!components(text, path)) return text;

  // The shortest root that holds the path: below it every component may differ in case.
  size_t start = SIZE_MAX;
  for (const std::string& r : rs) {
    std::vector<Comp> rc;
    if (!components(r.c_str(), rc) || rc.size() > path.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < rc.size() && prefix; i++) prefix = rc[i].name == path[i].name;
    if (prefix && rc.size() < start) start = rc.size();
  }
  if (start == SIZE_MAX) return text;

  std::string dir = join(path, start);
  for (size_t i = start; i < path.size(); i++) {
    std::string full = (dir == "/" ? "" : dir) + "/" + path[i].name;
    if (lstat(full.c_str(), &st) != 0) {
      std::string found;
      if (!find_blind(dir, path[i].name, found)) break;  // nothing like it: the rest stays as written
      if (path[i].pos >= 0) std::memcpy(text + path[i].pos, found.data(), found.size());
      full = (dir == "/" ? "" : dir) + "/" + found;
    }
    dir = full;
  }
  return text;
}
