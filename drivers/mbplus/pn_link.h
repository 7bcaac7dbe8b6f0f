// Plusnet's link to the Modbus Plus network: the four jobs of a device, its netlib paths and path
// buffers, the adapter check at start, and the opening and closing of the data-master path
// (shared by the READ and WRITE jobs) and the data-slave path (the RECEIVE job).
#pragma once
#include <cstdint>
#include <memory>

#include "netlib.h"
#include "pn_config.h"

enum { PN_JOB_READ = 0, PN_JOB_WRITE = 1, PN_JOB_RECEIVE = 2, PN_JOB_GLOBAL = 3, PN_JOBS = 4 };

// What a job is doing; the names appear in messages.
enum {
  PN_OP_CONNECT = 0,
  PN_OP_DISCONNECT,
  PN_OP_LISTEN,
  PN_OP_ACCEPT,
  PN_OP_READ,
  PN_OP_WRITE,
  PN_OP_RECEIVE,
  PN_OP_EXCEPTION,
  PN_OP_CANCEL,
  PN_OP_GLOBAL,
};

enum { PN_IDLE = 0, PN_WAITING = 1, PN_READY = 2, PN_DEFERRED = 3, PN_FAILED = 4 };

// Error numbers of the link (netlib's own return codes, all below 100, are passed on as they are).
// A Modbus exception n gives 200 + n (200..455); the driver's own refusals lie apart from them, at
// 600 and above, so that an answer never leaves open whether the PLC or the driver refused.
enum {
  PN_E_NOHANDLE = 14,     // ncb_open gave no handle
  PN_E_EXCEPTION = 200,   // + the Modbus exception code
  PN_E_SLAVE_FN = 601,    // the slave path got a function other than 15 or 16, or a request it refused
  PN_E_RANGE = 602,       // a write outside its data set
  PN_E_NOT_PATH = 610,    // not a data-master (READ, WRITE) or data-slave (RECEIVE) path text
  PN_E_NO_ADAPTER = 611,  // no adapter answered the status call
  PN_E_WRITE_TYPE = 612,  // write to input bits, or a type above 15
  PN_E_REPLY = 613,       // a reply of another function, or with counts beyond what it holds or was asked
  PN_E_SIGNATURE = 614,   // an adapter's status area lacks 0x55AA
  PN_E_READ_TYPE = 615,   // read of type 2 or a type above 15
  PN_E_NO_DGRAM = 616,    // no memory for the datagram block
  PN_E_MAP = 617,         // the netlib map cannot be read or has a bad line (ncb_last_error says which)
  PN_E_NO_LETTER = 620,   // encoded write: a data-type code without a letter
};

struct PN_JOB {
  int kind;       // PN_JOB_*
  int op;         // PN_OP_*
  int state;      // PN_IDLE ..
  uint16_t error;
  // The element description of the request in progress.
  uint16_t type, first, count;
  int elem_size;
  uint16_t flags;
  uint16_t received;  // elements in the reply
  int frame_pos;      // where the reply (RECEIVE: the request) goes in the job's path buffer
  bool taken;         // the reply is already in the buffer
  uint8_t fn;         // the Modbus function of the request
  int req_pos, req_len;  // a write frame waiting in the WRITE buffer (a deferred send)
  // The write's head (the reply overwrites it in the buffer) and, for an exception write, the
  // data-type code, the value and its length.
  uint16_t word0, code;
  uint8_t exc_value[8];
  int exc_len;
  // Transaction mode: the request gives up when its reply is not in by this time.
  bool timed;
  uint32_t deadline;
};

// A device's four path buffers, one block: a device has all of them or none.
struct PN_PATHBUFS {
  uint8_t read[PN_PATH_BUF], write[PN_PATH_BUF], recv[PN_RECV_BUF], global[PN_GLOBAL_BUF];
};

// The device's side of the link. Its path buffers are given before the device runs (a device
// whose buffers cannot be had is left out of the run); the record is never copied or moved,
// since the data sets' request/reply records point into its buffers.
struct PN_LINKDEV {
  NCB* master = nullptr;  // the data-master path, shared by READ and WRITE
  NCB* slave = nullptr;   // the data-slave path of RECEIVE
  bool outstanding = false;
  int route = 0;          // 0 route A, 1 route B
  uint16_t error[PN_JOBS] = {};
  uint16_t global_words = 0;  // words of the global data last delivered (their copy: GLOBAL buffer + 80)
  PN_JOB job[PN_JOBS] = {};
  std::unique_ptr<PN_PATHBUFS> bufs;
  uint8_t *read = nullptr, *write = nullptr, *recv = nullptr, *global = nullptr;  // into bufs

  PN_LINKDEV();
  PN_LINKDEV(const PN_LINKDEV&) = delete;
  PN_LINKDEV& operator=(const PN_LINKDEV&) = delete;
};

struct PN_ADAPTER {
  uint16_t present;  // nonzero: the adapter answered and is there
  uint16_t node;     // its own node address
};

struct PN_LINK {
  PN_ADAPTER adapter[2] = {};
  NCB_DGRAM_BLOCK* rx = nullptr;  // global-data receive block
  NCB_DGRAM_BLOCK tx = {};        // global-data send block
  PN_LINK() = default;
  PN_LINK(const PN_LINK&) = delete;
  PN_LINK& operator=(const PN_LINK&) = delete;
  ~PN_LINK();
};

// Zeroed path buffers for a device, or nullptr when there is no memory for them.
std::unique_ptr<PN_PATHBUFS> pn_alloc_paths();
// Gives the device its path buffers.
void pn_give_paths(PN_LINKDEV* ld, std::unique_ptr<PN_PATHBUFS> bufs);

const char* pn_job_name(int kind);
const char* pn_op_name(int op);

// Checks and resets adapters 0 and 1: 0, or 611, 614, 616.
int pn_link_init(PN_LINK* link);
// Opens the master path of the device's selected route for the READ or WRITE job; the handle
// serves both. 0 with the job ready, else the error (also in the job and the device's slot).
int pn_open_master(const PN_DEVICE& dev, PN_LINKDEV* ld, int job);
// The master path's handle of the selected route, opened when it is not: 0, 610 or 14; the jobs
// are left as they are (a deferred request of a transaction-mode device opens it again this way).
int pn_master_handle(const PN_DEVICE& dev, PN_LINKDEV* ld);
// Opens the slave path for the RECEIVE job: 0 with the job ready, else the error.
int pn_open_slave(const PN_DEVICE& dev, PN_LINKDEV* ld);
// Closes the job's path (cancelling an outstanding master request first): 0 with the job ready,
// else the handle's return code, the handle kept.
int pn_close_path(PN_LINKDEV* ld, int job);
// Starts the READ job's read of its element description: 0 (waiting, deferred, or with
// the reply taken) or the error. Types 0, 1, 3, 4 and 6..15 over the master path, 5 by datagram.
int pn_start_read(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld);
// Starts the WRITE job's write of the data at byte 16 of the WRITE buffer: 0 or the error.
int pn_start_write(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld);
// Sends a deferred request again (READ: the read, WRITE: the frame kept in the buffer).
int pn_retry(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld, int job);
// The receive step of a waiting job: 1 a reply was processed (the job ready or failed by the
// check), 0 still waiting, -1 the receive failed (the job failed with the error).
int pn_receive_step(PN_LINKDEV* ld, int job);

// Posts a receive of the next request on the slave path (RECEIVE job): 0 with the job waiting
// (the request possibly taken already), else the error.
int pn_start_receive(PN_LINKDEV* ld);
// Takes the latest global data of the device's node into the GLOBAL buffer (GLOBAL job): 0 with
// the job waiting and its reply taken, else the error (also the device's GLOBAL error).
int pn_start_global(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld);
// The overlap of a data set's range (a) with a received range (b) of the same type: 1 with its
// first element and count, 0 when they do not meet.
int pn_overlap(unsigned a_first, unsigned a_count, unsigned b_first, unsigned b_count, uint16_t* first, uint16_t* count);

// The end of the link: nothing is left to do once every path is closed.
void pn_link_close(PN_LINK* link);
