// Cause codes on a real Rowvault (SQLite and PostgreSQL): codes and classes resolved against
// spcudcc and the external cause table CAUSE_CODE, their names in CODE_MST and CLASS_MST cached
// per SPC object, and the cause history of a chart's subgroups from MEAS_NOTE and INSP_NOTE.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"
#include "spccause.h"
#include "spckit_cfg.h"
#include "spctask.h"

namespace cause_db_test {

namespace {

using namespace calcplant;

using CauseDb = CalcDb;

// The assignable flag travels in `number`, and the parameters run code first, class second, the
// reverse of write_exca. Both texts are cut to the size of their fields, and whatever is not set
// here stays zero.
SPCCT_CAUSE cause_cfg(int16_t assignable, const char* code, const char* cls) {
  SPCCT_CAUSE c{};
  c.number = assignable;
  std::snprintf(c.code, sizeof c.code, "%s", code);
  std::snprintf(c.cls, sizeof c.cls, "%s", cls);
  return c;
}

// A task context of the child that finds the Kvapp's CT files.
struct ChildTask {
  TASK_REC* t = static_cast<TASK_REC*>(spc_zalloc(sizeof(TASK_REC)));
  explicit ChildTask(const std::string& app) {
    std::snprintf(t->info.app_dir, sizeof t->info.app_dir, "%s", app.c_str());
    std::snprintf(t->domain, sizeof t->domain, "D1");
  }
  // The cause list hangs from a field of the context, so it has to be freed before the context
  // itself.
  ~ChildTask() {
    cause_free_cfgs(&t->causes);
    std::free(t);
  }
};

int count(const CAUSE_CFG* c) {
  int n = 0;
  for (; c; c = c->next) n++;
  return n;
}
int count(const CAUSE_MAP* m) {
  int n = 0;
  for (; m; m = m->next) n++;
  return n;
}

// Writes one row of CAUSE_CODE with its columns in the order class, code, description, assignable.
void write_exca(DBS_SESSION* s, GTBL* g, const char* cls, const char* code, int assignable) {
  struct Row {
    const char *cls, *code;
    int assignable;
  } row{cls, code, assignable};
  // The row filler captures nothing, so the values reach it only through the record pointer, which
  // must stay valid during the write.
  btbl_write(s, g->common->hist[HT_CAUSE_CODE], 1, &row, [](HS_DA* da, int r, void* rec) {
    const Row* k = static_cast<const Row*>(rec);
    dbs_put_text(da, 0, r, k->cls);
    dbs_put_text(da, 1, r, k->code);
    dbs_put_text(da, 2, r, "from the external database");
    dbs_put_double(da, 3, r, k->assignable);
    return 0;
  });
}

TEST_P(CauseDb, CodesResolvedFromTheConfigurationAndTheExternalTable) {
  std::string app = plant_->env()["KVAPP"];
  std::string file = app + "/ct/spcudcc.ct";
  // Two entries, one assignable and one not, so that the flag read back can be told from a
  // constant. The first lookup loads both, hence the expected count of 2.
  spckit::spcudcc({cause_cfg(1, "TOOL", "MACHINE"), cause_cfg(0, "COLD", "AMBIENT")}).write(file);
  Result r = run("SPCC1", 1, [&](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    ChildTask task(app);
    // The object reaches the configured causes through its task, so this must be set before the
    // first resolve.
    x.o->task = task.t;
    write_exca(s, x.o->gtbl, "MATERIAL", "M01", 1);
    write_exca(s, x.o->gtbl, "MATERIAL", "M02", 0);
    auto resolve = [&](const char* cls, const char* code) {
      // -9 is a marker: a lookup that fails must leave the output alone, so "-1/-9" shows both the
      // error and the untouched value.
      int32_t a = -9;
      // The return code tells the source: 0 for a match in spcudcc, 1 for one in CAUSE_CODE, -1
      // for neither. "1/0" is therefore an external cause that is not assignable.
      int rc = cause_resolve(x.o, cls, code, &a);
      return std::to_string(rc) + "/" + std::to_string(a);
    };
    rep.set("ct", resolve("machine", "tool"));       // spcudcc, whatever the case
    rep.set("ct_cold", resolve("AMBIENT", "cold"));
    rep.set("cfgs", count(task.t->causes));
    // The entry keeps the spelling of the file, although the lookup asked in lower case, and the
    // first entry written heads the list.
    rep.set("cfg_text", std::string(task.t->causes->code) + "/" + task.t->causes->cls);
    std::filesystem::remove(file);
    rep.set("cached", resolve("Machine", "Tool"));   // from the task's list: the file is gone
    rep.set("exca", resolve("MATERIAL", "M01"));
    rep.set("exca_again", resolve("MATERIAL", "M01"));
    rep.set("exca_m02", resolve("MATERIAL", "M02"));
    rep.set("cfgs_after", count(task.t->causes));   // nothing of CAUSE_CODE is kept
    rep.set("nowhere", resolve("MATERIAL", "M03"));
    // A code of 24 characters ends like an unknown one: -1, with the marker still in place.
    rep.set("long", resolve("MACHINE", "TOOLTOOLTOOLTOOLTOOLTOOL"));
    int32_t a = 0;
    rep.set("noobj", cause_resolve(nullptr, "A", "B", &a));
    CAUSE_CFG* out = nullptr;
    // The search goes to the file and not to the task's list: TOOL/MACHINE is still cached there,
    // yet with the file removed the result is -100.
    rep.set("search_nofile", cause_search_ct(x.o, "TOOL", "MACHINE", &out));
    // The task context is declared after the object and so destroyed before it; without this reset
    // the object would hold a dangling pointer during its own destruction.
    x.o->task = nullptr;
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["ct"], "0/1");
  EXPECT_EQ(r["ct_cold"], "0/0");
  EXPECT_EQ(r["cfgs"], "2");
  EXPECT_EQ(r["cfg_text"], "TOOL/MACHINE");
  EXPECT_EQ(r["cached"], "0/1");
  EXPECT_EQ(r["exca"], "1/1");
  EXPECT_EQ(r["exca_again"], "1/1");
  EXPECT_EQ(r["exca_m02"], "1/0");
  EXPECT_EQ(r["cfgs_after"], "2");
  EXPECT_EQ(r["nowhere"], "-1/-9");
  EXPECT_EQ(r["long"], "-1/-9");
  EXPECT_EQ(r["noobj"], "-1");
  EXPECT_EQ(r["search_nofile"], "-100");
}

// Names of ids cached per object: one client's part of the test below.
void names_of_ids(DBS_SESSION* s, Report& rep) {
  {
    Obj x(s, 1, 1);
    // The second object is built on the manager of the first, so it is declared after it and
    // destroyed before it.
    Obj y(s, 2, 1, x.mgr);
    if (!x.ok() || !y.ok()) {
      rep.set("open", msg());
      return;
    }
    CAUSE_MAP* code = cause_add(x.o, CAUSE_KIND_CODE, "TOOL");
    CAUSE_MAP* cls = cause_add(x.o, CAUSE_KIND_CLASS, "MACHINE");
    if (!code || !cls) {
      rep.set("add", msg());
      return;
    }
    // Adding a name again must return the existing entry, which keeps the count at 2: one code and
    // one class.
    CAUSE_MAP* again = cause_add(x.o, CAUSE_KIND_CODE, "TOOL");
    rep.set("same", again == code);
    rep.set("entries", count(x.o->causes));
    rep.set("found", cause_find(x.o, CAUSE_KIND_CODE, code->id) == code);
    // Another object fetches the name from the master table once, then from its map.
    CAUSE_MAP* other = cause_find(y.o, CAUSE_KIND_CODE, code->id);
    rep.set("other", other ? std::string(other->name) + "/" + std::to_string(other->kind) : "null");
    // Comparing pointers, not names, shows that the second lookup returned the cached entry
    // instead of building another.
    rep.set("other_cached", cause_find(y.o, CAUSE_KIND_CODE, code->id) == other);
    CAUSE_MAP* ocls = cause_find(y.o, CAUSE_KIND_CLASS, cls->id);
    rep.set("other_class", ocls ? ocls->name : "null");
    rep.set("id0", cause_find(x.o, CAUSE_KIND_CODE, 0) == nullptr);
    rep.set("missing", cause_find(x.o, CAUSE_KIND_CODE, 999) == nullptr);
    // One code and one class were looked up through this object; the two lookups that fail went
    // through the other one.
    rep.set("y_entries", count(y.o->causes));
    cause_free_maps(&x.o->causes);
    cause_free_maps(&y.o->causes);
  }
}

void expect_names(Result& r) {
  EXPECT_EQ(r["same"], "1");
  EXPECT_EQ(r["entries"], "2");
  EXPECT_EQ(r["found"], "1");
  EXPECT_EQ(r["other"], "TOOL/0");
  EXPECT_EQ(r["other_cached"], "1");
  EXPECT_EQ(r["other_class"], "MACHINE");
  EXPECT_EQ(r["id0"], "1");
  EXPECT_EQ(r["missing"], "1");
  EXPECT_EQ(r["y_entries"], "2");
}

TEST_P(CauseDb, NamesCachedPerObjectAndTheCauseHistoryOfTheSubgroupsShown) {
  Backend backend = GetParam();
  Result r = run("SPCC3", 1, [&](DBS_SESSION* s, Report& rep) {
    names_of_ids(s, rep);
    Obj x(s, 3, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    CAUSE_MAP* code = cause_add(x.o, CAUSE_KIND_CODE, "TOOL");
    CAUSE_MAP* cls = cause_add(x.o, CAUSE_KIND_CLASS, "MACHINE");
    if (!code || !cls) {
      rep.set("add", msg());
      return;
    }
    // The ids are copied out because the entries holding them are freed on the next line.
    const int16_t code_id = code->id, class_id = cls->id;
    cause_free_maps(&x.o->causes);  // the history load fetches the names again
    CALC_REC* c = nullptr;
    calc_create(&x.o->calcs, &c, x.o);
    c->type = CALC_XBARR;
    // Notes are matched on this number, so those written below for 5 belong to this calculation
    // and the one for 6 does not.
    c->inst_id = 5;
    // Subgroups [1 5], [6 10], [11 15], [16 20] (newest first), one empty at the head.
    for (int32_t first = 1; first <= 16; first += 5) {
      SUBG_CALC* sc = nullptr;
      subg_new_calc(&c->subgs, &sc, LIST_HEAD, c);
      sc->first_tran = first;
      // A note belongs to the subgroup whose last transaction it names: 10 fits [6 10], while 12
      // lies inside [11 15] but matches nothing.
      sc->last_tran = first + 4;
      sc->qty = 5;
    }
    SUBG_CALC* empty = nullptr;
    subg_new_calc(&c->subgs, &empty, LIST_HEAD, c);
    BTBL* notes = x.o->gtbl->common->hist[HT_MEAS_NOTE];
    auto note = [&](int32_t inst, int32_t tran, int16_t code_id, int16_t class_id, int16_t assignable,
                    const char* text) {
      ANTR_REC a{};
      a.inst = inst;
      a.tran = tran;
      a.code_id = code_id;
      a.class_id = class_id;
      a.assignable = assignable;
      std::snprintf(a.note, sizeof a.note, "%s", text);
      return btbl_write(s, notes, 1, &a, antr_rec2da);
    };
    note(5, 10, code_id, class_id, 1, "worn");
    note(5, 15, code_id, 0, 0, "no class");   // class id 0: not resolved, nothing reported
    note(5, 5, code_id, class_id, 0, "first note");
    note(5, 5, code_id, class_id, 1, "second note");  // two notes for one subgroup
    // An id without a name still yields a cause record, with no code entry; only the message
    // reports it and the return code stays 0.
    note(5, 20, 77, class_id, 1, "unknown code");
    note(5, 12, code_id, class_id, 1, "no subgroup ends here");
    note(6, 10, code_id, class_id, 0, "another calculation");
    // Cleared so that the message read after the load can only come from the load.
    spc_msg_set("");
    // A limit of 0 covers the whole list.
    rep.set("rc", cause_fetch_hist(x.o, c->subgs, 0));
    rep.set("last_msg", msg());
    std::string got;
    for (SUBG_CALC* sc = c->subgs; sc; sc = sc->next) {
      // Each subgroup prints as last transaction, code match, class match, assignable, note and
      // code name; a "+" would betray a second record, which the two notes on transaction 5 must
      // not produce.
      CAUSE_REC* k = sc->causes;
      got += std::to_string(sc->last_tran) + ":";
      if (k)
        got += std::to_string(k->code_id == code_id) + "/" + std::to_string(k->class_id == class_id) + "/" +
               std::to_string(k->assignable) + "/" + k->note + "/" + (k->code ? k->code->name : "-") +
               (k->next ? "+" : "");
      got += " ";
    }
    rep.set("causes", got);
    // Only the two newest filled subgroups: [16 20] and [11 15].
    for (SUBG_CALC* sc = c->subgs; sc; sc = sc->next) cause_free_all(&sc->causes);
    // The limit counts the empty subgroup at the head too, so 3 reaches only two filled ones and
    // gives "01100".
    rep.set("rc2", cause_fetch_hist(x.o, c->subgs, 3));
    got.clear();
    for (SUBG_CALC* sc = c->subgs; sc; sc = sc->next) got += std::to_string(sc->causes != nullptr);
    rep.set("filled2", got);
    // Nothing to look at: no filled subgroup.
    rep.set("none", cause_fetch_hist(x.o, empty, 1));
    // Characteristic data reads INSP_NOTE.
    c->type = CALC_P;
    // The causes from MEAS_NOTE are dropped first, so anything found afterwards was read from
    // INSP_NOTE.
    for (SUBG_CALC* sc = c->subgs; sc; sc = sc->next) cause_free_all(&sc->causes);
    ANTR_REC a{};
    a.inst = 5;
    a.tran = 10;
    a.code_id = code_id;
    a.class_id = class_id;
    std::snprintf(a.note, sizeof a.note, "inspection");
    btbl_write(s, x.o->gtbl->common->hist[HT_INSP_NOTE], 1, &a, antr_rec2da);
    rep.set("rc3", cause_fetch_hist(x.o, c->subgs, 0));
    got.clear();
    for (SUBG_CALC* sc = c->subgs; sc; sc = sc->next)
      got += sc->causes ? std::string(sc->causes->note) + " " : std::string("- ");
    rep.set("insp", got);
    rep.set("null", cause_fetch_hist(nullptr, c->subgs, 0));
    while (x.o->calcs) calc_free(&x.o->calcs, x.o->calcs);
    cause_free_maps(&x.o->causes);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["add"], "");
  expect_names(r);
  EXPECT_EQ(r["rc"], "0");
  EXPECT_EQ(r["last_msg"], "No name for cause code id 77");
  // The tail stops after the class match of subgroup 5, because its flag and note depend on which
  // of the two notes won.
  const std::string tail = "15:1/0/0/no class/- 10:1/1/1/worn/TOOL 5:1/1/";
  if (backend == SQLITE) {
    // The later of two rows of one subgroup wins.
    EXPECT_EQ(r["causes"], "0: 20:0/1/1/unknown code/- " + tail + "1/second note/TOOL ");
  } else {
    // The order of rows of equal keys is the server's: one of the two fills the one entry.
    EXPECT_TRUE(r["causes"] == "0: 20:0/1/1/unknown code/- " + tail + "1/second note/TOOL " ||
                r["causes"] == "0: 20:0/1/1/unknown code/- " + tail + "0/first note/TOOL ")
        << r["causes"];
  }
  EXPECT_EQ(r["rc2"], "0");
  EXPECT_EQ(r["filled2"], "01100");
  EXPECT_EQ(r["none"], "0");
  EXPECT_EQ(r["rc3"], "0");
  EXPECT_EQ(r["insp"], "- - - inspection - ");
  EXPECT_EQ(r["null"], "-1");
}

// Runs every test above once per backend. GoogleTest requires the generated names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, CauseDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace cause_db_test
