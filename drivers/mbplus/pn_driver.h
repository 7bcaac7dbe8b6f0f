// The Plusnet task: its configuration, the run-time state of every device and data set, and the
// steps of its life (start-up purge, connect, request intake, disconnect).
#pragma once
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvdrv.h"
#include "pn_config.h"
#include "pn_link.h"

struct PN_SETSTATE {
  bool read_pending = false, write_pending = false;
  bool read_asked = false;      // a client asked for the read: an answer is due
  bool exc_write = false;       // an exception write waits for this data set's read
  bool write_open = false;      // a buffered write is taken and not yet answered
  uint16_t writes_waiting = 0;  // buffered writes of this data set left in the PD mailbox
  // Request/reply records of read answers, write answers and unsolicited data: each reads from
  // the PD mailbox, answers into the data set's mailbox, and has the device's READ, WRITE or
  // RECEIVE path buffer from byte 8 on as its message buffer.
  MCI_MSG rd{}, wr{}, uns{};
  // The head of the buffered write taken last, as it came: the path buffer under the write
  // record is overwritten by the frames, so an error answer takes its head from here.
  uint16_t req_w0 = 0, req_first = 0, req_code = MCI_CODE_WHOLE;
};

constexpr uint32_t PN_RESET_PAUSE_MAX = 5;  // seconds between reconnects to a device that does not answer

struct PN_DEVSTATE {
  PN_LINKDEV link;
  int cursor[PN_JOBS] = {};
  bool reported[PN_JOBS] = {};
  bool switching = false;     // a path switch waits for READ and WRITE to be idle
  // A job's reset after a netlib error happened at reset_at: the next waits reset_pause, which
  // grows from a second to PN_RESET_PAUSE_MAX seconds while the device does not answer.
  bool reset_once[PN_JOBS] = {};
  uint32_t reset_at[PN_JOBS] = {};
  uint32_t reset_pause[PN_JOBS] = {};
  // The status tag. `master_failed` from a failed READ or WRITE until a request to the device
  // succeeds (a connect proves nothing: it may succeed before the PLC refuses it); `had_error`
  // from any reported error until the status is 0 again; `answered` once the device answered a
  // request, `status_ok` once 0 has been written after it (the first good answer writes 0
  // whatever a caller left in the tag).
  bool master_failed = false, had_error = false, answered = false, status_ok = false;
  std::vector<PN_SETSTATE> sets;
};

struct PN_DRIVER {
  DL_TASK task;
  PN_CONFIG cfg;
  PN_LINK link;
  // By device; built once after the load and never resized (records point into the devices).
  std::unique_ptr<PN_DEVSTATE[]> dev;
  uint32_t writes_waiting = 0;  // over all data sets
  size_t next_dev = 0;          // the device the next engine cycle starts with
  bool opt_global = false, opt_write = false;
  std::set<std::pair<std::string, uint32_t>> unknown_tags;  // disable tags naming no tag, posted (by what and device)
};

// Builds the run-time records of every device and data set after the configuration is loaded:
// nullptr, or the key of what could not be allocated ("COM_ALLOC_JOB" for the devices' jobs,
// "NOMEMORY" for the data-set records). A device whose path buffers cannot be allocated is
// posted ("COM_BUILD_DEV"), left out of the configuration and the run, and the others go on
// ("NO_DATASETS" when none is left).
const char* pn_build_state(PN_DRIVER* d);
// Finds the data set of a control tag: 0 with its device and index, -1 none.
int pn_find_set(const PN_DRIVER* d, uint32_t ctrl, int* dev, int* set);
// Drops every message of the PD mailbox but read requests; -1 when it cannot be counted.
int pn_purge(PN_DRIVER* d);
// Connects the READ and WRITE jobs of every device and opens the slave paths.
void pn_connect_all(PN_DRIVER* d);
// Connects the READ or WRITE job of one device (status tag 0, disable tag, master path).
void pn_connect_master(PN_DRIVER* d, int dev, int job);
// Closes every open path and writes 502 into the devices' status tags.
void pn_disconnect_all(PN_DRIVER* d);
// One intake pass over the control-tag list.
void pn_intake(PN_DRIVER* d);
// Writes a value to a tag when it names one (status tags of the devices).
void pn_write_status(PN_DRIVER* d, uint32_t tag, int value);
// Reads a disable tag when it is a digital tag: its value, 0 when it names no digital tag or
// cannot be read ("KVREAD" with `what` and the device name then).
int pn_read_disable(PN_DRIVER* d, uint32_t tag, const char* what, const char* device);

// Forces a done tag to 1 when it names a tag of a number ("KV_FORCED_WRITE" with `what`).
int pn_force_done(PN_DRIVER* d, uint32_t tag, const char* what);
// The description head of a data set in a record: element size, flags, marker 1, first, count.
void pn_describe_head(MCI_MSG* m, const PN_DATASET& s, uint16_t code);
// The data set's record of a job: read answers (READ, GLOBAL), write answers, unsolicited data.
MCI_MSG* pn_record(PN_DRIVER* d, int dev, int set, int job);
// Keeps the head of the buffered write just taken into the data set's write record.
void pn_keep_write_head(PN_SETSTATE& st);
// Answers the request in the data set's record of the job as failed with `error`: done tag,
// two 2-byte elements (the error, 0), kind 11, 13 or 15. The head is the data set's (a write's:
// the request's first element and code), never what the path buffer holds.
void pn_error_completion(PN_DRIVER* d, int dev, int set, int job, int error);
// A job's start routine found nothing to do.
constexpr int PN_NOTHING = -1;
// A disable tag: its value when it names a tag of a number, else 0 ("KV_READ" when it cannot be
// read; "KV_GET_TAG_INFO" with `what` once per tag when it names no tag the kernel knows).
int pn_disabled(PN_DRIVER* d, uint32_t tag, const char* what, const char* device);
// What the messages call the READ and WRITE disable tags, and the RECEIVE one.
constexpr const char* PN_DISABLE_TAG = "disable tag";
constexpr const char* PN_DISABLE_TAG_RECEIVE = "disable tag receive";
// Room in the data set's mailbox for one more answer ("MCI_NR_MSG", "MCI_MAX_MSG" when not).
bool pn_room_for_answer(PN_DRIVER* d, const PN_DEVICE& c, const PN_DATASET& s);
// The start routine of the RECEIVE and GLOBAL jobs: PN_NOTHING (RECEIVE disabled), 0, or the error.
int pn_start_unsolicited(PN_DRIVER* d, int dev, int job);
// A RECEIVE job stops waiting for a request while its disable tag is set: true when it did.
bool pn_receive_paused(PN_DRIVER* d, int dev);
// Completion of the RECEIVE and GLOBAL jobs: the data handed to every data set they cover.
void pn_complete_unsolicited(PN_DRIVER* d, int dev, int job);
// One cycle of the job engine over the devices.
void pn_cycle(PN_DRIVER* d);
