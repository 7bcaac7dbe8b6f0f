// Kernel round-trip benchmark. Two processes, A and B, registered as tasks of one fresh
// application, bounce a message back and forth:
//   futex    A wakes B through a shared futex word, B wakes A (the floor)
//   tag      A writes a tag, B wakes in kv_change_wait and writes another, A wakes
//   mbx 100  the same through mailboxes with 100-byte bodies
//   mbx 60000  and with 60000-byte bodies
// A prints the median round trip of each and its ratio to the floor.
//
// usage: bench_kernel [rounds]   (default 20000; the 60000-byte run does a tenth of them)
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Shared {
  uint32_t ping, pong;  // futex words
  uint32_t ready;
  double median_ns[4];
};

void fwait(uint32_t* w) {
  while (__atomic_exchange_n(w, 0u, __ATOMIC_ACQ_REL) == 0) syscall(SYS_futex, w, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}
void fwake(uint32_t* w) {
  __atomic_store_n(w, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

double median(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : double(v[v.size() / 2]);
}

// Tags of the bench application: 1:0 and 1:1 longs; 2:0 and 2:1 mailboxes.
const uint32_t TAG_A = 1, TAG_B = 1u << 16 | 1, MBX_A = 2, MBX_B = 1u << 16 | 2;

int16_t reg(const std::string& app, const char* name) {
  int id = kv_register_task_in(name, "benchmark", app.c_str(), "BENCH", "USER");
  if (id < 0) {
    std::fprintf(stderr, "bench_kernel: registration of %s failed (%d)\n", name, id);
    _exit(1);
  }
  return int16_t(id);
}

// One side of the tag round trip: wait for `in`, write `out`.
int tag_step(int16_t t, uint32_t in, uint32_t out, int32_t* v, bool write_first) {
  if (write_first && kv_write(t, &out, 1, v) < 0) return -1;
  int pos = 0;
  KV_VALUE got{};
  if (kv_change_wait(t, &in, 1, &pos, &got) < 0) return -1;
  *v = got.l + 1;
  return write_first ? 0 : kv_write(t, &out, 1, v);
}

int mbx_send(int16_t t, uint32_t mbx, std::vector<char>& body) {
  MBXMSG m{body.data(), uint16_t(body.size()), uint16_t(body.size()), 0, 1, 0, 0, t};
  return kv_write_mbx(t, mbx, &m);
}
int mbx_take(int16_t t, uint32_t mbx, std::vector<char>& body) {
  for (;;) {
    MBXMSG m{body.data(), uint16_t(body.size()), 0, 0, 0, 0, 0, 0};
    if (kv_read_mbx(t, mbx, &m, 0) == 0) return 0;
    if (kv_get_errno(t) != KV_E_MBXEMPTY) return -1;
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_wait(t, &mbx, 1, &pos, &v) < 0) return -1;
  }
}

void side_b(const std::string& app, Shared* sh, int rounds) {
  int16_t t = reg(app, "BENCH_B");
  for (int i = 0; i < rounds; i++) {
    fwait(&sh->ping);
    fwake(&sh->pong);
  }
  int32_t v = 0;
  for (int i = 0; i < rounds; i++)
    if (tag_step(t, TAG_A, TAG_B, &v, false) < 0) _exit(2);
  for (int size : {100, 60000}) {
    std::vector<char> body(size_t(size), 'b');
    int n = size > 1000 ? rounds / 10 : rounds;
    for (int i = 0; i < n; i++)
      if (mbx_take(t, MBX_B, body) < 0 || mbx_send(t, MBX_A, body) < 0) _exit(3);
  }
  kv_exit_task(t);
  _exit(0);
}

void side_a(const std::string& app, Shared* sh, int rounds) {
  int16_t t = reg(app, "BENCH_A");
  std::vector<uint64_t> d;
  for (int i = 0; i < rounds; i++) {
    uint64_t t0 = now_ns();
    fwake(&sh->ping);
    fwait(&sh->pong);
    d.push_back(now_ns() - t0);
  }
  sh->median_ns[0] = median(d);
  d.clear();
  int32_t v = 1;
  for (int i = 0; i < rounds; i++) {
    uint64_t t0 = now_ns();
    if (tag_step(t, TAG_B, TAG_A, &v, true) < 0) _exit(2);
    d.push_back(now_ns() - t0);
  }
  sh->median_ns[1] = median(d);
  int k = 2;
  for (int size : {100, 60000}) {
    d.clear();
    std::vector<char> body(size_t(size), 'a');
    int n = size > 1000 ? rounds / 10 : rounds;
    for (int i = 0; i < n; i++) {
      uint64_t t0 = now_ns();
      if (mbx_send(t, MBX_B, body) < 0 || mbx_take(t, MBX_A, body) < 0) _exit(3);
      d.push_back(now_ns() - t0);
    }
    sh->median_ns[k++] = median(d);
  }
  kv_exit_task(t);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (rounds < 10) rounds = 10;
  char name[17];
  std::snprintf(name, sizeof name, "BENCH%d", int(getpid()) % 100000);
  KVA_DEF def;
  def.name = name;
  def.app_dir = "/tmp";
  def.domains = {{"BENCH", ""}};
  def.users = {{"USER", "BENCH"}};
  def.types = {{"VALUE", KV_LONG, 2, 0, 1}, {"BOX", KV_MAILBOX, 2, 0, 1}};
  std::string err;
  if (kva_create(def, &err) < 0) {
    std::fprintf(stderr, "bench_kernel: %s\n", err.c_str());
    return 1;
  }
  auto* sh = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  pid_t b = fork();
  if (b == 0) side_b(name, sh, rounds);
  usleep(100000);  // B registers and waits first
  pid_t a = fork();
  if (a == 0) side_a(name, sh, rounds);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  kva_delete(name, &err);
  if (!WIFEXITED(sa) || WEXITSTATUS(sa) || !WIFEXITED(sb) || WEXITSTATUS(sb)) {
    std::fprintf(stderr, "bench_kernel: a side failed (%d, %d)\n", sa, sb);
    return 1;
  }
  const char* label[] = {"futex ping-pong (floor)", "tag round trip", "mailbox round trip, 100 B", "mailbox round trip, 60000 B"};
  std::printf("%-30s %12s %8s\n", "round trip", "median us", "x floor");
  for (int i = 0; i < 4; i++)
    std::printf("%-30s %12.2f %8.2f\n", label[i], sh->median_ns[i] / 1000.0, sh->median_ns[i] / sh->median_ns[0]);
  return 0;
}
