// The alarm task's trigger callbacks: the response mailbox, the poll trigger and the A_SEC tick.
// Each keeps one callback from running inside another (the re-entry counter) and, except the
// receive, pauses 10 ms after its work.
#include <algorithm>
#include <chrono>
#include <thread>


#include "kvalgate.h"
#include "kvaltask.h"

namespace {

CKVAlarmTask* task_of(int16_t nwords, KVDTP_WORD* words) {
  return nwords >= 1 && words ? reinterpret_cast<CKVAlarmTask*>(words[0]) : nullptr;
}

const char* response_name(int32_t id) {
  switch (id) {
    case RSP_REQUEST_PROCESSED: return "RSP_REQUEST_PROCESSED";
    case RSP_GROUP_LIST: return "RSP_GROUP_LIST";
    case RSP_ACTIVE_LIST: return "RSP_ACTIVE_LIST";
    case RSP_ALARM_CHANGE: return "RSP_ALARM_CHANGE";
    case RSP_ACKNOWLEDGE_ALARM: return "RSP_ACKNOWLEDGE_ALARM";
    case RSP_INSERT_LOGBK_ENTRY: return "RSP_INSERT_LOGBK_ENTRY";
    case RSP_LOGBOOK_LIST: return "RSP_LOGBOOK_LIST";
    default: return "<UNKNOWN>";
  }
}

}  // namespace

bool CKVAlarmTask::Enter() {
  if (++m_reentry != 1) {
    --m_reentry;
    return false;
  }
  return true;
}

void CKVAlarmTask::Leave(bool pause) {
  --m_reentry;
  if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void CKVAlarmTask::ReceiveResponse() {
  int32_t id = m_rsp->Receive(m_ct->Response());
  if (id == SRR_NONE) return;
  switch (id) {
    case RSP_GROUP_LIST:
      LogMessage(3, "RspID %d received (%s)", {id, response_name(id)});
      // The logger that answered is taken before its groups are: once they are shown, a logger
      // killed and started again must already be told from this one.
      kvbeat_take(&m_beat, TaskId());
      SaveGroupList(m_rsp.get());
      kvalgate_open();
      // The alarms already standing and their logbook are asked for at once: the poll trigger
      // changes only when the logger's model changes, which a quiet plant may not do for hours.
      RequestActiveList();
      RequestLogBookList();
      break;
    case RSP_ACTIVE_LIST: {
      LockAlarmData("ProcessSrvMBX");
      SaveAlarmList(m_rsp.get());
      UnlockAlarmData("ProcessSrvMBX");
      LogMessage(3, "RspID %d received (%s)", {id, response_name(id)});
      break;
    }
    case RSP_LOGBOOK_LIST: {
      KVCS_LOCK l(m_lbcoll_cs);
      SaveLogBookList(m_rsp.get());
      break;
    }
    case RSP_REQUEST_PROCESSED:
    case RSP_ALARM_CHANGE:
    case RSP_ACKNOWLEDGE_ALARM:
    case RSP_INSERT_LOGBK_ENTRY:
      LogMessage(3, "RspID %d received (%s)", {id, response_name(id)});
      break;
    default:
      LogMessage(1, "RspID %d received (%s) -- Ignored", {id, "<UNKNOWN>"});
      break;
  }
}

void CKVAlarmTask::ProcessSrvMBX(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  CKVAlarmTask* t = task_of(nwords, words);
  if (!t || !t->Enter()) return;
  if (t->m_ct && t->m_ct->Response() && t->m_rsp) {
    t->LogMessage(2, "Processing server mailbox...");
    t->ReceiveResponse();
  }
  t->Leave(false);
}

void CKVAlarmTask::ProcessPoll(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  CKVAlarmTask* t = task_of(nwords, words);
  if (!t || !t->Enter()) return;
  t->RequestActiveList();
  t->Leave(true);
}

void CKVAlarmTask::ProcessLogBookPoll(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  CKVAlarmTask* t = task_of(nwords, words);
  if (!t || !t->Enter()) return;
  t->RequestLogBookList();
  t->Leave(true);
}

void CKVAlarmTask::ProcessAck(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  CKVAlarmTask* t = task_of(nwords, words);
  if (!t || !t->Enter()) return;
  t->NoteLoggerBeat();
  t->SendAcks();
  t->Leave(true);
}

void CKVAlarmTask::ProcessLogBookUpdate(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  CKVAlarmTask* t = task_of(nwords, words);
  if (!t || !t->Enter()) return;
  t->SendLogBook();
  t->Leave(true);
}

void CKVAlarmTask::RequestGroupList() {
  if (!m_ct) return;
  kvdalsrr_msg groups(TaskId(), REQ_GROUP_LIST, 0);
  groups.Send(m_ct->Request());
}

void CKVAlarmTask::RequestActiveList() {
  if (m_req_active && m_ct) m_req_active->Send(m_ct->Request());
}

void CKVAlarmTask::RequestLogBookList() {
  KVCS_LOCK req(m_lbreq_cs);
  KVCS_LOCK coll(m_lbcoll_cs);
  if (m_req_logbook && m_ct) {
    m_req_logbook->Send(m_ct->Request());
    m_req_logbook->ClearData(false);
  }
}

// The logger writes A_SEC. When its task was registered anew since the lists came (or, with no
// logger task in the kernel, its beat comes back after a silence far longer than its period), the
// logger was stopped or killed and may have started again with other groups and alarms (its poll
// trigger can come back with the value it had, which is no change): the lists are asked for
// again, the group list first (its answer asks for the rest).
void CKVAlarmTask::NoteLoggerBeat() {
  long gap = 0;
  int seen = kvbeat_note(&m_beat, TaskId(), KVALTASK_LOGGER_QUIET_MS, &gap);
  if (seen == KVBEAT_SAME) return;
  if (seen == KVBEAT_NEW) LogMessage(1, "The alarm logger was started again: asking for its lists again");
  else LogMessage(1, "The alarm logger was silent for %d ms: asking for its lists again", {gap});
  DropAcksOfEndedRun();
  RequestGroupList();
}

// An acknowledgement names an occurrence of the logger's run whose alarms the client was shown.
// A run that ended takes none any more, and the next one must not take them: a logger whose
// history starts again would give its own new occurrences those numbers, and an alarm nobody had
// acknowledged would be acknowledged in an operator's name.
void CKVAlarmTask::DropAcksOfEndedRun() {
  size_t n = 0;
  {
    KVCS_LOCK l(m_send_cs);
    n = m_pending_ack.size();
    m_pending_ack.clear();
  }
  if (n) LogMessage(1, "Acknowledgements queued for the alarm logger's ended run dropped: %d", {long(n)});
}

bool CKVAlarmTask::LoggerRunEnded() {
  uint32_t serial = 0;
  int id = kv_find_task_serial(TaskId(), KVALTASK_LOGGER_TASK, &serial);
  if (id < 0) return false;  // no logger task in the kernel: nothing tells
  if (m_beat.serial != 0 && serial != m_beat.serial) return true;
  return kv_task_alive(TaskId(), int16_t(id), nullptr) == 0;
}

// Sends the queued acknowledgements (as many as one request carries) and drops those that went
// out; the rest waits for the next tick.
bool CKVAlarmTask::SendAcks() {
  KVCS_LOCK l(m_send_cs);
  if (m_pending_ack.empty()) return true;
  if (!m_req_ack || !m_req_ack->IsValid() || !m_ct) return false;
  // The mailbox outlives the logger's process: what is written to it after the run ended is read
  // by the next run. Held back, it is dropped once the next run is noticed.
  if (LoggerRunEnded()) return false;
  std::vector<void*> recs;
  size_t n = std::min(m_pending_ack.size(), m_req_ack->MaxRecords());
  for (size_t i = 0; i < n; i++) recs.push_back(&m_pending_ack[i]);
  LogMessage(4, "Sending %d acknowledgements", {long(n)});
  m_req_ack->PutData(recs);
  size_t sent = 0;
  m_req_ack->Send(m_ct->Request(), &sent);
  m_req_ack->ClearData(false);
  m_pending_ack.erase(m_pending_ack.begin(), m_pending_ack.begin() + long(sent));
  if (sent < n) LogMessage(2, "%d acknowledgements wait for room in the logger's mailbox", {long(m_pending_ack.size())});
  return m_pending_ack.empty();
}

bool CKVAlarmTask::SendLogBook() {
  KVCS_LOCK l(m_lbreq_cs);
  if (m_pending_lb.empty()) return true;
  if (!m_req_insert || !m_req_insert->IsValid() || !m_ct) return false;
  std::vector<void*> recs;
  size_t n = std::min(m_pending_lb.size(), m_req_insert->MaxRecords());
  for (size_t i = 0; i < n; i++) recs.push_back(&m_pending_lb[i]);
  LogMessage(4, "Sending %d logbook entries", {long(n)});
  m_req_insert->PutData(recs);
  size_t sent = 0;
  m_req_insert->Send(m_ct->Request(), &sent);
  m_req_insert->ClearData(false);
  m_pending_lb.erase(m_pending_lb.begin(), m_pending_lb.begin() + long(sent));
  if (sent < n) LogMessage(2, "%d logbook entries wait for room in the logger's mailbox", {long(m_pending_lb.size())});
  return m_pending_lb.empty();
}
