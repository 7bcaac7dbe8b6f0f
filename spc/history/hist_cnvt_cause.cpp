// The cause codes of a conversion: the external cause table SPCCAUSE copied into CAUSE_CODE, its
// class, code and description, and with the delete option dropped from the source.
#include <strings.h>

#include "hist_internal.h"
#include "spccnvt.h"

namespace {

constexpr const char* kSource = "SPCCAUSE";
constexpr int kFetchRows = 100;

// A result column by name; the backends report names in either case.
int result_col(const HS_DA* da, const char* name)
{
  for (int i = 0; da && i < da->ncols; i++)
    if (da->col[i].name && !strcasecmp(da->col[i].name, name)) return i;
  return -1;
}

}  // namespace

int cnvt_causes(GTBL* g, DBS_SESSION* source, int16_t del)
{
  if (!g || !source) {
    hist::msg_null("GTBL || DBS");
    return -1;
  }
  // A source without a cause table has nothing to copy.
  DBS_CURSOR* sel = dbs_open_cursor(source, (std::string("SELECT * FROM ") + kSource).c_str(), DBS_READER, kFetchRows);
  if (!sel) return 0;
  BTBL* b = g->common->hist[HT_CAUSE_CODE];
  const struct {
    const char* to;
    const char* from;
  } pairs[3] = {{"CLASS_NAME", "CAUSETABLE"}, {"CODE_NAME", "CAUSECODE"}, {"CODE_DESC", "CAUSEDESC"}};
  int from[3];
  for (int i = 0; i < 3; i++)
    if ((from[i] = result_col(sel->fetch, pairs[i].from)) < 0) {
      dbc_free_cursor(sel);
      return 0;
    }
  DBS_COLMAP* map = dbs_col_map_new(3);
  if (!map) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"CMAP"}), SPC_SEV_ERROR);
    dbc_free_cursor(sel);
    return -1;
  }
  // The insert reads its values from the row buffer of the CAUSE_CODE binding; what the map does
  // not fill (ASSIGNABLE) stays NULL.
  map->a = b->hsdata;
  map->b = sel->fetch;
  for (int i = 0; i < 3; i++)
    map->pair[i] = DBS_COLPAIR{int16_t(dbs_field_index(b->def, pairs[i].to)), int16_t(from[i]), DBS_MAP_SAME};
  int rc = -1;
  DBS_CURSOR* ins = nullptr;
  char* sql = dbs_sql_buffer();
  if (dbs_prepare_cursor(sel) == 0 && dbs_build_insert_tbl(b->def, b->name, 1, sql, DBS_SQL_SIZE) == 0 &&
      (ins = dbc_new_cursor(sql, nullptr, b->hsdata, 0, DBS_WRITER)) && dbs_add_cursor(g->session, ins) == 0 &&
      dbs_prepare_cursor(ins) == 0)
    rc = dbs_copy_rows(ins, sel, map);
  if (rc != 0) hist::msg_errtext();
  if (dbc_commit_cursor(sel, 0) != 0 || (ins && dbc_commit_cursor(ins, 0) != 0)) {
    if (rc == 0) hist::msg_errtext();
    rc = -1;
  }
  dbc_free_cursor(sel);
  dbc_free_cursor(ins);
  if (rc == 0 && del && dbs_drop_table(source, kSource) != 0) {
    hist::msg_errtext();
    rc = -1;
  }
  dbs_col_map_free(map);
  return rc;
}
