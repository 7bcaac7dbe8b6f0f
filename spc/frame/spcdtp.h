// spcdtp.h: the task's set-up, run loop and shut-down around the trigger library. The set-up
// creates the trigger context in priority mode and binds the task's triggers; the run loop waits
// for tag changes, lets the trigger library call the bound handlers, and commits the database
// sessions after every pass.
#pragma once

#include "spctask.h"

// Things set up (above 0: the task has work), 0 when nothing is configured, -1 on failure after
// reporting why.
int Dtp_Create(TASK_REC* t);
// Until the kernel asks the task to stop: wait and dispatch, then commit what changed. 0, -1 for
// a null context.
int Dtp_Run(TASK_REC* t);
// Releases what Dtp_Create set up; drains the task's mailboxes.
int Dtp_Destroy(TASK_REC* t);
