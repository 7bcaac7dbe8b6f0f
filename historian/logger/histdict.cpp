// The history dictionary HistDict on a database client session: its definition, open (check or
// create), add unless present, and fetch by key, through two cached cursors per session.
#include <cstdio>
#include <cstring>
#include <string>

#include "histdict.h"
#include "kvkernel.h"

namespace {

const char* const TABLE = "HistDict";

// Keys of the cached cursors: the first one is this module's, the second tells insert from select.
char g_module_key;
// Only the addresses of these keys are used, so their values are never set or read.
char g_insert_key;
char g_select_key;

// Null until the definition is complete, then shared by all sessions. It also serves as the name
// key of the cached cursors, so dbs_histdict_def() must have succeeded before a cursor is looked
// up.
DBS_TBLDEF* g_def;

const char* const FIELD_NAMES[9] = {"TAGNAME", "TABLENAME", "LOGFMT", "VALUECOL", "NAMECOL",
                                    "SEQCOL", "TIMECOL", "QUALITYCOL", "CREATETIME"};

// The message text found under key is itself the format string and receives name and the table
// name. The result is cut to 255 characters.
void prefix(const char* key, const char* name)
{
  char text[256];
  std::snprintf(text, sizeof text, dbs_errtext(key), name, TABLE);
  dbs_prefix_error(text);
}

// A cached cursor of the session for the text, opened on the reader side for one row.
DBS_CURSOR* cursor(DBS_SESSION* s, void* key2, const char* sql)
{
  DBS_CURSOR* c = dbs_find_cursor(s, &g_module_key, key2, g_def);
  if (c)
    return c;
  c = dbs_open_cursor(s, sql, DBS_READER, 1);
  if (!c)
    return nullptr;
  // These three fields carry the same values the lookup above passes, so that a later call can
  // find this cursor instead of opening another.
  c->key = &g_module_key;
  c->key2 = key2;
  c->namekey = g_def;
  return c;
}

void put_text(DBS_CURSOR* c, int col, const char* text) { dbs_put_text(c->bind, col, 0, text); }

// Strips trailing blanks and cuts the text to size. The buffer of 128 holds the longest column, 64
// characters, and starts empty.
void copy_text(char* out, size_t size, const HS_DA* da, int col)
{
  char buf[128] = "";
  dbs_get_text(da, col, 0, buf, sizeof buf);
  dbs_rtrim(buf);
  std::snprintf(out, size, "%s", buf);
}

}  // namespace

const DBS_TBLDEF* dbs_histdict_def()
{
  if (g_def)
    return g_def;
  DBS_TBLDEF* d = dbs_new_tbldef(9, 2);
  if (!d)
    return nullptr;
  static const int TYPES[9] = {DBS_FT_CHAR, DBS_FT_CHAR, DBS_FT_INT,  DBS_FT_CHAR, DBS_FT_CHAR,
                               DBS_FT_CHAR, DBS_FT_CHAR, DBS_FT_CHAR, DBS_FT_DATE};
  // Each text array in HISTDICT_ENTRY is one byte longer than its column, for the NUL: TAGNAME has
  // 48, tagname 49. Change both together.
  static const int LENGTHS[9] = {48, 40, 0, 40, 64, 64, 64, 64, 0};
  static const int16_t INDEX1[1] = {0};
  // Fields 0, 1 and 2 are TAGNAME, TABLENAME and LOGFMT, the same key that the select in
  // dbs_histdict_fetch() searches by.
  static const int16_t INDEX2[3] = {0, 1, 2};
  bool ok = true;
  for (int i = 0; i < 9 && ok; i++)
    ok = dbs_set_field(d, i, FIELD_NAMES[i], TYPES[i], LENGTHS[i]) == 0;
  ok = ok && dbs_set_index(d, 0, "_INDEX1", 1, INDEX1, 0) == 0;
  ok = ok && dbs_set_index(d, 1, "_INDEX2", 3, INDEX2, DBS_NDX_UNIQUE) == 0;
  if (!ok) {
    dbs_free_tbldef(d);
    return nullptr;
  }
  // Published only once every field and index is set; after a failure g_def stays null and the
  // next call builds afresh.
  g_def = d;
  return g_def;
}

int dbs_histdict_open(DBS_SESSION* s)
{
  if (!s) {
    dbs_set_error(DBE_INVARG, "dbs_histdict_open()");
    return -1;
  }
  const DBS_TBLDEF* def = dbs_histdict_def();
  if (!def)
    return -1;
  int r = dbs_check_table(s, def, TABLE, 0);
  if (r == 0)
    return 0;
  // Only a missing table leads to creation; any other failed check ends here.
  if (r != DBS_NOTABLE)
    return -1;
  if (dbs_create_table(s, def, TABLE) == 0)
    return 0;
  // Another logger may have made it meanwhile.
  if (dbs_get_errcode() == -HSTBLEXISTS && dbs_check_table(s, def, TABLE, 1) == 0)
    return 0;
  return -1;
}

int dbs_histdict_add(DBS_SESSION* s, const HISTDICT_ENTRY* e)
{
  if (!s || !e) {
    dbs_set_error(DBE_INVARG, "dbs_histdict_add()");
    return -1;
  }
  const DBS_TBLDEF* def = dbs_histdict_def();
  if (!def)
    return -1;
  HISTDICT_ENTRY scratch;
  // Only the existence of the key counts: the other columns of an entry already there are neither
  // compared nor updated.
  if (dbs_histdict_fetch(s, e->tagname, e->tablename, e->logfmt, &scratch) == 0)
    return 0;
  DBS_CURSOR* c = dbs_find_cursor(s, &g_module_key, &g_insert_key, g_def);
  if (!c) {
    char sql[512];
    if (dbs_build_insert_tbl(def, TABLE, 1, sql, sizeof sql) != 0)
      return -1;
    c = cursor(s, &g_insert_key, sql);
    if (!c)
      return -1;
  }
  // A cursor that is already prepared skips this, so repeated adds only bind new values and
  // execute.
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0)
    return -1;
  KV_TIME t;
  std::memset(&t, 0, sizeof t);
  kv_get_time(nullptr, &t);
  char stamp[32];
  // Fourteen digits without separators: 5 March 2024, 07:08:09 becomes 20240305070809.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  put_text(c, 0, e->tagname);
  put_text(c, 1, e->tablename);
  dbs_put_double(c->bind, 2, 0, double(e->logfmt));
  put_text(c, 3, e->valuecol);
  put_text(c, 4, e->namecol);
  put_text(c, 5, e->seqcol);
  put_text(c, 6, e->timecol);
  put_text(c, 7, e->qualitycol);
  put_text(c, 8, stamp);
  int r = dbc_execute_cursor(c, 0);
  if (r != 0)
    prefix("DBE_INS_NAME", e->tagname);
  dbc_commit_cursor(c, 1);
  return r == 0 ? 0 : -1;
}

// Fills out only when a row is found; on every failure the caller's record stays untouched.
int dbs_histdict_fetch(DBS_SESSION* s, const char* tagname, const char* tablename, int logfmt, HISTDICT_ENTRY* out)
{
  if (!s || !tagname || !tablename || !out) {
    dbs_set_error(DBE_INVARG, "dbs_histdict_fetch()");
    return -1;
  }
  if (!dbs_histdict_def())
    return -1;
  char tag[64];
  std::snprintf(tag, sizeof tag, "%s", tagname);
  dbs_trim(tag);
  DBS_CURSOR* c = dbs_find_cursor(s, &g_module_key, &g_select_key, g_def);
  if (!c) {
    std::string sql = "SELECT ";
    // Selecting in FIELD_NAMES order makes each result column number equal its field number, which
    // the copying below relies on. CREATETIME is selected but not handed back.
    for (int i = 0; i < 9; i++) {
      if (i)
        sql += ", ";
      sql += FIELD_NAMES[i];
    }
    sql += " FROM ";
    sql += TABLE;
    sql += " WHERE ( TAGNAME = ? )AND ( TABLENAME = ? )AND ( LOGFMT = ? )";
    c = cursor(s, &g_select_key, sql.c_str());
    if (!c) {
      prefix("DBE_FETCH_NAME", tag);
      return -1;
    }
  }
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0) {
    prefix("DBE_FETCH_NAME", tag);
    return -1;
  }
  put_text(c, 0, tag);
  put_text(c, 1, tablename);
  dbs_put_double(c->bind, 2, 0, double(logfmt));
  int result = -1;
  int count = 0;
  // The fetch runs only after a successful execute and asks for one row; count stays below 1 when
  // no entry has the key.
  if (dbc_execute_cursor(c, 0) != 0 || dbc_fetch_cursor(c, 1, &count) != 0) {
    prefix("DBE_FETCH_NAME", tag);
  } else if (count < 1) {
    char text[256];
    std::snprintf(text, sizeof text, dbs_errtext("DBE_FETCH_NAME"), tag, TABLE);
    // A code of its own lets callers tell a missing entry from a failed statement, as both return
    // -1.
    dbs_set_error(DBE_NOID, text);
  } else {
    std::memset(out, 0, sizeof *out);
    copy_text(out->tagname, sizeof out->tagname, c->fetch, 0);
    copy_text(out->tablename, sizeof out->tablename, c->fetch, 1);
    out->logfmt = int32_t(dbs_get_double(c->fetch, 2, 0));
    copy_text(out->valuecol, sizeof out->valuecol, c->fetch, 3);
    copy_text(out->namecol, sizeof out->namecol, c->fetch, 4);
    copy_text(out->seqcol, sizeof out->seqcol, c->fetch, 5);
    copy_text(out->timecol, sizeof out->timecol, c->fetch, 6);
    copy_text(out->qualitycol, sizeof out->qualitycol, c->fetch, 7);
    result = 0;
  }
  // Found, missing and failed all pass through here, after the values have been copied out of the
  // cursor.
  dbc_commit_cursor(c, 1);
  return result;
}
