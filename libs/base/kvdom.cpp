// Domains and global objects: resolution of global object numbers through global.ct, in one domain
// or up the parent chain of domain.ct. Both files are configuration read from disk: record sizes are
// checked, names are taken only up to their field's end, and a domain name is used to build a path
// only when it is a plain name.
#include "kvdom.h"

#include <cctype>
#include <cstring>
#include <string>

#include "kvcm.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_blind(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

// A domain name names a directory of the Kvapp: it must not step out of it, name a drive or node,
// or pull in environment values through the path syntax.
bool plain_name(const char* s) {
  if (!s[0] || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++)
    if (*p < 0x20 || std::strchr("/\\:!@[]<>{}", *p)) return false;
  return true;
}

// A name field of domain.ct: at most 16 characters, terminated within the field or at its end.
std::string field(const uint8_t* p) {
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, DOM_NAME_SIZE));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Why the last resolution of this thread could not use its table (dom_error).
thread_local std::string t_error;

int fail(const std::string& why) {
  t_error = why;
  return KVB_FAIL;
}

void preset(uint32_t* tags, int count) {
  for (int i = 0; i < count; i++) tags[i] = DOM_UNRESOLVED;
}

}  // namespace

int dom_read_globals(uint32_t* tags, int count, const uint32_t* objs, const char* app, char* domain) {
  if (!domain || count < 0 || (count > 0 && (!tags || !objs))) return KVB_FAIL;
  for (char* p = domain; *p; p++) *p = lower(*p);
  if (!plain_name(domain)) return fail(std::string("the domain name \"") + domain + "\" names no directory of the Kvapp");
  std::string rel = std::string(domain) + "/ct/global.ct";

  KVCM_FILE f{};
  if (kvcm_open(&f, app, rel.c_str()) != KVCM_OK) return fail(kvcm_open_error());
  if (kvcm_get_hdr(&f, 0) != KVCM_OK || f.tbl.rec_size != DOM_GLOBAL_REC) {
    std::string path = kvcm_open_path();
    kvcm_close(&f);
    return fail(path + " has no table 0 of 8-byte records");
  }
  int found = 0;
  for (uint32_t r = 0; r < f.tbl.rec_count && found < count; r++) {
    uint8_t rec[DOM_GLOBAL_REC];
    if (kvcm_read_rec(&f, rec, r) != KVCM_OK) break;  // a short file ends the scan
    uint32_t obj = get32(rec), tag = get32(rec + 4);
    for (int i = 0; i < count; i++) {
      if (dom_unresolved(tags[i]) && objs[i] == obj) {
        tags[i] = tag;
        found++;
        break;
      }
    }
  }
  kvcm_close(&f);
  return found;
}

const char* dom_error() { return t_error.c_str(); }

int dom_get_globals(uint32_t* tags, int count, const uint32_t* objs) {
  if (count < 0 || (count > 0 && (!tags || !objs))) return KVB_FAIL;
  char domain[DOM_NAME_SIZE], app[128];
  if (!util_task_env("KVDOMAIN", domain, sizeof domain)) return fail("KVDOMAIN is not set");
  if (!util_task_env("KVAPP", app, sizeof app)) return fail("KVAPP is not set");
  preset(tags, count);
  return dom_read_globals(tags, count, objs, app, domain);
}

int dom_walk_globals(uint32_t* tags, int count, const uint32_t* objs, const char* app, const char* domain) {
  if (!domain || count < 0 || (count > 0 && (!tags || !objs))) return KVB_FAIL;
  KVCM_FILE f{};
  if (kvcm_open(&f, app, "ct/domain.ct") != KVCM_OK) return fail(kvcm_open_error());
  if (kvcm_get_hdr(&f, 0) != KVCM_OK || f.tbl.rec_size != DOM_DOMAIN_REC) {
    std::string path = kvcm_open_path();
    kvcm_close(&f);
    return fail(path + " has no table 0 of 44-byte records");
  }
  preset(tags, count);

  std::string current = domain;
  int total = 0;
  uint32_t steps = 0;
  while (!current.empty()) {
    // A domain without a usable global.ct of its own resolves nothing; its parents may.
    char name[256];
    if (kvb_copy(name, sizeof name, current.c_str()) == KVB_OK) {
      int r = dom_read_globals(tags, count, objs, app, name);
      if (r > 0) total += r;
    }
    if (total >= count) break;

    bool found = false;
    std::string parent;
    for (uint32_t i = 0; i < f.tbl.rec_count; i++) {
      uint8_t rec[DOM_DOMAIN_REC];
      if (kvcm_read_rec(&f, rec, i) != KVCM_OK) break;
      if (same_blind(field(rec).c_str(), current.c_str())) {
        parent = field(rec + DOM_NAME_SIZE);
        found = true;
        break;
      }
    }
    // Each step up uses one record; more steps than records means the parents form a cycle.
    if (!found || ++steps > f.tbl.rec_count) break;
    size_t lead = 0;
    while (lead < parent.size() && std::isspace(static_cast<unsigned char>(parent[lead]))) lead++;
    current = parent.substr(lead);
  }
  kvcm_close(&f);
  return total;
}
