// The adapter check and the opening and closing of a device's paths over netlib. Every step
// marks its job failed with the operation it performs first, and ready only when it succeeded,
// so a step that ends early leaves a failed job whose error says why.
#include "pn_link.h"
#include "pn_link_internal.h"

#include <new>


// Keeps one data-master handle per device, which READ and WRITE share, and one data-slave handle
// for RECEIVE. Opening reuses a handle that is already there, so opening READ and then WRITE
// yields a single path, and closing through either job takes it from both. The buffer pointers are
// views into the block the device owns.
PN_LINKDEV::PN_LINKDEV() {
  for (int k = 0; k < PN_JOBS; k++) {
    job[k].kind = k;
    job[k].state = PN_IDLE;
  }
}

PN_LINK::~PN_LINK() { delete rx; }

std::unique_ptr<PN_PATHBUFS> pn_alloc_paths() { return std::unique_ptr<PN_PATHBUFS>(new (std::nothrow) PN_PATHBUFS{}); }

// The block must not be null, since its arrays are dereferenced here; the raw pointers stay valid
// only as long as ld->bufs holds it.
void pn_give_paths(PN_LINKDEV* ld, std::unique_ptr<PN_PATHBUFS> bufs) {
  ld->bufs = std::move(bufs);
  ld->read = ld->bufs->read;
  ld->write = ld->bufs->write;
  ld->recv = ld->bufs->recv;
  ld->global = ld->bufs->global;
}

const char* pn_job_name(int kind) {
  static const char* const names[PN_JOBS] = {"READ", "WRITE", "RECEIVE", "GLOBAL"};
  return kind >= 0 && kind < PN_JOBS ? names[kind] : "?";
}

const char* pn_op_name(int op) {
  static const char* const names[] = {"connecting", "disconnecting", "listening", "accepting", "reading",
                                      "writing",    "receiving",     "exception", "cancel",    "global"};
  // The names follow the order of the PN_OP_ enum, and PN_OP_GLOBAL must stay its last entry for
  // this bound to hold.
  return op >= 0 && op <= PN_OP_GLOBAL ? names[op] : "?";
}

int pn_link_init(PN_LINK* link) {
  if (!link->rx) link->rx = new (std::nothrow) NCB_DGRAM_BLOCK{};
  if (!link->rx) return PN_E_NO_DGRAM;
  for (int a = 0; a < 2; a++) {
    link->adapter[a] = PN_ADAPTER{};
    uint8_t area[sizeof(NCB_STATUS_AREA)] = {};
    NCB_STATUS_BLOCK blk{};
    blk.sb_area = area;
    int rc = ncb_status(&blk, a);
    if (rc == NCB_RC_BAD_MAP) return PN_E_MAP;  // not an absent adapter: the map is what is wrong
    // A failed status call leaves this adapter zeroed, thus not present; one present adapter of
    // the two is enough.
    if (rc != 0) continue;
    if ((area[0] | area[1] << 8) != NCB_STATUS_SIGNATURE) return PN_E_SIGNATURE;
    link->adapter[a].present = uint16_t(area[6] | area[7] << 8);
    // Low byte first, then the low 12 bits: bytes 05 10 give 0x1005, so node 5.
    link->adapter[a].node = uint16_t((area[4] | area[5] << 8) & 0xFFF);
    ncb_reset(a);
  }
  if (!link->adapter[0].present && !link->adapter[1].present) return PN_E_NO_ADAPTER;
  return 0;
}

int pn_master_handle(const PN_DEVICE& dev, PN_LINKDEV* ld) {
  const char* path = ld->route == 1 ? dev.dm_b : dev.dm_a;
  if (path[0] == 0 || path[1] != 'M') return PN_E_NOT_PATH;
  // An open handle is kept whatever the route now says, so a route change takes effect only after
  // a close.
  if (!ld->master) {
    ld->master = ncb_open(path, dev.adapter);
    if (!ld->master) return PN_E_NOHANDLE;
  }
  return 0;
}

int pn_open_master(const PN_DEVICE& dev, PN_LINKDEV* ld, int job) {
  pn_job_begin(ld, job, PN_OP_CONNECT);
  if (int rc = pn_master_handle(dev, ld)) return pn_job_fail(ld, job, rc);
  return pn_job_ready(ld, job);
}

int pn_open_slave(const PN_DEVICE& dev, PN_LINKDEV* ld) {
  pn_job_begin(ld, PN_JOB_RECEIVE, PN_OP_LISTEN);
  if (dev.ds[0] == 0 || dev.ds[1] != 'S') return pn_job_fail(ld, PN_JOB_RECEIVE, PN_E_NOT_PATH);
  if (!ld->slave) {
    ld->slave = ncb_open(dev.ds, dev.adapter);
    if (!ld->slave) return pn_job_fail(ld, PN_JOB_RECEIVE, PN_E_NOHANDLE);
  }
  return pn_job_ready(ld, PN_JOB_RECEIVE);
}

int pn_close_path(PN_LINKDEV* ld, int job) {
  pn_job_begin(ld, job, PN_OP_DISCONNECT);
  bool master = job == PN_JOB_READ || job == PN_JOB_WRITE;
  // GLOBAL has no handle here, so closing it just makes the job ready.
  NCB** h = master ? &ld->master : job == PN_JOB_RECEIVE ? &ld->slave : nullptr;
  if (h && *h) {
    if (master && ld->outstanding) ncb_cancel(*h);
    // On failure the handle and the outstanding flag both stay, so a later close cancels again.
    if (int rc = ncb_close(*h)) return pn_job_fail(ld, job, pn_handle_rc(*h, rc));
    *h = nullptr;  // for both master jobs
    if (master) ld->outstanding = false;
  }
  return pn_job_ready(ld, job);
}

void pn_link_close(PN_LINK*) {}
