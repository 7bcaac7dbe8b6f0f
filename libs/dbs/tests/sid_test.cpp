// Serial ids and name-id tables against the historian stand-in: counters created, reserved, read,
// listed, reset and dropped, the -2 of a missing one, references always bound; name-id tables set
// up, names trimmed, added under reserved ids with separate counters per table, unknown names,
// deletes of an empty table, the keep-statement flag and closing a handle's statements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbs_plant.h"

namespace sid_test {

using namespace dbsplant;

namespace {

// Collects what a listing hands to its callback: take() appends one text per serial id to seen and
// uses stop_after to decide when to end the listing.
struct Listed {
  // Zero means no early end, because seen already holds at least one entry when take() compares
  // its size.
  int stop_after = 0;
  std::vector<std::string> seen;
};
// Callback for dbs_list_sids; user must point to a Listed. The four members are joined with
// slashes, so r0c0, r0c1, a value of 2 and an increment of 3 become "r0c0/r0c1/2/3".
int take(const DBS_SID* sid, void* user) {
  Listed* l = static_cast<Listed*>(user);
  l->seen.push_back(std::string(sid->table_ref) + "/" + sid->key_ref + "/" + std::to_string(sid->cur_val) + "/" +
                    std::to_string(sid->incr));
  // A nonzero result ends the listing: with stop_after 1 the first id returns 1, so the call
  // reports 1 although three rows are on offer.
  return int(l->seen.size()) == l->stop_after ? 1 : 0;
}

TEST(DbsSid, CreatedReservedReadListedResetAndDropped) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // Order and skip counts matter here. The WHERE form of the select stands before the general
  // pattern, which would match it too. The first DELETE is passed over by the skip=1 rule and gets
  // reply 17, the second gets reply 8, and the third finds both rules used up and succeeds.
  Stub stub(p,
            "NXID alias=MISS reply 8\n"
            "RDID alias=MISS reply 22\n"
            "SUID alias=MISS reply 17 db=942 text=\"SUID(17,942) ORA-00942: table or view does not exist\"\n"
            "DSQL sql=\"SELECT table_ref*WHERE*\" reply params=t32:R cols=t32:A,t64:B,i4:C,i2:D\n"
            "DSQL sql=\"SELECT table_ref*\" reply cols=t32:A,t64:B,i4:C,i2:D\n"
            "FTCH reply rows=3\n"
            "EXEC sql=\"UPDATE*\" skip=1 count=1 reply 8\n"
            "EXEC sql=\"DELETE*\" skip=1 count=1 reply 8\n"
            "EXEC sql=\"DELETE*\" count=1 reply 17 db=54 text=\"EXEC(17,54) ORA-00054: resource busy\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBSID", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    uint32_t v = 99;
    // Reads v in its body, so the call passed as rc has already finished and stored its value by
    // then.
    auto with_value = [&](int rc) { return std::to_string(rc) + "/" + std::to_string(v); };
    // Starts at 100 with step 5: a read gives 100, two reservations give 105 and 110, and the read
    // after them still gives 110. A reservation therefore returns the value after the step, and a
    // read does not advance the counter.
    rep.set("setup", dbs_setup_sid(s, "SPC_SID_TBL", "TRAN", 100, 5));
    rep.set("setup_again", dbs_setup_sid(s, "SPC_SID_TBL", "TRAN", 0, 1));  // exists: unchanged
    rep.set("read", with_value(dbs_read_sid(s, "SPC_SID_TBL", "TRAN", &v)));
    rep.set("reserve1", with_value(dbs_reserve_sid(s, "SPC_SID_TBL", "TRAN", &v)));
    rep.set("reserve2", with_value(dbs_reserve_sid(s, "SPC_SID_TBL", "TRAN", &v)));
    rep.set("read2", with_value(dbs_read_sid(s, "SPC_SID_TBL", "TRAN", &v)));
    rep.set("null_key", dbs_reserve_sid(s, "SPC_SID_TBL", nullptr, &v));
    rep.set("null_code", dbs_get_errcode());
    DBS_SESSION* miss = db.attach("MISS");
    // A start value other than 0 makes it visible that reserving a missing id also sets the result
    // to 0.
    v = 7;
    rep.set("reserve_missing", with_value(dbs_reserve_sid(miss, "SPC_SID_TBL", "NOPE", &v)));
    rep.set("reserve_missing_text", dbs_get_errtext());
    rep.set("read_missing", with_value(dbs_read_sid(miss, "SPC_SID_TBL", "NOPE", &v)));
    rep.set("setup_failed", dbs_setup_sid(miss, "SPC_SID_TBL", "NOPE", 0, 1));
    rep.set("setup_failed_text", dbs_get_errtext());
    Listed all;
    rep.set("list", dbs_list_sids(s, "SPC_SID_TBL", nullptr, take, &all));
    rep.set("list_first", all.seen.empty() ? "-" : all.seen[0]);
    Listed one;
    one.stop_after = 1;
    rep.set("list_stop", dbs_list_sids(s, nullptr, "TRAN", take, &one));
    // Without a callback the rows are still counted, so the result is 3.
    rep.set("list_quiet", dbs_list_sids(s, nullptr, nullptr, nullptr, nullptr));
    rep.set("reset", dbs_reset_sid(s, "SPC_SID_TBL", "TRAN", 0));
    // rc is stored first because the operands of + are evaluated in no fixed order, and the error
    // code has to be read after the call.
    int rc = dbs_reset_sid(s, "SPC_SID_TBL", "GONE", 0);
    rep.set("reset_missing", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    rep.set("reset_missing_text", dbs_get_errtext());
    // A null reference drops its column from the WHERE clause: here the whole table reference is
    // meant and the message shows * for the key. With both references null the DELETE has no WHERE
    // at all.
    rep.set("drop_busy", dbs_drop_sid(s, "SPC_SID_TBL", nullptr));
    rep.set("drop_busy_text", dbs_get_errtext());
    rep.set("drop_missing", dbs_drop_sid(s, nullptr, "GONE"));
    rep.set("drop_all", dbs_drop_sid(s, nullptr, nullptr));
  });
  Result r = c.result();
  // Checked before the values, since a task that ended early would have left some of them unset.
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"setup", "0"},
                             {"setup_again", "0"},
                             {"read", "0/100"},
                             {"reserve1", "0/105"},
                             {"reserve2", "0/110"},
                             {"read2", "0/110"},
                             {"null_key", "-1"},
                             {"null_code", "-45"},
                             {"reserve_missing", "-2/0"}}));
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r["reserve_missing_text"].rfind("no serial id SPC_SID_TBL NOPE; SQLERR(-8, 0)", 0), 0u) << r["reserve_missing_text"];
  EXPECT_EQ(r["read_missing"], "-2/0");
  EXPECT_EQ(r["setup_failed"], "-1");
  EXPECT_EQ(r["setup_failed_text"],
            "cannot create serial id NOPE of SPC_SID_TBL; SQLERR(-17, 942): SUID(17,942) ORA-00942: table or view does not exist");
  EXPECT_TRUE(has_values(r, {{"list", "3"},
                             {"list_first", "r0c0/r0c1/2/3"},
                             {"list_stop", "1"},
                             {"list_quiet", "3"},
                             {"reset", "0"},
                             {"reset_missing", "-2/-8"}}));
  EXPECT_EQ(r["reset_missing_text"].rfind("no serial id SPC_SID_TBL GONE; ", 0), 0u) << r["reset_missing_text"];
  EXPECT_EQ(r["drop_busy"], "-1");
  EXPECT_EQ(r["drop_busy_text"].rfind("cannot drop serial id SPC_SID_TBL *; ", 0), 0u) << r["drop_busy_text"];
  EXPECT_EQ(r["drop_missing"], "-2");
  EXPECT_EQ(r["drop_all"], "0");
  // The statements and their bound references, in order.
  std::string log = stub.log();
  // Keeps the executed statements of DB1 and leaves out the MISS session. Only the first bound
  // value is shown, so the resets of TRAN and GONE give the same line, and a statement with
  // nothing bound ends after the bar.
  std::vector<std::string> got;
  for (const std::string& l : requests(log, "EXEC"))
    if (field(l, "alias") == "DB1") got.push_back(sql_of(l) + " | " + field(l, "first"));
  const std::vector<std::string> want = {
      "SELECT table_ref, key_ref, cur_val, incr_val FROM serial_table WHERE table_ref = ? ORDER BY table_ref,key_ref | \"SPC_SID_TBL\"",
      "SELECT table_ref, key_ref, cur_val, incr_val FROM serial_table WHERE key_ref = ? ORDER BY table_ref,key_ref | \"TRAN\"",
      "SELECT table_ref, key_ref, cur_val, incr_val FROM serial_table ORDER BY table_ref,key_ref | ",
      "UPDATE serial_table SET cur_val = 0 WHERE table_ref = ? AND key_ref = ? | \"SPC_SID_TBL\"",
      "UPDATE serial_table SET cur_val = 0 WHERE table_ref = ? AND key_ref = ? | \"SPC_SID_TBL\"",
      "DELETE FROM serial_table WHERE table_ref = ? | \"SPC_SID_TBL\"",
      "DELETE FROM serial_table WHERE key_ref = ? | \"GONE\"",
      "DELETE FROM serial_table | ",
  };
  EXPECT_EQ(got, want) << log;
}

// One definition serves both name tables below, because the table name is given separately to
// dbs_new_dbmt.
DBS_FIELD g_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 16, "NAME", 0}};
// Positions in g_fields counted from 0, so 1 is NAME. The index name is the table name plus the
// suffix, as in NAMES_NDX.
const int16_t g_ndx[] = {1};
DBS_INDEX g_indexes[] = {{"_NDX", 1, g_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_def = {2, 1, g_fields, g_indexes, 0};

TEST(DbsDbmt, NamesAreTrimmedAddedAndLookedUp) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // The single FTCH row answers the lookup of id 1, and the later lookup of id 42 finds none.
  // Reply 8 to the DELETE stands for an empty table, and reply 8 to the UPDATE for a counter that
  // is not there.
  Stub stub(p,
            "DESC count=1 reply cols=f8:DBTSMINT:51,f8:DBTINT:51,f8:DBTFLOAT:51,t5:DBTCHAR\n"
            "DSQL sql=\"SELECT ID FROM *\" reply params=t16:NAME cols=f8:ID:51\n"
            "DSQL sql=\"SELECT NAME FROM *\" reply params=f8:ID:51 cols=t16:NAME\n"
            "FTCH sql=\"SELECT NAME FROM *\" count=1 reply rows=1\n"
            "EXEC sql=\"DELETE FROM NAMES\" count=1 reply 8\n"
            "EXEC sql=\"UPDATE serial_table*\" count=1 reply 8\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBDBMT", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    DBS_DBMT* names = dbs_new_dbmt("NAMES", &g_def, "ID", "NAME");
    DBS_DBMT* plants = dbs_new_dbmt("PLANTS", &g_def, "ID", "NAME");
    // Has to be set before dbs_setup_dbmt, which creates the counter. The other handle keeps its
    // default, DBMT_SID_TBL, as the bound value of the last UPDATE shows.
    std::strcpy(plants->sid_table, "SPC_SID_TBL");
    rep.set("setup", dbs_setup_dbmt(s, names));
    rep.set("setup2", dbs_setup_dbmt(s, plants));
    // Names are passed in writable arrays because the call trims them in place: " PUMP " is "PUMP"
    // afterwards.
    char pump[] = " PUMP ";
    // An add looks the name up first and, when it is not found, reserves the next id and inserts
    // the row. The new counter gives 1 here and 2 for VALVE.
    rep.set("pump", dbs_add_name_dbmt(s, names, pump));
    rep.set("trimmed", std::string("[") + pump + "]");
    char valve[] = "VALVE";
    rep.set("valve", dbs_add_name_dbmt(s, names, valve));
    char x[] = "X";
    rep.set("plant_x", dbs_add_name_dbmt(s, plants, x));  // its own counter
    char none[] = "NONE";
    // An unknown name is told by id 0 together with code -38.
    int rc = dbs_fetch_id_dbmt(s, names, none);
    rep.set("unknown", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    rep.set("null_name", dbs_fetch_id_dbmt(s, names, nullptr));
    // Room for the 16 characters of NAME and the terminating zero.
    char out[17] = "junk";
    // The left operand must be complete before out is appended, so the text is the one just
    // fetched.
    rep.set("name_of", std::to_string(dbs_fetch_name_dbmt(s, names, 1, out, sizeof out)) + "/" + out);
    // out still holds r0c0 at this point; the empty brackets expected below show that a failed
    // lookup clears it.
    rc = dbs_fetch_name_dbmt(s, names, 42, out, sizeof out);
    rep.set("no_name", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()) + "/[" + out + "]");
    // Kept statements stay prepared between lookups.
    names->keep = 1;
    char a[] = "A";
    char b2[] = "B";
    dbs_fetch_id_dbmt(s, names, a);
    dbs_fetch_id_dbmt(s, names, b2);
    int cursors = 0;
    // The session's cursors refer to their handle through namekey, which keeps those of PLANTS out
    // of the count. Three are found although just the id lookup ran since keep was set, so a
    // cursor stays in the list without the flag too, and the flag saves the repeated PREP.
    for (DBS_CURSOR* k = s->cursors; k; k = k->next) cursors += k->namekey == names ? 1 : 0;
    rep.set("cursors", cursors);
    // Succeeds although the DELETE met no rows. It also resets the counter, and since that one is
    // reported missing it is set up once more.
    rep.set("delete", dbs_delete_dbmt(s, names));
    rep.set("close", dbs_close_dbmt(s, names));
    cursors = 0;
    for (DBS_CURSOR* k = s->cursors; k; k = k->next) cursors += k->namekey == names ? 1 : 0;
    rep.set("cursors_after", cursors);
    // Both handles are closed before they are freed, because cursors of the session point to them
    // until then.
    dbs_close_dbmt(s, plants);
    dbs_free_dbmt(names);
    dbs_free_dbmt(plants);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"setup", "0"},
                             {"setup2", "0"},
                             {"pump", "1"},
                             {"trimmed", "[PUMP]"},
                             {"valve", "2"},
                             {"plant_x", "1"},
                             {"unknown", "0/-38"},
                             {"null_name", "0"},
                             {"name_of", "0/r0c0"},
                             {"no_name", "-1/-37/[]"},
                             {"cursors", "3"},  // id lookup, name lookup, insert
                             {"delete", "0"},
                             {"close", "0"},
                             {"cursors_after", "0"}}));
  std::string log = stub.log();
  std::vector<std::string> sql;
  for (const std::string& l : requests(log))
    if (field(l, "fnc") == "PREP" || field(l, "fnc") == "EXEC") {
      // The stand-in shows bound texts; numbers bound as doubles it does not show.
      std::string first = field(l, "first");
      // PREP lines carry no bound text and so end in a space, as the expected strings do.
      sql.push_back(field(l, "fnc") + " " + sql_of(l) + " " + (first.rfind("\"", 0) == 0 ? first : ""));
    }
  // The order is part of the check: table before index, lookup before insert, rows deleted before
  // the counter is reset.
  const std::vector<std::string> want = {
      "PREP CREATE TABLE NAMES ( ID int, NAME char (16) ) ",
      "EXEC CREATE TABLE NAMES ( ID int, NAME char (16) ) ",
      "PREP CREATE UNIQUE INDEX NAMES_NDX ON NAMES (NAME) ",
      "EXEC CREATE UNIQUE INDEX NAMES_NDX ON NAMES (NAME) ",
      "PREP CREATE TABLE PLANTS ( ID int, NAME char (16) ) ",
      "EXEC CREATE TABLE PLANTS ( ID int, NAME char (16) ) ",
      "PREP CREATE UNIQUE INDEX PLANTS_NDX ON PLANTS (NAME) ",
      "EXEC CREATE UNIQUE INDEX PLANTS_NDX ON PLANTS (NAME) ",
      "PREP SELECT ID FROM NAMES WHERE (NAME = ?) ",
      "EXEC SELECT ID FROM NAMES WHERE (NAME = ?) \"PUMP\"",
      "PREP INSERT INTO NAMES (ID, NAME) VALUES (?,?) ",
      "EXEC INSERT INTO NAMES (ID, NAME) VALUES (?,?) ",
      "PREP SELECT ID FROM NAMES WHERE (NAME = ?) ",
      "EXEC SELECT ID FROM NAMES WHERE (NAME = ?) \"VALVE\"",
      "PREP INSERT INTO NAMES (ID, NAME) VALUES (?,?) ",
      "EXEC INSERT INTO NAMES (ID, NAME) VALUES (?,?) ",
      "PREP SELECT ID FROM PLANTS WHERE (NAME = ?) ",
      "EXEC SELECT ID FROM PLANTS WHERE (NAME = ?) \"X\"",
      "PREP INSERT INTO PLANTS (ID, NAME) VALUES (?,?) ",
      "EXEC INSERT INTO PLANTS (ID, NAME) VALUES (?,?) ",
      "PREP SELECT ID FROM NAMES WHERE (NAME = ?) ",
      "EXEC SELECT ID FROM NAMES WHERE (NAME = ?) \"NONE\"",
      "PREP SELECT NAME FROM NAMES WHERE (ID = ?) ",
      "EXEC SELECT NAME FROM NAMES WHERE (ID = ?) ",
      "PREP SELECT NAME FROM NAMES WHERE (ID = ?) ",
      "EXEC SELECT NAME FROM NAMES WHERE (ID = ?) ",
      "PREP SELECT ID FROM NAMES WHERE (NAME = ?) ",  // kept from here on: one prepare, two lookups
      "EXEC SELECT ID FROM NAMES WHERE (NAME = ?) \"A\"",
      "EXEC SELECT ID FROM NAMES WHERE (NAME = ?) \"B\"",
      "PREP DELETE FROM NAMES ",
      "EXEC DELETE FROM NAMES ",
      "PREP UPDATE serial_table SET cur_val = 0 WHERE table_ref = ? AND key_ref = ? ",
      "EXEC UPDATE serial_table SET cur_val = 0 WHERE table_ref = ? AND key_ref = ? \"DBMT_SID_TBL\"",
  };
  EXPECT_EQ(sql, want) << log;
  // The counters: created for both tables under their own references, and created again after
  // the reset found none.
  EXPECT_EQ(requests(log, "SUID").size(), 3u) << log;
  // One reservation each for PUMP, VALVE and X; looking up NONE reserves nothing.
  EXPECT_EQ(requests(log, "NXID").size(), 3u);
}

}  // namespace

}  // namespace sid_test
