// dravik.h: the Pelk driver task. Records of its configuration files (dravik.prm, edi_dev.ct,
// qn__.ct / eths.ct, the DCT request tables), the task's state, and the calls of its modules:
// posting and logging (dravik_post.cpp), configuration (dravik_cfg.cpp, dravik_dct.cpp), the
// network link (dravik_net.cpp), start-up, statistics and the main loop (dravik_run.cpp).
//
// Dravik is one thread that polls; every call here works on the one DRAVIK record of the task.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvkernel.h"
#include "qpnet.h"

// Exit codes of the task.
enum {
  DRV_EXIT_OK = 0,       // a normal end (SHUTDOWN)
  DRV_EXIT_NOHOME = 1,   // KVHOME missing
  DRV_EXIT_NOCOM = 2,    // no COM argument, or an option it does not know
  DRV_EXIT_PRM = 3,      // dravik.prm unusable, or no record for the COM number
  DRV_EXIT_REGISTER = 4, // registration with the kernel failed
  DRV_EXIT_FATAL = 5,    // a fatal configuration or network error (its key is in the message tag)
};

// Sizes fixed by the files.
constexpr int DRV_PRM_REC = 71;
constexpr int DRV_PORT_REC = 42;
constexpr int DRV_STN_HDR = 20;
constexpr int DRV_STN_REC = 31;
constexpr int DRV_DCT_HDR = 66;
constexpr int DRV_DCT_ROW = 24;
constexpr int DRV_MAX_TABLES = 210;  // per kind
constexpr int DRV_MAX_EXC_TAGS = 1309;
constexpr int DRV_MAX_DROP = 99;
constexpr int DRV_MSG_SIZE = 128;    // message buffer
constexpr int DRV_DUMP_SIZE = 512;   // hex dump line buffer
constexpr int DRV_FRAME_MAX = 128;   // a request frame; the reply of an ordinary row
constexpr int DRV_DIAG_MAX = 255;    // the reply of a diagnostic row (its four texts included)
constexpr int DRV_UNSOL_MAX = 2 + 127;  // an unsolicited frame: two bytes, then up to 127 for the row's tag
constexpr int DRV_MAX_SOCKETS = 16;
constexpr long DRV_LOG_MAX = 1024000;

// Template offsets the configuration and the link read.
constexpr int DRV_T_DROP = 2, DRV_T_LEN = 4, DRV_T_BUSY = 5, DRV_T_OPT = 6, DRV_T_TIMEOUT = 8, DRV_T_ADR = 10, DRV_T_FRAME = 16, DRV_T_DIAG = 18,
              DRV_T_DESC = 32;
constexpr uint8_t DRV_DIAG_MARK = 0x84;

// Table kinds and their letters.
enum { DRV_EXC = 0, DRV_BWR = 1, DRV_RD = 2, DRV_RDU = 3, DRV_KINDS = 4 };

// Socket states.
enum { DRV_SKT_BUSY = 0, DRV_SKT_LISTEN = 1, DRV_SKT_FREE = 2, DRV_SKT_FROZEN = 3 };

// Results of a send besides the error codes of the send error table.
enum { DRV_SENT = 0, DRV_NOSOCKET = 2, DRV_SEND_OTHER = 4 };

// Status classes of a reply record.
enum { DRV_CLS_FRAME = 0, DRV_CLS_NETERR = 0x80 };
constexpr uint16_t DRV_SEQ_UNSOL = 0xFFFF;

// A station record of qn__.ct, decoded.
struct DRV_STATION {
  uint16_t cls;
  uint32_t status_tag;
  uint16_t lsta;
  uint16_t type;
  uint8_t adr[6];
  uint8_t flag;
  uint8_t drop;
  uint8_t mmi;
  uint16_t zone;
};

// A row of a DCT file, decoded and checked.
struct DRV_ROW {
  uint16_t lsta, kind, ntags;
  uint32_t tpl_off, tag_off;
};

// A request table (one DCT file).
struct DRV_TABLE {
  char letter;            // E, W, R, U
  char three[4];          // the three characters after '_'
  int number;             // table number in its kind, -1 when empty
  uint16_t write_mode;
  uint32_t read_trigger, read_disable, read_done, read_status;
  uint32_t write_trigger, write_disable, write_done, write_status;
  std::vector<uint8_t> tags, tpls;
  std::vector<DRV_ROW> rows;
  int outstanding = 0;    // rows whose request is out; -1 idle (finished)
  bool idle = true;
  uint8_t* tpl(const DRV_ROW& r) { return tpls.data() + r.tpl_off; }
  uint32_t tag(const DRV_ROW& r, int i) const {
    const uint8_t* b = tags.data() + r.tag_off + 4 * i;
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  }
};

// A request buffer: a link part (next, previous, queue) and its payload of 144 bytes.
constexpr int DRV_RQ_PAYLOAD = 144;
constexpr int DRV_RQ_LINK = 10;
constexpr uint16_t DRV_NOQUEUE = 0xFFFF;
struct DRV_REQ {
  DRV_REQ* next;
  DRV_REQ* prev;
  uint16_t queue;         // DRV_NOQUEUE when on none
  // Payload.
  uint16_t drop;          // 0xFFFF until queued
  uint8_t kind;           // table kind, 0xFF unset
  uint16_t table, row;
  uint16_t ntags;
  uint16_t seq;           // 0xFFFF unset
  uint16_t len;
  uint8_t frame[DRV_FRAME_MAX];
};

struct DRV_QUEUE {
  DRV_REQ* head = nullptr;
  DRV_REQ* tail = nullptr;
  int count = 0;
};

// The pool: n buffers in one block, one queue per drop, then the free and the outstanding queue.
struct DRV_RQPOOL {
  DRV_REQ* block = nullptr;
  int n = 0;
  std::vector<DRV_QUEUE> q;
  int free_q = -1, out_q = -1;
};

// The scheduler's state machine (a second one serves the exception writes with -I).
enum { DRV_S_IDLE = 0, DRV_S_EXC = 20, DRV_S_EXC_SCAN = 25, DRV_S_BWR = 40, DRV_S_BWR_RUN = 45, DRV_S_RD = 60,
       DRV_S_RD_RUN = 65 };
struct DRV_SCHED {
  int state = DRV_S_IDLE;
  int table = 0;          // table in work or being scanned
  int pos = 0;            // exception scan: position in the table's tag list
  int row = 0;            // table step: next row of the table in work
  bool triggered = false; // a table is in work
  DRV_REQ* buf = nullptr;
};

// Per drop number: its window and counters.
struct DRV_DROP {
  int window = 0;
  int outstanding = 0;
};

// A socket of the link.
struct DRV_SOCKET {
  int hdl = -1;
  int state = DRV_SKT_FREE;
  uint16_t seq = 0;
  bool diag = false;      // the request outstanding is a diagnostic one (its reply kept up to 255 bytes)
  int drop = -1;          // drop of the request outstanding (busy) or that failed (frozen)
  uint32_t release = 0;   // end of the freeze
  NET_BLOCK st{};
  NET_LOCAL local{};
  uint8_t sbuf[NET_BUF_SIZE]{}, rbuf[NET_BUF_SIZE]{};
};

// The reply record: what the receive step hands to the reply processing.
struct DRV_REPLY {
  uint16_t seq;
  uint8_t cls;
  uint16_t len;
  uint8_t sender[6];      // unsolicited frames: 0x20, network, station, gate, module, channel
  uint8_t frame[DRV_DIAG_MAX + 1];
};

struct DRV_NET {
  int hdl = -1;
  NET_BLOCK cfg{};
  int base = 16;
  int nsock = 0;
  int first = 0, last = 0;
  DRV_SOCKET skt[DRV_MAX_SOCKETS];
  int send_cursor = 0, recv_cursor = 0;
  int frozen = 0, frozen_peak = 0;
  bool rerecv = false;     // the listening socket's receive is to be posted again
  uint32_t rerecv_at = 0;
  uint32_t sent = 0, received = 0, bytes = 0, send_errors = 0, recv_errors = 0, no_socket = 0;
};

struct DRV_STATS {
  bool first = true;
  uint32_t tick10 = 0;
  uint32_t tick60 = 0;
  uint32_t last_received = 0, last_bytes = 0;
};

struct DRAVIK {
  int16_t task = -1;
  int com = 0;
  int debug = 0;
  bool opt_e = false, opt_i = false;
  bool nosleep = false;
  std::string home, app, taskname, driver;
  uint32_t status_tag = 0xFFFFFFFFu, msg_tag = 0xFFFFFFFFu;
  FILE* log = nullptr;
  // Configuration.
  int lport = -1;
  uint16_t lport_field = 0;
  uint8_t stn_hdr[DRV_STN_HDR]{};
  uint32_t errmsg_tag = 0xFFFFFFFFu;
  std::vector<DRV_STATION> stations;
  DRV_DROP drops[DRV_MAX_DROP + 1];
  int high_drop = 0;
  std::vector<DRV_TABLE> tables[DRV_KINDS];
  bool unsol = false;
  std::vector<uint32_t> trig_tags;                 // block-write tables, then read tables
  std::vector<std::vector<uint32_t>> exc_tags;     // per exception table
  std::vector<std::vector<int>> exc_rows;          // the row of each tag of exc_tags
  DRV_RQPOOL rq;
  DRV_SCHED sch, isch;
  uint16_t next_seq = 1;
  int16_t diagpost = -1;
  std::vector<uint8_t> work;
  DRV_NET net;
  DRV_STATS stats;
  // Exit code for a post with status 0 (tests in one process replace the exit).
  void (*on_end)(DRAVIK*, int code) = nullptr;
};

// ---- posting, log, dump, timers (dravik_post.cpp) ----
// Builds key text [blank extra] into the 128-byte buffer (cut at a whole character with a mark).
std::string drv_message(const char* key, const char* extra);
// Posts a message into the message and status tags (and the error-message tag); status 0 ends the task.
void drv_post(DRAVIK* d, const char* key, const char* extra, int status);
// A line in the debug log (and on the console at level 2 and above).
void drv_log(DRAVIK* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The hex dump of at most 510 bytes as the 512-character line it is logged as (cut with a mark).
std::string drv_dump_text(const uint8_t* b, int n);
void drv_dump(DRAVIK* d, const uint8_t* b, int n);
void drv_open_log(DRAVIK* d);
// Zero-filled allocation, logged at level 2 and above.
void* drv_zalloc(DRAVIK* d, size_t n);
void drv_zfree(DRAVIK* d, void* p);
// Timers on the wrap-safe millisecond clock.
uint32_t drv_timer(uint32_t now, uint32_t ms);
bool drv_timer_passed(uint32_t deadline, uint32_t now);
// Ends the task: frees, closes the network and the log, deregisters, exits with the code.
[[noreturn]] void drv_end(DRAVIK* d, int code);

// ---- configuration (dravik_cfg.cpp, dravik_dct.cpp) ----
// dravik.prm: the record of the COM number. 0, -1 file unusable, -2 no record.
int drv_read_prm(const std::string& path, int com, std::string* task, std::string* driver);
// The whole initialisation; every failure posts its key with status 0.
void drv_init(DRAVIK* d);
void drv_load_ports(DRAVIK* d);
void drv_set_windows(DRAVIK* d);
void drv_load_dct(DRAVIK* d);
// Checks one DCT file's bytes into a table; "" or the reason (for the CTFILEBAD text).
std::string drv_parse_dct(const DRAVIK* d, const std::vector<uint8_t>& file, DRV_TABLE* t);
std::string drv_table_name(const DRV_TABLE& t, int lport, int row);
const DRV_STATION* drv_station(const DRAVIK* d, uint16_t lsta);

// ---- network link (dravik_net.cpp) ----
void drv_net_open(DRAVIK* d);
void drv_net_close(DRAVIK* d);
// Sends a row's template frame with sequence number seq. DRV_SENT, DRV_NOSOCKET or an error code.
int drv_net_send(DRAVIK* d, const uint8_t* tpl, int tpl_size, uint16_t seq, uint16_t lsta);
// Takes one frame: true when one came (the record filled), *unsol when it was unsolicited.
bool drv_net_receive(DRAVIK* d, DRV_REPLY* r, bool* unsol);
void drv_net_release(DRAVIK* d, uint32_t now);
// Whether a socket whose reception failed is frozen: not for codes 11 and 20, not when nsock
// sockets are frozen already, and with two sending sockets or more not when no other one is free.
bool drv_should_freeze(int ext, int frozen, int nsock, int sending, int free_others);
// The send error table: key, station status value (-1 none), code returned.
struct DRV_SENDERR {
  const char* key;
  int status;
  int code;
};
DRV_SENDERR drv_send_error(int ext);

// ---- request queues (dravik_queue.cpp) ----
// Buffers for this many rows: (rows x 11) / 10 + 2, at least 10, at most 400.
int drv_rq_buffers(long rows);
// The pool of n buffers of the payload size and nqueues queues, all buffers on the free queue.
// -1 when it cannot be allocated (also for a block above 65535 bytes).
int drv_rq_alloc(DRV_RQPOOL* p, int n, int nqueues, int payload, int free_q);
void drv_rq_free(DRV_RQPOOL* p);
void drv_rq_append(DRV_RQPOOL* p, int q, DRV_REQ* b);
void drv_rq_insert_head(DRV_RQPOOL* p, int q, DRV_REQ* b);
DRV_REQ* drv_rq_take_head(DRV_RQPOOL* p, int q);
void drv_rq_remove(DRV_RQPOOL* p, DRV_REQ* b);
DRV_REQ* drv_rq_first(const DRV_RQPOOL* p, int q);
DRV_REQ* drv_rq_last(const DRV_RQPOOL* p, int q);
DRV_REQ* drv_rq_next(const DRV_REQ* b);
DRV_REQ* drv_rq_prev(const DRV_REQ* b);
int drv_rq_count(const DRV_RQPOOL* p, int q);
// A free buffer with drop, kind and sequence number unset; nullptr when none is free.
DRV_REQ* drv_rq_get(DRV_RQPOOL* p);
void drv_rq_give_back(DRV_RQPOOL* p, DRV_REQ* b);
// The outstanding request of a sequence number, nullptr when none.
DRV_REQ* drv_rq_find_seq(const DRV_RQPOOL* p, uint16_t seq);
// The next sequence number: 1 .. 65534, then 1 again.
uint16_t drv_take_seq(uint16_t* counter);
// Allocates the queues for the loaded tables ("NENUFMEM" when fewer than ten buffers fit).
void drv_init_queues(DRAVIK* d);

// ---- scheduler and transmitter (dravik_sched.cpp) ----
// One scheduler step: at most one request built; true while there is more to do.
bool drv_schedule_step(DRAVIK* d);
// Sends what the drops' windows allow, at most one request per drop.
void drv_transmit(DRAVIK* d);
// A row's reply was processed (or none is expected): the table's count, the busy bit.
void drv_finish_row(DRAVIK* d, int kind, int table, int row);
// Done tag forced to 1, status tag 1, the table idle.
void drv_finish_table(DRAVIK* d, int kind, int table);

// ---- requests (dravik_req.cpp) ----
// Builds a row's request into b: 1, or 0 when declined (a logoff without a session, no room).
// v is the changed (exception write) or first tag's value of kind `kind`; nullptr for reads.
int drv_build_request(DRAVIK* d, DRV_REQ* b, int kind, int table, int row, const KV_VALUE* v, bool exception);
// Puts one value into a frame of flen bytes by a descriptor (offset, type, mask); false when the
// object lies outside the frame or the type is unknown. Numbers are clamped to the type's limits.
bool drv_put_value(uint8_t* frame, int flen, const uint8_t* desc, int kind, const KV_VALUE* v, bool floats, bool eths);
// Station session data by LSTA.
int drv_get_mmi(DRAVIK* d, uint16_t lsta);
void drv_set_mmi(DRAVIK* d, uint16_t lsta, uint8_t mmi);
void drv_clear_mmi(DRAVIK* d, uint16_t lsta);
void drv_set_zone(DRAVIK* d, uint16_t lsta, uint16_t zone);
uint16_t drv_get_zone(DRAVIK* d, uint16_t lsta);

// ---- replies (dravik_reply.cpp) ----
// The error of a reply record: its key (nullptr none) and station status value (0 none).
struct DRV_REPLYERR {
  const char* key;
  int status;
  bool to_tags;   // a frame whose values go into the row's tags
};
DRV_REPLYERR drv_reply_error(uint8_t cls, const uint8_t* frame, int len);
// Processes one received frame (a reply or an unsolicited frame).
void drv_process_reply(DRAVIK* d, const DRV_REPLY* r);
// Writes a status value into a tag of any number kind.
void drv_write_number(DRAVIK* d, uint32_t tag, int value, bool forced);

// ---- start-up and main loop (dravik_run.cpp) ----
int drv_main(int argc, char** argv);
// Whether the task is to end: the kernel's stop, or SIGTERM.
bool drv_stopping(DRAVIK* d);
void drv_statistics(DRAVIK* d, uint32_t now);
