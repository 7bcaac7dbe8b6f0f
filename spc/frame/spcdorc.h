// spcdorc.h: the DORC set of an SPC object: its dimensions (variables data) and characteristics
// (attributes data) with their master-table ids, names and plan limits; lookups by id and by name,
// the resolution of missing ids and names through the master tables DIMN_MST and CHAR_MST, and the
// transaction values with their aux values.
#pragma once

#include <cstdint>

#include "spcdefs.h"

struct COLL_TAGS;
struct AUX_VAL_REC;

struct DORC_REC {
  uint8_t kind;       // DORC_DIMN, DORC_CHAR
  int16_t id;         // master-table id; -1 or 0 while not looked up
  char name[17];
  uint8_t flags;      // DORC_FROM_PLAN, DORC_HAS_LSL, DORC_HAS_USL, DORC_HAS_NOMINAL
  double lsl, usl, nominal;
  int32_t subg_size;  // from the plan
  int32_t count;      // dimension values read since the last acceptance
  COLL_TAGS* taken;   // the collect tag set bound to the entry by the plan loader
  DORC_REC* next;
  DORC_REC* prev;
};

// One value of a transaction (spctran.h keeps them in its lists). For a characteristic the value
// holds the fail count and the defect count.
union TVAL_DATA {
  double dimn;
  struct {
    int16_t fail;
    uint32_t def;
  } chr;
};
struct TRAN_VAL {
  int16_t id;          // DIMN_ID or CHAR_ID
  TVAL_DATA value;
  int16_t flags;       // TVAL_* below
  int16_t seq;         // several values of one id in one transaction
  int32_t time;        // seconds since 1970-01-01
  AUX_VAL_REC* aux;    // aux values, owned
  TRAN_VAL* next;
  TRAN_VAL* prev;
};
enum : int16_t { TVAL_FIRST = 1, TVAL_LAST_DIMN = 2, TVAL_AUX = 4 };

// A zero-filled record with kind, id and (when given) name, or null.
DORC_REC* dorc_new(uint8_t kind, int16_t id, const char* name);
// Attaches the record at the head of the set: 0, -1 for a null argument.
int dorc_attach(DORC_REC** set, DORC_REC* rec);
DORC_REC* dorc_find_id(DORC_REC* first, int kind, int16_t id);
// Exactly that name (case-sensitive), or null.
DORC_REC* dorc_find_name(DORC_REC* first, int kind, const char* name);
// Fills in whichever of id and name is missing from the master tables: 0 / -1.
int dorc_resolve(DORC_REC* rec, GTBL* mt);
// The record's id from its name, adding the name to the master table when missing: 0 / -1.
int dorc_get_dbid(DORC_REC* rec, GTBL* mt);
DORC_REC* dorc_get_by_id(DORC_REC** set, int kind, int16_t id, GTBL* mt);
// mode 1 adds names that the master table lacks; mt may be null (the plan loader).
DORC_REC* dorc_get_by_name(DORC_REC** set, int kind, const char* name, GTBL* mt, int mode);
void dorc_free(DORC_REC* rec);
// Frees every record of the set.
void dorc_free_set(DORC_REC** set);

TRAN_VAL* dorc_val_new();
// Frees the value's aux values, then the value.
void dorc_val_free(TRAN_VAL* v);
