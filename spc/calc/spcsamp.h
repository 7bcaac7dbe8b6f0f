// spcsamp.h: acceptance sampling of an application: the units of the accepted transactions and
// the failed units among them are counted into the open sample; a closed sample passes when its
// good units reach the criteria. The start of the open sample is kept in the application's
// SUBG_STAT row, so that a restarted task resumes counting where it stopped.
#pragma once

#include <cstdint>

#include "spccoll.h"
#include "spcobj.h"
#include "spctran.h"

enum { SAMP_PASSED = 1, SAMP_FAILED = 2 };

// A zero-filled record: 0, or -1 when out of memory.
int samp_create(SAMP_REC** out);
void samp_free(SAMP_REC* s);
// Count and fails 0, both written to their tags.
void samp_reset(SPC_REC* obj);
// Counts the transaction (null: none) into the open sample and writes the counters; closes the
// sample when `close` is 1 or a FIXED sample is complete. The result of samp_close_status when
// the sample closed, else 0; -1 without application or sampling record.
int samp_add_tran(SPC_REC* obj, TRAN_REC* t, int close);
// The verdict of the open sample, written to the status tag: SAMP_PASSED or SAMP_FAILED; 1
// without sampling record, -1 without application.
int samp_check(SPC_REC* obj);
// The next sample starts after the application's last transaction: the apst_update result.
int samp_close_status(SPC_REC* obj);
// Rebuilds the counters of the open sample from the transactions in memory and the tables: 0,
// or the failing result of the row update or the transaction fetch.
int samp_restore(SPC_REC* obj);
// Clears the open-sample flag of the application's SUBG_STAT row: 0 or the apst_update result.
int samp_clear_flag(SPC_REC* obj);
// Setters: 1 accepted, 0 refused (reported) or no application or sampling record.
int samp_set_criteria(SPC_REC* obj, int32_t v);
int samp_set_mode(SPC_REC* obj, int16_t mode);
int samp_set_lotsize(SPC_REC* obj, int32_t v);
int samp_set_sampsize(SPC_REC* obj, int32_t v);
int samp_mode_valid(int mode);
void samp_dump(const SAMP_REC* s);
