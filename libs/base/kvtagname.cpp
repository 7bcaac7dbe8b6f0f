// Tag names: parsing "node:name[subscripts].member", looking the name up in object.ct and the
// element offset of the subscripts. object.ct is read from disk: every table's record size is
// checked before a record is read into a fixed buffer, dimension texts are taken only up to their
// field's end, and all arithmetic on dimensions is bounded.
#include "kvtagname.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxText = 48;
constexpr size_t kMaxLookup = 32;
constexpr uint32_t kMaxElement = 65534;
constexpr size_t kDimsAt = 140, kDimsSize = 26, kRefAt = 166;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool allowed(char c, bool in_name) {
  unsigned char u = static_cast<unsigned char>(c);
  bool alnum = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || is_digit(c);
  return alnum || c == '@' || c == '$' || c == '_' || (in_name && c == '.');
}

// Stores one part (node, name or member) into its field of `size` bytes.
int store_part(char* field, size_t size, const char* s, size_t n, bool in_name) {
  if (n == 0) return TAGNAME_ESYNTAX;
  if (n >= size) return TAGNAME_ELONG;
  if (is_digit(s[0])) return TAGNAME_ECHAR;
  for (size_t i = 0; i < n; i++)
    if (!allowed(s[i], in_name)) return TAGNAME_ECHAR;
  std::memcpy(field, s, n);
  field[n] = '\0';
  return TAGNAME_OK;
}

// Stores the subscripts: one or more "[digits]" groups and nothing else, each at most 65533, and no
// more than 65534 elements in all.
int store_subs(TAGNAME_REC* r, const char* s, size_t n) {
  uint32_t elements = 1;
  size_t i = 0;
  if (n == 0) return TAGNAME_ESUBS;
  while (i < n) {
    if (s[i++] != '[') return TAGNAME_ESUBS;
    uint32_t v = 0;
    size_t digits = 0;
    while (i < n && is_digit(s[i])) {
      v = v * 10 + uint32_t(s[i++] - '0');
      if (v > kMaxElement - 1) return TAGNAME_ESUBS;
      digits++;
    }
    if (digits == 0 || i >= n || s[i++] != ']') return TAGNAME_ESUBS;
    elements *= v + 1;  // both at most 65534: no wrap in 32 bits
    if (elements > kMaxElement) return TAGNAME_ESUBS;
  }
  if (n >= sizeof r->subs) return TAGNAME_ESUBSLONG;
  std::memcpy(r->subs, s, n);
  r->subs[n] = '\0';
  return TAGNAME_OK;
}

std::string lookup_text(const TAGNAME_REC* r) {
  std::string s;
  if (r->node[0]) s = std::string(r->node) + ":";
  s += r->name;
  if (r->member[0]) s += std::string(".") + r->member;
  return s;
}

bool valid(const TAGNAME_REC* r) { return r && r->magic == TAGNAME_MAGIC; }

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The number whose last digit lies just before text[end]; *start becomes its first digit. Values
// beyond every limit are held at a bound that still fails every check.
uint64_t number_before(const char* text, size_t end, size_t* start) {
  size_t b = end;
  while (b > 0 && is_digit(text[b - 1])) b--;
  uint64_t v = 0;
  for (size_t i = b; i < end; i++) {
    v = v * 10 + uint64_t(text[i] - '0');
    if (v > 0xFFFFFFFFu) v = 0x100000000u;
  }
  *start = b;
  return v;
}

// The element offset of the subscripts in the declared dimensions, both read from their last
// character backwards, so that the last subscript varies fastest.
int element_offset(const char* subs, const char* dims, uint32_t* out) {
  size_t i = std::strlen(subs), j = std::strlen(dims);
  uint64_t offset = 0, mult = 1;
  for (;;) {
    while (i > 0 && !is_digit(subs[i - 1])) i--;
    while (j > 0 && !is_digit(dims[j - 1])) j--;
    if (i == 0 && j == 0) break;
    if (i == 0 || j == 0) return TAGNAME_EDIMS;
    uint64_t s = number_before(subs, i, &i);
    uint64_t d = number_before(dims, j, &j);
    if (d > kMaxElement || s >= d) return TAGNAME_ERANGE;
    offset += s * mult;  // s below 65534 and mult held at 2^32: no wrap in 64 bits
    if (offset > kMaxElement) return TAGNAME_ERANGE;
    mult *= d;
    if (mult > 0xFFFFFFFFu) mult = 0x100000000u;
  }
  *out = uint32_t(offset);
  return TAGNAME_OK;
}

int compare_name(const char* key, const uint8_t* rec) {
  return std::strncmp(key, reinterpret_cast<const char*>(rec), kMaxLookup);
}

// Finds key in the object table; the found record is left in rec.
int find(KVCM_FILE* f, const char* key, uint8_t* rec) {
  for (uint32_t t = 0; t < f->count; t++) {
    if (kvcm_get_hdr(f, t) != KVCM_OK || f->tbl.rec_size != TAGNAME_OBJ_REC || f->tbl.rec_count == 0)
      return TAGNAME_ENOTFOUND;
    if (kvcm_read_rec(f, rec, f->tbl.rec_count - 1) != KVCM_OK) return TAGNAME_ENOTFOUND;
    int c = compare_name(key, rec);
    if (c == 0) return TAGNAME_OK;
    if (c > 0) continue;  // beyond this table's range: a later table holds it
    int64_t low = 0, high = int64_t(f->tbl.rec_count) - 1;
    while (low <= high) {
      int64_t mid = low + (high - low) / 2;
      if (kvcm_read_rec(f, rec, uint32_t(mid)) != KVCM_OK) return TAGNAME_ENOTFOUND;
      c = compare_name(key, rec);
      if (c == 0) return TAGNAME_OK;
      if (c < 0) high = mid - 1;
      else low = mid + 1;
    }
    return TAGNAME_ENOTFOUND;
  }
  return TAGNAME_ENOTFOUND;
}

}  // namespace

TAGNAME_REC* tagname_new() {
  auto* r = static_cast<TAGNAME_REC*>(std::calloc(1, sizeof(TAGNAME_REC)));
  if (r) r->magic = TAGNAME_MAGIC;
  return r;
}

void tagname_free(TAGNAME_REC* rec) {
  if (!valid(rec)) return;
  rec->magic = 0;
  std::free(rec);
}

int tagname_open_ct(KVCM_FILE* f, const char* dir) {
  if (!f || !dir) return KVCM_ENULL;
  int rc = kvcm_open(f, dir, "ct/object.ct");
  if (rc != KVCM_OK) return rc;
  rc = kvcm_get_hdr(f, 0);
  if (rc == KVCM_OK && f->tbl.rec_size != TAGNAME_OBJ_REC) rc = KVCM_ERANGE;
  if (rc != KVCM_OK) kvcm_close(f);
  return rc;
}

int tagname_parse(TAGNAME_REC* r, const char* text) {
  if (!valid(r)) return TAGNAME_EREC;
  if (!text) return TAGNAME_ENULL;
  size_t len = std::strlen(text);
  if (len > kMaxText) return TAGNAME_ELONG;
  r->node[0] = r->name[0] = r->subs[0] = r->member[0] = '\0';

  size_t start = 0;
  bool node = false, subs = false, subs_stored = false, member = false;
  int rc = TAGNAME_OK;
  for (size_t i = 0; i < len && rc == TAGNAME_OK; i++) {
    char c = text[i];
    if (c == ':') {
      if (node || subs || member || i == 0) return TAGNAME_ESYNTAX;
      rc = store_part(r->node, sizeof r->node, text + start, i - start, false);
      node = true;
      start = i + 1;
    } else if (c == '[' && !subs) {
      if (member) return TAGNAME_ESYNTAX;
      rc = store_part(r->name, sizeof r->name, text + start, i - start, true);
      subs = true;
      start = i;
    } else if (c == '.') {
      if (member || i + 1 == len) return TAGNAME_ESYNTAX;
      if (subs) {
        rc = store_subs(r, text + start, i - start);
        subs_stored = true;
      } else {
        rc = store_part(r->name, sizeof r->name, text + start, i - start, true);
      }
      member = true;
      start = i + 1;
    }
  }
  if (rc != TAGNAME_OK) return rc;
  const char* rest = text + start;
  size_t n = len - start;
  if (!subs && !member) rc = store_part(r->name, sizeof r->name, rest, n, true);
  else if (subs && !subs_stored) rc = store_subs(r, rest, n);
  else rc = store_part(r->member, sizeof r->member, rest, n, false);
  if (rc != TAGNAME_OK) return rc;
  if (!r->name[0]) return TAGNAME_ESYNTAX;
  if (lookup_text(r).size() > kMaxLookup) return TAGNAME_ELONG;
  return TAGNAME_OK;
}

int tagname_lookup(TAGNAME_REC* r, KVCM_FILE* f, uint32_t* tag) {
  if (!valid(r)) return TAGNAME_EREC;
  if (!f || !tag) return TAGNAME_ENULL;
  std::string key = lookup_text(r);
  if (key.size() > kMaxLookup) return TAGNAME_ELONG;
  uint8_t rec[TAGNAME_OBJ_REC];
  int rc = find(f, key.c_str(), rec);
  if (rc != TAGNAME_OK) return rc;

  char dims[kDimsSize + 1];
  std::memcpy(dims, rec + kDimsAt, kDimsSize);
  dims[kDimsSize] = '\0';
  uint32_t offset = 0;
  rc = element_offset(r->subs, dims, &offset);
  if (rc != TAGNAME_OK) return rc;
  uint32_t ref = get32(rec + kRefAt);
  uint32_t index = (ref >> 16) + offset;
  if (index > 0xFFFFu) return TAGNAME_ERANGE;  // the element lies beyond the index half
  *tag = (index << 16) | (ref & 0xFFFFu);
  return TAGNAME_OK;
}
