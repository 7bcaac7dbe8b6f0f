// Every message key the alarm programs post to operators (status texts, error texts and the texts
// put into their arguments) has a text in the programs' message files: a key without one shows
// the operator the bare key and drops its arguments. The keys are read from the programs' sources
// as they are written there.
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvtestkit.h"

namespace msgkeys_test {

namespace {

bool key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The keys of message files ("KEY  "text"" lines; '*' starts a comment).
std::set<std::string> keys_of(const std::vector<std::string> &files) {
  std::set<std::string> out;
  for (const std::string &f : files) {
    std::istringstream in(kvkit::slurp(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/" + f));
    for (std::string l; std::getline(in, l);) {
      size_t n = 0;
      while (n < l.size() && key_char(l[n])) n++;
      size_t q = l.find_first_not_of(" \t", n);
      if (n > 0 && q > n && q != std::string::npos && l[q] == '"') out.insert(l.substr(0, n));
    }
  }
  return out;
}

// The key of the string literal at `at` (just past its opening quote), or "".
std::string literal_key(const std::string &src, size_t at) {
  size_t n = at;
  while (n < src.size() && key_char(src[n])) n++;
  return n > at && n < src.size() && src[n] == '"' ? src.substr(at, n - at) : "";
}

// A call whose key is a string literal: at once after `head` (which ends with the quote), or
// (last) the last literal of the statement.
struct POST {
  std::string head;
  bool last = false;
};

void posted_keys(const std::string &src, const POST &p, std::set<std::string> *out) {
  for (size_t at = src.find(p.head); at != std::string::npos; at = src.find(p.head, at + 1)) {
    std::string key;
    if (!p.last) {
      key = literal_key(src, at + p.head.size());
    } else {
      size_t end = src.find(';', at);
      size_t q = src.rfind('"', end == std::string::npos ? src.size() - 1 : end);
      size_t open = q == std::string::npos || q <= at ? std::string::npos : src.rfind('"', q - 1);
      if (open != std::string::npos && open > at) key = literal_key(src, open + 1);
    }
    if (!key.empty()) out->insert(key);
  }
}

struct PROGRAM {
  const char *name;
  std::vector<std::string> dirs;   // source directories below the tree
  std::vector<POST> posts;         // calls whose string literal is a posted key
  std::vector<std::string> files;  // the message files the program loads
  std::set<std::string> own;       // keys whose own text is meant (the task's name)
};

TEST(MessageKeys, EveryPostedKeyOfTheAlarmProgramsHasAText) {
  std::vector<POST> status;
  for (int level = 0; level <= 9; level++) status.push_back({"ReportStatus(" + std::to_string(level) + ", \"", false});
  status.push_back({"msg_get(\"", false});
  const PROGRAM programs[] = {
      {"Alertpane",
       {"alarm/viewer"},
       {{"task_report(t, \"", false},
        {"msg_get(\"", false},
        {"write_int(", true},
        {"write_report(", true},
        {"write_texts(", true},
        {"clear_chng(", true}},
       {"alertpane.txt", "al_fmt.txt"},
       {"ALERTPANE", "D_AVIEW"}},
      {"Diagpost", {"alarm/diag", "alarm/task"}, status, {"diagpost.txt"}, {}},
      {"Alerthub", {"alarm/task"}, {{"msg_get(\"", false}}, {"al_srv.txt"}, {}},
  };
  for (const PROGRAM &p : programs) {
    SCOPED_TRACE(p.name);
    std::set<std::string> have = keys_of(p.files), posted;
    for (const std::string &d : p.dirs)
      for (const auto &e : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/" + d)) {
        if (e.path().extension() != ".cpp") continue;
        std::string src = kvkit::slurp(e.path().string());
        for (const POST &call : p.posts) posted_keys(src, call, &posted);
      }
    EXPECT_FALSE(posted.empty());
    for (const std::string &k : posted)
      EXPECT_TRUE(p.own.count(k) || have.count(k)) << k << " has no text in its message files";
  }
}

}  // namespace

}  // namespace msgkeys_test
