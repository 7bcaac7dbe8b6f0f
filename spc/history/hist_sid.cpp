// Serial ids of the SPC history: key texts and the reservation and reading of counters under the
// one table reference SPC_SID_TBL.
#include <cstdio>
#include <cstring>

#include "hist_internal.h"

using namespace hist;

// Builds the key as name, colon and ids joined by dashes: CHAR_TRAN with ids 3 and 7 gives
// CHAR_TRAN:3-7. buf must hold size + 1 bytes, since size leaves out the terminator. A null name
// or null ids drops that part.
char* spc_sid_key(const char* name, int32_t n, const int32_t* ids, char* buf, int32_t size)
{
  if (!buf || size <= 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"Serial ID"}), SPC_SEV_CODE);
    return nullptr;
  }
  buf[0] = '\0';
  buf[size] = '\0';
  size_t cap = size_t(size) + 1;
  if (name) {
    dbs_strncat(buf, name, cap);
    dbs_strncat(buf, ":", cap);
  }
  for (int32_t i = 0; ids && i < n; i++) {
    char num[24];
    std::snprintf(num, sizeof num, "%ld-", long(ids[i]));
    dbs_strncat(buf, num, cap);
  }
  size_t len = std::strlen(buf);
  // Each part was written with a separator after it, so the last character goes: the dash after
  // the last id, or the colon when there are no ids.
  if (len)
    buf[len - 1] = '\0';
  return buf;
}

namespace {
bool sid_args(DBS_SESSION* s, const char* key)
{
  if (s && key)
    return true;
  const char* text = spc_msg_fmt(16515, {"Session or Serial ID"});
  dbs_set_error(-27, text);
  spc_report(nullptr, nullptr, text, SPC_SEV_CODE);
  return false;
}
}  // namespace

int32_t spc_sid_next(DBS_SESSION* s, const char* key)
{
  if (!sid_args(s, key))
    return -1;
  uint32_t v = 0;
  if (dbs_reserve_sid(s, SPC_SID_TBL, key, &v) == 0)
    return int32_t(v);
  // Whatever made the first reservation fail, the counter is set up and the reservation tried once
  // more.
  if (dbs_setup_sid(s, SPC_SID_TBL, key, 0, 1) == 0 && dbs_reserve_sid(s, SPC_SID_TBL, key, &v) == 0)
    return int32_t(v);
  return -1;
}

int32_t spc_sid_read(DBS_SESSION* s, const char* key)
{
  if (!sid_args(s, key))
    return -1;
  uint32_t v = 0;
  int r = dbs_read_sid(s, SPC_SID_TBL, key, &v);
  if (r == 0)
    return int32_t(v);
  spc_msg_fmt(9013, {SPC_SID_TBL, dbs_get_errtext()});
  // A counter that does not exist reads as 0; other errors give -1.
  return r == DBS_NOSID ? 0 : -1;
}
