// dbs_dbmt.cpp: name-id tables: setting up the table and its counter, finding and adding names,
// looking names up by id, deleting all entries, and the handle's cached statements.
#include "dbs_dbmt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_cursor.h"
#include "dbs_da.h"
#include "dbs_internal.h"
#include "dbs_sid.h"

namespace {

// The handle's statements in a session carry three keys: this module's key, the kind of statement
// and the handle. The keys belong to the module and to the caller: the statements never free them.
char g_key;
// ID_SELECT and NAME_SELECT hold the same text but are separate arrays. Their addresses go into
// the cursor's second key, so a handle's id lookup and name lookup stay two statements. Merging
// them into one array would remove that difference.
const char ID_SELECT[] = "SELECT %s FROM %s WHERE (%s = ?)";
const char NAME_SELECT[] = "SELECT %s FROM %s WHERE (%s = ?)";
const char INSERT_STMT[] = "INSERT INTO %s (%s, %s) VALUES (?,?)";

// The three keys are the same ones that lookup() and insert_name() pass to dbs_find_cursor(), so
// both places must change together. The cast only fits the field's type.
void set_keys(DBS_CURSOR* c, const char* kind, DBS_DBMT* h) {
  c->key = &g_key;
  c->key2 = const_cast<char*>(kind);
  c->namekey = h;
}

// The handle's lookup statement "SELECT what FROM table WHERE (by = ?)", found or made.
DBS_CURSOR* lookup(DBS_SESSION* s, DBS_DBMT* h, const char* kind, const char* what, const char* by) {
  if (DBS_CURSOR* c = dbs_find_cursor(s, &g_key, kind, h)) return c;
  // Table and column names become part of the SQL text and cannot be bound, so each must pass as
  // an identifier first. The value searched for goes through the ? parameter instead.
  if (dbs_check_name(h->table) || dbs_check_name(what) || dbs_check_name(by)) return nullptr;
  std::string sql = dbs_format(kind, {what, h->table, by});
  DBS_CURSOR* c = dbs_open_cursor(s, sql.c_str(), DBS_READER, 1);
  if (c) set_keys(c, kind, h);
  return c;
}

// Runs a prepared lookup with its parameter set: 0 with *rows, or -1.
int run_lookup(DBS_CURSOR* c, int* rows) {
  *rows = 0;
  // *rows is already 0 here, so a failed execute never leaves the caller with an old row count.
  if (dbc_execute_cursor(c, 0) != 0) return -1;
  return dbc_fetch_cursor(c, 1, rows);
}

// Closes the statement unless the handle keeps it prepared. Closing can overwrite the error
// record, so the record is saved and put back, and callers still see the error of the request
// itself. The text must be copied into a string because dbs_get_errtext() returns the shared
// buffer.
void done_with(DBS_CURSOR* c, const DBS_DBMT* h) {
  if (!h->keep) {
    int code = dbs_get_errcode();
    int32_t num = dbs_get_errnum();
    std::string text = dbs_get_errtext();
    dbc_close_cursor(c, 1);
    dbs_restore_error(code, num, text.c_str());
  }
}

// Inserts (id, name) with both values bound, on the writer side, and commits.
int insert_name(DBS_SESSION* s, DBS_DBMT* h, long id, const char* name) {
  DBS_CURSOR* c = dbs_find_cursor(s, &g_key, INSERT_STMT, h);
  if (!c) {
    if (dbs_check_name(h->table) || dbs_check_name(h->id_field->name) || dbs_check_name(h->name_field->name)) return -1;
    std::string sql = dbs_format(INSERT_STMT, {h->table, h->id_field->name, h->name_field->name});
    // Subtracting the start of the field array turns a field pointer into its index, so a field at
    // fields + 2 gives 2. The id comes first and the name second, matching the column order in
    // INSERT_STMT and the bind columns 0 and 1 filled below.
    int16_t cols[2] = {int16_t(h->id_field - h->def->fields), int16_t(h->name_field - h->def->fields)};
    HS_DA* bind = dbs_tbldef_cols(h->def, dbs_server_kind(s), 1, 2, cols);
    if (!bind) return -1;
    c = dbc_new_cursor(sql.c_str(), nullptr, bind, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_WRITER);
    if (!c) {
      // Without a cursor nobody has taken over the bind area, so it is freed here. Once the cursor
      // exists, the DBC_OWN flags make the area the cursor's.
      dbs_free_cols(bind, 1);
      return -1;
    }
    set_keys(c, INSERT_STMT, h);
    if (dbs_add_cursor(s, c) != 0) return -1;
  }
  // A cached cursor that done_with() closed after an earlier insert is prepared again here, as is
  // a new one that is still closed.
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0) return -1;
  dbs_put_double(c->bind, 0, 0, double(id));
  dbs_put_text(c->bind, 1, 0, name);
  int rc = dbc_execute_cursor(c, 0);
  // The commit runs only after a successful execute. The result is passed on, and done_with()
  // keeps the error code that dbs_add_name_dbmt() tests for a duplicate.
  if (rc == 0) rc = dbc_commit_cursor(c, 0);
  done_with(c, h);
  return rc;
}

}  // namespace

// Record and table name share one block, so a single free releases both. The definition is only
// referenced and must outlive the handle. The block is zeroed, so keep starts at 0 and statements
// are closed after each use until the caller sets it.
DBS_DBMT* dbs_new_dbmt(const char* table, const DBS_TBLDEF* def, const char* id_col, const char* name_col) {
  if (!table || !def || !id_col || !name_col) {
    dbs_invarg("dbs_new_dbmt()");
    return nullptr;
  }
  const DBS_FIELD* id = dbs_find_field(def, id_col);
  const DBS_FIELD* name = dbs_find_field(def, name_col);
  if (!id || !name) {
    dbs_invarg("dbs_new_dbmt()");
    return nullptr;
  }
  size_t n = std::strlen(table) + 1;
  DBS_DBMT* h = static_cast<DBS_DBMT*>(dbs_alloc(sizeof(DBS_DBMT) + n));
  if (!h) return nullptr;
  h->table = reinterpret_cast<char*>(h + 1);
  std::memcpy(h->table, table, n);
  h->def = def;
  h->id_field = id;
  h->name_field = name;
  std::strcpy(h->sid_table, "DBMT_SID_TBL");
  return h;
}

// Cached statements in a session still carry this handle's address as a key, so call
// dbs_close_dbmt() for the session before freeing the handle.
void dbs_free_dbmt(DBS_DBMT* h) { std::free(h); }

// Runs before names are added, because dbs_add_name_dbmt() reserves its ids from the counter
// created here.
int dbs_setup_dbmt(DBS_SESSION* s, DBS_DBMT* h) {
  if (!s || !h) return dbs_invarg("dbs_setup_dbmt()");
  int r = dbs_check_table(s, h->def, h->table, 0);
  if (r == DBS_NOTABLE) {
    if (dbs_create_table(s, h->def, h->table) != 0) {
      // Another task may have made it meanwhile: then it must match exactly.
      if (dbs_get_errcode() != -HSTBLEXISTS || dbs_check_table(s, h->def, h->table, 1) != 0) return -1;
    }
  } else if (r != 0) {
    return -1;
  }
  // Callers can write this field directly, so it is terminated before it is used as a text.
  h->sid_table[sizeof h->sid_table - 1] = '\0';
  return dbs_setup_sid(s, h->sid_table, h->table, 0, 1) == 0 ? 0 : -1;
}

int dbs_fetch_id_dbmt(DBS_SESSION* s, DBS_DBMT* h, char* name) {
  if (!s || !h) return dbs_invarg("dbs_fetch_id_dbmt()");
  if (!name) return 0;
  // Adding and finding trim in the same way, so a name with blanks around it maps to the same id
  // as the bare name.
  dbs_trim(name);
  DBS_CURSOR* c = lookup(s, h, ID_SELECT, h->id_field->name, h->name_field->name);
  if (!c || (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0))
    return dbs_prefix_key("DBE_FETCH_ID", {name, h->table});
  dbs_put_text(c->bind, 0, 0, name);
  int rows = 0;
  if (run_lookup(c, &rows) != 0) {
    dbs_prefix_key("DBE_FETCH_ID", {name, h->table});
    done_with(c, h);
    return -1;
  }
  // The id is taken out of the fetch area before done_with() may close the cursor.
  long id = rows > 0 ? long(dbs_get_double(c->fetch, 0, 0)) : 0;
  done_with(c, h);
  if (rows <= 0) {
    // An absent name returns 0 with DBE_NOID set, which lets dbs_add_name_dbmt() tell it from a
    // failed query, which returns -1.
    dbs_fail(DBE_NOID, "DBE_FETCH_ID", {name, h->table});
    return 0;
  }
  return int(id);
}

int dbs_fetch_name_dbmt(DBS_SESSION* s, DBS_DBMT* h, long id, char* out, size_t size) {
  // Emptied before the first check, so a caller's buffer holds a valid text on every failure path.
  if (out && size > 0) out[0] = '\0';
  if (!s || !h) return dbs_invarg("dbs_fetch_name_dbmt()");
  DBS_CURSOR* c = lookup(s, h, NAME_SELECT, h->name_field->name, h->id_field->name);
  if (!c || (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0))
    return dbs_prefix_key("DBE_FETCH_NAME", {id, h->table});
  dbs_put_double(c->bind, 0, 0, double(id));
  int rows = 0;
  if (run_lookup(c, &rows) != 0) {
    dbs_prefix_key("DBE_FETCH_NAME", {id, h->table});
    done_with(c, h);
    return -1;
  }
  // dbs_get_text() takes an int size, so larger buffers are treated as 32767 bytes.
  if (rows > 0 && out && size > 0) dbs_get_text(c->fetch, 0, 0, out, int(size < 0x7FFF ? size : 0x7FFF));
  done_with(c, h);
  if (rows <= 0) {
    dbs_set_error(DBE_NONAME, "");
    return -1;
  }
  return 0;
}

int dbs_add_name_dbmt(DBS_SESSION* s, DBS_DBMT* h, char* name) {
  if (!s || !h || !name) return dbs_invarg("dbs_add_name_dbmt()");
  int id = dbs_fetch_id_dbmt(s, h, name);
  // Only 0, meaning absent, goes on to the insert. A found id or a failure ends here.
  if (id != 0) return id < 0 ? -1 : id;
  // Touches the reader side only and without force, so it does nothing unless changes are noted
  // there.
  dbs_commit(s, DBS_COMMIT_READER, 0);
  dbs_trim(name);
  uint32_t next = 0;
  // The id is reserved before the insert, so a failed insert leaves a gap in the numbers.
  if (dbs_reserve_sid(s, h->sid_table, h->table, &next) != 0)
    return dbs_prefix_key("DBE_INS_NAME", {name, h->table});
  if (insert_name(s, h, long(next), name) != 0) {
    // Another task added the same name since the lookup: its id stands (the one reserved here
    // stays unused).
    if (dbs_get_errcode() == -HSDUPLICATE) {
      int other = dbs_fetch_id_dbmt(s, h, name);
      if (other > 0) return other;
    }
    return dbs_prefix_key("DBE_INS_NAME", {name, h->table});
  }
  return int(next);
}

int dbs_delete_dbmt(DBS_SESSION* s, DBS_DBMT* h) {
  if (!s || !h) return dbs_invarg("dbs_delete_dbmt()");
  if (dbs_check_name(h->table) != 0) return -1;
  // The table name is joined into the SQL text, which is why it was checked just above.
  int r = dbs_exec_now(s, (std::string("DELETE FROM ") + h->table).c_str(), 1, 0);
  if (r == 0 && dbs_server_kind(s) == 3) r = dbs_pack_table(s, h->table);
  // An already empty table is reported as an error, yet the counter must still be reset, so this
  // code counts as success.
  if (r != 0 && dbs_get_errcode() == -HSENDOFFETCH) r = 0;  // no rows to delete
  if (r != 0) return r;
  // The counter goes back only after the rows are gone. Resetting it earlier could hand out ids
  // that existing rows still use.
  r = dbs_reset_sid(s, h->sid_table, h->table, 0);
  if (r == DBS_NOSID) r = dbs_setup_sid(s, h->sid_table, h->table, 0, 1);
  return r == 0 ? 0 : -1;
}

int dbs_close_dbmt(DBS_SESSION* s, DBS_DBMT* h) {
  if (!s || !h) return dbs_invarg("dbs_close_dbmt()");
  if (dbs_close_cursors(s, h, nullptr, 1) != 0) return dbs_prefix_key("DBE_CLOSE_DBMT", {h->table});
  return 0;
}
