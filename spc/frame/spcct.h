// spcct.h: the access layer between the SPC task and the CT file reader. It finds an SPC CT file
// in the Kvapp (the Kvapp's ct directory or the domain's), opens it and counts its definition
// tables, selects tables by position, by position among the tables of one id, or by the names in
// their header blocks, reads a header block after checking its size, and reads every record of a
// table into a list (or a single record) of the in-memory kind of that table.
//
// Every operation takes the CT reader's handle first; a null handle gives -1 without a report.
// File contents are untrusted: sizes are checked before a read, names are read within their
// fields, and a selection that cannot be read ends a walk over the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvcm.h"
#include "spcctrec.h"
#include "spcdefs.h"

// An in-memory record of a list kind: the CT record's bytes, two spare bytes, the list links.
template <class R>
struct SPCCT_NODE {
  R rec;
  uint8_t spare[2];
  SPCCT_NODE* next;
  SPCCT_NODE* prev;
};
using SPCCT_COLL_NODE = SPCCT_NODE<SPCCT_COLLCTL>;    // 102
using SPCCT_AUX_NODE = SPCCT_NODE<SPCCT_AUXCTL>;      // 103
using SPCCT_CALC_NODE = SPCCT_NODE<SPCCT_CALCCTL>;    // 104
using SPCCT_MNTR_NODE = SPCCT_NODE<SPCCT_MNTRCTL>;    // 105
using SPCCT_ITEM_NODE = SPCCT_NODE<SPCCT_PLANITEM>;   // 200
using SPCCT_PCALC_NODE = SPCCT_NODE<SPCCT_PLANCALC>;  // 202
using SPCCT_PRULE_NODE = SPCCT_NODE<SPCCT_PLANRULE>;  // 203
using SPCCT_CCTL_NODE = SPCCT_NODE<SPCCT_CHARTCTL>;   // 600
using SPCCT_CURS_NODE = SPCCT_NODE<SPCCT_CURSCTL>;    // 602
using SPCCT_DATA_NODE = SPCCT_NODE<SPCCT_DATACTL>;    // 603
using SPCCT_CAUX_NODE = SPCCT_NODE<SPCCT_CAUXCTL>;    // 604
using SPCCT_CINFO_NODE = SPCCT_NODE<SPCCT_CINFOCTL>;  // 606
using SPCCT_STYLE_NODE = SPCCT_NODE<SPCCT_STYLE>;     // 608
using FACT_SIZE = SPCCT_NODE<SPCCT_FACTSIZE>;         // 700: a factor size record

// Frees every record of a list, from its head (the head is left null).
void spcct_free_nodes(void* head, size_t next_off, size_t prev_off);
template <class R>
void spcct_free_list(SPCCT_NODE<R>** head) {
  spcct_free_nodes(head, offsetof(SPCCT_NODE<R>, next), offsetof(SPCCT_NODE<R>, prev));
}

// The text of a CT text field of `width` bytes into dst (size bytes): up to the field's first zero
// byte, at most min(width, size) - 1 characters, always terminated. Returns dst.
char* spc_ct_text(char* dst, size_t size, const char* field, size_t width);

// File ids ("spcapp" 100 ... "spcdbmgr" 800; exact, case-sensitive), -1 for any other name.
int spc_ct_file_id(const char* file);

int spcct_open(KVCM_FILE* h, const char* file, TASK_REC* t);
// Message n followed by why the last open of `file` ("spcapp") failed, with the file's full path,
// when that open was the reader's last one; message n alone otherwise.
std::string spcct_open_why(int32_t n, const char* file);
int spcct_close(KVCM_FILE* h);
// What makes an SPC table unusable, found by the reads of this layer (a file whose index or
// records lie beyond its end, a table count of 0 before tables, a record or header size other
// than the task's): the first one since the last clear, "<full path>: what", or "".
const char* spcct_damage();
void spcct_clear_damage();
// A damage found: reported at severity 1 (the task ends, saying it), -1; 0 when there is none.
int spcct_end_on_damage(TASK_REC* t);
int kvcm_get_nhdrs(KVCM_FILE* h, int id);
int kvcm_get_nrecs(KVCM_FILE* h);
int spcct_select(KVCM_FILE* h, int pos);
int spcct_read_hdr(KVCM_FILE* h, void* buf, int size);
int spcct_check_recsize(KVCM_FILE* h, int size);
// allocator (list head or pointer, out record): allocates, attaches or stores a zeroed record.
typedef int (*SPCCT_ALLOC)(void* head, void** out);
int spcct_read_rec(KVCM_FILE* h, SPCCT_ALLOC alloc, int n, void* head);
// head: the address of the list head (list kinds) or of the record pointer (single kinds 100,
// 605, 607, 650).
int spcct_read_table(KVCM_FILE* h, int id, void* head);
int spcct_find_nth(KVCM_FILE* h, int id, int n);
int spcct_find_entry(KVCM_FILE* h, int id, const char* name);
int spcct_find_app(KVCM_FILE* h, int id, const char* name);
int spcct_find_plan(KVCM_FILE* h, int id, const char* name);
int spcct_find_aux(KVCM_FILE* h, int id, const char* name);
int spcct_find_cause(KVCM_FILE* h, int id, const char* code, const char* cls);
int spcct_find_rule(KVCM_FILE* h, int id, const char* name);
int spcct_find_chart(KVCM_FILE* h, int id, const char* chart, const char* display);
int spcct_find_ginfo(KVCM_FILE* h, int id, const char* chart, const char* display);
// The selected index entry's name: 10 characters, not terminated when it has 10.
const char* spcct_entry_name(const KVCM_FILE* h);
