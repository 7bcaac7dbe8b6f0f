// spc_kmap.cpp: the keyword maps of the SPC task and the translation between ids and keywords.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kvmsg.h"
#include "spckmap.h"
#include "spcmsg.h"

namespace {

// An id may have several keywords. All of them are accepted on reading, but the first one listed
// is the one written: 4 is written as STDDEV, though SIGMA also reads as 4. The order of entries
// with the same id therefore matters.
constexpr KMAP_ENTRY kCalcTypes[] = {
    {1, "XBARR"},   {1, "X_BAR"},   {2, "XBARS"},     {3, "AVG"},       {4, "STDDEV"},     {4, "SIGMA"},
    {5, "RANGE"},   {6, "SPLIT"},   {7, "MOVAVG"},    {8, "MOVRNG"},    {9, "EWMA"},       {10, "INDIV"},
    {11, "C"},      {12, "U"},      {13, "NP"},       {14, "P"},        {15, "CP"},        {16, "CPK"},
    {17, "HIST"},   {18, "PARETO"}, {19, "PARETO_DEFECTS"}, {20, "GRANDX"}, {21, "SBAR"}, {22, "RBAR"},
    {23, "POINTSBAR"}, {24, "MINIMUM"}, {25, "MAXIMUM"}, {26, "KURTOSIS"}, {27, "SKEWNESS"}, {29, "RMS"},
    {30, "MEAN"},   {31, "MODE"},   {32, "MEDIAN"},
};
constexpr KMAP_ENTRY kDorc[] = {{0, "DIMENSION"}, {0, "DIMN"}, {1, "CHARACTERISTIC"}, {1, "CHAR"}};
constexpr KMAP_ENTRY kCollStatus[] = {{1, "ACCEPT"}, {2, "COLLECT"}, {0, "NODATA"}, {-1, "ERROR"}};
constexpr KMAP_ENTRY kBool[] = {{0, "NO"}, {0, "OFF"}, {1, "YES"}, {1, "ON"}};
constexpr KMAP_ENTRY kFilter[] = {{0, "EITHER"}, {1, "UPPER"}, {2, "LOWER"}, {3, "BOTH"}, {4, "NONE"}};
constexpr KMAP_ENTRY kSampMode[] = {{1, "FIXED"}, {1, "FIX"}, {2, "VARIABLE"}, {2, "VAR"}, {0, "NONE"}};

template <size_t N>
constexpr int16_t count(const KMAP_ENTRY (&)[N]) {
  return int16_t(N);
}

}  // namespace

// The default -1 belongs to no entry of this map, so an unknown calculation type stays distinct
// from the listed ones and its keyword is empty. The other maps default to 0, which each of them
// lists.
const KMAP kmap_calc_type{count(kCalcTypes), -1, kCalcTypes};
const KMAP kmap_dorc{count(kDorc), 0, kDorc};
const KMAP kmap_coll_status{count(kCollStatus), 0, kCollStatus};
const KMAP kmap_bool{count(kBool), 0, kBool};
const KMAP kmap_rule_filter{count(kFilter), 0, kFilter};
const KMAP kmap_samp_mode{count(kSampMode), 0, kSampMode};

// The id is taken as 64 bits so that a parsed number is compared before it is narrowed.
static bool has_id(const KMAP* m, int64_t id) {
  for (int i = 0; i < m->n; i++)
    if (m->entries[i].id == id) return true;
  return false;
}

int kmap_get_id(const KMAP* m, const char* text, int32_t* id) {
  if (!m || !text || !id) {
    spc_msg_fmt(15023, {"kmap_get_id"});
    return -1;
  }
  // Text after the digits is ignored, so "2abc" reads as 2. A minus sign is no digit: "-1" goes to
  // the keyword comparison.
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    // The leading digits as a number; one that does not fit 32 bits is no id.
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == 0 && v <= INT32_MAX && has_id(m, v)) {
      *id = int32_t(v);
      return 0;
    }
    *id = m->def;
    return -1;
  }
  // Both sides pass through the message lookup, so a keyword's translated text matches as well as
  // the keyword itself.
  const char* want = msg_get(text);
  for (int i = 0; i < m->n; i++) {
    if (strcasecmp(want, msg_get(m->entries[i].key)) == 0) {
      *id = m->entries[i].id;
      return 0;
    }
  }
  *id = m->def;
  return -1;
}

int kmap_get_key(const KMAP* m, int32_t id, char* buf, int size) {
  if (!m) {
    spc_msg_fmt(15023, {"kmap_get_key"});
    return -1;
  }
  const char* def = nullptr;
  const char* key = nullptr;
  for (int i = 0; i < m->n && !key; i++) {
    if (m->entries[i].id == id) key = m->entries[i].key;
    else if (!def && m->entries[i].id == m->def) def = m->entries[i].key;
  }
  // An unknown id still yields the default's keyword, with -1 returned to tell the two cases
  // apart.
  const char* text = key ? msg_get(key) : def ? msg_get(def) : "";
  // A text that fills size gets no terminator, so the caller provides a zeroed buffer one byte
  // longer.
  if (buf && size > 0) std::strncpy(buf, text, size_t(size));
  return key ? 0 : -1;
}
