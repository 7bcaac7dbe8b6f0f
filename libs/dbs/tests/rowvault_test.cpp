// The database client library on the real historian (Rowvault over an SQLite file): two tasks
// adding names to one name-id table at the same time, name-id and serial-id semantics the stand-in
// cannot show, cursors with their states, fetches and cached queries, the sides each commit
// reaches, and a table with rows checked, rebuilt and extended while its rows stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rv_plant.h"

namespace rowvault_test {

using namespace rvplant;
using dbsplant::dump;
using hsplant::has_values;

namespace {

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in the test body; inside a helper it would leave the helper only and the test would run on. It
// comes before the plant is made, so a skipped test starts nothing.
#define NEED_ROWVAULT()                                                              \
  if (!have_rowvault()) GTEST_SKIP() << "Rowvault (historian/server) is not built in this tree"

// Rowvault started, and serving what the library asks of it.
#define START_ROWVAULT(p)                                                             \
  ASSERT_TRUE(p.ok());                                                                \
  ASSERT_TRUE(p.start());                                                             \
  ASSERT_EQ(unserved(p), "") << "Rowvault answers \"not supported\" to this request" << p.output()

// The positions count: the index arrays below name columns by number, and take_row reads column 0
// as the id and column 1 as the name. The 16 characters of NAME are why name buffers here have 17
// bytes.
DBS_FIELD g_name_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 16, "NAME", 0}};
const int16_t g_name_ndx[] = {1};
const int16_t g_id_ndx[] = {0};
// With both columns unique, the table can hold neither a name under two ids nor an id under two
// names, even when two tasks insert at the same moment.
DBS_INDEX g_name_indexes[] = {{"_NAME", 1, g_name_ndx, DBS_NDX_UNIQUE, 0}, {"_ID", 1, g_id_ndx, DBS_NDX_UNIQUE, 0}};
// The two leading numbers count the fields and the indexes and must be kept in step with the
// arrays.
DBS_TBLDEF g_names = {2, 2, g_name_fields, g_name_indexes, 0};

// Every (ID, NAME) row of a table, by a cached query.
struct Rows {
  // The map merges rows of equal name while the vector keeps an id per row, so a name stored twice
  // shows as fewer names than rows, and an id stored twice as a repeat in the vector.
  std::map<std::string, long> ids;
  std::vector<long> all;
};
// Relies on the query selecting ID first and NAME second. Returning 0 lets the query go on to the
// next row.
int take_row(void* user, HS_DA* da, int row) {
  Rows* r = static_cast<Rows*>(user);
  char name[32];
  dbs_get_text(da, 1, row, name, sizeof name);
  long id = long(dbs_get_double(da, 0, row));
  r->ids[name] = id;
  r->all.push_back(id);
  return 0;
}

// Adds prefix0, prefix1 and so on, and returns what each add gave as "A0=1,A1=2,". Results leave
// the client as text, so parse_ids turns this back into a map; it needs the comma after the last
// entry too.
std::string names_of(const std::string& prefix, int n, DBS_SESSION* s, DBS_DBMT* h) {
  std::string out;
  for (int i = 0; i < n; i++) {
    char name[17];
    std::snprintf(name, sizeof name, "%s%d", prefix.c_str(), i);
    out += std::string(name) + "=" + std::to_string(dbs_add_name_dbmt(s, h, name)) + ",";
  }
  return out;
}

// Takes one "name=id," piece per turn: in "A0=1,A1=2," the first '=' is at 2 and the first comma
// at 4, which gives A0 -> 1 and goes on at 5. A piece without its '=' or comma ends the loop, so a
// cut text yields fewer entries and fails the size checks of the caller.
std::map<std::string, long> parse_ids(const std::string& text) {
  std::map<std::string, long> m;
  size_t p = 0;
  while (p < text.size()) {
    size_t eq = text.find('=', p), comma = text.find(',', p);
    if (eq == std::string::npos || comma == std::string::npos) break;
    m[text.substr(p, eq - p)] = std::atol(text.substr(eq + 1, comma - eq - 1).c_str());
    p = comma + 1;
  }
  return m;
}

TEST(DbsOnRowvault, TwoTasksAddingNamesGetUniqueConsecutiveIds) {
  NEED_ROWVAULT();
  RvPlant p;
  START_ROWVAULT(p);
  {
    // The table is set up by a client of its own whose result is awaited before the adders are
    // made, so the race is about names alone and not about creating the table.
    RvClient setup(p, "DBNSETUP", 1, [](DBS_SESSION* s, Report& rep) {
      DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_names, "ID", "NAME");
      rep.set("setup", dbs_setup_dbmt(s, h));
      rep.set("text", dbs_get_errtext());
      dbs_free_dbmt(h);
    });
    Result r = setup.result();
    ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
    ASSERT_EQ(r["setup"], "0") << r["text"];
  }
  // Distinct names at the same time, then, once both are done, the same names at the same time.
  auto adder = [](const std::string& prefix, int n) {
    // Prefix and count are captured by value because the client runs this function after adder has
    // returned, when its parameters are gone.
    return [prefix, n](DBS_SESSION* s, Report& rep) {
      DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_names, "ID", "NAME");
      rep.set("ids", names_of(prefix, n, s, h));
      rep.set("text", dbs_get_errtext());
      dbs_close_dbmt(s, h);
      dbs_free_dbmt(h);
    };
  };
  std::map<std::string, long> own_a, own_b, sh_a, sh_b;
  {
    // Both clients are made before either result is asked for. Waiting for the first result before
    // making the second client would run them one after the other and test no race.
    RvClient a(p, "DBNADDA", 2, adder("A", 40));
    RvClient b(p, "DBNADDB", 3, adder("B", 40));
    Result ra = a.result(), rb = b.result();
    ASSERT_EQ(ra["child"], "done") << dump(ra) << p.output();
    ASSERT_EQ(rb["child"], "done") << dump(rb);
    EXPECT_EQ(ra["leaked"], "0");
    own_a = parse_ids(ra["ids"]);
    own_b = parse_ids(rb["ids"]);
    ASSERT_EQ(own_a.size(), 40u) << ra["ids"] << ra["text"];
    ASSERT_EQ(own_b.size(), 40u) << rb["ids"] << rb["text"];
  }
  {
    // Both tasks go through COMMON0 to COMMON19 in the same order, which makes them likely to meet
    // on the same name.
    RvClient a(p, "DBNADDA", 2, adder("COMMON", 20));
    RvClient b(p, "DBNADDB", 3, adder("COMMON", 20));
    Result ra = a.result(), rb = b.result();
    ASSERT_EQ(ra["child"], "done") << dump(ra) << p.output();
    ASSERT_EQ(rb["child"], "done") << dump(rb);
    sh_a = parse_ids(ra["ids"]);
    sh_b = parse_ids(rb["ids"]);
    ASSERT_EQ(sh_a.size(), 20u) << ra["ids"] << ra["text"];
    ASSERT_EQ(sh_b.size(), 20u) << rb["ids"] << rb["text"];
  }
  // The 80 distinct names took ids 1 to 80, each once.
  std::set<long> ids;
  for (auto& [n, id] : own_a) ids.insert(id);
  for (auto& [n, id] : own_b) ids.insert(id);
  // 80 different whole numbers with 1 as the smallest and 80 as the largest can only be 1 to 80
  // without a gap, so the three checks together prove the sequence.
  ASSERT_EQ(ids.size(), 80u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 80);
  // The names both added: one id each, the same for both tasks, none shared with another name.
  // A task that lost the race for a name leaves the id it reserved unused: at most one per name.
  std::set<long> shared;
  for (auto& [n, id] : sh_a) {
    // The first round used up 80 ids. Each of the 20 names can cost two more, one reserved by each
    // task, so the ids in use lie between 81 and 80 + 2 * 20 = 120.
    EXPECT_GT(id, 80) << n;
    EXPECT_LE(id, 120) << n;
    // A name missing from the other task's map is inserted here with id 0, which cannot equal an
    // id above 80, so it fails the comparison.
    EXPECT_EQ(sh_b[n], id) << n;
    shared.insert(id);
  }
  EXPECT_EQ(shared.size(), 20u);
  // The table holds each name once.
  RvClient check(p, "DBNCHECK", 4, [](DBS_SESSION* s, Report& rep) {
    Rows rows;
    rep.set("n", dbs_query(s, "SELECT ID, NAME FROM NAMES", nullptr, nullptr, take_row, &rows, 0, 100, 0));
    std::vector<long> all = rows.all;
    // adjacent_find compares neighbours only, so equal ids have to be brought together first.
    std::sort(all.begin(), all.end());
    rep.set("unique_ids", std::adjacent_find(all.begin(), all.end()) == all.end());
    rep.set("names", rows.ids.size());
  });
  Result rc = check.result();
  ASSERT_EQ(rc["child"], "done") << dump(rc);
  // 80 names of one task each plus 20 common ones make 100 rows. As the number of different names
  // is 100 as well, no common name was stored twice.
  EXPECT_EQ(rc["n"], "100");
  EXPECT_EQ(rc["unique_ids"], "1");
  EXPECT_EQ(rc["names"], "100");
}

TEST(DbsOnRowvault, NameIdAndSerialIdSemantics) {
  NEED_ROWVAULT();
  RvPlant p;
  START_ROWVAULT(p);
  RvClient c(p, "DBNSEM", 1, [](DBS_SESSION* s, Report& rep) {
    DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_names, "ID", "NAME");
    rep.set("setup", dbs_setup_dbmt(s, h));
    // The blanks around the name are dropped: id 1 reads back as "PUMP", and adding "PUMP" without
    // blanks finds the same id 1.
    char pump[] = " PUMP ";
    rep.set("pump", dbs_add_name_dbmt(s, h, pump));
    uint32_t before = 0, after = 0;
    // The table's ids come from a serial id kept under the table's name. Reading it before and
    // after the second add shows that finding an existing name reserves no id.
    dbs_read_sid(s, h->sid_table, "NAMES", &before);
    char again[] = "PUMP";
    rep.set("again", dbs_add_name_dbmt(s, h, again));
    dbs_read_sid(s, h->sid_table, "NAMES", &after);
    rep.set("not_reserved", before == after);
    char none[] = "NONE";
    // Here 0 means that there is no id; the error code, -38, tells that the name is unknown.
    int rc = dbs_fetch_id_dbmt(s, h, none);
    rep.set("unknown", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    char out[17];
    // The call is a statement of its own so that the buffer is filled before the text is put
    // together; within one expression the order would not be fixed.
    rc = dbs_fetch_name_dbmt(s, h, 1, out, sizeof out);
    rep.set("name_of", std::to_string(rc) + "/" + out);
    rep.set("delete", dbs_delete_dbmt(s, h));
    char valve[] = "VALVE";
    // The numbering starts over with the delete: VALVE gets id 1, which PUMP had.
    rep.set("after_delete", dbs_add_name_dbmt(s, h, valve));
    // One of the two calls finds the row of VALVE and the other finds none. Both must give 0, so
    // it does not matter which operand is evaluated first.
    rep.set("delete_empty", std::to_string(dbs_delete_dbmt(s, h)) + "/" + std::to_string(dbs_delete_dbmt(s, h)));
    dbs_close_dbmt(s, h);
    dbs_free_dbmt(h);
    // Serial ids.
    uint32_t v = 0;
    // The call that fills v is the argument, so it has finished before the body reads v. That
    // makes "0/105" the return code and the value from the same call.
    auto with_value = [&](int r) { return std::to_string(r) + "/" + std::to_string(v); };
    rep.set("sid_setup", dbs_setup_sid(s, "T1", "K2", 100, 5));
    // Setting up a serial id that exists succeeds but changes nothing: the read below still gives
    // 100 and the reserve still steps by 5, not by 1.
    rep.set("sid_setup_again", dbs_setup_sid(s, "T1", "K2", 0, 1));
    rep.set("sid_read", with_value(dbs_read_sid(s, "T1", "K2", &v)));
    // A reserve adds the increment and hands out the new value: 100 becomes 105, then 110.
    rep.set("sid_reserve", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    rep.set("sid_reserve2", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    // v still holds 110 from the call before, so the expected "-2/0" shows that a failed reserve
    // sets the value to 0.
    rep.set("sid_missing", with_value(dbs_reserve_sid(s, "T1", "NOPE", &v)));
    // K1 is made after K2 yet has to be listed before it, and K0 of T2 has to stay out of the list
    // for T1.
    dbs_setup_sid(s, "T1", "K1", 7, 1);
    dbs_setup_sid(s, "T1", "K3", 9, 2);
    dbs_setup_sid(s, "T2", "K0", 1, 1);
    std::string listed;
    struct L {
      static int take(const DBS_SID* sid, void* u) {
        *static_cast<std::string*>(u) += std::string(sid->table_ref) + ":" + sid->key_ref + ":" +
                                          std::to_string(sid->cur_val) + ":" + std::to_string(sid->incr) + " ";
        return 0;
      }
      // A return value other than 0 ends the listing, so only K1 gets into the text although T1
      // has three keys.
      static int first(const DBS_SID* sid, void* u) {
        *static_cast<std::string*>(u) += sid->key_ref;
        return 1;
      }
    };
    rep.set("list_n", dbs_list_sids(s, "T1", nullptr, L::take, &listed));
    rep.set("list", listed);
    std::string first;
    rep.set("list_stop", dbs_list_sids(s, "T1", nullptr, L::first, &first));
    rep.set("list_first", first);
    // Sets the current value and leaves the increment: the next reserve gives 0 + 5 = 5.
    rep.set("reset", dbs_reset_sid(s, "T1", "K2", 0));
    rep.set("after_reset", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    rep.set("reset_missing", dbs_reset_sid(s, "T9", nullptr, 0));
    rep.set("drop_one", dbs_drop_sid(s, "T1", "K1"));
    rep.set("read_dropped", with_value(dbs_read_sid(s, "T1", "K1", &v)));
    // Null for table and key takes in all serial ids. Afterwards listing gives 0, as an empty list
    // is no error, while a second drop finds nothing to drop and gives -2.
    rep.set("drop_all", dbs_drop_sid(s, nullptr, nullptr));
    rep.set("list_none", dbs_list_sids(s, nullptr, nullptr, nullptr, nullptr));
    rep.set("drop_none", dbs_drop_sid(s, nullptr, nullptr));
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"setup", "0"},
                             {"pump", "1"},
                             {"again", "1"},
                             {"not_reserved", "1"},
                             {"unknown", "0/-38"},
                             {"name_of", "0/PUMP"},
                             {"delete", "0"},
                             {"after_delete", "1"},
                             {"delete_empty", "0/0"},
                             {"sid_setup", "0"},
                             {"sid_setup_again", "0"},
                             {"sid_read", "0/100"},
                             {"sid_reserve", "0/105"},
                             {"sid_reserve2", "0/110"},
                             {"sid_missing", "-2/0"},
                             {"list_n", "3"},
                             {"list", "T1:K1:7:1 T1:K2:110:5 T1:K3:9:2 "},
                             {"list_stop", "1"},
                             {"list_first", "K1"},
                             {"reset", "0"},
                             {"after_reset", "0/5"},
                             {"reset_missing", "-2"},
                             {"drop_one", "0"},
                             {"read_dropped", "-2/0"},
                             {"drop_all", "0"},
                             {"list_none", "0"},
                             {"drop_none", "-2"}}));
}

// The request lines the library traced, as "FNC:SIDE" ("COMM:RD", "FTCH:RD", ...).
std::vector<std::string> g_traced;
// Cuts the side and the function out of a trace line: a text with "(RD) FNC_HS_COMM:" is kept as
// "COMM:RD". The 9 is the length of ") FNC_HS_", and the side is the two characters after the
// first '('. Lines without both marks are ignored. The hook gets no user pointer, so the result
// goes into a global.
int trace_line(const char* text) {
  std::string t = text;
  size_t side = t.find('('), fnc = t.find(") FNC_HS_");
  if (side != std::string::npos && fnc != std::string::npos)
    g_traced.push_back(t.substr(fnc + 9, t.find(':', fnc + 9) - fnc - 9) + ":" + t.substr(side + 1, 2));
  return 0;
}
// The trace off again, and its lines freed before the child's leak count.
void trace_off() {
  dbs_trace_flag = 0;
  dbs_trace_hook = nullptr;
  // clear() destroys the lines but keeps the vector's buffer; shrink_to_fit() asks for that to be
  // given back as well.
  g_traced.clear();
  g_traced.shrink_to_fit();
}
// A caller notes g_traced.size() before the calls it watches and passes it as `from`. With `only`,
// entries that do not begin with it are passed over. An empty result means that nothing of the
// kind was sent.
std::string traced_since(size_t from, const std::string& only = "") {
  std::string out;
  for (size_t i = from; i < g_traced.size(); i++) {
    if (!only.empty() && g_traced[i].rfind(only, 0) != 0) continue;
    out += (out.empty() ? "" : " ") + g_traced[i];
  }
  return out;
}

// The two definitions differ in the length of NAME alone, 8 against 12, which is enough for
// dbs_check_table to report a difference.
DBS_FIELD g_r_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 8, "NAME", 0}};
DBS_TBLDEF g_r = {2, 0, g_r_fields, nullptr, 0};
DBS_FIELD g_r_other_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 12, "NAME", 0}};
DBS_TBLDEF g_r_other = {2, 0, g_r_other_fields, nullptr, 0};

// The count and the sum together show that each row came once: for ids 1 to 45 they are 45 and 45
// * 46 / 2 = 1035.
struct Sum {
  int calls = 0;
  long ids = 0;
};
int sum_row(void* user, HS_DA* da, int row) {
  Sum* m = static_cast<Sum*>(user);
  m->calls++;
  m->ids += long(dbs_get_double(da, 0, row));
  return 0;
}

// What a commit sends on the real historian, for flags and the changes made before it.
struct RvCommit {
  // As the rows below show, 0 commits the sides that were used, 2 limits the commit to the reader
  // and 4 to the writer, and adding 1 sends it even when nothing was done. So 3 gives "COMM:RD"
  // with no change made before it, and 2 after a writer's change sends nothing.
  int flags;
  // Whether a statement runs on the reader's or the writer's side before the commit. A mere select
  // counts for the reader.
  bool rd, wr;
  const char* sent;
};
const RvCommit kRvCommits[] = {
    {0, false, false, ""},        {0, true, false, "COMM:RD"},          {0, false, true, "COMM:WR"},
    {0, true, true, "COMM:RD COMM:WR"}, {1, false, false, "COMM:RD COMM:WR"}, {2, false, true, ""},
    {2, true, true, "COMM:RD"},   {3, false, false, "COMM:RD"},          {4, true, false, ""},
    {4, true, true, "COMM:WR"},   {5, false, false, "COMM:WR"},
};

TEST(DbsOnRowvault, CursorsCommitsCachedQueriesAndTheCodesCallersTest) {
  NEED_ROWVAULT();
  RvPlant p;
  START_ROWVAULT(p);
  RvClient c(p, "DBCURSORS", 1, [](DBS_SESSION* s, Report& rep) {
    dbs_trace_hook = trace_line;
    dbs_trace_flag = 1;
    rep.set("create", dbs_create_table(s, &g_r, "R45"));
    DBS_CURSOR* ins = dbs_open_cursor(s, "INSERT INTO R45 (ID, NAME) VALUES (?,?)", DBS_WRITER, 1);
    // 99 stands for a cursor that could not be opened; it cannot be mistaken for a count of failed
    // rows, which is 45 at most.
    int bad = ins ? 0 : 99;
    for (int i = 1; i <= 45 && ins; i++) {
      dbs_put_double(ins->bind, 0, 0, i);
      dbs_put_text(ins->bind, 1, 0, ("n" + std::to_string(i)).c_str());
      // DBC_RUN_KEEP keeps the cursor for the next turn, which only overwrites row 0 of the bind
      // area.
      if (dbc_run_once(ins, DBC_RUN_KEEP) != 0) bad++;
    }
    rep.set("insert_bad", bad);
    rep.set("insert_commit", dbc_commit_cursor(ins, 0));
    dbc_free_cursor(ins);
    // The states, calls out of order among them.
    DBS_CURSOR* k = dbs_open_cursor(s, "SELECT ID, NAME FROM R45", DBS_READER, 30);
    if (!k) {
      rep.set("open", dbs_get_errtext());
      return;
    }
    // Gives "return code/error code/state". The error code is read after a failure only, so one
    // left from an earlier call cannot get in. The states seen are 0 closed, 1 prepared, 2
    // executed and 3 fetching.
    auto step = [&](int rc) { return std::to_string(rc) + "/" + std::to_string(rc ? dbs_get_errcode() : 0) + "/" + std::to_string(k->state); };
    // Calls out of order must fail and leave the state as it was: executing an unprepared cursor
    // gives -35, fetching from one that was not executed -36.
    rep.set("exec_closed", step(dbc_execute_cursor(k, 0)));
    rep.set("row_closed", step(dbc_fetch_row(k, nullptr, nullptr)));
    rep.set("prepare", step(dbs_prepare_cursor(k)));
    rep.set("row_prepared", step(dbc_fetch_row(k, nullptr, nullptr)));
    rep.set("fetch_prepared", step(dbc_fetch_cursor(k, 30, nullptr)));
    // 45 rows through the 30-row area: two fetches, 45 rows, then the end without a third fetch.
    rep.set("execute", step(dbc_execute_cursor(k, 0)));
    size_t mark = g_traced.size();
    Sum sum;
    int r = 0;
    // Each turn hands one row to sum_row. r keeps the value that ended the loop, so the end of the
    // rows (1) can be told from an error.
    while ((r = dbc_fetch_row(k, sum_row, &sum)) == DBC_ROW) {
    }
    rep.set("end", r);
    rep.set("end_again", dbc_fetch_row(k, sum_row, &sum));
    rep.set("rows", std::to_string(sum.calls) + "/" + std::to_string(sum.ids));
    // Taken after the second call at the end of the rows, so it also shows that asking again there
    // sends no fetch: 30 rows and 15 rows are the two requests.
    rep.set("fetches", traced_since(mark, "FTCH"));
    rep.set("state_fetching", k->state);
    Sum again;
    // A cursor that has been read to its end can be executed again without closing; it returns to
    // state 2 and gives all 45 rows anew.
    rep.set("execute_again", step(dbc_execute_cursor(k, 0)));
    while (dbc_fetch_row(k, sum_row, &again) == DBC_ROW) {
    }
    rep.set("rows_again", again.calls);
    rep.set("close", step(dbc_close_cursor(k, 0)));
    rep.set("row_after_close", step(dbc_fetch_row(k, nullptr, nullptr)));
    rep.set("exec_after_close", step(dbc_execute_cursor(k, 0)));
    // Cached queries: one description per text and key while the cursor is kept.
    const char* q = "SELECT ID, NAME FROM R45 WHERE ID <= 8";
    // Only the addresses matter, which is why the variables have no value: two addresses are two
    // keys for the same query text.
    char key1, key2;
    mark = g_traced.size();
    std::string counts;
    Sum q1;
    counts += std::to_string(dbs_query(s, q, &key1, nullptr, sum_row, &q1, DBC_RUN_KEEP, 30, 0)) + " ";
    // The last argument limits the rows: this call gives 5 where the others give 8.
    counts += std::to_string(dbs_query(s, q, &key1, nullptr, sum_row, &q1, DBC_RUN_KEEP, 30, 5)) + " ";
    // The mark is not moved between the three readings, so the DSQL entries add up: one, two, then
    // three.
    rep.set("dsql_same_key", traced_since(mark, "DSQL"));
    counts += std::to_string(dbs_query(s, q, &key2, nullptr, sum_row, &q1, DBC_RUN_KEEP, 30, 0)) + " ";
    rep.set("dsql_two_keys", traced_since(mark, "DSQL"));
    // Without DBC_RUN_KEEP this call still uses the cursor kept for key1 but drops it afterwards.
    // The next call therefore has to describe the query again, which is the third DSQL.
    counts += std::to_string(dbs_query(s, q, &key1, nullptr, sum_row, &q1, 0, 30, 0)) + " ";
    counts += std::to_string(dbs_query(s, q, &key1, nullptr, sum_row, &q1, 0, 30, 0));
    rep.set("dsql_freed", traced_since(mark, "DSQL"));
    rep.set("query_rows", counts);
    dbs_close_cursors(s, nullptr, nullptr, 1);
    // The commit table.
    DBS_CURSOR* rd = dbs_open_cursor(s, "SELECT ID FROM R45 WHERE ID = 1", DBS_READER, 1);
    rep.set("rd_prepare", rd ? dbs_prepare_cursor(rd) : -9);
    int i = 0;
    for (const RvCommit& kc : kRvCommits) {
      // The forced commit clears what the case before left open on either side, and since `from`
      // is taken later its own requests are not counted.
      dbs_commit(s, DBS_COMMIT_FORCE, 0);
      if (kc.rd) dbc_execute_cursor(rd, 0);
      if (kc.wr) dbs_exec_now(s, "UPDATE R45 SET NAME = 'x' WHERE ID = 45", 0, 0);
      size_t from = g_traced.size();
      // The keys run from commit0 to commit10 in table order; the checking loop after the client
      // counts through the same table in the same way.
      std::string key = "commit" + std::to_string(i++);
      int rc = dbs_commit(s, kc.flags, 0);
      rep.set(key, std::to_string(rc) + " " + traced_since(from, "COMM"));
    }
    // The three codes callers test.
    HS_DA* da = nullptr;
    int rc = dbs_describe_table(s, "NO_SUCH_TABLE", &da);
    dbs_free_cols(da, 1);
    rep.set("no_table", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    uint32_t v = 7;
    rc = dbs_read_sid(s, "NO_SUCH", "SID", &v);
    rep.set("no_sid", std::to_string(rc) + "/" + std::to_string(v));
    // The return value and the error code differ here, -40 and -32, whereas a missing table gives
    // -22 for both.
    rc = dbs_check_table(s, &g_r_other, "R45", 0);
    rep.set("differs", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    trace_off();
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"create", "0"},
                             {"insert_bad", "0"},
                             {"insert_commit", "0"},
                             {"exec_closed", "-1/-35/0"},
                             {"row_closed", "-1/-36/0"},
                             {"prepare", "0/0/1"},
                             {"row_prepared", "-1/-36/1"},
                             {"fetch_prepared", "-1/-36/1"},
                             {"execute", "0/0/2"},
                             {"end", "1"},
                             {"end_again", "1"},
                             {"rows", "45/1035"},
                             {"fetches", "FTCH:RD FTCH:RD"},
                             {"state_fetching", "3"},
                             {"execute_again", "0/0/2"},
                             {"rows_again", "45"},
                             {"close", "0/0/0"},
                             {"row_after_close", "-1/-36/0"},
                             {"exec_after_close", "-1/-35/0"},
                             {"dsql_same_key", "DSQL:RD"},
                             {"dsql_two_keys", "DSQL:RD DSQL:RD"},
                             {"dsql_freed", "DSQL:RD DSQL:RD DSQL:RD"},
                             {"query_rows", "8 5 8 8 8"},
                             {"rd_prepare", "0"}}));
  int i = 0;
  for (const RvCommit& k : kRvCommits) {
    SCOPED_TRACE("flags " + std::to_string(k.flags) + " reader " + std::to_string(k.rd) + " writer " + std::to_string(k.wr));
    EXPECT_EQ(r["commit" + std::to_string(i++)], std::string("0 ") + k.sent);
  }
  EXPECT_TRUE(has_values(r, {{"no_table", "-22/-22"},
                             {"no_sid", "-2/0"},
                             {"differs", "-40/-32"}}));
}

// A writer's statement over a bind area of four rows: the rows go in one execute, a row that
// fails (a duplicate id) fails the execute while the historian still runs the rows after it, and
// more rows than the area holds, or several rows for a reader's statement, are refused unsent.
const int16_t g_arr_ndx[] = {0};
DBS_INDEX g_arr_indexes[] = {{"_ID", 1, g_arr_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_arr = {2, 1, g_r_fields, g_arr_indexes, 0};

TEST(DbsOnRowvault, AWritersStatementRunsForSeveralParameterRowsInOneExecute) {
  NEED_ROWVAULT();
  RvPlant p;
  START_ROWVAULT(p);
  RvClient c(p, "DBARRAY", 1, [](DBS_SESSION* s, Report& rep) {
    dbs_trace_hook = trace_line;
    dbs_trace_flag = 1;
    rep.set("create", dbs_create_table(s, &g_arr, "ARR"));
    // The four-row area is made here and lent to the cursor, so it is freed separately, after the
    // cursor that uses it.
    HS_DA* bind = dbs_tbldef_cols(&g_arr, -1, 4, g_arr.nfields, nullptr);
    char sql[256];
    // With 0 the builder writes a "LOG INTO" statement instead of "INSERT INTO", with one "?" for
    // each column of the bind area.
    rep.set("sql", bind ? dbs_build_insert_cols(bind, "ARR", 0, sql, sizeof sql) : -9);
    DBS_CURSOR* ins = dbc_new_cursor(sql, nullptr, bind, 0, DBS_WRITER);
    if (!ins || dbs_add_cursor(s, ins) != 0 || dbs_prepare_cursor(ins) != 0) {
      rep.set("open", dbs_get_errtext());
      return;
    }
    // Fills from row 0 on and leaves later rows alone. row is advanced in the second put, so the
    // id and its name land in the same row.
    auto fill = [&](std::initializer_list<int> ids) {
      int row = 0;
      for (int id : ids) {
        dbs_put_double(bind, 0, row, id);
        dbs_put_text(bind, 1, row++, ("a" + std::to_string(id)).c_str());
      }
    };
    fill({1, 2, 3, 4});
    size_t mark = g_traced.size();
    rep.set("four", dbc_execute_rows(ins, 4, 0));
    rep.set("four_sent", traced_since(mark, "EXEC"));
    fill({5, 6});
    mark = g_traced.size();
    // Rows 2 and 3 of the area still hold ids 3 and 4 from the first run. Sending more than two
    // rows would hit the unique index, so success shows that the row count is obeyed.
    rep.set("two", dbc_execute_rows(ins, 2, 0));
    rep.set("two_sent", traced_since(mark, "EXEC"));
    // Id 2 is already stored, so the middle row fails. Ids 7 and 8 are still in the final list,
    // which shows that the row after the failure was run and the one before it kept.
    fill({7, 2, 8});
    rep.set("duplicate", dbc_execute_rows(ins, 3, 0));
    // This mark covers the three refusals that follow: five rows for an area of four, no rows at
    // all, and two rows for a reader. None of them may send an EXEC.
    mark = g_traced.size();
    const int too_many = dbc_execute_rows(ins, 5, 0);
    rep.set("too_many", std::to_string(too_many) + "/" + std::to_string(dbs_get_errcode()));
    rep.set("none", dbc_execute_rows(ins, 0, 0));
    DBS_CURSOR* rd = dbs_open_cursor(s, "SELECT ID FROM ARR WHERE ID = ?", DBS_READER, 1);
    rep.set("reader_rows", rd ? std::to_string(dbc_execute_rows(rd, 2, 0)) : "no cursor");
    rep.set("refused_sent", traced_since(mark, "EXEC"));
    rep.set("commit", dbs_commit(s, 0, 0));
    dbc_free_cursor(rd);
    dbc_free_cursor(ins);
    dbs_free_cols(bind, 1);
    std::string all;
    DBS_CURSOR* q = dbs_open_cursor(s, "SELECT ID, NAME FROM ARR ORDER BY ID", DBS_READER, 20);
    // The lambda captures nothing, so it can serve as a plain function pointer; the text it
    // appends to comes in as the user pointer. dbc_fetch_all returns the number of rows, here 8.
    rep.set("select", q ? dbc_fetch_all(q, [](void* u, HS_DA* da, int row) {
                            char name[16];
                            dbs_get_text(da, 1, row, name, sizeof name);
                            static_cast<std::string*>(u)->append(std::to_string(long(dbs_get_double(da, 0, row))) + ":" +
                                                                 name + " ");
                            return 0;
                          }, &all, 0, 0)
                        : -9);
    rep.set("rows", all);
    trace_off();
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"create", "0"},
                             {"sql", "0"},
                             {"four", "0"},
                             {"four_sent", "EXEC:WR"},
                             {"two", "0"},
                             {"two_sent", "EXEC:WR"},
                             {"duplicate", "-1"},
                             {"too_many", "-1/" + std::to_string(DBE_INVARG)},
                             {"none", "-1"},
                             {"reader_rows", "-1"},
                             {"refused_sent", ""},
                             {"commit", "0"},
                             {"select", "8"},
                             {"rows", "1:a1 2:a2 3:a3 4:a4 5:a5 6:a6 7:a7 8:a8 "}}));
}

// The table as it was made: ID int, NAME char(30), OLD float; as it is defined now: ID int,
// NAME char(20), NEWCOL float; then with one more field.
DBS_FIELD g_old_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 30, "NAME", 0}, {DBS_FT_FLOAT, 8, "OLD", 0}};
const int16_t g_t_ndx[] = {0};
DBS_INDEX g_t_indexes[] = {{"_ID", 1, g_t_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_old = {3, 1, g_old_fields, g_t_indexes, 0};
// Shared by two definitions: g_new counts the first three fields, g_newer all four. EXTRA has to
// stay last, or g_new would change too.
DBS_FIELD g_new_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 20, "NAME", 0}, {DBS_FT_FLOAT, 8, "NEWCOL", 0},
                            {DBS_FT_SMALLINT, 2, "EXTRA", 0}};
DBS_TBLDEF g_new = {3, 1, g_new_fields, g_t_indexes, 0};
DBS_TBLDEF g_newer = {4, 1, g_new_fields, g_t_indexes, 0};

struct Content {
  std::string text;
};
// The indicator has to be tested because a null reads as 0 through dbs_get_double and would look
// like a stored zero. The first row gives "1:row1:null ".
int content_row(void* user, HS_DA* da, int row) {
  Content* c = static_cast<Content*>(user);
  char name[40];
  dbs_get_text(da, 1, row, name, sizeof name);
  c->text += std::to_string(long(dbs_get_double(da, 0, row))) + ":" + name + ":" +
             (da->col[2].ind[row] < 0 ? "null" : std::to_string(dbs_get_double(da, 2, row))) + " ";
  return 0;
}

TEST(DbsOnRowvault, ATableThatDiffersIsRebuiltAndExtendedWithItsRows) {
  NEED_ROWVAULT();
  RvPlant p;
  START_ROWVAULT(p);
  RvClient c(p, "DBREBUILD", 1, [](DBS_SESSION* s, Report& rep) {
    rep.set("missing", dbs_check_table(s, &g_old, "T", 1));
    rep.set("create", dbs_create_table(s, &g_old, "T"));
    DBS_CURSOR* ins = dbs_open_cursor(s, "INSERT INTO T (ID, NAME, OLD) VALUES (?,?,?)", DBS_WRITER, 1);
    int bad = 0;
    for (int i = 1; i <= 45 && ins; i++) {
      dbs_put_double(ins->bind, 0, 0, i);
      dbs_put_text(ins->bind, 1, 0, ("row" + std::to_string(i)).c_str());
      // OLD gets real values so that the rebuild can be judged: NEWCOL has the same type and
      // position, yet must come out null. Columns are thus carried over by name and not by place.
      dbs_put_double(ins->bind, 2, 0, i * 1.5);
      if (dbc_run_once(ins, DBC_RUN_KEEP) != 0) bad++;
    }
    rep.set("inserted_bad", bad);
    dbc_free_cursor(ins);
    dbs_commit(s, 0, 0);
    rep.set("check_old", dbs_check_table(s, &g_old, "T", 1));
    rep.set("check_new", dbs_check_table(s, &g_new, "T", 1));
    rep.set("check_new_code", dbs_get_errcode());
    rep.set("adapt", dbs_adapt_table(s, &g_new, "T"));
    rep.set("adapt_text", dbs_get_errtext());
    rep.set("check_adapted", dbs_check_table(s, &g_new, "T", 1));
    Content a;
    rep.set("rows", dbs_query(s, "SELECT ID, NAME, NEWCOL FROM T ORDER BY ID", nullptr, nullptr, content_row, &a, 0, 30, 0));
    // The blank after the last row is cut off first; otherwise the search for the last blank would
    // find that one and give an empty last row.
    std::string t = a.text.empty() ? "" : a.text.substr(0, a.text.size() - 1);
    rep.set("first_last", t.substr(0, t.find(' ')) + " " + t.substr(t.rfind(' ') + 1));
    // Expects -22, the code for a table that does not exist, so no table of this name remains
    // after the rebuild.
    rep.set("temp_gone", dbs_table_exists(s, "HADT0000"));
    // One more field: added by ALTER TABLE, the rows stay.
    rep.set("extend", dbs_adapt_table(s, &g_newer, "T"));
    rep.set("check_extended", dbs_check_table(s, &g_newer, "T", 1));
    // A fresh object, because content_row appends and the text of the first query would stay in
    // front.
    Content b;
    rep.set("rows_extended", dbs_query(s, "SELECT ID, NAME, NEWCOL FROM T", nullptr, nullptr, content_row, &b, 0, 30, 0));
    // The unique index came back with the table.
    DBS_CURSOR* dup = dbs_open_cursor(s, "INSERT INTO T (ID, NAME) VALUES (?,?)", DBS_WRITER, 1);
    // Id 7 is already among the 45 rows, so the insert must fail with -19. Had the rebuild lost
    // the unique index, it would succeed.
    dbs_put_double(dup->bind, 0, 0, 7);
    dbs_put_text(dup->bind, 1, 0, "again");
    rep.set("dup", dbc_run_once(dup, 0));
    rep.set("dup_code", dbs_get_errcode());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"missing", "-22"},
                             {"create", "0"},
                             {"inserted_bad", "0"},
                             {"check_old", "0"},
                             {"check_new", "-40"}}));
  // Checked on its own so that the library's error text is printed when the rebuild fails.
  EXPECT_EQ(r["adapt"], "0") << r["adapt_text"];
  EXPECT_TRUE(has_values(r, {{"check_adapted", "0"},
                             {"rows", "45"},
                             {"first_last", "1:row1:null 45:row45:null"},
                             {"temp_gone", "-22"},
                             {"extend", "0"},
                             {"check_extended", "0"},
                             {"rows_extended", "45"},
                             {"dup", "-1"},
                             {"dup_code", "-19"}}));
}

}  // namespace

}  // namespace rowvault_test
