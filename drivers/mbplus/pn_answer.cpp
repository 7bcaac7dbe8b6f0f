// Answers that end a request without data: the error completion of a read, write or unsolicited
// receive (done tag, head of two 2-byte elements with the error first, error kind), used when a
// job holds an error or a request cannot be carried out.
#include "pn_driver.h"

namespace {

constexpr uint16_t ERR_KIND[PN_JOBS] = {11, 13, 15, 11};

}  // namespace

int pn_force_done(PN_DRIVER* d, uint32_t tag, const char* what) {
  int kind = dl_tag_kind(tag);
  // A done tag the table leaves out, or one of a kind that holds no number, is not written.
  if (kind == DL_KIND_NONE || kind == KV_MAILBOX || kind == KV_MESSAGE) return 0;
  KV_VALUE v{};
  if (kind == KV_FLOAT) v.f = 1;
  else if (kind == KV_LONG) v.l = 1;
  else v.i = 1;
  if (kv_forced_write(d->task.task_id, &tag, 1, &v) != 0) {
    int e = 400 + kv_get_errno(d->task.task_id);
    dl_post_message(&d->task, "KV_FORCED_WRITE", 2, {what, e});
    return e;
  }
  return 0;
}

void pn_describe_head(MCI_MSG* m, const PN_DATASET& s, uint16_t code) {
  mci_set_head(m, uint16_t(s.elem_size << 12 | s.flags | 1), s.count, s.first, code);
}

MCI_MSG* pn_record(PN_DRIVER* d, int dev, int set, int job) {
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  return job == PN_JOB_WRITE ? &st.wr : job == PN_JOB_RECEIVE ? &st.uns : &st.rd;
}

void pn_keep_write_head(PN_SETSTATE& st) {
  st.req_w0 = mci_word0(&st.wr);
  st.req_first = mci_first(&st.wr);
  st.req_code = mci_code(&st.wr);
}

void pn_error_completion(PN_DRIVER* d, int dev, int set, int job, int error) {
  const PN_DATASET& s = d->cfg.devices[size_t(dev)].sets[size_t(set)];
  const PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  MCI_MSG* m = pn_record(d, dev, set, job);
  bool write = job == PN_JOB_WRITE;
  bool whole = (write ? st.req_code : MCI_CODE_WHOLE) == MCI_CODE_WHOLE;
  if (job == PN_JOB_WRITE) {
    if (d->opt_write || whole) pn_force_done(d, s.write_done, "error completion");
  } else if (job == PN_JOB_RECEIVE) {
    if (d->opt_write) pn_force_done(d, s.recv_done, "error completion");
  } else {
    pn_force_done(d, s.read_done, "error completion");
  }
  // Two elements of 2 bytes: the error number, then 0.
  uint16_t w0 = mci_answer_word0(uint16_t(((write ? st.req_w0 : s.flags) & 0x0FFF) | 0x2000));
  mci_set_head(m, w0, 2, write ? st.req_first : s.first, write ? st.req_code : MCI_CODE_WHOLE);
  m->buf[MCI_HEAD] = uint8_t(error);
  m->buf[MCI_HEAD + 1] = uint8_t(error >> 8);
  m->buf[MCI_HEAD + 2] = 0;
  m->buf[MCI_HEAD + 3] = 0;
  m->hdr.Type = uint16_t((m->hdr.Type & ~MCI_TYPE_KIND) | ERR_KIND[job]);
  const char* line = job == PN_JOB_WRITE ? "Write error: DS %d:%d error# %d"
                     : job == PN_JOB_RECEIVE ? "Unsolicited error: DS %d:%d error# %d"
                                             : "Read error: DS %d:%d error# %d";
  dl_log(&d->task, line, 1, {int(s.ctrl & 0xFFFF), int(s.ctrl >> 16), error});
  if (int rc = mci_send(d->task.task_id, m)) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
}
