// dbs_table.cpp: table definitions, the SQL types by server kind and the probe table, the text
// builders, column buffers from definitions, and the statements that create, pack and drop tables
// and indexes.
#include "dbs_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_internal.h"

namespace {

const char* const PROBE_TABLE = "hdttypes";
const char* const PROBE_CREATE = "create table hdttypes (dbtsmint smallint, dbtint int, dbtfloat float, dbtchar char(5))";

constexpr size_t SQL_MAX = DBS_SQL_SIZE - 1;  // characters of one statement

bool owned(const DBS_TBLDEF* def) { return def && def->owner == DBS_TBLDEF_OWNED; }

// A column of an area by name without regard to case (probe columns come back upper-cased or not).
const HS_COL* probe_col(const HS_DA* da, const char* name) {
  if (!da) return nullptr;
  for (int i = 0; i < da->ncols; i++)
    if (da->col[i].name && strcasecmp(da->col[i].name, name) == 0) return &da->col[i];
  return nullptr;
}

int too_long() { return dbs_fail(DBE_Q2LONG, "DBE_Q2LONG"); }

// Runs a built statement at once on the writer side; on kind 2 the reader is committed first.
int run_ddl(DBS_SESSION* s, const std::string& sql) {
  if (sql.size() > SQL_MAX) return too_long();
  if (dbs_server_kind(s) == 2) dbs_commit(s, DBS_COMMIT_FORCE, 0);
  return dbs_exec_now(s, sql.c_str(), 0, 0);
}

// After a failed statement on a table: the key's text in front of the error; a table that is not
// there is DBS_NOTABLE, any other failure -1.
int table_failed(const char* key, const char* table) {
  dbs_prefix_key(key, {table});
  return dbs_get_errcode() == DBE_NOTBL ? DBS_NOTABLE : -1;
}

}  // namespace

// ---- definitions ----

DBS_TBLDEF* dbs_new_tbldef(int nfields, int nindexes) {
  if (nfields < 1 || nfields >= 0x8000 || nindexes < 0 || nindexes >= 0x8000) {
    dbs_invarg("dbs_new_tbldef()");
    return nullptr;
  }
  DBS_TBLDEF* def = static_cast<DBS_TBLDEF*>(dbs_alloc(sizeof(DBS_TBLDEF)));
  if (!def) return nullptr;
  def->fields = static_cast<DBS_FIELD*>(dbs_alloc(sizeof(DBS_FIELD) * size_t(nfields)));
  if (nindexes) def->indexes = static_cast<DBS_INDEX*>(dbs_alloc(sizeof(DBS_INDEX) * size_t(nindexes)));
  if (!def->fields || (nindexes && !def->indexes)) {
    std::free(def->fields);
    std::free(def->indexes);
    std::free(def);
    return nullptr;
  }
  def->nfields = int16_t(nfields);
  def->nindexes = int16_t(nindexes);
  def->owner = DBS_TBLDEF_OWNED;
  return def;
}

void dbs_free_tbldef(DBS_TBLDEF* def) {
  if (!owned(def)) return;  // a task's constant definition is never freed
  for (int i = 0; i < def->nfields; i++)
    if (def->fields[i].reserved & 1) std::free(const_cast<char*>(def->fields[i].name));
  for (int i = 0; i < def->nindexes; i++) {
    if (def->indexes[i].reserved & 1) std::free(const_cast<char*>(def->indexes[i].suffix));
    if (def->indexes[i].reserved & 2) std::free(const_cast<int16_t*>(def->indexes[i].fields));
  }
  std::free(def->fields);
  std::free(def->indexes);
  def->owner = 0;
  std::free(def);
}

int dbs_set_field(DBS_TBLDEF* def, int i, const char* name, int type, int length) {
  if (!owned(def) || i < 0 || i >= 0x7FFF || !name) return dbs_invarg("dbs_set_field()");
  const DBS_TYPEREC* rec = dbs_field_type(type, -1);
  if (!rec) return -1;
  if (type == DBS_FT_CHAR && (length < 1 || length >= 0x7FFF)) return dbs_invarg("dbs_set_field()");
  if (i >= def->nfields) {
    DBS_FIELD* grown = static_cast<DBS_FIELD*>(std::realloc(def->fields, sizeof(DBS_FIELD) * size_t(i + 1)));
    if (!grown) return dbs_nomem();
    std::memset(grown + def->nfields, 0, sizeof(DBS_FIELD) * size_t(i + 1 - def->nfields));
    def->fields = grown;
    def->nfields = int16_t(i + 1);
  }
  char* copy = dbs_strdup(name);
  if (!copy) return -1;
  DBS_FIELD& f = def->fields[i];
  if (f.reserved & 1) std::free(const_cast<char*>(f.name));
  f.name = copy;
  f.reserved |= 1;
  f.type = int16_t(type);
  f.length = int16_t(type == DBS_FT_CHAR ? length : rec->length);
  return 0;
}

int dbs_set_index(DBS_TBLDEF* def, int i, const char* suffix, int nfields, const int16_t* fields, int flags) {
  if (!owned(def) || i < 0 || i >= 0x7FFF || !suffix || nfields < 1 || nfields >= 0x8000 || !fields)
    return dbs_invarg("dbs_set_index()");
  if (i >= def->nindexes) {
    DBS_INDEX* grown = static_cast<DBS_INDEX*>(std::realloc(def->indexes, sizeof(DBS_INDEX) * size_t(i + 1)));
    if (!grown) return dbs_nomem();
    std::memset(grown + def->nindexes, 0, sizeof(DBS_INDEX) * size_t(i + 1 - def->nindexes));
    def->indexes = grown;
    def->nindexes = int16_t(i + 1);
  }
  char* s = dbs_strdup(suffix);
  int16_t* nums = static_cast<int16_t*>(dbs_alloc(sizeof(int16_t) * size_t(nfields)));
  if (!s || !nums) {
    std::free(s);
    std::free(nums);
    return -1;
  }
  std::memcpy(nums, fields, sizeof(int16_t) * size_t(nfields));
  DBS_INDEX& x = def->indexes[i];
  if (x.reserved & 1) std::free(const_cast<char*>(x.suffix));
  if (x.reserved & 2) std::free(const_cast<int16_t*>(x.fields));
  x.suffix = s;
  x.fields = nums;
  x.nfields = int16_t(nfields);
  x.flags = int16_t(flags);
  x.reserved |= 3;
  return 0;
}

int dbs_field_index(const DBS_TBLDEF* def, const char* name) {
  if (!def || !name) return -1;
  for (int i = 0; i < def->nfields; i++)
    if (def->fields[i].name && std::strcmp(def->fields[i].name, name) == 0) return i;
  return -1;
}

const DBS_FIELD* dbs_find_field(const DBS_TBLDEF* def, const char* name) {
  int i = dbs_field_index(def, name);
  return i < 0 ? nullptr : &def->fields[i];
}

const DBS_TYPEREC* dbs_field_type(int type, int server_kind) {
  static DBS_TYPEREC rec;
  bool k1 = server_kind == 1;
  switch (type) {
    case DBS_FT_SMALLINT:
      rec = {"smallint", int16_t(k1 ? HS_T_DOUBLE : HS_T_SHORT), DBS_CODE_NUMBER, int16_t(k1 ? 8 : 2)};
      break;
    case DBS_FT_FLOAT:
      rec = {"float", HS_T_DOUBLE, DBS_CODE_NUMBER, 8};
      break;
    case DBS_FT_CHAR:
      rec = {"char", HS_T_TEXT, DBS_CODE_TEXT, 0};
      break;
    case DBS_FT_INT:
      rec = {"int", int16_t(k1 ? HS_T_DOUBLE : HS_T_LONG), DBS_CODE_NUMBER, int16_t(k1 ? 8 : 4)};
      break;
    case DBS_FT_DATE:
      rec = {server_kind == 2 ? "timestamp" : server_kind == 4 ? "datetime" : "date", HS_T_TEXT, DBS_CODE_DATE, 14};
      break;
    default:
      dbs_fail(DBE_BAD_FLDTYPE, "DBE_BAD_FLDTYPE", {type});
      return nullptr;
  }
  return &rec;
}

const DBS_TYPEREC* dbs_probe_field_type(DBS_SESSION* s, int type) {
  int kind = s ? dbs_server_kind(s) : -1;
  const DBS_TYPEREC* rec = dbs_field_type(type, kind);
  if (!rec || !s || !s->types) return rec;
  static DBS_TYPEREC probed;
  probed = *rec;
  const HS_COL* c = nullptr;
  switch (type) {
    case DBS_FT_SMALLINT:
      c = probe_col(s->types, "dbtsmint");
      break;
    case DBS_FT_INT:
      c = probe_col(s->types, "dbtint");
      break;
    case DBS_FT_FLOAT:
      c = probe_col(s->types, "dbtfloat");
      break;
    case DBS_FT_CHAR:
      if (const HS_COL* k = probe_col(s->types, "dbtchar")) probed.kind = k->type;
      return &probed;
    default:
      return &probed;
  }
  if (c) {
    probed.kind = c->type;
    probed.length = c->length;
  }
  return &probed;
}

// ---- text builders ----

int dbs_field_names(const DBS_TBLDEF* def, int count, const int16_t* fields, const char* suffix, char* out,
                    size_t size) {
  if (!def || !out || size == 0 || count < 0) return dbs_invarg("dbs_field_names()");
  out[0] = '\0';
  std::string s;
  bool first = true;
  for (int i = 0; i < count; i++) {
    int k = fields ? fields[i] : i;
    if (k < 0 || k >= def->nfields) continue;
    if (!first) s += ", ";
    s += def->fields[k].name ? def->fields[k].name : "";
    if (suffix) s += suffix;
    first = false;
  }
  if (dbs_strncat(out, s.c_str(), size) != 0) return too_long();
  return 0;
}

int dbs_build_insert_tbl(const DBS_TBLDEF* def, const char* table, int insert, char* out, size_t size) {
  if (!def || !table || !out || size == 0) return dbs_invarg("dbs_build_insert_tbl()");
  char names[DBS_TEXT_SIZE];
  if (dbs_field_names(def, def->nfields, nullptr, nullptr, names, sizeof names) != 0) return -1;
  return dbs_build_insert(table, names, def->nfields, insert, out, size);
}

char* dbs_field_sql(char* out, size_t size, int server_kind, const char* table, const char* name, int type,
                    int length) {
  (void)table;
  if (!out || size == 0 || !name) {
    dbs_invarg("dbs_field_sql()");
    return nullptr;
  }
  if (dbs_check_name(name) != 0) return nullptr;
  const DBS_TYPEREC* rec = dbs_field_type(type, server_kind);
  if (!rec) {
    dbs_fail(DBE_BAD_FLDTYPE, "DBE_BAD_FLDTYPE", {name});
    return nullptr;
  }
  std::string s = std::string(name) + " " + rec->sql;
  if (type == DBS_FT_CHAR) {
    if (length < 1) {
      dbs_invarg("dbs_field_sql()");
      return nullptr;
    }
    s += " (" + std::to_string(unsigned(length)) + ")";
  }
  if (server_kind == 4) s += " NULL";
  if (dbs_strncat(out, s.c_str(), size) != 0) {
    too_long();
    return nullptr;
  }
  return out;
}

// ---- column buffers ----

int dbs_define_field_col(HS_DA* da, int col, int server_kind, const DBS_FIELD* field, int with_name) {
  if (!da || !field) return dbs_invarg("dbs_define_field_col()");
  const DBS_TYPEREC* rec = dbs_field_type(field->type, server_kind);
  if (!rec) return -1;
  int len = rec->length ? rec->length : field->length;
  // A date travels as a text of 14 characters: its buffer needs the NUL behind them, or the
  // historian cuts the last digit of the seconds.
  if (rec->code == DBS_CODE_DATE) len += 1;
  return dbs_define_col(da, col, rec->kind, rec->code, len, with_name ? field->name : nullptr);
}

HS_DA* dbs_tbldef_cols(const DBS_TBLDEF* def, int server_kind, int rows, int count, const int16_t* fields) {
  if (!def || count < 1 || count > def->nfields) {
    dbs_invarg("dbs_tbldef_cols()");
    return nullptr;
  }
  for (int i = 0; fields && i < count; i++)
    if (fields[i] < 0 || fields[i] >= def->nfields) {
      dbs_invarg("dbs_tbldef_cols()");
      return nullptr;
    }
  HS_DA* da = dbs_new_cols(count);
  if (!da) return nullptr;
  for (int i = 0; i < count; i++) {
    if (dbs_define_field_col(da, i, server_kind, &def->fields[fields ? fields[i] : i], 1) != 0) {
      dbs_free_cols(da, 1);
      return nullptr;
    }
  }
  if (rows > 0 && dbs_alloc_rows(da, rows) != 0) {
    dbs_free_cols(da, 1);
    return nullptr;
  }
  return da;
}

// ---- tables ----

int dbs_create_table_sql(DBS_SESSION* s, const char* table, int nfields, const DBS_FIELD* fields) {
  if (!s || !table || nfields < 1 || !fields) return dbs_invarg("dbs_create_table_sql()");
  if (dbs_check_name(table) != 0) return -1;
  for (int i = 0; i < nfields; i++)
    if (dbs_check_name(fields[i].name) != 0) return -1;
  int kind = dbs_server_kind(s);
  if (kind < 0) return -1;
  std::string sql = std::string("CREATE TABLE ") + table + " ( ";
  for (int i = 0; i < nfields; i++) {
    char f[DBS_TEXT_SIZE] = "";
    if (!dbs_field_sql(f, sizeof f, kind, table, fields[i].name, fields[i].type, fields[i].length)) return -1;
    if (i) sql += ", ";
    sql += f;
  }
  sql += " )";
  if (run_ddl(s, sql) != 0) return dbs_prefix_key("DBE_CREATE_TBL", {table});
  return 0;
}

int dbs_create_index(DBS_SESSION* s, const char* table, const char* index, const char* fields, int unique) {
  if (!s || !table || !index || !fields) return dbs_invarg("dbs_create_index()");
  if (dbs_check_name(table) || dbs_check_name(index) || dbs_check_name_list(fields)) return -1;
  std::string sql = std::string("CREATE") + (unique ? " UNIQUE" : "") + " INDEX " + index + " ON " + table + " (" +
                    fields + ")";
  if (run_ddl(s, sql) != 0) return dbs_prefix_key("DBE_CREATE_NDX", {index, table, fields});
  return 0;
}

int dbs_create_indexes(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table) {
  if (!s || !def || !table) return dbs_invarg("dbs_create_indexes()");
  int rc = 0;
  for (int i = 0; i < def->nindexes; i++) {
    const DBS_INDEX& x = def->indexes[i];
    char list[DBS_TEXT_SIZE];
    std::string name = std::string(table) + (x.suffix ? x.suffix : "");
    if (!x.fields || dbs_field_names(def, x.nfields, x.fields, nullptr, list, sizeof list) != 0) {
      if (!x.fields) dbs_invarg("dbs_create_indexes()");
      rc = -1;
      continue;
    }
    if (dbs_create_index(s, table, name.c_str(), list, x.flags & DBS_NDX_UNIQUE) != 0) rc = -1;
  }
  return rc;
}

int dbs_create_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table) {
  if (!s || !def || !table) return dbs_invarg("dbs_create_table()");
  if (dbs_create_table_sql(s, table, def->nfields, def->fields) != 0) return -1;
  return dbs_create_indexes(s, def, table);
}

const char* dbs_create_temp_table(DBS_SESSION* s, const DBS_TBLDEF* def, int with_indexes) {
  static char name[16];
  if (!s || !def) {
    dbs_invarg("dbs_create_temp_table()");
    return nullptr;
  }
  bool found = false;
  for (unsigned n = 0; n <= 9999 && !found; n++) {
    std::snprintf(name, sizeof name, "HADT%04u", n % 10000);
    int r = dbs_table_exists(s, name);
    if (r == DBS_NOTABLE) found = true;
    else if (r != 0) return nullptr;  // not an answer about the name: asking on would fail the same way
  }
  if (!found) {
    dbs_fail(-HSTBLEXISTS, "DBE_CREATE_TBL", {"HADT9999"});
    return nullptr;
  }
  if (dbs_create_table_sql(s, name, def->nfields, def->fields) != 0) return nullptr;
  if (with_indexes && dbs_create_indexes(s, def, name) != 0) return nullptr;
  return name;
}

int dbs_pack_table(DBS_SESSION* s, const char* table) {
  if (!s || !table) return dbs_invarg("dbs_pack_table()");
  if (dbs_check_name(table) != 0) return -1;
  if (dbs_server_kind(s) != 3) return 0;
  if (dbs_exec_now(s, (std::string("PACK TABLE ") + table).c_str(), 0, 0) != 0)
    return table_failed("DBE_PACK_TBL", table);
  return 0;
}

int dbs_drop_table(DBS_SESSION* s, const char* table) {
  if (!s || !table) return dbs_invarg("dbs_drop_table()");
  if (dbs_check_name(table) != 0) return -1;
  if (run_ddl(s, std::string("DROP TABLE ") + table) != 0) return table_failed("DBE_DROP_TBL", table);
  return 0;
}

int dbs_drop_index(DBS_SESSION* s, const char* index) {
  if (!s || !index) return dbs_invarg("dbs_drop_index()");
  if (dbs_check_name(index) != 0) return -1;
  if (run_ddl(s, std::string("DROP INDEX ") + index) != 0) {
    // An index that is not there is what the drop wants; any other refusal is a failure.
    if (dbs_get_errcode() == -HSDBERROR && dbs_get_errnum() == DBS_DB_NOINDEX) return 0;
    return dbs_prefix_key("DBE_DROP_NDX", {index});
  }
  return 0;
}

int dbs_remove_table(DBS_SESSION* s, const DBS_TBLDEF* def, const char* table) {
  if (!s || !def || !table) return dbs_invarg("dbs_remove_table()");
  int rc = 0;
  for (int i = 0; i < def->nindexes; i++) {
    std::string name = std::string(table) + (def->indexes[i].suffix ? def->indexes[i].suffix : "");
    if (dbs_drop_index(s, name.c_str()) != 0) rc = -1;
  }
  int r = dbs_drop_table(s, table);
  return rc != 0 ? rc : r;
}

int dbs_table_exists(DBS_SESSION* s, const char* table) {
  HS_DA* da = nullptr;
  int r = dbs_describe_table(s, table, &da);
  dbs_free_cols(da, 1);
  return r;
}

int dbs_get_tbldef(DBS_SESSION* s, const char* table, DBS_TBLDEF** out) {
  if (out) *out = nullptr;
  if (!s || !table || !out) return dbs_invarg("dbs_get_tbldef()");
  HS_DA* da = nullptr;
  int r = dbs_describe_table(s, table, &da);
  if (r != 0) return r;
  DBS_TBLDEF* def = da->ncols > 0 ? dbs_new_tbldef(da->ncols, 0) : nullptr;
  if (!def) {
    if (da->ncols == 0) dbs_fail(DBE_NOTBL, "DBE_NOTBL", {table});
    dbs_free_cols(da, 1);
    return -1;
  }
  for (int i = 0; i < da->ncols; i++) {
    const HS_COL& c = da->col[i];
    int type = c.type == HS_T_DOUBLE ? DBS_FT_FLOAT
               : c.type == HS_T_TEXT ? (c.code == DBS_CODE_DATE ? DBS_FT_DATE : DBS_FT_CHAR)
               : c.type == HS_T_LONG ? DBS_FT_INT
                                     : DBS_FT_SMALLINT;
    int length = c.type == HS_T_TEXT ? c.fourth : c.length;
    if (type == DBS_FT_CHAR && length < 1) length = c.length > 1 ? c.length - 1 : 1;
    if (dbs_set_field(def, i, c.name ? c.name : "", type, length) != 0) {
      dbs_free_tbldef(def);
      dbs_free_cols(da, 1);
      return -1;
    }
  }
  dbs_free_cols(da, 1);
  *out = def;
  return 0;
}

int dbs_probe_types(DBS_SESSION* s) {
  if (!s) return dbs_invarg("dbs_probe_types()");
  if (s->types) return 0;
  HS_DA* da = nullptr;
  int r = dbs_describe_table(s, PROBE_TABLE, &da);
  if (r == DBS_NOTABLE) {
    dbs_exec_now(s, PROBE_CREATE, 1, 0);  // another task may have made it meanwhile: describe again
    r = dbs_describe_table(s, PROBE_TABLE, &da);
  }
  if (r == 0) s->types = da;
  return r;
}
