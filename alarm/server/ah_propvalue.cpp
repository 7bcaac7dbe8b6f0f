// ah_propvalue.cpp: alarm property values of a record: numbers, texts of the record's fields, the
// localised status name, record times as FILETIME bits in an 8-byte real, the group message and
// the logbook entry.
#include "ah_propvalue.h"

#include <cstring>
#include <ctime>
#include <string>

#include "kvalprop.h"
#include "kvaltask.h"
#include "obxbase.h"

namespace {

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochTicks = 116444736000000000ull;

void put_i4(VARIANT *v, int32_t n) {
  v->vt = VT_I4;
  v->lVal = n;
}

// Reads at most size bytes, so a field filled to its last byte without a terminator still ends
// inside the record.
void put_text(VARIANT *v, const char *field, size_t size) {
  std::string s(field, strnlen(field, size));
  BSTR b = kvcom_bstr_from_ansi(s.c_str());
  if (!b) return;  // no memory: the value stays empty
  v->vt = VT_BSTR;
  v->bstrVal = b;
}

// Takes over the string: from here it belongs to the VARIANT and goes with the caller's
// VariantClear. A null string leaves the value as it was cleared, VT_EMPTY.
void put_bstr(VARIANT *v, BSTR b) {
  if (!b) return;
  v->vt = VT_BSTR;
  v->bstrVal = b;
}

void put_time(VARIANT *v, uint32_t seconds, uint16_t ms) {
  v->vt = VT_R8;
  v->dblVal = 0.0;
  uint64_t ft = ah_filetime_of(seconds, ms);
  // The bits are copied, not converted: a reader has to take the real's 8 bytes back as a 64-bit
  // integer. An unset time stays 0.0, whose bits are all zero too.
  if (ft) std::memcpy(&v->dblVal, &ft, sizeof ft);
}

void put_status(VARIANT *v, uint16_t state, LANGID lang) {
  // A state above 6 is shown under the last name: state 9 gives n = 6 and so string
  // ALPROP_IDS_STATE + 6.
  UINT n = state > 6 ? 6 : state;
  CStrEx s;
  s.KVResGetModuleString(OBX_RES_TABLE | OBX_RES_MODULE, "Alerthub", ALPROP_IDS_STATE + n, lang,
                         GetModuleHandle(nullptr));
  put_bstr(v, kvcom_bstr_from_ansi(s.c_str()));
}

void put_group_message(VARIANT *v, const srr_alarm_rec &rec, CKVAlarmTask *task) {
  if (!task) return;
  std::string group(rec.group, strnlen(rec.group, sizeof rec.group));
  auto groups = task->Groups();
  for (const srr_group_rec &g : *groups) {
    // The match is exact, case included, and the first group of that name wins. Without a match
    // the value stays empty.
    if (std::string(g.name, strnlen(g.name, sizeof g.name)) == group) {
      put_text(v, g.text, sizeof g.text);
      return;
    }
  }
}

}  // namespace

uint64_t ah_filetime_of(uint32_t seconds, uint16_t ms) {
  // localtime_r need not read the zone itself, and the next test uses the global timezone, which
  // tzset fills.
  tzset();
  time_t t = time_t(int32_t(seconds));
  // timezone counts seconds west of UTC, without daylight saving. In a zone one hour east it is
  // -3600, so t = 315529200 gives 315532800, the unset time.
  if (int64_t(t) - int64_t(timezone) == AH_TIME_NONE) return 0;
  struct tm local;
  if (!localtime_r(&t, &local)) return 0;
  // The broken-down local time read back as if it were UTC: the seconds of local time.
  int64_t lsec = int64_t(timegm(&local));
  if (lsec < -11644473600ll) return 0;
  // A time of 0 local seconds and 5 ms gives 116444736000000000 + 50000. Negative seconds work as
  // well, because the unsigned sum wraps back below the epoch's ticks.
  return kEpochTicks + uint64_t(lsec * 10000000ll) + uint64_t(ms) * 10000ull;
}

void ah_property_value(const srr_alarm_rec &rec, int32_t id, LANGID lang, CKVAlarmTask *task, VARIANT *out) {
  // Clearing comes first, so each path that sets nothing leaves VT_EMPTY. It also means the caller
  // must pass an initialised VARIANT.
  VariantClear(out);
  switch (id) {
    case ALPROP_COMPOSITESTATE: return put_i4(out, rec.state);
    case ALPROP_ENABLE: return put_i4(out, 0);
    case ALPROP_ARRANGEMENT:
    case ALPROP_GROUP: return put_text(out, rec.group, sizeof rec.group);
    case ALPROP_MESSAGE: return put_text(out, rec.text, sizeof rec.text);
    case ALPROP_STATUS: return put_status(out, rec.state, lang);
    case ALPROP_ACKSTRING: return put_bstr(out, SysAllocString(rec.state == 2 ? u" " : u"*"));
    case ALPROP_INITIAL_TIME: return put_time(out, rec.t_initial, rec.ms_initial);
    case ALPROP_NORMAL_TIME: return put_time(out, rec.t_normal, rec.ms_normal);
    case ALPROP_ACK_TIME: return put_time(out, rec.t_ack, 0);
    case ALPROP_PRIORITY: return put_i4(out, rec.priority);
    case ALPROP_TAG: return put_text(out, rec.tag, sizeof rec.tag);
    case ALPROP_AID: return put_i4(out, int32_t(rec.aid));
    case ALPROP_AREA: return put_text(out, rec.area, sizeof rec.area);
    // The id's distance from ALPROP_VAR1 picks the array element, so the four ids must stay
    // consecutive.
    case 23: case 24: case 25: case 26: return put_text(out, rec.var[id - ALPROP_VAR1], sizeof rec.var[0]);
    case ALPROP_OPERATOR: return put_text(out, rec.op, sizeof rec.op);
    case ALPROP_GROUP_MESSAGE: return put_group_message(out, rec, task);
    case ALPROP_LANID: return put_i4(out, int32_t(rec.lan_id));
    case ALPROP_LOGBOOK:
      // A record without a logbook mark gives one blank, not an empty value, and the task isn't
      // asked.
      if (!rec.logbook) return put_bstr(out, SysAllocString(u" "));
      if (task) put_bstr(out, task->GetLogBookEntry(int32_t(rec.aid), int32_t(rec.seq)));
      return;
    case ALPROP_SEQ: return put_i4(out, int32_t(rec.seq));
    default: return;  // the properties without a value here, and unknown ids: empty
  }
}
