// spcctrec.h: the byte layouts of the header blocks and records of the SPC task's nine CT files
// (spcapp, spcplan, spcgraph, spcginfo, spcudaux, spcudcc, spcudrr, spcfact, spcdbmgr). They are a
// file format written by the configuration generator: every offset and width below is fixed, and
// each is checked at compile time. Numbers are little-endian; a tag is a kernel tag reference (low
// half 0xFFFF: none). A text field need not hold a terminator: read it with spc_ct_text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the CT layouts are read as they lie in memory");

#pragma pack(push, 1)

// ---- spcapp (domain directory) ----
// Table 100 header: the application definition.
struct SPCCT_APPDEF {
  uint32_t loc_tag, plan_tag, subg_tag, db_mbx, msg_tag, disable_tag, state_tag, asmon_tag, exclude_tag,
      accept_tag, qty_tag, cstat_tag, ctrig_tag;
  int32_t def_qty;
  char def_loc[17];
  char def_plan[17];
  char def_subg[43];
  char name[17];
  char session[18];
};
// Table 100 record: the acceptance sampling panel.
struct SPCCT_ACCSAMP {
  uint32_t qty_tag, fails_tag, close_tag, result_tag, mode_tag, criteria_tag, size_tag, lot_tag;
};
// The 20-byte header of the secondary tables of spcapp and spcplan (and of the tables of other
// ids in spcudaux, spcudrr and spcfact): the owning definition's name.
struct SPCCT_NAMEHDR {
  char name[20];
};
// Table 102 record: collect control panel.
struct SPCCT_COLLCTL {
  uint32_t name_tag, kind_tag, value_tag, fails_tag, defects_tag;
  int16_t def_kind;
  char def_name[17];
  char panel[17];
};
// Table 103 record: aux control panel.
struct SPCCT_AUXCTL {
  uint32_t name_tag, value_tag;
  char def_name[17];
  char def_value[17];
  char panel[17];
  uint8_t spare[1];
};
// Table 104 record: calc control panel.
struct SPCCT_CALCCTL {
  uint32_t type_tag, dorc_tag, scroll_tag, count_tag, calc_tag, stat_tag, limits_tag, computed_tag, lcl_tag,
      ucl_tag, centre_tag, viol_tag, lsl_tag, usl_tag, nominal_tag, size_tag, offset_tag, scale_tag, cnst_tag,
      points_tag;
  int16_t def_type;
  char def_dorc[17];
  char panel[17];
};
// Table 105 record: monitor control panel.
struct SPCCT_MNTRCTL {
  uint32_t name_tag, seq_tag, filter_tag, enable_tag, viol_tag, scroll_tag;
  char def_name[17];
  char panel[17];
  uint8_t spare[2];
};

// ---- spcplan (Kvapp directory) ----
// Table 200 header: the plan definition.
struct SPCCT_PLANDEF {
  int32_t criteria, samp_size, lot_size;
  int16_t asmon, samp_mode, fixed_set, exclude;
  char name[20];
};
// Table 200 record: one dimension or characteristic of the plan.
struct SPCCT_PLANITEM {
  int32_t size;
  int16_t kind;
  char name[17];
  char lsl[17];
  char usl[17];
  char nominal[17];
};
// Table 202 record: one calculation of the plan.
struct SPCCT_PLANCALC {
  double offset, scale, cnst;
  int32_t points;
  int16_t type;
  char size[17];
  char lcl[17];
  char ucl[17];
  char centre[17];
  char lsl[17];
  char usl[17];
  char nominal[17];
  char dorc[17];
  uint8_t spare[2];
};
// Table 203 record: one run rule of a plan calculation.
struct SPCCT_PLANRULE {
  int16_t type, seq, filter;
  char rule[17];
  char dorc[17];
};

// ---- spcgraph (domain directory) ----
// Table 600 header: the chart definition.
struct SPCCT_CHARTDEF {
  uint32_t adhoc_tag, db_mbx, type_tag, dorc_tag, scroll_tag, subg_tag, plan_tag, loc_tag, msg_tag, numsubg_tag,
      tstart_tag, tend_tag, sstart_tag, send_tag;
  int16_t def_adhoc, def_type;
  char session[17];
  char display[17];
  char chart[17];
  char def_dorc[17];
  char def_subg[43];
  char def_plan[17];
  char def_loc[17];
  uint8_t spare[35];
};
// The 36-byte header of the tables 602 to 608: chart name and display name.
struct SPCCT_CHARTHDR {
  char chart[17];
  char display[17];
  uint8_t spare[2];
};
// Table 600 record: control chart panel.
struct SPCCT_CHARTCTL {
  uint32_t edit_tag, stored_tag, ylow_tag, yhigh_tag, ymargin_tag;
  char def_ylow[17];
  char def_yhigh[17];
  char display[17];
  uint8_t spare[1];
};
// Table 602 record: chart cursor control panel.
struct SPCCT_CURSCTL {
  uint32_t value_tag, count_tag, lsl_tag, usl_tag, nominal_tag, lcl_tag, ucl_tag, centre_tag, time_tag, page_tag,
      rule_tag, rscroll_tag, class_tag, cause_tag, comment_tag;
  char def_class[17];
  char display[17];
  uint8_t spare[2];
};
// Table 603 record: raw data control panel.
struct SPCCT_DATACTL {
  uint32_t value_tag, name_tag, time_tag, qty_tag, tran_tag, auxpage_tag;
  char row[17];
  char display[17];
  uint8_t spare[2];
};
// Table 604 record: aux data control panel.
struct SPCCT_CAUXCTL {
  uint32_t name_tag, value_tag;
  char def_name[17];
  char row[17];
  char display[17];
  uint8_t spare[1];
};
// Table 605 record: bar chart control panel.
struct SPCCT_BARCTL {
  uint32_t freq_tag, flow_tag, flowtxt_tag, fhigh_tag, fhightxt_tag, hlow_tag, hlowtxt_tag, hhigh_tag, hhightxt_tag,
      margin_tag, barsize_tag, clear_tag;
  int16_t def_freq, def_barsize;
  char def_flow[17];
  char def_fhigh[17];
  char def_hlow[17];
  char def_hhigh[17];
  char label[52];
};
// Table 606 record: chart info panel.
struct SPCCT_CINFOCTL {
  uint32_t type_tag, out_tag;
  int16_t def_type;
  uint8_t spare[2];
};
// Table 607 record: ad hoc calc control panel.
struct SPCCT_CCALCCTL {
  uint32_t suspend_tag, size_tag, limits_tag, lcl_tag, ucl_tag, centre_tag, lsl_tag, usl_tag, nominal_tag,
      offset_tag, scale_tag, cnst_tag, rscroll_tag, rname_tag, renable_tag, rseq_tag, rfilter_tag;
};
// Table 608 record: chart style, one pen (the first field is the pen kind).
struct SPCCT_STYLE {
  uint16_t kind;
  uint16_t attr[3];
};

// ---- spcginfo (domain directory) ----
// Table 650 header: the graphics chart info.
struct SPCCT_GINFO {
  uint32_t unused, enda_tag, endb_tag, cursor_tag, freeze_tag, zoom_tag, coffset_tag;
  int16_t use;
  uint16_t orient;
  char display[17];
  char chart[17];
  uint8_t spare[2];
};
// The 37-byte header of the tables of other ids in spcginfo and spcudcc: two names.
struct SPCCT_NAME2HDR {
  char name[17];
  char name2[17];
  uint8_t spare[3];
};

// ---- spcudaux, spcudcc, spcudrr, spcfact (Kvapp directory), spcdbmgr (domain directory) ----
// Table 300 header: one aux field definition.
struct SPCCT_AUXDEF {
  int16_t len, type;
  char name[17];
  char column[17];
  uint8_t spare[2];
};
// Table 301 header: one aux table synchronisation trigger.
struct SPCCT_AUXSYNC {
  uint32_t db_mbx, trig_tag;
  char session[20];
};
// Table 400 header: one cause code.
struct SPCCT_CAUSE {
  int16_t number;
  char code[17];
  char cls[17];
  uint8_t spare[44];
};
// Table 500 header: one user run-rule definition.
struct SPCCT_RULEDEF {
  int32_t count, window;
  int16_t seq, type, zone;
  char name[17];
  char longname[33];
};
// Table 700: header the factor name, records one value by subgroup size.
struct SPCCT_FACTHDR {
  char name[20];
};
struct SPCCT_FACTSIZE {
  double value;
  int16_t size;
  uint8_t spare[6];
};
// Table 800 header: one conversion trigger of the external SPC database.
struct SPCCT_DBMGR {
  uint32_t src_mbx, hist_mbx, trig_tag;
  int16_t option;
  char src_session[17];
  char hist_session[17];
  char map[50];
};

#pragma pack(pop)

#define SPCCT_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "::" #f)
static_assert(sizeof(SPCCT_APPDEF) == 168);
SPCCT_AT(SPCCT_APPDEF, plan_tag, 4); SPCCT_AT(SPCCT_APPDEF, subg_tag, 8); SPCCT_AT(SPCCT_APPDEF, db_mbx, 12);
SPCCT_AT(SPCCT_APPDEF, msg_tag, 16); SPCCT_AT(SPCCT_APPDEF, disable_tag, 20); SPCCT_AT(SPCCT_APPDEF, state_tag, 24);
SPCCT_AT(SPCCT_APPDEF, asmon_tag, 28); SPCCT_AT(SPCCT_APPDEF, exclude_tag, 32); SPCCT_AT(SPCCT_APPDEF, accept_tag, 36);
SPCCT_AT(SPCCT_APPDEF, qty_tag, 40); SPCCT_AT(SPCCT_APPDEF, cstat_tag, 44); SPCCT_AT(SPCCT_APPDEF, ctrig_tag, 48);
SPCCT_AT(SPCCT_APPDEF, def_qty, 52); SPCCT_AT(SPCCT_APPDEF, def_loc, 56); SPCCT_AT(SPCCT_APPDEF, def_plan, 73);
SPCCT_AT(SPCCT_APPDEF, def_subg, 90); SPCCT_AT(SPCCT_APPDEF, name, 133); SPCCT_AT(SPCCT_APPDEF, session, 150);
static_assert(sizeof(SPCCT_ACCSAMP) == 32);
SPCCT_AT(SPCCT_ACCSAMP, mode_tag, 16); SPCCT_AT(SPCCT_ACCSAMP, lot_tag, 28);
static_assert(sizeof(SPCCT_NAMEHDR) == 20);
static_assert(sizeof(SPCCT_COLLCTL) == 56);
SPCCT_AT(SPCCT_COLLCTL, defects_tag, 16); SPCCT_AT(SPCCT_COLLCTL, def_kind, 20); SPCCT_AT(SPCCT_COLLCTL, def_name, 22);
SPCCT_AT(SPCCT_COLLCTL, panel, 39);
static_assert(sizeof(SPCCT_AUXCTL) == 60);
SPCCT_AT(SPCCT_AUXCTL, def_name, 8); SPCCT_AT(SPCCT_AUXCTL, def_value, 25); SPCCT_AT(SPCCT_AUXCTL, panel, 42);
static_assert(sizeof(SPCCT_CALCCTL) == 116);
SPCCT_AT(SPCCT_CALCCTL, lcl_tag, 32); SPCCT_AT(SPCCT_CALCCTL, viol_tag, 44); SPCCT_AT(SPCCT_CALCCTL, size_tag, 60);
SPCCT_AT(SPCCT_CALCCTL, points_tag, 76); SPCCT_AT(SPCCT_CALCCTL, def_type, 80); SPCCT_AT(SPCCT_CALCCTL, def_dorc, 82);
SPCCT_AT(SPCCT_CALCCTL, panel, 99);
static_assert(sizeof(SPCCT_MNTRCTL) == 60);
SPCCT_AT(SPCCT_MNTRCTL, scroll_tag, 20); SPCCT_AT(SPCCT_MNTRCTL, def_name, 24); SPCCT_AT(SPCCT_MNTRCTL, panel, 41);
static_assert(sizeof(SPCCT_PLANDEF) == 40);
SPCCT_AT(SPCCT_PLANDEF, asmon, 12); SPCCT_AT(SPCCT_PLANDEF, samp_mode, 14); SPCCT_AT(SPCCT_PLANDEF, fixed_set, 16);
SPCCT_AT(SPCCT_PLANDEF, exclude, 18); SPCCT_AT(SPCCT_PLANDEF, name, 20);
static_assert(sizeof(SPCCT_PLANITEM) == 74);
SPCCT_AT(SPCCT_PLANITEM, kind, 4); SPCCT_AT(SPCCT_PLANITEM, name, 6); SPCCT_AT(SPCCT_PLANITEM, lsl, 23);
SPCCT_AT(SPCCT_PLANITEM, usl, 40); SPCCT_AT(SPCCT_PLANITEM, nominal, 57);
static_assert(sizeof(SPCCT_PLANCALC) == 168);
SPCCT_AT(SPCCT_PLANCALC, cnst, 16); SPCCT_AT(SPCCT_PLANCALC, points, 24); SPCCT_AT(SPCCT_PLANCALC, type, 28);
SPCCT_AT(SPCCT_PLANCALC, size, 30); SPCCT_AT(SPCCT_PLANCALC, lcl, 47); SPCCT_AT(SPCCT_PLANCALC, ucl, 64);
SPCCT_AT(SPCCT_PLANCALC, centre, 81); SPCCT_AT(SPCCT_PLANCALC, lsl, 98); SPCCT_AT(SPCCT_PLANCALC, usl, 115);
SPCCT_AT(SPCCT_PLANCALC, nominal, 132); SPCCT_AT(SPCCT_PLANCALC, dorc, 149);
static_assert(sizeof(SPCCT_PLANRULE) == 40);
SPCCT_AT(SPCCT_PLANRULE, filter, 4); SPCCT_AT(SPCCT_PLANRULE, rule, 6); SPCCT_AT(SPCCT_PLANRULE, dorc, 23);
static_assert(sizeof(SPCCT_CHARTDEF) == 240);
SPCCT_AT(SPCCT_CHARTDEF, msg_tag, 32); SPCCT_AT(SPCCT_CHARTDEF, send_tag, 52); SPCCT_AT(SPCCT_CHARTDEF, def_adhoc, 56);
SPCCT_AT(SPCCT_CHARTDEF, def_type, 58); SPCCT_AT(SPCCT_CHARTDEF, session, 60); SPCCT_AT(SPCCT_CHARTDEF, display, 77);
SPCCT_AT(SPCCT_CHARTDEF, chart, 94); SPCCT_AT(SPCCT_CHARTDEF, def_dorc, 111); SPCCT_AT(SPCCT_CHARTDEF, def_subg, 128);
SPCCT_AT(SPCCT_CHARTDEF, def_plan, 171); SPCCT_AT(SPCCT_CHARTDEF, def_loc, 188);
static_assert(sizeof(SPCCT_CHARTHDR) == 36);
SPCCT_AT(SPCCT_CHARTHDR, display, 17);
static_assert(sizeof(SPCCT_CHARTCTL) == 72);
SPCCT_AT(SPCCT_CHARTCTL, ymargin_tag, 16); SPCCT_AT(SPCCT_CHARTCTL, def_ylow, 20); SPCCT_AT(SPCCT_CHARTCTL, def_yhigh, 37);
SPCCT_AT(SPCCT_CHARTCTL, display, 54);
static_assert(sizeof(SPCCT_CURSCTL) == 96);
SPCCT_AT(SPCCT_CURSCTL, time_tag, 32); SPCCT_AT(SPCCT_CURSCTL, class_tag, 48); SPCCT_AT(SPCCT_CURSCTL, comment_tag, 56);
SPCCT_AT(SPCCT_CURSCTL, def_class, 60); SPCCT_AT(SPCCT_CURSCTL, display, 77);
static_assert(sizeof(SPCCT_DATACTL) == 60);
SPCCT_AT(SPCCT_DATACTL, auxpage_tag, 20); SPCCT_AT(SPCCT_DATACTL, row, 24); SPCCT_AT(SPCCT_DATACTL, display, 41);
static_assert(sizeof(SPCCT_CAUXCTL) == 60);
SPCCT_AT(SPCCT_CAUXCTL, def_name, 8); SPCCT_AT(SPCCT_CAUXCTL, row, 25); SPCCT_AT(SPCCT_CAUXCTL, display, 42);
static_assert(sizeof(SPCCT_BARCTL) == 172);
SPCCT_AT(SPCCT_BARCTL, clear_tag, 44); SPCCT_AT(SPCCT_BARCTL, def_freq, 48); SPCCT_AT(SPCCT_BARCTL, def_barsize, 50);
SPCCT_AT(SPCCT_BARCTL, def_flow, 52); SPCCT_AT(SPCCT_BARCTL, def_fhigh, 69); SPCCT_AT(SPCCT_BARCTL, def_hlow, 86);
SPCCT_AT(SPCCT_BARCTL, def_hhigh, 103); SPCCT_AT(SPCCT_BARCTL, label, 120);
static_assert(sizeof(SPCCT_CINFOCTL) == 12);
SPCCT_AT(SPCCT_CINFOCTL, def_type, 8);
static_assert(sizeof(SPCCT_CCALCCTL) == 68);
SPCCT_AT(SPCCT_CCALCCTL, rscroll_tag, 48); SPCCT_AT(SPCCT_CCALCCTL, rfilter_tag, 64);
static_assert(sizeof(SPCCT_STYLE) == 8);
static_assert(sizeof(SPCCT_GINFO) == 68);
SPCCT_AT(SPCCT_GINFO, coffset_tag, 24); SPCCT_AT(SPCCT_GINFO, use, 28); SPCCT_AT(SPCCT_GINFO, orient, 30);
SPCCT_AT(SPCCT_GINFO, display, 32); SPCCT_AT(SPCCT_GINFO, chart, 49);
static_assert(sizeof(SPCCT_NAME2HDR) == 37);
SPCCT_AT(SPCCT_NAME2HDR, name2, 17);
static_assert(sizeof(SPCCT_AUXDEF) == 40);
SPCCT_AT(SPCCT_AUXDEF, type, 2); SPCCT_AT(SPCCT_AUXDEF, name, 4); SPCCT_AT(SPCCT_AUXDEF, column, 21);
static_assert(sizeof(SPCCT_AUXSYNC) == 28);
SPCCT_AT(SPCCT_AUXSYNC, session, 8);
static_assert(sizeof(SPCCT_CAUSE) == 80);
SPCCT_AT(SPCCT_CAUSE, code, 2); SPCCT_AT(SPCCT_CAUSE, cls, 19);
static_assert(sizeof(SPCCT_RULEDEF) == 64);
SPCCT_AT(SPCCT_RULEDEF, seq, 8); SPCCT_AT(SPCCT_RULEDEF, type, 10); SPCCT_AT(SPCCT_RULEDEF, zone, 12);
SPCCT_AT(SPCCT_RULEDEF, name, 14); SPCCT_AT(SPCCT_RULEDEF, longname, 31);
static_assert(sizeof(SPCCT_FACTHDR) == 20);
static_assert(sizeof(SPCCT_FACTSIZE) == 16);
SPCCT_AT(SPCCT_FACTSIZE, size, 8);
static_assert(sizeof(SPCCT_DBMGR) == 98);
SPCCT_AT(SPCCT_DBMGR, trig_tag, 8); SPCCT_AT(SPCCT_DBMGR, option, 12); SPCCT_AT(SPCCT_DBMGR, src_session, 14);
SPCCT_AT(SPCCT_DBMGR, hist_session, 31); SPCCT_AT(SPCCT_DBMGR, map, 48);
#undef SPCCT_AT
