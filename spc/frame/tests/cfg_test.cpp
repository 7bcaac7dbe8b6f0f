// The SPC configuration files: every table of the nine files written by the test kit and read
// back through the configuration source and the CT access layer, field by field; and the edge
// cases of opening, counting, selecting by name and reading tables.
#include "spckit.h"

namespace cfg_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A record whose every field holds a value of its own, made by ctgen's encoder from the kit's
// declaration of the record (texts fill their whole field, spare bytes stay zero).
template <class R>
R sample(int seed) {
  // The layout comes from the same declaration the kit uses to write the files, so the record's
  // bytes do not depend on the code under test.
  ctgen::Layout l;
  l.declare(cfgw::decl(cfgw::fields(rec<R>())));
  // The encoder writes straight over the struct further down, so the declared layout and the
  // compiled struct must be the same size; a field missing from the declaration shows up here
  // first.
  EXPECT_EQ(l.size(), sizeof(R));
  std::vector<ctgen::Value> v;
  int i = 0;
  for (const ctgen::Field& f : l.fields()) {
    i++;
    switch (f.type) {
      // Field 3 of seed 2 becomes 2003 with 3 in the bits from 20 up, 3147731 in total. The seeds
      // used here keep the low part far below bit 20, so the two parts never overlap and a read
      // that loses either half is noticed.
      case ctgen::Type::U32: v.push_back(unsigned(seed * 1000 + i) | (unsigned(i) << 20)); break;
      case ctgen::Type::U16:
        // A single value carries seed and position, 203 for field 3 of seed 2; an array field
        // takes a list of three values instead.
        if (f.count == 1) v.push_back(unsigned(seed * 100 + i));
        else v.push_back(ctgen::Value{unsigned(seed + 1), unsigned(seed + 2), unsigned(seed + 3)});
        break;
      // Negative values show a field read back as unsigned. The largest seed, 14, gives about
      // -1400, well within 16 bits, while the 32-bit case below starts beyond -100000 and so needs
      // its full width.
      case ctgen::Type::I16: v.push_back(-(seed * 100 + i)); break;
      case ctgen::Type::I32: v.push_back(-(seed * 100000 + i)); break;
      // Eighths are exact in binary, so field 3 of seed 1 is exactly 1.375 and the later byte
      // comparison involves no rounding.
      case ctgen::Type::F64: v.push_back(seed + i / 8.0); break;
      case ctgen::Type::Char: {
        std::string s;
        // The letters start at a place set by seed and field and run on through the alphabet:
        // field 2 of seed 1 starts D, E, F. No terminator is left in the field, so names the tests
        // search for are set afterwards.
        for (uint32_t k = 0; k < f.count; k++) s += char('A' + (seed + i + int(k)) % 26);
        v.push_back(s);
        break;
      }
      // The encoder is handed one value per field in order; an empty one here keeps the following
      // values in step with their fields.
      default: v.push_back(ctgen::Value()); break;
    }
  }
  R r = rec<R>();
  // Encoding goes into the record in place, over what rec returned, so bytes that belong to no
  // field keep the value they had there.
  l.encode(reinterpret_cast<uint8_t*>(&r), v);
  return r;
}

// Compares two records as raw bytes, padding included, and reports just the first differing
// offset, which can be looked up in the record's declaration. The failure does not end the test,
// so the remaining tables are still checked.
template <class R>
void same(const R& got, const R& want, const char* what) {
  const auto* a = reinterpret_cast<const uint8_t*>(&got);
  const auto* b = reinterpret_cast<const uint8_t*>(&want);
  for (size_t i = 0; i < sizeof(R); i++)
    if (a[i] != b[i]) {
      ADD_FAILURE() << what << ": first difference at offset " << i;
      return;
    }
}

// Walks a list read from a file and compares it with the expected records in file order, checking
// each back link on the way. Surplus nodes are counted but not compared, so a list that is too
// long fails on the final count instead of reading past the expected vector. A null head matches
// an empty vector.
template <class R>
void same_list(SPCCT_NODE<R>* head, const std::vector<R>& want, const char* what) {
  size_t n = 0;
  for (SPCCT_NODE<R>* r = head; r; r = r->next, n++) {
    if (n < want.size()) same(r->rec, want[n], what);
    if (r->next) {
      EXPECT_EQ(r->next->prev, r);
    }
  }
  EXPECT_EQ(n, want.size()) << what;
}

// Shared ground of the file tests: one task, one file handle that starts zeroed, and the trace
// opened before a test's first call. The handle holds one open file and its currently selected
// table, so a test closes one file before it opens the next.
class Cfg : public ::testing::Test {
 protected:
  void SetUp() override { spc_trace_open(t.get(), SPC_SEV_CODE); }
  // A failed assertion leaves a test early with its file still open; the handle's state tells
  // whether there is something left to close.
  void TearDown() override {
    if (h.state) cfg_close(0, &h, t.get());
  }
  // The tests expect the number of definitions in the file, 0 for a file whose name is not one of
  // the nine, or a negative code: -2 when the file cannot be opened.
  int open(const char* file) { return cfg_open(0, &h, file, t.get()); }
  // The trace grows throughout a test, so a check that a message is absent has to come before the
  // step that produces it.
  std::string trace() { return p.trace("sd"); }

  Plant p;
  SpcTask t{p};
  KVCM_FILE h{};
};

}  // namespace

// ---- round trips ----

TEST_F(Cfg, SpcappRoundTrip) {
  ASSERT_TRUE(p.ok());
  // The first application fills every section, with one or two records each; the second has
  // collection records alone, so its other sections must read back as empty without an error.
  std::vector<AppCfg> apps(2);
  for (int i = 0; i < 2; i++) {
    apps[i].hdr = sample<SPCCT_APPDEF>(i + 1);
    set(apps[i].hdr.name, i == 0 ? "APP1" : "APPLICATION_TWO");
  }
  apps[0].samp = {sample<SPCCT_ACCSAMP>(3)};
  apps[0].coll = {sample<SPCCT_COLLCTL>(4), sample<SPCCT_COLLCTL>(5)};
  apps[0].aux = {sample<SPCCT_AUXCTL>(6)};
  apps[0].calc = {sample<SPCCT_CALCCTL>(7), sample<SPCCT_CALCCTL>(8)};
  apps[0].mntr = {sample<SPCCT_MNTRCTL>(9)};
  apps[1].coll = {sample<SPCCT_COLLCTL>(10)};
  p.write_spc(spcapp(apps), "spcapp", "D1");

  ASSERT_EQ(open("spcapp"), 2);
  // Reading by position relies on the applications keeping the order in which they were written.
  for (int i = 0; i < 2; i++) {
    SPCCT_APPDEF hdr;
    ASSERT_EQ(cfg_read_app_hdr(&hdr, &h, i), 0);
    same(hdr, apps[i].hdr, "spcadefs header by position");
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const AppCfg& want = apps[i];
    std::string name = get(want.hdr.name);
    APP_PANELS* a = nullptr;
    ASSERT_EQ(cfg_new_appdef(&a), 0);
    // Finding the header by name also selects its table, which is why the records of table 100 can
    // be read next without another search. Each later section is a table of its own under the
    // application's name and must be selected before its records are read.
    ASSERT_EQ(cfg_read_named_hdr(0, &h, 100, name.c_str(), &a->hdr, sizeof a->hdr), 0);
    same(a->hdr, want.hdr, "spcadefs header");
    // A section without records still returns 0 and leaves the pointer null, as the second
    // application shows.
    EXPECT_EQ(cfg_read_recs(0, &h, 100, &a->samp), 0);
    if (want.samp.empty()) EXPECT_EQ(a->samp, nullptr);
    else same(*a->samp, want.samp[0], "spcadefs record");
    EXPECT_EQ(cfg_get_hdr(0, &h, 102, name.c_str()), 0);
    EXPECT_EQ(cfg_read_recs(0, &h, 102, &a->coll), 0);
    EXPECT_EQ(cfg_get_hdr(0, &h, 103, name.c_str()), 0);
    EXPECT_EQ(cfg_read_recs(0, &h, 103, &a->aux), 0);
    EXPECT_EQ(cfg_get_hdr(0, &h, 104, name.c_str()), 0);
    EXPECT_EQ(cfg_read_recs(0, &h, 104, &a->calc), 0);
    EXPECT_EQ(cfg_get_hdr(0, &h, 105, name.c_str()), 0);
    EXPECT_EQ(cfg_read_recs(0, &h, 105, &a->mntr), 0);
    same_list(a->coll, want.coll, "spcacoll");
    same_list(a->aux, want.aux, "spcaaux");
    same_list(a->calc, want.calc, "spcacalc");
    same_list(a->mntr, want.mntr, "spcamntr");
    EXPECT_EQ(cfg_free_appdef(a), 0);
  }
  EXPECT_EQ(cfg_close(0, &h, t.get()), 0);
}

TEST_F(Cfg, SpcplanRoundTrip) {
  ASSERT_TRUE(p.ok());
  PlanCfg pl;
  pl.hdr = sample<SPCCT_PLANDEF>(1);
  set(pl.hdr.name, "PLAN1");
  pl.items = {sample<SPCCT_PLANITEM>(2), sample<SPCCT_PLANITEM>(3)};
  pl.calcs = {sample<SPCCT_PLANCALC>(4)};
  pl.rules = {sample<SPCCT_PLANRULE>(5), sample<SPCCT_PLANRULE>(6)};
  p.write_spc(spcplan({pl}), "spcplan");

  ASSERT_EQ(open("spcplan"), 1);
  PLAN_REC* r = nullptr;
  ASSERT_EQ(cfg_new_plan(&r), 0);
  // Table 200 holds both the plan header and its items, so the items are read straight after this
  // call; 202 and 203 are selected by the plan's name first.
  ASSERT_EQ(cfg_read_named_hdr(0, &h, 200, "PLAN1", &r->hdr, sizeof r->hdr), 0);
  same(r->hdr, pl.hdr, "spcpdefs header");
  EXPECT_EQ(cfg_read_recs(0, &h, 200, &r->items), 0);
  EXPECT_EQ(cfg_get_hdr(0, &h, 202, "PLAN1"), 0);
  EXPECT_EQ(cfg_read_recs(0, &h, 202, &r->calcs), 0);
  EXPECT_EQ(cfg_get_hdr(0, &h, 203, "PLAN1"), 0);
  EXPECT_EQ(cfg_read_recs(0, &h, 203, &r->rules), 0);
  same_list(r->items, pl.items, "spcpdefs");
  same_list(r->calcs, pl.calcs, "spcpcalc");
  same_list(r->rules, pl.rules, "spcpmntr");
  EXPECT_EQ(cfg_free_plan(r), 0);
}

TEST_F(Cfg, SpcgraphAndSpcginfoRoundTrip) {
  ASSERT_TRUE(p.ok());
  ChartCfg c;
  c.hdr = sample<SPCCT_CHARTDEF>(1);
  set(c.hdr.chart, "CHART1");
  set(c.hdr.display, "DISP1");
  c.cctl = {sample<SPCCT_CHARTCTL>(2), sample<SPCCT_CHARTCTL>(3)};
  c.curs = {sample<SPCCT_CURSCTL>(4)};
  c.data = {sample<SPCCT_DATACTL>(5), sample<SPCCT_DATACTL>(6)};
  c.caux = {sample<SPCCT_CAUXCTL>(7)};
  c.bar = {sample<SPCCT_BARCTL>(8)};
  c.cinfo = {sample<SPCCT_CINFOCTL>(9), sample<SPCCT_CINFOCTL>(10)};
  c.ccalc = {sample<SPCCT_CCALCCTL>(11)};
  c.style = {sample<SPCCT_STYLE>(12), sample<SPCCT_STYLE>(13)};
  ChartCfg other = c;  // the same chart on another display comes second
  set(other.hdr.display, "DISP2");
  p.write_spc(spcgraph({other, c}), "spcgraph", "D1");
  SPCCT_GINFO g = sample<SPCCT_GINFO>(14);
  set(g.chart, "CHART1");
  set(g.display, "DISP1");
  p.write_spc(spcginfo({g}), "spcginfo", "D1");

  ASSERT_EQ(open("spcgraph"), 2);
  CHART_DEF* d = nullptr;
  ASSERT_EQ(cfg_new_chartdef(&d), 0);
  // The lower-case display must find DISP1, so displays match regardless of case. Since DISP2 was
  // written first, a search by chart alone would stop at the wrong header and the comparison below
  // would fail.
  ASSERT_EQ(cfg_find_chart_hdr(0, &h, 600, "CHART1", "disp1"), 0);
  ASSERT_EQ(cfg_read_hdr(0, &h, &d->hdr, sizeof d->hdr), 0);
  same(d->hdr, c.hdr, "spccdefs header");
  EXPECT_EQ(cfg_read_recs(0, &h, 600, &d->cctl), 0);
  // Pairs a table id with the address of the matching list head. The heads have different record
  // types, so the address travels as an untyped pointer, the form in which the record reader
  // accepts it.
  struct Sec {
    int id;
    void* head;
  };
  for (Sec s : {Sec{602, &d->curs}, Sec{603, &d->data}, Sec{604, &d->caux}, Sec{605, &d->bar}, Sec{606, &d->cinfo},
                Sec{607, &d->ccalc}, Sec{608, &d->style}}) {
    SCOPED_TRACE(s.id);
    ASSERT_EQ(cfg_find_chart_hdr(0, &h, s.id, "CHART1", "DISP1"), 0);
    SPCCT_CHARTHDR sh;
    ASSERT_EQ(cfg_read_hdr(0, &h, &sh, sizeof sh), 0);
    // Both charts were given identical records, so comparing the lists could not reveal a section
    // taken from DISP2. The display in the section's own header is what proves the right table was
    // selected.
    EXPECT_EQ(get(sh.display), "DISP1");
    EXPECT_EQ(cfg_read_recs(0, &h, s.id, s.head), 0);
  }
  same_list(d->cctl, c.cctl, "spccdefs");
  same_list(d->curs, c.curs, "spcccurs");
  same_list(d->data, c.data, "spccdata");
  same_list(d->caux, c.caux, "spccaux");
  // The bar and calculation sections are held as single records rather than lists, hence the null
  // check and direct comparison in place of a list walk.
  ASSERT_NE(d->bar, nullptr);
  same(*d->bar, c.bar[0], "spccbar");
  same_list(d->cinfo, c.cinfo, "spccinfo");
  ASSERT_NE(d->ccalc, nullptr);
  same(*d->ccalc, c.ccalc[0], "spcccalc");
  same_list(d->style, c.style, "spccstyl");
  EXPECT_EQ(cfg_close(0, &h, t.get()), 0);

  ASSERT_EQ(open("spcginfo"), 1);
  // The chart info record is stored as a table header, not as rows, so it is read with the header
  // call into memory provided here.
  d->ginfo = static_cast<SPCCT_GINFO*>(spc_zalloc(sizeof(SPCCT_GINFO)));
  ASSERT_EQ(cfg_find_ginfo_hdr(0, &h, 650, "CHART1", "Disp1"), 0);
  ASSERT_EQ(cfg_read_hdr(0, &h, d->ginfo, sizeof(SPCCT_GINFO)), 0);
  same(*d->ginfo, g, "chart");
  // The chart exists in this file, but with another display: both names have to match.
  EXPECT_EQ(cfg_find_ginfo_hdr(0, &h, 650, "CHART1", "DISP2"), -1);
  EXPECT_EQ(cfg_free_chartdef(d), 0);
}

TEST_F(Cfg, SpcudauxSpcudccSpcudrrRoundTrip) {
  ASSERT_TRUE(p.ok());
  std::vector<SPCCT_AUXDEF> aux = {sample<SPCCT_AUXDEF>(1), sample<SPCCT_AUXDEF>(2)};
  std::vector<SPCCT_AUXSYNC> sync = {sample<SPCCT_AUXSYNC>(3)};
  p.write_spc(spcudaux(aux, sync), "spcudaux");
  // The file holds three tables, yet the count is 2: the synchronisation table is not counted as a
  // definition, although it can be selected at position 2.
  ASSERT_EQ(open("spcudaux"), 2);
  char* buf = cfg_new_auxhdr();
  ASSERT_NE(buf, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(cfg_select_hdr(0, &h, i), 0);
    ASSERT_EQ(cfg_read_hdr(0, &h, buf, CFG_AUXHDR_SIZE), 0);
    same(*reinterpret_cast<SPCCT_AUXDEF*>(buf), aux[i], "spcudaux");
  }
  // The synchronisation triggers follow the definitions; their header fails the definition size.
  ASSERT_EQ(cfg_select_hdr(0, &h, 2), 0);
  EXPECT_EQ(cfg_read_hdr(0, &h, buf, CFG_AUXHDR_SIZE), -5);
  SPCCT_AUXSYNC s;
  // The refused read leaves the table selected, so the same header can be read again with its own
  // size.
  EXPECT_EQ(cfg_read_hdr(0, &h, &s, sizeof s), 0);
  same(s, sync[0], "spcudauxc");
  cfg_free_auxhdr(buf);
  EXPECT_EQ(cfg_close(0, &h, t.get()), 0);

  std::vector<SPCCT_CAUSE> cc = {sample<SPCCT_CAUSE>(4), sample<SPCCT_CAUSE>(5)};
  set(cc[1].code, "Burr");
  set(cc[1].cls, "Tooling");
  p.write_spc(spcudcc(cc), "spcudcc");
  ASSERT_EQ(open("spcudcc"), 2);
  // Code and class are both needed, and both match regardless of case: BURR finds Burr and tooling
  // finds Tooling.
  ASSERT_EQ(cfg_find_cause_hdr(0, &h, 400, "BURR", "tooling"), 0);
  SPCCT_CAUSE c;
  ASSERT_EQ(cfg_read_hdr(0, &h, &c, sizeof c), 0);
  same(c, cc[1], "spcudcc");
  EXPECT_EQ(cfg_find_cause_hdr(0, &h, 400, "BUR", "tooling"), -1);  // causes match in full
  EXPECT_EQ(cfg_close(0, &h, t.get()), 0);

  std::vector<SPCCT_RULEDEF> rr = {sample<SPCCT_RULEDEF>(6), sample<SPCCT_RULEDEF>(7)};
  set(rr[1].name, "MYRULE");
  p.write_spc(spcudrr(rr), "spcudrr");
  ASSERT_EQ(open("spcudrr"), 2);
  RULE_DEF* list = nullptr;
  for (int i = 0; i < 2; i++) {
    RULE_DEF* r = nullptr;
    // The new definition is handed back through the second argument and also joined to the list,
    // which is how the loop at the end can release them one by one.
    ASSERT_EQ(cfg_new_ruledef(&list, &r), 0);
    ASSERT_EQ(cfg_select_hdr(0, &h, i), 0);
    ASSERT_EQ(cfg_read_hdr(0, &h, &r->hdr, sizeof r->hdr), 0);
    same(r->hdr, rr[i], "spcudrr");
  }
  ASSERT_EQ(cfg_find_hdr(0, &h, 500, "MYRULE"), 0);
  // Index names take up to 10 characters and may fill the field without a terminator, so the
  // length is bounded before the string is built.
  EXPECT_EQ(std::string(cfg_entry_name(0, &h), strnlen(cfg_entry_name(0, &h), 10)), "MYRULE");
  while (list) cfg_free_ruledef(&list, list);
}

TEST_F(Cfg, SpcfactAndSpcdbmgrRoundTrip) {
  ASSERT_TRUE(p.ok());
  FactCfg f{"A2", {sample<SPCCT_FACTSIZE>(1), sample<SPCCT_FACTSIZE>(2)}};
  FactCfg g{"MYFACTOR", {sample<SPCCT_FACTSIZE>(3)}};
  p.write_spc(spcfact({f, g}), "spcfact");
  ASSERT_EQ(open("spcfact"), 2);
  FACT_REC* list = nullptr;
  FACT_REC* fr = nullptr;
  ASSERT_EQ(cfg_new_factor(&list, &fr), 0);
  // MYFACTOR is the second table, so its single size record also shows that the search moved past
  // A2 and its two.
  ASSERT_EQ(cfg_find_hdr(0, &h, 700, "MYFACTOR"), 0);
  SPCCT_FACTHDR fh;
  ASSERT_EQ(cfg_read_hdr(0, &h, &fh, sizeof fh), 0);
  EXPECT_EQ(get(fh.name), "MYFACTOR");
  EXPECT_EQ(cfg_read_recs(0, &h, 700, &fr->sizes), 0);
  same_list(fr->sizes, g.sizes, "spcfact");
  EXPECT_EQ(cfg_find_hdr(0, &h, 700, "MYFACT"), -1);  // index names are matched exactly
  EXPECT_EQ(cfg_free_factor(&list, fr), 0);
  // Releasing the last factor must reset the list head, otherwise it would point at freed memory.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(cfg_close(0, &h, t.get()), 0);

  SPCCT_DBMGR m = sample<SPCCT_DBMGR>(4);
  set(m.src_session, "EXTDB");
  p.write_spc(spcdbmgr({m}), "spcdbmgr", "D1");
  ASSERT_EQ(open("spcdbmgr"), 1);
  // This table is indexed by the source session, the field set above, and is found by that name.
  ASSERT_EQ(cfg_find_hdr(0, &h, 800, "EXTDB"), 0);
  SPCCT_DBMGR got;
  ASSERT_EQ(cfg_read_hdr(0, &h, &got, sizeof got), 0);
  same(got, m, "spcdbmgr");
}

// ---- edge cases ----

TEST_F(Cfg, OpeningFilesReportsByName) {
  ASSERT_TRUE(p.ok());
  // A missing spcfact gives the same code as other missing files but leaves no message in the
  // trace; spcudrr, tried next, is reported.
  EXPECT_EQ(open("spcfact"), -2);
  EXPECT_FALSE(has(trace(), "spcfact open failed"));
  EXPECT_EQ(open("spcudrr"), -2);
  EXPECT_TRUE(has(trace(), "CT File spcudrr open failed")) << trace();
  // The first argument chooses the configuration source. Only 0 is accepted in these calls; 1 is
  // refused with -1 and a message, both when opening and when selecting.
  EXPECT_EQ(cfg_open(1, &h, "spcplan", t.get()), -1);
  EXPECT_TRUE(has(trace(), "Not supported: Cfg Source"));
  EXPECT_EQ(cfg_open(0, &h, "spcplan", nullptr), -1);
  EXPECT_EQ(cfg_select_hdr(1, &h, 0), -1);
  EXPECT_TRUE(has(trace(), "Not supported: Database Config"));
  EXPECT_EQ(cfg_close(0, nullptr, t.get()), -1);
  EXPECT_TRUE(has(trace(), "Null argument: CT Buffer"));
}

TEST_F(Cfg, DirectoriesOfKvappAndDomainFiles) {
  ASSERT_TRUE(p.ok());
  PlanCfg pl;
  set(pl.hdr.name, "P");
  AppCfg a;
  set(a.hdr.name, "A");
  struct Case {
    const char* file;
    std::string rel;  // where the file lies
    std::string wrong;  // where it must not be looked for
    int result;
  };
  // The first two names have a fixed place, the Kvapp for spcplan and the domain for spcapp. A
  // name that is not one of the nine is looked for in the domain, opens with a count of 0 and is
  // reported as invalid.
  const std::vector<Case> cases = {
      {"spcplan", "ct/spcplan.ct", "d1/ct/spcplan.ct", 1},
      {"spcapp", "d1/ct/spcapp.ct", "ct/spcapp.ct", 1},
      {"other", "d1/ct/other.ct", "ct/other.ct", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ctgen::CtFile f = std::string(c.file) == "spcapp" ? spcapp({a}) : spcplan({pl});
    std::filesystem::remove(p.dir() + "/" + c.rel);  // the plant's own spcapp
    // The file is first written where it must not be found, so the -2 proves that place is not
    // searched; only then is it put in the right directory. The misplaced copy stays there during
    // the second open.
    p.write_ct(f, c.wrong);
    EXPECT_EQ(open(c.file), -2);
    p.write_ct(f, c.rel);
    EXPECT_EQ(open(c.file), c.result);
    EXPECT_EQ(cfg_close(0, &h, t.get()), 0);
  }
  EXPECT_TRUE(has(trace(), "other is an invalid CT Filename"));
}

TEST_F(Cfg, RecordCountsAndTableNames) {
  ASSERT_TRUE(p.ok());
  AppCfg a5, a0;
  set(a5.hdr.name, "FIVE");
  set(a0.hdr.name, "NONE");
  a5.samp.assign(5, sample<SPCCT_ACCSAMP>(1));
  p.write_spc(spcapp({a5, a0}), "spcapp", "D1");
  ASSERT_EQ(open("spcapp"), 2);
  ASSERT_EQ(cfg_find_hdr(0, &h, 100, "FIVE"), 0);
  EXPECT_EQ(cfg_get_nrecs(0, &h), 5);
  // Checked before the table without records is selected, because the message remains in the trace
  // once written.
  EXPECT_FALSE(has(trace(), "has no records"));
  ASSERT_EQ(cfg_find_hdr(0, &h, 100, "NONE"), 0);
  EXPECT_EQ(cfg_get_nrecs(0, &h), 0);
  EXPECT_TRUE(has(trace(), "The configuration table has no records"));
  EXPECT_STREQ(spc_ct_table_name(101), "Unknown");
  EXPECT_STREQ(spc_ct_table_name(301), "spcudauxc");
  EXPECT_STREQ(spc_ct_table_name(650), "chart");
}

TEST_F(Cfg, ReadingTablesByKind) {
  ASSERT_TRUE(p.ok());
  ctgen::CtFile f(0x300);
  // Headers of the right size but all zero are enough here, since these tables are selected by
  // position and only their records are read.
  auto blk = [](size_t n) { return std::vector<uint8_t>(n, 0); };
  // The order of these calls fixes the positions used below: SHORT is 0, DBM 1, DBM0 2, BAR 3,
  // CALC 4, ACC 5 and chart 6.
  f.table(102, "SHORT").raw_header(blk(20)).fields("b:bytes[58]").row({}).row({});
  f.table(800, "DBM").raw_header(blk(98)).fields("b:bytes[4]").row({});
  f.table(800, "DBM0").raw_header(blk(98));
  f.table(605, "BAR").raw_header(blk(36)).fields("b:bytes[172]").row({});
  f.table(607, "CALC").raw_header(blk(36)).fields("b:bytes[68]").row({});
  f.table(100, "ACC").raw_header(blk(168)).fields("b:bytes[32]").row({});
  f.table(650, "chart").raw_header(blk(68)).fields("b:bytes[68]").row({});
  p.write_ct(f, "d1/ct/other.ct");
  // The name is not one of the nine, so the count is 0, but the file is open and its tables can
  // still be selected by position.
  ASSERT_EQ(open("other"), 0);

  ASSERT_EQ(cfg_select_hdr(0, &h, 0), 0);
  SPCCT_COLL_NODE* coll = nullptr;
  // The rows are 58 bytes and the record 56, so the read is refused before a node is made and the
  // head stays null.
  EXPECT_EQ(cfg_read_recs(0, &h, 102, &coll), -7);
  EXPECT_EQ(coll, nullptr);
  EXPECT_TRUE(has(trace(), "CT Record Size (58) != Buf Size (56) ")) << trace();
  EXPECT_TRUE(has(trace(), "Table spcacoll: records of 58 bytes"));

  std::string before = trace();
  ASSERT_EQ(cfg_select_hdr(0, &h, 1), 0);
  void* any = nullptr;
  // Table 800 has no record type to read rows into: a table with a row gives -10, while the empty
  // one after it gives 0.
  EXPECT_EQ(cfg_read_recs(0, &h, 800, &any), -10);
  ASSERT_EQ(cfg_select_hdr(0, &h, 2), 0);
  EXPECT_EQ(cfg_read_recs(0, &h, 800, &any), 0);
  EXPECT_EQ(trace(), before);  // neither is reported

  // A table that holds one record, by position and id, with the message expected when it is read
  // into a pointer that is already set; null means that no message is looked for.
  struct Single {
    int pos, id;
    const char* trace;
  };
  SPCCT_BARCTL* bar = nullptr;
  SPCCT_CCALCCTL* ccalc = nullptr;
  SPCCT_ACCSAMP* samp = nullptr;
  SPCCT_GINFO* ginfo = nullptr;
  void* heads[] = {&bar, &ccalc, &samp, &ginfo};
  const Single singles[] = {{3, 605, "Destructing Unexpected Bar Chart Cntl"},
                            {4, 607, "Destructing Unexpected Chart Calc Cntl"},
                            {5, 100, "Destructing Unexpected Acc Samp"},
                            {6, 650, nullptr}};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(singles[i].id);
    ASSERT_EQ(cfg_select_hdr(0, &h, singles[i].pos), 0);
    // The first read finds a null pointer and must fill it silently. The second finds the record
    // already there: for the first three kinds it reports that it discards the old one, while the
    // chart info record keeps its address.
    EXPECT_EQ(cfg_read_recs(0, &h, singles[i].id, heads[i]), 0);
    void* first = *static_cast<void**>(heads[i]);
    ASSERT_NE(first, nullptr);
    if (singles[i].trace) {
      EXPECT_FALSE(has(trace(), singles[i].trace));
    }
    EXPECT_EQ(cfg_read_recs(0, &h, singles[i].id, heads[i]), 0);
    if (singles[i].trace) {
      EXPECT_TRUE(has(trace(), singles[i].trace));
    } else {
      EXPECT_EQ(*static_cast<void**>(heads[i]), first);  // the chart info record is read again in place
    }
  }
  // These records hang on no application or chart structure, so the test releases them itself.
  std::free(bar);
  std::free(ccalc);
  std::free(samp);
  std::free(ginfo);
}

TEST_F(Cfg, NameSearches) {
  ASSERT_TRUE(p.ok());
  std::vector<PlanCfg> plans(5);
  const char* names[] = {"PLANT_A_LONG1", "PLANT_A_LONG", "PLAN1", "PLAN10", "ABCDEFGHIJKLMNOPQRST"};
  for (int i = 0; i < 5; i++) {
    set(plans[i].hdr.name, names[i]);
    // The position is stored in the header, so the cases can tell which of several similar names
    // was found.
    plans[i].hdr.criteria = i;
  }
  p.write_spc(spcplan(plans), "spcplan");
  ASSERT_EQ(open("spcplan"), 5);
  struct Case {
    const char* want;
    int found;  // criteria of the plan found, -1 none
  };
  const std::vector<Case> cases = {
      {"PLANT_A_LONG", 1},   // the 10-character index name PLANT_A_LO matches; the exact header first
      {"PLANT_A_LONG1", 0},
      {"PLANT_A_LON", 0},    // no exact header: the first that begins with it
      {"PLAN1", 2},
      {"PLAN10", 3},
      {"PLAN", -1},          // no index name is a beginning of it
      {"plan1", -1},         // with case
      {"ABCDEFGHIJKLMNOPQRST", 4},  // a name that fills its field unterminated
      {"ABCDEFGHIJKLMNOP", 4},      // cut by a 16-character tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SPCCT_PLANDEF d;
    // An index name only has to be a beginning of the wanted name, so PLAN10 has two candidates,
    // PLAN1 and PLAN10; the full name in the header decides for the second.
    int r = cfg_read_named_hdr(0, &h, 200, c.want, &d, sizeof d);
    if (c.found < 0) {
      EXPECT_EQ(r, -1);
      continue;
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(d.criteria, c.found);
  }
  EXPECT_TRUE(has(trace(), "Configuration not found: PLAN"));
  SPCCT_PLANDEF d;
  ASSERT_EQ(cfg_read_named_hdr(0, &h, 200, "ABCDEFGHIJKLMNOPQRST", &d, sizeof d), 0);
  char name[17];
  // Sixteen characters and the terminator fill the 17 bytes, so the 20-character name is cut after
  // P.
  EXPECT_STREQ(spc_ct_text(name, sizeof name, d.name, sizeof d.name), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(cfg_get_hdr(0, &h, 202, "NOSUCH"), -1);
  EXPECT_TRUE(has(trace(), "202 Header NOT Found for NOSUCH"));
}

TEST(CfgText, CopiesStayInsideTheirFields) {
  char f[5] = {'A', 'B', 'C', 'D', 'E'};  // no terminator
  char out[17];
  // The smaller of the two sizes, less one for the terminator, limits the copy: 17 and 5 give four
  // characters, 3 and 5 give two. A zero inside the field ends it sooner, as with X below.
  EXPECT_STREQ(spc_ct_text(out, sizeof out, f, sizeof f), "ABCD");
  EXPECT_STREQ(spc_ct_text(out, 3, f, sizeof f), "AB");
  char g[5] = {'X', 0, 'Y', 0, 0};
  EXPECT_STREQ(spc_ct_text(out, sizeof out, g, sizeof g), "X");
  EXPECT_EQ(spc_ct_file_id("spcapp"), 100);
  EXPECT_EQ(spc_ct_file_id("spcdbmgr"), 800);
  // File names are matched with case; an unknown name gives -1 rather than an id.
  EXPECT_EQ(spc_ct_file_id("SPCAPP"), -1);
}

// The text-form examples of spc/README.md (spc/tests/cfg) compile and read as the task reads them.
TEST_F(Cfg, TextFormExamplesRead) {
  ASSERT_TRUE(p.ok());
  // One example file: whether it belongs to the domain, the table id to look in, the index name
  // expected of its first table, and the size of that table's header.
  struct Case {
    const char* file;
    bool domain;
    int id;
    const char* name;
    int hdr_size;
  };
  const std::vector<Case> cases = {
      {"spcapp", true, 100, "LINE1", 168},   {"spcplan", false, 200, "PLAN1", 40},
      {"spcgraph", true, 600, "XBAR1", 240}, {"spcginfo", true, 650, "XBAR1", 68},
      {"spcudaux", false, 300, "OPERATOR", 40}, {"spcudcc", false, 400, "BURR", 80},
      {"spcudrr", false, 500, "RUN7", 64},   {"spcfact", false, 700, "A2", 20},
      {"spcdbmgr", true, 800, "EXTDB", 98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string src = std::string(KV_SOURCE_DIR) + "/spc/tests/cfg/" + c.file + ".txt";
    p.write_spc(ctgen::parse_file(src), c.file, c.domain ? "D1" : "");
    // Each example defines exactly one entry, so position 0 of its table id is the one to check.
    ASSERT_EQ(open(c.file), 1);
    ASSERT_EQ(cfg_find_nth_hdr(0, &h, c.id, 0), 0);
    EXPECT_EQ(std::string(h.tbl.name, strnlen(h.tbl.name, 10)), c.name);
    std::vector<char> buf(size_t(c.hdr_size));
    // The header's contents are not compared; the read succeeding with this size shows that the
    // text form declares a header of the size the task expects.
    EXPECT_EQ(cfg_read_hdr(0, &h, buf.data(), c.hdr_size), 0);
    EXPECT_EQ(cfg_close(0, &h, t.get()), 0);
  }
}

}  // namespace cfg_test
