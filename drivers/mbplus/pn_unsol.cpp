// Unsolicited data: the RECEIVE job serves the Modbus writes a device sends to the driver's slave
// path, the GLOBAL job the global data of the device's node. Either hands what came to every data
// set of the device whose range it meets, each delivery built in a buffer of its own: the head
// of the overlap, then the overlap's data (bits shifted so that they begin with its first element).
#include <cstring>

#include "pn_driver.h"

namespace {

constexpr int DATA = 16;        // data start in a path buffer
constexpr int GLOBAL_COPY = 80;  // the GLOBAL buffer keeps the data last delivered from here

int ctrl_lo(const PN_DATASET& s) { return int(s.ctrl & 0xFFFF); }
int ctrl_hi(const PN_DATASET& s) { return int(s.ctrl >> 16); }

// Copies `count` bits from bit `from` of `src` (the low bit of each byte first, as Modbus packs
// them) to `dst` from its bit 0.
void copy_bits(uint8_t* dst, const uint8_t* src, unsigned from, unsigned count) {
  std::memset(dst, 0, (count + 7) / 8);
  for (unsigned k = 0; k < count; k++) {
    unsigned b = from + k;
    if (src[b / 8] >> (b % 8) & 1) dst[k / 8] = uint8_t(dst[k / 8] | 1u << (k % 8));
  }
}

// Sends one data set its part of the received data; false when its mailbox ends the delivery.
bool deliver_one(PN_DRIVER* d, const PN_DEVICE& c, int dev, int set, const PN_JOB& j, const uint8_t* data,
                 uint16_t first, uint16_t count) {
  const PN_DATASET& s = c.sets[size_t(set)];
  PN_SETSTATE& st = d->dev[size_t(dev)].sets[size_t(set)];
  dl_log(&d->task, "Unsolicited receive: DS %d:%d start %d length %d", 1, {ctrl_lo(s), ctrl_hi(s), int(j.first), int(j.count)});
  if (!pn_room_for_answer(d, c, s)) return false;
  uint8_t body[PN_PATH_BUF] = {};
  unsigned skip = unsigned(first - j.first);
  if (j.elem_size == 0) copy_bits(body + MCI_HEAD, data, skip, count);
  else std::memcpy(body + MCI_HEAD, data + skip * unsigned(j.elem_size), size_t(count) * unsigned(j.elem_size));
  MCI_MSG m = st.uns;
  m.buf = body;
  m.cap = uint16_t(sizeof body);
  m.hdr.SrcTag = 0;
  uint16_t w0 = uint16_t(j.elem_size << 12 | (j.flags & (MCI_W0_BYTESWAP | MCI_W0_BITORDER)) | 0x400 | 0x800 | 1);
  mci_set_head(&m, w0, count, first, MCI_CODE_WHOLE);
  m.hdr.Type = uint16_t((m.hdr.Type & ~(MCI_TYPE_KIND | MCI_TYPE_UNSOL)) | 7);
  if (int rc = mci_send(d->task.task_id, &m)) dl_post_message(&d->task, "MCI_SEND", 2, {rc});
  pn_force_done(d, s.recv_done, c.name);
  return true;
}

void deliver(PN_DRIVER* d, int dev, int job, const uint8_t* data) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  const PN_JOB& j = d->dev[size_t(dev)].link.job[job];
  bool met = false;
  for (size_t k = 0; k < c.sets.size(); k++) {
    const PN_DATASET& s = c.sets[k];
    uint16_t first = 0, count = 0;
    if (s.type != j.type || !pn_overlap(s.first, s.count, j.first, j.count, &first, &count)) continue;
    met = true;
    if (!deliver_one(d, c, dev, int(k), j, data, first, count)) return;
  }
  if (!met) dl_post_message(&d->task, "PD_R_REJECT", 2, {int(j.type), int(j.first), int(j.count)});
  if (job == PN_JOB_RECEIVE && d->opt_write && !c.sets.empty()) pn_force_done(d, c.sets[0].recv_done, c.name);
}

}  // namespace

int pn_start_unsolicited(PN_DRIVER* d, int dev, int job) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  PN_LINKDEV& ld = d->dev[size_t(dev)].link;
  if (job == PN_JOB_GLOBAL) return pn_start_global(c, &d->link, &ld);
  if (pn_disabled(d, c.recv_dis, PN_DISABLE_TAG_RECEIVE, c.name)) return PN_NOTHING;
  return pn_start_receive(&ld);
}

bool pn_receive_paused(PN_DRIVER* d, int dev) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  PN_JOB& j = d->dev[size_t(dev)].link.job[PN_JOB_RECEIVE];
  // A request already taken from netlib is served; none is taken while the tag is set.
  if (j.taken || !pn_disabled(d, c.recv_dis, PN_DISABLE_TAG_RECEIVE, c.name)) return false;
  j.state = PN_READY;
  return true;
}

void pn_complete_unsolicited(PN_DRIVER* d, int dev, int job) {
  PN_LINKDEV& ld = d->dev[size_t(dev)].link;
  const PN_JOB& j = ld.job[job];
  if (job == PN_JOB_RECEIVE) {
    deliver(d, dev, job, ld.recv + DATA);
    return;
  }
  // Global data: delivered only when they differ from the last delivered (count or words).
  size_t bytes = size_t(j.count) * 2;
  if (j.count == ld.global_words && std::memcmp(ld.global + DATA, ld.global + GLOBAL_COPY, bytes) == 0) return;
  std::memcpy(ld.global + GLOBAL_COPY, ld.global + DATA, bytes);
  ld.global_words = j.count;
  deliver(d, dev, job, ld.global + DATA);
}
