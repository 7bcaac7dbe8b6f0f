// ipc_recv.cpp: the receiving side of the registration protocol: reading the task's IPC mailbox
// and handling each message for the connection it belongs to.
//
// Every message comes from another process: a body is used only when it was read whole, a
// message meant for the other side's role is dropped, and data records shorter than their kind
// word never reach a callback.
#include <cstdlib>
#include <vector>

#include "ipc_internal.h"
#include "spcmsg.h"

using namespace ipc;

namespace {

void dropped(const MBXMSG* m, const char* why) {
  spc_report(nullptr, nullptr, spc_msg_fmt(5426, {int(m->Type), why}), SPC_SEV_CODE);
}

bool reg_alive(const IPC_REGISTRATION* reg) {
  for (IPC_CLIENT* c = g_clients; c; c = c->next)
    for (IPC_REGISTRATION* r = c->regs; r; r = r->next)
      if (r == reg) return true;
  return false;
}

bool cb_alive(const IPC_REGISTRATION* reg, const IPC_CALLBACK* cb) {
  for (IPC_CALLBACK* x = reg->cbs; x; x = x->next)
    if (x == cb) return true;
  return false;
}

IPC_REGISTRATION* reg_by_word(IPC_CLIENT* c, uint16_t word) {
  for (IPC_REGISTRATION* r = c->regs; r; r = r->next)
    if (ipc_tag_word(r) == word) return r;
  return nullptr;
}

// A server record for the client that sent IPC_OPEN; an earlier one of the same task and mailbox
// goes with its registrations.
void proc_open(uint16_t own_task, const uint32_t* mbx, const MBXMSG* m) {
  uint16_t peer = uint16_t(m->SrcTsk);
  uint32_t peer_mbx = m->SrcTag;
  if (IPC_CLIENT* old = ipc_find_client(peer, &peer_mbx, own_task, mbx)) ipc_detach_client(old);
  IPC_CLIENT* c = ipc_attach_client(peer, &peer_mbx, own_task, mbx);
  if (!c) return;
  c->role = IPC_ROLE_SERVER;
  c->stamp = m->User2;
  ipc_send_msg(c, IPC_OPENACK, 0, nullptr, 0);
}

}  // namespace

int ipc_read_mbx(uint16_t own_task, const uint32_t* mbx, MBXMSG** out) {
  if (!out || !mbx) {
    null_arg("ipc_read_mbx");
    return -1;
  }
  *out = nullptr;
  int16_t own = int16_t(own_task);
  uint16_t got = 0;
  g_hdr = MBXMSG{};
  if (kv_query_mbx(own, *mbx, &g_hdr, 0, 1, &got) != 0) {
    int err = kv_get_errno(own);
    if (err != KV_E_MBXEMPTY) {
      spc_report(nullptr, nullptr, spc_msg_fmt(5422, {err}), SPC_SEV_ERROR);
      return -1;
    }
    got = 0;
  }
  if (got == 0) {
    spc_report(nullptr, nullptr, spc_msg_text(5423), SPC_SEV_CODE);
    return -2;
  }
  if (g_bufsize < g_hdr.len) {
    std::free(g_buf);
    g_buf = static_cast<uint8_t*>(std::malloc(g_hdr.len));
    g_bufsize = g_buf ? g_hdr.len : 0;
    if (!g_buf) return -1;
  }
  g_hdr.body = g_buf;
  g_hdr.size = uint16_t(g_bufsize);
  if (kv_read_mbx(own, *mbx, &g_hdr, 0) != 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5424, {kv_get_errno(own)}), SPC_SEV_ERROR);
    return -1;
  }
  *out = &g_hdr;
  return 0;
}

int ipc_proc_msgs(uint16_t own_task, const uint32_t* mbx) {
  if (!mbx) {
    null_arg("ipc_proc_msgs");
    return -1;
  }
  int rc = 0;
  uint16_t n = 0;
  if (kv_count_mbx(int16_t(own_task), *mbx, &n) != 0) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5421, {kv_get_errno(int16_t(own_task))}), SPC_SEV_ERROR);
    n = 0;
    rc = -1;
  }
  for (uint16_t i = 0; i < n; i++) {
    MBXMSG* m = nullptr;
    if (ipc_read_mbx(own_task, mbx, &m) != 0) return -1;
    if (m->len > m->size || (m->len && !m->body)) {
      dropped(m, "body not read whole");
      continue;
    }
    if (m->Type == IPC_OPEN) {
      proc_open(own_task, mbx, m);
    } else if (m->Type == IPC_REOPEN) {
      // Only the task's own client connections reopen: a server record sending IPC_OPEN would
      // open a connection to its own client.
      for (IPC_CLIENT* c = g_clients; c; c = c->next)
        if (c->role == IPC_ROLE_CLIENT) {
          c->state = IPC_ST_CLOSED;
          ipc_send_open(c);
        }
    } else {
      IPC_CLIENT* c = g_clients;
      while (c && !(c->stamp == m->User2 && (c->peer_task == c->own_task || c->peer_task == uint16_t(m->SrcTsk))))
        c = c->next;
      if (c) ipc_proc_onemsg(c, m);
      else dropped(m, "no connection");
    }
  }
  return rc;
}

void ipc_proc_onemsg(IPC_CLIENT* c, const MBXMSG* m) {
  if (!c || !m) {
    null_arg("ipc_proc_onemsg");
    return;
  }
  bool server = c->role == IPC_ROLE_SERVER;
  switch (m->Type) {
    case IPC_OPENACK:
      if (!server) ipc_proc_openack(c);
      break;
    case IPC_CLOSE:
      if (!server) break;
      ipc_send_msg(c, IPC_CLOSEACK, 0, nullptr, 0);
      ipc_detach_client(c);
      break;
    case IPC_CLOSEACK:
      if (!server) ipc_proc_closeack(c);
      break;
    case IPC_REG: {
      if (!server) break;
      IPC_REGISTRATION* r = ipc_attach_reg(c, uint16_t((m->User1 >> 14) & 3), m->len ? m->body : nullptr, m->len);
      if (!r) break;
      r->id = uint16_t(m->User1 & 0x3FFF);
      ipc_send_msg(c, IPC_REGACK, m->User1, nullptr, 0);
      break;
    }
    case IPC_REGACK:
    case IPC_REGDATA: {
      if (server) break;
      IPC_REGISTRATION* r = reg_by_word(c, m->User1);
      if (!r) {
        ipc_send_dereg(c, m->User1);  // the server drops its copy
        break;
      }
      if (m->Type == IPC_REGACK) r->state = IPC_REG_ACKED;
      else if (m->len < 2) {
        dropped(m, "no record kind");
        break;
      }
      if (r->state == IPC_REG_ACKED) ipc_proc_reg(r, m);
      break;
    }
    case IPC_DEREG:
      if (!server) break;
      if (IPC_REGISTRATION* r = reg_by_word(c, m->User1)) ipc_detach_reg(r);
      break;
    default: break;
  }
}

void ipc_proc_openack(IPC_CLIENT* c) {
  if (!c) {
    null_arg("ipc_proc_openack");
    return;
  }
  if (c->state != IPC_ST_OPEN && c->state != IPC_ST_OPENING) return;
  c->state = IPC_ST_OPEN;
  for (IPC_REGISTRATION* r = c->regs; r; r = r->next)
    if (ipc_send_reg(r) != 0) break;
  if (c->open_cb) c->open_cb(c, c->open_arg);
}

void ipc_proc_closeack(IPC_CLIENT* c) {
  if (!c) {
    null_arg("ipc_proc_closeack");
    return;
  }
  switch (c->state) {
    case IPC_ST_CLOSING: ipc_detach_client(c); break;
    case IPC_ST_OPEN: c->state = IPC_ST_OPENING; break;  // the server went away: reopened at its restart
    default: break;  // opening; or closed, whose IPC_OPEN is tried again by ipc_startup_clients
  }
}

void ipc_proc_reg(IPC_REGISTRATION* r, const MBXMSG* m) {
  if (!r || !m) {
    null_arg("ipc_proc_reg");
    return;
  }
  // A callback may withdraw itself or others: each is called only while it is still registered.
  std::vector<IPC_CALLBACK*> cbs;
  for (IPC_CALLBACK* cb = r->cbs; cb; cb = cb->next) cbs.push_back(cb);
  bool data = m->Type == IPC_REGDATA;
  for (IPC_CALLBACK* cb : cbs) {
    if (!reg_alive(r) || !cb_alive(r, cb)) continue;
    if (cb->func) cb->func(m->Type, r->kind, data ? m->body : nullptr, data ? m->len : 0, cb->arg);
  }
}
