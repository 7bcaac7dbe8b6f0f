// ipc_table.cpp: the client table of the registration protocol: connection records with their
// registrations and callbacks, found, attached and detached; and the one receive buffer, released
// together with the last connection.
#include <cstdlib>
#include <cstring>

#include "ipc_internal.h"
#include "spcutil.h"

namespace ipc {

// Newest connection first, as ipc_attach_client inserts at the head.
IPC_CLIENT* g_clients = nullptr;
MBXMSG g_hdr;
uint8_t* g_buf = nullptr;
uint32_t g_bufsize = 0;

// The size must be reset with the pointer: ipc_read_mbx allocates only when g_bufsize is below the
// message length, so a stale 512 would let a 100-byte message be read into a null buffer.
void free_buffer() {
  std::free(g_buf);
  g_buf = nullptr;
  g_bufsize = 0;
}

}  // namespace ipc

using namespace ipc;

namespace {

// Tag references compared as their two 16-bit halves.
bool same_tag(uint32_t a, uint32_t b) { return (a & 0xFFFF) == (b & 0xFFFF) && (a >> 16) == (b >> 16); }

}  // namespace

IPC_CLIENT* ipc_first_client() { return g_clients; }

// Looks cb up by address without dereferencing it, so a callback no longer in the table gives null
// and length 0.
const uint8_t* ipc_cb_key(const IPC_CALLBACK* cb, uint16_t* len) {
  if (len) *len = 0;
  if (!cb) return nullptr;
  for (IPC_CLIENT* c = g_clients; c; c = c->next)
    for (IPC_REGISTRATION* r = c->regs; r; r = r->next)
      for (IPC_CALLBACK* x = r->cbs; x; x = x->next)
        if (x == cb) {
          if (len) *len = r->keylen;
          static const uint8_t none = 0;
          // An empty key gives a non-null pointer with length 0, which keeps null for a callback
          // that was not found.
          return r->key ? r->key : &none;
        }
  return nullptr;
}
uint32_t ipc_rcv_size() { return g_bufsize; }

IPC_CLIENT* ipc_find_client(uint16_t peer_task, const uint32_t* peer_mbx, uint16_t own_task, const uint32_t* own_mbx) {
  if (!peer_mbx || !own_mbx) return nullptr;
  for (IPC_CLIENT* c = g_clients; c; c = c->next)
    if (c->peer_task == peer_task && same_tag(c->peer_mbx, *peer_mbx) && c->own_task == own_task &&
        same_tag(c->own_mbx, *own_mbx))
      return c;
  return nullptr;
}

// Returns the existing record when all four parts match, with its role, state and registrations
// intact. That is why ipc_open_client checks the state before it sends IPC_OPEN, and proc_open
// detaches an old record first.
IPC_CLIENT* ipc_attach_client(uint16_t peer_task, const uint32_t* peer_mbx, uint16_t own_task,
                              const uint32_t* own_mbx) {
  if (!peer_mbx || !own_mbx) {
    null_arg("ipc_attach_client");
    return nullptr;
  }
  if (IPC_CLIENT* c = ipc_find_client(peer_task, peer_mbx, own_task, own_mbx)) return c;
  IPC_CLIENT* c = static_cast<IPC_CLIENT*>(spc_zalloc(sizeof(IPC_CLIENT)));
  if (!c) return nullptr;
  c->own_task = own_task;
  c->own_mbx = *own_mbx;
  c->peer_task = peer_task;
  c->peer_mbx = *peer_mbx;
  c->next = g_clients;
  g_clients = c;
  return c;
}

// A client has one registration per kind and key, shared by all callbacks for it; a repeated
// request gets the existing one back.
IPC_REGISTRATION* ipc_attach_reg(IPC_CLIENT* client, uint16_t kind, const void* key, uint16_t keylen) {
  if (!client || (!key && keylen)) {
    null_arg("ipc_attach_reg");
    return nullptr;
  }
  // Testing keylen first keeps memcmp away from the null key of an empty registration.
  for (IPC_REGISTRATION* r = client->regs; r; r = r->next)
    if (r->kind == kind && r->keylen == keylen && (keylen == 0 || std::memcmp(r->key, key, keylen) == 0)) return r;
  // Record and key share one block: a 5-byte key lies in the 5 bytes right after the record and is
  // freed with it. The copy is needed because a key from an IPC_REG message lies in the receive
  // buffer, which the next read overwrites.
  IPC_REGISTRATION* r = static_cast<IPC_REGISTRATION*>(spc_zalloc(sizeof(IPC_REGISTRATION) + keylen));
  if (!r) return nullptr;
  if (keylen) {
    r->key = reinterpret_cast<uint8_t*>(r + 1);
    std::memcpy(r->key, key, keylen);
  }
  r->keylen = keylen;
  r->kind = kind;
  r->client = client;
  r->next = client->regs;
  client->regs = r;
  return r;
}

// Sends nothing to the peer; ipc_dereg sends IPC_DEREG before it calls this, while the tag word
// can still be formed.
void ipc_detach_reg(IPC_REGISTRATION* reg) {
  if (!reg) return;
  if (IPC_CLIENT* c = reg->client) {
    for (IPC_REGISTRATION** p = &c->regs; *p; p = &(*p)->next)
      if (*p == reg) {
        *p = reg->next;
        break;
      }
  }
  for (IPC_CALLBACK* cb = reg->cbs; cb;) {
    // The successor is read before the callback is freed.
    IPC_CALLBACK* n = cb->next;
    std::free(cb);
    cb = n;
  }
  std::free(reg);
}

// Frees the connection with its registrations and callbacks, without a message to the peer. Loops
// over the table that may detach must fetch the next record beforehand, as ipc_startup_clients
// does.
void ipc_detach_client(IPC_CLIENT* client) {
  if (!client) return;
  for (IPC_CLIENT** p = &g_clients; *p; p = &(*p)->next)
    if (*p == client) {
      *p = client->next;
      break;
    }
  while (client->regs) ipc_detach_reg(client->regs);
  std::free(client);
  // After the last connection the body of the message being handled is gone too, so it must not be
  // read after a detach.
  if (!g_clients) free_buffer();
}
