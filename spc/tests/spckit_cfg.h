// The SPC test kit's writer of the nine SPC configuration files (spcapp, spcplan, spcgraph,
// spcginfo, spcudaux, spcudcc, spcudrr, spcfact, spcdbmgr) on ctgen. It takes the records as the
// task reads them (spcctrec.h) and writes them field by field through ctgen's declarations, so
// that a layout written here and a layout read there are checked against each other. Each file's
// principal tables come first in its index, as the loaders require; secondary tables carry their
// definition's name at the start of their header; index names are the names cut to 10.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ctgen.h"
#include "spcctrec.h"

namespace spckit {

// Turns SPC records held in memory into configuration files for the tests. A test starts from
// zeroed records, fills in numbers, tags and texts, groups them in the Cfg structs where a
// definition has several tables, and hands them to the function named after the file it wants.
// That function adds one ctgen table after another through cfgw::table, which picks the fields
// overload of the record type and takes both the layout declaration and the values from the list
// it returns. No state is kept between calls: the CtFile comes back by value and the caller writes
// it to disk.
constexpr uint32_t NOTAG = 0xFFFFFFFFu;

// Puts a text into a text field (the rest zero); a text as long as the field stays unterminated.
template <size_t N>
void set(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  // The length is capped at N, so a longer text is cut without notice: "ABCDEF" into a char[4]
  // leaves A, B, C, D and no terminating zero.
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}
template <size_t N>
std::string get(const char (&field)[N]) {
  // The bound N matters because a full field has no terminating zero; a plain strlen would run on
  // into the next member.
  return std::string(field, strnlen(field, N));
}

// A record of zeros (tags included: set the tags a test leaves out to NOTAG).
template <class R>
R rec() {
  R r;
  // Filling bytes rather than members also clears padding and leaves each text field empty. This
  // is valid only for plain data records, not for types with constructors or owned memory.
  std::memset(&r, 0, sizeof r);
  return r;
}

namespace cfgw {

using Fields = std::vector<std::pair<std::string, ctgen::Value>>;
// Stops at the first zero or at n, so a full, unterminated field is passed on whole and the zero
// padding of a shorter one is dropped.
inline ctgen::Value tx(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }
// The field macros expect the record to be called r. Each makes one pair of declaration and value
// from the member name: KT(loc_tag) becomes "loc_tag:u32" with the value of r.loc_tag, so the two
// cannot name different members.
#define KT(f) {#f ":u32", uint32_t(r.f)}  // a copy: the records are packed
#define KI16(f) {#f ":i16", int(r.f)}
#define KU16(f) {#f ":u16", unsigned(r.f)}
#define KI32(f) {#f ":i32", int(r.f)}
#define KF64(f) {#f ":f64", double(r.f)}
// The width is taken from the member itself, so a 32 byte member called name is declared as
// "name:char[32]" and follows any change of the record's size.
#define KTX(f) {#f ":char[" + std::to_string(sizeof r.f) + "]", tx(r.f, sizeof r.f)}
// Reserves the width of the member but passes an empty value: whatever a test puts into a spare
// member does not reach the file.
#define KSP(f) {#f ":bytes[" + std::to_string(sizeof r.f) + "]", ctgen::Value()}

// Each overload lists the members of one record type in the order in which they are declared to
// ctgen. The order is part of the file layout, so a member added to or moved in a record must be
// added or moved here too; a new record type needs its own overload before table can take it.
inline Fields fields(const SPCCT_APPDEF& r) {
  return {KT(loc_tag), KT(plan_tag), KT(subg_tag), KT(db_mbx), KT(msg_tag), KT(disable_tag), KT(state_tag),
          KT(asmon_tag), KT(exclude_tag), KT(accept_tag), KT(qty_tag), KT(cstat_tag), KT(ctrig_tag), KI32(def_qty),
          KTX(def_loc), KTX(def_plan), KTX(def_subg), KTX(name), KTX(session)};
}
inline Fields fields(const SPCCT_ACCSAMP& r) {
  return {KT(qty_tag), KT(fails_tag), KT(close_tag), KT(result_tag), KT(mode_tag), KT(criteria_tag), KT(size_tag), KT(lot_tag)};
}
inline Fields fields(const SPCCT_NAMEHDR& r) { return {KTX(name)}; }
inline Fields fields(const SPCCT_COLLCTL& r) {
  return {KT(name_tag), KT(kind_tag), KT(value_tag), KT(fails_tag), KT(defects_tag), KI16(def_kind), KTX(def_name), KTX(panel)};
}
inline Fields fields(const SPCCT_AUXCTL& r) {
  return {KT(name_tag), KT(value_tag), KTX(def_name), KTX(def_value), KTX(panel), KSP(spare)};
}
inline Fields fields(const SPCCT_CALCCTL& r) {
  return {KT(type_tag), KT(dorc_tag), KT(scroll_tag), KT(count_tag), KT(calc_tag), KT(stat_tag), KT(limits_tag),
          KT(computed_tag), KT(lcl_tag), KT(ucl_tag), KT(centre_tag), KT(viol_tag), KT(lsl_tag), KT(usl_tag),
          KT(nominal_tag), KT(size_tag), KT(offset_tag), KT(scale_tag), KT(cnst_tag), KT(points_tag), KI16(def_type),
          KTX(def_dorc), KTX(panel)};
}
inline Fields fields(const SPCCT_MNTRCTL& r) {
  return {KT(name_tag), KT(seq_tag), KT(filter_tag), KT(enable_tag), KT(viol_tag), KT(scroll_tag), KTX(def_name), KTX(panel), KSP(spare)};
}
inline Fields fields(const SPCCT_PLANDEF& r) {
  return {KI32(criteria), KI32(samp_size), KI32(lot_size), KI16(asmon), KI16(samp_mode), KI16(fixed_set), KI16(exclude), KTX(name)};
}
inline Fields fields(const SPCCT_PLANITEM& r) {
  return {KI32(size), KI16(kind), KTX(name), KTX(lsl), KTX(usl), KTX(nominal)};
}
inline Fields fields(const SPCCT_PLANCALC& r) {
  return {KF64(offset), KF64(scale), KF64(cnst), KI32(points), KI16(type), KTX(size), KTX(lcl), KTX(ucl), KTX(centre),
          KTX(lsl), KTX(usl), KTX(nominal), KTX(dorc), KSP(spare)};
}
inline Fields fields(const SPCCT_PLANRULE& r) { return {KI16(type), KI16(seq), KI16(filter), KTX(rule), KTX(dorc)}; }
inline Fields fields(const SPCCT_CHARTDEF& r) {
  return {KT(adhoc_tag), KT(db_mbx), KT(type_tag), KT(dorc_tag), KT(scroll_tag), KT(subg_tag), KT(plan_tag), KT(loc_tag),
          KT(msg_tag), KT(numsubg_tag), KT(tstart_tag), KT(tend_tag), KT(sstart_tag), KT(send_tag), KI16(def_adhoc),
          KI16(def_type), KTX(session), KTX(display), KTX(chart), KTX(def_dorc), KTX(def_subg), KTX(def_plan),
          KTX(def_loc), KSP(spare)};
}
// Here the chart name comes before the display name, while SPCCT_CHARTDEF and SPCCT_GINFO list the
// display first. Keep each order as it is.
inline Fields fields(const SPCCT_CHARTHDR& r) { return {KTX(chart), KTX(display), KSP(spare)}; }
inline Fields fields(const SPCCT_CHARTCTL& r) {
  return {KT(edit_tag), KT(stored_tag), KT(ylow_tag), KT(yhigh_tag), KT(ymargin_tag), KTX(def_ylow), KTX(def_yhigh), KTX(display), KSP(spare)};
}
inline Fields fields(const SPCCT_CURSCTL& r) {
  return {KT(value_tag), KT(count_tag), KT(lsl_tag), KT(usl_tag), KT(nominal_tag), KT(lcl_tag), KT(ucl_tag), KT(centre_tag),
          KT(time_tag), KT(page_tag), KT(rule_tag), KT(rscroll_tag), KT(class_tag), KT(cause_tag), KT(comment_tag),
          KTX(def_class), KTX(display), KSP(spare)};
}
inline Fields fields(const SPCCT_DATACTL& r) {
  return {KT(value_tag), KT(name_tag), KT(time_tag), KT(qty_tag), KT(tran_tag), KT(auxpage_tag), KTX(row), KTX(display), KSP(spare)};
}
inline Fields fields(const SPCCT_CAUXCTL& r) {
  return {KT(name_tag), KT(value_tag), KTX(def_name), KTX(row), KTX(display), KSP(spare)};
}
inline Fields fields(const SPCCT_BARCTL& r) {
  return {KT(freq_tag), KT(flow_tag), KT(flowtxt_tag), KT(fhigh_tag), KT(fhightxt_tag), KT(hlow_tag), KT(hlowtxt_tag),
          KT(hhigh_tag), KT(hhightxt_tag), KT(margin_tag), KT(barsize_tag), KT(clear_tag), KI16(def_freq),
          KI16(def_barsize), KTX(def_flow), KTX(def_fhigh), KTX(def_hlow), KTX(def_hhigh), KTX(label)};
}
inline Fields fields(const SPCCT_CINFOCTL& r) { return {KT(type_tag), KT(out_tag), KI16(def_type), KSP(spare)}; }
inline Fields fields(const SPCCT_CCALCCTL& r) {
  return {KT(suspend_tag), KT(size_tag), KT(limits_tag), KT(lcl_tag), KT(ucl_tag), KT(centre_tag), KT(lsl_tag),
          KT(usl_tag), KT(nominal_tag), KT(offset_tag), KT(scale_tag), KT(cnst_tag), KT(rscroll_tag), KT(rname_tag),
          KT(renable_tag), KT(rseq_tag), KT(rfilter_tag)};
}
inline Fields fields(const SPCCT_STYLE& r) {
  // The macros handle single members only, so the array is spelled out: one field of three u16
  // with one nested value that holds the three elements.
  return {KU16(kind), {"attr:u16[3]", ctgen::Value{unsigned(r.attr[0]), unsigned(r.attr[1]), unsigned(r.attr[2])}}};
}
inline Fields fields(const SPCCT_GINFO& r) {
  // The unused member is still declared, because leaving it out would move each later field four
  // bytes forward.
  return {KT(unused), KT(enda_tag), KT(endb_tag), KT(cursor_tag), KT(freeze_tag), KT(zoom_tag), KT(coffset_tag),
          KI16(use), KU16(orient), KTX(display), KTX(chart), KSP(spare)};
}
inline Fields fields(const SPCCT_NAME2HDR& r) { return {KTX(name), KTX(name2), KSP(spare)}; }
inline Fields fields(const SPCCT_AUXDEF& r) { return {KI16(len), KI16(type), KTX(name), KTX(column), KSP(spare)}; }
inline Fields fields(const SPCCT_AUXSYNC& r) { return {KT(db_mbx), KT(trig_tag), KTX(session)}; }
inline Fields fields(const SPCCT_CAUSE& r) { return {KI16(number), KTX(code), KTX(cls), KSP(spare)}; }
inline Fields fields(const SPCCT_RULEDEF& r) {
  return {KI32(count), KI32(window), KI16(seq), KI16(type), KI16(zone), KTX(name), KTX(longname)};
}
inline Fields fields(const SPCCT_FACTHDR& r) { return {KTX(name)}; }
inline Fields fields(const SPCCT_FACTSIZE& r) { return {KF64(value), KI16(size), KSP(spare)}; }
inline Fields fields(const SPCCT_DBMGR& r) {
  return {KT(src_mbx), KT(hist_mbx), KT(trig_tag), KI16(option), KTX(src_session), KTX(hist_session), KTX(map)};
}
#undef KT
#undef KI16
#undef KU16
#undef KI32
#undef KF64
#undef KTX
#undef KSP

// Joins the declarations with spaces, as ctgen takes them: two tags a and b give "a:u32 b:u32 ",
// trailing space included.
inline std::string decl(const Fields& f) {
  std::string d;
  for (const auto& [n, v] : f) d += n + " ";
  return d;
}
// Keeps the order of the list, so the value at position i belongs to the declaration at position i
// in decl.
inline std::vector<ctgen::Value> values(const Fields& f) {
  std::vector<ctgen::Value> v;
  for (const auto& p : f) v.push_back(p.second);
  return v;
}

// A table of the file: its header block and its records.
template <class H, class R>
ctgen::Table& table(ctgen::CtFile& f, uint16_t id, const std::string& name, const H& hdr, const std::vector<R>& rows) {
  // Only the index name is cut: "PISTONHOUSING" is indexed as "PISTONHOUS". Names that agree in
  // their first ten characters therefore get the same index name, and just the name in the header
  // tells them apart.
  ctgen::Table& t = f.table(id, name.substr(0, 10));
  Fields h = fields(hdr);
  t.header(decl(h)).header_values(values(h));
  // The columns are declared from an empty record whose values are ignored, so a table with no
  // rows still carries its full record layout.
  t.fields(decl(fields(R{})));
  for (const R& r : rows) t.row(values(fields(r)));
  return t;
}
// A table without records (header only).
template <class H>
ctgen::Table& table(ctgen::CtFile& f, uint16_t id, const std::string& name, const H& hdr) {
  // Chosen when no rows argument is given. Unlike the overload above with an empty vector, it
  // declares no record layout at all.
  ctgen::Table& t = f.table(id, name.substr(0, 10));
  Fields h = fields(hdr);
  t.header(decl(h)).header_values(values(h));
  return t;
}

}  // namespace cfgw

// ---- the definitions of each file ----
struct AppCfg {
  SPCCT_APPDEF hdr = rec<SPCCT_APPDEF>();
  // These are the records of table 100 itself, under hdr as its header; the vectors below go to
  // tables 102 to 105 in their order here.
  std::vector<SPCCT_ACCSAMP> samp;
  std::vector<SPCCT_COLLCTL> coll;
  std::vector<SPCCT_AUXCTL> aux;
  std::vector<SPCCT_CALCCTL> calc;
  std::vector<SPCCT_MNTRCTL> mntr;
};
struct PlanCfg {
  SPCCT_PLANDEF hdr = rec<SPCCT_PLANDEF>();
  // The items are the records of table 200, whose header is hdr; calcs go to table 202 and rules
  // to table 203.
  std::vector<SPCCT_PLANITEM> items;
  std::vector<SPCCT_PLANCALC> calcs;
  std::vector<SPCCT_PLANRULE> rules;
};
struct ChartCfg {
  SPCCT_CHARTDEF hdr = rec<SPCCT_CHARTDEF>();
  // Records of the principal table 600; the vectors from curs to style fill tables 602 to 608 in
  // this order.
  std::vector<SPCCT_CHARTCTL> cctl;
  std::vector<SPCCT_CURSCTL> curs;
  std::vector<SPCCT_DATACTL> data;
  std::vector<SPCCT_CAUXCTL> caux;
  std::vector<SPCCT_BARCTL> bar;
  std::vector<SPCCT_CINFOCTL> cinfo;
  std::vector<SPCCT_CCALCCTL> ccalc;
  std::vector<SPCCT_STYLE> style;
  bool secondary = true;  // the tables 602 to 608 (with or without records)
};
struct FactCfg {
  std::string name;
  std::vector<SPCCT_FACTSIZE> sizes;
};

inline ctgen::CtFile spcapp(const std::vector<AppCfg>& apps) {
  ctgen::CtFile f(0x300);
  std::string n;
  // The separate loop puts the table 100 of each application ahead of the rest. Applications A and
  // B give 100 A, 100 B, then 102 to 105 of A, then 102 to 105 of B; merging the loops would place
  // A's secondary tables before 100 B.
  for (const AppCfg& a : apps) cfgw::table(f, 100, get(a.hdr.name), a.hdr, a.samp);
  for (const AppCfg& a : apps) {
    SPCCT_NAMEHDR h = rec<SPCCT_NAMEHDR>();
    set(h.name, get(a.hdr.name));
    // The four tables are written even when their vectors are empty, so an application without
    // calculations still has a table 104 with its name and no records.
    cfgw::table(f, 102, get(a.hdr.name), h, a.coll);
    cfgw::table(f, 103, get(a.hdr.name), h, a.aux);
    cfgw::table(f, 104, get(a.hdr.name), h, a.calc);
    cfgw::table(f, 105, get(a.hdr.name), h, a.mntr);
  }
  return f;
}
inline ctgen::CtFile spcplan(const std::vector<PlanCfg>& plans) {
  ctgen::CtFile f(0x300);
  // Same two passes as in spcapp: plans A and B give 200 A, 200 B, 202 A, 203 A, 202 B, 203 B.
  for (const PlanCfg& p : plans) cfgw::table(f, 200, get(p.hdr.name), p.hdr, p.items);
  for (const PlanCfg& p : plans) {
    SPCCT_NAMEHDR h = rec<SPCCT_NAMEHDR>();
    set(h.name, get(p.hdr.name));
    cfgw::table(f, 202, get(p.hdr.name), h, p.calcs);
    cfgw::table(f, 203, get(p.hdr.name), h, p.rules);
  }
  return f;
}
inline ctgen::CtFile spcgraph(const std::vector<ChartCfg>& charts) {
  ctgen::CtFile f(0x300);
  for (const ChartCfg& c : charts) cfgw::table(f, 600, get(c.hdr.chart), c.hdr, c.cctl);
  for (const ChartCfg& c : charts) {
    // Leaves a chart with its table 600 alone, which lets a test build a file that lacks the
    // secondary tables.
    if (!c.secondary) continue;
    SPCCT_CHARTHDR h = rec<SPCCT_CHARTHDR>();
    set(h.chart, get(c.hdr.chart));
    set(h.display, get(c.hdr.display));
    std::string n = get(c.hdr.chart);
    cfgw::table(f, 602, n, h, c.curs);
    cfgw::table(f, 603, n, h, c.data);
    cfgw::table(f, 604, n, h, c.caux);
    cfgw::table(f, 605, n, h, c.bar);
    cfgw::table(f, 606, n, h, c.cinfo);
    cfgw::table(f, 607, n, h, c.ccalc);
    cfgw::table(f, 608, n, h, c.style);
  }
  return f;
}
inline ctgen::CtFile spcginfo(const std::vector<SPCCT_GINFO>& infos) {
  ctgen::CtFile f(0x300);
  // The whole record is the header and there are no rows, so each entry becomes a table of its
  // own, indexed by its chart name.
  for (const SPCCT_GINFO& g : infos) cfgw::table(f, 650, get(g.chart), g);
  return f;
}
// Tables 300 first, then the tables 301.
inline ctgen::CtFile spcudaux(const std::vector<SPCCT_AUXDEF>& defs, const std::vector<SPCCT_AUXSYNC>& syncs = {}) {
  ctgen::CtFile f(0x300);
  for (const SPCCT_AUXDEF& d : defs) cfgw::table(f, 300, get(d.name), d);
  // Indexed by session, unlike the tables 300, which go by name. With the default empty syncs the
  // file holds tables 300 only.
  for (const SPCCT_AUXSYNC& s : syncs) cfgw::table(f, 301, get(s.session), s);
  return f;
}
inline ctgen::CtFile spcudcc(const std::vector<SPCCT_CAUSE>& causes) {
  ctgen::CtFile f(0x300);
  for (const SPCCT_CAUSE& c : causes) cfgw::table(f, 400, get(c.code), c);
  return f;
}
inline ctgen::CtFile spcudrr(const std::vector<SPCCT_RULEDEF>& rules) {
  ctgen::CtFile f(0x300);
  for (const SPCCT_RULEDEF& r : rules) cfgw::table(f, 500, get(r.name), r);
  return f;
}
inline ctgen::CtFile spcfact(const std::vector<FactCfg>& facts) {
  ctgen::CtFile f(0x300);
  for (const FactCfg& c : facts) {
    SPCCT_FACTHDR h = rec<SPCCT_FACTHDR>();
    set(h.name, c.name);
    // The index name comes from the uncut c.name, while the header holds it cut to the field's
    // width; the sizes are the rows.
    cfgw::table(f, 700, c.name, h, c.sizes);
  }
  return f;
}
inline ctgen::CtFile spcdbmgr(const std::vector<SPCCT_DBMGR>& mgrs) {
  ctgen::CtFile f(0x300);
  // The source session serves as index name, so two entries with the same source session differ
  // only in their headers.
  for (const SPCCT_DBMGR& m : mgrs) cfgw::table(f, 800, get(m.src_session), m);
  return f;
}

}  // namespace spckit
