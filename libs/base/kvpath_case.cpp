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

// The components of a path text, with their offsets in it.
struct Comp {
  std::string name;
  size_t pos;
};

std::vector<Comp> split(const char* text) {
  std::vector<Comp> out;
  const char* s = text;
  while (*s) {
    while (*s == '/') s++;
    const char* e = s;
    while (*e && *e != '/') e++;
    if (e > s) out.push_back({std::string(s, size_t(e - s)), size_t(s - text)});
    s = e;
  }
  return out;
}

// Applies one component to a lexically normalised component list.
void step(std::vector<std::string>& stack, const std::string& c) {
  if (c == "." || c.empty()) return;
  if (c == "..") {
    if (!stack.empty()) stack.pop_back();
    return;
  }
  stack.push_back(c);
}

// The absolute, lexically normalised components of a path.
bool normalised(const char* text, std::vector<std::string>& out) {
  out.clear();
  if (text[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    for (const Comp& c : split(cwd)) step(out, c.name);
  }
  for (const Comp& c : split(text)) step(out, c.name);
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

  std::vector<std::string> names;
  roots(names);
  std::vector<std::vector<std::string>> rs;
  for (const std::string& r : names) {
    rs.emplace_back();
    if (!normalised(r.c_str(), rs.back())) rs.pop_back();
  }
  if (rs.empty()) return text;
  auto below_root = [&rs](const std::vector<std::string>& stack) {
    for (const auto& r : rs) {
      if (r.size() > stack.size()) continue;
      bool prefix = true;
      for (size_t i = 0; i < r.size() && prefix; i++) prefix = r[i] == stack[i];
      if (prefix) return true;
    }
    return false;
  };

  // Walk the components as the system resolves them (".." included), folding each missing one
  // that lies below a root; the first one that has no match at all ends the walk.
  std::vector<std::string> stack;
  std::string dir;
  if (text[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return text;
    dir = cwd;
    for (const Comp& c : split(cwd)) step(stack, c.name);
  }
  for (const Comp& c : split(text)) {
    std::string name = c.name;
    if (name != "." && name != ".." && below_root(stack)) {
      std::string full = dir + "/" + name;
      if (lstat(full.c_str(), &st) != 0) {
        std::string found;
        if (!find_blind(dir.empty() ? "/" : dir, name, found)) break;
        std::memcpy(text + c.pos, found.data(), found.size());
        name = found;
      }
    }
    dir += "/" + name;
    step(stack, name);
  }
  return text;
}
