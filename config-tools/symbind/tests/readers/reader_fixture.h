// reader_fixture.h: what the symbol-reader tests share: a temporary symbol directory, KVHOME on
// the installation's kvhome (Symbind's string table), a read of a text through the WERN reader
// with its records and error file, and the expected form of an error-file entry.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kvtestenv.h"
#include "kvtestkit.h"
#include "sym_fixture.h"
#include "sym_files.h"
#include "sym_lookup.h"
#include "sym_reader.h"
#include "wern_reader.h"

namespace rdtest {

using kvkit::slurp;

inline void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Symbind's string table is the installation's: KVHOME on the source tree's kvhome.
inline void use_kvhome() { setenv("KVHOME", KV_SOURCE_DIR "/kvhome", 1); }
// Message `id` of the string table.
inline std::string msg(int id) {
  use_kvhome();
  return sym_res_string(id);
}

// A symbol directory in a temporary directory.
struct SymDir {
  kvkit::TempDir dir{"symr"};
  SymDir() { use_kvhome(); }
  std::string file(const std::string& name) const { return dir.path + "/" + name; }
  void put(const std::string& name, const std::string& text = "x\n") const { spit(file(name), text); }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

// One expected error-file entry.
inline std::string entry(int line_no, const std::string& line, const std::string& message) {
  return "Line " + std::to_string(line_no) + " : " + line.substr(0, 60) + "\n : " + message + "\n";
}

// The outcome of one read of a text.
struct Read {
  int rc = -1;
  std::vector<SYMBOL_REC> records;
  std::string errors;       // the error file
  bool scratch_left = true;  // the ".LOG2" file still exists
  int flags = 0;
};

inline Read wern_read(const SymDir& d, const std::string& text, const std::string& name = "ST1.txt") {
  Read out;
  d.put(name, text);
  WernReader r(d.dir.path.c_str(), nullptr);
  std::vector<SYMBOL_REC> array(SYM_MAX_SYMBOLS);
  std::string path = d.file(name);
  out.rc = r.read(path.c_str(), array.data());
  out.flags = r.result_flags;
  out.records.assign(array.begin(), array.begin() + r.symbol_count);
  out.errors = slurp(sym_swap_ext(path, ".LOG"));
  out.scratch_left = std::filesystem::exists(sym_swap_ext(path, ".LOG2"));
  return out;
}

// One read of a damaged symbol file through the road of sym_load, with what every reader must keep:
// a bounded time and a count within the array. The caller checks the records, then sym_reset.
inline int read_damaged(int type, const SymDir& d, STATION_CONTEXT& ctx) {
  std::strcpy(ctx.symbol_filter, "ALL");
  std::strcpy(ctx.station, "ST1");
  ctx.reader = sym_reader_create(type, d.dir.path.c_str(), nullptr);
  auto t0 = std::chrono::steady_clock::now();
  int rc = sym_count_displayed(&ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_GE(ctx.reader->symbol_count, 0);
  EXPECT_LE(ctx.reader->symbol_count, SYM_MAX_SYMBOLS);
  return rc;
}

// Every text of a stored record ends inside its field.
inline ::testing::AssertionResult texts_terminated(const SYMBOL_REC& s) {
  if (strnlen(s.address, sizeof s.address) < sizeof s.address && strnlen(s.name, sizeof s.name) < sizeof s.name &&
      strnlen(s.comment, sizeof s.comment) < sizeof s.comment)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a text runs to the end of its field";
}

// The line the declaration parser writes to the error file, at the line counter n.
inline std::string parser_line(int n, const char* message = "Syntax error") {
  return std::to_string(n) + ": " + message + "\n";
}

// Checks the error file entry by entry (the parser's own lines among them); the first fault, or "".
inline std::string check_entries(const std::string& text, const std::set<std::string>& messages) {
  size_t at = 0;
  while (at < text.size()) {
    size_t digits_end = at;
    while (digits_end < text.size() && isdigit(static_cast<unsigned char>(text[digits_end]))) digits_end++;
    if (digits_end > at && text.compare(digits_end, 2, ": ") == 0) {
      size_t end = text.find('\n', digits_end);
      if (end == std::string::npos) return "unterminated parser line";
      std::string m = text.substr(digits_end + 2, end - digits_end - 2);
      if (m != "Syntax error" && m != "Parser stack overflow") return "unknown parser line " + m;
      at = end + 1;
      continue;
    }
    if (text.compare(at, 5, "Line ") != 0) return "no entry at " + std::to_string(at);
    size_t p = at + 5, digits = p;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) p++;
    if (p == digits || text.compare(p, 3, " : ") != 0) return "no line number at " + std::to_string(at);
    size_t nl = text.find('\n', p + 3);
    if (nl == std::string::npos || nl - (p + 3) > 60) return "line text over 60 at " + std::to_string(at);
    if (text.find('\0', p) < nl) return "NUL in a line text";
    if (text.compare(nl + 1, 3, " : ") != 0) return "no message at " + std::to_string(at);
    size_t end = text.find('\n', nl + 4);
    if (end == std::string::npos) return "unterminated message";
    if (!messages.count(text.substr(nl + 4, end - nl - 4))) return "unknown message " + text.substr(nl + 4, end - nl - 4);
    at = end + 1;
  }
  return "";
}

}  // namespace rdtest
