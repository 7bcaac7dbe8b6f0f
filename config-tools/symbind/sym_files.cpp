// sym_files.cpp: file services of the symbol readers (sym_files.h).
#include "sym_files.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

// A directory that cannot be opened gives an empty list, not an error. An entry whose stat fails
// stays in the list, marked as not a directory.
std::vector<SYM_DIRENT> sym_list_dir(const std::string& dir) {
  std::vector<SYM_DIRENT> out;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + e->d_name;
    bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({e->d_name, is_dir});
  }
  closedir(d);
  // std::string compares as unsigned bytes.
  std::sort(out.begin(), out.end(), [](const SYM_DIRENT& a, const SYM_DIRENT& b) { return a.name < b.name; });
  return out;
}

std::string sym_case_path(const std::string& path) {
  struct stat st;
  // A path that exists as written wins over an entry in another case. Only the last component is
  // matched below; the directory part has to be spelled as it is on disk.
  if (stat(path.c_str(), &st) == 0) return path;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return path;
  // The listing is in byte order, so of "A.TXT" and "a.txt" the upper-case entry is taken when
  // neither is the exact name.
  for (const SYM_DIRENT& e : sym_list_dir(dir)) {
    if (strcasecmp(e.name.c_str(), name.c_str()) == 0)
      return slash == std::string::npos ? e.name : dir + "/" + e.name;
  }
  return path;
}

bool sym_file_exists(const std::string& path) {
  struct stat st;
  return stat(sym_case_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string sym_swap_ext(const std::string& path, const char* ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/file" with ".LOG" becomes
  // "a.b/file.LOG".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

long sym_count_reads(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  SymTextIn in(f);
  long reads = 0;
  int taken = 0;  // characters of the read in progress
  for (int c; (c = in.get()) != EOF;) {
    taken++;
    // A read ends at a line feed or at 254 characters: 300 characters without a line feed count as
    // two reads, 254 and 46.
    if (c == '\n' || taken == 254) {
      reads++;
      taken = 0;
    }
  }
  // A last line without a line end still counts.
  if (taken) reads++;
  std::fclose(f);
  return reads;
}

char sym_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string sym_upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = sym_upper(c);
  return u;
}

void sym_upper_in_place(char* s) {
  for (; s && *s; s++) *s = sym_upper(*s);
}
