// spc_ct_find.cpp: selecting a table of an SPC CT file by the names in its index entry and in its
// header block. A header whose name equals the wanted name is taken first; only when none does is
// the first header whose name begins with the wanted name taken, so that PLAN1 never hides PLAN10
// while a name cut by a 16-character tag still finds its table.
#include <strings.h>

#include <cstring>
#include <string>

#include "spcct.h"
#include "spcmsg.h"

namespace {

// Header layout of one table kind: size, name field and second name field (offset, width).
struct HDR {
  int size;
  int name_off, name_width;
  int name2_off, name2_width;  // -1: none
};
struct SEARCH {
  int principal;
  HDR main;   // the principal table
  HDR other;  // the other tables of the file
  bool cause; // index without case, both header names in full without case
};
constexpr SEARCH kApp{100, {168, 133, 17, -1, 0}, {20, 0, 20, -1, 0}, false};
constexpr SEARCH kPlan{200, {40, 20, 20, -1, 0}, {20, 0, 20, -1, 0}, false};
constexpr SEARCH kAux{300, {40, 4, 17, -1, 0}, {20, 0, 20, -1, 0}, false};
constexpr SEARCH kCause{400, {80, 2, 17, 19, 17}, {37, 0, 17, 17, 17}, true};
constexpr SEARCH kRule{500, {64, 14, 17, -1, 0}, {20, 0, 20, -1, 0}, false};
constexpr SEARCH kChart{600, {240, 94, 17, 77, 17}, {36, 0, 17, 17, 17}, false};
constexpr SEARCH kGinfo{650, {68, 49, 17, 32, 17}, {37, 0, 17, 17, 17}, false};

// A name field of the header, read within its width (it need not be terminated).
std::string field(const unsigned char* hdr, int off, int width) {
  const char* f = reinterpret_cast<const char*>(hdr + off);
  return std::string(f, strnlen(f, size_t(width)));
}

// 0 no match, 1 the header name begins with the wanted name, 2 it equals it.
int match(const SEARCH& s, const HDR& k, const unsigned char* hdr, const char* name, const char* name2) {
  std::string got = field(hdr, k.name_off, k.name_width);
  std::string want = name;
  if (k.name2_off >= 0) {
    std::string got2 = field(hdr, k.name2_off, k.name2_width);
    if (strcasecmp(got2.c_str(), name2 ? name2 : "") != 0) return 0;
  }
  if (s.cause) return strcasecmp(got.c_str(), want.c_str()) == 0 ? 2 : 0;
  if (got == want) return 2;
  return got.compare(0, want.size(), want) == 0 && got.size() >= want.size() ? 1 : 0;
}

int find(KVCM_FILE* h, const SEARCH& s, int id, const char* name, const char* name2) {
  if (!h || !name) return -1;
  const HDR& k = id == s.principal ? s.main : s.other;
  unsigned char hdr[256];
  int fallback = -1;
  for (uint32_t i = 0; i < h->count && i <= uint32_t(INT32_MAX); i++) {
    int rc = kvcm_get_hdr(h, i);
    if (rc == KVCM_EREAD || rc == KVCM_ESEEK) break;  // past the end of the file
    if (rc != KVCM_OK || h->tbl.id != id) continue;
    // The index name (at most 10 characters) matches every wanted name that begins with it.
    size_t n = strnlen(h->tbl.name, KVCM_NAME_SIZE);
    if ((s.cause ? strncasecmp(h->tbl.name, name, n) : std::strncmp(h->tbl.name, name, n)) != 0) continue;
    if (std::strlen(name) < n) continue;
    if (spcct_read_hdr(h, hdr, k.size) != 0) continue;
    int m = match(s, k, hdr, name, name2);
    if (m == 2) return 0;
    if (m == 1 && fallback < 0) fallback = int(i);
  }
  if (fallback < 0) return -1;
  return spcct_select(h, fallback);
}

}  // namespace

int spcct_find_entry(KVCM_FILE* h, int id, const char* name) {
  if (!h || !name) return -1;
  for (uint32_t i = 0; i < h->count && i <= uint32_t(INT32_MAX); i++) {
    int rc = kvcm_get_hdr(h, i);
    if (rc == KVCM_EREAD || rc == KVCM_ESEEK) break;
    if (rc != KVCM_OK || h->tbl.id != id) continue;
    size_t n = strnlen(h->tbl.name, KVCM_NAME_SIZE);
    if (std::strlen(name) == n && std::strncmp(h->tbl.name, name, n) == 0) return 0;
  }
  return -1;
}

int spcct_find_app(KVCM_FILE* h, int id, const char* name) { return find(h, kApp, id, name, nullptr); }
int spcct_find_plan(KVCM_FILE* h, int id, const char* name) { return find(h, kPlan, id, name, nullptr); }
int spcct_find_aux(KVCM_FILE* h, int id, const char* name) { return find(h, kAux, id, name, nullptr); }
int spcct_find_rule(KVCM_FILE* h, int id, const char* name) { return find(h, kRule, id, name, nullptr); }
int spcct_find_cause(KVCM_FILE* h, int id, const char* code, const char* cls) {
  return find(h, kCause, id, code, cls ? cls : "");
}
int spcct_find_chart(KVCM_FILE* h, int id, const char* chart, const char* display) {
  return find(h, kChart, id, chart, display ? display : "");
}
int spcct_find_ginfo(KVCM_FILE* h, int id, const char* chart, const char* display) {
  return find(h, kGinfo, id, chart, display ? display : "");
}
