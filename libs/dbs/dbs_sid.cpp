// dbs_sid.cpp: serial ids: creation, reading and reservation through the historian's key service,
// and listing, resetting and dropping by SQL on the key table with bound references.
#include "dbs_sid.h"

#include <cstring>
#include <string>
#include <vector>

#include "dbs_cursor.h"
#include "dbs_da.h"
#include "dbs_internal.h"

namespace {

char g_list_key;  // the key of the listing's cached query

constexpr int REF_LENGTH = 64;  // bind length of a reference (the key reference's column)

// " WHERE ..." over the given references; their values in order.
std::string selection(const char* table_ref, const char* key_ref, std::vector<const char*>* values) {
  if (table_ref) values->push_back(table_ref);
  if (key_ref) values->push_back(key_ref);
  if (table_ref && key_ref) return " WHERE table_ref = ? AND key_ref = ?";
  if (table_ref) return " WHERE table_ref = ?";
  if (key_ref) return " WHERE key_ref = ?";
  return "";
}

// Runs a statement on the writer side with the values bound, and commits it.
int exec_bound(DBS_SESSION* s, const std::string& sql, const std::vector<const char*>& values) {
  HS_DA* bind = nullptr;
  if (!values.empty()) {
    bind = dbs_new_cols(int(values.size()));
    if (!bind) return -1;
    for (size_t i = 0; i < values.size(); i++)
      if (dbs_define_col(bind, int(i), HS_T_TEXT, HS_CODE_TEXT, REF_LENGTH, nullptr) != 0) {
        dbs_free_cols(bind, 1);
        return -1;
      }
    if (dbs_alloc_rows(bind, 1) != 0) {
      dbs_free_cols(bind, 1);
      return -1;
    }
    for (size_t i = 0; i < values.size(); i++) dbs_put_text(bind, int(i), 0, values[i]);
  }
  DBS_CURSOR* c = dbc_new_cursor(sql.c_str(), nullptr, bind, bind ? DBC_OWN_BIND | DBC_OWN_BINDDATA : 0, DBS_WRITER);
  if (!c) {
    dbs_free_cols(bind, 1);
    return -1;
  }
  int rc = -1;
  if (dbs_add_cursor(s, c) == 0 && dbs_prepare_cursor(c) == 0 && dbc_execute_cursor(c, 0) == 0)
    rc = dbs_commit(s, DBS_COMMIT_WRITER, 0);
  // The close must not overwrite why the statement failed.
  int code = dbs_get_errcode();
  int32_t num = dbs_get_errnum();
  std::string text = dbs_get_errtext();
  dbc_free_cursor(c);
  if (rc != 0) dbs_restore_error(code, num, text.c_str());
  return rc;
}

// The historian's key service: the side, the request and its failure texts.
int key_request(const char* where, DBS_SESSION* s, int side, int fnc, const char* table_ref, const char* key_ref,
                uint32_t* value, const char* fail_key) {
  if (value) *value = 0;
  if (!s || !table_ref || !key_ref || !value) return dbs_invarg(where);
  if (dbs_connect(s, side) != 0) return -1;
  if (dbs_tracing(s)) dbs_trace(s, side, fnc, (std::string(table_ref) + " " + key_ref).c_str());
  HS_SESSION* h = side == DBS_READER ? s->reader : s->writer;
  uint32_t v = fnc == FNC_HS_NXID ? hs_next_id(h, table_ref, key_ref) : hs_read_id(h, table_ref, key_ref);
  int st = hs_get_status();
  if (st == 0) {
    *value = v;
    return 0;
  }
  if (st == HSENDOFFETCH || st == HSNOTABLE) {
    dbs_hist_fail(dbs_keytext("DBE_SID_NOTFOUND", {table_ref, key_ref}).c_str());
    return DBS_NOSID;
  }
  return dbs_hist_fail(dbs_keytext(fail_key, {table_ref, key_ref}).c_str());
}

struct ListRun {
  std::vector<const char*> values;
  DBS_SIDFN fn;
  void* user;
};

void bind_refs(HS_DA* bind, int row, void* user) {
  ListRun* run = static_cast<ListRun*>(user);
  for (size_t i = 0; i < run->values.size(); i++) dbs_put_text(bind, int(i), row, run->values[i]);
}

uint32_t to_u32(double v) { return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v); }

int hand_on(void* user, HS_DA* da, int row) {
  ListRun* run = static_cast<ListRun*>(user);
  DBS_SID sid{};
  dbs_get_text(da, 0, row, sid.table_ref, sizeof sid.table_ref);
  dbs_get_text(da, 1, row, sid.key_ref, sizeof sid.key_ref);
  sid.cur_val = to_u32(dbs_get_double(da, 2, row));
  double incr = dbs_get_double(da, 3, row);
  sid.incr = uint16_t(incr <= 0 ? 0 : incr >= 65535 ? 65535 : incr);
  if (!run->fn) return 0;
  return run->fn(&sid, run->user) != 0 ? 1 : 0;
}

// Resets or drops the selected serial ids.
int change_sids(DBS_SESSION* s, const char* table_ref, const char* key_ref, const std::string& head,
                const char* fail_key) {
  std::vector<const char*> values;
  std::string sql = head + selection(table_ref, key_ref, &values);
  if (exec_bound(s, sql, values) == 0) return 0;
  const char* t = table_ref ? table_ref : "*";
  const char* k = key_ref ? key_ref : "*";
  if (dbs_get_errcode() == -HSENDOFFETCH) {
    dbs_prefix_key("DBE_SID_NOTFOUND", {t, k});
    return DBS_NOSID;
  }
  return dbs_prefix_key(fail_key, {t, k});
}

}  // namespace

const char* dbs_sid_table(int server_kind) { return server_kind == 6 ? "serial" : "serial_table"; }

const char* dbs_sid_incr_col(int server_kind) {
  return server_kind == 1 || server_kind == 6 ? "incr_val" : "increment";
}

int dbs_setup_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, int32_t value, int16_t incr) {
  if (!s || !table_ref || !key_ref) return dbs_invarg("dbs_setup_sid()");
  if (dbs_connect(s, DBS_WRITER) != 0) return -1;
  if (dbs_tracing(s)) dbs_trace(s, DBS_WRITER, FNC_HS_SUID, (std::string(table_ref) + " " + key_ref).c_str());
  if (hs_set_id(s->writer, table_ref, key_ref, uint32_t(value), uint16_t(incr)) != 0)
    return dbs_hist_fail(dbs_keytext("DBE_SETUP_SID", {key_ref, table_ref}).c_str());
  return 0;
}

int dbs_read_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t* value) {
  return key_request("dbs_read_sid()", s, DBS_READER, FNC_HS_RDID, table_ref, key_ref, value, "DBE_READ_SID");
}

int dbs_reserve_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t* value) {
  return key_request("dbs_reserve_sid()", s, DBS_WRITER, FNC_HS_NXID, table_ref, key_ref, value, "DBE_RSV_SID");
}

int dbs_list_sids(DBS_SESSION* s, const char* table_ref, const char* key_ref, DBS_SIDFN fn, void* user) {
  if (!s) return dbs_invarg("dbs_list_sids()");
  int kind = dbs_server_kind(s);
  if (kind < 0) return -1;
  ListRun run;
  run.fn = fn;
  run.user = user;
  std::string sql = std::string("SELECT table_ref, key_ref, cur_val, ") + dbs_sid_incr_col(kind) + " FROM " +
                    dbs_sid_table(kind) + selection(table_ref, key_ref, &run.values) + " ORDER BY table_ref,key_ref";
  return dbs_query(s, sql.c_str(), &g_list_key, run.values.empty() ? nullptr : bind_refs, hand_on, &run, 0, 100, 0);
}

int dbs_reset_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, int32_t value) {
  if (!s) return dbs_invarg("dbs_reset_sid()");
  if (dbs_connect(s, DBS_WRITER) != 0) return -1;
  int kind = dbs_server_kind(s);
  std::string head = std::string("UPDATE ") + dbs_sid_table(kind) + " SET cur_val = " + std::to_string(long(value));
  return change_sids(s, table_ref, key_ref, head, "DBE_RESET_SID");
}

int dbs_drop_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref) {
  if (!s) return dbs_invarg("dbs_drop_sid()");
  if (dbs_connect(s, DBS_WRITER) != 0) return -1;
  int kind = dbs_server_kind(s);
  return change_sids(s, table_ref, key_ref, std::string("DELETE FROM ") + dbs_sid_table(kind), "DBE_DROP_SID");
}
