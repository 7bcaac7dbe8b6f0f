// spcaux.h: the aux data of transaction values. The aux fields are defined once for the Kvapp
// (spcudaux, loaded at set-up into the task's list); the aux collect tags of a collect tag set
// name a field and deliver its value at collection; a value's aux values are stored as one row
// of the AUX_TRAN table of its kind and fetched back onto the transactions held in memory.
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcrtdb.h"

struct HS_DA;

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

// Field types of the aux definitions (the database client's 1 to 4); type 0 is read and shown like
// type 1 but never stored or fetched.
enum { AUX_T_SHOWN = 0, AUX_T_SHORT = 1, AUX_T_DOUBLE = 2, AUX_T_TEXT = 3, AUX_T_LONG = 4 };
constexpr int AUX_TEXT_READ = 4096;   // a text aux value is read into this many bytes
constexpr int AUX_NOT_FOUND = -100;   // aux_find_def: no definition has that name

// One aux collect tag record: the tags (or configured values) that give an aux field's name and
// value; the same record is an aux column of a chart's raw-data display.
struct AUX_TAG_REC {
  TAG_REF name;            // message kind, 16 characters, 11009
  char name_text[17];
  TAG_REF value;           // message kind, 48 characters, 11010
  char value_text[49];
  // The raw-data display's column state.
  uint8_t shown;
  AUX_DEF* def;
  AUX_VAL_REC* aux;
  AUX_TAG_REC* next;
  AUX_TAG_REC* prev;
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
// Row 0 of the table's row buffer: every column null, then the five fixed columns (the object's
// location id in use and subgroup id) and each value into its definition's column: 0, -1.
int aux_fill_row(SPC_REC* o, BTBL* b, AUX_VAL_REC* list, int16_t dorc_id, int16_t seq, int32_t tran);

// Reads the aux tags of one collect tag set into a value's aux list: 0, -1 for a null object or
// list. An empty name skips the record; a name no definition has is reported (7110).
int aux_read_tags(SPC_REC* o, AUX_TAG_REC* first, AUX_VAL_REC** list);
// Reads one aux value (the tag when bound, else the configured value); 0 and an empty text add
// nothing. The read's result, -1 for a type outside 0 to 4 or no memory (15410).
int aux_read_value(SPC_REC* o, AUX_DEF* def, TAG_REF* value, AUX_VAL_REC** list);

// Loads the aux data of the object's transactions in memory from first to last id that carry aux
// data and have not had it loaded: 0, or -1 (the database error reported to the object).
int aux_fetch_hist(SPC_REC* o, int32_t first, int32_t last);
// The context of one AUX_TRAN fetch and its row callback: 0 go on, 1 stop (no memory).
struct AUX_FETCH {
  int kind;            // 0 dimension values, 1 characteristic values
  TRAN_INST* inst;     // the transactions in memory, searched through the manager's cursors
  AUX_DEF* defs;
  BTBL* table;
};
int aux_fetch_row(void* ctx, HS_DA* da, int row);

// The aux definitions checked against both AUX_TRAN tables of the object: 0, or -1 (no object,
// a table missing, or a table that differs).
int aux_check_defs(AUX_DEF* defs, SPC_REC* o);
// One table checked: 0, 100 when a definition does not fit it (7107, 7108, 7109 traced), -1 when
// it cannot be checked.
int aux_check_table(BTBL* b, AUX_DEF* defs, int server_kind);

// A zeroed definition (column -1) appended to the list: 0, or -1.
int aux_new_def(AUX_DEF** list, AUX_DEF** out);
// Unlinks and frees one definition; nothing for a null record or an empty list.
void aux_free_def(AUX_DEF** list, AUX_DEF* d);
void aux_free_defs(AUX_DEF** list);
// A zeroed aux collect tag record, both tags unbound, appended to the list: 0, or -1.
int aux_new_tags(AUX_TAG_REC** list, AUX_TAG_REC** out);
// Unlinks and frees one record with its aux values; nothing for a null record or an empty list.
void aux_free_tags(AUX_TAG_REC** list, AUX_TAG_REC* r);
void aux_free_tag_list(AUX_TAG_REC** list);
// Traces the aux values of one transaction value (level 7).
void aux_dump(AUX_VAL_REC* first);

// Loads the aux definitions of spcudaux (the tables with id 300, taken by their position) at the
// tail of the list: 0, or -1 after reporting why (loading stops at the first failure).
int aux_defs_load(AUX_DEF** list, TASK_REC* t);
