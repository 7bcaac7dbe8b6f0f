// spccfg.h: the configuration source of the SPC task's loaders. Every loader (applications,
// plans, charts and graph info, run rules and causes, aux definitions, factors, conversion
// triggers) reads its CT file through these operations, which sit on the access layer (spcct.h)
// and add the reports the loaders rely on; the registry of SPC table ids and names; and the
// definition holders into which one application, plan or chart is read with all its tables
// before the loader turns it into live objects.
//
// The first argument of every operation is the configuration source: 0 the CT files, the only
// one there is. Source 1 (a configuration database) is refused with message 3160.
#pragma once

#include <cstdint>

#include "spcct.h"
#include "spcdefs.h"

enum { CFG_SRC_CT = 0, CFG_SRC_DB = 1 };

// One application definition with its panels (spcapp).
struct APP_PANELS {
  SPCCT_APPDEF hdr;        // table 100 header
  SPCCT_ACCSAMP* samp;     // table 100 record (acceptance sampling), or null
  SPCCT_COLL_NODE* coll;   // 102
  SPCCT_AUX_NODE* aux;     // 103
  SPCCT_CALC_NODE* calc;   // 104
  SPCCT_MNTR_NODE* mntr;   // 105
};

// One plan (spcplan).
struct PLAN_REC {
  SPCCT_PLANDEF hdr;         // table 200 header
  SPCCT_ITEM_NODE* items;    // 200
  SPCCT_PCALC_NODE* calcs;   // 202
  SPCCT_PRULE_NODE* rules;   // 203
};

// One chart definition (spcgraph, and its spcginfo record).
struct CHART_DEF {
  SPCCT_CHARTDEF hdr;        // table 600 header
  SPCCT_CCTL_NODE* cctl;     // 600
  SPCCT_CURS_NODE* curs;     // 602
  SPCCT_DATA_NODE* data;     // 603
  SPCCT_CAUX_NODE* caux;     // 604
  SPCCT_BARCTL* bar;         // 605
  SPCCT_CINFO_NODE* cinfo;   // 606
  SPCCT_CCALCCTL* ccalc;     // 607
  SPCCT_STYLE_NODE* style;   // 608
  SPCCT_GINFO* ginfo;        // 650: the spcginfo header, read in by the chart loader
};

// A run-rule definition: the spcudrr header as read (hdr.count the violations needed, hdr.window
// the points inspected), and the rule's id in RULE_MST once a stored rule resolved it.
struct RULE_DEF {
  SPCCT_RULEDEF hdr;
  int16_t db_id;
  uint8_t spare[2];
  RULE_DEF* next;
  RULE_DEF* prev;
};

// A control-chart factor: its name and its values by subgroup size (FACT_SIZE, spcct.h).
struct FACT_REC {
  char name[22];
  FACT_SIZE* sizes;
  FACT_REC* next;
  FACT_REC* prev;
};

constexpr int CFG_AUXHDR_SIZE = 40;    // the aux header buffer
constexpr int CFG_SECHDR_SIZE = 20;    // the header of every secondary table of spcapp and spcplan

// The name of an SPC table id ("spcadefs" ...), "Unknown" for any other; one static buffer.
const char* spc_ct_table_name(int id);

int cfg_open(int src, KVCM_FILE* h, const char* file, TASK_REC* t);
int cfg_close(int src, KVCM_FILE* h, TASK_REC* t);
int cfg_select_hdr(int src, KVCM_FILE* h, int pos);
int cfg_find_nth_hdr(int src, KVCM_FILE* h, int id, int n);
int cfg_find_hdr(int src, KVCM_FILE* h, int id, const char* name);
int cfg_find_chart_hdr(int src, KVCM_FILE* h, int id, const char* chart, const char* display);
int cfg_find_ginfo_hdr(int src, KVCM_FILE* h, int id, const char* chart, const char* display);
int cfg_find_cause_hdr(int src, KVCM_FILE* h, int id, const char* code, const char* cls);
int cfg_read_hdr(int src, KVCM_FILE* h, void* buf, int size);
int cfg_read_named_hdr(int src, KVCM_FILE* h, int id, const char* name, void* buf, int size);
int cfg_get_hdr(int src, KVCM_FILE* h, int id, const char* name);
int cfg_read_recs(int src, KVCM_FILE* h, int id, void* head);
int cfg_get_nrecs(int src, KVCM_FILE* h);
// The header of the pos-th application table: 0, -1 null buffer, -2 no such table, -5 its size
// differs, 5 read failure. For -2 and -5 the reason is left in the message buffer.
int cfg_read_app_hdr(void* buf, KVCM_FILE* h, int pos);
const char* cfg_entry_name(int src, KVCM_FILE* h);

// Holders: 0, or -1 (out null, no memory); the free functions release every record held.
int cfg_new_appdef(APP_PANELS** out);
int cfg_free_appdef(APP_PANELS* a);
int cfg_new_plan(PLAN_REC** out);
int cfg_free_plan(PLAN_REC* p);
int cfg_new_chartdef(CHART_DEF** out);
int cfg_free_chartdef(CHART_DEF* c);
char* cfg_new_auxhdr();
void cfg_free_auxhdr(char* buf);
// A zeroed record appended to the list (*out: it): 0, or -1.
int cfg_new_ruledef(RULE_DEF** list, RULE_DEF** out);
int cfg_free_ruledef(RULE_DEF** list, RULE_DEF* r);
int cfg_new_factor(FACT_REC** list, FACT_REC** out);
int cfg_new_factsize(FACT_SIZE** list, FACT_SIZE** out);
// Detaches the factor from its list and frees it with its sizes.
int cfg_free_factor(FACT_REC** list, FACT_REC* f);
