// A decoding task's data-set requests (see simds.h): requests into the driver's mailbox, and
// the answers waited for in the task's own, each checked to belong to the request.
#include "simds.h"

#include <chrono>
#include <thread>

#include "kvkernel.h"

namespace {

// How long work begun waits for the driver's answers once a stop has come: well within the ten
// seconds a run script gives a task to stop, and long enough for a loaded machine.
constexpr int kFinishMs = 5000;

using Clock = std::chrono::steady_clock;

// Takes the next message of the task's mailbox into l->buf, waiting until `until`.
int next_message(SIM_DSLINK* l, Clock::time_point until, MBXMSG* h)
{
  if (l->buf.empty())
    l->buf.resize(KV_MAXBODY);  // the largest body the kernel carries: no message can stay behind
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
    // Work begun is finished when a stop comes, so that the PLC and the tags agree; its answers
    // are then waited for a short while only.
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
int wait_answer(SIM_DSLINK* l, uint32_t ctrl, int ok, int bad, int* len)
{
  auto until = Clock::now() + std::chrono::milliseconds(l->answer_ms);
  if (l->stop_seen)
    until = Clock::now() + std::chrono::milliseconds(kFinishMs);
  for (;;) {
    MBXMSG h{};
    if (int rc = next_message(l, until, &h))
      return rc;
    int kind = h.Type & 0xF;
    if (h.User2 != ctrl || (kind != ok && kind != bad) || h.len < SIM_DS_HEAD) {
      l->dropped++;
      continue;
    }
    if (kind == bad) {
      int e = h.len >= SIM_DS_HEAD + 2 ? sim_le16(&l->buf[SIM_DS_HEAD]) : -1;
      l->err = "the driver answered with error " + std::to_string(e);
      return SIM_PLC_FAILED;
    }
    *len = h.len;
    return SIM_PLC_OK;
  }
}

// Sends one request of kind `kind` for the data set `ctrl` into the driver's mailbox, with the
// task's own mailbox as the reply mailbox.
int send_request(SIM_DSLINK* l, uint32_t ctrl, int kind, uint8_t* body, int len, const char* what)
{
  MBXMSG m{};
  m.body = body;
  m.size = m.len = uint16_t(len);
  m.SrcTag = l->mbx;
  m.Type = uint16_t(kind);
  m.User2 = ctrl;
  if (sim_kernel_finish(l->task, [&] { return kv_write_mbx(l->task, l->pd, &m); }) != 0) {
    l->err = std::string("cannot send the ") + what + " to the driver, kernel error " + std::to_string(kv_get_errno(l->task));
    return SIM_PLC_FAILED;
  }
  return SIM_PLC_OK;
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

void sim_ds_flush(SIM_DSLINK* l)
{
  MBXMSG h{};
  while (next_message(l, Clock::now(), &h) == SIM_PLC_OK)
    l->dropped++;
}

int sim_ds_write(SIM_DSLINK* l, uint32_t ctrl, uint16_t w0, uint16_t count, uint16_t first, uint16_t code,
                 const uint8_t* data, int len)
{
  if (len < 0 || len > int(KV_MAXBODY) - SIM_DS_HEAD) {
    l->err = "a write of " + std::to_string(len) + " bytes does not fit a message";
    return SIM_PLC_FAILED;
  }
  std::vector<uint8_t> b(size_t(SIM_DS_HEAD + len));
  sim_put_le16(&b[0], w0);
  sim_put_le16(&b[2], count);
  sim_put_le16(&b[4], first);
  sim_put_le16(&b[6], code);
  std::copy(data, data + len, b.begin() + SIM_DS_HEAD);
  if (int rc = send_request(l, ctrl, SIM_DS_WRITE, b.data(), int(b.size()), "write"))
    return rc;
  int got = 0;
  return wait_answer(l, ctrl, SIM_DS_WRITE_ANSWER, SIM_DS_WRITE_ERROR, &got);
}

int sim_ds_read(SIM_DSLINK* l, uint32_t ctrl, int* len)
{
  KV_VALUE one{};
  one.i = 1;
  if (sim_kernel_finish(l->task, [&] { return kv_forced_write(l->task, &ctrl, 1, &one); }) != 0) {
    l->err = "cannot set the data set's control tag, kernel error " + std::to_string(kv_get_errno(l->task));
    return SIM_PLC_FAILED;
  }
  return wait_answer(l, ctrl, SIM_DS_READ_ANSWER, SIM_DS_READ_ERROR, len);
}

int sim_ds_describe(SIM_DSLINK* l, uint32_t ctrl, SIM_DSDESC* out)
{
  uint8_t b[SIM_DS_HEAD] = {};
  if (int rc = send_request(l, ctrl, SIM_DS_DESCRIBE, b, sizeof b, "description request"))
    return rc;
  int len = 0;
  if (int rc = wait_answer(l, ctrl, SIM_DS_DESCRIPTION, SIM_DS_READ_ERROR, &len))
    return rc;
  const uint8_t* h = l->buf.data();
  out->size = uint16_t(sim_le16(h) >> 12);
  out->count = sim_le16(h + 2);
  out->first = sim_le16(h + 4);
  return SIM_PLC_OK;
}
