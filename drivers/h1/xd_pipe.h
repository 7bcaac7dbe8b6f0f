// xd_pipe.h: Xtidrv's device layer: a read and a write thread per device, each fed by a pipe
// from the main thread, which never blocks on a device (the pipes' write ends do not block and
// a free-space counter keeps every message whole).
#pragma once

#include <atomic>

#include "xtidrv.h"

struct MCI_DEVICE;

// Settings of the layer, fixed before the first device starts.
struct XD_LAYER_OPTIONS {
  int pipe_kb = 32;
  int last_error_answers = 0;  // -c
  DL_TASK* post = nullptr;     // the signal task: every post and kernel call of the threads
  DS_SETUP setup;              // the data-set set-up with the signal task's id
};

int Mci_MT_Init(const XD_LAYER_OPTIONS& opt);
// A device of the layer around its link record (kept by the caller), or null.
MCI_DEVICE* xd_device_create(H1_DEVICE* dev);
// Registers a data set of the device with the data-set layer: its record there, or null.
MCI_DATASET* register_dataset(MCI_DATASET* rec, MCI_DEVICE* dev, const S5_ADDRESS& addr);
int create_threads(MCI_DEVICE* dev);
// Sets a function's disable byte (nonzero: its requests are answered at once with an error).
void xd_set_disable(H1_DEVICE* dev, int f, uint8_t value);
void xd_set_running();
void Mci_MT_Set_Stop();
// The inbound side: the listener thread (its record takes the type and address of the last
// device loaded, which choose its transport provider), and its two shutdown steps.
int xd_start_listener(uint8_t type, const char* mac, const char* ip);
// Asks the listener to end and waits for it (10 s): 0, or -1 when it did not end.
int disconnect_listen();
// Ends every receive connection and wakes the receive threads.
void disconnect_receive();
// A new address of the device (the other one unchanged when null): every function reconnects
// to it at its next request; threads blocked on the old PLC return at once.
int xd_set_address(MCI_DEVICE* dev, const char* mac, const char* ip);

// The part of a received frame that falls into a data set: its start (in elements), and where
// its bytes lie in the frame's data.
struct XD_MATCH {
  uint32_t start = 0;
  uint32_t offset = 0;
  uint32_t bytes = 0;
};
// 0 when the frame falls into the data set (out filled), XD_MATCH_PART when it would give the
// data set a part of an element, else -1.
constexpr int XD_MATCH_PART = -2;
int match_receive(const MCI_DATASET& rec, const S5_ADDRESS& addr, const H1_MATCH& frame, XD_MATCH* out);

// Ends every thread (bounded): 0, or -1 when some did not end in time (their records are kept).
int Mci_MT_Exit();
