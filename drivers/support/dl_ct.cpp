// dl_ct.cpp: the checked reading of a driver's configuration table file.
#include "dl_ct.h"

#include <cstring>

namespace {

int fail(DL_CT* ct, const char* key, int code) {
  ct->key = key;
  ct->args = {std::to_string(code)};
  return -1;
}

} // namespace

int dl_ct_open(DL_CT* ct, const char* dir, const char* name) {
  if (int rc = kvcm_open(&ct->f, dir, name)) {
    // The reader's own words name the file's full path and why it cannot be used.
    fail(ct, "NOCT", rc);
    ct->args.push_back(kvcm_open_error());
    return -1;
  }
  ct->open = true;
  return 0;
}

int dl_ct_table(DL_CT* ct, uint32_t i, std::vector<uint8_t>* hdr, uint32_t need) {
  if (int rc = kvcm_get_hdr(&ct->f, i)) return fail(ct, "CTINDEX", rc);
  if (!hdr) return 0;
  if (ct->f.tbl.hdr_size < need || ct->f.tbl.hdr_size > DL_CT_BLOCK_MAX) return fail(ct, "CTHEADER", KVCM_EREAD);
  hdr->assign(ct->f.tbl.hdr_size, 0);
  if (int rc = kvcm_read_hdr(&ct->f, hdr->data())) return fail(ct, "CTHEADER", rc);
  return 0;
}

int dl_ct_record(DL_CT* ct, uint32_t i, std::vector<uint8_t>* rec, uint32_t need) {
  if (ct->f.tbl.rec_size < need || ct->f.tbl.rec_size > DL_CT_BLOCK_MAX) return fail(ct, "CTRECORD", KVCM_EREAD);
  rec->assign(ct->f.tbl.rec_size, 0);
  if (int rc = kvcm_read_rec(&ct->f, rec->data(), i)) return fail(ct, "CTRECORD", rc);
  return 0;
}

std::string dl_ct_table_name(const DL_CT* ct) {
  return std::string(ct->f.tbl.name, strnlen(ct->f.tbl.name, KVCM_NAME_SIZE));
}
