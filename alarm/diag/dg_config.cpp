// dg_config.cpp: the diagnostic interface's configuration: the logger and the drivers from
// sys.ct, the records from diagpost.ct, each record's driver from the driver table qn__.ct.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "diagpost.h"
#include "kvcm.h"

namespace {
// Reads the configuration tables and registers a trigger for each tag the task has to watch. The
// logger and driver entries are loaded first and fill the driver slots; the record rows come next,
// and each one looks up its driver among those slots through the tables of the driver file. The
// accepted rows and their run-time state sit at the same index in two vectors, and that index is
// what a trigger hands back to the task. Kind sets are bit masks, so a failed kind query, which
// gives -1, has to be caught before it is used as a shift count.
constexpr uint32_t K(int kind) { return 1u << kind; }
constexpr uint32_t NUMERIC = K(KV_ANALOG) | K(KV_FLOAT) | K(KV_LONG);
constexpr uint32_t NOT_MBX = K(KV_DIGITAL) | K(KV_ANALOG) | K(KV_FLOAT) | K(KV_MESSAGE) | K(KV_LONG);

// The two words are the ones Insert stores: the task's address, then an index. The adapters below
// must read them in that order.
diag_task* self(KVDTP_WORD* w) { return reinterpret_cast<diag_task*>(w[0]); }
int index_of(KVDTP_WORD* w) { return int(intptr_t(w[1])); }
void on_reply(KVDTP_TAG*, KVDTP_VALUE* v, int16_t, KVDTP_WORD* w) { self(w)->OnReply(index_of(w), v); }
void on_ack(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD* w) { self(w)->OnAck(index_of(w)); }
void on_logger(KVDTP_TAG* e, KVDTP_VALUE*, int16_t, KVDTP_WORD* w) { self(w)->OnLoggerStatus(e->tag); }
void on_driver(KVDTP_TAG* e, KVDTP_VALUE*, int16_t, KVDTP_WORD* w) { self(w)->OnDriverStatus(index_of(w), e->tag); }
void on_purge(KVDTP_TAG* e, KVDTP_VALUE*, int16_t, KVDTP_WORD* w) { self(w)->OnPurge(index_of(w), e->tag); }
void on_zone(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD* w) { self(w)->OnZoneList(index_of(w)); }

int tag_kind(uint32_t tag) {
  uint16_t kind = 0, off = 0;
  return kv_get_tag_info(&tag, 1, &kind, &off) == 0 ? kind : -1;
}
// A text field of a record, terminated inside the field.
std::string field(const uint8_t* rec, size_t at, size_t most) {
  const char* p = reinterpret_cast<const char*>(rec + at);
  return std::string(p, strnlen(p, most));
}
uint16_t u16(const uint8_t* b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Each byte is widened before the shift, because a top byte of 0x80 or more shifted by 24 would
// overflow a signed int. Bytes 78 56 34 12 give 0x12345678.
uint32_t u32(const uint8_t* b, size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; }

struct CtFile {
  KVCM_FILE f{};
  // Closes the table on each of the early returns; the state test skips a file that did not open.
  ~CtFile() { if (f.state) kvcm_close(&f); }
};
}  // namespace

// The task's own address goes into the trigger, so the task must not move while the trigger
// context exists.
bool diag_task::Insert(uint32_t tag, KVDTP_FUNC fn, intptr_t index) {
  const KVDTP_WORD words[2] = {reinterpret_cast<KVDTP_WORD>(this), KVDTP_WORD(index)};
  if (kvdtp_insert(ctx_, tag, fn, 2, words, 0, nullptr) == 0) return true;
  ReportStatus(0, "TRIGINS");
  return false;
}

// Whether the tag passes: a wrong kind is refused ("ALD_BADTAG"); a reference whose kind query
// fails passes unless it is required.
bool diag_task::CheckTag(uint32_t tag, uint32_t kinds, bool required, bool* refused) {
  *refused = false;
  const int kind = tag_kind(tag);
  if (kind < 0) {
    if (!required) return true;
    ReportStatus(0, "ALD_BADTAG");
    *refused = true;
    return false;
  }
  // For an optional tag of the wrong kind the result is still true and only *refused is set: the
  // row is kept, and the caller leaves out that tag's trigger.
  if (!(kinds & K(kind))) {
    ReportStatus(0, "ALD_BADTAG");
    *refused = true;
    return !required;
  }
  return true;
}

int diag_task::Configure() {
  // The context must exist before the tables are loaded, since loading inserts triggers into it.
  // If its creation fails, the result is 0 with no records, and the run loop just sleeps until the
  // stop.
  if (kvdtp_init(&ctx_) != 0) {
    ctx_ = nullptr;
    ReportStatus(0, "TRIGCRE");
    return 0;
  }
  kvdtp_set_buffer_size(ctx_, 1024);  // whole frames in message values
  // Has to come before LoadDiag, whose driver lookup searches the slots filled here. Its result is
  // not used: a failure in sys.ct is reported, and the records are loaded all the same.
  LoadSys();
  return LoadDiag();
}

int diag_task::LoadSys() {
  CtFile ct;
  const std::string name = std::string(Domain() ? Domain() : "") + "/ct/sys.ct";
  if (kvcm_open(&ct.f, AppDir().c_str(), name.c_str()) != KVCM_OK)
    return ReportStatus(0, "NOSYSCT", {kvcm_open_error()}), 1;
  if (ct.f.count == 0) return ReportStatus(0, "NO_SYSCT_TABLES"), 2;
  if (kvcm_get_hdr(&ct.f, 0) != KVCM_OK || !kvcm_table_fits(&ct.f)) return ReportStatus(0, "CTINDEX"), 3;
  // Records are read into a fixed buffer of 660 bytes, so a table with another record size is
  // refused before the first read.
  if (ct.f.tbl.rec_size != 660) return ReportStatus(0, "CTRECORD"), 4;
  if (ct.f.tbl.rec_count == 0) return ReportStatus(0, "NO_SYSCT_RECORDS"), 5;
  bool warden = false;
  uint8_t rec[660];
  for (uint32_t i = 0; i < ct.f.tbl.rec_count; i++) {
    if (kvcm_read_rec(&ct.f, rec, i) != KVCM_OK) return ReportStatus(0, "READ_CT_RECORD"), 6;
    const std::string task = field(rec, 8, 116);
    std::string prog = field(rec, 148, 127);
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    for (char& c : prog) c = char(std::tolower(static_cast<unsigned char>(c)));
    const uint32_t status_tag = u32(rec, 124);
    const bool numeric = tag_kind(status_tag) >= 0 && (NUMERIC & K(tag_kind(status_tag)));
    if (strcasecmp(task.c_str(), "warden") == 0) {
      warden = true;
      // The logger counts as found even when its status tag is unusable; it is then not watched,
      // and logger_active_ keeps the value it had.
      if (!numeric) {
        ReportStatus(0, "ALD_BADTAG");
        continue;
      }
      Insert(status_tag, on_logger, -1);
      int32_t v = 0;
      KV_VALUE val{};
      const bool ok = kv_read(TaskId(), &status_tag, 1, &val) == 0;
      if (ok) v = tag_kind(status_tag) == KV_FLOAT ? int32_t(val.f) : tag_kind(status_tag) == KV_LONG ? val.l : val.i;
      // A status that cannot be read counts as active, so requests are still sent; only a value
      // read as 0 marks the logger as down.
      logger_active_ = (!ok || v != 0) ? 1 : 0;
    } else if (prog.find("dravik") != std::string::npos) {
      int slot = -1;
      const int id = task.empty() ? -1 : kv_find_task(TaskId(), task.c_str());
      if (id >= 0) {
        if (ndrivers_ < DG_MAX_DRIVERS) {
          // The task id, number and status of a driver share this slot index, handed out in the
          // order of the records.
          slot = ndrivers_++;
          drv_task_[slot] = int16_t(id);
          drv_num_[slot] = int32_t(std::strtol(field(rec, 532, 128).c_str(), nullptr, 10));
        } else {
          LogMessage(1, "DIAGPOST: Too many driver tasks, %s left out", {task});
        }
      }
      if (numeric) {
        // A driver without a slot is still watched, with index -1; OnDriverStatus logs its changes
        // and does nothing more.
        Insert(status_tag, on_driver, slot);
        KV_VALUE val{};
        if (slot >= 0 && kv_read(TaskId(), &status_tag, 1, &val) == 0) {
          const int k = tag_kind(status_tag);
          drv_status_[slot] = k == KV_FLOAT ? int32_t(val.f) : k == KV_LONG ? val.l : val.i;
        }
      }
    }
  }
  if (!warden) return ReportStatus(0, "NO_SYSCT_RECORDS"), 5;
  return 0;
}

int diag_task::LoadDiag() {
  CtFile ct;
  const std::string name = std::string(Domain() ? Domain() : "") + "/ct/diagpost.ct";
  if (kvcm_open(&ct.f, AppDir().c_str(), name.c_str()) != KVCM_OK) return ReportStatus(0, "NOCT", {kvcm_open_error()}), 1;
  if (ct.f.count == 0) return ReportStatus(0, "NO_CT_TABLES"), 2;
  if (kvcm_get_hdr(&ct.f, 0) != KVCM_OK || !kvcm_table_fits(&ct.f)) return ReportStatus(0, "CTINDEX"), 3;
  // Rows are read straight into a DG_ROW, so the sizes must match exactly.
  if (ct.f.tbl.rec_size != sizeof(DG_ROW)) {
    std::printf("DIAGPOST: Expected CT size %d, got %d instead\n", int(sizeof(DG_ROW)), int(ct.f.tbl.rec_size));
    return ReportStatus(0, "CTRECORD"), 4;
  }
  if (ct.f.tbl.rec_count == 0) return ReportStatus(0, "NO_CT_RECORDS"), 5;
  for (uint32_t i = 0; i < ct.f.tbl.rec_count; i++) {
    DG_ROW row{};
    if (kvcm_read_rec(&ct.f, &row, i) != KVCM_OK) return ReportStatus(0, "READ_CT_RECORD"), 6;
    // The checks run to the end of the row even after a failure, so every bad tag is reported
    // before the row is dropped.
    bool bad = false, refused = false, ack_refused = false, purge_refused = false, zone_refused = false;
    const int rk = tag_kind(row.reply);
    if (!CheckTag(row.reply, K(KV_MESSAGE) | K(KV_MAILBOX), true, &refused)) bad = true;
    else reply_kind_ = rk;
    CheckTag(row.ack_mbx, K(KV_MAILBOX), false, &ack_refused);
    if (!CheckTag(row.logger_mbx, K(KV_MAILBOX), true, &refused)) bad = true;
    if (!CheckTag(row.read_trig, NOT_MBX, true, &refused)) bad = true;
    if (!CheckTag(row.logon_trig, NOT_MBX, true, &refused)) bad = true;
    if (!CheckTag(row.ack_tag, K(KV_LONG), true, &refused)) bad = true;
    CheckTag(row.purge_tag, NUMERIC, false, &purge_refused);
    CheckTag(row.zone_tag, K(KV_MESSAGE), false, &zone_refused);
    if (bad) {
      LogMessage(1, "DIAGPOST: Found bad tags in configuration on row %d - ignoring row.", {i});
      continue;
    }
    row.zones[sizeof row.zones - 1] = 0;
    // The index counts accepted rows, not table rows: if table row 1 is refused, row 2 becomes
    // record 1. Triggers, alarm messages and forwarded copies use this number.
    const int r = int(recs_.size());
    recs_.push_back(row);
    rstate_.push_back({});
    if (!Insert(row.reply, on_reply, r)) return 8;
    if (!ack_refused && !Insert(row.ack_mbx, on_ack, r)) return 8;
    // An optional tag that could not be resolved passed CheckTag without being refused, so its
    // kind is asked again here before a trigger is inserted.
    if (!purge_refused && row.purge_tag != KV_NOTAG && tag_kind(row.purge_tag) >= 0) {
      Insert(row.purge_tag, on_purge, r);
      KV_VALUE val{};
      if (kv_read(TaskId(), &row.purge_tag, 1, &val) == 0) {
        const int k = tag_kind(row.purge_tag);
        const double v = k == KV_FLOAT ? val.f : k == KV_LONG ? val.l : val.i;
        // OnPurge compares against this starting value. A tag that is already 1 at start causes no
        // purge, and its later change to 0 triggers a PLC logon.
        rstate_[r].purge = v == 1 ? 1 : 0;
      }
    }
    if (!zone_refused && row.zone_tag != KV_NOTAG && tag_kind(row.zone_tag) >= 0) Insert(row.zone_tag, on_zone, r);
    rstate_[r].driver = DriverLookup(row.read_trig);
    // The record stays in use without a driver, but Pace returns at once for it and a driver stop
    // does not purge it.
    if (rstate_[r].driver < 0) {
      std::printf("Record %d: Driver instance not found.\n", r);
      std::fflush(stdout);
    } else {
      LogMessage(4, "Record %d: Driver task=%d", {r, drv_task_[rstate_[r].driver]});
    }
  }
  if (recs_.empty()) return ReportStatus(0, "NO_CT_RECORDS"), 5;
  return 0;
}

// Works in two passes: the table whose header names the read trigger gives a port, then the table
// listing that port gives a driver number, which is matched against the slots. A trigger on port
// 3, with port 3 listed under number 1, yields the slot whose drv_num_ is 1. Any failure gives -1.
int diag_task::DriverLookup(uint32_t read_trig) {
  CtFile ct;
  if (kvcm_open(&ct.f, AppDir().c_str(), "ct/qn__.ct") != KVCM_OK) return ReportStatus(0, "NOCT", {kvcm_open_error()}), -1;
  if (ct.f.count == 0) return ReportStatus(0, "NO_CT_TABLES"), -1;
  // The low half of a tag is its type and the high half its element: 0x0012005F gives type 0x5F
  // and element 0x12.
  const uint16_t type = uint16_t(read_trig & 0xFFFF), elem = uint16_t(read_trig >> 16);
  int port = -1;
  bool found = false;
  std::vector<uint8_t> hdr, rec;
  for (uint32_t t = 0; t < ct.f.count && !found; t++) {
    if (kvcm_get_hdr(&ct.f, t) != KVCM_OK || !kvcm_table_fits(&ct.f)) return ReportStatus(0, "CTINDEX"), -1;
    if (ct.f.tbl.id != 95 || ct.f.tbl.name[0] != '_' || ct.f.tbl.rec_count == 0) continue;
    hdr.assign(ct.f.tbl.hdr_size, 0);
    // Eighteen bytes are needed because the element is read from bytes 16 and 17.
    if (ct.f.tbl.hdr_size < 18 || kvcm_read_hdr(&ct.f, hdr.data()) != KVCM_OK) {
      std::printf("Error reading Read/Write control header\n");
      continue;
    }
    if (u16(hdr.data(), 14) != type || u16(hdr.data(), 16) != elem) continue;
    found = true;
    rec.assign(ct.f.tbl.rec_size, 0);
    if (ct.f.tbl.rec_size < 8 || kvcm_read_rec(&ct.f, rec.data(), 0) != KVCM_OK) return ReportStatus(0, "READ_CT_RECORD"), -1;
    // The sign is kept on purpose of the test below: 0xFFFF becomes -1 and counts as no port.
    port = int16_t(u16(rec.data(), 6));
  }
  if (!found || port < 0) return -1;
  for (uint32_t t = 0; t < ct.f.count; t++) {
    if (kvcm_get_hdr(&ct.f, t) != KVCM_OK || !kvcm_table_fits(&ct.f)) return ReportStatus(0, "CTINDEX"), -1;
    if (ct.f.tbl.rec_count == 0) continue;
    // Empty tables are skipped, but the first filled table of another sort ends the search, so the
    // port tables must stand ahead of the others.
    if (ct.f.tbl.id != 83 || ct.f.tbl.name[0] != 'S') break;
    hdr.assign(ct.f.tbl.hdr_size, 0);
    if (ct.f.tbl.hdr_size < 10 || kvcm_read_hdr(&ct.f, hdr.data()) != KVCM_OK) {
      std::printf("Error reading port def\n");
      continue;
    }
    rec.assign(ct.f.tbl.rec_size, 0);
    for (uint32_t i = 0; i < ct.f.tbl.rec_count && ct.f.tbl.rec_size >= 8; i++) {
      if (kvcm_read_rec(&ct.f, rec.data(), i) != KVCM_OK) break;
      if (int16_t(u16(rec.data(), 6)) != port) continue;
      const int num = int16_t(u16(hdr.data(), 8));
      for (int s = 0; s < ndrivers_; s++) {
        if (drv_num_[s] == num) return s;
      }
      // The first record with the port decides; later tables are not searched when its number
      // matches no slot.
      return -1;
    }
  }
  return -1;
}
