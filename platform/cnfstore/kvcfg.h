// kvcfg.h: Cnfstore, the configuration-database library of a Kvapp.
//
// A session opens the configuration of one Kvapp: its application configurations (ACs, one per
// task product), the configuration databases (CDBs) of each AC (header CDBs and the CDBs related
// to a header) and the object database of tags. Every object is reached through a 32-bit handle
// (slot and generation of a per-process table, 0 = none); a closed, stale or wrong-kind handle
// gives KVCFG_E_HANDLE, never a crash. Texts are 8-bit and NUL-terminated; every call returns 0
// for success and a negative code of the table below for failure (queries return their value).
//
// Storage: "<Kvapp>/cnf/cnfstore.db", one SQLite file in WAL mode that several processes may
// have open at once; a Kvapp directory of the form "mem:NAME" names a store kept in the memory of
// this process instead (for tests), alive until kvCfgMem_drop.
//
// Rules the callers rely on:
// - Selection: kvCfgCDB_select_begin, then (optionally) kvCfgDom_set_value on the domain field,
//   then select_first / select_next. Without a domain value a selection covers every domain.
//   Rows come in the order of their 32-bit sequence numbers. The current row may be updated or
//   deleted inside a selection; select_next goes on with the rows after it.
// - kvCfgCDB_select_criteria restricts a related CDB to the current row of its header (which
//   stays current after the header's selection has ended) and links the rows inserted into the
//   related CDB to that row. A header row that related rows still name cannot be deleted.
// - kvCfgFld_set_value and kvCfgSeq_set_value stage a value in the CDB; the next update of the
//   current row or the next insert takes the staged values and clears them. A row inserted with
//   sequence 0 (or none staged) goes after the last row of its CDB.
// - A value longer than its field's maximum, or an attribute longer than its maximum, is refused
//   (the write fails with KVCFG_E_TOOLONG and the value-error record names the field); nothing
//   is ever cut. Readers of values never write more than the size they give and always end the
//   text.
// - Tag names are unique without regard to case; kvCfgObj_select_name finds them so.
// - Writes outside a transaction (kvCfgSess_begin) are committed at once.
// - Cnfstore's own failures (storage, refused writes, damaged files) are also reported through
//   the message-box handler (caption "Cnfstore"); not-found answers and the end of a selection
//   are results, not failures, and are not reported.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t KVCFG_HANDLE;
typedef KVCFG_HANDLE KVCFG_SESS;    // session
typedef KVCFG_HANDLE KVCFG_AC;      // application configuration
typedef KVCFG_HANDLE KVCFG_CDB;     // configuration database (header, related or object)
typedef KVCFG_HANDLE KVCFG_FLD;     // field (plain, domain, sequence or selection field)
typedef KVCFG_HANDLE KVCFG_TAG;     // tag record
typedef KVCFG_HANDLE KVCFG_VALERR;  // value-error record

// Result codes. -10 and -18 are the numbers callers test for; the others are this library's.
#define KVCFG_OK 0
#define KVCFG_E_HANDLE (-1)     // handle closed, stale, of another kind, or 0
#define KVCFG_E_ARG (-2)        // argument missing or out of range
#define KVCFG_E_NOTFOUND (-3)   // no such AC, CDB, field or tag
#define KVCFG_E_NOROW (-4)      // no current row (end of the selection)
#define KVCFG_E_STATE (-5)      // call out of order (no selection begun, domain after first)
#define KVCFG_E_TOOLONG (-6)    // value longer than its field or attribute allows
#define KVCFG_E_INUSE (-7)      // row still named by rows of a related CDB
#define KVCFG_E_DUPLICATE (-8)  // a tag of that name exists already
#define KVCFG_E_STORAGE (-9)    // the storage failed (I/O, SQLite)
#define KVCFG_E_OPEN (-10)      // the AC's CDBs are open already
#define KVCFG_E_NOTOPEN (-11)   // the AC's CDBs are not open
#define KVCFG_E_DAMAGED (-12)   // database file damaged or not a configuration database
#define KVCFG_E_BUSY (-13)      // another writer held the database too long
#define KVCFG_E_NOMEM (-14)     // out of memory or handles
#define KVCFG_E_TRUNCATED (-15) // buffer too small: the value was cut to fit it
#define KVCFG_E_NOCRIT (-16)    // related CDB not linked to a header row
#define KVCFG_E_TXN (-17)       // transaction begun twice, or none to end
#define KVCFG_E_NOTAGS (-18)    // the object database holds no tag (the selection has begun)
#define KVCFG_E_SEQ (-19)       // no sequence number left after the last row
#define KVCFG_E_NOKVAPP (-20)   // the Kvapp directory does not exist
#define KVCFG_E_SYNTAX (-21)    // text form of a configuration not understood

// The text of a result code ("unknown result code" for others).
const char* kvCfg_error_text(int code);

// The last failure of this process: code and a text naming what failed.
typedef struct KVCFG_LASTERR {
  int code;
  char text[256];
} KVCFG_LASTERR;
void kvCfg_last_error(KVCFG_LASTERR* out);

// Tag attributes.
#define KVCFG_ATTR_NAME 0x101         // at most 48 characters
#define KVCFG_ATTR_DOMAIN 0x102       // at most 8
#define KVCFG_ATTR_DIMENSION 0x103    // at most 16 (empty for a single tag)
#define KVCFG_ATTR_TYPE 0x104         // at most 8
#define KVCFG_ATTR_DESCRIPTION 0x105  // at most 81

// The handler that shows Cnfstore's messages (caption, text, style); without one they go to
// standard error. Style is 0x10 (stop icon).
typedef int (*KVCFG_MSGBOX)(const char* caption, const char* text, int style);
void kvCfg_set_msgbox_handler(KVCFG_MSGBOX handler);

// Sessions. The installation directory may be null. A missing database is created empty.
int kvCfgSess_open(const char* instdir, const char* kvapp, KVCFG_SESS* out);
int kvCfgSess_close(KVCFG_SESS* sess);  // also closes every CDB; rolls back an open transaction
// Transactions (additions of this library): between begin and commit or rollback the writes of
// this session are one unit; other writers wait for its end.
int kvCfgSess_begin(KVCFG_SESS sess);
int kvCfgSess_commit(KVCFG_SESS sess);
int kvCfgSess_rollback(KVCFG_SESS sess);

// Application configurations.
int kvCfgSess_num_ac(KVCFG_SESS sess);  // count, or a negative code
int kvCfgSess_nth_ac(KVCFG_SESS sess, int index, KVCFG_AC* out);
const char* kvCfgAC_get_task(KVCFG_AC ac);  // "" for a bad handle
const char* kvCfgAC_get_filename(KVCFG_AC ac);
const char* kvCfgAC_get_title(KVCFG_AC ac);
int kvCfgAC_open_cdbs(KVCFG_AC ac, int mode);  // mode 1 (for editing); KVCFG_E_OPEN when open
int kvCfgAC_close_cdbs(KVCFG_AC ac);
int kvCfgAC_num_hdrcdb(KVCFG_AC ac);
int kvCfgAC_nth_hdrcdb(KVCFG_AC ac, int index, KVCFG_CDB* out);

// Configuration databases.
const char* kvCfgCDB_get_name(KVCFG_CDB cdb);
int kvCfgCDB_num_relatecdb(KVCFG_CDB header);
int kvCfgCDB_nth_relatecdb(KVCFG_CDB header, int index, KVCFG_CDB* out);
int kvCfgCDB_select_criteria(KVCFG_CDB related);
int kvCfgCDB_find_selfld(KVCFG_CDB related, const char* name, KVCFG_FLD* out);
int kvCfgSel_get_value(KVCFG_FLD selfld, char* buf, int size);  // the linking header value

// Selection.
int kvCfgCDB_select_begin(KVCFG_CDB cdb);
int kvCfgCDB_get_domfld(KVCFG_CDB cdb, KVCFG_FLD* out);
int kvCfgDom_set_value(KVCFG_FLD domfld, const char* domain);
int kvCfgCDB_select_first(KVCFG_CDB cdb);
int kvCfgCDB_select_next(KVCFG_CDB cdb);
int kvCfgCDB_select_end(KVCFG_CDB cdb);
int kvCfgCDB_select_current(KVCFG_CDB cdb);  // reads the current row again

// Fields of the current row. num/nth/find cover the value fields in the CDB's order; the
// domain, sequence and selection fields are reached by their own calls.
int kvCfgCDB_find_fld(KVCFG_CDB cdb, const char* name, KVCFG_FLD* out);
int kvCfgCDB_num_fld(KVCFG_CDB cdb);
int kvCfgCDB_nth_fld(KVCFG_CDB cdb, int index, KVCFG_FLD* out);
int kvCfgFld_get_size(KVCFG_FLD fld);  // longest value, or a negative code
int kvCfgFld_get_value(KVCFG_FLD fld, char* buf, int size);
int kvCfgFld_set_value(KVCFG_FLD fld, const char* value);
int kvCfgCDB_get_seqfld(KVCFG_CDB cdb, KVCFG_FLD* out);
int kvCfgSeq_get_value(KVCFG_FLD seqfld, uint32_t* value);
int kvCfgSeq_set_value(KVCFG_FLD seqfld, uint32_t value);

// Row edits and the value-error record (the field that a refused write names).
int kvCfgValErr_create(KVCFG_VALERR* out);
int kvCfgValErr_destroy(KVCFG_VALERR* err);
int kvCfgValErr_get_code(KVCFG_VALERR err);           // 0 after a write that passed
const char* kvCfgValErr_get_field(KVCFG_VALERR err);  // "" when none
int kvCfgCDB_select_update(KVCFG_CDB cdb, KVCFG_VALERR err);  // err may be 0
int kvCfgCDB_row_insert(KVCFG_CDB cdb, KVCFG_VALERR err);
int kvCfgCDB_select_delete(KVCFG_CDB cdb);

// The object database of tags.
int kvCfgObj_get_cdb(KVCFG_SESS sess, KVCFG_CDB* out);
int kvCfgTag_create(KVCFG_TAG* out);
int kvCfgTag_destroy(KVCFG_TAG* tag);
int kvCfgObj_select_begin(KVCFG_CDB obj);  // 0, or KVCFG_E_NOTAGS with the selection begun
int kvCfgObj_select_name(KVCFG_CDB obj, const char* name, KVCFG_TAG tag);  // 0 = found
int kvCfgObj_select_first(KVCFG_CDB obj, KVCFG_TAG tag);
int kvCfgObj_select_next(KVCFG_CDB obj, KVCFG_TAG tag);
int kvCfgObj_select_end(KVCFG_CDB obj);
int kvCfgTag_get_attrval(KVCFG_TAG tag, int attr, char* buf, int size);
const char* kvCfgTag_get_attrvalp(KVCFG_TAG tag, int attr);  // "" for a bad handle
int kvCfgTag_set_attrval(KVCFG_TAG tag, int attr, const char* value);
int kvCfgObj_select_update(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err);
int kvCfgObj_add(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err);
int kvCfgObj_select_delete(KVCFG_CDB obj);

// Drops an in-memory store ("mem:NAME"); sessions still open on it keep it until they close.
int kvCfgMem_drop(const char* name);

#ifdef __cplusplus
}
#endif
