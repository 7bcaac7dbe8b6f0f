// The schema table ct/dbschema.ct: loading and checking it at start-up (two passes over its
// tables: the first checks and registers the schemas, the second fills them), the tag-log schemas,
// the statements that create a table from a schema, and the reading of a CT table's records.
#include "hsv_schema.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "hsc_field.h"
#include "hsv_ora.h"
#include "kvcm.h"
#include "rowvault.h"

HSV_SCHEMA* hsv_schemas = nullptr;

namespace {

constexpr const char* kFile = "ct/dbschema.ct";
constexpr const char* kSecurity = "SECURITY_LOG";
constexpr const char* kOperEvent = "OPEREVENT";

const char* const ROLES[HSV_ROLE_LAST + 1] = {"DATA",    "TIME",    "SAMPLE", "BATCH",   "OPERNAME", "TMSTAMP",
                                              "EVNTYPE", "EVNTMSG", "TAGNAME", "VALUE", "OLDVALUE", "CLIENT"};

KVCM_FILE g_ct;

// Leading and trailing blanks go: names in fixed-width fields are often padded.
void trim(char* s)
{
  size_t n = std::strlen(s);
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1])))
    s[--n] = '\0';
  size_t k = 0;
  while (s[k] && std::isspace(static_cast<unsigned char>(s[k])))
    k++;
  if (k)
    std::memmove(s, s + k, n - k + 1);
}

[[noreturn]] void fatal(const char* key, HSV_ARGS args)
{
  kvcm_close(&g_ct);
  hsv_free_schemas();
  hsv_report(HSV_M_FATAL, 0, key, args);
  hsv_exit(1);
}

void error(const char* key, HSV_ARGS args) { hsv_report(HSV_M_ERROR, 0, key, args); }

bool select_table(uint32_t i)
{
  return kvcm_get_hdr(&g_ct, i) == KVCM_OK;
}

// Every record of the selected table; a record that cannot be read is fatal.
std::vector<uint8_t> read_records()
{
  std::vector<uint8_t> recs;
  if (hsv_ct_records(&g_ct, &recs) != 0)
    fatal("F_READ_CT", {kFile});
  return recs;
}

std::string header_name(size_t width)
{
  std::vector<uint8_t> hdr(g_ct.tbl.hdr_size);
  if (kvcm_read_hdr(&g_ct, hdr.data()) != KVCM_OK)
    fatal("F_READ_CT", {kFile});
  char name[32];
  hsc_text_field(name, sizeof name, hdr.data(), width < hdr.size() ? width : hdr.size());
  trim(name);
  return name;
}

uint32_t header_max_records()
{
  std::vector<uint8_t> hdr(g_ct.tbl.hdr_size);
  if (kvcm_read_hdr(&g_ct, hdr.data()) != KVCM_OK)
    fatal("F_READ_CT", {kFile});
  return hsc_le32(hdr.data() + 20);
}

// The name of a table id 5 schema: the table's own 10-character index-entry name.
std::string entry_name()
{
  char name[KVCM_NAME_SIZE + 1];
  hsc_text_field(name, sizeof name, reinterpret_cast<const uint8_t*>(g_ct.tbl.name), KVCM_NAME_SIZE);
  trim(name);
  return name;
}

void check_size(uint32_t index, uint32_t hdr, uint32_t rec)
{
  if ((hdr != UINT32_MAX && g_ct.tbl.hdr_size != hdr) || g_ct.tbl.rec_size != rec)
    fatal("F_BAD_CT_SIZE", {kFile, int(index)});
}

HSV_SCHEMA* find_exact(const std::string& name) { return hsv_find_schema(name.c_str()); }

// Registers a schema name with its field count (0: no fields known from this table) and room
// for `indexes` more indexes. The same name with another non-zero field count is fatal.
HSV_SCHEMA* register_schema(const std::string& name, size_t fields, size_t indexes)
{
  HSV_SCHEMA* s = find_exact(name);
  if (s) {
    if (fields && !s->fields.empty() && s->fields.size() != fields)
      fatal("F_DUP_SCHEMA", {name.c_str()});
  } else {
    s = new (std::nothrow) HSV_SCHEMA();
    if (!s)
      fatal("F_NO_MEMORY", {});
    std::snprintf(s->name, sizeof s->name, "%s", name.c_str());
    s->next = hsv_schemas;
    hsv_schemas = s;
  }
  try {
    if (fields && s->fields.empty())
      s->fields.resize(fields);
    s->indexes.reserve(s->indexes.capacity() + indexes);
  } catch (const std::bad_alloc&) {
    fatal("F_NO_MEMORY", {});
  }
  return s;
}

void remove_schema(HSV_SCHEMA* gone)
{
  for (HSV_SCHEMA** p = &hsv_schemas; *p; p = &(*p)->next)
    if (*p == gone) {
      *p = gone->next;
      delete gone;
      return;
    }
}

// A dimension: empty or "0" (after blanks) clears it; otherwise digits and blanks with at most
// one comma. Returns false for anything else.
bool clean_dim(char* dim)
{
  trim(dim);
  if (dim[0] == '\0' || std::strcmp(dim, "0") == 0) {
    dim[0] = '\0';
    return true;
  }
  int commas = 0;
  for (const char* p = dim; *p; p++) {
    if (*p == ',')
      commas++;
    else if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != ' ')
      return false;
  }
  return commas <= 1;
}

// The column names, type names and index column lists of a schema go into the statements that
// create a table: only plain identifiers are taken, so that no text of the file can change what
// those statements do.

// Splits text at the characters of `seps`: true when every piece, without the blanks around it,
// is a plain identifier (empty pieces are passed over with `skip_empty`, and refused without).
bool plain_pieces(const char* text, const char* seps, bool skip_empty)
{
  std::string piece;
  for (const char* p = text;; p++) {
    if (*p && !std::strchr(seps, *p)) {
      piece += *p;
      continue;
    }
    size_t b = piece.find_first_not_of(' ');
    std::string name = b == std::string::npos ? std::string() : piece.substr(b, piece.find_last_not_of(' ') - b + 1);
    if (name.empty() ? !skip_empty : !ora_identifier_ok(name.c_str(), 0))
      return false;
    if (!*p)
      return true;
    piece.clear();
  }
}

bool plain_column(const char* name) { return ora_identifier_ok(name, 0) != 0; }
// A type name is one or more words ("DOUBLE PRECISION"), or none when the role gives the type.
bool plain_type(const char* type) { return plain_pieces(type, " ", true); }
// Index columns are joined by '+' (or ',').
bool plain_index(const char* columns) { return plain_pieces(columns, "+,", false); }

// Checks the field records of a schema table: true when every field is good.
bool check_fields(const std::string& schema, const std::vector<uint8_t>& recs, uint32_t count)
{
  bool good = true;
  for (uint32_t i = 0; i < count; i++) {
    HSV_FIELD f;
    hsv_field_decode(recs.data() + size_t(i) * HSV_SCH_FIELD, &f);
    if (f.column[0] == '\0') {
      error("E_NO_SFIELD_NAME", {schema.c_str(), int(i + 1)});
      good = false;
      continue;
    }
    if (!plain_column(f.column)) {
      error("E_BAD_SCOLUMN", {schema.c_str(), f.column});
      good = false;
      continue;
    }
    if (!plain_type(f.type)) {
      error("E_BAD_STYPE", {schema.c_str(), f.column});
      good = false;
    }
    if (!clean_dim(f.dim)) {
      error("E_BAD_DIM", {schema.c_str(), f.column});
      good = false;
    }
    if (f.type[0] == '\0' && f.role == 0) {
      error("E_BAD_FIELD_TYPE", {schema.c_str(), f.column});
      good = false;
    }
  }
  return good;
}

// Checks the index records of a schema's index table: true when every one names plain columns.
bool check_indexes(const std::string& schema, const std::vector<uint8_t>& recs, uint32_t count)
{
  bool good = true;
  for (uint32_t i = 0; i < count; i++) {
    HSV_INDEX x;
    hsv_index_decode(recs.data() + size_t(i) * HSV_SCH_INDEX, &x);
    if (!plain_index(x.columns)) {
      error("E_BAD_SINDEX", {schema.c_str(), int(x.number)});
      good = false;
    }
  }
  return good;
}

// Copies the field records into the schema with the fixed types of the time, sample and batch
// roles; in a table id 5 the time-stamp field makes index 1.
void fill_fields(HSV_SCHEMA* s, const std::vector<uint8_t>& recs, uint32_t count, bool by_entry)
{
  s->fields.resize(count);
  for (uint32_t i = 0; i < count; i++) {
    HSV_FIELD& f = s->fields[i];
    hsv_field_decode(recs.data() + size_t(i) * HSV_SCH_FIELD, &f);
    clean_dim(f.dim);
    if (f.role == HSV_ROLE_TIME || f.role == HSV_ROLE_SAMPLE) {
      std::snprintf(f.type, sizeof f.type, "integer");
    } else if (f.role == HSV_ROLE_BATCH && f.type[0] == '\0') {
      std::snprintf(f.type, sizeof f.type, "character");
      std::snprintf(f.dim, sizeof f.dim, "64");
    }
    if (by_entry && f.role == HSV_ROLE_TMSTAMP) {
      HSV_INDEX x;
      std::memset(&x, 0, sizeof x);
      std::snprintf(x.columns, sizeof x.columns, "%s", f.column);
      x.number = 1;
      x.unique = 0;
      s->indexes.push_back(x);
    }
  }
}

// One tag-log record makes a whole schema: LOGTIME, TAGNAME and TAGVALUE with a unique index.
void add_taglog(const uint8_t* rec)
{
  char name[9], type[19], dim[9];
  hsc_text_field(name, sizeof name, rec + 18, 8);
  hsc_text_field(type, sizeof type, rec + 26, 18);
  hsc_text_field(dim, sizeof dim, rec + 44, 8);
  trim(name);
  trim(type);
  if (name[0] == '\0')
    return;
  if (!plain_type(type)) {
    error("E_BAD_STYPE", {name, "TAGVALUE"});
    error("E_BAD_SCHEMA", {name});
    return;
  }
  if (strcasecmp(type, "FLOAT") == 0 || strcasecmp(type, "SMALLINT") == 0 || strcasecmp(type, "INTEGER") == 0 ||
      !clean_dim(dim))
    dim[0] = '\0';
  HSV_SCHEMA* s = register_schema(name, 3, 1);
  s->fields.assign(3, HSV_FIELD{});
  std::snprintf(s->fields[0].column, sizeof s->fields[0].column, "LOGTIME");
  std::snprintf(s->fields[0].type, sizeof s->fields[0].type, "DATE");
  std::snprintf(s->fields[1].column, sizeof s->fields[1].column, "TAGNAME");
  std::snprintf(s->fields[1].type, sizeof s->fields[1].type, "CHAR");
  std::snprintf(s->fields[1].dim, sizeof s->fields[1].dim, "%u", unsigned(hsc_le16(rec + 4)));
  std::snprintf(s->fields[2].column, sizeof s->fields[2].column, "TAGVALUE");
  std::snprintf(s->fields[2].type, sizeof s->fields[2].type, "%s", type);
  std::snprintf(s->fields[2].dim, sizeof s->fields[2].dim, "%s", dim);
  HSV_INDEX x;
  std::memset(&x, 0, sizeof x);
  std::snprintf(x.columns, sizeof x.columns, "TAGNAME,LOGTIME");
  x.number = 1;
  x.unique = 1;
  s->indexes.assign(1, x);
  s->max_records = hsc_le32(rec);
}

}  // namespace

const char* hsv_role_name(int role) { return role >= 0 && role <= HSV_ROLE_LAST ? ROLES[role] : nullptr; }

void hsv_field_decode(const uint8_t* rec, HSV_FIELD* f)
{
  f->role = int16_t(hsc_le16(rec));
  hsc_text_field(f->column, sizeof f->column, rec + 2, 33);
  hsc_text_field(f->type, sizeof f->type, rec + 35, 18);
  hsc_text_field(f->dim, sizeof f->dim, rec + 53, 9);
  trim(f->column);
  trim(f->type);
}

void hsv_index_decode(const uint8_t* rec, HSV_INDEX* x)
{
  hsc_text_field(x->columns, sizeof x->columns, rec, 256);
  x->number = hsc_le16(rec + 256);
  x->unique = hsc_le16(rec + 258);
}

int hsv_load_schemas()
{
  hsv_report(HSV_M_SHOW, HSV_ST_STARTING, "S_LOADING", {kFile});
  std::memset(&g_ct, 0, sizeof g_ct);
  if (kvcm_open(&g_ct, hsv.app_dir, kFile) != KVCM_OK)
    return 0;  // no schema table: no schemas
  // Counts from the file are checked against its size before anything is sized by them.
  if (!kvcm_index_fits(&g_ct))
    fatal("F_READ_CT", {kFile});

  // Pass 1: check every table; remember which schema tables are good.
  std::vector<char> good(g_ct.count, 0);
  std::vector<std::string> bad;  // schemas whose index table is not good
  bool any = false;
  for (uint32_t i = 0; i < g_ct.count; i++) {
    if (!select_table(i))
      fatal("F_READ_CT", {kFile});
    uint16_t id = g_ct.tbl.id;
    if (id == 4) {
      check_size(i, HSV_SCH_IDXHDR, HSV_SCH_INDEX);
      std::string name = header_name(20);
      if (name == kSecurity)
        continue;
      if (name.empty()) {
        error("E_NO_SCHNAME", {kFile, int(i)});
        continue;
      }
      std::vector<uint8_t> recs = read_records();
      if (!check_indexes(name, recs, g_ct.tbl.rec_count)) {
        error("E_BAD_SCHEMA", {name.c_str()});
        bad.push_back(name);
        continue;
      }
      register_schema(name, 0, g_ct.tbl.rec_count);
      good[i] = 1;
    } else if (id == 3 || id == 5) {
      std::string name;
      if (id == 3) {
        check_size(i, HSV_SCH_HDR, HSV_SCH_FIELD);
        name = header_name(20);
        if (name.empty()) {
          error("E_NO_SCHNAME", {kFile, int(i + 1)});
          continue;
        }
      } else {
        check_size(i, UINT32_MAX, HSV_SCH_FIELD);
        name = entry_name();
        if (name.empty()) {
          error("E_NO_SCHNAME", {kFile, int(i + 1)});
          continue;
        }
      }
      if (strcasecmp(name.c_str(), kSecurity) == 0) {
        register_schema(kSecurity, 0, 0);
        good[i] = 1;
        any = true;
        continue;
      }
      std::vector<uint8_t> recs = read_records();
      if (g_ct.tbl.rec_count == 0) {
        error("E_NO_SRECORDS", {name.c_str()});
        continue;
      }
      if (!check_fields(name, recs, g_ct.tbl.rec_count)) {
        error("E_BAD_SCHEMA", {name.c_str()});
        continue;
      }
      register_schema(name, g_ct.tbl.rec_count, id == 5 ? 1 : 0);
      good[i] = 1;
      any = true;
    } else if (id == 6) {
      check_size(i, UINT32_MAX, HSV_SCH_TAGLOG);
      std::vector<uint8_t> recs = read_records();
      for (uint32_t k = 0; k < g_ct.tbl.rec_count; k++)
        add_taglog(recs.data() + size_t(k) * HSV_SCH_TAGLOG);
    }
  }

  // Pass 2: the indexes and fields of the good tables, in file order.
  if (any) {
    for (uint32_t i = 0; i < g_ct.count; i++) {
      if (!good[i])
        continue;
      if (!select_table(i))
        fatal("F_READ_CT", {kFile});
      uint16_t id = g_ct.tbl.id;
      if (id == 4) {
        HSV_SCHEMA* s = find_exact(header_name(20));
        if (!s)
          continue;
        std::vector<uint8_t> recs = read_records();
        for (uint32_t k = 0; k < g_ct.tbl.rec_count; k++) {
          HSV_INDEX x;
          hsv_index_decode(recs.data() + size_t(k) * HSV_SCH_INDEX, &x);
          s->indexes.push_back(x);
        }
      } else if (id == 3 || id == 5) {
        std::string name = id == 3 ? header_name(20) : entry_name();
        HSV_SCHEMA* s = find_exact(name);
        if (!s)
          continue;
        s->max_records = id == 3 ? header_max_records() : 0;
        if (strcasecmp(name.c_str(), kSecurity) == 0)
          continue;
        std::vector<uint8_t> recs = read_records();
        fill_fields(s, recs, g_ct.tbl.rec_count, id == 5);
      }
    }
  }

  // The security log's record count goes to the operator-event schema.
  HSV_SCHEMA* sec = find_exact(kSecurity);
  HSV_SCHEMA* oper = find_exact(kOperEvent);
  if (oper)
    oper->max_records = sec ? sec->max_records : 0;
  if (sec)
    remove_schema(sec);
  for (const std::string& name : bad)
    if (HSV_SCHEMA* s = find_exact(name))
      remove_schema(s);
  // A schema known only from an index table (its field table was bad or missing) makes no table.
  for (HSV_SCHEMA* s = hsv_schemas; s;) {
    HSV_SCHEMA* next = s->next;
    if (s->fields.empty())
      remove_schema(s);
    s = next;
  }
  kvcm_close(&g_ct);
  return 0;
}

int hsv_ct_records(KVCM_FILE* f, std::vector<uint8_t>* out)
{
  out->clear();
  // A record count the file cannot hold is refused before anything is read or sized by it.
  if (!kvcm_table_fits(f))
    return -1;
  uint32_t size = f->tbl.rec_size;
  for (uint32_t i = 0; i < f->tbl.rec_count; i++) {
    size_t at = out->size();
    out->resize(at + size);
    if (kvcm_read_rec(f, out->data() + at, i) != KVCM_OK)
      return -1;
  }
  return 0;
}

HSV_SCHEMA* hsv_find_schema(const char* name)
{
  if (!name)
    return nullptr;
  for (HSV_SCHEMA* s = hsv_schemas; s; s = s->next)
    if (strcasecmp(s->name, name) == 0)
      return s;
  return nullptr;
}

void hsv_free_schemas()
{
  while (hsv_schemas) {
    HSV_SCHEMA* s = hsv_schemas;
    hsv_schemas = s->next;
    delete s;
  }
}

std::string hsv_create_table_sql(const HSV_SCHEMA* sch, const char* table)
{
  static const char* const MAP[][2] = {
      {"DATE", "date"}, {"FLOAT", "float"}, {"CHAR", "character"}, {"INTEGER", "integer"}, {"SMALLINT", "smallint"}};
  std::string sql = "CREATE TABLE ";
  sql += table;
  sql += " (";
  bool first = true;
  for (const HSV_FIELD& f : sch->fields) {
    const char* type = f.type;
    for (auto& m : MAP)
      if (std::strcmp(type, m[0]) == 0)
        type = m[1];
    if (!first)
      sql += ", ";
    first = false;
    sql += f.column;
    sql += ' ';
    sql += type;
    if (f.dim[0]) {
      sql += " (";
      sql.append(f.dim, strnlen(f.dim, 7));
      sql += ')';
    }
  }
  sql += ')';
  return sql;
}

std::vector<std::string> hsv_create_index_sql(const HSV_SCHEMA* sch, const char* table,
                                              std::vector<std::string>* names)
{
  std::vector<std::string> out;
  for (const HSV_INDEX& x : sch->indexes) {
    char name[48];
    std::snprintf(name, sizeof name, "%.15s_%d", table, int(x.number));
    std::string cols = x.columns;
    for (char& c : cols)
      if (c == '+')
        c = ',';
    std::string sql = x.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += name;
    sql += " ON ";
    sql += table;
    sql += " (";
    sql += cols;
    sql += ')';
    out.push_back(sql);
    if (names)
      names->push_back(name);
  }
  return out;
}
