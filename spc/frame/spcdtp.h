// spcdtp.h: the task's set-up, run loop and shut-down around the trigger library. The set-up
// creates the trigger context in priority mode, resolves the task's global objects and binds the
// task-level triggers (a graph task also opens its IPC client towards the data task); the run loop
// waits for tag changes, lets the trigger library call the bound handlers, and closes every pass
// with a commit of the database sessions, after which the records stored in the pass go to the
// graph tasks.
#pragma once

#include "kvdtp.h"
#include "spctask.h"

// Things set up (above 0: the task has work), 0 when nothing is configured, -1 on failure after
// reporting why.
int Dtp_Create(TASK_REC* t);
// Until the kernel asks the task to stop: wait and dispatch, then commit what changed. 0, -1 for
// a null context.
int Dtp_Run(TASK_REC* t);
// Releases what Dtp_Create set up, closes the IPC connections.
int Dtp_Destroy(TASK_REC* t);
// The end of a pass: commits every database session of the task; then sends the records queued
// for the graph tasks (disp_notify), or, when the commit failed, reports it and drops them. 0, or
// -1 when the commit or a send failed, SPC_COMMIT_LOST when the historian lost the sessions
// (spc_db_recover): what the pass wrote may not be stored.
int spc_commit_pass(TASK_REC* t);
constexpr int SPC_COMMIT_LOST = -2;

// The data task's applications: every definition of spcapp loaded, then those whose disable tag
// reads NO enabled (both loops end early when the task is asked to stop). The applications
// loaded plus `conversions`; `conversions` alone when there is no spcapp but conversion triggers
// are bound; -1 when spcapp cannot be opened otherwise (1004).
int dtp_load_apps(TASK_REC* t, int conversions);
// The conversion triggers, one per table of spcdbmgr: the number bound; -2 without spcdbmgr
// (nothing reported), 0 when it cannot be opened otherwise (5331), -1 when a table cannot be read
// (5332; those bound before stay bound). The aux synchronisation triggers, one per table 301 of
// spcudaux whose trigger tag is bound: 0, or -1 (5321 when spcudaux exists but cannot be opened,
// 7105 for a table that cannot be read). Each binding holds a copy of its table header, freed by
// dtp_free_record, its release function.
int dbm_bind_triggers(TASK_REC* t);
int udaux_bind_triggers(TASK_REC* t);
void dtp_free_record(KVDTP_TAG* elem, int16_t nwords, KVDTP_WORD* words);

// Every SPC object's mailboxes drained and bindings removed, enabled applications disabled, then
// every object freed.
void dtp_free_objects(TASK_REC* t);

// Applications whose enable failed because the historian could not be reached (its first logon
// timed out, or it is known to be dead) wait for it: their disable tag keeps reading NO, and the
// task shows status 2 (5435). Between passes (every COLL_RETRY_MS at the latest) each one whose
// disable tag still reads NO is enabled again, once the historian takes requests (none of them
// waits in its mailbox any more: an open now would only wait behind them). The number that
// still wait.
int dtp_enable_waiting(TASK_REC* t);
int dtp_apps_waiting();
