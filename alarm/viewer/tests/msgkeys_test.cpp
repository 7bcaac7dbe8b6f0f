// Every message key the alarm programs post to operators (status texts, error texts and the texts
// put into their arguments) has a text in the programs' message files: a key without one shows
// the operator the bare key and drops its arguments. The keys are read from the programs' sources
// as they are written there.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvtestkit.h"

namespace msgkeys_test {

namespace {

// The keys of message files ("KEY  "text"" lines; '*' starts a comment).
std::set<std::string> keys_of(const std::vector<std::string> &files) {
  std::set<std::string> out;
  const std::regex line(R"(^([A-Za-z_0-9]+)\s+")");
  for (const std::string &f : files) {
    std::istringstream in(kvkit::slurp(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/" + f));
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
      if (std::regex_search(l, m, line)) out.insert(m[1]);
  }
  return out;
}

struct PROGRAM {
  const char *name;
  std::vector<std::string> dirs;    // source directories below the tree
  std::vector<std::string> posts;   // calls whose string literal is a posted key
  std::vector<std::string> files;   // the message files the program loads
  std::set<std::string> own;        // keys whose own text is meant (the task's name)
};

TEST(MessageKeys, EveryPostedKeyOfTheAlarmProgramsHasAText) {
  const PROGRAM programs[] = {
      {"Alertpane",
       {"alarm/viewer"},
       {R"(task_report\(t, ")", R"(msg_get\(")", R"((write_int|write_report|write_texts|clear_chng)\([^;]*, ")"},
       {"alertpane.txt", "al_fmt.txt"},
       {"ALERTPANE", "D_AVIEW"}},
      {"Diagpost", {"alarm/diag", "alarm/task"}, {R"(ReportStatus\([0-9], ")", R"(msg_get\(")"}, {"diagpost.txt"}, {}},
      {"Alerthub", {"alarm/task"}, {R"(msg_get\(")"}, {"al_srv.txt"}, {}},
  };
  for (const PROGRAM &p : programs) {
    SCOPED_TRACE(p.name);
    std::set<std::string> have = keys_of(p.files), posted;
    for (const std::string &d : p.dirs)
      for (const auto &e : std::filesystem::directory_iterator(std::string(KV_SOURCE_DIR) + "/" + d)) {
        if (e.path().extension() != ".cpp") continue;
        std::string src = kvkit::slurp(e.path().string());
        for (const std::string &call : p.posts) {
          const std::regex re(call + R"re(([A-Za-z_0-9]+)")re");
          for (std::sregex_iterator it(src.begin(), src.end(), re), end; it != end; ++it)
            posted.insert((*it)[it->size() - 1]);
        }
      }
    EXPECT_FALSE(posted.empty());
    for (const std::string &k : posted)
      EXPECT_TRUE(p.own.count(k) || have.count(k)) << k << " has no text in its message files";
  }
}

}  // namespace

}  // namespace msgkeys_test
