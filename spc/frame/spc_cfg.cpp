// spc_cfg.cpp: the configuration source of the loaders: the CT access layer with the reports the
// loaders rely on, and the registry of SPC table names.
#include <cstdio>
#include <cstring>

#include "spccfg.h"
#include "spcmsg.h"

namespace {

// Puts the SPC CT access functions behind calls that take a source number and turns their failure
// codes into reports before returning them. A loader opens a handle with cfg_open, selects a table
// with a find or select call, reads its header block or records, and closes the handle. The
// selection lives in the handle, so a read works on the table selected last, and finding another
// table in between redirects it.
constexpr struct {
  int id;
  const char* name;
} kTables[] = {
    {100, "spcadefs"}, {102, "spcacoll"}, {103, "spcaaux"},  {104, "spcacalc"},  {105, "spcamntr"},
    {200, "spcpdefs"}, {202, "spcpcalc"}, {203, "spcpmntr"}, {300, "spcudaux"},  {301, "spcudauxc"},
    {400, "spcudcc"},  {500, "spcudrr"},  {600, "spccdefs"}, {602, "spcccurs"},  {603, "spccdata"},
    {604, "spccaux"},  {605, "spccbar"},  {606, "spccinfo"}, {607, "spcccalc"},  {608, "spccstyl"},
    {650, "chart"},    {700, "spcfact"},
};

void note(const char* text) { spc_report(nullptr, nullptr, text, SPC_SEV_CODE); }

// Source 1 is refused by every operation; others do nothing. True when the source is refused.
bool refused(int src) {
  if (src == CFG_SRC_CT) return false;
  // Just the database source gets a report; any other unknown source is refused silently, and the
  // caller still returns -1.
  if (src == CFG_SRC_DB) note(spc_msg_fmt(3160, {"Database Config"}));
  return true;
}

int null_buffer() {
  note(spc_msg_fmt(16515, {"CT Buffer"}));
  return -1;
}

// Passes r through unchanged. -1 is an ordinary miss and reported as information, while any other
// nonzero code is reported as an unknown error.
int found(int r, const char* name, int id, bool with_id) {
  if (r == -1) {
    if (with_id) spc_report(nullptr, nullptr, spc_msg_fmt(3214, {name, id}), SPC_SEV_INFO);
    else spc_report(nullptr, nullptr, spc_msg_fmt(3214, {name}), SPC_SEV_INFO);
  } else if (r != 0) {
    note(spc_text_fmt("Unknown Error: %s %d", {name, id}));
  }
  return r;
}

}  // namespace

// The name sits in one static buffer that the next call overwrites, so a caller that keeps it must
// copy it, as cfg_read_recs does. An id outside the table gives "Unknown".
const char* spc_ct_table_name(int id) {
  static char name[16];
  std::snprintf(name, sizeof name, "%s", "Unknown");
  for (const auto& t : kTables)
    if (t.id == id) std::snprintf(name, sizeof name, "%s", t.name);
  return name;
}

int cfg_open(int src, KVCM_FILE* h, const char* file, TASK_REC* t) {
  if (!t) return -1;
  if (src != CFG_SRC_CT) {
    note(spc_msg_fmt(3160, {"Cfg Source"}));
    return -1;
  }
  if (!h) return null_buffer();
  int r = spcct_open(h, file, t);
  // A missing spcfact file is passed over without a report, though the caller still gets -2. On
  // success r is the number of tables that carry the file's own id, which may be 0.
  if (r == -2 && !(file && std::strcmp(file, "spcfact") == 0)) note(spc_text_fmt("CT File %s open failed", {file}));
  else if (r == -1) return null_buffer();
  return r;
}

int cfg_close(int src, KVCM_FILE* h, TASK_REC*) {
  if (src != CFG_SRC_CT) {
    note(spc_msg_fmt(3160, {src == CFG_SRC_DB ? "Database Config" : "Cfg Source"}));
    return -1;
  }
  int r = spcct_close(h);
  if (r == -3) note("CT close failed");
  else if (r == -1) null_buffer();
  return r;
}

int cfg_select_hdr(int src, KVCM_FILE* h, int pos) {
  if (refused(src)) return -1;
  return spcct_select(h, pos);
}

int cfg_find_nth_hdr(int src, KVCM_FILE* h, int id, int n) {
  if (refused(src)) return -1;
  int r = spcct_find_nth(h, id, n);
  if (r != 0) note(spc_msg_fmt(5401, {id}));
  return r;
}

// The id picks the search. Application, plan, aux and rule ids are matched against the name in the
// header block, so 202 goes to spcct_find_plan. Other ids, such as 400 or 600, go to
// spcct_find_entry, which needs the index name to be equal.
int cfg_find_hdr(int src, KVCM_FILE* h, int id, const char* name) {
  if (refused(src)) return -1;
  int r;
  if (id >= 100 && id <= 105) r = spcct_find_app(h, id, name);
  else if (id >= 200 && id <= 203) r = spcct_find_plan(h, id, name);
  else if (id == 300) r = spcct_find_aux(h, id, name);
  else if (id == 500) r = spcct_find_rule(h, id, name);
  else r = spcct_find_entry(h, id, name);
  return found(r, name ? name : "", id, false);
}

int cfg_find_chart_hdr(int src, KVCM_FILE* h, int id, const char* chart, const char* display) {
  if (refused(src)) return -1;
  return found(spcct_find_chart(h, id, chart, display), chart ? chart : "", id, true);
}

int cfg_find_ginfo_hdr(int src, KVCM_FILE* h, int id, const char* chart, const char* display) {
  if (refused(src)) return -1;
  return found(spcct_find_ginfo(h, id, chart, display), chart ? chart : "", id, true);
}

int cfg_find_cause_hdr(int src, KVCM_FILE* h, int id, const char* code, const char* cls) {
  if (refused(src)) return -1;
  return found(spcct_find_cause(h, id, code, cls), code ? code : "", id, true);
}

int cfg_read_hdr(int src, KVCM_FILE* h, void* buf, int size) {
  if (refused(src)) return -1;
  int r = spcct_read_hdr(h, buf, size);
  // h can be read here because a null handle gives -1, never -5.
  if (r == -5) note(spc_msg_fmt(5004, {"Header", int64_t(h->tbl.hdr_size), size}));
  else if (r == 5) note(spc_msg_fmt(5005, {"Header"}));
  return r;
}

int cfg_read_named_hdr(int src, KVCM_FILE* h, int id, const char* name, void* buf, int size) {
  int r = cfg_find_hdr(src, h, id, name);
  return r == 0 ? cfg_read_hdr(src, h, buf, size) : r;
}

int cfg_get_hdr(int src, KVCM_FILE* h, int id, const char* name) {
  char scratch[CFG_SECHDR_SIZE];
  int r = cfg_read_named_hdr(src, h, id, name, scratch, sizeof scratch);
  // A refused source also yields -1, so the source is tested to keep the not-found text for real
  // misses.
  if (r == -1 && src == CFG_SRC_CT) note(spc_text_fmt("%d Header NOT Found for %s", {id, name ? name : ""}));
  return r;
}

// The id chooses the record type and is not compared with the table selected in h, so the caller
// must have selected a table of that id. Records read before an error stay in head.
int cfg_read_recs(int src, KVCM_FILE* h, int id, void* head) {
  if (refused(src)) return -1;
  int r = spcct_read_table(h, id, head);
  std::string name = spc_ct_table_name(id);
  switch (r) {
    case -9: note(spc_msg_fmt(5002, {name})); break;
    case -8: note(spc_msg_fmt(15410, {name})); break;
    case -7: note(spc_msg_fmt(5001, {name, int64_t(h->tbl.rec_size)})); break;
    case -1: null_buffer(); break;
    default: break;
  }
  return r;
}

int cfg_get_nrecs(int src, KVCM_FILE* h) {
  if (refused(src)) return -1;
  int r = kvcm_get_nrecs(h);
  if (r == -1) null_buffer();
  else if (r == 0) note(spc_msg_text(5006));
  return r;
}

// pos counts from 0 among the tables of id 100, not among all index entries. -2 means there is no
// such table.
int cfg_read_app_hdr(void* buf, KVCM_FILE* h, int pos) {
  if (!buf || !h) return -1;
  if (spcct_find_nth(h, 100, pos) != 0) {
    spc_msg_fmt(5005, {"Application Definition"});
    return -2;
  }
  int r = spcct_read_hdr(h, buf, int(sizeof(SPCCT_APPDEF)));
  if (r == -5) spc_msg_fmt(5001, {"Application Definition", int64_t(h->tbl.hdr_size), int(sizeof(SPCCT_APPDEF))});
  return r;
}

// Points into the handle's current index entry, so the text changes with the next selection.
const char* cfg_entry_name(int src, KVCM_FILE* h) {
  if (refused(src)) return nullptr;
  return spcct_entry_name(h);
}
