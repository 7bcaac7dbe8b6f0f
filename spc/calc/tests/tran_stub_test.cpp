// Transactions against the historian stand-in: the rows of each table go in one execute; an
// execute that fails makes the store report -1 with the first failure's text, and none of that
// table's rows goes to the graph tasks (the historian goes on with the rows after a failed one, but
// its reply does not say which were written), while the other table's rows do.
#include <string>

#include "calc_plant.h"

namespace tran_stub_test {

namespace {

using namespace calcplant;

TEST(CalcTranStub, ATablesRowsGoInOneExecuteAndOneThatFailsFailsTheStoreAndSendsNoneOfThem)
{
  Plant p(SQLITE);  // its Rowvault is not started: the stand-in serves the historian mailbox
  auto env = p.env();
  histkit::Stub stub(env.at("KVAPP"),
                     "EXEC sql=INSERT*DIMN_TRAN* skip=1 count=2 reply 17 text=\"value out of range\"\n"
                     "EXEC sql=INSERT*CHAR_TRAN* count=1 reply 17 text=\"char row refused\"\n",
                     env, {"-n", "HSSTUB", "-m", "3:0"});
  ASSERT_TRUE(stub.ready()) << stub.output();
  Client c(p, "SPCS1", 1, [](DBS_SESSION* s, Report& rep) {
    BTBL* hist[2] = {btbl_new("DIMN_TRAN", spc_hist_tables[HT_DIMN_TRAN].def, 100),
                     btbl_new("CHAR_TRAN", spc_hist_tables[HT_CHAR_TRAN].def, 100)};
    GTBL_COMMON common{};
    common.nhist = 2;
    common.hist = hist;
    GTBL g{};
    g.session = s;
    g.common = &common;
    SPC_REC* o = static_cast<SPC_REC*>(spc_zalloc(sizeof(SPC_REC)));
    o->msg_tag = 0xFFFFFFFFu;
    o->db = s;
    o->gtbl = &g;
    o->loc_id = 2;
    o->subg_id = 3;
    TRAN_REC* t = tran_new();
    t->qty = 1;
    for (int16_t id = 1; id <= 3; id++)
      tran_set_value(t, id, TRAN_KIND_DIMN, dval(id), 1, 100, 0);
    rep.set("store", tran_store(o, t));
    rep.set("id", t->id);
    rep.set("queued", disp_queued());
    disp_drop_queued();
    // Both executes fail: the first failure (the characteristic row, written first) is reported.
    tran_set_value(t, 5, TRAN_KIND_CHAR, dval(0), 1, 100, 0);
    rep.set("store2", tran_store(o, t));
    rep.set("msg2", msg());
    rep.set("queued2", disp_queued());
    disp_drop_queued();
    // Only the dimension execute fails: the characteristic row goes on.
    rep.set("store3", tran_store(o, t));
    rep.set("msg3", msg());
    rep.set("queued3", disp_queued());
    disp_drop_queued();
    rep.set("store4", tran_store(o, t));
    rep.set("queued4", disp_queued());
    disp_drop_queued();
    tran_free(t);
    std::free(o);
    btbl_free(hist[0]);
    btbl_free(hist[1]);
  });
  Result r = c.result();
  EXPECT_EQ(r["child"], "done");
  EXPECT_EQ(r["leaked"], "0");
  EXPECT_EQ(r["store"], "0");
  EXPECT_EQ(r["id"], "1");
  EXPECT_EQ(r["queued"], "3");
  EXPECT_EQ(r["store2"], "-1");
  EXPECT_NE(r["msg2"].find("char row refused"), std::string::npos) << r["msg2"];
  EXPECT_EQ(r["queued2"], "0");
  EXPECT_EQ(r["store3"], "-1");
  EXPECT_NE(r["msg3"].find("value out of range"), std::string::npos) << r["msg3"];
  EXPECT_EQ(r["queued3"], "1");
  EXPECT_EQ(r["store4"], "0");
  EXPECT_EQ(r["queued4"], "4");
  // One execute a table and transaction: four of the three dimension rows, three of the one
  // characteristic row.
  int dimn = 0, chr = 0;
  for (const std::string& l : stub.requests("EXEC")) {
    const bool three = l.find(" rows=3 ") != std::string::npos, one = l.find(" rows=1 ") != std::string::npos;
    dimn += l.find("DIMN_TRAN") != std::string::npos && three;
    chr += l.find("CHAR_TRAN") != std::string::npos && one;
  }
  EXPECT_EQ(dimn, 4) << stub.log();
  EXPECT_EQ(chr, 3) << stub.log();
  EXPECT_EQ(stub.requests("EXEC").size(), 7u) << stub.log();
}

}  // namespace

}  // namespace tran_stub_test
