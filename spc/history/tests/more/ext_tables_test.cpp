// The external sample, subgroup and cause-code tables through a real Rowvault on SQLite and
// PostgreSQL: id ranges of one subgroup name in both directions, handlers that stop or fail,
// deletes of exactly one name's range, refused query definitions and the cause-code lookup.
#include <cstring>
#include <string>

#include "calc_plant.h"

namespace ext_tables_test {

namespace {

using namespace calcplant;
using ExtTables = CalcDb;

// One source row for both tables: put_smp5 and put_sub5 read the same Row, so a sample and a
// subgroup written from it share name and id, and one query can be used on either table. The text
// is only pointed to, here string literals.
struct Row {
  const char* name;
  int32_t id;
  // Lands in val of a sample but in ucl of a subgroup, which is why 1.5 is expected in both
  // whole-row checks.
  double val;
};

// Writer handed to btbl_write: turns the Row behind rec into column values at index row of da. The
// column numbers must match the order in spc_smp5_def.
int put_smp5(HS_DA* da, int row, void* rec)
{
  const Row* r = static_cast<const Row*>(rec);
  // Runs before the real values, since afterwards it would wipe them. Columns not set below stay
  // without data; aux2 is one and is expected back as empty text.
  for (int i = 0; i < 13; i++)
    dbs_put_raw(da, i, row, nullptr, 0);
  dbs_put_text(da, 0, row, "20261216101500");
  dbs_put_text(da, 1, row, r->name);
  dbs_put_double(da, 2, row, r->val);
  dbs_put_text(da, 3, row, "aux one");
  dbs_put_double(da, 8, row, -1);
  dbs_put_double(da, 11, row, r->id);
  return 0;
}

// Same scheme as put_smp5 for the 28 subgroup columns; here the id sits in column 9, not 11.
int put_sub5(HS_DA* da, int row, void* rec)
{
  const Row* r = static_cast<const Row*>(rec);
  for (int i = 0; i < 28; i++)
    dbs_put_raw(da, i, row, nullptr, 0);
  dbs_put_text(da, 1, row, r->name);
  dbs_put_double(da, 2, row, 3);
  dbs_put_double(da, 9, row, r->id);
  dbs_put_double(da, 10, row, r->val);
  dbs_put_text(da, 20, row, "C17");
  dbs_put_text(da, 26, row, "1011");
  dbs_put_double(da, 27, row, 64);
  return 0;
}

// Fetches one name's id range and returns the row count and the ids in the order delivered, such
// as "4: 1 5 150 200 ". Both ends of lo..hi are included. A negative result gives "failed: " and
// the message instead, so a broken fetch shows its cause in the failed expectation.
std::string ids(DBS_SESSION* s, BTBL* b, const char* name, int lo, int hi, uint16_t flags, bool sub = false)
{
  QDEF q;
  qdef_set_text_range(&q, name, lo, hi);
  // Assigned after the range call, so the caller's flags replace whatever that call left there.
  q.flags = flags;
  std::string out;
  // Two lambdas never share a type, so both are converted to SPC_FH to fit one conditional. They
  // capture nothing and reach the output string through u; returning 0 lets the fetch go on.
  SPC_FH fh = sub ? SPC_FH([](void* rec, void* u) {
    *static_cast<std::string*>(u) += std::to_string(static_cast<SUB5_REC*>(rec)->id) + " ";
    return 0;
  }) : SPC_FH([](void* rec, void* u) {
    *static_cast<std::string*>(u) += std::to_string(static_cast<SMP5_REC*>(rec)->id) + " ";
    return 0;
  });
  int n = sub ? sub5_fetch(s, b, &q, fh, &out) : smp5_fetch(s, b, &q, fh, &out);
  return n < 0 ? "failed: " + msg() : std::to_string(n) + ": " + out;
}

TEST_P(ExtTables, SamplesAndSubgroupsOfOneName)
{
  Result r = run("SPCE1", 1, [](DBS_SESSION* s, Report& rep) {
    BTBL* smp = btbl_new("LOC9_SMP", &spc_smp5_def, 10);
    BTBL* sub = btbl_new("LOC9_SUB", &spc_sub5_def, 10);
    rep.set("open", std::to_string(btbl_open(s, smp)) + " " + std::to_string(btbl_open(s, sub)));
    // Written out of id order, so sorted results must come from the query. Ids 0, 1, 200 and 201
    // sit on either side of the bounds of 1..200, and LINE2 has ids 3 and 100 inside that range to
    // expose a query that ignores the name.
    const Row rows[] = {{"LINE1", 150, 1.5}, {"LINE1", 0, 0.5}, {"LINE1", 1, 2.5},   {"LINE2", 3, 9},
                        {"LINE1", 200, 3}, {"LINE1", 201, 4},   {"LINE2", 100, 8}, {"LINE1", 5, 5}};
    // The const_cast only fits btbl_write's parameter; both writers read the Row and never change
    // it.
    for (const Row& w : rows) {
      btbl_write(s, smp, 1, const_cast<Row*>(&w), put_smp5);
      btbl_write(s, sub, 1, const_cast<Row*>(&w), put_sub5);
    }
    dbs_commit(s, 0, 0);
    // Ascending and descending kept side by side: each has a statement of its own.
    rep.set("asc", ids(s, smp, "LINE1", 1, 200, QDEF_KEEP));
    rep.set("desc", ids(s, smp, "LINE1", 1, 200, QDEF_KEEP | QDEF_DESC));
    // Repeats the first query after the descending one: a kept statement reused for the wrong
    // direction would show here.
    rep.set("asc2", ids(s, smp, "LINE1", 1, 200, QDEF_KEEP));
    rep.set("sub_desc", ids(s, sub, "LINE2", 0, 1000, QDEF_DESC, true));
    // One whole sample row.
    QDEF q;
    // Equal bounds pick the single row with id 150, so the copying handlers below run once. The
    // subgroup fetch uses the same q.
    qdef_set_text_range(&q, "LINE1", 150, 150);
    SMP5_REC one;
    // A non-zero fill makes a field the fetch leaves unset visible, for instance aux2 when it
    // should be empty.
    std::memset(&one, 0x33, sizeof one);
    smp5_fetch(s, smp, &q, [](void* rec, void* u) {
      std::memcpy(u, rec, sizeof(SMP5_REC));
      return 0;
    }, &one);
    rep.set("smp", std::string(one.rdate) + "|" + one.name + "|" + std::to_string(one.val) + "|" + one.aux1 + "|" +
                       one.aux2 + "|" + std::to_string(one.inspnum) + "|" + std::to_string(one.id));
    SUB5_REC g;
    std::memset(&g, 0x33, sizeof g);
    sub5_fetch(s, sub, &q, [](void* rec, void* u) {
      std::memcpy(u, rec, sizeof(SUB5_REC));
      return 0;
    }, &g);
    // line is taken as exactly 4 bytes, so the check does not depend on a terminator after "1011".
    rep.set("sub", std::string(g.name) + "|" + std::to_string(g.caltype) + "|" + std::to_string(g.ucl) + "|" +
                       g.cause + "|" + std::string(reinterpret_cast<char*>(g.line), 4) + "|" +
                       std::to_string(g.rulevio) + "|" + std::to_string(g.id));
    // Handlers that stop and that fail.
    qdef_set_text_range(&q, "LINE1", 0, 1000);
    int seen = 0;
    // Returning 1 ends the fetch after the first of six matching rows. The result is still 1, so
    // the row that stopped it is counted.
    rep.set("stop", smp5_fetch(s, smp, &q, [](void*, void* u) {
      ++*static_cast<int*>(u);
      return 1;
    }, &seen));
    rep.set("seen", seen);
    rep.set("fail", smp5_fetch(s, smp, &q, [](void*, void*) { return -1; }, nullptr));
    // Without a handler the rows are just counted: LINE1 has the six ids 0, 1, 5, 150, 200 and
    // 201.
    rep.set("nohandler", smp5_fetch(s, smp, &q, nullptr, nullptr));
    // Query definitions without a usable name.
    qdef_set_text_range(&q, nullptr, 0, 1000);
    // A null name must be refused, not taken as all names. Each message is recorded before the
    // next call because the expectations look for different words in them.
    rep.set("nokey", smp5_fetch(s, smp, &q, nullptr, nullptr));
    rep.set("nokey_msg", msg());
    rep.set("nokey_sub", sub5_fetch(s, sub, &q, nullptr, nullptr));
    rep.set("nokey_sub_msg", msg());
    rep.set("nokey_del", smp5_delete(s, smp, &q));
    rep.set("nokey_del_msg", msg());
    std::string longname(43, 'L');
    qdef_set_text_range(&q, longname.c_str(), 0, 1000);
    rep.set("longkey", sub5_delete(s, sub, &q));
    // Deletes of one name's range.
    qdef_set_text_range(&q, "LINE1", 1, 150);
    // Holds for both deletes, which share q. They return 0 for success, not the number of rows
    // removed.
    q.flags = QDEF_COMMIT;
    rep.set("del", smp5_delete(s, smp, &q));
    rep.set("sdel", sub5_delete(s, sub, &q));
    // LINE1 loses 1, 5 and 150 and keeps 0, 200 and 201; LINE2's ids 3 and 100 lie in the deleted
    // range too but must survive.
    rep.set("left1", ids(s, smp, "LINE1", 0, 1000, 0));
    rep.set("left2", ids(s, smp, "LINE2", 0, 1000, 0));
    rep.set("sleft1", ids(s, sub, "LINE1", 0, 1000, 0, true));
    rep.set("sleft2", ids(s, sub, "LINE2", 0, 1000, 0, true));
    dbs_commit(s, 0, 0);
    // Made here with btbl_new, so freed here, unlike the cause-code table of the next test, which
    // is reached through the object.
    btbl_free(smp);
    btbl_free(sub);
  });
  EXPECT_EQ(r["open"], "0 0");
  EXPECT_EQ(r["asc"], "4: 1 5 150 200 ");
  EXPECT_EQ(r["desc"], "4: 200 150 5 1 ");
  EXPECT_EQ(r["asc2"], "4: 1 5 150 200 ");
  EXPECT_EQ(r["sub_desc"], "2: 100 3 ");
  EXPECT_EQ(r["smp"], "20261216101500|LINE1|1.500000|aux one||-1|150");
  EXPECT_EQ(r["sub"], "LINE1|3|1.500000|C17|1011|64|150");
  EXPECT_EQ(r["stop"], "1");
  EXPECT_EQ(r["seen"], "1");
  EXPECT_EQ(r["fail"], "-1");
  EXPECT_EQ(r["nohandler"], "6");
  EXPECT_EQ(r["nokey"], "-1");
  EXPECT_NE(r["nokey_msg"].find("smp5_fetch"), std::string::npos) << r["nokey_msg"];
  EXPECT_EQ(r["nokey_sub"], "-1");
  EXPECT_NE(r["nokey_sub_msg"].find("sub5_fetch"), std::string::npos) << r["nokey_sub_msg"];
  EXPECT_EQ(r["nokey_del"], "-1");
  EXPECT_NE(r["nokey_del_msg"].find("sub_name"), std::string::npos) << r["nokey_del_msg"];
  EXPECT_EQ(r["longkey"], "-1");
  EXPECT_EQ(r["del"], "0");
  EXPECT_EQ(r["sdel"], "0");
  EXPECT_EQ(r["left1"], "3: 0 200 201 ");
  EXPECT_EQ(r["left2"], "2: 3 100 ");
  EXPECT_EQ(r["sleft1"], "3: 0 200 201 ");
  EXPECT_EQ(r["sleft2"], "2: 3 100 ");
}

// exca_find has three outcomes: 1 found, 0 no such code, -1 refused arguments.
TEST_P(ExtTables, CauseCodeFoundAndNotFound)
{
  Result r = run("SPCE2", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    BTBL* cc = x.o->gtbl->common->hist[HT_CAUSE_CODE];
    struct Code {
      const char *cls, *code, *desc;
      int assignable;
    };
    // M01 exists in two classes, so finding "Bad batch" takes both keys. MATERIAL with M02 is
    // absent although each part occurs in some row.
    const Code codes[] = {{"MACHINE", "M01", "Spindle worn", 1}, {"MACHINE", "M02", "Coolant low", 0},
                          {"MATERIAL", "M01", "Bad batch", 1}};
    for (const Code& c : codes)
      btbl_write(s, cc, 1, const_cast<Code*>(&c), [](HS_DA* da, int row, void* rec) {
        const Code* k = static_cast<const Code*>(rec);
        dbs_put_text(da, 0, row, k->cls);
        dbs_put_text(da, 1, row, k->code);
        dbs_put_text(da, 2, row, k->desc);
        dbs_put_double(da, 3, row, k->assignable);
        return 0;
      });
    EXCA_REC e;
    std::memset(&e, 0, sizeof e);
    rep.set("found", exca_find(s, cc, "MATERIAL", "M01", &e));
    rep.set("rec", std::string(e.class_name) + "|" + e.code_name + "|" + e.code_desc + "|" +
                       std::to_string(e.assignable));
    // A null record pointer is accepted when only the existence of the code matters.
    rep.set("again", exca_find(s, cc, "MACHINE", "M02", nullptr));
    EXCA_REC u;
    // u and z get the same fill, padding included, so the memcmp below proves that a miss writes
    // nothing into the caller's record.
    std::memset(&u, 0x5A, sizeof u);
    rep.set("missing", exca_find(s, cc, "MATERIAL", "M02", &u));
    EXCA_REC z;
    std::memset(&z, 0x5A, sizeof z);
    rep.set("untouched", std::memcmp(&u, &z, sizeof u) == 0);
    rep.set("null", exca_find(s, cc, nullptr, "M01", &u));
    rep.set("null_msg", msg());
    dbs_commit(s, 0, 0);
  });
  // "open" is set only when the object could not be opened, so empty text means the body went past
  // that check.
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["found"], "1");
  EXPECT_EQ(r["rec"], "MATERIAL|M01|Bad batch|1");
  EXPECT_EQ(r["again"], "1");
  EXPECT_EQ(r["missing"], "0");
  EXPECT_EQ(r["untouched"], "1");
  EXPECT_EQ(r["null"], "-1");
  EXPECT_NE(r["null_msg"].find("DBS || EXCA || CLASS || CODE"), std::string::npos);
}

// Without this the TEST_P bodies would not run; each runs once per backend, with the backend's
// name in the test name.
INSTANTIATE_TEST_SUITE_P(Backends, ExtTables, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace ext_tables_test
