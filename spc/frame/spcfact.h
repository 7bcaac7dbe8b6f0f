// spcfact.h: the control-chart factors of the task: named lists of values by subgroup size (A2,
// D4, c4 ...), loaded at set-up from the built-in table and then merged with spcfact, and looked
// up by the limit computation by name and subgroup size.
#pragma once

#include <cstdint>

#include "spccfg.h"

// The task's factor list: built at set-up (Dtp_Create), read afterwards, freed at shut-down.
extern FACT_REC* spc_fact_list;

// Appends the twelve built-in factors, sizes 2 to 25 each; an allocation failure ends the load.
void fact_load_builtin(FACT_REC** list);
// Merges the factors of spcfact into the list: a known name takes the file's values by size (new
// sizes appended), a new name is appended with its sizes in file order. A missing file is silent.
void fact_load_ct(FACT_REC** list, TASK_REC* t);
// Exactly that name (case-sensitive): 0, -100 none, -1 null name or out.
int fact_find(FACT_REC* first, const char* name, FACT_REC** out);
// The first record of that size: 0, -100 none, -1 null factor or out.
int fact_find_size(FACT_REC* f, int32_t size, FACT_SIZE** out);
// The value of (name, size) in spc_fact_list: 0; -100 with 0.0 when either is missing; -1 null out.
int fact_get_value(const char* name, int32_t size, double* out);
inline int fact_get(const char* name, int32_t size, double* out) { return fact_get_value(name, size, out); }
// Traces every factor and size (trace level 7 or more).
void fact_dump(const FACT_REC* first);
// Frees every factor of the list.
void fact_free_all(FACT_REC** list);
