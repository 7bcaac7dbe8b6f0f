// The demo's run scripts as the tests run them: a script as a process group of its own (a
// terminal's Ctrl-C reaches every process of it), its output collected while it runs; the rows the
// run script prints, the processes of an application and what must be gone after a run.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "demo_road.h"
#include "kvtestkit.h"
#include "simplant.h"

namespace demo {
const std::string kScript = std::string(KV_SOURCE_DIR) + "/examples/run-demo.sh";
const std::string kBuild = std::string(KV_BIN_DIR) + "/..";

// A run script as a process group of its own, its output (standard output and error) collected.
class Demo {
 public:
  // run-demo.sh on the database `db` for `seconds`, application `name`, Kvapp directory `dir`, every
  // logged row printed; more environment may be given (a value "" unsets it).
  Demo(const std::string& db, int seconds, const std::string& name, const std::string& dir,
       const std::map<std::string, std::string>& more = {})
      : Demo(kScript, {kBuild, db}, with(more, {{"DEMO_SECONDS", std::to_string(seconds)}, {"DEMO_PERIOD_MS", "40"},
                                                {"DEMO_NAME", name}, {"DEMO_DIR", dir},
                                                {"DEMO_ROWS", "all"}}))
  {
  }
  // Any script of bash with its arguments and environment.
  Demo(const std::string& script, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
  {
    int out[2];
    if (pipe(out) < 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      for (const auto& [k, v] : env) {
        if (v.empty())
          unsetenv(k.c_str());
        else
          setenv(k.c_str(), v.c_str(), 1);
      }
      std::vector<char*> argv = {const_cast<char*>("bash"), const_cast<char*>(script.c_str())};
      for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv("/bin/bash", argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(out[1]);
    from_ = out[0];
  }
  ~Demo()
  {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0)
      close(from_);
  }

  // Reads output until pred(output) holds (true) or ms have passed.
  template <class P>
  bool wait_for(P pred, int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (pred(out_))
        return true;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !read_some(left))
        return pred(out_);
    }
  }

  // The exit code after the script has ended (within ms), or -1.
  int wait_exit(int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (read_some(int(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()))))
      if (Clock::now() > end)
        break;
    int st = 0;
    for (;;) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (Clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ctrl-C as a terminal sends it: to every process of the foreground group.
  void interrupt() { ::kill(-pid_, SIGINT); }

  const std::string& output() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  static std::map<std::string, std::string> with(std::map<std::string, std::string> more,
                                                 const std::map<std::string, std::string>& base)
  {
    more.insert(base.begin(), base.end());  // what the caller gave wins
    return more;
  }
  bool read_some(int ms)
  {
    if (from_ < 0)
      return false;
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
      return true;
    char b[4096];
    ssize_t n = read(from_, b, sizeof b);
    if (n <= 0) {
      close(from_);
      from_ = -1;
      return false;
    }
    out_.append(b, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int from_ = -1;
  std::string out_;
};

// The number written right after the last occurrence of `label` (blanks skipped), or -1.
inline long number_after(const std::string& text, const std::string& label)
{
  size_t at = text.rfind(label);
  if (at == std::string::npos)
    return -1;
  at += label.size();
  while (at < text.size() && text[at] == ' ')
    at++;
  if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
    return -1;
  return std::atol(text.c_str() + at);
}

// "YYYY-MM-DD HH:MM:SS"
inline bool is_date_time(const std::string& t)
{
  static const char form[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof form - 1)
    return false;
  for (size_t i = 0; i < t.size(); i++)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i])
      return false;
  return true;
}

inline std::string trim(const std::string& s)
{
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// One row of a printed table "SAMPLENO | LOGTIME | TANKLEVEL | TEMPERATURE | PUMP"; false when the
// line does not have those five cells.
inline bool table_row(const std::string& line, Row* r)
{
  std::vector<std::string> cells;
  std::stringstream ss(line);
  for (std::string c; std::getline(ss, c, '|');)
    cells.push_back(trim(c));
  if (cells.size() != 5)
    return false;
  *r = {std::atol(cells[0].c_str()), cells[1], std::atof(cells[2].c_str()), std::atof(cells[3].c_str()),
        std::atoi(cells[4].c_str())};
  return true;
}

// The rows of the table the script prints after "The logged rows".
inline std::vector<Row> printed_rows(const std::string& out)
{
  std::vector<Row> rows;
  size_t at = out.find("The logged rows");
  if (at == std::string::npos)
    return rows;
  std::istringstream in(out.substr(at));
  std::string line;
  std::getline(in, line);  // the title
  std::getline(in, line);  // the column names
  std::getline(in, line);  // the rule
  Row r;
  while (std::getline(in, line) && line.find('|') != std::string::npos && table_row(line, &r))
    rows.push_back(r);
  return rows;
}

// Rows 1..last in order, each with the values the plant had at that sample.
inline void expect_complete(const std::vector<Row>& rows, long last, const std::string& where)
{
  SCOPED_TRACE(where);
  ASSERT_EQ(long(rows.size()), last) << "rows 1.." << last << " expected";
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& r = rows[i];
    ASSERT_EQ(r.sample, long(i + 1)) << "a sample is missing or doubled";
    SIM_PLANT want = sim_plant_at(uint32_t(r.sample));
    EXPECT_NEAR(r.level, want.level, 1e-9) << "sample " << r.sample;
    EXPECT_NEAR(r.temp, want.temp, 1e-9) << "sample " << r.sample;
    EXPECT_EQ(r.pump, want.pump) << "sample " << r.sample;
    EXPECT_TRUE(is_date_time(r.time)) << "sample " << r.sample << ": " << r.time;
  }
}

// After a Ctrl-C: the rows 1..last of the database are complete and hold every row committed
// before it (`before`).
inline void expect_kept(const std::vector<Row>& before, const std::vector<Row>& after, long last)
{
  expect_complete(after, last, "after Ctrl-C");
  std::set<long> kept;
  for (const Row& r : after)
    kept.insert(r.sample);
  for (const Row& r : before)
    EXPECT_TRUE(kept.count(r.sample)) << "committed row " << r.sample << " is lost";
}

// Processes whose environment holds the entry `entry` ("NAME=value").
inline std::vector<int> processes_with(const std::string& entry)
{
  std::vector<int> found;
  DIR* d = opendir("/proc");
  if (!d)
    return found;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0)
      continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::stringstream ss(env);
    for (std::string v; std::getline(ss, v, '\0');)
      if (v == entry)
        found.push_back(pid);
  }
  closedir(d);
  return found;
}

// Processes whose environment names the application (every task the script started has it).
inline std::vector<int> processes_of(const std::string& app)
{
  return processes_with("KVNAME=" + app);
}

// The sanitizer reports in a process's output, but for leaks allocated by a library that was unloaded
// before the check (no frame past the allocator has a function: our code always has its symbols):
// unixODBC's configuration library keeps a cache of the ini values it read and is unloaded with the
// driver, in the server's run as in any program of this machine that uses ODBC.
inline std::string sanitizer_faults(const std::string& text)
{
  std::string faults;
  std::istringstream in(text);
  std::string line, block;
  bool in_leaks = false, foreign = true;
  auto end_block = [&] {
    if (!block.empty() && !foreign)
      faults += block;
    block.clear();
    foreign = true;
  };
  while (std::getline(in, line)) {
    if (line.find("runtime error") != std::string::npos || line.find("ERROR: AddressSanitizer") != std::string::npos)
      faults += line + "\n";
    if (line.find("ERROR: LeakSanitizer") != std::string::npos) {
      in_leaks = true;
      continue;
    }
    if (!in_leaks)
      continue;
    if (line.find("leak of") != std::string::npos) {
      end_block();
      block = line + "\n";
    } else if (line.find("SUMMARY:") != std::string::npos) {
      end_block();
      in_leaks = false;
    } else if (!block.empty() && line.find("    #") == 0) {
      block += line + "\n";
      if (line.find("    #0 ") != 0 && line.find(" in ") != std::string::npos)
        foreign = false;  // a frame of code with symbols: ours
    }
  }
  end_block();
  return faults;
}

// Nothing of the application is left once the script has ended, and no task or peer reported a
// fault of its own (sanitizer builds write their reports into the outputs under run/).
inline void expect_nothing_left(const std::string& app, const std::string& out, const std::string& kvapp)
{
  // Every output of the run: the tasks and the peers of every road.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kvapp + "/run", ec)) {
    if (e.path().extension() != ".out")
      continue;
    std::ifstream f(e.path());
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(sanitizer_faults(text), "") << e.path().filename().string() << ": " << text;
  }
  int slot = int(number_after(out, "kernel slot "));
  EXPECT_GE(slot, 0) << out;
  EXPECT_TRUE(kvkit::app_gone(app, slot)) << "shared memory of " << app << " is left";
  EXPECT_TRUE(processes_of(app).empty()) << "a process of " << app << " is left";
  EXPECT_NE(out.find("left behind: no task process, no shared memory of " + app), std::string::npos) << out;
}

inline long last_sample(const std::string& out)
{
  return number_after(out, "the plant stopped after sample ");
}

}  // namespace demo
