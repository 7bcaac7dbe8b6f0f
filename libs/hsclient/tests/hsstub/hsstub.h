// hsstub.h: the script of the historian stand-in: rules that say how requests are answered.
// The format is described in README.md beside this file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace hsstub {

struct Action {
  std::string name;                          // reply, hold, release, drop, stale, noise, sleep, push, stall, exit
  std::vector<std::string> args;             // plain words after the action
  std::map<std::string, std::string> opts;   // key=value words after the action
  bool has(const std::string& k) const { return opts.count(k) != 0; }
  std::string opt(const std::string& k, const std::string& def = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? def : it->second;
  }
};

struct Rule {
  int line = 0;
  std::string fnc;        // function name without FNC_HS_ (OPEN, EXEC, ...) or "*"
  std::string alias;      // glob on the session's alias, "" for any
  std::string sql;        // glob on the SQL text of the request or its statement, "" for any
  int count = -1;         // times the rule is used; -1 without end
  int skip = 0;           // matching requests let through before the rule is used
  int seen = 0;           // matching requests so far
  int used = 0;
  std::vector<Action> actions;
};

// Parses a script; false with "line N: message" in err.
bool parse_script(const std::string& text, std::vector<Rule>* rules, std::string* err);

// Glob match without regard to case: '*' any run of characters, '?' one character.
bool glob(const char* pattern, const char* text);

// A number in decimal or 0x hex; false when the text is not one.
bool number(const std::string& s, long* v);

}  // namespace hsstub
