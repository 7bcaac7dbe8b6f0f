// Loads plusnet.ct: table 0 the driver (PD mailbox, adapter status), table 1 the decoders, every
// later table a device whose records are its data sets. Every tag is checked against the kernel,
// every block against the size read from it; the first fault stops the load with its key.
#include "pn_config.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "dl_ct.h"
#include "pn_link.h"

namespace {

// These are the lengths asked for before fields are read: the last device field starts at byte 64
// and ends at 68, the last data-set field at 22 and ends at 26. Reading a field further on needs a
// larger value here too.
constexpr uint32_t DRIVER_HDR = 6, DECODER_REC = 8, DEVICE_HDR = 68, DATASET_REC = 26;


// The kernel kind of a tag, or -1 when it names none.
int tag_kind(uint32_t tag) {
  uint16_t kind = 0, off = 0;
  if (kv_get_tag_info(&tag, 1, &kind, &off) != 0) return -1;
  return kind;
}

// Carries the open table file and the caller's fault through the load. `ct.f.tbl` describes the
// table selected last, so select comes before record or any use of rec_count.
struct Loader {
  DL_CT ct;
  PN_FAULT* fault;
  // Returns -1 so that a caller can record the fault and leave in one statement.
  int fail(const char* key, std::vector<std::string> args = {}) {
    fault->key = key;
    fault->args = std::move(args);
    return -1;
  }
  std::string table_name() const { return dl_ct_table_name(&ct); }
  int rec_fail(const char* key, uint32_t i, int kind) {
    return fail(key, {table_name(), std::to_string(i), std::to_string(kind)});
  }
  int select(uint32_t i, std::vector<uint8_t>* hdr, uint32_t need) {
    return dl_ct_table(&ct, i, hdr, need) ? fail(ct.key, ct.args) : 0;
  }
  int record(uint32_t i, std::vector<uint8_t>* rec, uint32_t need) {
    return dl_ct_record(&ct, i, rec, need) ? fail(ct.key, ct.args) : 0;
  }
};

// Element size and word0 flags by data-set type; -1 for a type that cannot load.
int describe(uint16_t type, PN_DATASET* d) {
  // Types 0 and 1 are bits, the rest 2-byte elements. The flags come to 0xE00 for type 5, 0xB00
  // for 6 to 16 and 0xF00 for 0, 1, 3 and 4.
  if (type == 2 || type > 16) return -1;
  d->elem_size = type <= 1 ? 0 : 2;
  d->flags = type == 5 ? uint16_t(0x400 | 0x200 | 0x800) : type >= 6 ? uint16_t(0x100 | 0x200 | 0x800)
                                                                      : uint16_t(0x100 | 0x400 | 0x200 | 0x800);
  return 0;
}

// One request must carry the whole data set: a valid Modbus range and at most the data bytes
// of one path buffer.
bool size_ok(const PN_DATASET& d) {
  // Elements are numbered from 1: first 65535 with count 2 ends at 65536 and passes, count 3 does
  // not. With 244 data bytes the limit is 122 registers or 1952 bits; 1953 bits round up to 245
  // bytes and fail.
  if (d.count == 0 || d.first == 0) return false;
  if (uint32_t(d.first) + d.count - 1 > 65536) return false;
  uint32_t bytes = d.elem_size ? uint32_t(d.count) * uint32_t(d.elem_size) : (uint32_t(d.count) + 7) / 8;
  return bytes <= uint32_t(PN_PATH_DATA);
}

// The device joins the configuration after its last record has passed, but its control tags are
// added along the way, so a failed load leaves `cfg` partly filled.
int load_device(Loader& L, uint32_t t, PN_CONFIG* cfg) {
  std::vector<uint8_t> h, r;
  if (L.select(t, &h, DEVICE_HDR)) return -1;
  if (L.ct.f.tbl.rec_count == 0) return L.fail("MISSING_DATASETS", {L.table_name()});
  PN_DEVICE dev{};
  // The name may fill all 18 bytes without a terminator; the nineteenth byte supplies it.
  std::memcpy(dev.name, h.data(), 18);
  dev.name[18] = 0;
  dev.name[strnlen(dev.name, 18)] = 0;
  dev.node = dl_get16(&h[18]);
  for (int i = 0; i < 4; i++) dev.route_a[i] = dl_get16(&h[20 + 2 * i]);
  dev.switch_tag = dl_get32(&h[28]);
  for (int i = 0; i < 4; i++) dev.route_b[i] = dl_get16(&h[32 + 2 * i]);
  dev.slave_path = dl_get16(&h[40]);
  dev.transaction = h[42];
  dev.adapter = h[44];
  dev.encoded_first = dl_get16(&h[46]);
  dev.status_tag = dl_get32(&h[48]);
  dev.rebuild_tag = dl_get32(&h[52]);
  dev.read_dis = dl_get32(&h[56]);
  dev.write_dis = dl_get32(&h[60]);
  dev.recv_dis = dl_get32(&h[64]);
  pn_master_path(dev.route_a, dev.node, dev.dm_a, sizeof dev.dm_a);
  pn_master_path(dev.route_b, dev.node, dev.dm_b, sizeof dev.dm_b);
  pn_slave_path(dev.slave_path, dev.ds, sizeof dev.ds);
  for (uint32_t i = 0; i < L.ct.f.tbl.rec_count; i++) {
    if (L.record(i, &r, DATASET_REC)) return -1;
    PN_DATASET d{};
    d.mbx = dl_get32(&r[0]);
    d.ctrl = dl_get32(&r[4]);
    int k = tag_kind(d.ctrl);
    if (k != KV_DIGITAL) return L.rec_fail("BAD_DSCTRL", i, k);
    k = tag_kind(d.mbx);
    if (k != KV_MAILBOX) return L.rec_fail("BAD_MAILBOX", i, k);
    // pn_room_for_answer indexes the decoder list with this value unchecked, so a mailbox without
    // a decoder must stop the load. When two decoders name the same mailbox, the first is taken.
    d.decoder = -1;
    for (size_t j = 0; j < cfg->decoders.size(); j++)
      if (cfg->decoders[j].mbx == d.mbx) {
        d.decoder = int(j);
        break;
      }
    if (d.decoder < 0) return L.rec_fail("UNKNOWN_DEC", i, k);
    // The list spans the devices loaded before this one as well. Messages carry the control tag in
    // User2 to name their data set, so two sets sharing a tag could not be told apart.
    for (uint32_t c : cfg->ctrl_tags)
      if (c == d.ctrl) return L.rec_fail("DUP_DSCTRL", i, KV_DIGITAL);
    cfg->ctrl_tags.push_back(d.ctrl);
    d.type = dl_get16(&r[8]);
    d.first = dl_get16(&r[10]);
    d.count = dl_get16(&r[12]);
    if (describe(d.type, &d)) return L.fail("COM_UNKOWN_DS_TYPE", {L.table_name(), std::to_string(i), std::to_string(d.type)});
    if (!size_ok(d))
      return L.fail("DS_SIZE", {L.table_name(), std::to_string(i), std::to_string(d.first), std::to_string(d.count)});
    d.read_done = dl_get32(&r[14]);
    d.write_done = dl_get32(&r[18]);
    d.recv_done = dl_get32(&r[22]);
    if (d.type == 5) dev.global = true;
    dev.sets.push_back(d);
  }
  cfg->devices.push_back(std::move(dev));
  return 0;
}

}  // namespace

// The node follows the last hop and zeros fill the rest: route 5, 7, 0, 0 with node 12 gives
// "DM.5.7.12.0.0". A hop behind a zero is ignored; four hops put the node in fifth place.
void pn_master_path(const uint16_t route[4], uint16_t node, char* out, size_t size) {
  unsigned v[5] = {0, 0, 0, 0, 0};
  int n = 0;
  while (n < 4 && route[n] != 0) {
    v[n] = route[n];
    n++;
  }
  if (n < 5) v[n] = node;
  std::snprintf(out, size, "DM.%u.%u.%u.%u.%u", v[0], v[1], v[2], v[3], v[4]);
}

void pn_slave_path(uint16_t path, char* out, size_t size) { std::snprintf(out, size, "DS.%u.0.0.0.0", unsigned(path)); }

namespace {

int load(Loader& L, const char* dir, const char* name, PN_CONFIG* cfg, PN_LINK* link);

}  // namespace

int pn_load_config(const char* dir, const char* name, PN_CONFIG* cfg, PN_FAULT* fault, PN_LINK* link) {
  *cfg = PN_CONFIG{};
  *fault = PN_FAULT{};
  Loader L;
  L.fault = fault;
  // Vectors and strings grow throughout the load; running out of memory becomes an ordinary fault
  // here instead of an exception for the caller.
  try {
    return load(L, dir, name, cfg, link);
  } catch (const std::bad_alloc&) {
    return L.fail("NOMEMORY");
  }
}

namespace {

int load(Loader& L, const char* dir, const char* name, PN_CONFIG* cfg, PN_LINK* link) {
  if (dl_ct_open(&L.ct, dir, name)) return L.fail(L.ct.key, L.ct.args);
  // Driver and decoder tables must both exist. A file with just these two passes here and ends at
  // "NO_DATASETS".
  if (L.ct.f.count < 2) return L.fail("NOTRIGGERS");
  std::vector<uint8_t> h, r;
  if (L.select(0, &h, DRIVER_HDR)) return -1;
  cfg->pd_mbx = dl_get32(&h[0]);
  cfg->adapter_status = dl_get16(&h[4]);
  if (link) {
    if (int rc = pn_link_init(link)) {
      if (rc == PN_E_MAP) return L.fail("COM_MAP", {ncb_last_error()->text});
      return L.fail("COM_INIT", {std::to_string(rc)});
    }
  }
  // Nothing is taken from this table's header, hence no buffer and a needed size of 0. The
  // decoders must be loaded before the devices, whose data sets look them up by mailbox.
  if (L.select(1, nullptr, 0)) return -1;
  if (L.ct.f.tbl.rec_count == 0) return L.fail("NODECODERS");
  for (uint32_t i = 0; i < L.ct.f.tbl.rec_count; i++) {
    if (L.record(i, &r, DECODER_REC)) return -1;
    PN_DECODER d{dl_get32(&r[0]), dl_get16(&r[4])};
    int k = tag_kind(d.mbx);
    if (k != KV_MAILBOX) return L.rec_fail("BAD_MAILBOX", i, k);
    cfg->decoders.push_back(d);
  }
  // The PD mailbox must go in before any device adds its tags, since element 0 is its place;
  // build_paths restores the same order when it drops a device.
  cfg->ctrl_tags.push_back(cfg->pd_mbx);
  for (uint32_t t = 2; t < L.ct.f.count; t++)
    if (load_device(L, t, cfg)) return -1;
  size_t sets = 0;
  for (const PN_DEVICE& d : cfg->devices) sets += d.sets.size();
  if (sets == 0) return L.fail("NO_DATASETS");
  return 0;
}

}  // namespace
