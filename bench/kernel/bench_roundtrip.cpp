// Round trips between two task processes: a raw futex ping-pong (the floor), a tag written by
// A and answered by B through kv_change_wait, and mailbox messages of 100 and 60000 bytes.
#include <sys/mman.h>

#include <cstring>

#include "bench_cases.h"
#include "kvkernel.h"

namespace kb {
namespace {

struct RT_SHARED {
  uint32_t ping, pong;
  RT_RESULT res;
};

const uint32_t TAG_A = value_tag(0), TAG_B = value_tag(1), MBX_A = mbx_tag(0), MBX_B = mbx_tag(1);
constexpr int WARMUP = 200;

// One side of the tag round trip: A writes and waits for B's answer, B waits and answers.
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

// Take the next message, waiting for the mailbox's change flag while it is empty.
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

int mbx_rounds(int size, int rounds) { return size > 1000 ? rounds / 10 : rounds; }

int side_b(const BENCH_APP& app, RT_SHARED* sh, int rounds) {
  int16_t t = reg_task(app, 1);
  for (int i = 0; i < rounds + WARMUP; i++) {
    fwait(&sh->ping);
    fwake(&sh->pong);
  }
  int32_t v = 0;
  for (int i = 0; i < rounds + WARMUP; i++)
    if (tag_step(t, TAG_A, TAG_B, &v, false) < 0) return 2;
  for (int size : {100, 60000}) {
    std::vector<char> body(size_t(size), 'b');
    for (int i = 0; i < mbx_rounds(size, rounds) + WARMUP; i++)
      if (mbx_take(t, MBX_B, body) < 0 || mbx_send(t, MBX_A, body) < 0) return 3;
  }
  kv_exit_task(t);
  return 0;
}

int side_a(const BENCH_APP& app, RT_SHARED* sh, int rounds) {
  int16_t t = reg_task(app, 0);
  std::vector<uint64_t> d;
  d.reserve(size_t(rounds));
  for (int i = 0; i < rounds + WARMUP; i++) {
    uint64_t t0 = now_ns();
    fwake(&sh->ping);
    fwait(&sh->pong);
    if (i >= WARMUP) d.push_back(now_ns() - t0);
  }
  sh->res.s[RT_FUTEX] = stats(d);
  d.clear();
  int32_t v = 1;
  for (int i = 0; i < rounds + WARMUP; i++) {
    uint64_t t0 = now_ns();
    if (tag_step(t, TAG_B, TAG_A, &v, true) < 0) return 2;
    if (i >= WARMUP) d.push_back(now_ns() - t0);
  }
  sh->res.s[RT_TAG] = stats(d);
  int k = RT_MBX100;
  for (int size : {100, 60000}) {
    d.clear();
    std::vector<char> body(size_t(size), 'a');
    for (int i = 0; i < mbx_rounds(size, rounds) + WARMUP; i++) {
      uint64_t t0 = now_ns();
      if (mbx_send(t, MBX_B, body) < 0 || mbx_take(t, MBX_A, body) < 0) return 3;
      if (i >= WARMUP) d.push_back(now_ns() - t0);
    }
    sh->res.s[k++] = stats(d);
  }
  kv_exit_task(t);
  return 0;
}

}  // namespace

int rt_run(const BENCH_APP& app, int cpu_a, int cpu_b, int rounds, RT_RESULT* out) {
  auto* sh = static_cast<RT_SHARED*>(shared_alloc(sizeof(RT_SHARED)));
  if (!sh) return -1;
  // B registers before it answers the first ping, so it is a task by the time A writes.
  std::vector<pid_t> pids;
  pids.push_back(spawn([&] { return pin_to(cpu_b) < 0 ? 4 : side_b(app, sh, rounds); }));
  pids.push_back(spawn([&] { return pin_to(cpu_a) < 0 ? 4 : side_a(app, sh, rounds); }));
  int r = run_children(pids, 300);
  if (r == 0) *out = sh->res;
  munmap(sh, sizeof(RT_SHARED));
  return r;
}

}  // namespace kb
