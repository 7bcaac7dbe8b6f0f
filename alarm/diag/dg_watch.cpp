// dg_watch.cpp: the watches of the diagnostic interface: the logger's and the drivers' status
// tags, and each record's purge and zone-list tags.
#include "diagpost.h"

namespace {
// A numeric tag's value as an integer; false when it cannot be read.
bool read_number(int16_t task, uint32_t tag, int32_t* out) {
  // The kind is needed first because it tells which member of the value holds the number. A float
  // is cut toward zero, so 0.9 reads as 0.
  uint16_t kind = 0, off = 0;
  KV_VALUE v{};
  if (kv_get_tag_info(&tag, 1, &kind, &off) != 0 || kv_read(task, &tag, 1, &v) != 0) return false;
  *out = kind == KV_FLOAT ? int32_t(v.f) : kind == KV_LONG ? v.l : v.i;
  return true;
}
}  // namespace

// Only 0 and 1 change anything: 0 marks the logger as down, and 1 brings it back if it was down.
void diag_task::OnLoggerStatus(uint32_t tag) {
  LogMessage(1, "DIAGPOST: Got a change in WARDEN status");
  int32_t v = 0;
  if (!read_number(TaskId(), tag, &v)) {
    LogMessage(1, "DIAGPOST: Error %d reading WARDEN status", {kv_get_errno(TaskId())});
    return;
  }
  if (v == 0) {
    logon_sent_ = 0;
    logger_active_ = 0;
    LogMessage(1, "DIAGPOST: Alarm logger has stopped.");
  } else if (v == 1 && logger_active_) {
    LogMessage(2, "DIAGPOST: Alarm logger returned to state 1 but was already active.");
  } else if (v == 1) {
    // Cleared again although the stop did so too, because BuildAlMsg sends a logon even while the
    // logger is marked down and may have set the mark since.
    logon_sent_ = 0;
    LogMessage(1, "DIAGPOST: Alarm logger has started.");
    for (uint32_t r = 0; r < Count(); r++) PlcLogon(int(r));
    logger_active_ = 1;
  } else {
    LogMessage(2, "DIAGPOST: Ignoring Alarm logger task state %d.", {v});
  }
}

void diag_task::OnDriverStatus(int s, uint32_t tag) {
  int32_t v = 0;
  if (!read_number(TaskId(), tag, &v)) {
    LogMessage(1, "DIAGPOST: Error %d reading Driver status", {kv_get_errno(TaskId())});
    return;
  }
  LogMessage(2, "DIAGPOST: Got a change in Driver %d status, new val = %d", {s, v});
  // LoadSys registers drivers without a slot under -1, and they end here.
  if (s < 0 || s >= ndrivers_) {
    LogMessage(2, "DIAGPOST: ERROR: Driver instance unknown - check configuration.\n");
    return;
  }
  // Pace reads this stored value to decide whether waiting for the driver makes sense.
  drv_status_[s] = v;
  if (v == 0) {
    LogMessage(1, "DIAGPOST: Driver %d has stopped - purging messages.", {drv_task_[s]});
    const DG_FRAME none{};
    for (uint32_t r = 0; r < Count(); r++) {
      // Only records tied to this slot are purged; those of other drivers, or with driver -1, keep
      // their messages.
      if (rstate_[r].driver == s) BuildAlMsg(DG_REQ_DELETE, none, int(r));
    }
  } else {
    LogMessage(2, "DIAGPOST: Ignoring Driver task state %d.", {v});
  }
}

void diag_task::OnPurge(int r, uint32_t tag) {
  // The index is checked before anything is done for it.
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: Error - purge-tag for index %d is out of range.", {r});
    return;
  }
  int32_t v = 0;
  if (!read_number(TaskId(), tag, &v)) {
    LogMessage(1, "DIAGPOST: Error %d reading purge-tag for index %d", {kv_get_errno(TaskId()), r});
    return;
  }
  // The stored value moves only on a handled change. The sequence 1, 1, 0 gives a purge, nothing,
  // then a logon; a 2 in between is ignored and leaves the stored 1, so the 0 still triggers the
  // logon.
  const int32_t prev = rstate_[r].purge;
  LogMessage(2, "DIAGPOST: Got a change in Purge-tag value for index %d - new value = %d, prev = %d", {r, v, prev});
  if (v == 1 && prev != 1) {
    LogMessage(1, "DIAGPOST: Purging messages for index %d", {r});
    BuildAlMsg(DG_REQ_DELETE, DG_FRAME{}, r);
    rstate_[r].purge = 1;
  } else if (v == 0 && prev != 0) {
    LogMessage(1, "DIAGPOST: Triggering PLC logon for index %d", {r});
    PlcLogon(r);
    rstate_[r].purge = 0;
  } else {
    LogMessage(2, "DIAGPOST: Ignoring purge-tag change");
  }
}

void diag_task::OnZoneList(int r) {
  LogMessage(2, "DIAGPOST: Got a change in ZoneList for index %d", {r});
  if (r < 0 || uint32_t(r) >= Count()) return;
  LogMessage(1, "DIAGPOST: Purging messages for index %d", {r});
  // The record's messages are deleted before the logon, during which PlcLogon works out the zone
  // mask afresh and writes it for the driver.
  BuildAlMsg(DG_REQ_DELETE, DG_FRAME{}, r);
  PlcLogon(r);
}
