// The guide docs/first-kvapp.md as its tests read it: its marked blocks, the match of a block of
// expected output against what a command printed, and one bash shell in which the blocks run in
// order, as in the terminal of someone who follows the guide.
//
// A marked block is a fenced code block whose info string is "LANG KIND:NAME [again]": "sh
// step:NAME" a command block run as written, "sh site:NAME" one that works on the reader's own
// servers (the test does its own instead), "text expect:NAME" what the step NAME prints, "text
// mistake:NAME" what a program says after a mistake. "again" marks a step that is run again until
// its output shows its expected lines. In expected lines "..." stands for any text.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kvtestkit.h"

namespace guide {

const std::string kGuide = std::string(KV_SOURCE_DIR) + "/docs/first-kvapp.md";

struct Block {
  std::string kind;  // step, site, expect, mistake
  std::string name;
  bool again = false;
  std::string body;
  int line = 0;  // of its opening fence
};

// The marked blocks of a Markdown file, in order; unmarked blocks are left out.
inline std::vector<Block> read(const std::string& path = kGuide)
{
  std::vector<Block> out;
  std::ifstream f(path);
  std::string l;
  int n = 0;
  Block* open = nullptr;
  bool in_fence = false;
  while (std::getline(f, l)) {
    n++;
    if (l.rfind("```", 0) != 0) {
      if (open)
        open->body += l + "\n";
      continue;
    }
    if (in_fence) {
      in_fence = false;
      open = nullptr;
      continue;
    }
    in_fence = true;
    std::istringstream info(l.substr(3));
    std::string lang, tag, flag;
    info >> lang >> tag >> flag;
    size_t colon = tag.find(':');
    if (colon == std::string::npos)
      continue;
    out.push_back({tag.substr(0, colon), tag.substr(colon + 1), flag == "again", "", n});
    open = &out.back();
  }
  return out;
}

inline const Block* find(const std::vector<Block>& blocks, const std::string& kind, const std::string& name)
{
  for (const Block& b : blocks)
    if (b.kind == kind && b.name == name)
      return &b;
  return nullptr;
}

inline std::string rtrim(std::string s)
{
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.pop_back();
  return s;
}

// One line against a pattern line, in which "..." matches any text (also none).
inline bool line_matches(const std::string& line, const std::string& pattern)
{
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t dots = pattern.find("...", at);
    parts.push_back(pattern.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
    if (dots == std::string::npos)
      break;
    at = dots + 3;
  }
  if (parts.size() == 1)
    return line == parts[0];
  if (line.compare(0, parts.front().size(), parts.front()) != 0)
    return false;
  size_t pos = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); i++) {
    size_t f = line.find(parts[i], pos);
    if (f == std::string::npos)
      return false;
    pos = f + parts[i].size();
  }
  const std::string& last = parts.back();
  return line.size() >= pos + last.size() && line.compare(line.size() - last.size(), last.size(), last) == 0;
}

// Every line of the pattern matches a line of the text, in order (lines between are let be);
// trailing blanks count on neither side.
inline bool shows(const std::string& text, const std::string& pattern)
{
  std::vector<std::string> lines;
  std::istringstream t(text);
  for (std::string l; std::getline(t, l);)
    lines.push_back(rtrim(l));
  size_t at = 0;
  std::istringstream p(pattern);
  for (std::string want; std::getline(p, want);) {
    want = rtrim(want);
    if (want.empty())
      continue;
    while (at < lines.size() && !line_matches(lines[at], want))
      at++;
    if (at == lines.size())
      return false;
    at++;
  }
  return true;
}

// The names a block of shell assignments sets ("export A=1 B='x y'" sets A and B): the words,
// outside quotes and comments, that begin with a name and "=".
inline std::vector<std::string> assigned_names(const std::string& body)
{
  std::vector<std::string> names;
  char quote = 0;
  bool word_start = true, comment = false;
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\n') {
      comment = false;
      word_start = true;
      continue;
    }
    if (comment)
      continue;
    if (quote) {
      quote = c == quote ? 0 : quote;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      word_start = false;
    } else if (c == ' ' || c == '\t') {
      word_start = true;
    } else if (c == '#' && word_start) {
      comment = true;
    } else if (word_start) {
      word_start = false;
      size_t n = i;
      while (n < body.size() && (std::isalnum(static_cast<unsigned char>(body[n])) || body[n] == '_'))
        n++;
      if (n > i && n < body.size() && body[n] == '=')
        names.push_back(body.substr(i, n - i));
    }
  }
  return names;
}

using Clock = std::chrono::steady_clock;

struct Result {
  int rc = -1;  // the status of the block's last command; -1 when it did not end in time
  std::string out;
};

// One bash, a process group of its own (the jobs it starts in the background are in it too),
// reading its commands from a pipe; standard output and error of what it runs come back through
// one pipe. The group is killed at the end, whatever state it is in.
class Shell {
 public:
  Shell(const std::string& dir, const std::map<std::string, std::string>& env = {}) : dir_(dir)
  {
    int in[2], out[2];
    if (pipe(in) < 0 || pipe(out) < 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      if (chdir(dir.c_str()) != 0)
        _exit(127);
      kvkit::apply_env(env);
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-s", static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Shell()
  {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0)
      close(to_);
    if (from_ >= 0)
      close(from_);
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the text in the shell (sourced from a file, so that its functions, variables and jobs
  // stay) and waits up to ms for it to end. A text that did not end in time leaves the shell
  // unusable: every later run fails at once.
  Result run(const std::string& text, int ms = 60000)
  {
    Result r;
    if (lost_)
      return r;
    std::string file = dir_ + "/.guide-block-" + std::to_string(++count_) + ".sh";
    std::ofstream(file) << text;
    std::string cmd = ". '" + file + "'; printf '\\n" + kEnd + " %d\\n' $?\n";
    if (to_ < 0 || ::write(to_, cmd.data(), cmd.size()) != ssize_t(cmd.size()))
      return r;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = buf_.find("\n" + kEnd + " ");
      size_t nl = at == std::string::npos ? at : buf_.find('\n', at + 1);
      if (nl != std::string::npos) {
        r.out = buf_.substr(0, at);
        if (!r.out.empty() && r.out.back() != '\n')
          r.out += "\n";
        r.rc = std::atoi(buf_.c_str() + at + kEnd.size() + 2);
        buf_.erase(0, nl + 1);
        return r;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || from_ < 0 || poll(&p, 1, left) < 0) {
        r.out = buf_;
        lost_ = true;
        return r;
      }
      if (!(p.revents & (POLLIN | POLLHUP)))
        continue;
      char b[4096];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) {
        close(from_);
        from_ = -1;
        continue;
      }
      buf_.append(b, size_t(n));
    }
  }

 private:
  const std::string kEnd = "@@guide-block-end@@";
  std::string dir_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int count_ = 0;
  bool lost_ = false;
  std::string buf_;
};

}  // namespace guide
