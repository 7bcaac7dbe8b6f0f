// A client task in a process of its own that speaks to Rowvault through the real historian client
// library (libs/hsclient): it registers in the test's Kvapp, runs a function and reports key=value
// lines back through a pipe. The child is killed when it does not finish in time, and always reaped.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "hsclient.h"
#include "rv_testing.h"

namespace rvt {

class Report {
 public:
  template <typename T>
  void set(const std::string& k, const T& v)
  {
    std::ostringstream o;
    o << v;
    std::string s = o.str();
    for (char& c : s)
      if (c == '\n')
        c = ' ';
    text_ += k + "=" + s + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using Result = std::map<std::string, std::string>;

inline std::string dump(const Result& r)
{
  std::string s;
  for (auto& [k, v] : r)
    s += k + "=" + v + "\n";
  return s;
}

class LibClient {
 public:
  // Registers as `name` (user U1, domain D1) and runs fn (task id, report).
  LibClient(Kvapp& app, const std::string& name, std::function<void(int16_t, Report&)> fn)
  {
    int fd[2];
    if (pipe(fd) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fd[0]);
      setenv("KVNAME", app.name.c_str(), 1);
      setenv("KVAPP", app.dir.c_str(), 1);
      setenv("KVUSER", "U1", 1);
      setenv("KVDOMAIN", "D1", 1);
      setenv("KVHOME", KV_HOME_DIR, 1);
      unsetenv("KVPATH");
      Report rep;
      int id = kv_register_task_in(name.c_str(), "rowvault client", app.name.c_str(), "D1", "U1");
      if (id < 0) {
        rep.set("register", id);
      } else {
        fn(int16_t(id), rep);
        rep.set("child", "done");
        kv_exit_task(int16_t(id));
      }
      const std::string& t = rep.text();
      size_t off = 0;
      while (off < t.size()) {
        ssize_t k = write(fd[1], t.data() + off, t.size() - off);
        if (k <= 0)
          break;
        off += size_t(k);
      }
      _exit(0);
    }
    close(fd[1]);
    from_ = fd[0];
  }
  ~LibClient() { result(1); }
  LibClient(const LibClient&) = delete;
  LibClient& operator=(const LibClient&) = delete;

  // The child's report once it has ended (at most limit_s seconds; "child=hung" after that).
  Result result(int limit_s = 60)
  {
    if (pid_ < 0)
      return done_;
    std::string out;
    bool hung = false;
    auto end = Clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd pf{from_, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, left) <= 0) {
        hung = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      char b[4096];
      ssize_t k = read(from_, b, sizeof b);
      if (k <= 0)
        break;
      out.append(b, size_t(k));
    }
    close(from_);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      size_t eq = l.find('=');
      if (eq != std::string::npos)
        done_[l.substr(0, eq)] = l.substr(eq + 1);
    }
    if (hung)
      done_["child"] = "hung";
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      done_["child"] = "failed";
    return done_;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  Result done_;
};

// A request that the library has no function for, sent and waited for through its transport: the
// reply's result, and its error text into *text.
inline int raw_request(HS_SESSION* s, int fnc, const std::vector<uint8_t>& body, std::string* text = nullptr)
{
  static int next = 0;
  int slot = (s->next_slot + s->nslots / 2 + next++) % s->nslots;
  uint32_t id = hs_msgid(s->id, slot);
  std::vector<uint8_t> copy = body;
  if (copy.empty())
    copy.push_back(0);
  MBXMSG m;
  hs_header(&m, copy.data(), uint16_t(body.size()), s->reply_mbx, uint16_t(fnc), id);
  if (hs_send(s, &m) != 0)
    return -2;
  MBXMSG* r = hs_recv(s, id);
  if (!r)
    return -3;
  if (text) {
    HS_RD rd;
    hs_rd_init(&rd, r->body, r->len);
    HS_ERRINFO e;
    *text = hs_get_errinfo(&rd, &e) == 0 ? std::string(e.text ? e.text : "") : "<malformed>";
  }
  return r->User1;
}

// A session handle followed by texts, as most request bodies are.
inline std::vector<uint8_t> handle_texts(uint32_t handle, std::vector<std::string> texts)
{
  std::vector<uint8_t> b;
  Client::put32(b, handle);
  for (auto& t : texts) {
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
  }
  return b;
}

}  // namespace rvt
