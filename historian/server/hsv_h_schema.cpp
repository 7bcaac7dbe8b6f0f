// Request handlers on the schema table: SCHM creates a table from a schema; OPER inserts an
// operator event into a table of the OPEREVENT schema.
#include <cstdio>
#include <cstring>
#include <string>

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
  if (!hsv_sql_name_ok(table))
    return hsv_report_error(HSDBERROR, 0, hsv_msg_text("E_BAD_TABLENAME", {table}));
  int rc = hsv_create_table(s, schema, table);
  if (rc == HSSCHNOMATCH)
    return hsv_report_error(HSSCHNOMATCH, 0, hsv_msg_text("SCHNOMATCH", {schema, table}));
  int result = hsv_reply_result();
  hsv_reply_begin(0);
  hsv_reply(id);
  return rc == 0 ? 0 : result;
}
