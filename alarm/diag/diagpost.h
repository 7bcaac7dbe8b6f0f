// diagpost.h: the diagnostic interface task DIAGPOST. It watches the reply tag of each PLC port
// the Pelk driver serves, turns every diagnostic frame into alarm requests for the alarm logger
// WARDEN, tells the driver to read the next frame, logs the PLCs on with their zone masks,
// passes the logger's acknowledgements back to the PLC and purges a PLC's alarms on request or
// when its driver stops. One thread: every handler runs inside the trigger wait of the loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dgmsg.h"
#include "kvdtp.h"
#include "kvtask.h"

#pragma pack(push, 1)
// One row of diagpost.ct.
struct DG_ROW {
  uint32_t reply;       // the driver writes each frame here (message or mailbox)
  uint32_t ack_mbx;     // the logger's acknowledgements arrive here
  uint32_t logger_mbx;  // the logger's request mailbox
  uint32_t read_trig;   // 1: the driver reads the next frame
  uint32_t logon_trig;  // 1: the driver logs on to the PLC
  uint32_t ack_tag;     // zone mask at logon, message number at acknowledgement (long analog)
  uint32_t purge_tag;   // 1 purges the PLC's alarms, 0 logs on again
  uint32_t zone_tag;    // the zone list text
  char zones[48];       // the zone list when there is no zone-list tag
  uint32_t fwd_mbx;     // every raw frame is copied here
};
#pragma pack(pop)
static_assert(sizeof(DG_ROW) == 84 && offsetof(DG_ROW, zones) == 32 && offsetof(DG_ROW, fwd_mbx) == 80);

constexpr int DG_MAX_DRIVERS = 16;

// The usage lines that -? and -h print.
extern const char DG_USAGE[];
// Whether a command-line argument is one of the options (-d -a -? -x -l -s -q -h).
bool dg_known_option(const char* arg);

class diag_task : public kvtask {
 public:
  diag_task();
  ~diag_task() override;

  // 0 before configuration, 1 configured, 2 configuration failed.
  int32_t state = 0;
  int32_t config_result = 0;
  bool usage_shown = false;  // -? or -h: the usage lines were printed, the task is to end

  void RunLoop();

  // Handlers (public: the trigger library calls them through plain functions).
  void OnReply(int r, KVDTP_VALUE* v);
  void OnAck(int r);
  void OnLoggerStatus(uint32_t tag);
  void OnDriverStatus(int s, uint32_t tag);
  void OnPurge(int r, uint32_t tag);
  void OnZoneList(int r);

  // The work of a frame and the messages to the logger.
  void ProcessFrame(const DG_FRAME& f, int r);
  void BuildAlMsg(uint32_t req, const DG_FRAME& f, int r);
  void SendLogon(int r);
  void PlcLogon(int r);
  void ReadTrigger(int r);
  uint16_t GetZoneMask(int r);
  void Pace(uint32_t tag, int r, int limit_ms, const char* label);
  void ForwardMessage(const DG_FRAME& f, int r);

  uint32_t Count() const { return uint32_t(recs_.size()); }
  int32_t Quota() const { return quota_; }

 private:
  struct RecState {
    int32_t purge = -1;   // -1 not yet read, 0, 1
    int32_t driver = -1;  // slot in the driver table, -1 none
  };
  void Options();
  int Configure();
  int LoadSys();
  int LoadDiag();
  int DriverLookup(uint32_t read_trig);
  bool CheckTag(uint32_t tag, uint32_t kinds_allowed, bool required, bool* refused);
  bool Insert(uint32_t tag, KVDTP_FUNC fn, intptr_t index);
  void Dump(const DG_FRAME& f);
  bool TakeMessage(uint32_t mbx, std::vector<uint8_t>* body, MBXMSG* hdr, bool* none, const char* readerr);
  void ForcedWriteInt(uint32_t tag, int32_t v, int* err);

  int32_t logon_sent_ = 0;
  std::vector<DG_ROW> recs_;
  std::vector<RecState> rstate_;
  uint8_t logger_active_ = 0;
  int32_t ndrivers_ = 0;
  int16_t drv_task_[DG_MAX_DRIVERS] = {};
  int32_t drv_num_[DG_MAX_DRIVERS] = {};
  int32_t drv_status_[DG_MAX_DRIVERS] = {};
  int32_t reply_kind_ = -3;
  KVDTP_CTX* ctx_ = nullptr;
  int32_t quota_ = 1000;
};
