// h1_internal.h: what the link's source files share: the log, the transport lock, endpoint
// access and the sending and receiving of whole TSDUs.
#pragma once

#include <initializer_list>
#include <mutex>

#include "h1link.h"

namespace h1 {

// One line through the station's task record (nothing before h1init).
void log(int level, const char* text, std::initializer_list<MSG_ARG> args = {});
std::recursive_mutex& transport_lock();

inline int ep(const H1_DEVICE* d, int f) { return __atomic_load_n(&d->ep[f], __ATOMIC_SEQ_CST); }
inline void set_ep(H1_DEVICE* d, int f, int v) { __atomic_store_n(&d->ep[f], v, __ATOMIC_SEQ_CST); }
inline bool open_ep(int fd) { return fd != -1 && fd != 0; }

// Ends the function's connection after a fault that leaves the stream out of step; the
// function is then not connected. Returns code.
int drop(H1_DEVICE* d, int f, int code);

// Sends len bytes as one TSDU in pieces of at most unit (T_MORE on all but the last): 0 or the
// transport's error.
int send_tsdu(int fd, const uint8_t* data, int len, int unit, const char* who);

// Receives one TSDU into buf (cap bytes) after `got` bytes already there, until the TSDU ends
// or the buffer is full (*full then, with more to come). With a deadline every wait is bounded
// by it (40 when it passes); without one the first piece is waited for without end.
int recv_tsdu(int fd, uint8_t* buf, int cap, int* got, bool* full, const uint32_t* deadline, const char* who);

}  // namespace h1
