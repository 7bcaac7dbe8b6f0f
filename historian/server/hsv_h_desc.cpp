// Request handlers that describe: DESC (the columns of a table), DSQL (the parameters and results
// of an SQL text) and UNIQ (the columns of a table's unique index).
#include <cstring>
#include <string>

#include "hsv_handlers_internal.h"
#include "hsv_ini.h"
#include "hsv_rowlink.h"
#include "hsv_rows.h"

namespace {

// A reply with one or two named column lists; the areas are freed.
int reply_lists(uint32_t id, SVDA* a, SVDA* b, bool two)
{
  HS_WR* w = hsv_reply_begin(hsv_named_descs_bytes(a) + (two ? hsv_named_descs_bytes(b) : 0));
  if (w) {
    hsv_put_named_descs(w, a);
    if (two)
      hsv_put_named_descs(w, b);
  }
  hsv_da_free(a);
  hsv_da_free(b);
  hsv_reply(id);
  return hsv_reply_result();
}

int reply_failed(uint32_t id, HSOPEN* s, int fnc)
{
  int result = hsv_reply_db_error(s->db, s, fnc);
  hsv_reply(id);
  return result;
}

// A request that names a table and is answered with one column list, from `describe`.
int describe_table(uint32_t id, const HS_REQ* req, HSOPEN* s, int fnc, SVDA* (*describe)(SVSESS*, const char*))
{
  int r = hsv_session_ready(s, fnc);
  if (r)
    return r;
  SVDA* da = describe(s->db, req->text[0] ? req->text[0] : "");
  if (!da)
    return reply_failed(id, s, fnc);
  return reply_lists(id, da, nullptr, false);
}

// Clients that show the mode and nullability of columns read them from the subtype word: bits 8
// to 11 the mode, bit 12 the nullable flag.
void mark_modes(SVDA* da)
{
  for (int i = 0; da && i < da->ncols; i++) {
    SVCOL& c = da->col[i];
    c.nullable = c.nullable ? 1 : 0;
    if (c.nullable)
      c.mode = int16_t(c.mode + 16);
    c.subtype = int16_t(c.subtype + 256 * c.mode);
  }
}

}  // namespace

int hsv_h_desc(uint32_t id, HS_REQ* req, void* object)
{
  return describe_table(id, req, static_cast<HSOPEN*>(object), FNC_HS_DESC, ora_describe_table);
}

int hsv_h_dsql(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, FNC_HS_DSQL);
  if (r)
    return r;
  std::string text = req->text[0] ? req->text[0] : "";
  int kind = hs_sql_kind(text.c_str());
  if (hsv_ini_desc_required(s->alias->ini))
    hsv_sql_clean_order(text.data());
  if (kind == HS_KIND_REGISTER) {
    std::string sel;
    if (hsv_register_select(text.c_str(), &sel) != 0) {
      const char* t = hsv_report(HSV_M_LOG, 0, "ERR_REGISTER", {text.c_str()});
      hsv_error_block(0, t, FNC_HS_DSQL, HSDBERROR);
      hsv_reply(id);
      return HSDBERROR;
    }
    text = sel;
    kind = HS_KIND_PLAIN;
  }
  SVDA* par = nullptr;
  SVDA* res = nullptr;
  if (ora_describe_params(s->db, text.c_str(), kind, &par, &res) != 0)
    return reply_failed(id, s, FNC_HS_DSQL);
  hsv_trace_area("PARAMSDA", par);
  hsv_trace_area("RESULTDA", res);
  if (std::strcmp(s->client, "SQLTASK") == 0 || std::strcmp(s->client, "TABQUERY") == 0) {
    mark_modes(par);
    mark_modes(res);
  }
  return reply_lists(id, par, res, true);
}

int hsv_h_uniq(uint32_t id, HS_REQ* req, void* object)
{
  return describe_table(id, req, static_cast<HSOPEN*>(object), FNC_HS_UNIQ, ora_unique_columns);
}
