// spc_role.cpp: which of the two tasks a domain runs, from the Kvapp's domain table: the root
// domain runs the data task, every child domain a graph task.
#include <cstring>
#include <string>
#include <strings.h>

#include "kvcm.h"
#include "spcmain.h"
#include "spcmsg.h"

namespace {

constexpr uint32_t DOMAIN_REC = 44;  // name 16, parent 16, 12 bytes not read
constexpr size_t DOMAIN_NAME = 16;

std::string field(const char* p) {
  std::string s(p, strnlen(p, DOMAIN_NAME));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int decide(KVCM_FILE* f, const std::string& domain) {
  if (f->count != 1 || kvcm_get_hdr(f, 0) != KVCM_OK) {
    spc_msg_fmt(5002, {"DOMAIN"});
    return -1;
  }
  if (f->tbl.rec_size != DOMAIN_REC) {
    spc_msg_fmt(5001, {"DOMAIN", f->tbl.rec_size, DOMAIN_REC});
    return -1;
  }
  for (uint32_t i = 0; i < f->tbl.rec_count; i++) {
    char rec[DOMAIN_REC];
    if (kvcm_read_rec(f, rec, i) != KVCM_OK) {
      spc_msg_fmt(5003, {"DOMAIN"});
      return -1;
    }
    if (strcasecmp(field(rec).c_str(), domain.c_str()) == 0) return field(rec + DOMAIN_NAME).empty() ? 1 : 0;
  }
  spc_msg_fmt(5441, {domain});
  return -1;
}

}  // namespace

int spc_domain_role(const char* app_dir, const char* domain) {
  // Both texts may live in the message buffer, which the reports below overwrite.
  std::string dir = app_dir ? app_dir : "";
  std::string dom = domain ? domain : "";
  KVCM_FILE f;
  std::memset(&f, 0, sizeof f);
  if (kvcm_open(&f, dir.c_str(), "ct/domain.ct") != KVCM_OK) {
    kvcm_close(&f);
    spc_msg_fmt(5003, {"DOMAIN"});
    return -1;
  }
  int r = decide(&f, dom);
  kvcm_close(&f);
  return r;
}
