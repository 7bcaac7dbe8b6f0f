// The debugger output: texts appended whole to $KVDEBUGOUT from several threads, and standard
// error when the value is unset or names nothing that can be opened.
#include "kvdbgout.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvtestkit.h"

namespace kvdbgout_test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a child process writes to standard error while it passes `text` to the debugger output
// with KVDEBUGOUT set to `target` ("" unsets it).
std::string stderr_of(const std::string& target, const std::string& text) {
  int p[2];
  if (pipe(p) != 0) return "#pipe";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    close(p[0]);
    close(p[1]);
    if (target.empty()) unsetenv("KVDEBUGOUT");
    else setenv("KVDEBUGOUT", target.c_str(), 1);
    OutputDebugStringA(text.c_str());
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char b[256];
  ssize_t n;
  while ((n = read(p[0], b, sizeof b)) > 0) out.append(b, size_t(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return out;
}

}  // namespace

TEST(DebugOutput, TextsFromThreadsArriveWholeInTheFile) {
  kvkit::TempDir dir("kvdbg");
  std::string file = dir.path + "/debug.out";
  setenv("KVDEBUGOUT", file.c_str(), 1);
  OutputDebugString("first\n");
  std::vector<std::thread> th;
  for (int t = 0; t < 4; t++)
    th.emplace_back([t] {
      for (int i = 0; i < 200; i++) {
        std::string l = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
        OutputDebugString(l.c_str());
      }
    });
  for (auto& x : th) x.join();
  OutputDebugString(nullptr);
  OutputDebugString("");
  unsetenv("KVDEBUGOUT");
  std::istringstream in(slurp(file));
  std::set<std::string> seen;
  std::string l;
  ASSERT_TRUE(std::getline(in, l));
  EXPECT_EQ(l, "first");
  while (std::getline(in, l)) {
    EXPECT_EQ(l.size(), l.find(" x") + 101) << l;
    seen.insert(l.substr(0, l.find(" x")));
  }
  EXPECT_EQ(seen.size(), 800u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
}

TEST(DebugOutput, StandardErrorWithoutAUsableFile) {
  kvkit::TempDir dir("kvdbg");
  EXPECT_EQ(stderr_of("", "no file\n"), "no file\n");
  EXPECT_EQ(stderr_of(dir.path, "a directory\n"), "a directory\n");
  EXPECT_EQ(stderr_of(dir.path + "/missing/x.out", "no directory\n"), "no directory\n");
  EXPECT_EQ(stderr_of(dir.path + "/ok.out", "to the file\n"), "");
  EXPECT_EQ(slurp(dir.path + "/ok.out"), "to the file\n");
}

}  // namespace kvdbgout_test
