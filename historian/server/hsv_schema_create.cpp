// Creating a table from its schema on a client session's database session: CREATE TABLE, then
// its indexes; a failure takes back what this request made, and only that.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "hsproto.h"
#include "hsv_ora.h"
#include "hsv_schema.h"
#include "hsv_reply.h"
#include "hsv_session.h"
#include "rowvault.h"

namespace {

// A statement in the daily log: the first 79 characters on the line, the rest in lines of 78.
void log_statement(const std::string& sql)
{
  if (!hsv_log_is_open() || hsv.log_level <= 0)
    return;
  hsv_tlog(0, "%s %.79s", hsv_now(), sql.c_str());
  for (size_t at = 79; at < sql.size(); at += 78)
    hsv_tlog(0, "\n%.78s", sql.c_str() + at);
  hsv_tlog(0, "\n");
}

// Runs one statement of its own: 0, or -1 with the database's code in hsv_ora_code.
int run(SVSESS* db, const std::string& sql)
{
  log_statement(sql);
  SVSTMT* sv = ora_prepare(db, sql.c_str(), 0, nullptr, nullptr);
  if (!sv)
    return -1;
  int rc = ora_execute(sv);
  int code = hsv_ora_code;
  ora_close(sv);
  hsv_ora_code = code;
  return rc;
}

// Takes back the indexes made so far and the table this request created: errors of the drops
// leave the reply as it is.
void take_back(SVSESS* db, const std::vector<std::string>& made, const char* table)
{
  int code = hsv_ora_code;
  for (const std::string& name : made)
    if (run(db, "DROP INDEX " + name) == 0)
      ora_commit(db);
  if (run(db, std::string("DROP TABLE ") + table) == 0)
    ora_commit(db);
  hsv_ora_code = code;
}

}  // namespace

int hsv_create_table(HSOPEN* s, const char* schema, const char* table)
{
  HSV_SCHEMA* sch = hsv_find_schema(schema);
  if (!sch)
    return HSSCHNOMATCH;
  SVSESS* db = s->db;
  std::vector<std::string> names;
  std::string create = hsv_create_table_sql(sch, table);
  std::vector<std::string> indexes = hsv_create_index_sql(sch, table, &names);

  // Index names are cut to 15 characters of the table name: two tables that agree in those would
  // share them. Such a table is refused before anything is made.
  for (const std::string& name : names) {
    std::string other;
    if (ora_index_table(db, name.c_str(), &other) == 0 && strcasecmp(other.c_str(), table) != 0) {
      const char* t = hsv_msg_text("E_INDEX_CLASH", {name.c_str(), table});
      hsv_error_block(0, t, FNC_HS_SCHM, HSNDXEXISTS);
      return HSNDXEXISTS;
    }
  }
  ora_clear();
  ora_commit(db);
  if (run(db, create) != 0) {
    hsv_reply_db_error(db, s, FNC_HS_SCHM);
    ora_rollback(db);
    return -1;
  }
  ora_commit(db);
  std::vector<std::string> made;
  for (size_t i = 0; i < indexes.size(); i++) {
    if (run(db, indexes[i]) != 0) {
      int code = hsv_ora_code;
      if (ora_result(code) == HSTBLEXISTS) {
        // The index name is another table's: names are cut to 15 characters of the table name,
        // so two tables that agree in those share their index names.
        const char* t = hsv_msg_text("E_INDEX_CLASH", {names[i].c_str(), table});
        hsv_error_block(code, t, FNC_HS_SCHM, HSNDXEXISTS);
        ora_rollback(db);
        take_back(db, made, table);
        return HSNDXEXISTS;
      }
      hsv_reply_db_error(db, s, FNC_HS_SCHM);
      ora_rollback(db);
      take_back(db, made, table);
      return -1;
    }
    ora_commit(db);
    made.push_back(names[i]);
  }
  return 0;
}
