// spctrig.h: the trigger handlers of the SPC task, the callbacks that the trigger library calls
// when a watched tag changes (kvdtp.h: tag element, value, number of user words, user words).
// Each is bound with a fixed priority; the task-level ones below get the task context as their
// first user word, the others the SPC object they serve.
#pragma once

#include "kvdtp.h"
#include "spcctrec.h"
#include "spcdefs.h"

// SPCDATAMBX (data task) or SPCGRPHMBX (graph task), priority 2, user words {task context}:
// serves the IPC messages waiting in the mailbox. A call without its user word does nothing.
void trig_ipc_mbx(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// SPCDATATRIG in a graph task, priority 1, no user words: the data task has (re)started, so every
// client connection opens again.
void trig_server_trigger(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);

// The data task's triggers of a database as a whole, priority 3, user words {task context, the
// table header of the configuration}: the conversion of an external SPC database (spcdbmgr) and
// the synchronisation of the aux tables (spcudaux, table 301). Refused while an application is
// enabled (5333, 5322: only the task's status text says so); the trigger tag is not reset.
void trig_cnvt_spcvdb(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_auxsync_spcvdb(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Their bodies: the two sessions attached, the history's master tables opened, the conversion
// run, everything released (0, -1 when the conversion failed); the session attached, both aux
// tables brought in line with the aux definitions, DIMN_AUX first (a failure there leaves
// CHAR_AUX alone): 0, or -1 after reporting the failure.
int cnvt_spcvdb_run(TASK_REC* t, const SPCCT_DBMGR* rec);
int auxsync_spcvdb_run(TASK_REC* t, const SPCCT_AUXSYNC* rec);

// The road of a sample in the data task, user words {application}: the collect trigger
// (priority 4) reads the collect tag sets, the accept trigger (5) accepts the sample (reading the
// sets first when the application has no collect trigger), the close-sample trigger (8) closes
// the acceptance sample. Each acts only while the application is enabled and resets its tag.
void trig_collect_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_accept_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_close_sample(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The sampling values of an application, user words {application, sampling record}: mode
// (priority 6), lot size, sample size, criteria (7). Refused while the application is enabled or
// its plan overrides; a value not taken is written back as the value in force.
void trig_enable_sampling(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_lotsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_sampsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void trig_change_criteria(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
