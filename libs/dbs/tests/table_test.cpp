// Table definitions and their SQL against the historian stand-in: the exact statements per server
// kind (golden files), checking a table that differs from its definition in every way, adapting it
// by ALTER TABLE or by a rebuild through a temporary table, the temporary-table search, dropping
// indexes, packing, and names that are refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dbs_plant.h"

namespace table_test {

using namespace dbsplant;

namespace {

// The definitions a task would keep as constant data.
DBS_FIELD g_gold_fields[] = {{DBS_FT_INT, 4, "ID", 0},
                             {DBS_FT_CHAR, 16, "NAME", 0},
                             {DBS_FT_FLOAT, 8, "VAL", 0},
                             {DBS_FT_SMALLINT, 2, "CNT", 0},
                             {DBS_FT_DATE, 14, "TS", 0}};
const int16_t g_gold_id[] = {0};
// Field positions counted from 0, in index order: 1 and 4 give (NAME, TS).
const int16_t g_gold_nt[] = {1, 4};
// Each name is a suffix to the table name, so on GOLD the second index is GOLD_NT. DBS_NDX_UNIQUE
// gives CREATE UNIQUE INDEX, flags of 0 a plain CREATE INDEX.
DBS_INDEX g_gold_indexes[] = {{"_ID", 1, g_gold_id, DBS_NDX_UNIQUE, 0}, {"_NT", 2, g_gold_nt, 0, 0}};
// The two counts, 5 fields and 2 indexes, have to agree with the arrays behind them.
DBS_TBLDEF g_gold = {5, 2, g_gold_fields, g_gold_indexes, 0};

DBS_FIELD g_name_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 16, "NAME", 0}};
const int16_t g_name_ndx[] = {1};
DBS_INDEX g_name_indexes[] = {{"_NDX", 1, g_name_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_names = {2, 1, g_name_fields, g_name_indexes, 0};

// The request lines of one alias: "FNC:SIDE sql".
std::string alias_trail(const std::string& log, const std::string& alias) {
  // Built from the whole log before the loop, then used to find the side of each request line.
  auto m = modes(log);
  std::string out;
  for (const std::string& l : requests(log)) {
    if (field(l, "alias") != alias) continue;
    out += field(l, "fnc") + ":" + side_of(m, l);
    std::string sql = sql_of(l);
    // Requests without a statement leave just "FNC:SIDE" on their line, so they still count in the
    // golden comparison.
    if (!sql.empty()) out += " " + sql;
    out += "\n";
  }
  return out;
}

// Kind 6, for example, reads tests/golden/sql_kind6.txt below the source directory.
std::string golden_path(int kind) {
  return std::string(KV_TEST_SOURCE_DIR) + "/tests/golden/sql_kind" + std::to_string(kind) + ".txt";
}

// Runs the same calls on whichever session it gets, so the golden files differ by server kind
// alone. tag keeps the results apart, as in "K3_create". A call added, removed or moved here
// changes the trail of each kind and needs new golden files.
void scenario(DBS_SESSION* s, Report& rep, const std::string& tag) {
  rep.set(tag + "create", dbs_create_table(s, &g_gold, "GOLD"));
  rep.set(tag + "pack", dbs_pack_table(s, "GOLD"));
  // The name is the table's plus the suffix "_NT" from g_gold_indexes, and it must go before the
  // table does.
  rep.set(tag + "dropndx", dbs_drop_index(s, "GOLD_NT"));
  rep.set(tag + "drop", dbs_drop_table(s, "GOLD"));
  rep.set(tag + "list", dbs_list_sids(s, "SPC_SID_TBL", nullptr, nullptr, nullptr));
  rep.set(tag + "reset", dbs_reset_sid(s, "SPC_SID_TBL", "GOLD", 5));
  rep.set(tag + "dropsid", dbs_drop_sid(s, nullptr, nullptr));
  DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_names, "ID", "NAME");
  char name[] = " PUMP ";
  rep.set(tag + "add", dbs_add_name_dbmt(s, h, name));
  rep.set(tag + "close", dbs_close_dbmt(s, h));
  dbs_free_dbmt(h);
}

TEST(DbsTable, StatementsPerServerKindAreExact) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // The leading hex digit of the OPEN word gives the server kind: 0x3000 is kind 3 and 0x6800 kind
  // 6. K1 has no rule and comes out as kind 1.
  Stub stub(p,
            "OPEN alias=K2 reply word=0x2000\n"
            "OPEN alias=K3 reply word=0x3000\n"
            "OPEN alias=K4 reply word=0x4000\n"
            "OPEN alias=K6 reply word=0x6800\n"
            "DSQL sql=\"SELECT table_ref*\" reply params=t32:R cols=t32:A,t64:B,i4:C,i2:D\n"
            "DSQL sql=\"SELECT ID FROM NAMES WHERE (NAME = ?)\" reply params=t16:NAME cols=f8:ID:51\n");
  ASSERT_TRUE(stub.ready());
  const int kinds[] = {1, 2, 3, 4, 6};
  Client c(p, "DBGOLD", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    for (int k : kinds) {
      std::string alias = "K" + std::to_string(k);
      DBS_SESSION* s = db.attach(alias.c_str());
      scenario(s, rep, alias + "_");
      rep.set(alias + "_kind", dbs_server_kind(s));
      dbs_detach_sesslist(db.list(), s);
    }
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  std::string log = stub.log();
  // Counts the aliases in the order they ran, not their kinds: kind 6 is the fifth, so its added
  // name gets id 5.
  int nth = 0;
  for (int k : kinds) {
    std::string a = "K" + std::to_string(k) + "_";
    SCOPED_TRACE("server kind " + std::to_string(k));
    EXPECT_EQ(r[a + "kind"], std::to_string(k));
    for (const char* step : {"create", "pack", "dropndx", "drop", "reset", "dropsid", "close"}) EXPECT_EQ(r[a + step], "0") << step;
    EXPECT_EQ(r[a + "list"], "0");
    EXPECT_EQ(r[a + "add"], std::to_string(++nth));  // the stand-in keeps one counter for all aliases
    std::string got = alias_trail(log, "K" + std::to_string(k));
    // With the variable set, to whatever value, the golden file is rewritten and the comparison
    // below then passes by itself. The stream is a temporary and closes at the end of this
    // statement, so slurp reads the complete file.
    if (std::getenv("DBS_GOLDEN_UPDATE")) std::ofstream(golden_path(k)) << got;
    EXPECT_EQ(got, slurp(golden_path(k)));
  }
}

struct CheckCase {
  const char* what;
  const char* desc;   // the stand-in's columns, or "" for no table
  int exact;
  int rc;
  int code;
};

// The definition: ID int, NAME char(20); numbers come back as doubles (server kind 1).
DBS_FIELD g_chk_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 20, "NAME", 0}};
// No indexes: a count of 0 goes with the null array.
DBS_TBLDEF g_chk = {2, 0, g_chk_fields, nullptr, 0};

// The two extra-column cases describe the same three columns and differ in exact, so a surplus
// column is a difference only when exact is 1. The position of a case is its number in the report;
// putting one in front of others shifts the text1, text3 and text4 checked by number below.
const CheckCase kChecks[] = {
    {"matches", "f8:ID:51,t20:NAME", 1, 0, 0},
    {"char(20) against char(30)", "f8:ID:51,t30:NAME", 0, DBS_DIFFERS, DBE_MIS_FLDSIZE},
    {"an extra column, not exact", "f8:ID:51,t20:NAME,f8:EXTRA:51", 0, 0, 0},
    {"an extra column, exact", "f8:ID:51,t20:NAME,f8:EXTRA:51", 1, DBS_DIFFERS, DBE_MIS_FLDNUM},
    {"a field missing", "f8:ID:51", 0, DBS_DIFFERS, DBE_NO_FIELD},
    {"another type", "t8:ID,t20:NAME", 0, DBS_DIFFERS, DBE_MIS_FLDTYPE},
    {"a date for a number", "t20:ID:52,t20:NAME", 0, DBS_DIFFERS, DBE_MIS_FLDTYPE},
    {"no table", "", 0, DBS_NOTABLE, DBE_NOTBL},
};

TEST(DbsTable, CheckFindsEveryDifference) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // The first DESC answers the probe of the server's types. Each rule after it is good for one
  // request, so the cases must be checked in the order of kChecks.
  std::string script = "DESC count=1 reply cols=f8:DBTSMINT:51,f8:DBTINT:51,f8:DBTFLOAT:51,t5:DBTCHAR\n";
  for (const CheckCase& k : kChecks)
    script += *k.desc ? std::string("DESC count=1 reply cols=") + k.desc + "\n" : "DESC count=1 reply 22\n";
  Stub stub(p, script);
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBCHECK", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    int i = 0;
    for (const CheckCase& k : kChecks) {
      // Without this a case that matches could still show the code of the one before: the third
      // case expects 0 right after DBE_MIS_FLDSIZE.
      dbs_clear_error();
      int rc = dbs_check_table(s, &g_chk, "CHK", k.exact);
      rep.set("rc" + std::to_string(i), rc);
      rep.set("code" + std::to_string(i), dbs_get_errcode());
      rep.set("text" + std::to_string(i), dbs_get_errtext());
      i++;
    }
    // The probe's result stays with the session, which is why eight checks need it once.
    rep.set("probed", s->types != nullptr);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  EXPECT_EQ(r["probed"], "1");
  int i = 0;
  for (const CheckCase& k : kChecks) {
    std::string n = std::to_string(i++);
    EXPECT_EQ(r["rc" + n], std::to_string(k.rc)) << k.what;
    EXPECT_EQ(r["code" + n], std::to_string(k.code)) << k.what << ": " << r["text" + n];
  }
  // Cases are numbered from 0, so text1 belongs to the char(30) column and text4 to the missing
  // field.
  EXPECT_TRUE(has_values(r, {{"text1", "table CHK: field NAME has length 20, its column 30"},
                             {"text3", "table CHK: the definition has 2 fields, the table 3 columns"},
                             {"text4", "field NAME is missing in table CHK"}}));
  // The probe was described once; nothing was created or sent as SQL.
  EXPECT_EQ(requests(stub.log(), "DESC").size(), 1u + std::size(kChecks)) << stub.log();
  EXPECT_EQ(requests(stub.log(), "PREP").size(), 0u);
}

// The table's definition now: ID int, NAME char(20), NEWCOL float.
DBS_FIELD g_new_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 20, "NAME", 0}, {DBS_FT_FLOAT, 8, "NEWCOL", 0}};
const int16_t g_new_ndx[] = {0};
DBS_INDEX g_new_indexes[] = {{"_ID", 1, g_new_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_new = {3, 1, g_new_fields, g_new_indexes, 0};

// The statements one alias sent for preparation, in order. EXEC is left out, so an insert run for
// three rows appears once; DSQL is taken as well as PREP, so a statement sent through both appears
// twice.
std::vector<std::string> sql_trail(const std::string& log, const std::string& alias) {
  std::vector<std::string> out;
  for (const std::string& l : requests(log))
    if (field(l, "alias") == alias && (field(l, "fnc") == "PREP" || field(l, "fnc") == "DSQL")) out.push_back(sql_of(l));
  return out;
}

TEST(DbsTable, AdaptAltersOrRebuildsATableThatDiffers) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // Rules are bound to an alias, so each session sees its own version of table T. For RB the first
  // DESC describes T, and the second, with reply 22, says that HADT0000 is free.
  Stub stub(p,
            "OPEN alias=K0 reply word=0x0000\n"
            // ADD: the table lacks NEWCOL.
            "DESC alias=ADD count=1 reply cols=f8:ID:51,t20:NAME\n"
            // Kind 0 alters even changes: NAME is longer, OLD is gone.
            "DESC alias=K0 count=1 reply cols=i4:ID:51,t30:NAME,f8:OLD:51\n"
            // Rebuild: NAME is char(30) and OLD is no field any more; the temporary name is free.
            "DESC alias=RB count=1 reply cols=f8:ID:51,t30:NAME,f8:OLD:51\n"
            "DESC alias=RB count=1 reply 22\n"
            "FTCH alias=RB sql=\"SELECT ID,NAME,OLD FROM T\" count=1 reply rows=3\n"
            "FTCH alias=RB sql=\"SELECT ID, NAME, NEWCOL FROM HADT0000\" count=1 reply rows=3\n"
            "DSQL alias=RB sql=\"SELECT ID, NAME, NEWCOL FROM HADT0000\" reply cols=f8:ID:51,t20:NAME,f8:NEWCOL:51\n"
            "DSQL alias=RB sql=\"INSERT INTO T*\" reply params=f8:ID:51,t20:NAME,f8:NEWCOL:51\n"
            // Already right: nothing is done.
            "DESC alias=OK count=1 reply cols=f8:ID:51,t20:NAME,f8:NEWCOL:51\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBADAPT", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    // Each alias stands for one outcome: a column added, changes altered in place, a rebuild, and
    // nothing to do. The error text is taken right after its call, before the next session can
    // replace it.
    for (const char* alias : {"ADD", "K0", "RB", "OK"}) {
      DBS_SESSION* s = db.attach(alias);
      rep.set(alias, dbs_adapt_table(s, &g_new, "T"));
      rep.set(std::string(alias) + "_text", dbs_get_errtext());
    }
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  std::string log = stub.log();
  EXPECT_EQ(r["ADD"], "0");
  // A column that is merely lacking needs no rebuild, even on a server where changing one does.
  EXPECT_EQ(sql_trail(log, "ADD"), std::vector<std::string>{"ALTER TABLE T ADD NEWCOL float"}) << log;
  EXPECT_EQ(r["K0"], "0");
  // Changed columns come first, then new ones, and columns that are no longer fields are dropped
  // last.
  EXPECT_EQ(sql_trail(log, "K0"), (std::vector<std::string>{"ALTER TABLE T ALTER NAME char (20)",
                                                            "ALTER TABLE T ADD NEWCOL float", "ALTER TABLE T DROP OLD"}))
      << log;
  EXPECT_EQ(r["OK"], "0");
  EXPECT_EQ(sql_trail(log, "OK").size(), 0u);
  EXPECT_EQ(r["RB"], "0") << r["RB_text"];
  // T is dropped after its rows went to the temporary table, and that table goes last, after the
  // copy back, so the rows are in one of the two throughout. The select from T names its old
  // columns ID, NAME and OLD, while the insert names the new fields ID, NAME and NEWCOL.
  const std::vector<std::string> rebuild = {
      "CREATE TABLE HADT0000 ( ID int, NAME char (20), NEWCOL float )",  // the temporary copy
      "SELECT ID,NAME,OLD FROM T",
      "INSERT INTO HADT0000 (ID,NAME,NEWCOL) VALUES (?,?,?)",
      "DROP INDEX T_ID",
      "DROP TABLE T",
      "CREATE TABLE T ( ID int, NAME char (20), NEWCOL float )",  // made again from its definition
      "CREATE UNIQUE INDEX T_ID ON T (ID)",
      "SELECT ID, NAME, NEWCOL FROM HADT0000",
      "INSERT INTO T (ID, NAME, NEWCOL) VALUES (?,?,?)",
      "SELECT ID, NAME, NEWCOL FROM HADT0000",
      "INSERT INTO T (ID, NAME, NEWCOL) VALUES (?,?,?)",
      "DROP TABLE HADT0000",
  };
  // The select and insert of the copy back are listed twice, yet the rows move once, as the count
  // of 3 below confirms.
  EXPECT_EQ(sql_trail(log, "RB"), rebuild) << log;
  // Every row fetched was inserted, each way: three into the temporary table, three back.
  size_t into_tmp = 0, back = 0;
  // EXEC is sent once per inserted row, which makes it the request to count; the PREP trail cannot
  // show the number of rows.
  for (const std::string& l : requests(log, "EXEC")) {
    if (field(l, "alias") != "RB") continue;
    if (sql_of(l).rfind("INSERT INTO HADT0000", 0) == 0) into_tmp++;
    if (sql_of(l).rfind("INSERT INTO T ", 0) == 0) back++;
  }
  EXPECT_EQ(into_tmp, 3u);
  EXPECT_EQ(back, 3u);
}

TEST(DbsTable, TemporaryTablesDropsPacksAndRefusedNames) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // Three DESC answers make three names look taken, and the fourth, HADT0003, is used. Both DROP
  // INDEX failures are reply 17 and differ in the db code, 1418 or 54.
  Stub stub(p,
            "OPEN alias=K3 reply word=0x3000\n"
            // HADT0000 to HADT0002 are taken.
            "DESC alias=TMP count=3 reply cols=f8:ID:51\n"
            // The link is down: one question, not ten thousand.
            "DESC alias=DOWN reply 28 text=\"DESC(28,3114) link to the database failed\"\n"
            "EXEC sql=\"DROP INDEX GONE\" reply 17 db=1418 text=\"EXEC(17,1418) ORA-01418: specified index does not exist\"\n"
            "EXEC sql=\"DROP INDEX BUSY\" reply 17 db=54 text=\"EXEC(17,54) ORA-00054: resource busy\"\n"
            "EXEC sql=\"PACK TABLE NONE\" reply 22\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBTEMP", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* tmp = db.attach("TMP");
    // With 1 as the last argument the indexes of the definition are created too, named after the
    // temporary table.
    const char* name = dbs_create_temp_table(tmp, &g_gold, 1);
    rep.set("tmp", name ? name : "null");
    DBS_SESSION* down = db.attach("DOWN");
    // A failed link is not the same as a free or taken name, so the search ends with null and code
    // -28 after one DESC.
    const char* none = dbs_create_temp_table(down, &g_gold, 0);
    rep.set("down", none ? none : "null");
    rep.set("down_code", dbs_get_errcode());
    // An index that does not exist counts as dropped and gives 0, while a busy one gives -1 and
    // keeps its code.
    rep.set("gone", dbs_drop_index(tmp, "GONE"));
    rep.set("busy", dbs_drop_index(tmp, "BUSY"));
    rep.set("busy_code", dbs_get_errcode());
    rep.set("busy_text", dbs_get_errtext());
    rep.set("pack1", dbs_pack_table(tmp, "GOLD"));  // kind 1: nothing to do
    DBS_SESSION* k3 = db.attach("K3");
    rep.set("pack3", dbs_pack_table(k3, "GOLD"));
    // Unlike a missing index, a missing table is an error here and comes back as -22.
    rep.set("pack3_missing", dbs_pack_table(k3, "NONE"));
    // Names that are no identifiers: refused before anything is sent.
    DBS_SESSION* bad = db.attach("BAD");
    DBS_FIELD f[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 8, "N) ; DROP TABLE X --", 0}};
    DBS_TBLDEF evil = {2, 0, f, nullptr, 0};
    const int16_t one[] = {0};
    // The suffix becomes part of the index name, so it is checked as well as the table name.
    DBS_INDEX ix[] = {{" ON X; --", 1, one, 0, 0}};
    DBS_TBLDEF evil_ndx = {1, 1, f, ix, 0};
    std::string refused;
    // Each call has its own statement, which fixes their order; eight results of -1 are expected,
    // one per refused name.
    refused += std::to_string(dbs_create_table(bad, &g_gold, "GOLD; DROP TABLE X")) + " ";
    refused += std::to_string(dbs_create_table(bad, &evil, "GOLD")) + " ";
    refused += std::to_string(dbs_create_indexes(bad, &evil_ndx, "GOLD")) + " ";
    refused += std::to_string(dbs_drop_table(bad, "T WHERE 1=1")) + " ";
    refused += std::to_string(dbs_drop_index(bad, "1ABC")) + " ";
    // All letters, but 31 of them, so the length alone is the reason.
    refused += std::to_string(dbs_pack_table(bad, "ABCDEFGHIJABCDEFGHIJABCDEFGHIJX")) + " ";
    DBS_DBMT* h = dbs_new_dbmt("NAMES WHERE 1=1 --", &g_names, "ID", "NAME");
    char n[] = "PUMP";
    // The result is -1, not the 0 that an unknown name gives, so a caller can tell a refused table
    // name from a failed search.
    refused += std::to_string(dbs_fetch_id_dbmt(bad, h, n)) + " ";
    refused += std::to_string(dbs_delete_dbmt(bad, h));
    dbs_free_dbmt(h);
    rep.set("refused", refused);
    // Read once, so it is the code of the last refused call, dbs_delete_dbmt.
    rep.set("refused_code", dbs_get_errcode());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  std::string log = stub.log();
  EXPECT_EQ(r["tmp"], "HADT0003");
  auto tmp_sql = sql_trail(log, "TMP");
  ASSERT_GE(tmp_sql.size(), 3u) << log;
  EXPECT_EQ(tmp_sql[0], "CREATE TABLE HADT0003 ( ID int, NAME char (16), VAL float, CNT smallint, TS date )");
  EXPECT_EQ(tmp_sql[1], "CREATE UNIQUE INDEX HADT0003_ID ON HADT0003 (ID)");
  EXPECT_EQ(tmp_sql[2], "CREATE INDEX HADT0003_NT ON HADT0003 (NAME, TS)");
  EXPECT_EQ(r["down"], "null");
  EXPECT_EQ(r["down_code"], "-28");
  size_t down_desc = 0;
  for (const std::string& l : requests(log, "DESC"))
    if (field(l, "alias") == "DOWN") down_desc++;
  EXPECT_EQ(down_desc, 1u);
  EXPECT_TRUE(has_values(r, {{"gone", "0"},
                             {"busy", "-1"},
                             {"busy_code", "-17"},
                             {"busy_text", "cannot drop index BUSY; dbs_exec_now(); SQLERR(-17, 54): EXEC(17,54) ORA-00054: resource busy"},
                             {"pack1", "0"},
                             {"pack3", "0"},
                             {"pack3_missing", "-22"}}));
  size_t packs = 0;
  // K3 adds 1 and another alias would add 100, so the expected 2 proves both that GOLD and NONE
  // were sent on K3 and that the kind 1 session sent no PACK.
  for (const std::string& l : requests(log, "PREP"))
    if (sql_of(l).rfind("PACK TABLE", 0) == 0) packs += field(l, "alias") == "K3" ? 1 : 100;
  EXPECT_EQ(packs, 2u);
  EXPECT_EQ(r["refused"], "-1 -1 -1 -1 -1 -1 -1 -1");
  EXPECT_EQ(r["refused_code"], std::to_string(DBE_INVARG));
  size_t bad = 0;
  // Counts requests of whatever function under this alias, so a lone DESC or PREP before the
  // refusal would show up.
  for (const std::string& l : requests(log))
    if (field(l, "alias") == "BAD") bad++;
  EXPECT_EQ(bad, 0u) << log;
}

}  // namespace

}  // namespace table_test
