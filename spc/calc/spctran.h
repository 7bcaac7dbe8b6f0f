// spctran.h: transactions, one collected sample of an SPC object each: its dimension values and
// characteristic values under their ids and sequences, a quantity and a serial transaction id.
// Stored once into DIMN_TRAN and CHAR_TRAN (one row per value, each row also sent to the graph
// tasks after the commit), read back by the transaction manager (spctmgr.h).
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcdorc.h"
#include "spchist.h"

struct TRAN_REC {
  int32_t id;          // serial transaction id, 0 until stored or fetched
  int32_t qty;         // items the sample stands for; above 0 to be stored
  int16_t refs;        // calculation windows holding it (transaction manager)
  int16_t aux_refs;    // holders of its aux data
  uint16_t flags;      // TRAN_* below (low byte)
  TRAN_VAL* dimn;      // dimension values, in the order added
  TRAN_VAL* chars;     // characteristic values
  TRAN_REC* next;      // the instance list of the transaction manager
  TRAN_REC* prev;
};
// Record flags: a value carries flag 1, a value carries flag 2; TRAN_DIMN_AUX, TRAN_CHAR_AUX,
// TRAN_AUX_LOADED in spcdefs.h.
enum : uint16_t { TRAN_HAS_FIRST = 0x01, TRAN_HAS_LAST = 0x02 };
enum { TRAN_KIND_DIMN = 0, TRAN_KIND_CHAR = 1, TRAN_KIND_BOTH = 2 };
// The largest quantity a row's 16-bit quantity column holds.
constexpr int32_t TRAN_QTY_MAX = 32767;

TRAN_REC* tran_new();
void tran_free(TRAN_REC* t);
// Id and quantity 0, every value freed (dimension values first).
void tran_clear(TRAN_REC* t);
// Sets the value of (id, sequence) of the kind, appending it when new: the value, or null (15410).
TRAN_VAL* tran_set_value(TRAN_REC* t, int16_t id, int kind, TVAL_DATA value, int16_t seq, int32_t time,
                         int16_t flags);
TRAN_VAL* tran_add_dimn_row(TRAN_REC* t, const DITR_REC* row);
TRAN_VAL* tran_add_char_row(TRAN_REC* t, const CHTR_REC* row);
// Values of the kind (TRAN_KIND_*) with that id (below 1: all).
int tran_count_values(const TRAN_REC* t, int kind, int16_t id);
int32_t tran_char_qty(const TRAN_REC* t);
// Dimension values outside the tolerance limits of their record in the list.
int tran_count_dimn_fails(const TRAN_REC* t, DORC_REC* list);
int32_t tran_first_time(const TRAN_REC* t);
int32_t tran_last_time(const TRAN_REC* t);
void tran_free_aux(TRAN_REC* t);
// A new record with the id, the quantity and a copy of every value with its aux values (in no
// instance list), or null (out of memory).
TRAN_REC* tran_copy(const TRAN_REC* t);
// Every id of the record gets its DORC record in the object's set: 0, -1.
int tran_mark_ids(TRAN_REC* t, SPC_REC* obj);
// "DORC_TRAN:<spc id>-<sub id>", in a static buffer the next call overwrites.
const char* tran_sid_key(int16_t spc_id, int16_t sub_id);
// Reads the rows of the query: dimension rows (range field 1 means the time field, else the
// transaction field) to dimn_fh, then characteristic rows to char_fh: 0, 1 no dimension rows, -1.
int tran_fetch(GTBL* db, QDEF* q, SPC_FH dimn_fh, SPC_FH char_fh, void* arg);
// Whether rows of the object's transaction id are in the tables (every stored transaction has a
// DIMN_TRAN row): 1, 0, -1.
int tran_stored(SPC_REC* obj, int32_t id);
// Stores the transaction under a new serial id, one row per value (and an AUX_TRAN row per value
// with aux values, the row then flagged 4), the rows of a table in one execute, and queues the
// rows for the graph tasks: 0, or -1 (nothing stored, or a row failed: the first failure's text is
// left in the message buffer, the other rows are still written; the rows of a table whose execute
// failed are not queued, as the historian does not say which of them it wrote).
int tran_store(SPC_REC* obj, TRAN_REC* t);
// The same under a given id (below 1: a new serial id): a kept transaction whose first store was
// cut off after its id was reserved is stored again under that id, so that the ids stay in the
// order of the samples.
int tran_store_id(SPC_REC* obj, TRAN_REC* t, int32_t id);
