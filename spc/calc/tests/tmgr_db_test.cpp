// The transaction manager over real DIMN_TRAN and CHAR_TRAN tables (Rowvault on SQLite and
// PostgreSQL): ranges partly or wholly in memory, subgroups, time ranges, reference counts and
// purges; and its lists and searches without a database.
#include <string>
#include <vector>

#include "calc_plant.h"

namespace tmgr_db_test {

namespace {

using namespace calcplant;

// The ids in the instance, each marked with the number of dimension and characteristic values,
// e.g. "1:0:1 2:1:1".
std::string contents(TRAN_INST* inst)
{
  std::string s;
  for (TRAN_REC* t = inst->first; t; t = t->next)
    s += (s.empty() ? "" : " ") + std::to_string(t->id) + ":" + std::to_string(tran_count_values(t, 0, 0)) + ":" +
         std::to_string(tran_count_values(t, 1, 0));
  return s;
}
std::string ids(TRAN_INST* inst)
{
  std::string s;
  for (TRAN_REC* t = inst->first; t; t = t->next)
    s += (s.empty() ? "" : " ") + std::to_string(t->id);
  return s;
}
// Ids with dimension values.
std::string with_dimn(TRAN_INST* inst)
{
  std::string s;
  for (TRAN_REC* t = inst->first; t; t = t->next)
    if (t->dimn)
      s += (s.empty() ? "" : " ") + std::to_string(t->id);
  return s;
}
TRAN_REC* bare(int32_t id, int32_t qty = 1)
{
  TRAN_REC* t = tran_new();
  t->id = id;
  t->qty = qty;
  return t;
}
void put(TRAN_INST* inst, std::initializer_list<int32_t> list)
{
  for (int32_t id : list)
    tmgr_attach_tran(inst, bare(id));
}
void put_range(TRAN_INST* inst, int32_t lo, int32_t hi)
{
  for (int32_t id = lo; id <= hi; id++)
    tmgr_attach_tran(inst, bare(id));
}

TEST(TranMgr, ListsAndSearches)
{
  TRAN_MGR* m = tmgr_create();
  TRAN_INST* a = tmgr_attach_inst(m, nullptr, 1, 2);
  EXPECT_EQ(tmgr_attach_inst(m, nullptr, 1, 2), a);
  EXPECT_EQ(a->refs, 2);
  TRAN_INST* b = tmgr_attach_inst(m, nullptr, 2, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(m->first, b);  // new instances at the head
  EXPECT_EQ(tmgr_find_inst(m, nullptr, 2, 1), b);

  put(a, {12, 5, 8});
  EXPECT_EQ(ids(a), "5 8 12");
  EXPECT_EQ(tmgr_find_tran4id(a, 10, 0), nullptr);
  EXPECT_EQ(tmgr_find_tran4id(a, 10, 1)->id, 12);
  EXPECT_EQ(tmgr_find_tran4id_back(a, 10, 1)->id, 8);
  EXPECT_EQ(tmgr_find_tran4id_back(a, 10, 0), nullptr);
  EXPECT_EQ(tmgr_find_tran4id(a, 13, 1), nullptr);
  EXPECT_EQ(tmgr_find_tran4id_back(a, 4, 1), nullptr);
  EXPECT_EQ(tmgr_find_tran4id(a, 5, 0)->id, 5);

  // Replacing an attached id keeps its reference count; attaching the same record changes nothing.
  TRAN_REC* old = tmgr_find_tran4id(a, 8, 0);
  tmgr_ref_trans_sum(a, 8, 8);
  tmgr_ref_trans_sum(a, 8, 8);
  tmgr_find_tran4id_back(a, 8, 0);  // both cursors on the old record
  TRAN_REC* n = bare(8, 3);
  EXPECT_EQ(tmgr_attach_tran(a, n), 0);
  EXPECT_EQ(n->refs, 2);
  EXPECT_EQ(a->fwd, n);
  EXPECT_EQ(a->back, n);
  EXPECT_EQ(tmgr_attach_tran(a, n), 0);
  EXPECT_EQ(ids(a), "5 8 12");
  EXPECT_EQ(tmgr_find_tran4id(a, 8, 0), n);
  (void)old;  // freed by the replacement (the sanitizer build checks it)

  // Detaching moves the cursors off the record; a record of no list is refused.
  tmgr_find_tran4id(a, 8, 0);
  tmgr_find_tran4id_back(a, 8, 0);
  EXPECT_EQ(tmgr_detach_tran(a, n), 0);
  EXPECT_EQ(a->fwd->id, 5);
  EXPECT_EQ(a->back->id, 12);
  EXPECT_EQ(tmgr_detach_tran(a, n), -1);
  tran_free(n);
  EXPECT_EQ(ids(a), "5 12");

  // Quantity limits: quantities 1 each, the n-th from either end.
  put_range(b, 1, 10);
  EXPECT_EQ(tmgr_find_qty_limit(b, 1, 10, 3, 0, 0)->id, 3);
  EXPECT_EQ(tmgr_find_qty_limit(b, 1, 10, 3, 1, 0)->id, 8);
  EXPECT_EQ(tmgr_find_qty_limit(b, 1, 4, 30, 0, 0)->id, 4);
  EXPECT_EQ(tmgr_find_qty_limit(b, 20, 30, 3, 0, 1), nullptr);
  int calls = 0;
  EXPECT_EQ(tmgr_proc_trans(b, [](TRAN_REC* t, void* u) {
    ++*static_cast<int*>(u);
    return t->id == 6 ? -1 : 0;
  }, &calls, 3, 9), -1);
  EXPECT_EQ(calls, 4);

  // Reference counts: freed at 0 unless kept; a purge frees what nobody holds.
  EXPECT_EQ(tmgr_ref_trans_sum(b, 1, 6), 6);
  EXPECT_EQ(tmgr_deref_trans(b, 1, 3, 0), 3);
  EXPECT_EQ(ids(b), "4 5 6 7 8 9 10");
  EXPECT_EQ(tmgr_deref_trans(b, 4, 5, 1), 2);
  EXPECT_EQ(ids(b), "4 5 6 7 8 9 10");
  tmgr_purge_trans(b);
  EXPECT_EQ(ids(b), "6");
  tmgr_ref_trans(b, 1, 10);
  EXPECT_EQ(b->first->aux_refs, 1);
  b->first->flags |= TRAN_AUX_LOADED;
  tmgr_deref_aux(b, 1, 10, 1);
  EXPECT_EQ(b->first->flags & TRAN_AUX_LOADED, 0);

  // Operations without manager or instance.
  EXPECT_EQ(tmgr_attach_inst(nullptr, nullptr, 1, 1), nullptr);
  EXPECT_EQ(tmgr_attach_tran(nullptr, n), -1);
  EXPECT_EQ(tmgr_find_tran4id(nullptr, 1, 1), nullptr);
  EXPECT_EQ(tmgr_fetch_trans(nullptr, 1, 2, 0, nullptr, nullptr), -1);

  tmgr_deref_inst(m, a);
  EXPECT_EQ(tmgr_find_inst(m, nullptr, 1, 2), a);
  tmgr_deref_inst(m, a);
  EXPECT_EQ(tmgr_find_inst(m, nullptr, 1, 2), nullptr);
  tmgr_free(m);  // frees b with its transactions
}

// Attaching newest first, as a descending history load does, keeps the list in order.
TEST(TranMgr, DescendingAttachKeepsOrder)
{
  TRAN_MGR* m = tmgr_create();
  TRAN_INST* a = tmgr_attach_inst(m, nullptr, 1, 1);
  for (int32_t id = 2000; id >= 1; id--)
    tmgr_attach_tran(a, bare(id));
  put(a, {1500, 3000, 0});
  int32_t prev = -1, n = 0;
  for (TRAN_REC* t = a->first; t; t = t->next, n++) {
    ASSERT_GT(t->id, prev);
    prev = t->id;
  }
  EXPECT_EQ(n, 2002);
  EXPECT_EQ(a->last->id, 3000);
  tmgr_free(m);
}

using CalcTmgr = CalcDb;

TEST_P(CalcTmgr, FetchesOverRealTables)
{
  Result r = run("SPCM1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 5, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    for (int i = 1; i <= 25; i++) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      tran_set_value(t, 2, TRAN_KIND_DIMN, dval(i), 1, 10000 + i * 10, 0);
      tran_set_value(t, 3, TRAN_KIND_CHAR, cval(1, uint32_t(i)), 1, 10000 + i * 10, 0);
      if (tran_store(x.o, t) != 0)
        rep.set("store", msg());
      tran_free(t);
    }
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    TRAN_MGR* m = tmgr_create();
    GTBL* g = x.o->gtbl;

    auto fresh = [&](std::initializer_list<std::pair<int32_t, int32_t>> ranges) {
      TRAN_INST* i = tmgr_attach_inst(m, g, 1, 5);
      for (auto [lo, hi] : ranges)
        put_range(i, lo, hi);
      return i;
    };
    // 1..10 in memory: only 11..20 are read; characteristics of the whole range.
    TRAN_INST* i = fresh({{1, 10}});
    rep.set("f1", tmgr_fetch_trans(i, 1, 20, 0, nullptr, nullptr));
    rep.set("f1_dimn", with_dimn(i));
    rep.set("f1_count", tmgr_ref_trans_sum(i, 1, 100));
    rep.set("f1_t15", contents(i).find(" 15:1:1 ") != std::string::npos);
    rep.set("f1_t3", contents(i).rfind("3:0:1 ", 0) == std::string::npos && contents(i).find(" 3:0:1 ") != std::string::npos);
    tmgr_deref_inst(m, i);
    // A gap after 7: 8..20 are read.
    i = fresh({{1, 7}, {9, 10}});
    rep.set("f2", tmgr_fetch_trans(i, 1, 20, 0, nullptr, nullptr));
    rep.set("f2_dimn", with_dimn(i));
    tmgr_deref_inst(m, i);
    // Descending with 15..20 in memory: 1..14 are read.
    i = fresh({{15, 20}});
    rep.set("f3", tmgr_fetch_trans(i, 1, 20, 1, nullptr, nullptr));
    rep.set("f3_dimn", with_dimn(i));
    rep.set("f3_ids", ids(i).size());
    tmgr_deref_inst(m, i);
    // Wholly in memory: nothing read.
    i = fresh({{1, 5}});
    rep.set("f4", tmgr_fetch_trans(i, 1, 5, 0, nullptr, nullptr));
    rep.set("f4_contents", contents(i));
    // Beyond what is stored: no dimension rows.
    rep.set("f5", tmgr_fetch_trans(i, 30, 40, 0, nullptr, nullptr));
    tmgr_deref_inst(m, i);

    // Subgroups of 5: skipping 2 takes 11 to 25, and only those are held.
    i = fresh({});
    int32_t first = -1, last = -1;
    rep.set("s1", tmgr_fetch_subgs(i, 1, 25, 0, 2, 3, 5, &first, &last));
    rep.set("s1_ids", std::to_string(first) + ".." + std::to_string(last));
    rep.set("s1_held", ids(i));
    tmgr_deref_inst(m, i);
    // Newest first: the last two subgroups.
    i = fresh({});
    rep.set("s2", tmgr_fetch_subgs(i, 1, 25, 1, 0, 2, 5, &first, &last));
    rep.set("s2_ids", std::to_string(first) + ".." + std::to_string(last));
    // Partly in memory: the memory part is offered first.
    rep.set("s3", tmgr_fetch_subgs(i, 1, 25, 1, 1, 1, 5, &first, &last));
    rep.set("s3_ids", std::to_string(first) + ".." + std::to_string(last));
    tmgr_deref_inst(m, i);

    // Time ranges.
    i = fresh({});
    rep.set("t0", tmgr_fetch_i4time(i, 0, 0, &first, &last));
    rep.set("t0_ids", std::to_string(first) + ".." + std::to_string(last));
    rep.set("t1", tmgr_fetch_i4time(i, 10050, 10090, &first, &last));
    rep.set("t1_ids", std::to_string(first) + ".." + std::to_string(last));
    rep.set("t2", tmgr_fetch_i4time(i, 0, 10030, &first, &last));
    rep.set("t2_ids", std::to_string(first) + ".." + std::to_string(last));
    rep.set("t3", tmgr_fetch_i4time(i, 10200, 0, &first, &last));
    rep.set("t3_ids", std::to_string(first) + ".." + std::to_string(last));
    rep.set("t4", tmgr_fetch_i4time(i, 20000, 30000, &first, &last));
    rep.set("t4_ids", std::to_string(first) + ".." + std::to_string(last));
    TRAN_INST* none = tmgr_attach_inst(m, g, 9, 9);
    rep.set("t5", tmgr_fetch_i4time(none, 0, 0, &first, &last));
    rep.set("t5_ids", std::to_string(first) + ".." + std::to_string(last));

    // Reference counts and purges after a load leave nothing behind.
    rep.set("load", tmgr_fetch_trans(i, 1, 25, 1, nullptr, nullptr));
    rep.set("ref", tmgr_ref_trans_sum(i, 1, 10));
    rep.set("deref", tmgr_deref_trans(i, 1, 5, 0));
    tmgr_purge_trans(i);
    rep.set("after_purge", ids(i));
    tmgr_deref_trans(i, 6, 10, 1);
    tmgr_purge_trans(i);
    rep.set("empty", i->first == nullptr && i->last == nullptr);
    // The manager frees what is still attached.
    tmgr_fetch_trans(i, 1, 25, 0, nullptr, nullptr);
    tmgr_free(m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["f1"], "0");
  EXPECT_EQ(r["f1_dimn"], "11 12 13 14 15 16 17 18 19 20");
  EXPECT_EQ(r["f1_count"], "20");
  EXPECT_EQ(r["f1_t15"], "1");
  EXPECT_EQ(r["f1_t3"], "1");
  EXPECT_EQ(r["f2"], "0");
  EXPECT_EQ(r["f2_dimn"], "8 9 10 11 12 13 14 15 16 17 18 19 20");
  EXPECT_EQ(r["f3"], "0");
  EXPECT_EQ(r["f3_dimn"], "1 2 3 4 5 6 7 8 9 10 11 12 13 14");
  EXPECT_EQ(r["f4"], "0");
  EXPECT_EQ(r["f4_contents"], "1:0:0 2:0:0 3:0:0 4:0:0 5:0:0");
  EXPECT_EQ(r["f5"], "1");
  EXPECT_EQ(r["s1"], "0");
  EXPECT_EQ(r["s1_ids"], "11..25");
  EXPECT_EQ(r["s1_held"], "11 12 13 14 15 16 17 18 19 20 21 22 23 24 25");
  EXPECT_EQ(r["s2"], "0");
  EXPECT_EQ(r["s2_ids"], "16..25");
  EXPECT_EQ(r["s3"], "0");
  EXPECT_EQ(r["s3_ids"], "16..20");
  EXPECT_EQ(r["t0"], "1");
  EXPECT_EQ(r["t0_ids"], "1..25");
  EXPECT_EQ(r["t1"], "1");
  EXPECT_EQ(r["t1_ids"], "5..9");
  EXPECT_EQ(r["t2"], "1");
  EXPECT_EQ(r["t2_ids"], "1..3");
  EXPECT_EQ(r["t3"], "1");
  EXPECT_EQ(r["t3_ids"], "20..25");
  EXPECT_EQ(r["t4"], "1");
  EXPECT_EQ(r["t4_ids"], "-1..-1");
  EXPECT_EQ(r["t5"], "0");
  EXPECT_EQ(r["t5_ids"], "-1..-1");
  EXPECT_EQ(r["load"], "0");
  EXPECT_EQ(r["ref"], "10");
  EXPECT_EQ(r["deref"], "5");
  EXPECT_EQ(r["after_purge"], "6 7 8 9 10");
  EXPECT_EQ(r["empty"], "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcTmgr, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace tmgr_db_test
