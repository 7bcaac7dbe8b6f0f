// spcaux.h: the aux values of a transaction value: one record per aux field that the value
// carries, a text value stored behind its record.
#pragma once

#include <cstdint>

#include "spcdefs.h"

struct AUX_VAL_REC {
  union {
    int16_t i16;    // types 0 and 1
    double f;       // type 2
    char* text;     // type 3: the buffer behind the record (text length + 1 bytes)
    int32_t i32;    // type 4
  } value;
  AUX_DEF* def;
  AUX_VAL_REC* next;
  AUX_VAL_REC* prev;
};

// Appends a zero-filled value of the definition to the list: 0, or -1 (null argument, no memory).
int aux_add_value(AUX_VAL_REC** list, AUX_VAL_REC** out, AUX_DEF* def);
// Unlinks and frees one value (nothing for a null record or an empty list).
void aux_free_value(AUX_VAL_REC** list, AUX_VAL_REC* v);
// Frees every value of the list.
void aux_free_values(AUX_VAL_REC** list);

struct SPC_REC;
struct BTBL;
// The definition of that aux name (compared without regard to case) into *out: 0, -100 when no
// definition has it, -1 for a null out argument.
int aux_find_def(AUX_DEF* first, AUX_DEF** out, const char* name);
// Stores one transaction value's aux values as a row of an AUX_TRAN table: the insert's result;
// 0 without a row for an empty list; -1 for a null object or table. Type-0 values are never stored.
int aux_store_tran(SPC_REC* o, BTBL* b, AUX_VAL_REC* list, int16_t dorc_id, int16_t seq, int32_t tran);
