// The alarm task's lists as the COM objects see them: the active alarm list, the group list, the
// queued acknowledgements and logbook entries, and the logbook collection.
#include <cstdio>
#include <cstring>
#include <new>

#include "kvaltask.h"
#include "lbcoll.h"

namespace {

// The first n characters of a BSTR in the ANSI code page, at most n bytes.
std::string ansi_prefix(BSTR s, size_t n) {
  // A null string gives an empty result, so callers need no test of their own.
  if (!s) return "";
  UINT len = SysStringLen(s);
  BSTR cut = SysAllocStringLen(s, len < n ? len : UINT(n));
  std::string a = kvcom_bstr_to_ansi(cut);
  SysFreeString(cut);
  // Cutting by characters is not enough, because one character may become more than one byte: with
  // n = 8, eight two-byte characters convert to 16 bytes, and this brings them back to 8. Callers
  // copy the result into fixed fields and rely on that limit.
  return a.substr(0, n);
}

// SaveLogBookList stores under this key and GetLogBookEntry looks it up, so both must build it
// here. Alarm 12 with sequence 345 gives "Key_12_345".
std::u16string logbook_key(int32_t aid, int32_t seq) {
  char b[48];
  std::snprintf(b, sizeof b, "Key_%li_%li", long(aid), long(seq));
  std::u16string k;
  for (const char* p = b; *p; p++) k.push_back(char16_t(*p));
  return k;
}

// Clears the variant on every way out of a scope, so early returns leak no string. To hand a
// string on, its holder must first set the type to VT_EMPTY.
struct VAR {
  VARIANT v;
  VAR() { VariantInit(&v); }
  ~VAR() { VariantClear(&v); }
};

// The operator field stays zero here; only AcknowledgeAlarmEx fills it in.
srr_ack_rec ack_of(const srr_alarm_rec& a) {
  srr_ack_rec r{};
  r.lan_id = a.lan_id;
  r.seq = a.seq;
  r.aid = a.aid;
  return r;
}

}  // namespace

// ---- the active alarm list ----

void CKVAlarmTask::LockAlarmData(const char*) { m_alarm_cs.lock(); }
void CKVAlarmTask::UnlockAlarmData(const char*) { m_alarm_cs.unlock(); }

// The copy is made under the lock, so the caller can work on it while a new response replaces the
// list. False, with *out emptied, means that no list is held, which is also the case after a
// response without records.
bool CKVAlarmTask::CopyAlarmList(std::vector<srr_alarm_rec>* out) {
  KVCS_LOCK l(m_alarm_cs);
  out->clear();
  if (!m_alarms) return false;
  *out = *m_alarms;
  return true;
}

// Takes no lock itself: ReceiveResponse holds the alarm data lock around the call. The records are
// copied because they point into the receive buffers, which the next receive reuses.
void CKVAlarmTask::SaveAlarmList(kvdalsrr_msg* rsp) {
  // The old list goes first, so an empty response or a failed allocation leaves no list instead of
  // an outdated one.
  m_alarms.reset();
  const std::vector<void*>* recs = rsp ? rsp->GetData() : nullptr;
  if (!recs || recs->empty()) return;
  try {
    auto list = std::make_unique<std::vector<srr_alarm_rec>>(recs->size());
    for (size_t i = 0; i < recs->size(); i++) std::memcpy(&(*list)[i], (*recs)[i], sizeof(srr_alarm_rec));
    m_alarms = std::move(list);
  } catch (const std::bad_alloc&) {
    LogMessage(1, "No memory for the active list of %d alarms", {long(recs->size())});
  }
}

// ---- the group list ----

std::shared_ptr<const std::vector<srr_group_rec>> CKVAlarmTask::Groups() {
  KVCS_LOCK l(m_group_cs);
  return m_groups;
}

int32_t CKVAlarmTask::GroupCount() {
  KVCS_LOCK l(m_group_cs);
  return int32_t(m_groups->size());
}

void CKVAlarmTask::SaveGroupList(kvdalsrr_msg* rsp) {
  LogMessage(5, "Vers : Received %s (Blk %d of %d)", {"groups", rsp->BlockIndex(), rsp->BlockCount()});
  const std::vector<void*>* recs = rsp->GetData();
  // A response without records gives an empty vector, never a null pointer, as GroupCount uses
  // m_groups without a test.
  auto list = std::make_shared<std::vector<srr_group_rec>>(recs ? recs->size() : 0);
  for (size_t i = 0; recs && i < recs->size(); i++) std::memcpy(&(*list)[i], (*recs)[i], sizeof(srr_group_rec));
  // Readers keep the snapshot they took; the new list replaces it for those that come after.
  KVCS_LOCK l(m_group_cs);
  m_groups = std::move(list);
}

// ---- acknowledgements ----

void CKVAlarmTask::AcknowledgeAlarm(const std::vector<void*>& list) {
  // Only queues: SendAcks sends later, from the ProcessAck callback. Unlike AcknowledgeAlarmEx,
  // this takes alarms in whatever state they are.
  if (list.empty()) return;
  KVCS_LOCK l(m_send_cs);
  if (!m_req_ack) return;
  for (void* p : list) {
    if (!p) continue;
    srr_alarm_rec a;
    std::memcpy(&a, p, sizeof a);
    m_pending_ack.push_back(ack_of(a));
  }
}

void CKVAlarmTask::AcknowledgeAlarmEx(const std::vector<void*>& list, BSTR op) {
  if (list.empty()) return;
  std::string who = ansi_prefix(op, 8);
  // Collected before the lock is taken, since SendAcks holds m_send_cs while it writes to the
  // mailbox.
  std::vector<srr_ack_rec> add;
  for (void* p : list) {
    if (!p) continue;
    srr_alarm_rec a;
    std::memcpy(&a, p, sizeof a);
    // Of four alarms with states 0, 1, 2 and 3, only the second and the fourth are queued.
    if (a.state != 1 && a.state != 3) continue;
    srr_ack_rec r = ack_of(a);
    // At most 8 bytes; a shorter name keeps the zeros from ack_of behind it.
    std::memcpy(r.op, who.data(), who.size());
    add.push_back(r);
  }
  if (add.empty()) return;
  KVCS_LOCK l(m_send_cs);
  if (!m_req_ack) return;
  m_pending_ack.insert(m_pending_ack.end(), add.begin(), add.end());
}

std::vector<srr_ack_rec> CKVAlarmTask::PendingAcks() {
  KVCS_LOCK l(m_send_cs);
  return m_pending_ack;
}

// ---- the logbook ----

void CKVAlarmTask::SetLogBookEntry(int32_t aid, int32_t seq, BSTR op, BSTR text) {
  if (!op || !text) return;
  srr_logbook_rec r{};
  r.one = 1;
  r.seq = uint32_t(seq);
  r.aid = uint32_t(aid);
  // Each string is cut to its field's size. One that fills the field has no terminator, so readers
  // must limit the length themselves.
  std::string who = ansi_prefix(op, sizeof r.op), what = ansi_prefix(text, sizeof r.text);
  std::memcpy(r.op, who.data(), who.size());
  r.one16 = 1;
  std::memcpy(r.text, what.data(), what.size());
  // SendLogBook holds this lock while it keeps pointers into m_pending_lb; a push_back in between
  // could move the entries and leave those pointers dangling.
  KVCS_LOCK l(m_lbreq_cs);
  m_pending_lb.push_back(r);
}

std::vector<srr_logbook_rec> CKVAlarmTask::PendingLogBook() {
  KVCS_LOCK l(m_lbreq_cs);
  return m_pending_lb;
}

// Returns the stored text, which the caller must free, or null when there is no collection, no
// such entry or no memory for the key.
BSTR CKVAlarmTask::GetLogBookEntry(int32_t aid, int32_t seq) {
  if (!m_lbcoll) return nullptr;
  std::u16string k = logbook_key(aid, seq);
  VAR key, val;
  key.v.vt = VT_BSTR;
  key.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(k.data()), UINT(k.size()));
  if (!key.v.bstrVal) return nullptr;
  // ReceiveResponse holds the same lock while the collection is cleared and refilled, so a lookup
  // never meets a half-filled one.
  KVCS_LOCK l(m_lbcoll_cs);
  if (FAILED(m_lbcoll->Item(&key.v, &val.v)) || val.v.vt != VT_BSTR) return nullptr;
  BSTR out = val.v.bstrVal;
  // Otherwise the destructor of val would free the string being returned.
  val.v.vt = VT_EMPTY;  // handed to the caller
  val.v.bstrVal = nullptr;
  return out;
}

// The caller must hold m_lbcoll_cs. Each response replaces the whole collection, so one without
// records leaves it empty.
void CKVAlarmTask::SaveLogBookList(kvdalsrr_msg* rsp) {
  if (!m_lbcoll || !rsp) return;
  static_cast<LBColl*>(m_lbcoll)->Clear();
  const std::vector<void*>* recs = rsp->GetData();
  for (size_t i = 0; recs && i < recs->size(); i++) {
    srr_logbook_rec r;
    std::memcpy(&r, (*recs)[i], sizeof r);
    // The text field holds at most 160 characters and need not end in a terminator.
    std::string text(r.text, strnlen(r.text, sizeof r.text));
    std::u16string k = logbook_key(int32_t(r.aid), int32_t(r.seq));
    VAR key, item;
    key.v.vt = VT_BSTR;
    key.v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(k.data()), UINT(k.size()));
    item.v.vt = VT_BSTR;
    item.v.bstrVal = kvcom_bstr_from_ansi(text.c_str());
    // When either string could not be allocated, this entry is left out and the loop goes on with
    // the rest.
    if (key.v.bstrVal && item.v.bstrVal) m_lbcoll->Add(&item.v, &key.v);
  }
}
