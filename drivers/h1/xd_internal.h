// xd_internal.h: what the pieces of Xtidrv's device layer share: the records of a device and a
// data set, the layer's state, and the error reporting of the threads (every post, kernel write
// and reply of a thread goes through the signal task inside the owner lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "xd_pipe.h"

// A semaphore whose release above its maximum fails.
class XD_SEM {
 public:
  XD_SEM(int initial, int max) : n_(initial), max_(max) {}
  void acquire() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return n_ > 0; });
    n_--;
  }
  int release() {
    std::lock_guard<std::mutex> l(m_);
    if (n_ >= max_) return -1;
    n_++;
    cv_.notify_one();
    return 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_, max_;
};

// A data set's holder: its request record, where it is registered, its device and address.
struct XD_HOLDER {
  MCI_DATASET rec;
  MCI_DATASET* registered = nullptr;
  MCI_DEVICE* dev = nullptr;
  S5_ADDRESS addr;
  std::atomic<int> read_pending{0};
};

// A request whose answer was taken from the read connection: its record, with its head kept
// here (the record's body lies in a buffer the next request overwrites).
struct XD_TAKEN {
  bool valid = false;
  MCI_DATASET rec;
  uint8_t head[DS_HEAD] = {};
};

// What goes into a pipe in front of the request body.
struct XD_PIPEHDR {
  MCI_DATASET rec;
  XD_HOLDER* holder;
};

struct MCI_DEVICE {
  H1_DEVICE* dev = nullptr;
  std::vector<uint8_t> buf[2];  // per function: header and body as read from the pipe
  std::thread th[H1_FUNCS];
  int wr[2] = {-1, -1}, rd[2] = {-1, -1};
  std::atomic<int> free_bytes[2];
  std::unique_ptr<XD_SEM> conn_sem;
  std::unique_ptr<XD_SEM> recv_sem;  // released when the receive connection is usable
  uint16_t flags[H1_FUNCS] = {0, 0, 0};
  std::atomic<int> accepting{0};     // the listener replaces the receive connection
  // Address changes: the main thread leaves the new address here (addr_m, held only for the
  // copy) and marks the functions; each thread disconnects at its next request, and the
  // address goes into the link record under connect_m, which every connect and accept holds.
  std::mutex addr_m;
  char want_mac[14] = "";
  char want_ip[16] = "";
  std::atomic<unsigned> addr_gen{0};
  unsigned applied_gen = 0;
  std::atomic<int> reconnect[H1_FUNCS] = {};
  std::mutex connect_m;
  // What the device status tag shows now (-1: nothing written yet); under the owner lock.
  int shown = -1;
  // The requests whose answers were taken last on the read connection (the read thread's and
  // the write thread's reads before a partial write), newest first: a stray answer found on the
  // connection casts its doubt on them. Emptied by every connect; under conn_sem.
  XD_TAKEN taken[2];
  // Exchanges on the read connection that must still be found clean before the device status
  // may show 0 again, after a stray answer was found.
  std::atomic<int> doubt_left{0};
};

namespace xdi {

constexpr uint32_t FRAME_DATA = H1_BUF_SIZE - H1_HDR;  // the largest body one frame carries
constexpr uint32_t BODY_MAX = DS_HEAD + FRAME_DATA;

struct Layer {
  XD_LAYER_OPTIONS opt;
  DS_SETUP setup_main;  // the main thread's own id
  std::atomic<int> stop{0}, running{0}, threads{0};
  std::mutex end_m;
  std::condition_variable end_cv;
  std::list<std::unique_ptr<MCI_DEVICE>> devices;
  std::list<std::unique_ptr<XD_HOLDER>> holders;
  uint8_t staging[sizeof(XD_PIPEHDR) + 8172];
  // The listener: its record (function 2 listens), thread and stop request (1 asked, 2 ended).
  H1_DEVICE listener{};
  std::thread listen_th;
  std::atomic<int> listen_stop{0};
};
Layer& L();

struct OwnerLock {
  OwnerLock() { dl_owner_lock(); }
  ~OwnerLock() { dl_owner_unlock(); }
};

uint8_t disabled(H1_DEVICE* d, int f);
void set_disabled(H1_DEVICE* d, int f, uint8_t v);
void post(const char* key, std::initializer_list<MSG_ARG> args, int status = DL_ST_ERROR);
void device_error(MCI_DEVICE* m, int f, int code);
// The function's error is gone: "RUN" and status 0 when no function holds one. False while the
// read connection still owes clean exchanges after a stray answer (nothing is cleared then).
bool clear_error(MCI_DEVICE* m, int f);
// An exchange with the PLC succeeded: the device status follows its last exchange, whichever
// function made it (not while the read connection owes clean exchanges).
void exchange_ok(MCI_DEVICE* m);
// Ends a thread of the layer: counts it out, wakes Mci_MT_Exit after the last one.
void thread_ended();
// The device's address as the main thread last set it, into the link record (under connect_m).
void apply_address(MCI_DEVICE* m);

void receive_thread(MCI_DEVICE* m);
void listen_thread();

}  // namespace xdi
