// ctgen: the text form of a CT file (described in README.md), read into a CtFile.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ctgen.h"
#include "ctgen_internal.h"

namespace ctgen {

namespace {

// Removes a comment: '#' at the start of a word, outside a quoted text.
std::string strip_comment(const std::string& line) {
  bool quote = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quote) {
      // Skips the escaped character, so \" does not close the text and a later # still counts as
      // quoted.
      if (c == '\\') i++;
      else if (c == '"') quote = false;
    } else if (c == '"') {
      quote = true;
    } else if (c == '#' && (i == 0 || std::isspace((unsigned char)line[i - 1]))) {
      return line.substr(0, i);
    }
  }
  return line;
}

uint64_t number(const std::string& w, uint64_t max, const char* what) {
  const char* s = w.c_str();
  char* end = nullptr;
  errno = 0;
  // strtoull takes a sign and would turn -1 into the largest value, so signs are refused here.
  if (w.empty() || w[0] == '-' || w[0] == '+') throw Error(std::string("bad ") + what + " '" + w + "'");
  // Base 0 reads 0x10 as 16 and also a leading zero as octal, so 010 is 8. errno is cleared
  // beforehand because strtoull sets it on overflow but doesn't reset it on success.
  unsigned long long v = std::strtoull(s, &end, 0);
  if (*end || errno == ERANGE) throw Error(std::string("bad ") + what + " '" + w + "'");
  if (v > max) throw Error(std::string(what) + " " + w + " is too large");
  return v;
}

// The line of a directive that holds a word: the first of lines (numbered from first) that has it.
int line_of(const std::vector<std::string>& lines, int first, const std::string& word) {
  for (size_t i = 0; i < lines.size(); i++)
    if (lines[i].find(word) != std::string::npos) return first + int(i);
  // A word that isn't found in any single line falls back to the start of the directive.
  return first;
}

}  // namespace

// Reads one directive at a time and hands its text to the CtFile or to the open Table. Errors
// thrown on the way are caught here and rethrown with source and line in front, so the methods
// called need not know where they are.
CtFile parse(std::string_view text, std::string_view source, const TagNames* names) {
  CtFile file;
  // Doubles as the parser's state: null means file keywords are expected, non-null means table
  // keywords. A second table can't start while one is open, so the pointer is dropped before
  // file.table() is called again.
  Table* table = nullptr;
  bool have_version = false;
  std::istringstream in{std::string(text)};
  std::string raw;
  int lineno = 0;
  while (std::getline(in, raw)) {
    int first_line = ++lineno;
    // The comment goes before the backslash is looked for: a backslash followed by a comment still
    // joins the next line, while one inside a comment does not.
    std::string line = trim(strip_comment(raw));
    std::vector<std::string> lines = {line};  // the directive's lines, for the line of a fault
    // A trailing backslash joins the next line.
    while (!line.empty() && line.back() == '\\' && std::getline(in, raw)) {
      ++lineno;
      lines.push_back(strip_comment(raw));
      line.pop_back();
      // The added space keeps the last word of one line and the first of the next apart.
      line += " " + trim(strip_comment(raw));
      // Trimming again lets a lone backslash followed by a blank line become empty, which ends the
      // loop and is skipped below.
      line = trim(line);
    }
    if (line.empty()) continue;
    try {
      size_t sp = 0;
      while (sp < line.size() && !std::isspace((unsigned char)line[sp])) sp++;
      std::string key = line.substr(0, sp);
      std::string rest = trim(line.substr(sp));
      std::vector<std::string> args = words(rest);
      auto want = [&](size_t n, const char* form) {
        if (args.size() != n) throw Error(std::string("expected: ") + form);
      };
      if (!table) {
        if (key == "version") {
          want(1, "version <number>");
          if (have_version) throw Error("version given twice");
          file.version(uint16_t(number(args[0], 0xFFFF, "version")));
          have_version = true;
        } else if (key == "magic") {
          // In the quoted form the first character becomes the low byte: "XY" gives 0x5958, which
          // is stored as X, Y.
          want(1, "magic <number> | magic \"XY\"");
          if (args[0].size() == 4 && args[0].front() == '"' && args[0].back() == '"')
            file.magic(uint16_t(uint8_t(args[0][1]) | uint8_t(args[0][2]) << 8));
          else
            file.magic(uint16_t(number(args[0], 0xFFFF, "magic")));
        } else if (key == "truncate") {
          want(1, "truncate <bytes>");
          file.truncate(size_t(number(args[0], SIZE_MAX, "length")));
        } else if (key == "table") {
          want(2, "table <id> <name>");
          std::string name = args[1];
          if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            // A quoted name goes through word_value, so it is read like a quoted value; a bare
            // name is taken as written.
            Value v = word_value(name);
            name = v.text();
          }
          table = &file.table(uint16_t(number(args[0], 0xFFFF, "table id")), name);
        } else if (key == "end") {
          throw Error("'end' without a table");
        } else {
          throw Error("unknown keyword '" + key + "' (version, magic, truncate, table)");
        }
      } else {
        if (key == "header") {
          table->header(rest, names);
        } else if (key == "fields") {
          table->fields(rest);
        } else if (key == "row") {
          table->row_text(rest, names);
        } else if (key == "end") {
          if (!args.empty()) throw Error("nothing may follow 'end'");
          table = nullptr;
        } else if (key == "table") {
          throw Error("table '" + table->name() + "' is not closed with 'end'");
        } else {
          throw Error("unknown keyword '" + key + "' in a table (header, fields, row, end)");
        }
      }
    } catch (const TagError& e) {
      throw Error(std::string(source) + ":" + std::to_string(line_of(lines, first_line, e.word())) + ": " + e.what());
    } catch (const Error& e) {
      throw Error(std::string(source) + ":" + std::to_string(first_line) + ": " + e.what());
    }
  }
  if (table)
    throw Error(std::string(source) + ":" + std::to_string(lineno) + ": table '" + table->name() +
                "' is not closed with 'end'");
  return file;
}

CtFile parse_file(const std::string& path, const TagNames* names) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error("cannot read " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  // TagNames::load() relies on this early return: with names given, no kernel table is searched
  // for.
  if (names) return parse(ss.str(), path, names);
  std::string kernel = find_kernel(path);
  // A missing kernel table is not an error yet; the reason is kept and thrown when a tag is looked
  // up.
  const TagNames found = kernel.empty() ? TagNames::none("no kernel table for " + path +
                                                         " (kernel.txt beside it, or ct/kernel.txt of its Kvapp)")
                                        : TagNames::file(kernel);
  return parse(ss.str(), path, &found);
}

}  // namespace ctgen
