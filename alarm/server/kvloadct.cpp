// Reading al_srv.ct with the base library's CT reader. Every table with id 0 is read and the last
// one wins; one whose records are not 12 bytes, or that holds none, makes the file unusable. Why
// a file is unusable names its full path, and goes to standard error as well as to the log.
#include "kvloadct.h"

#include <cstdint>
#include <cstring>

#include "kvcm.h"
#include "kvstart.h"

CLoadCT::CLoadCT(const std::string& app_dir) {
  KVCM_FILE f{};
  if (kvcm_open(&f, app_dir.c_str(), "{KVDOMAIN}/ct/al_srv.ct") != KVCM_OK) {
    m_why = kvcm_open_error();  // the full path, and why (not there, a text not compiled)
    kv_start_say("al_srv.ct: " + m_why);
    return;
  }
  uint32_t tags[3] = {KV_NOTAG, KV_NOTAG, KV_NOTAG};
  bool found = false;
  std::string why;
  if (!kvcm_index_fits(&f)) why = "the index does not fit the file";
  for (uint32_t i = 0; why.empty() && i < f.count; i++) {
    if (kvcm_get_hdr(&f, i) != KVCM_OK) {
      why = "cannot read the index";
      break;
    }
    if (f.tbl.id != 0) continue;
    if (f.tbl.rec_size != 12 || f.tbl.rec_count < 1) {
      why = "the table with id 0 has " + std::to_string(f.tbl.rec_count) + " records of " +
            std::to_string(f.tbl.rec_size) + " bytes, not 12";
      break;
    }
    uint8_t rec[12];
    if (!kvcm_table_fits(&f) || kvcm_read_rec(&f, rec, 0) != KVCM_OK) {
      why = "cannot read record 0 of the table with id 0";
      break;
    }
    std::memcpy(tags, rec, sizeof tags);
    found = true;
  }
  kvcm_close(&f);
  if (why.empty() && !found) why = "no table with id 0";
  if (!why.empty()) {
    m_why = std::string(kvcm_open_path()) + ": " + why;
    kv_start_say("al_srv.ct: " + m_why);
    return;
  }
  m_req = std::make_unique<TAG>(tags[0]);
  m_rsp = std::make_unique<TAG>(tags[1]);
  m_poll = std::make_unique<TAG>(tags[2]);
}
