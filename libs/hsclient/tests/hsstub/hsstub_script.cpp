// hsstub_script.cpp: reading the stand-in's script: one rule per line, words separated by blanks,
// double quotes around words with blanks, '#' to the end of the line a comment.
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

#include "hsstub.h"

namespace hsstub {

namespace {

// Matched exactly, in lower case, while function names are upper-cased before their lookup. Quotes
// are gone by then, so a quoted "drop" still starts an action.
const std::set<std::string> ACTIONS = {"reply", "hold", "release", "drop", "stale", "noise",
                                       "sleep", "push", "stall", "exit"};
const std::set<std::string> FUNCTIONS = {"*",    "OPEN", "CLOS", "COMM", "ROLL", "DESC", "DSQL", "UNIQ",
                                         "IMMD", "CLST", "PREP", "EXEC", "FTCH", "NXID", "RDID", "SUID",
                                         "SHUT", "ESMP", "FSMP", "MAXR", "SCHM", "OPER", "FLTR"};

// The words of a line; false for an unterminated quote.
bool split(const std::string& line, std::vector<std::string>* words) {
  std::string w;
  // in_word is kept apart from w so that "" yields an empty word instead of nothing.
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quoted) {
      if (c == '"') quoted = false;
      else if (c == '\\' && i + 1 < line.size()) w += line[++i];
      else w += c;
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      // A quote may open in mid-word: sql="SELECT *" becomes the single word sql=SELECT *.
      quoted = in_word = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words->push_back(w);
      w.clear();
      in_word = false;
      continue;
    }
    w += c;
    in_word = true;
  }
  if (quoted) return false;
  if (in_word) words->push_back(w);
  return true;
}

}  // namespace

bool number(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 takes the radix from the prefix: 0x10 is 16, and 010 is 8.
  long n = std::strtol(s.c_str(), &end, 0);
  // Trailing text such as 12x is refused, and *v keeps its old value.
  if (!end || *end) return false;
  *v = n;
  return true;
}

bool glob(const char* p, const char* t) {
  if (!*p) return !*t;
  if (*p == '*') {
    // Tries the rest of the pattern at each position, the end included, so '*' also matches
    // nothing. For a*c on abc, the rest "c" fails at "bc" and matches at "c".
    for (const char* s = t;; s++) {
      if (glob(p + 1, s)) return true;
      if (!*s) return false;
    }
  }
  if (!*t) return false;
  if (*p != '?' && std::tolower(static_cast<unsigned char>(*p)) != std::tolower(static_cast<unsigned char>(*t)))
    return false;
  return glob(p + 1, t + 1);
}

// Rules are appended as their lines pass, so after a failure *rules still holds those from the
// earlier lines.
bool parse_script(const std::string& text, std::vector<Rule>* rules, std::string* err) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& m) {
    *err = "line " + std::to_string(n) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so messages and Rule::line give the position in the text.
    n++;
    std::vector<std::string> words;
    if (!split(line, &words)) return fail("a quote is not closed");
    if (words.empty()) continue;
    Rule r;
    r.line = n;
    r.fnc = words[0];
    for (char& c : r.fnc) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!FUNCTIONS.count(r.fnc)) return fail("no function " + words[0]);
    size_t i = 1;
    // Conditions, up to the first action.
    for (; i < words.size() && !ACTIONS.count(words[i]); i++) {
      // Splits at the first '=', so a value may contain more of them.
      size_t eq = words[i].find('=');
      if (eq == std::string::npos) return fail("no action " + words[i]);
      std::string k = words[i].substr(0, eq), v = words[i].substr(eq + 1);
      long num = 0;
      if (k == "alias") r.alias = v;
      else if (k == "sql") r.sql = v;
      else if (k == "count" && number(v, &num) && num >= 0) r.count = int(num);
      else if (k == "skip" && number(v, &num) && num >= 0) r.skip = int(num);
      else return fail("bad condition " + words[i]);
    }
    if (i == words.size()) return fail("a rule without action");
    for (; i < words.size(); i++) {
      if (ACTIONS.count(words[i])) {
        r.actions.push_back(Action{words[i], {}, {}});
        continue;
      }
      size_t eq = words[i].find('=');
      // back() has an element here, because the conditions loop stopped at an action word. A
      // repeated key keeps its last value.
      if (eq == std::string::npos) r.actions.back().args.push_back(words[i]);
      else r.actions.back().opts[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    // Checked only now, when each action has all its words. The size test must come before args[0]
    // is read.
    for (const Action& a : r.actions) {
      long v;
      bool needs_number = a.name == "noise" || a.name == "sleep" || a.name == "push";
      if (needs_number && (a.args.size() != 1 || !number(a.args[0], &v) || v < 0))
        return fail(a.name + " takes one number");
      if ((a.name == "reply" || a.name == "stale") && a.args.size() > 1) return fail(a.name + " takes at most one result");
      // Unlike the counts above, a result may be negative or left out.
      if ((a.name == "reply" || a.name == "stale") && a.args.size() == 1 && !number(a.args[0], &v))
        return fail("bad result " + a.args[0]);
    }
    rules->push_back(r);
  }
  return true;
}

}  // namespace hsstub
