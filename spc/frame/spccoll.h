// spccoll.h: the records through which an application collects: the collect tag set (one per
// collect control panel record: the kind and name of the dimension or characteristic, and the
// tags its value, fails and defects are read from, with its aux collect tags) and the sampling
// record of an application with an acceptance sampling panel. The application loader builds them,
// the plan loader gives the collect tag sets their items, collection reads them.
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcrtdb.h"

struct SPC_REC;

struct AUX_TAG_REC;

struct COLL_TAGS {
  TAG_REF kind_tag;        // analog, 11077; DORC_DIMN or DORC_CHAR through the kind keyword map
  int16_t kind;
  TAG_REF name_tag;        // message tag of 16 characters, 11076
  char name[17];
  TAG_NAMEREF value;       // 11093: the value of a dimension
  TAG_NAMEREF fails;       // 11079: failed units of a characteristic
  TAG_NAMEREF defects;     // 11072: defects of a characteristic
  AUX_TAG_REC* aux;        // the aux values recorded with each value of the set
  COLL_TAGS* next;
  COLL_TAGS* prev;
};

struct SAMP_REC {
  uint32_t qty_tag, fails_tag, close_tag, result_tag;  // the four of the sampling panel, in order
  uint32_t mode_tag;       // 11104
  int16_t mode;            // SAMP_NONE, SAMP_FIXED, SAMP_VARIABLE
  uint32_t criteria_tag;   // 11102
  int32_t criteria;
  uint32_t size_tag;       // 11107
  int32_t samp_size;
  uint32_t lot_tag;        // 11105
  int32_t lot_size;
  int32_t qty, fails;      // the counters of the open sample
};

// A zero-filled set, kind and name tags unbound, appended to the list: 0, or -1.
int coll_tags_create(COLL_TAGS** list, COLL_TAGS** out);
// Detaches the set and, when it was on the list, frees its aux collect tags and the set.
void coll_tags_free(COLL_TAGS** list, COLL_TAGS* ts);

// ---- collection (spc/calc: coll_*.cpp) ----
// From enabling to disabling an application has a current transaction into which its collect
// tag sets are read; acceptance stores it and hands it to the sample and the calculations.
int coll_start(SPC_REC* obj);
int coll_stop(SPC_REC* obj);
// At the start of collection: a sample whose accept trigger stands (set while no handler watched
// it) is taken, unless the application's last stored transaction holds exactly its values (a run
// that died after storing it, before resetting the trigger): then only the trigger is reset.
// 0 none waited (or the application collects on a collect trigger), 1 taken, 2 stored already.
int coll_take_waiting(SPC_REC* obj);
// Reads every collect tag set into the current transaction: 0, -1 for a null object or when no
// current transaction can be made.
int coll_read_tags(SPC_REC* obj);
// 0 accepted (stored, or kept while the historian cannot store it), -1 refused or failed.
int coll_accept(SPC_REC* obj);
// The transactions an application keeps while the historian cannot store them (coll_keep.cpp).
// An accepted transaction is stored and committed before the sample and the calculations see
// it; when the historian lost the sessions and a store on new ones fails too, it is kept behind
// those kept before (at most COLL_KEEP_MAX: beyond, the sample is lost and reported) and the
// task shows status 2 (5431). 0 stored and handed on, COLL_KEPT, or -1 (not stored: reported).
constexpr int32_t COLL_KEEP_MAX = 1000;
enum { COLL_KEPT = 1 };
int coll_store_tran(SPC_REC* obj, TRAN_REC* t);
// The kept transactions stored, oldest first, as far as the historian takes them (each under the
// id its first store reserved; no request while the historian is known to be dead); when none
// waits any more the task shows that it runs again. The number still kept.
int coll_store_kept(SPC_REC* obj);
// The kept transactions freed, reported lost (5433) when there are any: their number.
int coll_free_kept(SPC_REC* obj);
// The transactions all applications of the task keep.
int32_t coll_kept_all();
// Between passes while samples are kept (every COLL_RETRY_MS at the latest): each enabled
// application stores its kept transactions when the historian takes them, so that they do not
// wait for the next sample.
void coll_retry_kept();
constexpr uint32_t COLL_RETRY_MS = 1000;
void coll_clear(SPC_REC* obj);
void coll_reset_tags(SPC_REC* obj);
void coll_write_status(SPC_REC* obj, int id);
// The configuration checks of enabling: 0, or -1 after reporting every failure.
int coll_check_cfg(SPC_REC* obj);
