// Reading the kernel's configuration table with the base library's CT reader.
#include "kvkern_config.h"

#include <cstring>
#include <vector>

#include "kvcm.h"

static std::string field(const unsigned char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) len++;
  return std::string(reinterpret_cast<const char*>(p), len);
}
static uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

int kct_read(const std::string& kvapp, KVA_DEF* def, std::string* err) {
  KVCM_FILE f{};
  int r = kvcm_open(&f, kvapp.c_str(), "ct/kernel.ct");
  if (r != KVCM_OK) {
    *err = kvapp + "/ct/kernel.ct: " + (r == KVCM_EOPEN ? "cannot be opened" : r == KVCM_EMAGIC ? "not a CT file" : r == KVCM_EVERSION ? "unknown CT version" : "cannot be read (" + std::to_string(r) + ")");
    return -1;
  }
  bool have_domains = false, have_users = false;
  int result = 0;
  for (uint32_t t = 0; t < f.count && result == 0; t++) {
    if (kvcm_get_hdr(&f, t) != KVCM_OK) {
      *err = "cannot select table " + std::to_string(t);
      result = -1;
      break;
    }
    const KVCM_ENTRY e = f.tbl;
    std::string tname = field(reinterpret_cast<const unsigned char*>(e.name), sizeof e.name);
    // The record buffer is sized only once the table's record size is known to be the expected
    // one: the size in the file is not to be trusted before that.
    std::vector<unsigned char> rec;
    auto need_rec = [&](uint32_t size) {
      if (e.rec_size == size && e.rec_count <= 4096) {
        rec.resize(size);
        return true;
      }
      *err = "table " + tname + ": records of " + std::to_string(e.rec_size) + " bytes (" + std::to_string(e.rec_count) +
             "), expected " + std::to_string(size);
      result = -1;
      return false;
    };
    auto read = [&](uint32_t i) {
      if (kvcm_read_rec(&f, rec.data(), i) == KVCM_OK) return true;
      *err = "table " + tname + ": record " + std::to_string(i) + " cannot be read";
      result = -1;
      return false;
    };
    // DOMAINS and USERS: records of two 16-character names.
    auto read_names = [&](auto& out, bool& seen) {
      if (!need_rec(KCT_NAMEREC)) return;
      seen = true;
      for (uint32_t i = 0; i < e.rec_count && read(i); i++)
        out.push_back({field(rec.data(), 16), field(rec.data() + 16, 16)});
    };
    switch (e.id) {
      case KCT_SETTINGS: {
        if (e.hdr_size < 6 || e.hdr_size > 64) {
          *err = "table " + tname + ": the header block needs maxvalsegs, maxmbx and nmbx";
          result = -1;
          break;
        }
        unsigned char h[64];
        if (kvcm_read_hdr(&f, h) != KVCM_OK) {
          *err = "table " + tname + ": header cannot be read";
          result = -1;
          break;
        }
        if (u16(h)) def->maxvalsegs = u16(h);
        if (u16(h + 2)) def->maxmbx = u16(h + 2);
        def->nmbx = u16(h + 4);
        break;
      }
      case KCT_DOMAINS:
        read_names(def->domains, have_domains);
        break;
      case KCT_USERS:
        read_names(def->users, have_users);
        break;
      case KCT_TYPES:
        if (!need_rec(KCT_TYPEREC)) break;
        for (uint32_t i = 0; i < e.rec_count && read(i); i++) {
          const unsigned char* p = rec.data() + 16;
          def->types.push_back({field(rec.data(), 16), u16(p), u16(p + 2), u16(p + 4), u16(p + 6)});
        }
        break;
      default:
        break;  // tables of later versions are left alone
    }
  }
  kvcm_close(&f);
  if (result == 0 && (!have_domains || !have_users)) {
    *err = "kernel.ct needs a DOMAINS table (id 2) and a USERS table (id 3)";
    result = -1;
  }
  return result;
}
