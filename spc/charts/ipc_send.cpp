// ipc_send.cpp: the sending side of the registration protocol: every message a connection sends,
// opening and closing connections, registering and withdrawing keys, the data records of the
// server, and the reopening and shutdown of the whole table.
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "ipc_internal.h"
#include "spcmsg.h"
#include "spcutil.h"

using namespace ipc;

void ipc::null_arg(const char* op) { spc_msg_fmt(15023, {op}); }

int ipc_send_msg(IPC_CLIENT* c, uint16_t type, uint16_t user1, const void* body, uint16_t len) {
  if (!c || (!body && len)) {
    null_arg("ipc_send_msg");
    return -1;
  }
  MBXMSG m{};
  m.body = const_cast<void*>(body);
  m.size = m.len = body ? len : 0;
  m.SrcTag = c->own_mbx;
  m.Type = type;
  m.User1 = user1;
  m.User2 = c->stamp;
  m.SrcTsk = int16_t(c->own_task);
  int16_t own = int16_t(c->own_task);
  // The termination signal stays pending while the message is handed over.
  int before = kv_mask_signal(own, KV_SIG_TERM, 1);
  int rc = kv_write_app_mbx(own, int16_t(c->peer_task), c->peer_mbx, &m);
  int err = rc != 0 ? kv_get_errno(own) : 0;
  if (before == 0) kv_mask_signal(own, KV_SIG_TERM, 0);
  if (rc != 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5425, {err}), SPC_SEV_ERROR);
    return -1;
  }
  return 0;
}

int ipc_send_open(IPC_CLIENT* c) {
  if (!c) {
    null_arg("ipc_send_open");
    return -1;
  }
  // The stamp names the connection on both sides: a reopen must never give the stamp of the
  // connection before, so at least one second lies between two of them.
  time_t first = std::time(nullptr), now = first;
  do {
    usleep(1000 * 1000);
    now = std::time(nullptr);
  } while (now == first);
  c->stamp = uint32_t(now);
  int rc = ipc_send_msg(c, IPC_OPEN, 0, nullptr, 0);
  if (rc == 0) c->state = IPC_ST_OPENING;
  return rc;
}

int ipc_send_reg(IPC_REGISTRATION* r) {
  if (!r || !r->client) {
    null_arg("ipc_send_reg");
    return -1;
  }
  r->id = uint16_t(r->client->next_id++ & 0x3FFF);
  int rc = ipc_send_msg(r->client, IPC_REG, ipc_tag_word(r), r->key, r->keylen);
  if (rc == 0) r->state = IPC_REG_SENT;
  return rc;
}

int ipc_send_dereg(IPC_CLIENT* c, uint16_t tag_word) { return ipc_send_msg(c, IPC_DEREG, tag_word, nullptr, 0); }

int ipc_close_client(IPC_CLIENT* c) {
  if (!c) {
    null_arg("ipc_close_client");
    return -1;
  }
  if (c->state != IPC_ST_OPEN && c->state != IPC_ST_OPENING) return 0;
  int rc = ipc_send_msg(c, IPC_CLOSE, 0, nullptr, 0);
  if (rc == 0) c->state = IPC_ST_CLOSING;
  return rc;
}

IPC_CLIENT* ipc_open_client(uint16_t own_task, const uint32_t* peer_mbx, const uint32_t* own_mbx, IPC_OPENFUNC cb,
                            uintptr_t arg) {
  if (!peer_mbx || !own_mbx) {
    null_arg("ipc_open_client");
    return nullptr;
  }
  IPC_CLIENT* c = ipc_attach_client(own_task, peer_mbx, own_task, own_mbx);
  if (!c) return nullptr;
  c->role = IPC_ROLE_CLIENT;
  c->open_cb = cb;
  c->open_arg = arg;
  if (c->state == IPC_ST_CLOSED || c->state == IPC_ST_CLOSING) {
    uint16_t was = c->state;
    if (ipc_send_open(c) != 0) {
      if (was == IPC_ST_CLOSED) ipc_detach_client(c);
      else ipc_close_client(c);
      return nullptr;
    }
  }
  return c;
}

IPC_CALLBACK* ipc_reg(IPC_CLIENT* c, uint16_t kind, const void* key, uint16_t keylen, IPC_CBFUNC func,
                      uintptr_t arg) {
  if (!c || (!key && keylen)) {
    null_arg("ipc_reg");
    return nullptr;
  }
  if (kind > IPC_KIND_MAX) {
    spc_msg_set(spc_msg_text(15024));
    return nullptr;
  }
  IPC_REGISTRATION* r = ipc_attach_reg(c, kind, key, keylen);
  if (!r) return nullptr;
  for (IPC_CALLBACK* cb = r->cbs; cb; cb = cb->next)
    if (cb->func == func && cb->arg == arg) return cb;
  IPC_CALLBACK* cb = static_cast<IPC_CALLBACK*>(spc_zalloc(sizeof(IPC_CALLBACK)));
  if (!cb) {
    if (!r->cbs) ipc_detach_reg(r);  // made for this callback only
    return nullptr;
  }
  cb->func = func;
  cb->arg = arg;
  cb->reg = r;
  cb->next = r->cbs;
  r->cbs = cb;
  if (c->state == IPC_ST_OPEN && ipc_send_reg(r) != 0) {
    ipc_dereg(cb);
    return nullptr;
  }
  return cb;
}

int ipc_dereg(IPC_CALLBACK* cb) {
  if (!cb) return 0;
  // Only a callback that is still registered is touched.
  for (IPC_CLIENT* c = g_clients; c; c = c->next)
    for (IPC_REGISTRATION* r = c->regs; r; r = r->next)
      for (IPC_CALLBACK** p = &r->cbs; *p; p = &(*p)->next) {
        if (*p != cb) continue;
        *p = cb->next;
        std::free(cb);
        int rc = 0;
        if (!r->cbs) {
          if (c->state == IPC_ST_OPEN || c->state == IPC_ST_OPENING) rc = ipc_send_dereg(c, ipc_tag_word(r));
          ipc_detach_reg(r);
        }
        return rc;
      }
  return 0;
}

int ipc_send_regdata(uint16_t own_task, const uint32_t* own_mbx, uint16_t kind, const void* data, uint16_t len,
                     IPC_MATCHFUNC match, const void* match_arg) {
  if (!own_mbx || (!data && len)) {
    null_arg("ipc_send_regdata");
    return -1;
  }
  int rc = 0;
  for (IPC_CLIENT* c = g_clients; c; c = c->next) {
    if (c->own_task != own_task || c->own_mbx != *own_mbx) continue;
    for (IPC_REGISTRATION* r = c->regs; r; r = r->next) {
      if (r->kind != kind) continue;
      if (match && !match(r->key, r->keylen, data, len, match_arg)) continue;
      if (ipc_send_msg(c, IPC_REGDATA, ipc_tag_word(r), data, len) != 0) rc = -1;
    }
  }
  return rc;
}

int ipc_startup_clients() {
  int rc = 0;
  for (IPC_CLIENT* c = g_clients; c;) {
    IPC_CLIENT* n = c->next;
    if (c->role == IPC_ROLE_CLIENT) {
      // A closed client record is one whose IPC_OPEN could not be sent: it is tried again here,
      // never dropped, since its owner (the graph task) still holds it.
      if (c->state == IPC_ST_CLOSING) {
        ipc_detach_client(c);
      } else {
        c->state = IPC_ST_CLOSED;
        if (ipc_send_open(c) != 0) rc = -1;
      }
    }
    c = n;
  }
  return rc;
}

void ipc_shutdown() {
  while (IPC_CLIENT* c = g_clients) {
    if (c->role == IPC_ROLE_SERVER) ipc_send_msg(c, IPC_CLOSEACK, 0, nullptr, 0);
    else ipc_close_client(c);
    ipc_detach_client(c);
  }
}
