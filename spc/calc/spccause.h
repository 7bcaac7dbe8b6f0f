// spccause.h: cause codes: the cause an operator assigns to a subgroup (a code within a class,
// with a note and an assignable flag), the resolution of an entered code and class against the
// configured causes (spcudcc) and the external cause table (CAUSE_CODE), the names of code and
// class ids cached per SPC object (CODE_MST, CLASS_MST), and the cause history of the subgroups
// a chart shows (MEAS_NOTE, INSP_NOTE).
#pragma once

#include <cstdint>

#include "spcdefs.h"

enum { CAUSE_KIND_CODE = 0, CAUSE_KIND_CLASS = 1 };
constexpr int CAUSE_NAME_SIZE = 17;   // 16 characters and the terminator
constexpr int CAUSE_NOTE_SIZE = 57;   // 56 characters and the terminator

// One cached name of a code or class id of an SPC object (SPC_REC::causes).
struct CAUSE_MAP {
  uint8_t kind;                 // CAUSE_KIND_*
  char name[CAUSE_NAME_SIZE];
  int16_t id;                   // CODE_MST or CLASS_MST id
  CAUSE_MAP* next;
  CAUSE_MAP* prev;
};

// The cause of one subgroup (SUBG_CALC::causes; the first entry is the one in force).
struct CAUSE_REC {
  int16_t code_id;              // CODE_MST id
  int16_t class_id;             // CLASS_MST id
  int16_t assignable;           // 1: an assignable cause
  char note[CAUSE_NOTE_SIZE];
  CAUSE_MAP* code;              // the code's name, once the history load resolved it
  CAUSE_REC* next;
  CAUSE_REC* prev;
};

// One cause configured in spcudcc and found there (TASK_REC::causes).
struct CAUSE_CFG {
  char cls[CAUSE_NAME_SIZE];
  char code[CAUSE_NAME_SIZE];
  int32_t assignable;
  CAUSE_CFG* next;
  CAUSE_CFG* prev;
};

// The code and class against the task's configured causes, then spcudcc, then CAUSE_CODE:
// 0 configured, 1 found in the external table, -1 nowhere (or no object). *assignable is set
// unless -1.
int cause_resolve(SPC_REC* obj, const char* cls, const char* code, int32_t* assignable);
// spcudcc: 0 found (*out the new entry of the task's list), -100 not found, -1 failure.
int cause_search_ct(SPC_REC* obj, const char* code, const char* cls, CAUSE_CFG** out);
// CAUSE_CODE through the object's binding: 0 found, -100 not found, -1 failure.
int cause_search_exca(SPC_REC* obj, const char* code, const char* cls, int32_t* assignable);
// The id of the name in CODE_MST (kind 0) or CLASS_MST (kind 1), added when missing, with its map
// entry set to that id and name: the entry, or null.
CAUSE_MAP* cause_add(SPC_REC* obj, int kind, const char* name);
// The name entry of the id in the object's map, fetched from the master table when missing: the
// entry, or null (id 0 or less, no such id, failure).
CAUSE_MAP* cause_find(SPC_REC* obj, int kind, int16_t id);
CAUSE_MAP* cause_map_get(SPC_REC* obj, CAUSE_MAP** map, int kind, int16_t id);
// Loads the notes of `count` subgroup calculations from `newest` on (0 or less: all) into their
// first cause entries and resolves the code names: 0, -1.
int cause_fetch_hist(SPC_REC* obj, SUBG_CALC* newest, int32_t count);
// A zeroed cause appended to the list: 0, -1.
int cause_new(CAUSE_REC** list, CAUSE_REC** out);
// Detach and free (nothing when the list or the record is null).
void cause_free(CAUSE_REC** list, CAUSE_REC* c);
void cause_free_map(CAUSE_MAP** list, CAUSE_MAP* m);
void cause_free_map(CAUSE_CFG** list, CAUSE_CFG* c);
// Every entry of the list.
void cause_free_all(CAUSE_REC** list);
void cause_free_maps(CAUSE_MAP** list);
void cause_free_cfgs(CAUSE_CFG** list);
