// spchist.h: the SPC history tables: table bindings over the database client library, query
// definitions and the thread queries, the subgroup status and aux tables, serial ids and the
// master-table manager that opens all of them per database session.
//
// Results: 0 success, -1 failure (or a pointer / null); a failure leaves its text in the SPC
// message buffer (spc_msg_buffer) and the caller decides whether to report it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kvdbs.h"
#include "spcdefs.h"

// ---- row handlers ----
// REC2DA (row buffer, row, record) -> 0, -1 for a null argument.
typedef int (*REC2DA)(HS_DA* da, int row, void* rec);
// DA2REC (record, row buffer, row) -> 0, 1 for a null argument.
typedef int (*DA2REC)(void* rec, HS_DA* da, int row);
// Fetch handler (record, caller's data) -> 0 go on, 1 stop, -1 stop with failure.
typedef int (*SPC_FH)(void* rec, void* udata);

// ---- table binding ----
struct BTBL {
  char* name;               // stored right after the record
  uint16_t rows;            // rows per fetch buffer
  DBS_TBLDEF* def;          // not owned, except for the aux bindings
  HS_DA* hsdata;            // the row buffer (one column per field), owned
};

BTBL* btbl_new(const char* name, DBS_TBLDEF* def, int16_t rows);
void btbl_free(BTBL* b);
int btbl_open(DBS_SESSION* s, BTBL* b);
int btbl_close_cursors(DBS_SESSION* s, BTBL* b);
int btbl_write(DBS_SESSION* s, BTBL* b, int32_t mode, void* udata, REC2DA fn);
// n records of `size` bytes each from recs, in one execute per row buffer's worth of them: 0, or -1
// when a record could not be converted (it and the ones after it not sent) or a row failed.
int btbl_write_rows(DBS_SESSION* s, BTBL* b, int32_t mode, void* recs, size_t size, int n, REC2DA fn);
int btbl_register(DBS_SESSION* s, BTBL* b);
int btbl_fetch_row(DBS_SESSION* s, BTBL* b, void* rec, DA2REC fn);
int btbl_unregister(DBS_SESSION* s, BTBL* b);
int btbl_delete_all(DBS_SESSION* s, BTBL* b);
const char* btbl_sid_key(BTBL* b, int32_t id);
int32_t btbl_next_sid(DBS_SESSION* s, BTBL* b, int32_t id);
int32_t btbl_read_sid(DBS_SESSION* s, BTBL* b, int32_t id);

// ---- query definitions ----
enum { QDEF_COMMIT = 1, QDEF_KEEP = 2, QDEF_DESC = 4 };

struct QDEF {
  int16_t spc_id;
  int16_t loc_id;
  int16_t sub_id;
  int16_t calc_id;
  int16_t dorc_id;
  int16_t seq;
  int16_t status;
  int32_t inst_id;
  int16_t range_fid;
  double low;
  double high;
  int16_t thread_fid;
  double thread_val;
  const char* key_text;
  int16_t max_rows;
  uint16_t flags;
};

QDEF* qdef_new();
QDEF* qdef_set(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int16_t seq, int16_t range_fid, double low,
               double high);
QDEF* qdef_set_inst_range(QDEF* q, int32_t inst, int32_t low, int32_t high);
QDEF* qdef_set_ids(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id);
QDEF* qdef_set_loc(QDEF* q, int16_t loc_id, int16_t sub_id, int16_t status);
QDEF* qdef_set_ids_range(QDEF* q, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int16_t seq, int32_t low,
                         int32_t high);
QDEF* qdef_set_thread(QDEF* q, int16_t thread_fid, int16_t range_fid, double value, double low, double high);
QDEF* qdef_set_text_range(QDEF* q, const char* key, int32_t low, int32_t high);
QDEF* qdef_set_flags(QDEF* q, uint16_t flags);
void qdef_free(QDEF* q);

int thrd_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, DA2REC fn, void* rec, SPC_FH fh, void* udata);
int thrd_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int32_t thrd_fetch_last(DBS_SESSION* s, BTBL* b, int16_t thread_fid, int16_t range_fid, int32_t value, DA2REC fn,
                        void* rec);

// ---- the history tables ----
enum {
  HT_DIMN_TRAN, HT_CHAR_TRAN, HT_MEAS_TRAN, HT_INSP_TRAN, HT_MEAS_INST, HT_INSP_INST, HT_MEAS_MNTR, HT_INSP_MNTR,
  HT_MEAS_NOTE, HT_INSP_NOTE, HT_MEAS_HIST, HT_INSP_HIST, HT_MEAS_RULE, HT_INSP_RULE, HT_CAUSE_CODE, HT_SUBG_STAT,
  HT_COUNT
};
enum { MT_CHAR, MT_DIMN, MT_SUB, MT_LOC, MT_PLAN, MT_RULE, MT_CODE, MT_CLASS, MT_COUNT };

struct SPC_TABLE {
  const char* name;
  DBS_TBLDEF* def;
  int16_t rows;
};
extern const SPC_TABLE spc_hist_tables[HT_COUNT];
extern const SPC_TABLE spc_master_tables[MT_COUNT];
// Field number of OFFSET in MEAS_HIST and INSP_HIST.
constexpr int MEHI_OFFSET_FID = 10;
constexpr int INHI_OFFSET_FID = 7;

// ---- subgroup status ----
struct APST_REC {
  int16_t loc_id;
  int16_t sub_id;
  int32_t last_tran;
  int16_t status;
  int16_t sample_flg;
};

int apst_fetch(DBS_SESSION* s, BTBL* b, int16_t loc, int16_t sub, APST_REC* rec);
int apst_select(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int apst_update(DBS_SESSION* s, BTBL* b, APST_REC* rec, int32_t flags);
int apst_rec2da(HS_DA* da, int row, void* rec);
int apst_da2rec(void* rec, HS_DA* da, int row);
int apst_copy_rec(void* rec, void* udata);
void apst_dump(FILE* f, const APST_REC* rec);

// ---- aux tables ----
// A user-defined aux field (the task's list from spcudaux).
struct AUX_DEF {
  int16_t column;          // field number in the aux table, -1 none
  char name[17];
  char col_name[17];       // upper-cased in place by the aux table check
  int16_t length;          // text length
  int16_t type;            // field type code 1..5
  int16_t status;          // 0 valid, -1 .. -7 (see AUX_*)
  AUX_DEF* next;
};
enum {
  AUX_OK = 0,
  AUX_MISSING = -1,     // the existing table has no such field
  AUX_FIXED = -2,       // one of the five fixed field names
  AUX_DUP = -3,         // an earlier definition has the same name
  AUX_TYPE = -4,        // the existing field's type differs
  AUX_BADTYPE = -5,     // type code outside 1 to 5
  AUX_LENGTH = -6,      // a text field of another length
  AUX_BADNAME = -7,     // not a plain identifier: never reaches SQL
};
constexpr int AUX_NAME_MAX = 16;

BTBL* aux_open_table(DBS_SESSION* s, const char* name, AUX_DEF* defs, int16_t rows);
int aux_open_tran(DBS_TBLDEF* def, AUX_DEF* defs, int server_kind);
DBS_TBLDEF* aux_def_tables(const char* name, AUX_DEF* defs);
int autr_insert(DBS_SESSION* s, BTBL* b);
int autr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, DA2REC fn, void* rec);
int32_t autr_fetch_one(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int32_t tran,
                       int16_t seq, DA2REC fn, void* rec);
int autr_update(DBS_SESSION* s, BTBL* b, int32_t flags);
void aux_free_table(BTBL* b);

// ---- serial ids ----
constexpr const char* SPC_SID_TBL = "SPC_SID_TBL";
char* spc_sid_key(const char* name, int32_t n, const int32_t* ids, char* buf, int32_t size);
int32_t spc_sid_next(DBS_SESSION* s, const char* key);
int32_t spc_sid_read(DBS_SESSION* s, const char* key);

// ---- master-table manager ----
struct GTBL_COMMON {
  int32_t nmaster;
  DBS_DBMT** master;
  int32_t nhist;
  BTBL** hist;
};
struct GTBL {
  DBS_SESSION* session;
  int16_t opens;
  GTBL_COMMON* common;
  BTBL* dimn_aux;
  BTBL* char_aux;
  GTBL* next;
};
struct GTBL_MGR {
  GTBL* first;
  GTBL_COMMON* common;
};

GTBL_MGR* gtbl_mgr_create();
void gtbl_mgr_free(GTBL_MGR* m);
GTBL* gtbl_mgr_open(GTBL_MGR* m, DBS_SESSION* s, AUX_DEF* defs);
int gtbl_close(GTBL_MGR* m, GTBL* g);
GTBL* gtbl_find(GTBL_MGR* m, DBS_SESSION* s);
int gtbl_clear(GTBL* g);
// The process-wide choice of the OFFSET column's name: 0 undecided, 1 OFFSEV, -1 OFFSET.
extern int spc_offset_state;
// The decision for one session's server (kind, level): 0, or -1 with 5445 / 5446.
int gtbl_offset_decide(GTBL_MGR* m, int kind, int level);

// ---- transaction tables (DIMN_TRAN, CHAR_TRAN) ----
// The rows of the two tables, also the bodies of the notifications of kinds 0 and 1.
#pragma pack(push, 1)
struct DITR_REC {
  int16_t spc_id;
  int16_t sub_id;
  int16_t dimn_id;
  int32_t tran;
  int16_t seq;
  int32_t time;
  int16_t qty;
  double val;
  int16_t flags;
};
struct CHTR_REC {
  int16_t spc_id;
  int16_t sub_id;
  int16_t char_id;
  int32_t tran;
  int16_t seq;
  int32_t time;
  int16_t qty;
  int16_t fail;
  int32_t def;
  int16_t flags;
};
#pragma pack(pop)
static_assert(sizeof(DITR_REC) == 28 && offsetof(DITR_REC, tran) == 6 && offsetof(DITR_REC, time) == 12 &&
              offsetof(DITR_REC, val) == 18 && offsetof(DITR_REC, flags) == 26);
static_assert(sizeof(CHTR_REC) == 26 && offsetof(CHTR_REC, tran) == 6 && offsetof(CHTR_REC, fail) == 18 &&
              offsetof(CHTR_REC, def) == 20 && offsetof(CHTR_REC, flags) == 24);
// Field numbers common to both tables.
enum { TRF_SPC, TRF_SUB, TRF_DORC, TRF_TRAN, TRF_SEQ, TRF_TIME, TRF_QTY };

int chtr_fetch_by_fid(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int ditr_fetch_by_fid(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int chtr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int32_t upd_fid, double value);
int ditr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int32_t upd_fid, double value);
int chtr_fetch_row(void* ctx, HS_DA* da, int row);
int ditr_fetch_row(void* ctx, HS_DA* da, int row);
int chtr_rec2da(HS_DA* da, int row, void* rec);
int ditr_rec2da(HS_DA* da, int row, void* rec);
int chtr_da2rec(void* rec, HS_DA* da, int row);
int ditr_da2rec(void* rec, HS_DA* da, int row);
const char* chtr_sid_key(BTBL* b, int16_t a, int16_t c);
const char* ditr_sid_key(BTBL* b, int16_t a, int16_t c);
int32_t chtr_read_sid(DBS_SESSION* s, BTBL* b, int16_t a, int16_t c);
int32_t ditr_read_sid(DBS_SESSION* s, BTBL* b, int16_t a, int16_t c);
void chtr_dump(FILE* f, const CHTR_REC* rec);
void ditr_dump(FILE* f, const DITR_REC* rec);

// ---- note tables (MEAS_NOTE, INSP_NOTE) ----
struct ANTR_REC {
  int32_t inst;
  int32_t tran;
  int16_t code_id;
  int16_t class_id;
  int16_t assignable;
  char note[57];      // at most 56 characters; the last one is always NUL
};
typedef SPC_FH ANTR_FH;
enum { ANTR_COMMIT = 1, ANTR_KEEP = 2 };

int antr_insert(DBS_SESSION* s, BTBL* b, ANTR_REC* rec);
int antr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, ANTR_FH fh, void* udata);
int antr_update(DBS_SESSION* s, BTBL* b, ANTR_REC* rec, int32_t flags);
int antr_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int antr_rec2da(HS_DA* da, int row, void* rec);
int antr_da2rec(void* rec, HS_DA* da, int row);

// ---- calculation history (MEAS_HIST, INSP_HIST), runs (MEAS_TRAN, INSP_TRAN), instances ----
// The rows of the tables, also the bodies of their notifications to the graph tasks.
#pragma pack(push, 1)
struct MEHI_REC {
  int32_t inst;
  int32_t hist;
  int16_t plan_id;
  int32_t rule_hist;
  double lsl;
  double usl;
  double nominal;
  double lcl;
  double ucl;
  double center;
  double offset;
  double scale;
  double constant;
  int32_t flags;
};
struct INHI_REC {
  int32_t inst;
  int32_t hist;
  int16_t plan_id;
  int32_t rule_hist;
  double lcl;
  double ucl;
  double center;
  double offset;
  double scale;
  double constant;
  int32_t flags;
};
struct CATR_REC {
  int32_t inst;
  int32_t tran;
  int32_t first_tran;
  int32_t last_tran;
  int32_t hist;
  int16_t size;
};
struct CAIN_REC {
  int32_t inst;
  int16_t spc_id;
  int16_t sub_id;
  int16_t calc_id;
  int16_t dorc_id;
  int32_t last_clc;
  int16_t stat;
};
#pragma pack(pop)
static_assert(sizeof(MEHI_REC) == 90 && offsetof(MEHI_REC, rule_hist) == 10 && offsetof(MEHI_REC, lsl) == 14 &&
              offsetof(MEHI_REC, center) == 54 && offsetof(MEHI_REC, constant) == 78 && offsetof(MEHI_REC, flags) == 86);
static_assert(sizeof(INHI_REC) == 66 && offsetof(INHI_REC, lcl) == 14 && offsetof(INHI_REC, constant) == 54 &&
              offsetof(INHI_REC, flags) == 62);
static_assert(sizeof(CATR_REC) == 22 && offsetof(CATR_REC, hist) == 16 && offsetof(CATR_REC, size) == 20);
static_assert(sizeof(CAIN_REC) == 18 && offsetof(CAIN_REC, dorc_id) == 10 && offsetof(CAIN_REC, last_clc) == 12 &&
              offsetof(CAIN_REC, stat) == 16);
// Presence bits of the limits in FLAGS (a limit whose bit is clear is stored as NULL).
enum { CALC_HAS_CENTER = 0x01, CALC_HAS_LCL = 0x02, CALC_HAS_UCL = 0x04, CALC_HAS_LSL = 0x08, CALC_HAS_USL = 0x10,
       CALC_HAS_NOMINAL = 0x20 };
enum { CATR_INST, CATR_TRAN, CATR_FIRST, CATR_LAST, CATR_HIST, CATR_SIZE };
enum { CAIN_INST, CAIN_SPC, CAIN_SUB, CAIN_CALC, CAIN_DORC, CAIN_LAST_CLC, CAIN_STAT };
typedef SPC_FH MEHI_FH;
typedef SPC_FH INHI_FH;

int32_t mehi_insert(DBS_SESSION* s, BTBL* b, MEHI_REC* rec);
int32_t inhi_insert(DBS_SESSION* s, BTBL* b, INHI_REC* rec);
int mehi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, MEHI_FH fh, void* udata);
int inhi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, INHI_FH fh, void* udata);
int mehi_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int inhi_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int mehi_rec2da(HS_DA* da, int row, void* rec);
int inhi_rec2da(HS_DA* da, int row, void* rec);
int mehi_da2rec(void* rec, HS_DA* da, int row);
int inhi_da2rec(void* rec, HS_DA* da, int row);

int catr_update(DBS_SESSION* s, BTBL* b, QDEF* q, int16_t upd_fid, double value);
int catr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, int16_t begin_fid, int16_t end_fid, SPC_FH fh, void* udata);
int catr_rec2da(HS_DA* da, int row, void* rec);
int catr_da2rec(void* rec, HS_DA* da, int row);
void catr_dump(FILE* f, const CATR_REC* rec);

int32_t cain_add(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id);
int32_t cain_find(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t calc_id, int16_t dorc_id,
                  CAIN_REC* rec);
int cain_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int cain_update(DBS_SESSION* s, BTBL* b, int32_t inst, int16_t upd_fid, int32_t value);
const char* cain_sid_key(BTBL* b);
int cain_rec2da(HS_DA* da, int row, void* rec);
int cain_da2rec(void* rec, HS_DA* da, int row);
int cain_copy_rec(void* rec, void* udata);
void cain_dump(FILE* f, const CAIN_REC* rec);

// ---- rule history (MEAS_RULE, INSP_RULE) and monitor results (MEAS_MNTR, INSP_MNTR) ----
// The rows, also the bodies of the notifications of kinds 12/13 and 6/7. A mask word is 32
// violation bits; the int column holds the signed value with the same bits.
#pragma pack(push, 1)
struct RUHI_REC {
  int32_t inst;
  int32_t rule_hist;
  int16_t rule_id;
  int16_t prio;
  int16_t filt;
};
struct MOTR_REC {
  int32_t inst;
  int32_t tran;
  int16_t mask_num;
  uint32_t vio_mask;
};
#pragma pack(pop)
static_assert(sizeof(RUHI_REC) == 14 && offsetof(RUHI_REC, rule_id) == 8 && offsetof(RUHI_REC, filt) == 12);
static_assert(sizeof(MOTR_REC) == 14 && offsetof(MOTR_REC, mask_num) == 8 && offsetof(MOTR_REC, vio_mask) == 10);
typedef SPC_FH RUHI_FH;
typedef SPC_FH MOTR_FH;

int ruhi_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, RUHI_FH fh, void* udata);
int ruhi_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int ruhi_rec2da(HS_DA* da, int row, void* rec);
int ruhi_da2rec(void* rec, HS_DA* da, int row);
int motr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, MOTR_FH fh, void* udata);
int motr_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int motr_rec2da(HS_DA* da, int row, void* rec);
int motr_da2rec(void* rec, HS_DA* da, int row);
void motr_dump(FILE* f, const MOTR_REC* rec);
// The column value of a mask word and back.
int32_t motr_mask_column(uint32_t mask);
uint32_t motr_mask_value(double column);

// ---- external tables: samples (SMP5) and subgroups (SUB5) of an external SPC database, one of
// each per location under names the caller gives, and the cause codes (CAUSE_CODE) ----
struct SMP5_REC {
  char rdate[21];
  char name[43];
  double val;
  char aux1[19];
  char aux2[19];
  char aux3[19];
  char modflg[3];
  char vldflg[3];
  int16_t inspnum;
  int16_t attrcnt;
  char attr[22];
  int32_t id;
  char username[17];
};
struct SUB5_REC {
  char rdate[21];
  char name[43];
  int16_t caltype;
  char modflg[3];
  char vldflg[3];
  char aux1[19];
  char aux2[19];
  char aux3[19];
  double calval;
  int32_t id;
  double ucl, lcl, usp, lsp, ucntr, lcntr, offset, norm, lamda;
  int32_t alarm;
  char cause[12];
  char attr[22];
  int32_t begin_id;
  int32_t end_id;
  int16_t subsize;
  char username[17];
  unsigned char line[4];   // raw bytes, no terminator
  int32_t rulevio;
};
struct EXCA_REC {
  char class_name[17];
  char code_name[17];
  char code_desc[61];
  int16_t assignable;
};
// The layouts of the external tables, for bindings under the caller's table names.
extern DBS_TBLDEF spc_smp5_def;
extern DBS_TBLDEF spc_sub5_def;

int smp5_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int sub5_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* udata);
int smp5_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int sub5_delete(DBS_SESSION* s, BTBL* b, QDEF* q);
int smp5_da2rec(void* rec, HS_DA* da, int row);
int sub5_da2rec(void* rec, HS_DA* da, int row);
int exca_da2rec(void* rec, HS_DA* da, int row);
int exca_find(DBS_SESSION* s, BTBL* b, const char* class_name, const char* code_name, EXCA_REC* rec);
