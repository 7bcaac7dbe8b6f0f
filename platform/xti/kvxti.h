// kvxti.h: the XTI transport calls of the H1 driver, carried as ISO 8073 class 0 over RFC 1006
// (TPKT on TCP). Endpoints are handles (never 0 or -1), calls return -1 and leave the reason in
// the calling thread's t_errno (TSYSERR: in errno). Peers are found through the XTI map
// (KVXTIMAP, else xti.map in the Kvapp directory; see xti_map.h).
#pragma once

#include <fcntl.h>

#include <cstdint>

typedef int t_scalar_t;
typedef unsigned int t_uscalar_t;

// Error numbers (t_errno).
enum {
  TBADADDR = 1,
  TBADOPT = 2,
  TACCES = 3,
  TBADF = 4,
  TNOADDR = 5,
  TOUTSTATE = 6,
  TBADSEQ = 7,
  TSYSERR = 8,
  TLOOK = 9,
  TBADDATA = 10,
  TBUFOVFLW = 11,
  TFLOW = 12,
  TNODATA = 13,
  TNODIS = 14,
  TNOUDERR = 15,
  TBADFLAG = 16,
  TNOREL = 17,
  TNOTSUPPORT = 18,
  TSTATECHNG = 19,
  TNOSTRUCTYPE = 20,
  TBADNAME = 21,
  TBADQLEN = 22,
  TADDRBUSY = 23,
  TINDOUT = 24,
  TPROVMISMATCH = 25,
  TRESQLEN = 26,
  TRESADDR = 27,
  TQFULL = 28,
  TPROTO = 29,
};

// Endpoint states (t_getstate).
enum { T_UNINIT = 0, T_UNBND = 1, T_IDLE = 2, T_OUTCON = 3, T_INCON = 4, T_DATAXFER = 5, T_OUTREL = 6, T_INREL = 7 };

// Events (t_look).
enum {
  T_LISTEN = 0x0001,
  T_CONNECT = 0x0002,
  T_DATA = 0x0004,
  T_EXDATA = 0x0008,
  T_DISCONNECT = 0x0010,
  T_ORDREL = 0x0080,
};

// Flags of t_snd and t_rcv.
enum { T_MORE = 0x001, T_EXPEDITED = 0x002 };

// Service types (t_info.servtype).
enum { T_COTS = 1, T_COTS_ORD = 2, T_CLTS = 3 };

// Sizes in t_info: -1 no limit, -2 not supported.
enum { T_INFINITE = -1, T_INVALID = -2 };

// The calling thread's XTI error number.
int* kvxti_errno_location();
#define t_errno (*kvxti_errno_location())

struct netbuf {
  unsigned int maxlen;
  unsigned int len;
  char* buf;
};

struct t_bind {
  struct netbuf addr;
  unsigned int qlen;
};

struct t_call {
  struct netbuf addr;
  struct netbuf opt;
  struct netbuf udata;
  int sequence;
};

struct t_info {
  t_scalar_t addr;      // largest transport address (52)
  t_scalar_t options;   // options are not supported (-2)
  t_scalar_t tsdu;      // TSDU size from the map (default -1, no limit)
  t_scalar_t etsdu;     // no expedited data (-2)
  t_scalar_t connect;   // no user data on connect (-2)
  t_scalar_t discon;    // no user data on disconnect (-2)
  t_scalar_t servtype;  // T_COTS
  t_scalar_t flags;
};

// What WtStartup reports of the stack.
struct WTINFO {
  int version;
  int max_teps;
  char description[128];
};

// Starts the transport (version 1 or later): checks the XTI map. 0, or an XTI error number
// (also left in t_errno; TSYSERR with errno EINVAL for a map that does not parse).
int WtStartup(int version, WTINFO* info);

// Providers "\\.\Tbh_BJosi", "IP4" and "VP4" open this transport; oflag O_RDWR, optionally
// O_NONBLOCK. The endpoint takes the XTI map as it is now.
int t_open(const char* name, int oflag, struct t_info* info);
int t_bind(int fd, const struct t_bind* req, struct t_bind* ret);
int t_unbind(int fd);
int t_close(int fd);
int t_connect(int fd, const struct t_call* sndcall, struct t_call* rcvcall);
int t_listen(int fd, struct t_call* call);
int t_accept(int fd, int resfd, const struct t_call* call);
int t_snddis(int fd, const struct t_call* call);
int t_sndrel(int fd);
int t_snd(int fd, const void* buf, unsigned int nbytes, int flags);
int t_rcv(int fd, void* buf, unsigned int nbytes, int* flags);
int t_look(int fd);
int t_getstate(int fd);
int t_getinfo(int fd, struct t_info* info);

// Waits up to timeout_ms until t_rcv on the endpoint would not block (data or a disconnect has
// arrived). 0 when it would not, -1 with TNODATA when the time ran out, or another error.
int kvxti_rcv_wait(int fd, uint32_t timeout_ms);

// The calling thread's text on its last failure (a map line, a protocol fault); "" when none.
const char* kvxti_error_text();
