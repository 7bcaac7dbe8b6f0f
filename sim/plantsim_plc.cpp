// The plant task's driver mode (see plantsim_plc.h): requests to the driver, waits for their
// answers, and every answer checked before its values are taken.
#include "plantsim_plc.h"

#include <chrono>
#include <thread>

#include "kvkernel.h"

namespace {

// How long a sample begun waits for the driver's answers once a stop has come: well within the
// ten seconds a run script gives a task to stop, and long enough for a loaded machine.
constexpr int kFinishMs = 5000;


using Clock = std::chrono::steady_clock;

constexpr int HEAD = 8;
constexpr uint16_t W0_SIZE2 = 0x2001;  // element size 2, format marker 1
constexpr uint16_t W0_SWAP = 0x0100;   // data words are big-endian (as the PLC holds them)
constexpr uint16_t CODE_WHOLE = 0xC00;
enum { KIND_READ_ANSWER = 3, KIND_WRITE = 4, KIND_WRITE_ANSWER = 5, KIND_READ_ERROR = 11, KIND_WRITE_ERROR = 13 };
constexpr uint16_t READ_FIRST = 1, CMD_FIRST = SIM_REG_CMD_LO + 1;  // elements count from 1

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// Takes the next message of the task's mailbox into l->buf, waiting until `until`.
int next_message(SIM_PLCLINK* l, Clock::time_point until, MBXMSG* h)
{
  if (l->buf.empty())
    l->buf.resize(63488);  // the largest body the kernel carries: no message can stay behind
  for (;;) {
    uint16_t n = 0;
    if (sim_kernel_finish(l->task, [&] { return kv_count_mbx(l->task, l->mbx, &n); }) != 0) {
      l->err = "cannot count the messages of the answer mailbox, kernel error " + std::to_string(kv_get_errno(l->task));
      return SIM_PLC_FAILED;
    }
    if (n > 0) {
      *h = MBXMSG{};
      h->body = l->buf.data();
      h->size = uint16_t(l->buf.size());
      if (sim_kernel_finish(l->task, [&] { return kv_read_mbx(l->task, l->mbx, h, 0); }) == 0)
        return SIM_PLC_OK;
      l->err = "cannot take an answer, kernel error " + std::to_string(kv_get_errno(l->task));
      return SIM_PLC_FAILED;
    }
    bool term = kv_test_term(l->task) == 1;
    if (term && !l->finishing)
      return SIM_PLC_STOP;
    // A sample begun is finished when a stop comes, so that the PLC and the tags agree; its
    // answers are then waited for a short while only.
    if (term && !l->stop_seen) {
      l->stop_seen = true;
      if (l->on_finishing)
        l->on_finishing();
      auto cut = Clock::now() + std::chrono::milliseconds(kFinishMs);
      if (cut < until)
        until = cut;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      l->err = "no answer from the driver within " + std::to_string(l->answer_ms) + " ms";
      return term ? SIM_PLC_STOP : SIM_PLC_FAILED;
    }
    if (term) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // every kernel wait ends at once now
      continue;
    }
    // Short waits: a stop request is seen at once whatever the mailbox's change flag does.
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_wait_for(l->task, &l->mbx, 1, &pos, &v, uint32_t(left < 50 ? left : 50)) != 0) {
      int e = kv_get_errno(l->task);
      if (e == KV_E_SIGNAL)
        kv_get_signal(l->task);
    }
  }
}

// Waits for the answer of kind `ok` (or the error kind `bad`) of the data set `ctrl`; answers of
// anything else are dropped. The answer's body is in l->buf, its length in *len.
int wait_answer(SIM_PLCLINK* l, uint32_t ctrl, int ok, int bad, int* len)
{
  auto until = Clock::now() + std::chrono::milliseconds(l->answer_ms);
  if (l->stop_seen)
    until = Clock::now() + std::chrono::milliseconds(kFinishMs);
  for (;;) {
    MBXMSG h{};
    if (int rc = next_message(l, until, &h))
      return rc;
    int kind = h.Type & 0xF;
    if (h.User2 != ctrl || (kind != ok && kind != bad) || h.len < HEAD) {
      l->dropped++;
      continue;
    }
    if (kind == bad) {
      int e = h.len >= HEAD + 2 ? le16(&l->buf[HEAD]) : -1;
      l->err = "the driver answered with error " + std::to_string(e);
      return SIM_PLC_FAILED;
    }
    *len = h.len;
    return SIM_PLC_OK;
  }
}

}  // namespace

int sim_kernel_finish(int16_t task, const std::function<int()>& call)
{
  auto until = Clock::now() + std::chrono::milliseconds(kFinishMs);
  for (;;) {
    int rc = call();
    if (rc == 0 || kv_get_errno(task) != KV_E_TERM || Clock::now() >= until)
      return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void sim_plc_flush(SIM_PLCLINK* l)
{
  MBXMSG h{};
  while (next_message(l, Clock::now(), &h) == SIM_PLC_OK)
    l->dropped++;
}

int sim_plc_command(SIM_PLCLINK* l, uint32_t n)
{
  uint8_t b[HEAD + 4];
  put_le16(b, W0_SIZE2);
  put_le16(b + 2, 2);
  put_le16(b + 4, CMD_FIRST);
  put_le16(b + 6, CODE_WHOLE);
  put_be16(b + 8, uint16_t(n & 0xFFFFu));
  put_be16(b + 10, uint16_t(n >> 16));
  MBXMSG m{};
  m.body = b;
  m.size = m.len = sizeof b;
  m.SrcTag = l->mbx;
  m.Type = KIND_WRITE;
  m.User2 = l->cmd_ctrl;
  if (sim_kernel_finish(l->task, [&] { return kv_write_mbx(l->task, l->pd, &m); }) != 0) {
    l->err = "cannot send the command to the driver, kernel error " + std::to_string(kv_get_errno(l->task));
    return SIM_PLC_FAILED;
  }
  int len = 0;
  return wait_answer(l, l->cmd_ctrl, KIND_WRITE_ANSWER, KIND_WRITE_ERROR, &len);
}

int sim_plc_read(SIM_PLCLINK* l, SIM_PLANT* out)
{
  KV_VALUE one{};
  one.i = 1;
  if (sim_kernel_finish(l->task, [&] { return kv_forced_write(l->task, &l->read_ctrl, 1, &one); }) != 0) {
    l->err = "cannot set the read data set's control tag, kernel error " + std::to_string(kv_get_errno(l->task));
    return SIM_PLC_FAILED;
  }
  int len = 0;
  if (int rc = wait_answer(l, l->read_ctrl, KIND_READ_ANSWER, KIND_READ_ERROR, &len))
    return rc;
  const uint8_t* b = l->buf.data();
  uint16_t w0 = le16(b), count = le16(b + 2), first = le16(b + 4);
  if ((w0 & 0xF000) != 0x2000 || count != SIM_REG_MODEL || first != READ_FIRST || len != HEAD + 2 * SIM_REG_MODEL) {
    l->err = "the read answer does not hold the model's registers (" + std::to_string(count) + " elements from " +
             std::to_string(first) + ", " + std::to_string(len) + " bytes)";
    return SIM_PLC_FAILED;
  }
  uint16_t regs[SIM_REG_MODEL];
  for (int i = 0; i < SIM_REG_MODEL; i++)
    regs[i] = (w0 & W0_SWAP) ? be16(b + HEAD + 2 * i) : le16(b + HEAD + 2 * i);
  if (sim_plant_from_regs(regs, out) != 0) {
    l->err = "the PLC's registers hold no state of the model";
    return SIM_PLC_FAILED;
  }
  return SIM_PLC_OK;
}
