// spccnvt.h: taking over the history of an external SPC database. The map file names the
// locations to convert (sample table, subgroup table, location name); the external database's
// counters under "SPCSERIALID" give each location's subgroups and their last ids.
//
// Results: a count or 0 success, -1 failure; a failure has been reported and leaves its text in
// the SPC message buffer.
#pragma once
#include <cstdint>

#include "kvdbs.h"
#include "spchist.h"
#include "spctask.h"

// The table reference of the external database's counters.
constexpr const char* CNVT_SID_TBL = "SPCSERIALID";
constexpr int CNVT_WORD = 16;      // a word of the map file
constexpr int CNVT_SUBNAME = 42;   // a subgroup name (column NAME of the external tables)

struct RQT5_CALC;

// One subgroup of a location (zero-filled).
struct RQT5_SUB {
  char name[CNVT_SUBNAME + 1];
  int16_t id;                 // SUB_MST
  int32_t last_smp;           // the sample table's counter
  int32_t last_sub;           // the subgroup table's counter
  int32_t last_mvg;           // the moving calculations' counter
  RQT5_CALC* calcs;
  int32_t skipped;            // subgroup rows that cannot be converted
  int32_t first_skipped;      // the id of the first of them
  RQT5_SUB* next;
};

// One location of the map file (zero-filled).
struct RQT5_LOC {
  char smp_table[CNVT_WORD + 1];
  char sub_table[CNVT_WORD + 1];
  BTBL* smp;                  // only while the location's samples are converted
  BTBL* sub;                  // only while its subgroups are converted
  char name[CNVT_WORD + 1];
  int16_t id;                 // LOC_MST
  RQT5_SUB* subs;             // newest first
  int16_t skipped;            // one of its tables could not be opened: nothing of it converted
  RQT5_LOC* next;
};

// Reads the map file (a path in the base library's syntax) into a new list, newest entry first:
// the number of entries, or -1 (12052 the file cannot be opened, 12053 an invalid line: the list
// is then empty).
int cnvt_read_map(const char* file, RQT5_LOC** locs);
// The listing callback of the external counters; user is a CNVT_SIDS.
struct CNVT_SIDS {
  RQT5_LOC* locs;
  int failed;                 // set when a record could not be allocated
};
int cnvt_sid_row(const DBS_SID* sid, void* user);
// Lists the source's counters into the locations' subgroups: the number of counters, or -1.
int cnvt_read_sids(DBS_SESSION* source, RQT5_LOC* locs);
// Frees the locations with their subgroups (and bindings); the list becomes empty.
void cnvt_free_locations(RQT5_LOC** locs);

// One characteristic name of the source and the name it gets in CHAR_MST (zero-filled).
constexpr int CNVT_CHARNAME = 21;
struct RQT5_CHAR {
  char ext_name[CNVT_CHARNAME + 1];
  char name[CNVT_CHARNAME + 1];
  int16_t id;
  RQT5_CHAR* next;
};
// The CHAR_MST id of an external characteristic name (blanks around it do not count), added under
// a name that fits the master table: a longer name is cut, and when that collides with an earlier
// cut name its last five characters become a number. -1 on failure.
int16_t cnvt_char_id(DBS_SESSION* s, DBS_DBMT* h, RQT5_CHAR** list, const char* ext_name);
void cnvt_free_chars(RQT5_CHAR** list);

// The nine run rules of the external database: their names and their bits in the alarm words of
// the external subgroup rows, in the order of their RULE_MST ids after a conversion.
constexpr int CNVT_NRULES = 9;
struct CNVT_RULE {
  const char* name;
  int32_t bit;
};
extern const CNVT_RULE cnvt_ext_rules[CNVT_NRULES];
// The three aux fields the conversion fills ("AUX1" to "AUX3", text of 18), linked in order.
void cnvt_aux_defs(AUX_DEF defs[3]);

// Makes one aux table (DIMN_AUX or CHAR_AUX) hold the conversion's aux fields: a table that lacks
// one of them, or has it of another type or length, is removed with its rows and created anew.
// *binding is the GTBL's binding of the table (it may be replaced). 0 / -1.
int cnvt_prepare_aux(DBS_SESSION* s, BTBL** binding, const char* name);
// The LOC_MST ids of the locations and the SUB_MST ids of their subgroups. 0 / -1.
int cnvt_master_ids(GTBL* g, RQT5_LOC* locs);
// The RULE_MST ids of the external rules in table order. 0 / -1.
int cnvt_rule_ids(GTBL* g, int16_t ids[CNVT_NRULES]);
// The DIMN_MST id of the conversion's one dimension "DIMN", or -1.
int16_t cnvt_dimn_id(GTBL* g);

// The state of one conversion (zero-filled).
constexpr int16_t CNVT_CAPACITY = 200;
struct CNVT_CTX {
  TASK_REC* task;
  DBS_SESSION* source;
  GTBL* gtbl;                 // of the history session
  SMP5_REC* smp;              // CNVT_CAPACITY sample records
  SUB5_REC* sub;              // CNVT_CAPACITY subgroup records
  int16_t capacity;
  int16_t rows;               // rows in the buffer
  int16_t dimn_id;
  RQT5_CHAR* chars;
  int16_t rule_ids[CNVT_NRULES];
  unsigned char has_aux[CNVT_CAPACITY];   // per buffered sample: it has aux texts
};
// The fetch state handed to the fetch handler.
struct CNVT_FETCH {
  void* buffer;
  int16_t capacity;
  int16_t count;
  int32_t overflow;
};

// How the rows of one subgroup are read from an external table in batches of ids: from first up
// to last, a batch ending at last when that is below low + span, else at low + reach, the next one
// starting at high + step. A batch that brings more rows than the buffer holds is cut back to its
// last complete id. Each batch is shown (msg with low, high, subgroup name), converted, with the
// delete option deleted from the source over exactly the ids converted, and committed.
struct CNVT_BATCHES {
  BTBL* table;                // the location's binding of the external table
  int (*fetch)(DBS_SESSION*, BTBL*, QDEF*, SPC_FH, void*);
  int (*remove)(DBS_SESSION*, BTBL*, QDEF*);
  SPC_FH collect;
  void* buffer;               // the context's buffer of rec_size records
  size_t rec_size;
  size_t id_offset;           // of the record's int32 id
  int32_t first, last;
  int32_t span, reach, step;
  int32_t msg;
  int (*convert)(RQT5_LOC*, RQT5_SUB*, CNVT_CTX*);
};
// 0, or -1 (reported into the message buffer) when a batch failed.
int cnvt_batches(const CNVT_BATCHES* b, RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del);
// One pass over the subgroups of a location through its sample table (subgroups 0) or its
// subgroup table (1), bound and opened on the source (created empty when missing) for the pass:
// each subgroup handed to `each` until one fails. 0, -1, or -2 when the table cannot be opened
// (status 2): the location is skipped.
typedef int (*CNVT_EACH)(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del);
int cnvt_table_pass(RQT5_LOC* l, CNVT_CTX* c, int16_t del, int subgroups, CNVT_EACH each);

// The characteristic id of an external ATTR in the conversion's CHAR_MST names (cnvt_char_id).
int16_t cnvt_attr_id(CNVT_CTX* c, const char* attr);

// Samples of one location into transactions: 0, -1, -2 when its sample table cannot be opened.
int cnvt_samples(RQT5_LOC* l, CNVT_CTX* c, int16_t del);
int cnvt_subgroup_samples(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del);
int smp5_collect(void* rec, void* fetch);
int cnvt_sample_aux(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c);
int cnvt_sample_rows(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c);
// The seconds since 1970 of an external time text "YYYYMMDDhhmmss" in local time, each on its own
// (daylight saving as the local rules have it for that time); 0 for a text that is not one.
int32_t cnvt_rdate(const char* rdate);
// After an overflow: the largest i below count - 1 whose record's id differs from that of record
// i + 1 (records of size bytes with their int32 id at id_offset), or -1 when all share one id.
int cnvt_cut_index(const void* recs, size_t size, size_t id_offset, int count);

// ---- subgroups into calculation history ----
enum { CNVT_KIND_NONE = 0, CNVT_KIND_CHAR = 1, CNVT_KIND_DIMN = 2 };
struct CNVT_TYPE {
  int16_t calc_type;          // -1: the external type has no calculation
  int32_t kind;
};
constexpr int CNVT_NTYPES = 14;
extern const CNVT_TYPE cnvt_ext_types[CNVT_NTYPES];
// The calculation type and data kind of an external CALTYPE: 0, or -1 when the row cannot be
// converted (a CALTYPE outside the table, or one without a calculation).
int cnvt_ext_type(int32_t caltype, int16_t* calc_type, int32_t* kind);
// The subgroup size END_ID - BEGIN_ID + 1 of an external subgroup row, or -1 when it is not 1 to
// 32767.
int16_t cnvt_row_size(int32_t begin_id, int32_t end_id);
// The fetch handler of the subgroup rows, as smp5_collect.
int sub5_collect(void* rec, void* fetch);
// The limits of an external subgroup row as a calculation history record of its calculation type
// (instance, history and rule history numbers left 0 for the caller).
void cnvt_mehi_fill(const SUB5_REC* row, int16_t calc_type, MEHI_REC* rec);
void cnvt_inhi_fill(const SUB5_REC* row, INHI_REC* rec);
// The note of an external subgroup row: the three aux texts side by side (empty when all are
// blank) and the trimmed cause code. 1 when there is a note to write, else 0.
int cnvt_note_text(const SUB5_REC* row, char note[57], char cause[12]);

// One calculation of a subgroup while its rows are converted (zero-filled, newest first).
struct RQT5_CALC {
  int32_t kind;               // CNVT_KIND_DIMN or CNVT_KIND_CHAR
  int16_t calc_type;
  int16_t dorc_id;
  int32_t inst;               // CALC_INST of its instance
  int32_t run;                // CALC_TRAN of the current run, 0 before the first row
  int32_t first_tran;         // of the current run
  int32_t last_tran;
  int32_t hist;               // CALC_HIST of the last history row written
  MEHI_REC last_mehi;
  INHI_REC last_inhi;
  int16_t size;               // of the current run
  int32_t rule_hist;          // RULE_HIST of the last rule rows written
  int16_t rules[CNVT_NRULES]; // RULE_MST ids in priority order
  int32_t nrules;
  RQT5_CALC* next;
};

// Subgroups of one location into calculation history: 0, -1, -2 when its subgroup table cannot
// be opened. Each subgroup converted gets its SUBG_STAT row.
int cnvt_subgroups(RQT5_LOC* l, CNVT_CTX* c, int16_t del);
int cnvt_subgroup_history(RQT5_SUB* sub, RQT5_LOC* l, CNVT_CTX* c, int16_t del);
// The buffered subgroup rows: a row whose type has no calculation or whose size is not 1 to 32767
// is skipped and counted in the subgroup. 0 / -1.
int cnvt_subgroup_rows(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c);
// The subgroup's calculation of that type and DORC id, its instance found or added (and marked
// active): null on failure.
RQT5_CALC* cnvt_calc(RQT5_SUB* sub, GTBL* g, int16_t loc_id, int16_t calc_type, int32_t kind, int16_t dorc_id);
// What one row adds to its calculation: monitor and rule rows of its alarm bits, a history row
// when its limits changed, its note. 0 / -1.
int cnvt_rules(CNVT_CTX* c, RQT5_CALC* calc, const SUB5_REC* row);
int cnvt_meas_hist(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row);
int cnvt_insp_hist(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row);
int cnvt_note(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row);
// After the last batch: the open run of every calculation and the counters of its run, history
// and rule tables; with the delete option the subgroup's external counters. 0 / -1.
int cnvt_finish_calcs(GTBL* g, DBS_SESSION* source, RQT5_SUB* sub, int16_t del, const char* sub_table);
void cnvt_free_calcs(RQT5_SUB* sub);

// ---- the whole conversion ----
// One location: its samples, then its subgroups. 0, -1, -2 (skipped: a table cannot be opened).
int cnvt_location(RQT5_LOC* l, CNVT_CTX* c, int16_t del);
// The source's cause table SPCCAUSE into CAUSE_CODE (nothing when the source has none); with the
// delete option SPCCAUSE is dropped after. 0 / -1.
int cnvt_causes(GTBL* g, DBS_SESSION* source, int16_t del);
// Empties the history of the GTBL's session and fills it from the source, as the map file says.
// Progress and failures go to the task's status. 0 done or nothing to convert, -1 failed, -2 the
// location converted last was skipped.
int cnvt_spcvdb(TASK_REC* t, GTBL* g, DBS_SESSION* source, const char* map, int16_t del);
