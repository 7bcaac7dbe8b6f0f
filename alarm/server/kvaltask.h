// CKVAlarmTask: the kernel task inside the alarm server. It registers as ALERTHUB, loads
// al_srv.ct, asks the alarm logger WARDEN for its alarm groups, active alarms and logbook, keeps
// what comes back for the alarm server's COM objects, and forwards the acknowledgements and
// logbook entries the COM objects queue. Its set-up, run loop and every trigger callback run on
// the one thread that runs the service; the COM threads reach the task through KVALTASK_REF
// (kvaltask_ref.h) and its lists through the operations below, under the task's named locks:
//
//   "Group CS"      the group list (readers take an unchanging snapshot under it)
//   "Logbook CS"    the logbook collection: its refill and every lookup in it
//   "AlarmData CS"  the active alarm list
//   "Send MBX CS"   the pending acknowledgements and REQ_ACKNOWLEDGE_ALARM
//   "LogBook CS"    the pending logbook entries and REQ_INSERT_LOGBK_ENTRY
//
// The only nesting is "LogBook CS" then "Logbook CS" (the logbook poll). Whether the group list
// of the current set-up has arrived is the set-up gate (kvalgate.h).
//
// Acknowledgements and logbook entries that COM clients were told are queued stay queued until a
// send of them succeeds (a full mailbox keeps them for the next A_SEC change), and what is still
// queued when the task stops is sent before it deregisters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvbeat.h"
#include "kvcom.h"
#include "kvcs.h"
#include "kvdalsrr.h"
#include "kvdtph.h"
#include "kvloadct.h"
#include "kvtask.h"

struct ILBColl;

// The task's log level of the protocol's complaints (kvdalsrv_log).
constexpr int KVALTASK_PROTOCOL_LEVEL = 1;
// The logger's task name.
constexpr const char* KVALTASK_LOGGER_TASK = "WARDEN";
// The shortest silence of the logger's A_SEC beat after which its lists are asked for again
// (when the kernel knows no logger task).
constexpr long KVALTASK_LOGGER_QUIET_MS = 1000;

class CKVAlarmTask : public kvtask {
 public:
  // Registers ALERTHUB ("Alarm Server") under the explicit identity, message file "al_srv".
  CKVAlarmTask(const char* app, const char* domain, const char* user);
  ~CKVAlarmTask() override;

  // The run loop: one trigger dispatch after another until the kernel says stop; signal 15 tears
  // the set-up down and sets up again. 0.
  int32_t Run() override;
  // Sends what is still queued, then kvtask::Exit ("STOP", deregistration).
  void Exit() override { Shutdown(); }
  void Shutdown();
  // Handles, al_srv.ct, message objects, the group-list request and the callbacks; 0 or -1.
  virtual int32_t SetUp();

  // Registers a trigger callback with its user words and priority; the label names it for
  // traces. -1 for a missing tag or one without data type, else the DTP result.
  int RegisterTag(const char* label, const TAG* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
                  int32_t priority);

  // ---- the active alarm list ("AlarmData CS") ----
  void LockAlarmData(const char* label);
  void UnlockAlarmData(const char* label);
  // The list while the caller holds the lock; null when there is none.
  const std::vector<srr_alarm_rec>* AlarmList() const { return m_alarms.get(); }
  // A copy taken under the lock; false (and *out empty) when there is no list.
  bool CopyAlarmList(std::vector<srr_alarm_rec>* out);
  // Replaces the list by copies of the response's records (none without records). The caller
  // holds "AlarmData CS".
  void SaveAlarmList(kvdalsrr_msg* rsp);

  // ---- the group list ("Group CS") ----
  // An unchanging snapshot of the group list (never null; empty before the first list).
  std::shared_ptr<const std::vector<srr_group_rec>> Groups();
  int32_t GroupCount();
  void SaveGroupList(kvdalsrr_msg* rsp);

  // ---- acknowledgements ("Send MBX CS") ----
  // One acknowledgement per record (alarm records, 500 bytes each), operator empty; nothing
  // without REQ_ACKNOWLEDGE_ALARM or records.
  void AcknowledgeAlarm(const std::vector<void*>& list);
  // Only records in state 1 or 3; the operator's first 8 characters in the ANSI code page.
  void AcknowledgeAlarmEx(const std::vector<void*>& list, BSTR op);
  // A copy of what is queued.
  std::vector<srr_ack_rec> PendingAcks();

  // ---- the logbook ("LogBook CS", "Logbook CS") ----
  // Queues an entry (both texts required; the operator's first 8, the text's first 160
  // characters).
  void SetLogBookEntry(int32_t aid, int32_t seq, BSTR op, BSTR text);
  std::vector<srr_logbook_rec> PendingLogBook();
  // The entry of the logbook collection as a new BSTR, or null when there is none.
  BSTR GetLogBookEntry(int32_t aid, int32_t seq);
  // Refills the logbook collection from the response. The caller holds "Logbook CS".
  void SaveLogBookList(kvdalsrr_msg* rsp);
  // The collection itself (no reference added).
  ILBColl* LogBookCollection() const { return m_lbcoll; }

  // Sorts a list of alarm records (pointers) in place by one property (9, 13 to 16, 19 to 22) in
  // the order an insertion one record after another gives; 0, or -1 for a property without a
  // sort (the list is left as it is). Takes no lock.
  static int32_t SortAlarmList(int32_t property, bool ascending, std::vector<void*>* list);

  bool Running() const { return m_running.load(); }
  // Called when the run loop has ended (the alarm server stops its filters' threads there).
  void SetLoopEndHook(std::function<void()> hook) { m_loop_end = std::move(hook); }

  // Trigger callbacks (user word 0: the task).
  static void ProcessSrvMBX(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
  static void ProcessPoll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
  static void ProcessLogBookPoll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
  static void ProcessAck(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
  static void ProcessLogBookUpdate(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

 private:
  bool CheckSignals();
  void TearDown();
  bool Enter();
  void Leave(bool pause);
  void ReceiveResponse();
  // Sends what is queued; true when nothing is left.
  bool SendAcks();
  bool SendLogBook();
  // The requests of the lists (the poll trigger's, and those after a group list).
  void RequestGroupList();
  void RequestActiveList();
  void RequestLogBookList();
  // Each A_SEC change: a logger registered anew (or, with no logger task in the kernel, a beat
  // after a long silence) is asked for the lists again.
  void NoteLoggerBeat();
  // The logger's run has ended: the acknowledgements queued for it are dropped (and logged).
  void DropAcksOfEndedRun();
  // Whether the logger run the queued acknowledgements were given for has ended: its process is
  // gone or another run of it is registered.
  bool LoggerRunEnded();

  KVCS m_group_cs{"Group CS"};
  KVCS m_lbcoll_cs{"Logbook CS"};
  KVCS m_alarm_cs{"AlarmData CS"};
  KVCS m_send_cs{"Send MBX CS"};
  KVCS m_lbreq_cs{"LogBook CS"};

  std::unique_ptr<CLoadCT> m_ct;
  std::unique_ptr<kvdalsrr_msg> m_rsp;         // every response (id 52)
  std::unique_ptr<kvdalsrr_msg> m_req_active;  // REQ_ACTIVE_LIST
  std::unique_ptr<kvdalsrr_msg> m_req_logbook; // REQ_LOGBOOK_LIST
  std::unique_ptr<kvdalsrr_msg> m_req_insert;  // REQ_INSERT_LOGBK_ENTRY
  std::unique_ptr<kvdalsrr_msg> m_req_ack;     // REQ_ACKNOWLEDGE_ALARM
  std::unique_ptr<kvdtp_handle> m_dtp;
  std::unique_ptr<TAG> m_asec;
  bool m_setup_ok = false;
  KVBEAT m_beat;  // the logger's A_SEC beat

  std::shared_ptr<const std::vector<srr_group_rec>> m_groups;
  std::atomic<int32_t> m_reentry{0};
  std::atomic<bool> m_running{false};
  ILBColl* m_lbcoll = nullptr;
  std::vector<srr_logbook_rec> m_pending_lb;
  std::vector<srr_ack_rec> m_pending_ack;
  std::unique_ptr<std::vector<srr_alarm_rec>> m_alarms;
  std::function<void()> m_loop_end;
};

// A line of the protocol's complaints (kvdalsrv_set_log) into the published task's log.
void kvaltask_log_protocol(const char* line);
