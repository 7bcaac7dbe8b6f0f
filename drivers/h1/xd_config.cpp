// Loads xtidrv.ct into plain records: the station, the decoder mailboxes and one device per
// device table with its data sets. Every length, tag and code read from the file is checked
// before use; the first fault ends the load with its key, except duplicate control tags, which
// are all collected before the load fails.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "dl_ct.h"
#include "xtidrv.h"

namespace {

// Smallest lengths the load asks for, so the fixed offsets used below stay inside the buffers. The
// last extra word of a data set, for example, is read at 66 + 4 * 2 = 74 and ends at 78.
constexpr uint32_t STATION_HDR = 14, DECODER_REC = 6, DEVICE_HDR = 116, DATASET_REC = 78;


// A fixed-width text field, cut at its first NUL, into out (size bytes with the terminator).
void copy_field(char* out, size_t size, const uint8_t* field, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char*>(field), width);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, field, n);
  out[n] = 0;
}

bool names_tag(uint32_t tag) { return dl_tag_kind(tag) != DL_KIND_NONE; }

// Couples the open table file with the caller's fault record. Its helpers return -1 after filling
// the fault, so a caller can pass the failure straight on.
struct Loader {
  DL_CT ct;
  XD_FAULT* fault;
  // Replaces key, arguments and status but leaves the duplicates list alone, so names collected
  // earlier survive into the final IMX_UNIQUE fault.
  int fail(const char* key, std::vector<std::string> args = {}, int status = DL_ST_ERROR) {
    fault->key = key;
    fault->args = std::move(args);
    fault->status = status;
    return -1;
  }
  std::string table_name() const { return dl_ct_table_name(&ct); }
  // Makes table i the current one: record(), table_name() and the record count refer to the table
  // selected last.
  int select(uint32_t i, std::vector<uint8_t>* hdr, uint32_t need) {
    return dl_ct_table(&ct, i, hdr, need) ? fail(ct.key, ct.args) : 0;
  }
  int record(uint32_t i, std::vector<uint8_t>* rec, uint32_t need) {
    return dl_ct_record(&ct, i, rec, need) ? fail(ct.key, ct.args) : 0;
  }
};

// Reads a message tag's text (buffer of `size` with the terminator) into out.
int read_text(int16_t task, uint32_t tag, char* out, uint16_t size) {
  // The caller's size must not exceed these 64 bytes, because it is handed to the read as the
  // buffer's capacity.
  char buf[64] = {};
  KV_MSGVAL v{buf, size, 0};
  // A failed read that left no error number still returns nonzero, as callers take 0 for success.
  if (kv_read(task, &tag, 1, &v) != 0) return kv_get_errno(task) ? kv_get_errno(task) : -1;
  size_t n = strnlen(buf, v.len < size ? v.len : size_t(size) - 1);
  std::memcpy(out, buf, n);
  out[n] = 0;
  return 0;
}

// Device type settings: the control area and the functions without acknowledgement.
void device_type(H1_DEVICE* d, uint16_t ctrl_block) {
  // Type 2 ignores the block from the file and uses block 0. An unknown type gets an all-zero
  // control area, which makes load_device skip the block rule for it.
  H1_CTRL_AREA& c = d->ctrl;
  switch (d->dev_type) {
    case 0: case 5: c = {1, ctrl_block, 1, 4, 2, 1}; break;
    case 1: c = {1, ctrl_block, 2, 4, 1, 1}; break;
    case 2: c = {1, 0, 1, 4, 2, 1}; break;
    case 3: case 4:
      c = {1, ctrl_block, 1, 4, 2, 0};
      d->no_ack[0] = d->no_ack[1] = d->no_ack[2] = 1;
      break;
    default: c = {}; break;
  }
}

// The first source present wins: MAC tag, IP tag, fixed MAC, fixed IP. A tag that cannot be read
// or holds a malformed address ends the load instead of falling back to the next source.
int load_address(Loader& L, int16_t task, XD_DEVCFG& dc, const uint8_t* h, XD_CONFIG* cfg) {
  H1_DEVICE& d = dc.dev;
  uint32_t mac_tag = dl_get32(h + 20), ip_tag = dl_get32(h + 24);
  if (names_tag(mac_tag)) {
    dc.mac_tag = mac_tag;
    if (int rc = read_text(task, mac_tag, d.mac, sizeof d.mac)) return L.fail("KVREAD", {std::to_string(rc)});
    if (valid_mac(d.mac) != 0) return L.fail("MAC_ADDRESS", {d.name, d.mac});
  } else if (names_tag(ip_tag)) {
    dc.ip_tag = ip_tag;
    if (int rc = read_text(task, ip_tag, d.ip, sizeof d.ip)) return L.fail("KVREAD", {std::to_string(rc)});
    if (valid_ip(d.ip) != 0) return L.fail("IP_ADDRESS", {d.name, d.ip});
  } else if (h[28]) {
    copy_field(d.mac, sizeof d.mac, h + 28, 12);
  } else if (h[42]) {
    copy_field(d.ip, sizeof d.ip, h + 42, 16);  // at most 15 characters and the terminator
  } else {
    return L.fail("ETHERADDR", {d.name}, DL_ST_STOPPED);
  }
  // Each device overwrites the listener's address of its own kind, so the last device loaded with
  // a MAC, or with an IP, decides it.
  if (d.mac[0]) std::memcpy(cfg->listen_mac, d.mac, sizeof d.mac);
  else std::memcpy(cfg->listen_ip, d.ip, sizeof d.ip);
  return 0;
}

int load_device(Loader& L, int16_t task, uint32_t t, const XD_OPTIONS& opt, XD_CONFIG* cfg,
                std::set<uint32_t>& ctrl_tags, bool* seen) {
  std::vector<uint8_t> h, r;
  if (L.select(t, &h, DEVICE_HDR)) return -1;
  // A table without records adds no device, and its header is not examined further.
  if (L.ct.f.tbl.rec_count == 0) return 0;
  XD_DEVCFG dc;
  dc.dev = H1_DEVICE{};
  H1_DEVICE& d = dc.dev;
  copy_field(d.name, sizeof d.name, h.data(), 18);
  // Types above 255 become 255, an unknown type. Plain truncation would turn 256 into the valid
  // type 0.
  d.dev_type = uint8_t(dl_get16(&h[18]) > 0xFF ? 0xFF : dl_get16(&h[18]));
  device_type(&d, dl_get16(&h[94]));
  uint16_t carea = d.ctrl.area, cblock = d.ctrl.block;
  if (d.ctrl.area && xd_block_rule(&carea, &cblock) != 0) return L.fail("IMX_REGISTER", {d.name});
  d.ctrl.area = uint8_t(carea);
  d.ctrl.block = cblock;
  cfg->listen_type = d.dev_type;
  if (load_address(L, task, dc, h.data(), cfg)) return -1;
  for (int fn = 0; fn < H1_FUNCS; fn++) {
    // The field is copied at full width and may have no terminator, so the length is kept beside
    // it.
    std::memcpy(d.tsap[fn], &h[58 + 12 * fn], H1_TSAP_FIELD);
    d.tsap_len[fn] = uint8_t(strnlen(d.tsap[fn], H1_TSAP_FIELD));
    d.mode[fn] = dl_get16(&h[68 + 12 * fn]);
    d.ep[fn] = -1;
    d.state[fn] = H1_ST_CLOSED;
    dc.disable_tag[fn] = dl_get32(&h[104 + 4 * fn]);
  }
  d.status_tag = dl_get32(&h[96]);
  for (uint32_t j = 0; j < L.ct.f.tbl.rec_count; j++) {
    *seen = true;
    if (L.record(j, &r, DATASET_REC)) return -1;
    XD_DATASET s;
    s.reply_mbx = dl_get32(&r[0]);
    s.ctrl_tag = dl_get32(&r[4]);
    copy_field(s.name, sizeof s.name, &r[8], 50);
    int kind = dl_tag_kind(s.reply_mbx);
    std::string jt = std::to_string(j);
    if (kind != KV_MAILBOX) return L.fail("BAD_MAILBOX", {L.table_name(), jt, std::to_string(kind)});
    bool known = false;
    for (uint32_t dec : cfg->decoders) known = known || dec == s.reply_mbx;
    if (!known) return L.fail("UNKNOWN_DEC", {L.table_name(), jt, std::to_string(kind)});
    // The set spans all devices. The first holder of a tag is kept; a later one is only noted by
    // name and skipped, so the scan can go on to find further duplicates.
    if (!ctrl_tags.insert(s.ctrl_tag).second) {
      L.fault->duplicates.push_back(s.name);
      continue;
    }
    s.addr.area = dl_get16(&r[58]);
    s.addr.block = dl_get16(&r[60]);
    for (int k = 0; k < 3; k++) s.addr.extra[k] = dl_get32(&r[66 + 4 * k]);
    // The template needs the area as written in the file, so it is built before the block rule.
    // Area 1 with block 0x12C becomes area 0x78, which word_area() would no longer recognise.
    s.head = xd_template(d.dev_type, s.addr.area, dl_get16(&r[62]), dl_get16(&r[64]), opt);
    if (xd_block_rule(&s.addr.area, &s.addr.block) != 0) return L.fail("IMX_REGISTER", {s.name});
    dc.sets.push_back(s);
  }
  cfg->devices.push_back(std::move(dc));
  return 0;
}

bool word_area(uint16_t a) { return a == 1 || (a >= 6 && a <= 10) || a == 16; }

}  // namespace

int valid_mac(const char* text) {
  if (!text || std::strlen(text) != 12) return -1;
  for (int i = 0; i < 12; i++)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return -1;
  return 0;
}

// Returns 0 for digits with exactly three dots in at most 15 characters; this checks the shape,
// not the range of each number.
int valid_ip(const char* text) {
  if (!text || std::strlen(text) > 15) return -1;
  int dots = 0;
  for (const char* p = text; *p; p++) {
    if (*p == '.') {
      if (++dots > 3) return -1;
    } else if (*p < '0' || *p > '9') {
      return -1;
    }
  }
  return dots == 3 ? 0 : -1;
}

// Finds the first occurrence as a plain substring and reads the digits right after it: "-m" in
// "-d7 -m64" gives 64, and an option without digits gives 0.
int xd_find_option(const char* args, const char* option, int* value) {
  if (value) *value = 0;
  if (!args || !option || !*option) return 0;
  const char* p = std::strstr(args, option);
  if (!p) return 0;
  if (value) {
    long v = 0;
    // Stopping once v reaches 1000000 bounds the result to 9999999, so long digit strings cannot
    // overflow.
    for (const char* q = p + std::strlen(option); *q >= '0' && *q <= '9' && v < 1000000; q++) v = v * 10 + (*q - '0');
    *value = int(v);
  }
  return 1;
}

// Anything outside 1 to 1023 falls back to 32, including "-m0" and "-m" without a number.
int xd_pipe_kb(int found, int value) { return found && value >= 1 && value <= 1023 ? value : 32; }

// A failure adds 5 and a good wait takes 1 off. Only the good wait that reaches zero returns 1, so
// after three failures from zero that is the fifteenth.
int xd_count_wait(int* errors, int rc) {
  if (rc != 0) {
    if (*errors < 1000) *errors += 5;
    return 0;
  }
  return *errors > 0 && --*errors == 0 ? 1 : 0;
}

// Folds the high byte of an area 1 block into the area: block 0x88FF gives area 0xFF, block 0xFF.
// From 0x8900 on it fails and leaves both values unchanged. Other areas just keep the low byte of
// the block.
int xd_block_rule(uint16_t* area, uint16_t* block) {
  if (*area == 1 && *block > 0xFF) {
    unsigned a = 0x77u + (*block >> 8);
    if (a > 0xFF) return -1;  // the area byte of the frame cannot carry it
    *area = uint16_t(a);
  }
  *block &= 0xFF;
  return 0;
}

DS_HEAD_REC xd_template(uint8_t dev_type, uint16_t area, uint16_t start, uint16_t count, const XD_OPTIONS& opt) {
  int size = 0;
  uint16_t flags = 0;
  constexpr uint16_t SWAP = DS_W0_BYTESWAP | DS_W0_BITORDER;
  // Areas 250 to 255 come in pairs of 1, 2 and 4 bytes, the even one of each pair swapped. The
  // device type below may override this.
  if (area >= 250 && area <= 255) {
    size = area <= 251 ? 1 : area <= 253 ? 2 : 4;
    if (area % 2 == 0) flags = SWAP;
  }
  switch (dev_type) {
    case 0: case 3: case 5:
      if (word_area(area)) size = 2, flags = SWAP;
      else if ((area >= 2 && area <= 5) || area == 17) size = 1, flags = SWAP;
      flags &= uint16_t(~(DS_W0_FLAG10 | DS_W0_BITBASE));
      break;
    case 1: case 4:
      size = 1;
      flags = SWAP;
      // Rounds an odd count up, 7 to 8. 65535 is left as it is, since the increment would wrap to
      // 0.
      if (opt.even && word_area(area) && (count & 1) && count < 0xFFFF) count++;
      break;
    case 2:
      // A size of 0 means no entry for this area, so the size and flags chosen above stay.
      if (int s = h1_type2_elem_size(area)) size = s, flags |= SWAP;
      flags |= DS_W0_FLAG10 | DS_W0_BITBASE;
      break;
    default: break;
  }
  DS_HEAD_REC h;
  h.word0 = uint16_t(size << 12 | flags | DS_MARKER);
  h.count = count;
  h.start = start;
  h.code = DS_CODE_WHOLE;
  return h;
}

// Table 0 is the station, table 1 the decoders, and the rest are devices, whose mailboxes are
// checked against the decoders read first. The fault must come in with an empty duplicates list,
// as it is not cleared here. After a failure cfg may be partly filled.
int xd_load_config(int16_t task, const char* dir, const char* name, const XD_OPTIONS& opt, XD_CONFIG* cfg,
                   XD_FAULT* fault) {
  Loader L;
  L.fault = fault;
  *cfg = XD_CONFIG{};
  if (dl_ct_open(&L.ct, dir, name)) return L.fail(L.ct.key, L.ct.args);
  if (L.ct.f.count < 3) return L.fail("NOTRIGGERS");
  std::vector<uint8_t> h, r;
  if (L.select(0, &h, STATION_HDR)) return -1;
  cfg->req_mbx = dl_get32(&h[0]);
  std::memcpy(cfg->station.tsap, &h[4], H1_TSAP_FIELD);
  cfg->station.tsap_len = uint8_t(strnlen(cfg->station.tsap, H1_TSAP_FIELD));
  if (L.select(1, nullptr, 0)) return -1;
  if (L.ct.f.tbl.rec_count == 0) return L.fail("NO_DECODERS");
  for (uint32_t j = 0; j < L.ct.f.tbl.rec_count; j++) {
    if (L.record(j, &r, DECODER_REC)) return -1;
    uint32_t tag = dl_get32(&r[0]);
    int kind = dl_tag_kind(tag);
    if (kind != KV_MAILBOX) return L.fail("BAD_MAILBOX", {L.table_name(), std::to_string(j), std::to_string(kind)});
    cfg->decoders.push_back(tag);
  }
  std::set<uint32_t> ctrl_tags;
  bool seen = false;
  for (uint32_t t = 2; t < L.ct.f.count; t++)
    if (load_device(L, task, t, opt, cfg, ctrl_tags, &seen)) return -1;
  if (!seen) return L.fail("NO_DATASETS");
  // Tested after the last device table so that duplicates from all of them are listed; any other
  // fault returns earlier with its own key.
  if (!fault->duplicates.empty()) return L.fail("IMX_UNIQUE");
  return 0;
}
