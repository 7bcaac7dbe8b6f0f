// Request handlers on statements: PREP (describe, the client's column parts, the statement cache,
// register statements and their links), EXEC with parameter rows and the row-status list, FTCH,
// and FLTR, the filter of a register statement.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "hsv_handlers_internal.h"
#include "hsv_ini.h"
#include "hsv_rowlink.h"
#include "hsv_rows.h"

namespace {

constexpr int kMaxStatuses = 9999;

int prep_reply(uint32_t id, uint32_t handle, int kind)
{
  HS_WR* w = hsv_reply_begin(6);
  if (w) {
    hs_put_u32(w, handle);
    hs_put_u16(w, uint16_t(kind));
  }
  hsv_reply(id);
  return hsv_reply_result();
}

int memory_failure() { return hsv_report_error(HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY")); }

// The area of a column part of the request, laid over the description: type and length from the
// request; its subtype low byte and display when not 0; its mode bits when the column has none.
// Null when the request has no such part; *bad is set when memory runs out.
SVDA* area_from(const HS_DA* req, int cap, const SVDA* described, int mode, bool* bad)
{
  if (!req || req->ncols <= 0 || cap <= 0)
    return nullptr;
  SVDA* a = hsv_da_new(req->ncols);
  if (!a) {
    *bad = true;
    return nullptr;
  }
  for (int i = 0; i < req->ncols; i++) {
    SVCOL& c = a->col[i];
    const HS_COL& q = req->col[i];
    if (described && i < described->ncols) {
      c = described->col[i];
      c.value = nullptr;
      c.ind = nullptr;
      c.dbbuf = nullptr;
    } else {
      c.mode = int16_t(mode);
    }
    c.type = q.type;
    c.length = q.length;
    if (q.code & 0xFF)
      c.subtype = int16_t((c.subtype & ~0xFF) | (q.code & 0xFF));
    int qmode = (q.code >> 8) & 0x0F;
    if (c.mode == 0)
      c.mode = int16_t(qmode ? qmode : mode);
    if (q.fourth)
      c.display = q.fourth;
  }
  a->cap = int16_t(cap);
  return a;
}

bool begins_ddl(const char* sql)
{
  while (*sql == ' ')
    sql++;
  return strncasecmp(sql, "CREATE ", 7) == 0 || strncasecmp(sql, "DROP ", 5) == 0 || strncasecmp(sql, "ALTER ", 6) == 0;
}

// The row-status list of an EXEC: one entry per failed row, then the closing zeros.
struct STATUSES {
  std::vector<HS_ROWSTAT> list;
  long more = 0;  // failed rows beyond what a reply lists
  void add(int row, int result, long code)
  {
    if (list.size() < size_t(kMaxStatuses))
      list.push_back({uint16_t(row), uint16_t(result), uint32_t(code)});
    else
      more++;
  }
};

// What a procedure call's EXEC reply carries after the row-status list: the rows of the
// parameter area as the call left them (or, for a request without rows, one status and one
// row), then the rows of the result area when the session's server word asks for results.
struct CALLOUT {
  const SVDA* par = nullptr;
  int rows = 0;            // parameter rows of the request
  bool ran = false;        // the call went through: its outputs are worth sending
  HS_ROWSTAT stat1{};      // a request without rows: the status of the one execution
  const SVDA* res = nullptr;
  bool results = false;
};

void put_call_rows(HS_WR* w, const CALLOUT& out)
{
  hs_put_u16(w, uint16_t(out.rows));
  for (int r = 0; r < out.rows; r++)
    hsv_row_put_outputs(w, out.par, out.ran ? r : -1);
  if (out.rows == 0 && hsv_da_cols(out.par) > 0) {
    hs_put_rowstat(w, &out.stat1);
    hsv_row_put_outputs(w, out.par, out.ran ? 0 : -1);
  }
  bool res = out.results && out.ran && hsv_da_cols(out.res) > 0;
  hs_put_u16(w, uint16_t(res ? 1 : 0));
  if (res)
    hsv_row_put(w, out.res, 0);
}

uint32_t call_rows_bytes(const CALLOUT& out)
{
  return 4 + 8 + uint32_t(out.rows + 1) * hsv_row_bytes(out.par) + hsv_row_bytes(out.res);
}

void reply_with_statuses(uint32_t id, const STATUSES& st, const CALLOUT* out = nullptr, bool list = true)
{
  // The reply's list has room for so many entries; the rest are not lost without a word.
  if (st.more > 0) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: %ld", hsv_msg_text("ERR_MOREFAILED"), st.more);
    hsv_log_error(FNC_HS_EXEC, HSDBERROR, 0, line);
  }
  HS_WR* w = hsv_reply_begin(uint32_t(st.list.size() + 1) * 8 + (out ? call_rows_bytes(*out) : 0));
  if (w && list)
    hs_put_rowstats(w, st.list.data(), uint32_t(st.list.size()));
  if (w && out)
    put_call_rows(w, *out);
  hsv_reply(id);
}

}  // namespace

HSPREP* hsv_prep_core(HSOPEN* s, const char* text, int kind, uint32_t ref, SVDA* par, SVDA* res, int* result)
{
  *result = 0;
  HSPREP* st = hsv_statement_new(s);
  if (!st) {
    hsv_da_free(par);
    hsv_da_free(res);
    *result = memory_failure();
    return nullptr;
  }
  st->kind = int16_t(kind);
  st->client_ref = ref;

  PREPSQL* node = hsv_find_shared_sql(s, text, par, res);
  if (node && node->par && par && node->par->cap == par->cap) {
    hsv_da_free(par);
    hsv_da_free(res);
    if (hsv_node_link(node, st) != 0) {
      hsv_statement_discard(st);
      *result = memory_failure();
      return nullptr;
    }
    if (hsv_log_is_open())
      hsv_tlog(0, "SHARING PREPSTMT %p SV_STMT_ID %p\n", static_cast<void*>(node), static_cast<void*>(node->sv));
  } else {
    // Result areas, and parameter areas of statements without results, live in the pool.
    if (res && kind == HS_KIND_REGISTER)
      res->cap = 1;
    bool ok = (!res || hsv_da_alloc_pooled(res, res->cap) == 0) &&
              (!par || (res ? hsv_da_alloc(par, par->cap) : hsv_da_alloc_pooled(par, par->cap)) == 0);
    if (!ok) {
      hsv_da_free(res);
      hsv_da_free(par);
      hsv_statement_discard(st);
      *result = memory_failure();
      return nullptr;
    }
    SVSTMT* sv = kind == HS_KIND_REGISTER ? ora_holder(s->db, text, kind, par, res)
                                          : ora_prepare(s->db, text, kind, par, res);
    if (!sv) {
      hsv_da_free(res);
      hsv_da_free(par);
      hsv_statement_discard(st);
      // Only a code of the alias's fatal list marks the alias: one client's bad statement does
      // not take the alias down for every other client.
      *result = hsv_reply_db_error(s->db, s, FNC_HS_PREP);
      return nullptr;
    }
    node = hsv_node_new(s->db, sv, text, kind, par, res);
    if (!node || hsv_node_link(node, st) != 0) {
      if (!node) {
        ora_close(sv);
        hsv_da_free(res);
        hsv_da_free(par);
      }
      hsv_statement_discard(st);
      *result = memory_failure();
      return nullptr;
    }
  }
  hsv_statement_join(st);
  if ((kind == HS_KIND_LOG || kind == HS_KIND_REGISTER) && hsv_link_join(st) != 0) {
    hsv_statement_close(HSV_S_CLOSING, st);
    *result = memory_failure();
    return nullptr;
  }
  return st;
}

int hsv_h_prep(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int r = hsv_session_ready(s, FNC_HS_PREP);
  if (r)
    return r;
  const char* sql = req->text[0] ? req->text[0] : "";
  int kind = hs_sql_kind(sql);
  std::string text = sql;
  if (hsv_ini_desc_required(s->alias->ini))
    hsv_sql_clean_order(text.data());

  // What the database says of the statement: a register statement is described as its SELECT.
  std::string described = text;
  int dkind = kind;
  if (kind == HS_KIND_REGISTER) {
    if (hsv_register_select(text.c_str(), &described) != 0) {
      const char* t = hsv_report(HSV_M_LOG, 0, "ERR_REGISTER", {sql});
      hsv_error_block(0, t, FNC_HS_PREP, HSDBERROR);
      prep_reply(id, 0, 0);
      return HSDBERROR;
    }
    dkind = HS_KIND_PLAIN;
  }
  SVDA* dpar = nullptr;
  SVDA* dres = nullptr;
  if (ora_describe_params(s->db, described.c_str(), dkind, &dpar, &dres) != 0) {
    int result = hsv_reply_db_error(s->db, s, FNC_HS_PREP);
    prep_reply(id, 0, 0);
    return result;
  }
  bool bad = false;
  SVDA* res = area_from(req->res, req->res_cap, dres, HSV_MODE_RESULT, &bad);
  SVDA* par = area_from(req->par, req->par_cap, dpar, HSV_MODE_PARAM, &bad);
  hsv_da_free(dpar);
  hsv_da_free(dres);
  hsv_trace_area("PARAMSDA", par);
  hsv_trace_area("RESULTDA", res);
  if (bad) {
    hsv_da_free(res);
    hsv_da_free(par);
    return memory_failure();
  }
  int result = 0;
  HSPREP* st = hsv_prep_core(s, text.c_str(), kind, req->value, par, res, &result);
  if (!st) {
    if (result == HSMEMORY)
      return result;
    prep_reply(id, 0, 0);
    return result;
  }
  return prep_reply(id, st->handle, kind);
}

int hsv_h_exec(uint32_t id, HS_REQ* req, void* object)
{
  HSPREP* st = static_cast<HSPREP*>(object);
  int r = hsv_statement_ready(st, FNC_HS_EXEC);
  if (r) {
    // Every row of the request fails with the statement.
    STATUSES list;
    PREPSQL* n = st->node;
    int rows = req->number;
    if (n && n->par && rows > n->par->cap)
      rows = n->par->cap;
    if (r == HSDISABLED) {
      for (int i = 0; i < rows; i++)
        list.add(i, HSDISABLED, 0);
    } else if (n && hsv_da_cols(n->par) > 0) {
      int result = hsv_reply_result();
      if (result < HSNOMATCH || result > HSUNKNOWN)
        for (int i = 0; i < rows; i++)
          list.add(i, HSDBERROR, ora_reply_code());
    }
    if (st->kind == HS_KIND_CALL) {
      CALLOUT out;
      out.par = n ? n->par : nullptr;
      out.rows = rows;
      out.stat1 = {0, uint16_t(r == HSDISABLED ? HSDISABLED : HSDBERROR), uint32_t(ora_reply_code())};
      reply_with_statuses(id, list, &out, hsv_da_cols(out.par) > 0);
    } else {
      reply_with_statuses(id, list);
    }
    return r == HSDISABLED ? r : HSDBERROR;
  }
  PREPSQL* n = st->node;
  n->idle = 0;
  st->last_fnc = FNC_HS_EXEC;
  HSOPEN* s = st->session;

  if (st->kind == HS_KIND_REGISTER) {
    // A register statement is never run on the database: its rows come from log inserts.
    reply_with_statuses(id, STATUSES());
    return 0;
  }
  bool call = st->kind == HS_KIND_CALL;
  CALLOUT out;
  out.par = n->par;
  out.res = n->res;
  out.results = (s->db->server_word & 0x10) != 0;
  if (hsv_da_cols(n->par) == 0) {
    int result = 0;
    bool ok = ora_execute(n->sv) == 0;
    if (!ok)
      result = hsv_reply_db_error(s->db, s, FNC_HS_EXEC);
    else if (begins_ddl(n->sql))
      ora_commit(s->db);
    if (call) {
      // A call without parameters: no list, no output rows, its results.
      out.ran = ok;
      reply_with_statuses(id, STATUSES(), &out, false);
      return result;
    }
    hsv_reply_begin(0);
    hsv_reply(id);
    return result;
  }

  SVDA* par = n->par;
  int count = req->number < par->cap ? req->number : par->cap;
  HS_RD rd = req->rows;
  if (hsv_rows_get(par, &rd, count) < 0) {
    int result = hsv_report_error(HSUNKNOWN, 0, hsv_msg_text("ERR_BADREQ"));
    hsv_reply(id);
    return result;
  }
  if (call && count == 0) {
    // A call whose request has no rows runs once with every argument null.
    for (int i = 0; i < par->ncols; i++)
      if (par->col[i].ind)
        par->col[i].ind[0] = -1;
    int pos = 0;
    STATUSES none;
    if (ora_execute_rows(n->sv, 1, &pos) != 0) {
      int code = hsv_ora_code;
      int result = ora_result(code);
      hsv_reply_db_error(s->db, s, FNC_HS_EXEC);
      out.stat1 = {0, uint16_t(result ? result : HSDBERROR), uint32_t(code)};
    } else {
      out.ran = true;
    }
    int result = hsv_reply_result();
    reply_with_statuses(id, none, &out);
    return result;
  }
  par->used = int16_t(count);
  hsv_trace_rows(par, count);

  STATUSES list;
  std::vector<char> stored(size_t(count), 1);
  int pos = 0;
  while (pos < count) {
    if (ora_execute_rows(n->sv, count, &pos) == 0)
      break;
    int code = hsv_ora_code;
    int at = pos < count ? pos : 0;
    int result = ora_result(code);
    hsv_reply_db_error(s->db, s, FNC_HS_EXEC);
    list.add(at, result ? result : HSDBERROR, code);
    if (pos < count) {
      stored[size_t(pos)] = 0;
    } else {
      // Reported for the whole batch: which rows were stored is not known.
      std::fill(stored.begin(), stored.end(), 0);
    }
    pos++;
  }
  if (st->kind == HS_KIND_LOG)
    hsv_link_push(st, par, count, stored);
  int result = hsv_reply_result();
  if (call) {
    out.rows = count;
    out.ran = list.list.empty();
    reply_with_statuses(id, list, &out);
    return result;
  }
  reply_with_statuses(id, list);
  return result;
}

int hsv_h_ftch(uint32_t id, HS_REQ* req, void* object)
{
  HSPREP* st = static_cast<HSPREP*>(object);
  HSOPEN* s = st->session;
  if ((st->state == HSV_S_IDLE || st->state == HSV_S_WAITING) && st->last_fnc == FNC_HS_FTCH) {
    // The cursor position went with the cursor.
    const char* key = st->state == HSV_S_IDLE ? "SQLTIMEDOUT" : "SQLDISABLED";
    const char* t = hsv_msg_text(key, {s->client, st->node ? st->node->sql : ""});
    st->last_fnc = 0;
    hsv_statement_ready(st, FNC_HS_FTCH);
    return hsv_report_error(HSDISABLED, 0, t);
  }
  bool again = st->state == HSV_S_IDLE || st->state == HSV_S_WAITING;
  if (hsv_statement_ready(st, FNC_HS_FTCH) != 0) {
    hsv_reply(id);
    return HSDBERROR;
  }
  PREPSQL* n = st->node;
  n->idle = 0;
  st->last_fnc = FNC_HS_FTCH;
  if (st->kind == HS_KIND_REGISTER || !n->res) {
    hsv_error_block(1403, nullptr, FNC_HS_FTCH, HSENDOFFETCH);
    HS_WR* w = hsv_reply_begin(2);
    if (w)
      hs_put_u16(w, 0);
    hsv_reply(id);
    return HSENDOFFETCH;
  }
  if (again) {
    // Re-prepared after an idle close or an enable: the query runs again before the fetch.
    int pos = 0;
    int rc = hsv_da_cols(n->par) ? ora_execute_rows(n->sv, n->par->used > 0 ? n->par->used : 1, &pos)
                                 : ora_execute(n->sv);
    if (rc != 0) {
      int result = hsv_reply_db_error(s->db, s, FNC_HS_FTCH);
      hsv_reply(id);
      return result;
    }
  }
  int got = ora_fetch(n->sv, req->number ? req->number : 1);
  hsv_tlog(2, " FETCHED %d\n", got);
  if (got < 0) {
    int result = hsv_reply_db_error(s->db, s, FNC_HS_FTCH);
    hsv_reply(id);
    return result;
  }
  if (hsv_ora_code == 1403)
    hsv_error_block(1403, nullptr, FNC_HS_FTCH, HSENDOFFETCH);
  HS_WR* w = hsv_reply_begin(2 + uint32_t(got) * hsv_row_bytes(n->res));
  if (w) {
    hs_put_u16(w, uint16_t(got));
    for (int i = 0; i < got; i++)
      hsv_row_put(w, n->res, i);
  }
  int result = hsv_reply_result();
  hsv_reply(id);
  return result;
}

int hsv_h_fltr(uint32_t id, HS_REQ* req, void* object)
{
  HSPREP* st = static_cast<HSPREP*>(object);
  if (hsv_statement_ready(st, FNC_HS_FLTR) != 0) {
    hsv_reply(id);
    return HSDBERROR;
  }
  if (st->kind != HS_KIND_REGISTER)
    return hsv_report_error(HSINVSTMT, 0, hsv_msg_text("ERR_HANDLE_TYPE"));
  if (req->par_cap == 0 || !req->par) {
    hsv_link_set_filter(st, nullptr, {});
    hsv_reply_begin(0);
    hsv_reply(id);
    return 0;
  }
  bool bad = false;
  SVDA* f = area_from(req->par, req->par_cap, nullptr, HSV_MODE_PARAM, &bad);
  if (!f || hsv_da_alloc(f, f->cap) != 0) {
    hsv_da_free(f);
    return memory_failure();
  }
  // After the column part: the column names (optional), the row count and the rows. The form
  // with names is taken only when the rest of the body then reads as exactly the rows.
  const uint8_t* tail = req->rows.buf - 2;
  uint32_t tail_len = req->rows.len + 2;
  std::vector<std::string> names;
  int stored = -1;
  {
    HS_RD r;
    hs_rd_init(&r, tail, tail_len);
    std::vector<std::string> got;
    bool names_ok = true;
    for (int i = 0; i < f->ncols && names_ok; i++) {
      const char* nm;
      uint32_t len;
      names_ok = hs_get_text(&r, &nm, &len) == 0 && ora_identifier_ok(nm, 0);
      if (names_ok)
        got.emplace_back(nm, len);
    }
    uint16_t count = 0;
    if (names_ok && hs_get_u16(&r, &count) == 0) {
      int n = hsv_rows_get(f, &r, count);
      if (n >= 0 && hs_rd_left(&r) == 0) {
        stored = n;
        names = got;
      }
    }
  }
  if (stored < 0) {
    HS_RD r;
    hs_rd_init(&r, tail, tail_len);
    uint16_t count = 0;
    if (hs_get_u16(&r, &count) == 0)
      stored = hsv_rows_get(f, &r, count);
    if (stored < 0 || hs_rd_left(&r) != 0) {
      hsv_da_free(f);
      return hsv_report_error(HSUNKNOWN, 0, hsv_msg_text("ERR_BADREQ"));
    }
  }
  f->used = int16_t(stored);
  hsv_trace_area("PARAMSDA", f);
  hsv_trace_rows(f, stored);
  hsv_link_set_filter(st, f, names);
  hsv_reply_begin(0);
  hsv_reply(id);
  return 0;
}
