// The definition of a stored rule found through the rule master table of a real Rowvault (SQLite
// and PostgreSQL): the id's name looked up once, then the definition keeps the id.
#include <cstdlib>
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "dbs_dbmt.h"
#include "spccfg.h"
#include "spcrule.h"
#include "spctask.h"

namespace rule_db_test {

namespace {

using namespace calcplant;

using RuleDb = CalcDb;

TEST_P(RuleDb, AStoredRuleIdResolvesThroughTheRuleMasterTable)
{
  Result r = run("SPCD1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    // A task context of this client: its master-table manager and the built-in definitions; no
    // Kvapp, so no spcudrr.
    TASK_REC* t = static_cast<TASK_REC*>(std::calloc(1, sizeof(TASK_REC)));
    t->gtbl_mgr = x.mgr;
    mntr_load_builtin(&t->rule_defs);
    DBS_DBMT* mst = x.o->gtbl->common->master[MT_RULE];
    char n1[] = "4OF5", n2[] = "GONE";
    int id = dbs_add_name_dbmt(s, mst, n1);
    int gone = dbs_add_name_dbmt(s, mst, n2);
    rep.set("ids", id > 0 && gone > id);
    RULE_HIST_REC h{};
    RULE_DEF* d = nullptr;
    h.rule_id = int16_t(id);
    rep.set("first", mntr_find_ruledef(t, &h, &d));
    rep.set("name", d ? d->hdr.name : "");
    rep.set("db_id", d && d->db_id == id);
    // Found by its id now, without a lookup: a second session-less call still finds it.
    t->gtbl_mgr = nullptr;
    RULE_DEF* again = nullptr;
    rep.set("second", mntr_find_ruledef(t, &h, &again));
    rep.set("same", again == d);
    t->gtbl_mgr = x.mgr;
    // A name that no definition has: 100; an id RULE_MST does not know: -1; no id: 100.
    h.rule_id = int16_t(gone);
    rep.set("gone", mntr_find_ruledef(t, &h, &d));
    h.rule_id = int16_t(gone + 50);
    rep.set("unknown", mntr_find_ruledef(t, &h, &d));
    h.rule_id = 0;
    rep.set("none", mntr_find_ruledef(t, &h, &d));
    // The entry of the highest sequence (the first of equal ones) decides.
    RULE_HIST_REC* list = nullptr;
    RULE_HIST_REC* e = mntr_get_rulehist(&list, 9);
    e->rule_id = 9;
    e->seq = 2;
    e = mntr_get_rulehist(&list, int16_t(id));
    e->rule_id = int16_t(id);
    e->seq = 5;
    e = mntr_get_rulehist(&list, 0);
    e->seq = 5;
    rep.set("top", mntr_top_ruledef(t, list, &d));
    rep.set("top_name", d ? d->hdr.name : "");
    rep.set("empty", mntr_top_ruledef(t, nullptr, &d));
    while (list) mntr_free_rulehist(&list, list);
    mntr_free_ruledefs(&t->rule_defs);
    std::free(t);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["ids"], "1");
  EXPECT_EQ(r["first"], "0");
  EXPECT_EQ(r["name"], "4OF5");
  EXPECT_EQ(r["db_id"], "1");
  EXPECT_EQ(r["second"], "0");
  EXPECT_EQ(r["same"], "1");
  EXPECT_EQ(r["gone"], "100");
  EXPECT_EQ(r["unknown"], "-1");
  EXPECT_EQ(r["none"], "100");
  EXPECT_EQ(r["top"], "0");
  EXPECT_EQ(r["top_name"], "4OF5");
  EXPECT_EQ(r["empty"], "100");
}

INSTANTIATE_TEST_SUITE_P(Backends, RuleDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace rule_db_test
