// The external SPC database of the conversion tests: one more alias ("EXTDB") of the plant's
// Rowvault beside the history's ("SPCDB"), on the same backend and request mailbox, built through
// the database client library by a client task of the plant: per location a sample table (layout
// SMP5) and a subgroup table (layout SUB5), the cause table SPCCAUSE, and counters under
// "SPCSERIALID" in its key table; the map file beside the Kvapp; and what either database holds,
// read back as text by a client task.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kvdbs.h"
#include "spccnvt.h"
#include "spckit_db.h"

namespace spckit {

constexpr const char* EXT_ALIAS = "EXTDB";
// The reply mailbox of the kit's client tasks (one at a time).
inline const uint32_t KIT_REPLY_MBX = tag(T_MBX, 6);

// One row of a sample table; the time is 2026-06-15 10:15:00 unless given.
struct Smp {
  int32_t id;
  std::string name;
  int16_t inspnum = -1;
  double val = 0;
  std::string attr = "";
  int16_t attrcnt = 0;
  std::string aux2 = "";
  std::string modflg = "";
  std::string rdate = "20260615101500";
};

// One row of a subgroup table: calculation type, sample ids, the limits and the LINE bits that
// say which limits the row carries, the external alarm bits, cause and aux texts.
struct Sub {
  int32_t id;
  std::string name;
  int16_t caltype = 0;
  int32_t begin = 0, end = 0;
  double ucl = 0, lcl = 0, ucntr = 0, lcntr = 0, lamda = 0;
  unsigned char line = 0;
  int32_t alarm = 0, rulevio = 0;
  std::string cause = "", attr = "";
  std::string aux[3] = {"", "", ""};
};

struct Cause {
  std::string table, code, desc;
};

// What the external database holds: tables by name, the cause table when there is one, and the
// counters (key, value) under "SPCSERIALID".
struct Source {
  std::map<std::string, std::vector<Smp>> smp;
  std::map<std::string, std::vector<Sub>> sub;
  bool cause_table = false;
  std::vector<Cause> causes;
  std::vector<std::pair<std::string, int32_t>> counters;
};

namespace extdb {

inline void put_smp(HS_DA* da, const Smp& r) {
  dbs_put_text(da, 0, 0, r.rdate.c_str());
  dbs_put_text(da, 1, 0, r.name.c_str());
  dbs_put_double(da, 2, 0, r.val);
  for (int c : {3, 5}) dbs_put_text(da, c, 0, "");
  dbs_put_text(da, 4, 0, r.aux2.c_str());
  dbs_put_text(da, 6, 0, r.modflg.c_str());
  dbs_put_double(da, 8, 0, r.inspnum);
  dbs_put_double(da, 9, 0, r.attrcnt);
  dbs_put_text(da, 10, 0, r.attr.c_str());
  dbs_put_double(da, 11, 0, r.id);
}

inline void put_sub(HS_DA* da, const Sub& r) {
  dbs_put_text(da, 1, 0, r.name.c_str());
  dbs_put_double(da, 2, 0, r.caltype);
  for (int k = 0; k < 3; k++) dbs_put_text(da, 5 + k, 0, r.aux[k].c_str());
  dbs_put_double(da, 9, 0, r.id);
  const double v[9] = {r.ucl, r.lcl, 0, 0, r.ucntr, r.lcntr, 0, 1, r.lamda};
  for (int k = 0; k < 9; k++) dbs_put_double(da, 10 + k, 0, v[k]);
  dbs_put_double(da, 19, 0, r.alarm);
  dbs_put_text(da, 20, 0, r.cause.c_str());
  dbs_put_text(da, 21, 0, r.attr.c_str());
  dbs_put_double(da, 22, 0, r.begin);
  dbs_put_double(da, 23, 0, r.end);
  dbs_put_text(da, 26, 0, r.line ? std::string(1, char(r.line)).c_str() : "");
  dbs_put_double(da, 27, 0, r.rulevio);
}

// Creates the table and inserts the rows, each filled into row 0 of the insert's parameters
// (every column NULL first). 0 / -1.
template <class R>
int fill_table(DBS_SESSION* s, const DBS_TBLDEF* def, const std::string& name, const std::vector<R>& rows,
               void (*put)(HS_DA*, const R&)) {
  if (dbs_create_table(s, def, name.c_str()) != 0) return -1;
  HS_DA* da = dbs_tbldef_cols(def, dbs_server_kind(s), 1, def->nfields, nullptr);
  char sql[DBS_SQL_SIZE];
  if (!da || dbs_build_insert_tbl(def, name.c_str(), 1, sql, sizeof sql) != 0) return -1;
  DBS_CURSOR* c = dbc_new_cursor(sql, nullptr, da, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_WRITER);
  if (!c || dbs_add_cursor(s, c) != 0 || dbs_prepare_cursor(c) != 0) return -1;
  int rc = 0;
  for (const R& r : rows) {
    dbs_null_row(da, 0);
    put(da, r);
    if (dbc_execute_cursor(c, 0) != 0) rc = -1;
  }
  if (dbc_commit_cursor(c, 0) != 0) rc = -1;
  dbc_free_cursor(c);
  return rc;
}

inline void put_cause(HS_DA* da, const Cause& c) {
  dbs_put_text(da, 0, 0, c.code.c_str());
  dbs_put_text(da, 1, 0, c.desc.c_str());
  dbs_put_text(da, 2, 0, c.table.c_str());
}

}  // namespace extdb

// Builds the source on the session: 0, or -1 with the client library's text.
inline int build_source(DBS_SESSION* s, const Source& src) {
  int rc = 0;
  for (const auto& [name, rows] : src.smp)
    if (extdb::fill_table(s, &spc_smp5_def, name, rows, extdb::put_smp) != 0) rc = -1;
  for (const auto& [name, rows] : src.sub)
    if (extdb::fill_table(s, &spc_sub5_def, name, rows, extdb::put_sub) != 0) rc = -1;
  if (src.cause_table) {
    static DBS_FIELD f[3] = {{DBS_FT_CHAR, 10, "CAUSECODE", 0}, {DBS_FT_CHAR, 40, "CAUSEDESC", 0},
                             {DBS_FT_CHAR, 16, "CAUSETABLE", 0}};
    static DBS_TBLDEF def = {3, 0, f, nullptr, 0};
    if (extdb::fill_table(s, &def, "SPCCAUSE", src.causes, extdb::put_cause) != 0) rc = -1;
  }
  // A counter of another table reference: the key table exists also where no counter of the
  // conversion does.
  if (dbs_setup_sid(s, "KITSID", "KIT", 1, 1) != 0) rc = -1;
  for (const auto& [key, value] : src.counters)
    if (dbs_setup_sid(s, CNVT_SID_TBL, key.c_str(), value, 1) != 0) rc = -1;
  dbs_commit(s, 0, 0);
  return rc;
}

// The rows of a query as text: columns joined by ",", a row ended by " "; a text column in
// brackets, a NULL as "NULL". "failed" when the query fails.
inline std::string rows(DBS_SESSION* s, const std::string& sql) {
  std::string out;
  int n = dbs_query(
      s, sql.c_str(), nullptr, nullptr,
      [](void* u, HS_DA* da, int row) {
        std::string& o = *static_cast<std::string*>(u);
        for (int c = 0; c < da->ncols; c++) {
          char v[128] = "";
          if (c) o += ",";
          if (da->col[c].ind[row] < 0) {
            o += "NULL";
          } else if (da->col[c].type == HS_T_TEXT) {
            dbs_get_text(da, c, row, v, sizeof v);
            o += std::string("[") + v + "]";
          } else {
            std::snprintf(v, sizeof v, "%.10g", dbs_get_double(da, c, row));
            o += v;
          }
        }
        o += " ";
        return 0;
      },
      &out, DBC_RUN_COMMIT, 50, 0);
  return n < 0 ? "failed" : out;
}

// The keys of the counters of a table reference in their order, each with "=value" when asked.
inline std::string counter_keys(DBS_SESSION* s, const char* table_ref, bool values) {
  struct Out {
    std::string text;
    bool values;
  } out{"", values};
  dbs_list_sids(s, table_ref, nullptr, [](const DBS_SID* sid, void* u) {
    Out& o = *static_cast<Out*>(u);
    o.text += std::string(sid->key_ref) + (o.values ? "=" + std::to_string(sid->cur_val) : "") + " ";
    return 0;
  }, &out);
  return out.text;
}

// The value of a counter of the source or the history, or -2 when there is none.
inline long counter(DBS_SESSION* s, const char* table_ref, const std::string& key) {
  uint32_t v = 0;
  int r = dbs_read_sid(s, table_ref, key.c_str(), &v);
  return r == 0 ? long(v) : r;
}

// A client task of the plant with a session on each of the two aliases (the external database
// first): runs the body and reports. Every client must end.
inline kvkit::Result with_dbs(const Plant& p, const std::function<void(DBS_SESSION*, DBS_SESSION*, kvkit::Report&)>& fn,
                              int limit_s = 120) {
  kvkit::TaskChild c(p.env(), "SPCKIT", "SPC kit database client", [&](int16_t id, kvkit::Report& rep) {
    spc_msg_init("qualtrend");
    uint32_t hist = HIST_MBX, reply = KIT_REPLY_MBX;
    DBS_SESSLIST* l = dbs_new_sesslist();
    DBS_SESSION* ext = dbs_attach_sesslist(l, EXT_ALIAS, &hist, &reply, id);
    DBS_SESSION* spc = dbs_attach_sesslist(l, SPC_ALIAS, &hist, &reply, id);
    fn(ext, spc, rep);
    dbs_free_sesslist(l);
    spc_msg_free();
  });
  kvkit::Result r = c.result(limit_s);
  EXPECT_EQ(r["child"], "done");
  return r;
}

// The map file beside the Kvapp (in its directory), as the task names it: "{KVAPP}/<file>".
inline std::string write_map(const Plant& p, const std::string& file, const std::string& text) {
  FILE* f = std::fopen((p.dir() + "/" + file).c_str(), "w");
  if (f) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return "{KVAPP}/" + file;
}

// A conversion trigger of spcdbmgr: EXTDB into SPCDB through the plant's historian.
inline SPCCT_DBMGR dbmgr(uint32_t trig, const std::string& map, int16_t del = 0,
                         const std::string& hist = SPC_ALIAS) {
  SPCCT_DBMGR m = rec<SPCCT_DBMGR>();
  m.src_mbx = m.hist_mbx = HIST_MBX;
  m.trig_tag = trig;
  m.option = del;
  set(m.src_session, EXT_ALIAS);
  set(m.hist_session, hist);
  set(m.map, map);
  return m;
}

// A test on each backend with the history alias and the external one, the data task's message
// and status tags at hand.
class TwoAliasTest : public DbPlantTest {
 protected:
  std::vector<std::string> more_aliases() const override { return {EXT_ALIAS}; }
  std::string text() { return p().read_text(tag(T_TEXT, 0)); }
  int status() { return p().read_int(tag(T_STAT, 0)); }
};

}  // namespace spckit
