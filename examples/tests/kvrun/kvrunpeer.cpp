// kvrunpeer: a task of the run script's tests. kvrun.bat starts it as a task of a start list
// (`kvrunpeer NAME [-x] [ARGUMENT...]`): it registers under NAME, notes its start with its process
// and its arguments in the file "peers.log" of its working directory (the Kvapp's), shows status
// 1 and waits for the kernel's stop signal (SIGTERM does the same); then it notes its stop, shows
// status 0 with the message "NAME stopped" and leaves. With -x it notes its start and ends at once
// with exit code 3: a task that dies as it starts. A task with a status tag notes in "found.log"
// what its status and message tags held when it started, before it writes them.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kvkernel.h"
#include "kvstop.h"

namespace {

// One line appended to peers.log in one write: "<ms since the epoch> <what> <name> <pid> ...".
void note(const std::string& what) {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string line = std::to_string(ms) + " " + what + "\n";
  int fd = open("peers.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// "<ms> <name> <pid> <status> <message>" of the tags as the task finds them.
void note_found(int16_t task, const std::string& name) {
  uint32_t status = 0xFFFFu, msg = 0xFFFFu;
  kv_get_status_tag(task, &status);
  kv_get_msg_tag(task, &msg);
  if ((status & 0xFFFFu) == 0xFFFFu) return;
  KV_VALUE s{};
  char text[256] = {};
  KV_VALUE m{};
  m.msg = KV_MSGVAL{text, uint16_t(sizeof text - 1), 0};
  if (kv_read(task, &status, 1, &s) != 0) return;
  if ((msg & 0xFFFFu) != 0xFFFFu && kv_read(task, &msg, 1, &m) != 0) return;
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string line = std::to_string(ms) + " " + name + " " + std::to_string(getpid()) + " " +
                           std::to_string(s.i) + " " + std::string(text, m.msg.len) + "\n";
  int fd = open("found.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

void show(int16_t task, int code, const std::string& text) {
  uint32_t status = 0xFFFFu, msg = 0xFFFFu;
  kv_get_status_tag(task, &status);
  kv_get_msg_tag(task, &msg);
  if ((status & 0xFFFFu) != 0xFFFFu) {
    KV_VALUE v{};
    v.i = int16_t(code);
    kv_write(task, &status, 1, &v);
  }
  if ((msg & 0xFFFFu) != 0xFFFFu) {
    std::string copy = text.substr(0, 79);
    KV_VALUE v{};
    v.msg = KV_MSGVAL{copy.data(), uint16_t(copy.size() + 1), uint16_t(copy.size())};
    kv_write(task, &msg, 1, &v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strlen(argv[1]) > 16) {
    std::fprintf(stderr, "usage: kvrunpeer NAME [-x] [ARGUMENT...]\n");
    return 2;
  }
  const std::string name = argv[1];
  const bool die = argc > 2 && std::strcmp(argv[2], "-x") == 0;
  int id = kv_register_task(name.c_str(), "A task of the run script's tests");
  if (id < 0) {
    std::fprintf(stderr, "kvrunpeer: %s cannot register with the kernel (%d)\n", name.c_str(), id);
    return 1;
  }
  const int16_t task = int16_t(id);
  kv_stop_on_signals(task, name.c_str());
  note_found(task, name);
  std::string started = "start " + name + " " + std::to_string(getpid());
  for (int i = 2; i < argc; i++) started += std::string(" ") + argv[i];
  note(started);
  if (die) {
    kv_exit_task(task);
    return 3;
  }
  show(task, 1, name + " running");
  while (kv_test_term(task) != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  note("stop " + name + " " + std::to_string(getpid()));
  show(task, 0, name + " stopped");
  kv_exit_task(task);
  return 0;
}
