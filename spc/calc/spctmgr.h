// spctmgr.h: the transaction manager: per SPC object one shared list of transactions in memory,
// in ascending id, with reference counts of the calculation windows that hold them, and the loads
// of missing ranges from DIMN_TRAN and CHAR_TRAN by id, by number of subgroups or by time.
#pragma once

#include <cstdint>

#include "spctran.h"

struct TRAN_MGR {
  TRAN_INST* first;
};

struct TRAN_INST {
  GTBL* db;            // the SPC object's session and table bindings
  int16_t sub_id;
  int16_t spc_id;
  int32_t refs;        // SPC objects attached
  TRAN_REC* first;
  TRAN_REC* last;
  TRAN_REC* fwd;       // search cursors: a cache, never owning
  TRAN_REC* back;
  TRAN_INST* next;
};

// A row callback of tmgr_fetch_trans: (transaction id, quantity, argument) -> TMGR_TAKE, _SKIP, _STOP.
typedef int (*TMGR_ROWFN)(int32_t id, int16_t qty, void* arg);
enum { TMGR_TAKE = 0, TMGR_SKIP = 1, TMGR_STOP = 2 };
// A callback of tmgr_proc_trans: -1 stops.
typedef int (*TMGR_PROCFN)(TRAN_REC* t, void* arg);

TRAN_MGR* tmgr_create();
void tmgr_free(TRAN_MGR* m);
TRAN_INST* tmgr_attach_inst(TRAN_MGR* m, GTBL* db, int16_t sub_id, int16_t spc_id);
void tmgr_deref_inst(TRAN_MGR* m, TRAN_INST* inst);
TRAN_INST* tmgr_find_inst(TRAN_MGR* m, GTBL* db, int16_t sub_id, int16_t spc_id);

int tmgr_attach_tran(TRAN_INST* inst, TRAN_REC* t);
int tmgr_detach_tran(TRAN_INST* inst, TRAN_REC* t);
TRAN_REC* tmgr_find_tran4id(TRAN_INST* inst, int32_t id, int next_higher);
TRAN_REC* tmgr_find_tran4id_back(TRAN_INST* inst, int32_t id, int next_lower);
TRAN_REC* tmgr_find_qty_limit(TRAN_INST* inst, int32_t low, int32_t high, int32_t limit, int16_t dir, int neighbour);

int32_t tmgr_ref_trans_sum(TRAN_INST* inst, int32_t low, int32_t high);
int32_t tmgr_deref_trans(TRAN_INST* inst, int32_t low, int32_t high, int keep);
void tmgr_ref_trans(TRAN_INST* inst, int32_t low, int32_t high);
void tmgr_deref_aux(TRAN_INST* inst, int32_t low, int32_t high, int free_aux);
void tmgr_purge_trans(TRAN_INST* inst);
int tmgr_proc_trans(TRAN_INST* inst, TMGR_PROCFN fn, void* arg, int32_t low, int32_t high);

// The fetch context of one tmgr_fetch_trans.
struct TMGR_FETCH {
  TRAN_INST* inst;
  TMGR_ROWFN fn;
  void* arg;
  int32_t min_id, max_id;   // smallest and largest id taken, 0 none
  int32_t last_id;          // id last handed to the callback
  // The row handlers' state: the transaction whose rows arrive, and whether it is skipped.
  int32_t cur_id;
  TRAN_REC* cur;
  int skip;
};

// dir 1 descending, else ascending: 0 done, 1 no dimension rows, -1 failure.
int tmgr_fetch_trans(TRAN_INST* inst, int32_t low, int32_t high, int dir, TMGR_ROWFN fn, void* arg);
int tmgr_fetch_subgs(TRAN_INST* inst, int32_t low, int32_t high, int dir, int32_t skip, int32_t want, int16_t size,
                     int32_t* first, int32_t* last);
// 1 done, 0 nothing stored or the query failed, -1 no instance.
int tmgr_fetch_i4time(TRAN_INST* inst, int32_t tlow, int32_t thigh, int32_t* first, int32_t* last);
// 1 nothing left to fetch, 0 the range (cut to what is not in memory) is to be fetched.
int tmgr_adjust_fetch2mem(TRAN_INST* inst, int32_t* low, int32_t* high, int dir, TMGR_FETCH* ctx);
