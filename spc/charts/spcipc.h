// spcipc.h: the registration protocol between the SPC data task and its graph tasks, over kernel
// mailboxes. A graph task opens a connection ("client") with the data task and registers keys on
// it; the data task keeps one server-side record per connected client with its registrations, and
// sends every record it stores to the registrations whose key matches. The same module runs in
// both tasks: the graph task uses its client side, the data task its server side.
//
// Messages (MBXMSG): SrcTag the sender's own mailbox, Type one of IPC_OPEN.., User1 0 or a
// registration's tag word (kind << 14 | id), User2 the connection's open stamp, SrcTsk the sender
// (filled in by the kernel). Bodies: the key of IPC_REG, the data record of IPC_REGDATA.
//
// Everything here is process-wide and runs on the task's one thread: the client table and the
// receive buffer need no lock. Records are zero-filled and owned by this module; callers hold
// pointers only.
#pragma once

#include <cstdint>

#include "kvkernel.h"
#include "spcdefs.h"

struct IPC_REGISTRATION;
struct IPC_CALLBACK;

// Message types.
enum : uint16_t {
  IPC_OPEN = 1,      // client to server, no body
  IPC_OPENACK = 2,   // server to client
  IPC_CLOSE = 3,     // client to server
  IPC_CLOSEACK = 4,  // server to client: the answer to IPC_CLOSE, and to every client at shutdown
  IPC_REG = 5,       // client to server: the key as body, User1 the tag word
  IPC_REGACK = 6,    // server to client: User1 the tag word received
  IPC_DEREG = 7,     // client to server: User1 the tag word
  IPC_REGDATA = 8,   // server to client: a data record, User1 the receiving registration's tag word
  IPC_REOPEN = 9,    // to any task running this module: reopen the client connections
};

// Connection states (IPC_CLIENT::state), roles (IPC_CLIENT::role), registration states.
enum : uint16_t { IPC_ST_CLOSED = 0, IPC_ST_OPEN = 1, IPC_ST_CLOSING = 2, IPC_ST_OPENING = 3 };
enum : uint16_t { IPC_ROLE_CLIENT = 0, IPC_ROLE_SERVER = 1 };
enum : uint32_t { IPC_REG_NEW = 0, IPC_REG_ACKED = 1, IPC_REG_SENT = 3 };
constexpr uint16_t IPC_KIND_MAX = 3;  // registration kinds 0 to 3

// Callbacks: a registration's (message type, registration kind, body, body length, argument); the
// open callback of a client (client record, argument); a match function of ipc_send_regdata
// (registered key, its length, data, data length, match argument) -> non-zero to send.
typedef void (*IPC_CBFUNC)(uint16_t type, uint16_t kind, const void* body, uint16_t len, uintptr_t arg);
typedef void (*IPC_OPENFUNC)(IPC_CLIENT* client, uintptr_t arg);
typedef int (*IPC_MATCHFUNC)(const void* key, uint16_t keylen, const void* data, uint16_t len, const void* arg);

// One connection, on either side.
struct IPC_CLIENT {
  uint16_t own_task;       // this task
  uint32_t own_mbx;        // put as SrcTag into every message sent for this connection
  uint16_t peer_task;      // selects the mailbox instance when sending: a client record holds its
                           // own task id here, a server record the client's task id
  uint32_t peer_mbx;       // where messages for this connection go
  IPC_REGISTRATION* regs;  // its registrations, newest first
  IPC_OPENFUNC open_cb;    // client side: called each time the connection is (re)accepted
  uintptr_t open_arg;
  uint16_t role;           // IPC_ROLE_*
  uint16_t state;          // IPC_ST_*
  uint16_t next_id;        // counter: incremented for every IPC_REG sent
  uint32_t stamp;          // UTC second of the client's last IPC_OPEN, User2 of every message
  IPC_CLIENT* next;
};

// One registration of a connection: a kind and a key, with the callbacks that take its messages.
struct IPC_REGISTRATION {
  uint8_t* key;            // behind the record, in the same allocation (null for length 0)
  uint16_t keylen;
  uint16_t kind;           // 0..3
  uint16_t id;             // 14 bits used
  IPC_CALLBACK* cbs;
  IPC_CLIENT* client;
  uint32_t state;          // IPC_REG_*
  IPC_REGISTRATION* next;
};

// One callback of a registration: the handle ipc_reg returns and ipc_dereg takes.
struct IPC_CALLBACK {
  IPC_CBFUNC func;
  uintptr_t arg;
  IPC_REGISTRATION* reg;
  IPC_CALLBACK* next;
};

// The tag word of a registration on the wire.
inline uint16_t ipc_tag_word(const IPC_REGISTRATION* r) { return uint16_t((r->kind << 14) | (r->id & 0x3FFF)); }

// ---- public operations ----
// Finds or creates the client record (own task id also as peer task id), role client, with the
// callback; sends IPC_OPEN when it is closed or closing. Null (text in the message buffer) when
// the send failed: a closed record is detached then, a closing one closed.
IPC_CLIENT* ipc_open_client(uint16_t own_task, const uint32_t* peer_mbx, const uint32_t* own_mbx, IPC_OPENFUNC cb,
                            uintptr_t arg);
// Registers the callback under (kind, key); IPC_REG is sent when the client is open and the
// callback is new. The callback record, or null (15023 null argument, 15024 kind above 3, no
// memory, or the send failed).
IPC_CALLBACK* ipc_reg(IPC_CLIENT* client, uint16_t kind, const void* key, uint16_t keylen, IPC_CBFUNC func,
                      uintptr_t arg);
// Removes the callback; the registration's last one withdraws it (IPC_DEREG while the client is
// open or opening) and frees it. 0 (also for a callback not found), or the send result.
int ipc_dereg(IPC_CALLBACK* cb);
// Reads and handles every message counted in the mailbox at the call: 0, or -1.
int ipc_proc_msgs(uint16_t own_task, const uint32_t* mbx);
// Sends the data as IPC_REGDATA to every registration of that kind of this task's server records
// on that mailbox that the match function accepts (all of them without one): 0, or -1 when any
// send failed.
int ipc_send_regdata(uint16_t own_task, const uint32_t* own_mbx, uint16_t kind, const void* data, uint16_t len,
                     IPC_MATCHFUNC match, const void* match_arg);
// Client records: closed and closing ones are detached, the others sent IPC_OPEN again. 0, or -1
// when any send failed.
int ipc_startup_clients();
// Server records are sent IPC_CLOSEACK, client records closed; every record is detached.
void ipc_shutdown();

// ---- internal operations (also used by the tests) ----
IPC_CLIENT* ipc_find_client(uint16_t peer_task, const uint32_t* peer_mbx, uint16_t own_task, const uint32_t* own_mbx);
IPC_CLIENT* ipc_attach_client(uint16_t peer_task, const uint32_t* peer_mbx, uint16_t own_task, const uint32_t* own_mbx);
IPC_REGISTRATION* ipc_attach_reg(IPC_CLIENT* client, uint16_t kind, const void* key, uint16_t keylen);
void ipc_detach_client(IPC_CLIENT* client);
void ipc_detach_reg(IPC_REGISTRATION* reg);
int ipc_close_client(IPC_CLIENT* client);
int ipc_send_open(IPC_CLIENT* client);
int ipc_send_reg(IPC_REGISTRATION* reg);
int ipc_send_dereg(IPC_CLIENT* client, uint16_t tag_word);
int ipc_send_msg(IPC_CLIENT* client, uint16_t type, uint16_t user1, const void* body, uint16_t len);
// 0 with *out the shared header (its body valid until the next read), -1 failure, -2 empty.
int ipc_read_mbx(uint16_t own_task, const uint32_t* mbx, MBXMSG** out);
void ipc_proc_onemsg(IPC_CLIENT* client, const MBXMSG* msg);
void ipc_proc_openack(IPC_CLIENT* client);
void ipc_proc_closeack(IPC_CLIENT* client);
void ipc_proc_reg(IPC_REGISTRATION* reg, const MBXMSG* msg);

// ---- inspection ----
// The key of a callback's registration, or null (len 0) when the callback is not registered (any
// more): a holder of an old handle can test it without touching freed memory.
const uint8_t* ipc_cb_key(const IPC_CALLBACK* cb, uint16_t* len);
IPC_CLIENT* ipc_first_client();
// The receive buffer's size (0 while none is allocated).
uint32_t ipc_rcv_size();
