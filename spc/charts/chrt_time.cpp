// chrt_time.cpp: the time range of a chart: two texts, each a time text when its tag is a message
// tag and otherwise a number of the graphics run-time, turned into the ids of the first and last
// transaction stored in the range.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "chrt_internal.h"
#include "kvbdefs.h"
#include "spctmgr.h"
#include "spcutil.h"

namespace {

void trim(char* s) {
  size_t n = std::strlen(s);
  while (n && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  size_t lead = 0;
  while (s[lead] && std::isspace(static_cast<unsigned char>(s[lead]))) lead++;
  if (lead) std::memmove(s, s + lead, n - lead + 1);
}

// The seconds since 1970 of one text (0: none): false for a text that is no time (it counts as
// none). A number is rewritten as its time text.
bool take_time(uint32_t tag, char* text, int32_t* out) {
  text[CHRT_TIME_TEXT - 1] = '\0';
  trim(text);
  *out = 0;
  if (!text[0]) return true;
  if (rtdb_tag_type(&tag) == KV_MESSAGE) {
    time_t v = spc_str2time(text);
    if (v < 0) return false;
    *out = v > INT32_MAX ? INT32_MAX : int32_t(v);
    return true;
  }
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text) return false;
  const double secs = v - double(CHRT_TIME_BASE);
  text[0] = '\0';
  // The base itself is the start of 1970: no time.
  if (!(secs >= 1.0)) return true;
  *out = secs > double(INT32_MAX) ? INT32_MAX : int32_t(secs);
  char buf[SPC_TIME_TEXT] = "";
  spc_time2str(*out, buf, nullptr);
  kvb_copy_n(text, CHRT_TIME_TEXT, buf, SPC_TIME_TEXT - 1);
  return true;
}

}  // namespace

int chrt_change_time(SPC_REC* c, char* end, char* start) {
  if (!c || !end || !start) return -1;
  int32_t te = 0, ts = 0;
  const bool end_ok = take_time(c->tend_tag, end, &te);
  const bool start_ok = take_time(c->tstart_tag, start, &ts);
  c->tstart_id = c->tend_id = 0;
  if ((ts != 0 || te != 0) && c->tinst) {
    int32_t first = 0, last = 0;
    tmgr_fetch_i4time(c->tinst, ts, te, &first, &last);
    if (ts != 0) c->tstart_id = first;
    if (te != 0) c->tend_id = last;
  }
  return end_ok && start_ok ? 0 : -1;
}
