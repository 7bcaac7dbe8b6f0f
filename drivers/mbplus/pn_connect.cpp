// The run-time records of the devices, and their connect at start and disconnect at the end:
// master paths for the READ and WRITE jobs (unless disabled or in transaction mode), slave paths
// for the unsolicited receive (unless disabled), and 502 in every status tag at the close.
#include <new>

#include "pn_driver.h"

namespace {

void setup_record(MCI_MSG* m, const PN_CONFIG& cfg, const PN_DATASET& s, uint8_t* path_buf) {
  *m = MCI_MSG{};
  m->rd_mbx = cfg.pd_mbx;
  m->ans_mbx = s.mbx;
  m->hdr.User2 = s.ctrl;
  m->hdr.Type = 0x0040;
  m->buf = path_buf + MCI_HEAD;
  m->cap = uint16_t(PN_PATH_BUF - MCI_HEAD);
}

}  // namespace

namespace {

// Path buffers for every device. A device without them is told ("COM_BUILD_DEV" with its name),
// shows 502 in its status tag as a closed driver's devices do, and is left out with its data
// sets; the other devices go on. nullptr, or the key of what could not be allocated.
const char* build_paths(PN_DRIVER* d, std::vector<std::unique_ptr<PN_PATHBUFS>>* bufs) {
  PN_CONFIG& cfg = d->cfg;
  try {
    std::vector<PN_DEVICE> kept;
    for (PN_DEVICE& c : cfg.devices) {
      std::unique_ptr<PN_PATHBUFS> b = pn_alloc_paths();
      if (!b) {
        dl_post_message(&d->task, "COM_BUILD_DEV", 0, {c.name});
        pn_write_status(d, c.status_tag, 502);
        continue;
      }
      bufs->push_back(std::move(b));
      kept.push_back(c);
    }
    if (kept.size() == cfg.devices.size()) return nullptr;
    cfg.devices = std::move(kept);
    cfg.ctrl_tags.assign(1, cfg.pd_mbx);
    for (const PN_DEVICE& c : cfg.devices)
      for (const PN_DATASET& s : c.sets) cfg.ctrl_tags.push_back(s.ctrl);
  } catch (const std::bad_alloc&) {
    return "NOMEMORY";
  }
  return cfg.ctrl_tags.size() > 1 ? nullptr : "NO_DATASETS";
}

}  // namespace

const char* pn_build_state(PN_DRIVER* d) {
  std::vector<std::unique_ptr<PN_PATHBUFS>> bufs;
  if (const char* key = build_paths(d, &bufs)) return key;
  size_t n = d->cfg.devices.size();
  // A device's record holds its four jobs.
  PN_DEVSTATE* devs = new (std::nothrow) PN_DEVSTATE[n];
  if (!devs) return "COM_ALLOC_JOB";
  d->dev.reset(devs);
  for (size_t i = 0; i < n; i++) {
    const PN_DEVICE& c = d->cfg.devices[i];
    PN_DEVSTATE& ds = d->dev[i];
    pn_give_paths(&ds.link, std::move(bufs[i]));
    try {
      ds.sets.resize(c.sets.size());
    } catch (const std::bad_alloc&) {
      return "NOMEMORY";
    }
    for (size_t j = 0; j < c.sets.size(); j++) {
      setup_record(&ds.sets[j].rd, d->cfg, c.sets[j], ds.link.read);
      setup_record(&ds.sets[j].wr, d->cfg, c.sets[j], ds.link.write);
      setup_record(&ds.sets[j].uns, d->cfg, c.sets[j], ds.link.recv);
    }
    // A global-data set makes the GLOBAL job ready.
    if (c.global) ds.link.job[PN_JOB_GLOBAL].state = PN_READY;
  }
  return nullptr;
}

int pn_read_disable(PN_DRIVER* d, uint32_t tag, const char* what, const char* device) {
  if (dl_tag_kind(tag) != KV_DIGITAL) return 0;
  int16_t v = 0;
  if (kv_read(d->task.task_id, &tag, 1, &v) != 0) {
    dl_post_message(&d->task, "KVREAD", 2, {what, device, 400 + kv_get_errno(d->task.task_id)});
    return 0;
  }
  return v;
}

void pn_connect_master(PN_DRIVER* d, int dev, int job) {
  const PN_DEVICE& c = d->cfg.devices[size_t(dev)];
  PN_LINKDEV& ld = d->dev[size_t(dev)].link;
  pn_write_status(d, c.status_tag, 0);
  if (pn_read_disable(d, job == PN_JOB_READ ? c.read_dis : c.write_dis, PN_DISABLE_TAG, c.name)) return;
  if (c.transaction) {
    ld.job[job].state = PN_READY;  // the path opens for each request
    return;
  }
  if (int rc = pn_open_master(c, &ld, job)) dl_post_message(&d->task, "COM_CONNECT", 2, {c.name, rc});
}

void pn_connect_all(PN_DRIVER* d) {
  for (size_t i = 0; i < d->cfg.devices.size(); i++) {
    const PN_DEVICE& c = d->cfg.devices[i];
    pn_connect_master(d, int(i), PN_JOB_READ);
    pn_connect_master(d, int(i), PN_JOB_WRITE);
    if (pn_read_disable(d, c.recv_dis, PN_DISABLE_TAG_RECEIVE, c.name) || c.slave_path == 0) continue;
    if (int rc = pn_open_slave(c, &d->dev[i].link)) dl_post_message(&d->task, "COM_LISTEN", 2, {c.name, rc});
  }
}

void pn_disconnect_all(PN_DRIVER* d) {
  for (size_t i = 0; i < d->cfg.devices.size(); i++) {
    const PN_DEVICE& c = d->cfg.devices[i];
    PN_LINKDEV& ld = d->dev[i].link;
    if (ld.master) {
      if (int rc = pn_close_path(&ld, PN_JOB_READ)) dl_post_message(&d->task, "COM_DIS", 2, {"READ", c.name, rc});
    }
    if (ld.slave) {
      if (int rc = pn_close_path(&ld, PN_JOB_RECEIVE)) dl_post_message(&d->task, "COM_DIS", 2, {"RCV direct", c.name, rc});
    }
    pn_write_status(d, c.status_tag, 502);
  }
}
