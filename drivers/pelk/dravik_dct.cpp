// Dravik's request tables: the DCT files of the logical port, found by kind letter and port
// number without regard to case, read whole and checked row by row before anything uses them.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dravik.h"
#include "kvkernel.h"
#include "kvmsg.h"

namespace {

uint16_t get16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t get32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }

const char kLetters[DRV_KINDS] = {'E', 'W', 'R', 'U'};
const char* const kKindKeys[DRV_KINDS] = {"WR_DCT", "BWR_DCT", "RD_DCT", "RDU_DCT"};

// Bytes an object of a descriptor type takes in the frame (message rows of COM 9 and 10 copy as
// many bytes as the type says).
int object_bytes(uint8_t type, int kind, int com) {
  if (kind == KV_MESSAGE && (com == 9 || com == 10)) return type ? type : 1;
  switch (type) {
    case 16: return 2;
    case 32: return 4;
    default: return 1;
  }
}

// "E001_abc.dct" and the like for this port, any case.
bool name_matches(const std::string& nm, char letter, int lport, std::string* three) {
  if (nm.size() != 12 || std::toupper(static_cast<unsigned char>(nm[0])) != letter || nm[4] != '_') return false;
  for (int i = 1; i <= 3; i++)
    if (!std::isdigit(static_cast<unsigned char>(nm[i]))) return false;
  if (std::atoi(nm.substr(1, 3).c_str()) != lport) return false;
  std::string ext = nm.substr(8);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".dct") return false;
  *three = nm.substr(5, 3);
  return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t chunk[8192];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

std::string drv_table_name(const DRV_TABLE& t, int lport, int row) {
  char b[40];
  std::snprintf(b, sizeof b, "%c%s_%03d:%d", t.letter, t.three, lport, row);
  return b;
}

std::string drv_parse_dct(const DRAVIK* d, const std::vector<uint8_t>& f, DRV_TABLE* t) {
  if (f.size() < DRV_DCT_HDR) return "";  // the caller tells a short header by the size
  const uint8_t* h = f.data();
  t->write_mode = get16(h + 6);
  t->read_trigger = get32(h + 14);
  t->read_disable = get32(h + 20);
  t->read_done = get32(h + 26);
  t->read_status = get32(h + 32);
  t->write_trigger = get32(h + 36);
  t->write_disable = get32(h + 46);
  t->write_done = get32(h + 52);
  t->write_status = get32(h + 58);
  size_t l1 = get16(h + 62), l2 = get16(h + 64);
  if (DRV_DCT_HDR + l1 + l2 > f.size()) return "areas";
  size_t rest = f.size() - DRV_DCT_HDR - l1 - l2;
  if (rest == 0 || rest % DRV_DCT_ROW) return "size";
  t->tags.assign(f.begin() + DRV_DCT_HDR, f.begin() + long(DRV_DCT_HDR + l1));
  t->tpls.assign(f.begin() + long(DRV_DCT_HDR + l1), f.begin() + long(DRV_DCT_HDR + l1 + l2));
  t->rows.clear();
  for (size_t at = DRV_DCT_HDR + l1 + l2, n = 1; at < f.size(); at += DRV_DCT_ROW, n++) {
    DRV_ROW r{get16(&f[at + 8]), get16(&f[at + 10]), get16(&f[at + 12]), get32(&f[at + 16]), get32(&f[at + 20])};
    std::string row = std::to_string(n);
    if (r.kind > KV_LONG) return "row " + row + " kind";
    if (uint64_t(r.tag_off) + uint64_t(r.ntags) * 4 > l1) return "row " + row + " tags";
    // The template's head up to the frame, then the frame that byte 4 gives.
    if (uint64_t(r.tpl_off) + DRV_T_FRAME > l2) return "row " + row + " template";
    const uint8_t* tp = t->tpls.data() + r.tpl_off;
    int flen = int(tp[DRV_T_LEN]) - 6;
    if (flen < 0 || flen > DRV_FRAME_MAX || uint64_t(r.tpl_off) + DRV_T_FRAME + uint64_t(flen) > l2)
      return "row " + row + " frame length";
    // One descriptor per tag of an ordinary row, each inside the area and its object inside the
    // frame (an unsolicited row's frame goes whole into its tag: it has none).
    if (tp[DRV_T_DIAG] != DRV_DIAG_MARK && t->letter != 'U') {
      if (uint64_t(r.tpl_off) + DRV_T_DESC + uint64_t(r.ntags) * 3 > l2) return "row " + row + " descriptors";
      for (int i = 0; i < r.ntags; i++) {
        const uint8_t* ds = tp + DRV_T_DESC + 3 * i;
        if (ds[0] + object_bytes(ds[1], r.kind, d->com) > flen) return "row " + row + " descriptor offset";
      }
    }
    // Every tag the row names is of the row's kind (a mailbox tag is taken by its own rule).
    for (int i = 0; i < r.ntags; i++) {
      uint32_t tag = get32(&t->tags[r.tag_off + 4 * i]);
      if ((tag >> 16) == 0xFFFF) continue;
      uint16_t kind = 0;
      if (kv_get_tag_info(&tag, 1, &kind, nullptr) == 0 && kind != KV_MAILBOX && kind != r.kind)
        return "row " + row + " tag kind";
    }
    t->rows.push_back(r);
  }
  return "";
}

void drv_load_dct(DRAVIK* d) {
  std::vector<std::string> names;
  std::string dir = d->app + "/dct";
  if (DIR* dp = opendir(dir.c_str())) {
    while (dirent* e = readdir(dp)) names.push_back(e->d_name);
    closedir(dp);
  }
  std::sort(names.begin(), names.end());
  int total = 0;
  for (int k = 0; k < DRV_KINDS; k++) {
    std::vector<DRV_TABLE>& tabs = d->tables[k];
    for (const std::string& nm : names) {
      std::string three;
      if (!name_matches(nm, kLetters[k], d->lport, &three)) continue;
      if (int(tabs.size()) >= DRV_MAX_TABLES) return drv_post(d, "MAXTABLES", msg_get(kKindKeys[k]), 0);
      drv_post(d, "GETDCT", nm.c_str(), 3);
      DRV_TABLE t;
      t.letter = kLetters[k];
      std::memcpy(t.three, three.c_str(), 3);
      t.three[3] = 0;
      t.number = int(tabs.size());
      std::vector<uint8_t> file;
      std::string why;
      if (!read_file(dir + "/" + nm, &file) || file.size() < DRV_DCT_HDR) why = "header";
      else why = drv_parse_dct(d, file, &t);
      if (!why.empty()) {
        std::string text = drv_table_name(t, d->lport, 0).substr(0, 8) + " " + why;
        return drv_post(d, "CTFILEBAD", text.c_str(), 0);
      }
      if (k == DRV_EXC && t.rows.size() > DRV_MAX_EXC_TAGS) {
        char b[64];
        std::snprintf(b, sizeof b, "%s %zu", drv_table_name(t, d->lport, DRV_MAX_EXC_TAGS + 1).c_str(), t.rows.size());
        drv_post(d, "EXCROWS", b, 3);
        t.rows.resize(DRV_MAX_EXC_TAGS);
      }
      tabs.push_back(std::move(t));
    }
    // Tables at the end without rows do not count.
    while (!tabs.empty() && tabs.back().rows.empty()) tabs.pop_back();
    total += int(tabs.size());
    if (k == DRV_RDU && !tabs.empty()) d->unsol = true;
  }
  if (total == 0) drv_post(d, "NODCT", nullptr, 0);
}
