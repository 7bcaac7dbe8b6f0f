// The database client library on the real historian (Rowvault over an SQLite file): two tasks
// adding names to one name-id table at the same time, name-id and serial-id semantics the stand-in
// cannot show, and a table with rows checked, rebuilt and extended while its rows stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rv_plant.h"

using namespace rvplant;
using dbsplant::dump;

namespace {

#define NEED_ROWVAULT()                                                              \
  if (!have_rowvault()) GTEST_SKIP() << "Rowvault (historian/server) is not built in this tree"

// Rowvault started, and serving what the library asks of it.
#define START_ROWVAULT(p)                                                             \
  ASSERT_TRUE(p.ok());                                                                \
  ASSERT_TRUE(p.start());                                                             \
  if (std::string no = unserved(p); !no.empty())                                      \
  GTEST_SKIP() << "this Rowvault does not serve " << no << " yet"

DBS_FIELD g_name_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 16, "NAME", 0}};
const int16_t g_name_ndx[] = {1};
const int16_t g_id_ndx[] = {0};
DBS_INDEX g_name_indexes[] = {{"_NAME", 1, g_name_ndx, DBS_NDX_UNIQUE, 0}, {"_ID", 1, g_id_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_names = {2, 2, g_name_fields, g_name_indexes, 0};

// Every (ID, NAME) row of a table, by a cached query.
struct Rows {
  std::map<std::string, long> ids;
  std::vector<long> all;
};
int take_row(void* user, HS_DA* da, int row) {
  Rows* r = static_cast<Rows*>(user);
  char name[32];
  dbs_get_text(da, 1, row, name, sizeof name);
  long id = long(dbs_get_double(da, 0, row));
  r->ids[name] = id;
  r->all.push_back(id);
  return 0;
}

std::string names_of(const std::string& prefix, int n, DBS_SESSION* s, DBS_DBMT* h) {
  std::string out;
  for (int i = 0; i < n; i++) {
    char name[17];
    std::snprintf(name, sizeof name, "%s%d", prefix.c_str(), i);
    out += std::string(name) + "=" + std::to_string(dbs_add_name_dbmt(s, h, name)) + ",";
  }
  return out;
}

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
  // Distinct names at the same time, then the same names at the same time.
  auto adder = [](const std::string& mine) {
    return [mine](DBS_SESSION* s, Report& rep) {
      DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_names, "ID", "NAME");
      rep.set("own", names_of(mine, 40, s, h));
      rep.set("shared", names_of("COMMON", 20, s, h));
      rep.set("text", dbs_get_errtext());
      dbs_close_dbmt(s, h);
      dbs_free_dbmt(h);
    };
  };
  RvClient a(p, "DBNADDA", 2, adder("A"));
  RvClient b(p, "DBNADDB", 3, adder("B"));
  Result ra = a.result(), rb = b.result();
  ASSERT_EQ(ra["child"], "done") << dump(ra) << p.output();
  ASSERT_EQ(rb["child"], "done") << dump(rb);
  EXPECT_EQ(ra["leaked"], "0");
  auto own_a = parse_ids(ra["own"]), own_b = parse_ids(rb["own"]);
  ASSERT_EQ(own_a.size(), 40u) << ra["own"] << ra["text"];
  ASSERT_EQ(own_b.size(), 40u) << rb["own"] << rb["text"];
  // The 80 distinct names took ids 1 to 80, each once.
  std::set<long> ids;
  for (auto& [n, id] : own_a) ids.insert(id);
  for (auto& [n, id] : own_b) ids.insert(id);
  ASSERT_EQ(ids.size(), 80u);
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), 80);
  // The names both added: one id each, the same for both tasks, none shared with another name.
  auto sh_a = parse_ids(ra["shared"]), sh_b = parse_ids(rb["shared"]);
  ASSERT_EQ(sh_a.size(), 20u);
  std::set<long> shared;
  for (auto& [n, id] : sh_a) {
    EXPECT_GT(id, 80) << n;
    EXPECT_EQ(sh_b[n], id) << n;
    shared.insert(id);
  }
  EXPECT_EQ(shared.size(), 20u);
  // The table holds each name once.
  RvClient check(p, "DBNCHECK", 4, [](DBS_SESSION* s, Report& rep) {
    Rows rows;
    rep.set("n", dbs_query(s, "SELECT ID, NAME FROM NAMES", nullptr, nullptr, take_row, &rows, 0, 100, 0));
    std::vector<long> all = rows.all;
    std::sort(all.begin(), all.end());
    rep.set("unique_ids", std::adjacent_find(all.begin(), all.end()) == all.end());
    rep.set("names", rows.ids.size());
  });
  Result rc = check.result();
  ASSERT_EQ(rc["child"], "done") << dump(rc);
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
    char pump[] = " PUMP ";
    rep.set("pump", dbs_add_name_dbmt(s, h, pump));
    uint32_t before = 0, after = 0;
    dbs_read_sid(s, h->sid_table, "NAMES", &before);
    char again[] = "PUMP";
    rep.set("again", dbs_add_name_dbmt(s, h, again));
    dbs_read_sid(s, h->sid_table, "NAMES", &after);
    rep.set("not_reserved", before == after);
    char none[] = "NONE";
    int rc = dbs_fetch_id_dbmt(s, h, none);
    rep.set("unknown", std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()));
    char out[17];
    rc = dbs_fetch_name_dbmt(s, h, 1, out, sizeof out);
    rep.set("name_of", std::to_string(rc) + "/" + out);
    rep.set("delete", dbs_delete_dbmt(s, h));
    char valve[] = "VALVE";
    rep.set("after_delete", dbs_add_name_dbmt(s, h, valve));
    rep.set("delete_empty", std::to_string(dbs_delete_dbmt(s, h)) + "/" + std::to_string(dbs_delete_dbmt(s, h)));
    dbs_close_dbmt(s, h);
    dbs_free_dbmt(h);
    // Serial ids.
    uint32_t v = 0;
    auto with_value = [&](int r) { return std::to_string(r) + "/" + std::to_string(v); };
    rep.set("sid_setup", dbs_setup_sid(s, "T1", "K2", 100, 5));
    rep.set("sid_setup_again", dbs_setup_sid(s, "T1", "K2", 0, 1));
    rep.set("sid_read", with_value(dbs_read_sid(s, "T1", "K2", &v)));
    rep.set("sid_reserve", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    rep.set("sid_reserve2", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    rep.set("sid_missing", with_value(dbs_reserve_sid(s, "T1", "NOPE", &v)));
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
    rep.set("reset", dbs_reset_sid(s, "T1", "K2", 0));
    rep.set("after_reset", with_value(dbs_reserve_sid(s, "T1", "K2", &v)));
    rep.set("reset_missing", dbs_reset_sid(s, "T9", nullptr, 0));
    rep.set("drop_one", dbs_drop_sid(s, "T1", "K1"));
    rep.set("read_dropped", with_value(dbs_read_sid(s, "T1", "K1", &v)));
    rep.set("drop_all", dbs_drop_sid(s, nullptr, nullptr));
    rep.set("list_none", dbs_list_sids(s, nullptr, nullptr, nullptr, nullptr));
    rep.set("drop_none", dbs_drop_sid(s, nullptr, nullptr));
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_EQ(r["leaked"], "0");
  EXPECT_EQ(r["setup"], "0");
  EXPECT_EQ(r["pump"], "1");
  EXPECT_EQ(r["again"], "1");
  EXPECT_EQ(r["not_reserved"], "1");
  EXPECT_EQ(r["unknown"], "0/-38");
  EXPECT_EQ(r["name_of"], "0/PUMP");
  EXPECT_EQ(r["delete"], "0");
  EXPECT_EQ(r["after_delete"], "1");
  EXPECT_EQ(r["delete_empty"], "0/0");
  EXPECT_EQ(r["sid_setup"], "0");
  EXPECT_EQ(r["sid_setup_again"], "0");
  EXPECT_EQ(r["sid_read"], "0/100");
  EXPECT_EQ(r["sid_reserve"], "0/105");
  EXPECT_EQ(r["sid_reserve2"], "0/110");
  EXPECT_EQ(r["sid_missing"], "-2/0");
  EXPECT_EQ(r["list_n"], "3");
  EXPECT_EQ(r["list"], "T1:K1:7:1 T1:K2:110:5 T1:K3:9:2 ");
  EXPECT_EQ(r["list_stop"], "1");
  EXPECT_EQ(r["list_first"], "K1");
  EXPECT_EQ(r["reset"], "0");
  EXPECT_EQ(r["after_reset"], "0/5");
  EXPECT_EQ(r["reset_missing"], "-2");
  EXPECT_EQ(r["drop_one"], "0");
  EXPECT_EQ(r["read_dropped"], "-2/0");
  EXPECT_EQ(r["drop_all"], "0");
  EXPECT_EQ(r["list_none"], "0");
  EXPECT_EQ(r["drop_none"], "-2");
}

// The table as it was made: ID int, NAME char(30), OLD float; as it is defined now: ID int,
// NAME char(20), NEWCOL float; then with one more field.
DBS_FIELD g_old_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 30, "NAME", 0}, {DBS_FT_FLOAT, 8, "OLD", 0}};
const int16_t g_t_ndx[] = {0};
DBS_INDEX g_t_indexes[] = {{"_ID", 1, g_t_ndx, DBS_NDX_UNIQUE, 0}};
DBS_TBLDEF g_old = {3, 1, g_old_fields, g_t_indexes, 0};
DBS_FIELD g_new_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 20, "NAME", 0}, {DBS_FT_FLOAT, 8, "NEWCOL", 0},
                            {DBS_FT_SMALLINT, 2, "EXTRA", 0}};
DBS_TBLDEF g_new = {3, 1, g_new_fields, g_t_indexes, 0};
DBS_TBLDEF g_newer = {4, 1, g_new_fields, g_t_indexes, 0};

struct Content {
  std::string text;
};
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
    std::string t = a.text.empty() ? "" : a.text.substr(0, a.text.size() - 1);
    rep.set("first_last", t.substr(0, t.find(' ')) + " " + t.substr(t.rfind(' ') + 1));
    rep.set("temp_gone", dbs_table_exists(s, "HADT0000"));
    // One more field: added by ALTER TABLE, the rows stay.
    rep.set("extend", dbs_adapt_table(s, &g_newer, "T"));
    rep.set("check_extended", dbs_check_table(s, &g_newer, "T", 1));
    Content b;
    rep.set("rows_extended", dbs_query(s, "SELECT ID, NAME, NEWCOL FROM T", nullptr, nullptr, content_row, &b, 0, 30, 0));
    // The unique index came back with the table.
    DBS_CURSOR* dup = dbs_open_cursor(s, "INSERT INTO T (ID, NAME) VALUES (?,?)", DBS_WRITER, 1);
    dbs_put_double(dup->bind, 0, 0, 7);
    dbs_put_text(dup->bind, 1, 0, "again");
    rep.set("dup", dbc_run_once(dup, 0));
    rep.set("dup_code", dbs_get_errcode());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.output();
  EXPECT_EQ(r["leaked"], "0");
  EXPECT_EQ(r["missing"], "-22");
  EXPECT_EQ(r["create"], "0");
  EXPECT_EQ(r["inserted_bad"], "0");
  EXPECT_EQ(r["check_old"], "0");
  EXPECT_EQ(r["check_new"], "-40");
  EXPECT_EQ(r["adapt"], "0") << r["adapt_text"];
  EXPECT_EQ(r["check_adapted"], "0");
  EXPECT_EQ(r["rows"], "45");
  EXPECT_EQ(r["first_last"], "1:row1:null 45:row45:null");
  EXPECT_EQ(r["temp_gone"], "-22");
  EXPECT_EQ(r["extend"], "0");
  EXPECT_EQ(r["check_extended"], "0");
  EXPECT_EQ(r["rows_extended"], "45");
  EXPECT_EQ(r["dup"], "-1");
  EXPECT_EQ(r["dup_code"], "-19");
}

}  // namespace
