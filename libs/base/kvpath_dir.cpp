// Path objects on the file system: opening, attributes, directory searches, directory creation,
// deletion, and the search along a list of directories.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvpath.h"
#include "kvpath_internal.h"

struct PATH_SEARCH {
  std::string dir;                 // the directory searched, as on disk
  std::vector<std::string> names;  // the matching entries, in name order
  size_t next = 0;
};

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A search pattern as the configuration writes it: '*' any run, '?' one character, letters
// compared without regard to case, and "*.*" matching every name (with or without a dot).
bool wild_match(const char* pat, const char* name) {
  if (std::strcmp(pat, "*.*") == 0) return true;
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pat == '?' || (*pat && *pat != '*' && lower(*pat) == lower(*name))) {
      pat++;
      name++;
    } else if (*pat == '*') {
      star = pat++;
      resume = name;
    } else if (star) {
      pat = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pat == '*') pat++;
  return *pat == '\0';
}

uint32_t pack_mtime(time_t t) {
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return 0;
  return path_pack_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec > 59 ? 59 : tm.tm_sec);
}

void take_stat(PATH_OBJ* p, const struct stat& st) {
  p->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
  p->date = pack_mtime(st.st_mtime);
  p->size = uint32_t(uint64_t(st.st_size) & 0xFFFFFFFFu);
}

// The directory part as native text, matched to the disk's case; "." for an empty one.
std::string dir_text(const PATH_OBJ* p) {
  std::string d = path_format(p, false);
  path_match_case(d.data());
  return d.empty() ? std::string(".") : d;
}

// Fills the object from the next entry of its search that can still be stat'ed.
int search_fill(PATH_OBJ* p) {
  PATH_SEARCH* s = p->search;
  while (s && s->next < s->names.size()) {
    const std::string& name = s->names[s->next++];
    struct stat st;
    if (stat((s->dir + "/" + name).c_str(), &st) != 0) continue;  // gone since the listing
    kvb_copy(p->file, sizeof p->file, name.c_str());
    take_stat(p, st);
    return KVB_OK;
  }
  return KVB_FAIL;
}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir that counts an existing directory as success.
bool make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  return errno == EEXIST && is_directory(path.c_str());
}

}  // namespace

void path_search_close(PATH_OBJ* p) {
  if (!p || !p->search) return;
  delete p->search;
  p->search = nullptr;
}

FILE* path_fopen(const PATH_OBJ* p, const char* mode) {
  if (!mode) return nullptr;
  char* text = path_text(p, nullptr, 0);
  if (!text) return nullptr;
  FILE* f = std::fopen(text, mode);
  std::free(text);
  return f;
}

int path_find_first(PATH_OBJ* p) {
  if (!path_valid(p)) return KVB_FAIL;
  path_search_close(p);
  std::string dir = dir_text(p);
  const char* pat = p->pattern[0] ? p->pattern : "*.*";
  DIR* d = opendir(dir.c_str());
  if (!d) return KVB_FAIL;
  auto* s = new PATH_SEARCH;
  s->dir = dir;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    if (std::strlen(n) >= sizeof p->file) continue;  // a name the object cannot hold
    if (wild_match(pat, n)) s->names.emplace_back(n);
  }
  closedir(d);
  std::sort(s->names.begin(), s->names.end());
  p->search = s;
  if (search_fill(p) != KVB_OK) {
    path_search_close(p);
    return KVB_FAIL;
  }
  return KVB_OK;
}

int path_find_next(PATH_OBJ* p) {
  if (!path_valid(p) || !p->search) return KVB_FAIL;
  return search_fill(p);
}

void path_find_close(PATH_OBJ* p) {
  if (path_valid(p)) path_search_close(p);
}

int32_t path_attrib(PATH_OBJ* p) {
  char* text = path_text(p, nullptr, 0);
  if (!text) return -1;
  struct stat st;
  int rc = stat(text, &st);
  std::free(text);
  if (rc != 0) return -1;
  take_stat(p, st);
  if (S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode) || p->file[0] == '.') return 0;
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) return 1;
  return 3;
}

int path_mkdirs(PATH_OBJ* p) {
  if (!path_valid(p)) return KVB_FAIL;
  std::string d = dir_text(p);
  if (d == ".") return KVB_OK;
  size_t start;
  bool unc = p->node[0] != '\0';
  if (unc) {
    // "//node/share/dir": the server itself is not created, and its shares may not be creatable.
    start = d.find('/', 2);
    if (start == std::string::npos || start + 1 >= d.size()) return KVB_FAIL;
    start++;
  } else {
    start = d[0] == '/' ? 1 : 0;
  }
  for (size_t i = d.find('/', start); i != std::string::npos; i = d.find('/', i + 1)) {
    std::string prefix = d.substr(0, i);
    if (!make_dir(prefix) && !unc) return KVB_FAIL;
  }
  return make_dir(d) ? KVB_OK : KVB_FAIL;
}

int path_delete(PATH_OBJ* p) {
  char* text = path_text(p, nullptr, 0);
  if (!text) return KVB_FAIL;
  int rc = unlink(text);
  std::free(text);
  return rc == 0 ? KVB_OK : KVB_FAIL;
}

PATH_OBJ* path_search(const char* list, const char* name) {
  char env[513];
  std::string l;
  if (list) {
    l = list;
  } else if (util_task_env("KVPATH", env, sizeof env)) {
    l = env;
  }
  if (l.size() > 512) return nullptr;  // never search a cut list
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();

  PATH_OBJ* rel = path_parse(nullptr, name);
  if (!rel) return nullptr;
  std::string rest = l;
  for (;;) {
    size_t cut = rest.find(',');
    if (cut == std::string::npos) cut = rest.find(';');
    std::string entry = rest.substr(0, cut);
    // Each entry is parsed afresh, so that a node or drive of one entry never leaks into the next.
    PATH_OBJ* dir = entry.empty() ? path_cwd(nullptr) : path_parse_dir(nullptr, entry.c_str());
    if (dir && path_join(dir, rel) == KVB_OK && path_attrib(dir) != -1) {
      path_free(rel);
      return dir;
    }
    path_free(dir);
    if (cut == std::string::npos) break;
    rest = rest.substr(cut + 1);
  }
  path_free(rel);
  return nullptr;
}
