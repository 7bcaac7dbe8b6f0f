// dbs_adapt.cpp: an existing table against its definition: checking it, altering its columns,
// rebuilding it through a temporary table, and copying rows and whole tables.
#include <cstring>
#include <string>

#include "dbs_internal.h"
#include "dbs_table.h"

namespace {

// Two column kinds match once HS_T_SHORT is folded into HS_T_INT16, so a column described under
// one name and probed under the other is no difference. Other kinds must be equal.
bool same_kind(int a, int b) {
  auto norm = [](int k) { return k == HS_T_SHORT ? HS_T_INT16 : k; };  // both are 16-bit integers
  return norm(a) == norm(b);
}

// The field type a column of a definition's buffer stands for.
int field_type_of(const HS_COL& c) {
  // A date is held as text and only its code tells it from a char column. Kinds without a case of
  // their own become small integers.
  switch (c.type) {
    case HS_T_DOUBLE:
      return DBS_FT_FLOAT;
    case HS_T_TEXT:
      return c.code == DBS_CODE_DATE ? DBS_FT_DATE : DBS_FT_CHAR;
    case HS_T_LONG:
      return DBS_FT_INT;
    default:
      return DBS_FT_SMALLINT;
  }
}

// The error record kept across a clean-up that may overwrite it.
struct SavedError {
  int code;
  int32_t num;
  std::string text;
  // The text is copied into a string because the record's own text lies in the shared work area,
  // which the next error overwrites.
  SavedError() : code(dbs_get_errcode()), num(dbs_get_errnum()), text(dbs_get_errtext()) {}
  void restore() const { dbs_restore_error(code, num, text.c_str()); }
};

// Returns the empty string when the names cannot be built, for instance when they exceed
// DBS_SQL_SIZE; the caller takes that as failure.
std::string col_list(const HS_DA* da) {
  char names[DBS_SQL_SIZE];
  if (dbs_col_names(da, da->ncols, nullptr, names, sizeof names) != 0) return "";
  return names;
}

}  // namespace

// Stops at the first difference, records it and returns DBS_DIFFERS; bad arguments give the result
// of dbs_invarg instead. Fields are matched by name, so column order does not matter. With exact
// 0, extra columns in the table are accepted.
int dbs_check_fields(DBS_SESSION* s, const DBS_TBLDEF* def, const HS_DA* desc, const char* table, int exact) {
  if (!def || !desc || !table) return dbs_invarg("dbs_check_fields()");
  if (exact && def->nfields != desc->ncols) {
    dbs_fail(DBE_MIS_FLDNUM, "DBE_MIS_FLDNUM", {table, def->nfields, desc->ncols});
    return DBS_DIFFERS;
  }
  for (int i = 0; i < def->nfields; i++) {
    const DBS_FIELD& f = def->fields[i];
    int k = f.name ? dbs_find_col(desc, f.name) : -1;
    if (k < 0) {
      dbs_fail(DBE_NO_FIELD, "DBE_NO_FIELD", {f.name ? f.name : "", table});
      return DBS_DIFFERS;
    }
    const HS_COL& c = desc->col[k];
    const DBS_TYPEREC* rec = dbs_probe_field_type(s, f.type);
    if (!rec) return DBS_DIFFERS;
    // Kind and code must both match: a date and a char field can share the text kind and differ
    // only in code.
    if (!same_kind(rec->kind, c.type) || rec->code != c.code) {
      dbs_fail(DBE_MIS_FLDTYPE, "DBE_MIS_FLDTYPE", {table, f.name, f.type, c.type});
      return DBS_DIFFERS;
    }
    // Length is compared for char fields alone.
    if (f.type == DBS_FT_CHAR && f.length != c.fourth) {
      dbs_fail(DBE_MIS_FLDSIZE, "DBE_MIS_FLDSIZE", {table, f.name, f.length, c.fourth});
      return DBS_DIFFERS;
    }
  }
  return 0;
}

int dbs_check_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table, int exact) {
  if (!s || !def || !table) return dbs_invarg("dbs_check_table()");
  dbs_probe_types(s);
  HS_DA* desc = nullptr;
  int r = dbs_describe_table(s, table, &desc);
  if (r != 0) return r;
  r = dbs_check_fields(s, def, desc, table, exact);
  dbs_free_cols(desc, 1);
  return r;
}

// In each pair, a indexes the wanted columns and b the existing ones; a negative index means no
// partner. With id and qty wanted and id and old present, an unchanged id is skipped, qty is added
// and old is dropped. Each pair is a statement of its own, and the first failure ends the loop
// with earlier statements already executed.
int dbs_alter_columns(DBS_SESSION* s, const char* table, const DBS_COLMAP* map) {
  if (!s || !table || !map || !map->a || !map->b) return dbs_invarg("dbs_alter_columns()");
  if (dbs_check_name(table) != 0) return -1;
  int kind = dbs_server_kind(s);
  if (kind == 2) dbs_commit(s, DBS_COMMIT_FORCE, 0);
  for (int i = 0; i < map->n; i++) {
    const DBS_COLPAIR& p = map->pair[i];
    std::string sql = std::string("ALTER TABLE ") + table;
    if (p.a >= 0 && (p.b < 0 || p.code != DBS_MAP_SAME)) {
      const HS_COL& c = map->a->col[p.a];
      char f[DBS_TEXT_SIZE] = "";
      int type = field_type_of(c);
      if (!dbs_field_sql(f, sizeof f, kind, table, c.name ? c.name : "", type, c.type == HS_T_TEXT ? c.fourth : c.length))
        return -1;
      sql += (p.b < 0 ? " ADD " : " ALTER ") + std::string(f);
    } else if (p.a < 0 && p.b >= 0) {
      const char* name = map->b->col[p.b].name;
      if (dbs_check_name(name) != 0) return -1;
      sql += std::string(" DROP ") + name;
    } else {
      continue;
    }
    int r = dbs_exec_now(s, sql.c_str(), 0, 0);
    if (r != 0) return r;
  }
  return 0;
}

// Reads blocks of rows, moves each row into row 0 of the insert's bind buffer and executes the
// insert once per row. Both cursors must be prepared beforehand, and committing is left to the
// caller.
int dbs_copy_rows(DBS_CURSOR* ins, DBS_CURSOR* sel, const DBS_COLMAP* map) {
  if (!ins || !sel || !ins->bind || !sel->fetch) return dbs_invarg("dbs_copy_rows()");
  if (dbc_execute_cursor(sel, 0) != 0) return -1;
  HS_DA* to = ins->bind;
  HS_DA* from = sel->fetch;
  // Target columns that have no partner in the map are not written below, so they keep this null
  // in each inserted row.
  dbs_null_row(to, 0);
  // The map can be used in either direction. The buffer's address decides which side is the
  // source, so the select must fetch into the map's own column description.
  bool select_is_b = map && map->b == from;
  int want = from->cap;
  for (;;) {
    int n = 0;
    if (dbc_fetch_cursor(sel, want, &n) != 0) return -1;
    for (int row = 0; row < n; row++) {
      if (map) {
        for (int i = 0; i < map->n; i++) {
          const DBS_COLPAIR& p = map->pair[i];
          if (p.a < 0 || p.b < 0) continue;
          if (select_is_b) dbs_copy_value(to, p.a, 0, from, p.b, row);
          else dbs_copy_value(to, p.b, 0, from, p.a, row);
        }
      } else {
        // Without a map, columns pair by position, up to the shorter of the two lists.
        int cols = to->ncols < from->ncols ? to->ncols : from->ncols;
        for (int c = 0; c < cols; c++) dbs_copy_value(to, c, 0, from, c, row);
      }
      if (dbc_execute_cursor(ins, 0) != 0) return -1;
    }
    // A block that is not full is the last. With a capacity of 100, 250 rows arrive as 100, 100
    // and 50; 200 rows need a third fetch that returns 0.
    if (n < want) break;
  }
  return 0;
}

// Creates the target table and fills it from the source. A null def is read from the source table
// and freed at the end. Both sessions may be the same one, as in dbs_rebuild_table.
int dbs_copy_table(DBS_SESSION* dst, const char* dtable, const DBS_TBLDEF* def, DBS_SESSION* src, const char* stable) {
  if (!dst || !dtable || !src || !stable) return dbs_invarg("dbs_copy_table()");
  if (dbs_check_name(dtable) || dbs_check_name(stable)) return -1;
  DBS_TBLDEF* own = nullptr;
  if (!def) {
    if (dbs_get_tbldef(src, stable, &own) != 0) return -1;
    def = own;
  }
  int rc = -1;
  DBS_CURSOR* sel = nullptr;
  DBS_CURSOR* ins = nullptr;
  char names[DBS_SQL_SIZE];
  char insert[DBS_SQL_SIZE];
  if (dbs_create_table(dst, def, dtable) == 0) {
    dbs_commit(dst, 0, 0);
    if (dbs_field_names(def, def->nfields, nullptr, nullptr, names, sizeof names) == 0 &&
        dbs_check_name_list(names) == 0 && dbs_build_insert_tbl(def, dtable, 1, insert, sizeof insert) == 0) {
      std::string select = std::string("SELECT ") + names + " FROM " + stable;
      sel = dbs_open_cursor(src, select.c_str(), DBS_READER, 100);
      ins = sel ? dbs_open_cursor(dst, insert, DBS_WRITER, 1) : nullptr;
      if (ins && dbs_prepare_cursor(sel) == 0 && dbs_prepare_cursor(ins) == 0) rc = dbs_copy_rows(ins, sel, nullptr);
    }
  }
  if (sel && dbc_commit_cursor(sel, 0) != 0) rc = -1;
  // Rows that were sent but not committed are not copied.
  if (ins && dbc_commit_cursor(ins, 0) != 0) rc = -1;
  dbc_free_cursor(sel);
  dbc_free_cursor(ins);
  dbs_free_tbldef(own);
  return rc;
}

// The rows travel twice: through the map into a temporary table, then into a newly created table
// of the old name. The caller must have allocated row buffers for both sides of the map.
int dbs_rebuild_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table, DBS_COLMAP* map) {
  if (!s || !def || !table || !map || !map->a || !map->b) return dbs_invarg("dbs_rebuild_table()");
  if (dbs_check_name(table) != 0) return -1;
  const char* t = dbs_create_temp_table(s, def, 0);
  if (!t) return -1;
  std::string tmp = t;
  dbs_commit(s, 0, 0);
  int copied = -1;
  std::string cols = col_list(map->b);
  char insert[DBS_SQL_SIZE];
  DBS_CURSOR* sel = nullptr;
  DBS_CURSOR* ins = nullptr;
  if (!cols.empty() && dbs_check_name_list(cols.c_str()) == 0 &&
      dbs_build_insert_cols(map->a, tmp.c_str(), 1, insert, sizeof insert) == 0) {
    std::string select = "SELECT " + cols + " FROM " + table;
    sel = dbc_new_cursor(select.c_str(), map->b, nullptr, 0, DBS_READER);
    ins = dbc_new_cursor(insert, nullptr, map->a, 0, DBS_WRITER);
    if (sel && ins && dbs_add_cursor(s, sel) == 0 && dbs_add_cursor(s, ins) == 0 && dbs_prepare_cursor(sel) == 0 &&
        dbs_prepare_cursor(ins) == 0)
      copied = dbs_copy_rows(ins, sel, map);
  }
  // A failed commit counts as a failed copy, so the old table is not removed on the strength of
  // uncommitted rows.
  if (dbs_commit(s, 0, 0) != 0) copied = -1;
  dbc_free_cursor(sel);
  dbc_free_cursor(ins);
  // The order of the test matters: the old table is removed only after the copy has succeeded.
  if (copied != 0 || dbs_remove_table(s, def, table) != 0) {
    SavedError e;
    dbs_drop_table(s, tmp.c_str());
    e.restore();
    return -1;
  }
  // The old table is gone by now, so a failure here keeps the temporary table and names it in the
  // error.
  if (dbs_copy_table(s, table, def, s, tmp.c_str()) != 0) {
    // The reason is saved before dbs_fail replaces the record, then appended to the new text.
    std::string why = dbs_get_errtext();
    dbs_fail(DBE_DATA_IN_TMP, "DBE_DATA_IN_TMP", {tmp.c_str()});
    if (!why.empty()) dbs_append_error(why.c_str());
    return -1;
  }
  dbs_drop_table(s, tmp.c_str());
  dbs_commit(s, 0, 0);
  return 0;
}

int dbs_adapt_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table) {
  if (!s || !def || !table) return dbs_invarg("dbs_adapt_table()");
  HS_DA* desc = nullptr;
  if (dbs_describe_table(s, table, &desc) != 0) return -1;
  if (dbs_check_fields(s, def, desc, table, 1) == 0) {
    dbs_free_cols(desc, 1);
    return 0;
  }
  int kind = dbs_server_kind(s);
  HS_DA* mine = dbs_tbldef_cols(def, kind, 0, def->nfields, nullptr);
  DBS_COLMAP* map = mine ? dbs_col_map(mine, desc) : nullptr;
  int rc = -1;
  if (map) {
    bool changes = false, additions = false;
    for (int i = 0; i < map->n; i++) {
      const DBS_COLPAIR& p = map->pair[i];
      // A dropped or altered column is a change; a wanted column the table lacks is an addition.
      if (p.a < 0 || (p.b >= 0 && p.code != DBS_MAP_SAME)) changes = true;
      else if (p.b < 0) additions = true;
    }
    if (!changes && !additions) {
      rc = 0;
    } else if (kind == 0 || ((kind == 1 || kind == 2 || kind == 4) && !changes)) {
      rc = dbs_alter_columns(s, table, map) == 0 ? 0 : -1;
    } else if (dbs_alloc_rows(mine, 1) == 0 && dbs_alloc_rows(desc, 100) == 0) {
      rc = dbs_rebuild_table(s, def, table, map);
    }
  }
  dbs_col_map_free(map);
  dbs_free_cols(mine, 1);
  dbs_free_cols(desc, 1);
  return rc;
}
