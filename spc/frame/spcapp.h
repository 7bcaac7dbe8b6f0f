// spcapp.h: the applications of the data task. An application is an SPC object of kind 2 loaded
// from its definition in spcapp (header, sampling panel, collect, aux, calc and monitor control
// panels): its tags, its tag sets, its plan and its trigger bindings. Enabling guards its key
// tags, attaches its database, checks its configuration against the master tables, references
// its transaction instance and activates its calculations; disabling undoes that in reverse.
#pragma once

#include <cstdint>

#include "spccfg.h"
#include "spcobj.h"

// Loads one application into a freshly created object from its definition header and the open
// spcapp: 0, or -1 after reporting why (the caller frees the object).
int app_load(SPC_REC* obj, TASK_REC* t, const SPCCT_APPDEF* hdr, KVCM_FILE* file);
// The definition's names and tags into the object (state -2).
void app_copy_def(SPC_REC* obj, TASK_REC* t, const SPCCT_APPDEF* hdr);
// The application's tables of the open spcapp into the holder: 0, or -1 after reporting why.
int app_read_panels(APP_PANELS* a, SPC_REC* obj, KVCM_FILE* file);
// The sampling record, collect tag sets (collect bit) and calc tag sets of the holder's panels:
// 0, -1 for a missing argument. A set that cannot be made is reported and skipped.
int app_build_tagsets(APP_PANELS* a, SPC_REC* obj);
// The trigger bindings of a loaded application.
void app_bind_triggers(SPC_REC* obj);

// 0 enabled (also when it was enabled already), -1 refused or failed with nothing left held.
int app_enable(SPC_REC* obj);
// 0 (also when it was not enabled), -1 for a null object.
int app_stop(SPC_REC* obj);
// app_stop, then the database released: 0 when both succeeded, else -1.
int app_disable(SPC_REC* obj);
// The first application from `first` on whose name equals `name` without regard to case.
SPC_REC* app_find(SPC_REC* first, const char* name);

// Location and subgroup guarded against change while enabled; undone by app_unlock_keys.
void app_lock_keys(SPC_REC* obj);
void app_unlock_keys(SPC_REC* obj);
// The checks of enabling against the attached database: 0, or -1 after reporting why.
int app_check_db(SPC_REC* obj);
// Warnings (severity 4) on sampling values and calculation limits that cannot be right; the
// number of warnings given.
int app_check_limits(SPC_REC* obj);
