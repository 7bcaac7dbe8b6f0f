// hist_internal.h: what the history modules share among themselves: statement identities, the
// texts they leave in the message buffer, and the statement life cycle steps.
#pragma once
#include <string>

#include "spchist.h"
#include "spcmsg.h"
#include "spctask.h"

namespace hist {

// Operations of the statement identities (their addresses are the keys).
extern const char OP_INSERT, OP_REGISTER, OP_THRD_SELECT, OP_THRD_DELETE, OP_APST_SELECT, OP_APST_UPDATE,
    OP_TRAN_SELECT, OP_TRAN_UPDATE, OP_NOTE_UPDATE,
    OP_AUX_SELECT, OP_AUX_UPDATE, OP_CATR_SELECT, OP_CATR_UPDATE, OP_CAIN_SELECT, OP_CAIN_UPDATE,
    OP_SMP5_SELECT, OP_SMP5_DELETE, OP_SUB5_SELECT, OP_SUB5_DELETE, OP_EXCA_SELECT;

// A statement of the session by (operation, variant, binding), or null.
DBS_CURSOR* find(DBS_SESSION* s, const char* op, int variant, BTBL* b);
// Adds a statement under its identity: 0, or -1 with 9014 (the statement is freed).
int add(DBS_SESSION* s, DBS_CURSOR* c, const char* op, int variant, BTBL* b);
// Prepares when not prepared: 0 / -1.
inline int ready(DBS_CURSOR* c) { return c->state == DBC_CLOSED ? dbs_prepare_cursor(c) : 0; }

// Message texts into the message buffer.
void msg_null(const char* what);                  // 16515
void msg_mem(const char* what);                   // 5442
void msg_db(int n, const char* table);            // n with table and the client library's text
void msg_plain(int n);                            // n without arguments
inline void msg_errtext() { spc_msg_set(dbs_get_errtext()); }

// The parameter buffer of n columns sharing the row buffer's columns cols[i], one row: null on
// failure.
HS_DA* params(const HS_DA* rowbuf, int n, const int* cols);

// The direct row loop: rows delivered, -1 failure, -2 the fetch handler failed.
int loop_direct(DBS_CURSOR* c, DA2REC fn, void* rec, SPC_FH fh, void* udata, int max);

// Closes a statement after its use unless the keep flag is set.
inline void after_use(DBS_CURSOR* c, int flags)
{
  if (!(flags & QDEF_KEEP))
    dbc_close_cursor(c, 1);
}

}  // namespace hist
