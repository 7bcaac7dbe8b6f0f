// Dravik's configuration: the parameter file, the logical ports of edi_dev.ct, the station table
// of qn__.ct (eths.ct for COM 9 and 10), the drop windows, and the initialisation in its order.
#include <strings.h>

#include <cstring>

#include "dravik.h"
#include "kvcm.h"
#include "kvkernel.h"

namespace {

uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
// The top byte is widened to unsigned before its shift, since a set high bit would otherwise land
// in the sign bit of an int. Bytes 78 56 34 12 (hex) give 0x12345678.
uint32_t get32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

struct PORT {
  uint16_t lport, field, type;
  std::string family;
};

// Closes the CT file on every path out.
struct CtFile {
  KVCM_FILE f{};
  // Set only after a successful kvcm_open, so the destructor leaves a file that never opened
  // alone.
  bool open = false;
  ~CtFile() {
    if (open) kvcm_close(&f);
  }
};

bool eths(int com) { return com == 9 || com == 10; }

// A table name read as a decimal number, -1 when it is none.
long table_number(const KVCM_ENTRY& e) {
  // One byte longer than the name field, so a name that fills the field still ends in a zero.
  char nm[KVCM_NAME_SIZE + 1] = {};
  std::memcpy(nm, e.name, KVCM_NAME_SIZE);
  // Without this test strtol would turn an empty name into 0, a valid port number.
  if (!nm[0]) return -1;
  char* end = nullptr;
  long n = std::strtol(nm, &end, 10);
  // Text after the digits disqualifies the name: "12" gives 12, "12a" gives -1.
  return *end ? -1 : n;
}

}  // namespace

int drv_read_prm(const std::string& path, int com, std::string* task, std::string* driver) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  std::vector<uint8_t> b;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  bool err = std::ferror(f);
  std::fclose(f);
  if (err || b.size() < DRV_PRM_REC) return -1;
  // The first matching record wins, and a tail shorter than a record is ignored: 150 bytes hold
  // records at 0 and 71. Both texts are cut at their field width, so they need no terminating
  // zero.
  for (size_t at = 0; at + DRV_PRM_REC <= b.size(); at += DRV_PRM_REC) {
    if (get16(&b[at]) != com) continue;
    *task = std::string(reinterpret_cast<const char*>(&b[at + 2]), strnlen(reinterpret_cast<const char*>(&b[at + 2]), 60));
    *driver = std::string(reinterpret_cast<const char*>(&b[at + 62]), strnlen(reinterpret_cast<const char*>(&b[at + 62]), 9));
    return 0;
  }
  return -2;
}

// The pointer refers into the station vector, so it holds only while that vector does not grow.
const DRV_STATION* drv_station(const DRAVIK* d, uint16_t lsta) {
  for (const DRV_STATION& s : d->stations)
    if (s.lsta == lsta) return &s;
  return nullptr;
}

void drv_load_ports(DRAVIK* d) {
  std::vector<PORT> ports;
  std::string where;  // the port file's full path, or why it could not be opened
  {
    CtFile c;
    if (kvcm_open(&c.f, d->app.c_str(), "ct/edi_dev.ct") != KVCM_OK) {
      where = kvcm_open_error();
    } else {
      where = std::string(kvcm_open_path()) + " holds none";
      c.open = true;
      if (kvcm_get_hdr(&c.f, 0) == KVCM_OK && c.f.tbl.rec_size >= DRV_PORT_REC && c.f.tbl.rec_size <= 4096) {
        std::vector<uint8_t> rec(c.f.tbl.rec_size);
        for (uint32_t i = 0; i < c.f.tbl.rec_count; i++) {
          // A read failure keeps the ports gathered so far; only an empty list is an error.
          if (kvcm_read_rec(&c.f, rec.data(), i) != KVCM_OK) break;
          char name[11] = {};
          std::memcpy(name, &rec[6], 10);
          std::string nm(name);
          // The family is the name up to its first underscore, or the whole name when it has none:
          // "qn__" gives "qn".
          ports.push_back({get16(&rec[0]), get16(&rec[4]), get16(&rec[16]), nm.substr(0, nm.find('_'))});
        }
      }
    }
  }
  if (ports.empty()) return drv_post(d, "LPORT_MISS", where.c_str(), 0);

  const char* file = eths(d->com) ? "ct/eths.ct" : "ct/qn__.ct";
  const char* family = eths(d->com) ? "eths" : "qn";
  CtFile c;
  if (kvcm_open(&c.f, d->app.c_str(), file) != KVCM_OK) return drv_post(d, "NOQNCT", kvcm_open_error(), 0);
  c.open = true;
  for (const PORT& p : ports) {
    if (strcasecmp(p.family.c_str(), family) != 0 || p.type != 0x20) continue;
    for (uint32_t t = 0; t < c.f.count; t++) {
      // The first table that is not of type 'S' ends the search for this port, so station tables
      // count only at the front of the file.
      if (kvcm_get_hdr(&c.f, t) != KVCM_OK || c.f.tbl.id != 'S') break;
      const KVCM_ENTRY e = c.f.tbl;
      if (table_number(e) != p.lport) continue;
      // The header block must hold the 20 bytes read, the records the 31 bytes used.
      if (e.hdr_size < DRV_STN_HDR || e.hdr_size > 4096) continue;
      std::vector<uint8_t> hdr(e.hdr_size);
      // A table numbered like the port but belonging to another COM number is passed over, and the
      // search goes on.
      if (kvcm_read_hdr(&c.f, hdr.data()) != KVCM_OK || get16(&hdr[8]) != d->com) continue;
      std::memcpy(d->stn_hdr, hdr.data(), DRV_STN_HDR);
      // From here the table is known to be ours, so damage ends the start-up instead of moving on
      // to the next table.
      if (e.rec_count == 0 || e.rec_size < DRV_STN_REC || e.rec_size > 4096)
        return drv_post(d, "LS_COR", nullptr, 0);
      std::vector<uint8_t> rec(e.rec_size);
      for (uint32_t i = 0; i < e.rec_count; i++) {
        if (kvcm_read_rec(&c.f, rec.data(), i) != KVCM_OK) return drv_post(d, "LS_COR", nullptr, 0);
        DRV_STATION s{};
        s.cls = get16(&rec[0]);
        s.status_tag = get32(&rec[2]);
        s.lsta = get16(&rec[6]);
        s.type = get16(&rec[16]);
        std::memcpy(s.adr, &rec[18], 6);
        s.flag = rec[26];
        s.drop = rec[27];
        s.mmi = rec[28];
        s.zone = get16(&rec[29]);
        d->stations.push_back(s);
      }
      d->lport = p.lport;
      d->lport_field = p.field;
      d->errmsg_tag = get32(&d->stn_hdr[16]);
      d->net.first = get16(&d->stn_hdr[10]);
      d->net.last = get16(&d->stn_hdr[12]);
      return;
    }
  }
  drv_post(d, "NO_LPORT", nullptr, 0);
}

void drv_set_windows(DRAVIK* d) {
  for (const DRV_STATION& s : d->stations) {
    // Checked before the number is used as an index: drops has entries 0 to 99.
    if (s.drop > DRV_MAX_DROP) {
      char t[16];
      std::snprintf(t, sizeof t, "%d", s.drop);
      return drv_post(d, "HIGHDROP", t, 0);
    }
    if (s.drop > d->high_drop) d->high_drop = s.drop;
    DRV_DROP& w = d->drops[s.drop];
    if (eths(d->com)) {
      w.window = 10;
    } else if (s.adr[3] == 0 && s.flag == 0 && s.type > 10 && s.type != 21) {
      // Only an unset window is filled, while the branch below always sets 1. One station of that
      // kind therefore holds the whole drop at 1, whatever the order of the stations.
      if (w.window == 0) w.window = d->com == 5 ? 16 : d->com == 8 ? 2 : 32;
    } else {
      w.window = 1;
    }
  }
  // Drop 0 gets a window even when no station names it; other drops without a station stay at 0.
  if (d->drops[0].window == 0) d->drops[0].window = d->com == 5 ? 16 : eths(d->com) ? 10 : 32;
  // A class-1 station without logical number starts with a clean status.
  for (const DRV_STATION& s : d->stations) {
    if (s.cls != 1 || s.lsta != 0 || (s.status_tag >> 16) == 0xFFFF) continue;
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    uint32_t tag = s.status_tag;
    kv_write(d->task, &tag, 1, &v);
  }
}

// The order matters: the ports step supplies the stations for the windows and the port number that
// selects the DCT files, and the trigger lists and queues need the loaded tables. The station,
// trigger and exception lists are only appended to, so they must be empty on entry.
void drv_init(DRAVIK* d) {
  for (auto& k : d->tables) k.clear();
  for (DRV_DROP& w : d->drops) w = DRV_DROP{};
  d->work.assign(8192, 0);
  drv_load_ports(d);
  drv_set_windows(d);
  drv_load_dct(d);
  // Unset triggers are added too, which keeps positions aligned with tables: after three
  // block-write tables, entry 3 belongs to the first read table.
  for (const DRV_TABLE& t : d->tables[DRV_BWR]) d->trig_tags.push_back(t.write_trigger);
  for (const DRV_TABLE& t : d->tables[DRV_RD]) d->trig_tags.push_back(t.read_trigger);
  // Exception tag lists: the first tag of each row; rows without a tag the kernel knows are left
  // out of the list (the kernel's change scan takes only known tags), the row of each kept.
  for (const DRV_TABLE& t : d->tables[DRV_EXC]) {
    std::vector<uint32_t> tags;
    std::vector<int> rows;
    for (size_t i = 0; i < t.rows.size() && tags.size() < DRV_MAX_EXC_TAGS; i++) {
      const DRV_ROW& r = t.rows[i];
      // A row without tags gets the "no tag" value and is dropped by the test below. The offset
      // was checked against the tag area when the file was parsed.
      uint32_t tag = r.ntags ? get32(&t.tags[r.tag_off]) : 0xFFFFFFFFu;
      uint16_t kind = 0;
      if ((tag >> 16) == 0xFFFF || kv_get_tag_info(&tag, 1, &kind, nullptr) != 0 || kind == KV_MAILBOX) continue;
      tags.push_back(tag);
      // If row 1 of rows 0 to 2 is left out, this list is 0, 2, so a change at position 1 leads
      // back to row 2.
      rows.push_back(int(i));
    }
    // Added even when empty, so that the index stays the table's number.
    d->exc_tags.push_back(std::move(tags));
    d->exc_rows.push_back(std::move(rows));
  }
  drv_init_queues(d);
  drv_net_open(d);
}
