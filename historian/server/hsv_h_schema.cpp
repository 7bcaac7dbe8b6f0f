// Request handlers on the schema table: SCHM creates a table from a schema; OPER inserts an
// operator event into a table of the OPEREVENT schema.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "hsv_handlers_internal.h"
#include "hsv_schema.h"

int hsv_h_schm(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, FNC_HS_SCHM);
  if (r)
    return r;
  char schema[32], table[34];
  std::snprintf(schema, sizeof schema, "%s", req->text[0] ? req->text[0] : "");
  std::snprintf(table, sizeof table, "%s", req->text[1] ? req->text[1] : "");
  if (!ora_identifier_ok(table, 1))
    return hsv_report_error(HSDBERROR, 0, hsv_msg_text("E_BAD_TABLENAME", {table}));
  int rc = hsv_create_table(s, schema, table);
  if (rc == HSSCHNOMATCH)
    return hsv_report_error(HSSCHNOMATCH, 0, hsv_msg_text("SCHNOMATCH", {schema, table}));
  int result = hsv_reply_result();
  hsv_reply_begin(0);
  hsv_reply(id);
  return rc == 0 ? 0 : result;
}

namespace {

// The client reference that marks a session's event statement.
constexpr uint32_t kEventRef = 0xFFFFFFFEu;
constexpr int kEventValue = 256;  // bytes of each event value's text parameter

// The requester's WRITER session on the alias, or null.
HSOPEN* writer_session(const DBALIAS* a)
{
  for (HSOPEN* s = hsv_sessions; s; s = s->next)
    if (s->alias == a && s->requester == hsv_cur.requester && s->status != HSV_S_CLOSED &&
        strcasecmp(s->mode, "WRITER") == 0)
      return s;
  return nullptr;
}

// The insert of the request's items into the table, with the request's value of each parameter.
// Empty when no item names a column of the schema.
std::string event_insert(const HSV_SCHEMA* sch, const char* table, const HS_REQ* req, std::vector<const char*>* values)
{
  std::string cols;
  for (int i = 0; i < req->npairs; i++) {
    const char* item = req->pairs[2 * i];
    for (const HSV_FIELD& f : sch->fields) {
      const char* role = hsv_role_name(f.role);
      if (role && strcasecmp(role, item) == 0) {
        cols += cols.empty() ? "" : ",";
        cols += f.column;
        values->push_back(req->pairs[2 * i + 1]);
        break;
      }
    }
  }
  if (cols.empty())
    return "";
  std::string sql = std::string("INSERT INTO ") + table + " (" + cols + ") VALUES (";
  for (size_t i = 0; i < values->size(); i++)
    sql += i + 1 < values->size() ? "?," : "?)";
  return sql;
}

// The session's event statement for this insert: the one it has when its text is the same, else
// a new one (an event statement of another text is closed first). Null when it failed (answered).
HSPREP* event_statement(HSOPEN* s, const std::string& sql, const char* table, size_t nvalues, int* result)
{
  for (HSPREP* st = s->stmts; st; st = st->next) {
    if (st->client_ref != kEventRef)
      continue;
    if (st->node && st->node->sql && sql == st->node->sql) {
      *result = hsv_statement_ready(st, FNC_HS_OPER);
      return *result ? nullptr : st;
    }
    // Another table or another order of items: the statement of the first request would put the
    // values into the wrong columns.
    hsv_statement_close(HSV_S_CLOSING, st);
    break;
  }
  SVDA* dpar = nullptr;
  SVDA* dres = nullptr;
  if (ora_describe_params(s->db, sql.c_str(), HS_KIND_PLAIN, &dpar, &dres) != 0) {
    if (ora_result(hsv_ora_code) != HSNOTABLE) {
      *result = hsv_reply_db_error(s->db, s, FNC_HS_OPER);
      return nullptr;
    }
    int rc = hsv_create_table(s, "OPEREVENT", table);
    if (rc != 0) {
      *result = hsv_reply_result();
      return nullptr;
    }
    ora_clear();
    if (ora_describe_params(s->db, sql.c_str(), HS_KIND_PLAIN, &dpar, &dres) != 0) {
      *result = hsv_reply_db_error(s->db, s, FNC_HS_OPER);
      return nullptr;
    }
  }
  // Every value is passed as text: the database converts it to its column.
  SVDA* par = hsv_da_new(int(nvalues));
  if (!par) {
    hsv_da_free(dpar);
    hsv_da_free(dres);
    *result = hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
    return nullptr;
  }
  for (int i = 0; i < par->ncols; i++) {
    SVCOL& c = par->col[i];
    if (dpar && i < dpar->ncols) {
      c = dpar->col[i];
      c.value = nullptr;
      c.ind = nullptr;
      c.dbbuf = nullptr;
    }
    c.type = 3;
    c.length = kEventValue;
    c.subtype = int16_t((c.subtype & 0xFF) == 52 ? 52 : 50);
    c.display = kEventValue - 1;
    c.mode = HSV_MODE_PARAM;
  }
  par->cap = 1;
  hsv_da_free(dpar);
  hsv_da_free(dres);
  return hsv_prep_core(s, sql.c_str(), HS_KIND_PLAIN, kEventRef, par, nullptr, result);
}

}  // namespace

int hsv_h_oper(uint32_t id, HS_REQ* req, void*)
{
  char alias[64];
  std::snprintf(alias, sizeof alias, "%s", req->text[0] ? req->text[0] : "");
  if (char* dot = std::strchr(alias, '.'))
    *dot = '\0';
  const char* table = req->text[1] ? req->text[1] : "";
  DBALIAS* a = hsv_find_alias(alias);
  HSOPEN* s = a ? writer_session(a) : nullptr;
  if (!s) {
    // Opened for the requester as the event writer; the OPEN's failure is answered by it.
    int r = hsv_open(0, alias, "GRAPH", "WRITER", nullptr);
    if (r)
      return r;
    a = hsv_find_alias(alias);
    s = a ? writer_session(a) : nullptr;
    if (!s)
      return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
  }
  hsv_alias_reconnect(a);
  hsv_cur_alias = a;
  int r = hsv_session_ready(s, FNC_HS_OPER);
  if (r)
    return r;

  HSV_SCHEMA* sch = hsv_find_schema("OPEREVENT");
  if (!sch)
    return hsv_report_error(HSSCHNOMATCH, 0, hsv_msg_text("SCHNOMATCH", {"OPEREVENT", table}));
  if (!ora_identifier_ok(table, 1))
    return hsv_report_error(HSDBERROR, 0, hsv_msg_text("E_BAD_TABLENAME", {table}));
  std::vector<const char*> values;
  std::string sql = event_insert(sch, table, req, &values);
  if (sql.empty())
    return hsv_report_error(HSNOFIELD, 0, hsv_msg_text("E_NO_OPERITEM", {table}));

  int result = 0;
  HSPREP* st = event_statement(s, sql, table, values.size(), &result);
  if (!st) {
    hsv_reply(id);
    return result ? result : HSDBERROR;
  }
  PREPSQL* n = st->node;
  SVDA* par = n->par;
  for (int i = 0; i < par->ncols && size_t(i) < values.size(); i++) {
    SVCOL& c = par->col[i];
    std::memset(c.value, 0, size_t(c.length));
    const char* v = values[size_t(i)] ? values[size_t(i)] : "";
    if (!v[0]) {
      c.ind[0] = -1;
      continue;
    }
    std::snprintf(reinterpret_cast<char*>(c.value), size_t(c.length), "%s", v);
    c.ind[0] = 0;
  }
  par->used = 1;
  int pos = 0;
  if (ora_execute_rows(n->sv, 1, &pos) != 0) {
    result = hsv_reply_db_error(s->db, s, FNC_HS_OPER);
    ora_rollback(s->db);
  } else if (ora_commit(s->db) != 0) {
    result = hsv_reply_db_error(s->db, s, FNC_HS_OPER);
  }
  hsv_reply_begin(0);
  hsv_reply(id);
  return result;
}
