// sym_files.h: the file services of the symbol readers: Windows text input (CR LF read as one
// line feed), names matched without regard to case, directory listings in byte order, extension
// replacement and the line count of a file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Characters of a symbol file as Windows text mode gives them: CR LF comes as '\n'.
class SymTextIn {
 public:
  explicit SymTextIn(FILE* f) : f_(f) {}
  int get() {
    int c = std::getc(f_);
    if (c != '\r') return c;
    int n = std::getc(f_);
    if (n == '\n') return '\n';
    if (n != EOF) std::ungetc(n, f_);
    return c;
  }

 private:
  FILE* f_;
};

struct SYM_DIRENT {
  std::string name;
  bool is_dir;
};
// The entries of a directory ("." and ".." left out) in byte order of their names; empty when it
// cannot be read.
std::vector<SYM_DIRENT> sym_list_dir(const std::string& dir);
// The path with its file name replaced by the directory's entry of the same name in another
// case, when the name as written does not exist and such an entry does.
std::string sym_case_path(const std::string& path);
// 1 when the path (matched without regard to case) names a regular file.
bool sym_file_exists(const std::string& path);
// The path with the extension of its file name (from the last dot) replaced by `ext` (".LOG"),
// or `ext` appended when the name has none.
std::string sym_swap_ext(const std::string& path, const char* ext);
// Lines of the file as reads of at most 254 characters: the count, or -1 when it cannot be
// opened. CR LF counts as one line end.
long sym_count_reads(const char* path);
// Letter case of 8-bit text, ASCII letters only (the readers' keys and patterns).
char sym_upper(char c);
std::string sym_upper(const std::string& s);
void sym_upper_in_place(char* s);
