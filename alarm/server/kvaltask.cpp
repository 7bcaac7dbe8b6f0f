// The alarm task's life: construction, set-up, the run loop with its signal-15 rebuild, and the
// shutdown that sends what is still queued before the task deregisters.
#include "kvaltask.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "kvalgate.h"
#include "kvaltask_ref.h"
#include "kvdom.h"
#include "lbcoll.h"

namespace {

constexpr int kFlushMs = 1000;  // how long the shutdown keeps trying to send what is queued

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

CKVAlarmTask::CKVAlarmTask(const char* app, const char* domain, const char* user)
    : kvtask("ALERTHUB", "Alarm Server", app, domain, user, "al_srv"),
      m_groups(std::make_shared<const std::vector<srr_group_rec>>()) {
  m_lbcoll = lbcoll_create();
}

CKVAlarmTask::~CKVAlarmTask() {
  TearDown();
  if (m_lbcoll) m_lbcoll->Release();
  m_lbcoll = nullptr;
}

int CKVAlarmTask::RegisterTag(const char* label, const TAG* tag, KVDTP_FUNC func, int16_t nwords,
                              const KVDTP_WORD* words, int32_t priority) {
  if (!tag || (tag->Tag() & 0xFFFFu) == 0xFFFFu || !m_dtp) {
    LogMessage(1, "Cannot register %s: no tag", {label ? label : ""});
    return -1;
  }
  int rc = m_dtp->Insert(tag, func, nwords, words, priority);
  if (rc != 0) LogMessage(1, "Cannot register %s: DTP error %d", {label ? label : "", rc});
  return rc;
}

int32_t CKVAlarmTask::SetUp() {
  m_setup_ok = false;
  kvalgate_close();
  kvdalsrv_set_task_id(TaskId());
  LogMessage(1, "Setting up all handles");
  ReportStatus(KVTASK_INIT, "INIT");

  m_dtp = std::make_unique<kvdtp_handle>("Alerthub", 512);
  if (!m_dtp->IsValid()) {
    m_dtp.reset();
    return -1;
  }
  m_ct = std::make_unique<CLoadCT>(AppDir());
  LogMessage(1, "CTs have been loaded");
  if (!m_ct->Loaded()) {
    LogMessage(1, "al_srv.ct: %s", {m_ct->Why()});
    return -1;
  }

  // A response mailbox that is empty must not fire the receive with a change left from before.
  uint16_t waiting = 0;
  uint32_t rsp_tag = m_ct->Response()->Tag();
  if (kv_count_mbx(TaskId(), rsp_tag, &waiting) == 0) {
    if (waiting == 0 && kv_clear_chng(TaskId(), &rsp_tag, 1) != 0) GetErrno();
  } else {
    GetErrno();
  }

  m_rsp = std::make_unique<kvdalsrr_msg>(TaskId(), RSP_ACTIVE_LIST, 0);
  if (m_rsp->IsValid()) LogMessage(1, "Srr ActRsp Object has been created.");
  m_req_active = std::make_unique<kvdalsrr_msg>(TaskId(), REQ_ACTIVE_LIST, 0);
  if (m_req_active->IsValid()) LogMessage(1, "Srr ActReq Object has been created.");
  m_req_logbook = std::make_unique<kvdalsrr_msg>(TaskId(), REQ_LOGBOOK_LIST, 0);
  if (m_req_logbook->IsValid()) LogMessage(1, "Srr ActReq Object has been created.");
  {
    KVCS_LOCK l(m_lbreq_cs);
    m_req_insert = std::make_unique<kvdalsrr_msg>(TaskId(), REQ_INSERT_LOGBK_ENTRY, int32_t(sizeof(srr_logbook_rec)));
    if (m_req_insert->IsValid()) LogMessage(1, "Srr LBRequest Object has been created.");
  }

  // The gate is shut: the first group list that comes opens it (ProcessSrvMBX), and asks for
  // the active list and the logbook.
  // The request goes to the logger registered now, or waits for the first one.
  kvbeat_start(&m_beat, TaskId(), KVALTASK_LOGGER_TASK);
  RequestGroupList();
  sleep_ms(100);

  {
    KVCS_LOCK l(m_send_cs);
    m_req_ack = std::make_unique<kvdalsrr_msg>(TaskId(), REQ_ACKNOWLEDGE_ALARM, int32_t(sizeof(srr_ack_rec)));
    if (m_req_ack->IsValid()) LogMessage(1, "Srr AckAlarm Object has been created.");
  }

  if (!m_req_active->IsValid() || !m_req_logbook->IsValid()) return -1;
  KVDTP_WORD me = reinterpret_cast<KVDTP_WORD>(this);
  if (RegisterTag("SRV Receive MBX", m_ct->Response(), ProcessSrvMBX, 1, &me, 1) != 0) return -1;
  if (RegisterTag("Update Poll Trigger", m_ct->Poll(), ProcessPoll, 1, &me, 2) != 0) return -1;
  if (RegisterTag("A_sec update for LogBook from Warden", m_ct->Poll(), ProcessLogBookPoll, 1, &me, 2) != 0) return -1;
  uint32_t obj = 10, asec = DOM_UNRESOLVED;
  if (dom_get_globals(&asec, 1, &obj) != 1 || dom_unresolved(asec)) {
    LogMessage(1, "A_SEC (global object 10) not found");
    return -1;
  }
  m_asec = std::make_unique<TAG>(asec);
  if (RegisterTag("A_sec update for Ack call back", m_asec.get(), ProcessAck, 1, &me, 2) != 0) return -1;
  LogMessage(1, "Registerd for DTP callbacks");
  m_setup_ok = true;
  if (RegisterTag("A_sec update for LogBook update", m_asec.get(), ProcessLogBookUpdate, 1, &me, 2) == 0)
    LogMessage(1, "Registerd for Logbook DTP callbacks");
  return 0;
}

void CKVAlarmTask::TearDown() {
  m_setup_ok = false;
  m_dtp.reset();  // no callback can run past here
  m_rsp.reset();
  m_req_active.reset();
  m_req_logbook.reset();
  {
    KVCS_LOCK l(m_lbreq_cs);
    m_req_insert.reset();
  }
  {
    // A COM thread never queues into a released object. The queued acknowledgements stay.
    KVCS_LOCK l(m_send_cs);
    m_req_ack.reset();
  }
  m_asec.reset();
  m_ct.reset();
}

bool CKVAlarmTask::CheckSignals() {
  if (kv_test_term(TaskId()) == 1) return false;
  if (kv_get_signal(TaskId()) != 15) return true;
  LogMessage(1, "Signal 15: reading the configuration again");
  TearDown();
  if (SetUp() != 0) return false;
  ReportStatus(KVTASK_RUNNING, "RUN");
  return true;
}

int32_t CKVAlarmTask::Run() {
  m_running = true;
  while (CheckSignals()) {
    // Without a working set-up there are no callbacks: the loop only waits for a stop or a
    // signal 15.
    if (m_setup_ok && m_dtp) m_dtp->Wait(TaskId());
    else kv_wait(TaskId(), 1);
  }
  m_running = false;
  if (m_loop_end) m_loop_end();
  return 0;
}

void CKVAlarmTask::Shutdown() {
  if (TaskId() >= 0) {
    // What COM clients were told is queued goes out before the task deregisters; a full mailbox
    // is waited out for a while.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushMs);
    bool acks = false, entries = false;
    for (;;) {
      acks = SendAcks();
      entries = SendLogBook();
      if ((acks && entries) || std::chrono::steady_clock::now() >= until) break;
      sleep_ms(20);
    }
    size_t left_acks = PendingAcks().size(), left_entries = PendingLogBook().size();
    if (left_acks || left_entries)
      LogMessage(1, "%d acknowledgements and %d logbook entries could not be sent at the stop",
                 {long(left_acks), long(left_entries)});
  }
  kvtask::Exit();
}

void kvaltask_log_protocol(const char* line) {
  KVALTASK_REF t;
  if (t) t->LogMessage(KVALTASK_PROTOCOL_LEVEL, "%s", {line});
  else std::fprintf(stderr, "%s\n", line);
}
