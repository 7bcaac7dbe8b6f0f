// ipc_internal.h: what the files of the registration protocol share: the client table, the
// receive buffer, and the reports of a null argument and of a failed send.
#pragma once

#include "spcipc.h"

namespace ipc {

extern IPC_CLIENT* g_clients;
extern MBXMSG g_hdr;       // the header of every read
extern uint8_t* g_buf;     // its body buffer, grown to the largest length seen
extern uint32_t g_bufsize;

void free_buffer();
// 15023 with the operation's name into the message buffer (not reported).
void null_arg(const char* op);

}  // namespace ipc
