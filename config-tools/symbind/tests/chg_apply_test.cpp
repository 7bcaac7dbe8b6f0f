// Tests of the application of change lists to a Pelk communication table: what is written, the
// one message of a failure, and that a failure anywhere leaves the configuration as it was.
#include <cstring>
#include <sstream>

#include "chg_apply.h"
#include "cnf_access.h"
#include "kvcfg_text.h"
#include "sym_fixture.h"

namespace chg_apply_test {

using namespace symtest;

namespace {

// One link as a test writes it: a tag that may carry an array index, its station and its address.
// Type, description and dimension belong to the tag, so rows of one array repeat them. An empty
// `dim` means the tag gets no dimension.
struct Row {
  std::string tag, station, address, type = "ANALOG", desc = "d", dim = "";
};

// Names the header row whose table is changed; the tests swap in another name, T9 or t1, to reach
// a table that does not exist.
const char* kPath = "TABLE_NAME==\rT1\n";

// Each test loads a configuration with `make`, builds the lists before and after with `list`, runs
// `apply` on the open session, then compares dumps, recorded boxes and write counts. The lists
// belong to the test, which frees them itself.
struct ChgApply : ::testing::Test {
  Kvapp app;
  KVCFG_SESS sess = 0;
  KVCFG_AC ac = 0;

  void SetUp() override {
    use_recording_ui();
    // Drops whatever an earlier test left loaded, so that no test depends on the order in which
    // they run.
    chg_release_all();
  }
  void TearDown() override {
    // Disarms a write failure the test may have left set, so that it cannot hit the next test.
    cnf_fail_write_at(0);
    if (sess) cnf_close_ac(&sess, ac);
    chg_release_all();
  }
  // The configuration holds these rows in table T1 (and their tags); the session is opened.
  void make(const std::vector<Row>& rows, const std::string& extra_tags = "") {
    std::ostringstream t;
    t << kPelkSchema << "  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1\n";
    // Row i gets SEQ 10+i, so the second row of a list has SEQ=11; the test of updates relies on
    // these numbers.
    int seq = 10;
    for (const Row& r : rows)
      t << "    row QN__INFO SEQ=" << seq++ << " TAG=" << r.tag << " ADDRESS=" << r.address
        << " XPROSTA=ST1 STATION=" << r.station << "\n";
    t << "  row QN__HDR DOMAIN=SHARED SEQ=2 TABLE_NAME=T2\nend\n";
    // A tag is written once per name without its index: MOTOR[0] and MOTOR[1] give a single tag
    // MOTOR, with the type, description and dimension of the first row that names it.
    std::vector<std::string> seen;
    for (const Row& r : rows) {
      std::string base = r.tag.substr(0, r.tag.find('['));
      if (std::find(seen.begin(), seen.end(), base) != seen.end()) continue;
      seen.push_back(base);
      t << "tag " << base << " domain=SHARED" << (r.dim.empty() ? "" : " dimension=" + r.dim) << " type=" << r.type
        << " description=\"" << r.desc << "\"\n";
    }
    t << extra_tags;
    app.load(t.str());
    ASSERT_EQ(cnf_open_ac(app.path(), "qn__.ac", "QNDBASE", &sess, &ac), 0);
  }
  static CHANGE_ENTRY entry(const Row& r) {
    // The argument order differs from the order of the fields in Row: the station comes before the
    // tag, and the address comes last.
    return pelk_entry("T1", r.station.c_str(), r.tag.c_str(), r.type.c_str(), r.desc.c_str(), r.dim.c_str(),
                      r.address.c_str());
  }
  static CHANGE_BLOCK* list(const std::vector<Row>& rows) {
    std::vector<CHANGE_ENTRY> e;
    for (const Row& r : rows) e.push_back(entry(r));
    return list_of(e);
  }
  int apply(CHANGE_BLOCK* before, CHANGE_BLOCK* after, const char* path = kPath, int final = 0) {
    // Cleared for each application, so that a count of one box means one box from this call.
    rec().boxes.clear();
    return chg_apply(nullptr, before, after, sess, ac, path, "QN__HDR", "SHARED", final, nullptr);
  }
  // The configuration as this process reads it now (what cnftool dump writes).
  std::string state() {
    std::string out, err;
    EXPECT_EQ(kvcfg::text_dump(app.path(), "", out, err), 0) << err;
    return out;
  }
  static bool has(const std::string& dump, const std::string& text) { return dump.find(text) != std::string::npos; }
};

TEST_F(ChgApply, EqualListsWriteNothingButTheTableMustExist) {
  std::vector<Row> rows = {{"P1", "3", "M1.0"}, {"P2", "3", "M1.1"}};
  make(rows);
  std::string before = app.dump();
  CHANGE_BLOCK* b = list(rows);
  CHANGE_BLOCK* a = list(rows);
  // With 0 no write is made to fail. The tests that check `cnf_write_count` make this call right
  // before the application, and the count they expect is that of this application alone.
  cnf_fail_write_at(0);
  EXPECT_EQ(apply(b, a), 0);
  EXPECT_EQ(cnf_write_count(), 0);
  // Still -1: with no difference to apply, no progress range is set.
  EXPECT_EQ(rec().progress_range, -1);
  EXPECT_TRUE(rec().boxes.empty());
  EXPECT_EQ(app.dump(), before);

  // The lists are equal here too, so the error shows that the table is looked up even when there
  // is nothing to write.
  EXPECT_NE(apply(b, a, "TABLE_NAME==\rT9\n"), 0);
  ASSERT_EQ(rec().boxes.size(), 1u);
  EXPECT_EQ(rec().boxes[0], "Configuration update|Table T9 cannot be found in the configuration. Nothing has been "
                            "changed.|4096");
  EXPECT_NE(apply(b, a, "TABLE_NAME==\rt1\n"), 0);  // a table name differing in case is another table

  // With `final` set to 1 success is announced as well, even though nothing was written; with 0 a
  // successful application shows no box.
  EXPECT_EQ(apply(b, a, kPath, 1), 0);
  ASSERT_EQ(rec().boxes.size(), 1u);
  EXPECT_EQ(rec().boxes[0], "Configuration update|Table T1: the changes have been applied.|4096");
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, ThreeElementsOfAnArrayPutTheTagOnce) {
  make({});
  CHANGE_BLOCK* b = list({});
  CHANGE_BLOCK* a = list({{"MOTOR[0]", "3", "DB1.0", "ANALOG", "motors", "3"},
                          {"MOTOR[1]", "3", "DB1.2", "ANALOG", "motors", "3"},
                          {"MOTOR[2]", "3", "DB1.4", "ANALOG", "motors", "3"}});
  cnf_fail_write_at(0);
  ASSERT_EQ(apply(b, a), 0);
  EXPECT_EQ(cnf_write_count(), 4);  // one tag, three rows
  // Progress counts the entries of the change list, not the writes: 3 here against 4 writes.
  EXPECT_EQ(rec().progress_range, 3);
  EXPECT_EQ(rec().steps, 3);
  EXPECT_FALSE(rec().bar);
  // The name of the last tag put is what spares the second and third elements another write of
  // MOTOR. It must be empty once the application ends, or the next one would skip a tag it has to
  // write.
  EXPECT_STREQ(chg_remembered_tag(), "");
  std::string d = app.dump();
  EXPECT_TRUE(has(d, "TAG=MOTOR[0] ADDRESS=DB1.0 XPROSTA=ST1 STATION=3")) << d;
  EXPECT_TRUE(has(d, "TAG=MOTOR[2] ADDRESS=DB1.4"));
  EXPECT_TRUE(has(d, "tag MOTOR domain=SHARED dimension=3 type=ANALOG description=motors"));
  // The next application edits the tag the last one wrote again.
  chg_list_free(b);
  // The list just applied now describes the configuration, so it serves as the before list of the
  // next application.
  b = a;
  // Only MOTOR[2] differs, by its description, so the change list holds one update. It writes the
  // tag of the whole array and that one row.
  a = list({{"MOTOR[0]", "3", "DB1.0", "ANALOG", "motors", "3"},
            {"MOTOR[1]", "3", "DB1.2", "ANALOG", "motors", "3"},
            {"MOTOR[2]", "3", "DB1.4", "ANALOG", "new", "3"}});
  cnf_fail_write_at(0);
  ASSERT_EQ(apply(b, a), 0);
  EXPECT_EQ(cnf_write_count(), 2);  // the tag and the row
  EXPECT_TRUE(has(app.dump(), "tag MOTOR domain=SHARED dimension=3 type=ANALOG description=new"));
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, UpdatesKeepTheSequenceAndATabEmptiesAField) {
  make({{"P1", "3", "M1.0"}, {"P2", "3", "M1.1"}});
  std::string d0 = app.dump();
  EXPECT_TRUE(has(d0, "SEQ=11 TAG=P2 ADDRESS=M1.1"));
  CHANGE_BLOCK* b = list({{"P1", "3", "M1.0"}, {"P2", "3", "M1.1"}});
  // The same tab acts in two ways: P2 exists, so its address is emptied by the update, while P3 is
  // new and its row stores the tab itself. P1 changes only its description, so its row keeps SEQ
  // and address.
  CHANGE_BLOCK* a = list({{"P1", "3", "M1.0", "ANALOG", "new text"}, {"P2", "3", "\t"}, {"P3", "3", "\t"}});
  ASSERT_EQ(apply(b, a), 0);
  std::string d = app.dump();
  EXPECT_TRUE(has(d, "tag P1 domain=SHARED type=ANALOG description=\"new text\"")) << d;
  EXPECT_TRUE(has(d, "SEQ=10 TAG=P1 ADDRESS=M1.0")) << d;
  EXPECT_TRUE(has(d, "SEQ=11 TAG=P2 XPROSTA=ST1")) << d;      // emptied (empty values are not dumped)
  EXPECT_TRUE(has(d, "TAG=P3 ADDRESS=\"\\t\" XPROSTA=ST1")) << d;  // an insert writes the tab
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, AMovedLinkDeletesTheOldRowAndItsTagBeforeTheNewRow) {
  make({{"P1", "3", "M1.0", "DIGITAL"}});
  CHANGE_BLOCK* b = list({{"P1", "3", "M1.0", "DIGITAL"}});
  // The station is part of what identifies a row, so going from 3 to 4 is a delete and an insert,
  // not an update. When the old row goes, no other row names P1, so its tag goes too and is then
  // put again with the new description.
  CHANGE_BLOCK* a = list({{"P1", "4", "M1.0", "DIGITAL", "moved"}});
  cnf_fail_write_at(0);
  ASSERT_EQ(apply(b, a), 0);
  EXPECT_EQ(cnf_write_count(), 4);  // row and tag deleted, tag and row added
  std::string d = app.dump();
  EXPECT_FALSE(has(d, "STATION=3")) << d;
  EXPECT_TRUE(has(d, "TAG=P1 ADDRESS=M1.0 XPROSTA=ST1 STATION=4")) << d;
  EXPECT_TRUE(has(d, "tag P1 domain=SHARED type=DIGITAL description=moved")) << d;
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, ATagStaysWhileAnotherRowNamesIt) {
  std::vector<Row> rows = {{"MOTOR[0]", "3", "DB1.0", "ANALOG", "m", "2"},
                           {"MOTOR[1]", "3", "DB1.2", "ANALOG", "m", "2"},
                           {"P1", "3", "M1.0"},
                           {"P1", "4", "M1.0"}};
  make(rows);
  CHANGE_BLOCK* b = list(rows);
  // MOTOR[1] still needs the tag MOTOR, and the row at station 4 still needs P1, so two rows are
  // deleted but no tag.
  CHANGE_BLOCK* a = list({rows[1], rows[3]});  // one element, one of the two stations
  ASSERT_EQ(apply(b, a), 0);
  std::string d = app.dump();
  EXPECT_FALSE(has(d, "TAG=MOTOR[0]")) << d;
  EXPECT_TRUE(has(d, "TAG=MOTOR[1]"));
  EXPECT_TRUE(has(d, "tag MOTOR "));
  EXPECT_TRUE(has(d, "tag P1 "));
  chg_list_free(b);
  b = a;
  a = list({});
  ASSERT_EQ(apply(b, a), 0);  // the last rows go, and their tags with them
  d = app.dump();
  EXPECT_FALSE(has(d, "tag MOTOR ")) << d;
  EXPECT_FALSE(has(d, "tag P1 ")) << d;
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, ADeleteOfARowAlreadyGoneGoesOn) {
  make({{"P2", "3", "M1.1"}});
  // P1 is in the before list but not in the configuration. Its delete finds no row, which is not
  // an error, and the insert of P3 still follows; an update of a missing row, by contrast, fails
  // the whole application.
  CHANGE_BLOCK* b = list({{"P1", "3", "M1.0"}, {"P2", "3", "M1.1"}});
  CHANGE_BLOCK* a = list({{"P2", "3", "M1.1"}, {"P3", "3", "M1.2"}});
  ASSERT_EQ(apply(b, a), 0);
  EXPECT_TRUE(has(app.dump(), "TAG=P3"));
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, FailuresRollBackAndShowOneMessage) {
  // `fail_at` is the number of the write that fails, counted from 1; 0 means that the data alone
  // cause the failure. A delete writes the row first and then its tag, an insert the tag first and
  // then the row, which is why 2 hits the tag in one case and the row in the other.
  struct Case {
    const char* name;
    std::vector<Row> config, before, after;
    int fail_at;
    const char* text;
  } cases[] = {
      {"update of a row that is not there",
       {{"P1", "3", "M1.0"}},
       {{"P1", "3", "M1.0"}, {"P9", "3", "M9.0"}},
       {{"P0", "3", "M0.0"}, {"P1", "3", "M1.0"}, {"P9", "3", "M9.9"}},
       0,
       "Table T1: a row or one of its tags cannot be updated. Nothing has been changed."},
      {"failed row delete", {{"P1", "3", "M1.0"}}, {{"P1", "3", "M1.0"}}, {}, 1,
       "Table T1: a row or one of its tags cannot be deleted. Nothing has been changed."},
      {"failed tag delete", {{"P1", "3", "M1.0"}}, {{"P1", "3", "M1.0"}}, {}, 2,
       "Table T1: a row or one of its tags cannot be deleted. Nothing has been changed."},
      {"failed insert after its tag", {}, {}, {{"P1", "3", "M1.0"}}, 2,
       "Table T1: a row or one of its tags cannot be added. Nothing has been changed."},
      {"update of a tag that is not there", {{"P1", "3", "M1.0"}}, {{"P1", "3", "M1.0"}},
       {{"P1", "3", "M1.0", "FLOAT"}}, 0,
       "Table T1: a row or one of its tags cannot be updated. Nothing has been changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session still belongs to the Kvapp of the previous case, and `make` is about to
    // overwrite the handle.
    if (sess) cnf_close_ac(&sess, ac);
    Kvapp fresh;
    std::swap(app.dir.path, fresh.dir.path);  // each case in a Kvapp of its own
    make(c.config);
    // The case is picked by its name, so rewording that name would leave the tag in place and the
    // update would succeed.
    if (std::string(c.name).find("tag that is not") != std::string::npos) {
      ASSERT_EQ(cnf_delete_tag(sess, "P1"), 0);
    }
    std::string d0 = app.dump();
    CHANGE_BLOCK* b = list(c.before);
    CHANGE_BLOCK* a = list(c.after);
    cnf_fail_write_at(c.fail_at);
    int r = apply(b, a);
    // This works out as 0x05FFFFFF, the same for all five cases: only the text of the box tells
    // which kind of change failed.
    EXPECT_EQ(static_cast<uint32_t>(r), (5u << 24) | (255u << 16) | 0xFFFFu);
    ASSERT_EQ(rec().boxes.size(), 1u);
    EXPECT_EQ(rec().boxes[0], std::string("Configuration update|") + c.text + "|4096");
    EXPECT_FALSE(rec().bar);
    EXPECT_EQ(app.dump(), d0);
    EXPECT_EQ(chg_list_live(b), 1);  // the caller keeps its lists
    cnf_fail_write_at(0);
    chg_list_free(b);
    chg_list_free(a);
    std::swap(app.dir.path, fresh.dir.path);
  }
}

TEST_F(ChgApply, AfterAFailedApplicationTheNextOneWritesTheTag) {
  make({});
  CHANGE_BLOCK* b = list({});
  CHANGE_BLOCK* a = list({{"MOTOR[0]", "3", "DB1.0", "ANALOG", "m", "2"}});
  // Write 1 puts the tag MOTOR and write 2, its row, fails, so the rollback takes the tag away
  // again. Were its name still remembered, the second application would add MOTOR[0] without a
  // tag.
  cnf_fail_write_at(2);  // the row insert after the tag was put
  EXPECT_NE(apply(b, a), 0);
  EXPECT_STREQ(chg_remembered_tag(), "");
  cnf_fail_write_at(0);
  ASSERT_EQ(apply(b, a), 0);
  std::string d = app.dump();
  EXPECT_TRUE(has(d, "TAG=MOTOR[0]")) << d;
  EXPECT_TRUE(has(d, "tag MOTOR ")) << d;
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, WithoutABeforeListNothingIsCompared) {
  make({{"P1", "3", "M1.0"}});
  std::string d0 = app.dump();
  CHANGE_BLOCK* a = list({{"P1", "3", "M1.0"}});
  EXPECT_NE(apply(nullptr, a), 0);
  ASSERT_EQ(rec().boxes.size(), 1u);
  EXPECT_TRUE(has(rec().boxes[0], "lists of rows to compare are missing")) << rec().boxes[0];
  EXPECT_NE(apply(a, a, kPath), 1);
  // A session handle of 0 is refused with a message of its own, although both lists are given.
  KVCFG_SESS none = 0;
  rec().boxes.clear();
  EXPECT_NE(chg_apply(nullptr, a, a, none, ac, kPath, "QN__HDR", "SHARED", 0, nullptr), 0);
  ASSERT_EQ(rec().boxes.size(), 1u);
  EXPECT_TRUE(has(rec().boxes[0], "configuration is not open"));
  EXPECT_EQ(app.dump(), d0);
  chg_list_free(a);
}

TEST_F(ChgApply, AFailureAtAnyWriteOfTwentyEntriesLeavesTheConfigurationAsItWas) {
  std::vector<Row> config;
  for (int i = 0; i < 10; i++) config.push_back({"OLD" + std::to_string(i), "3", "M" + std::to_string(i) + ".0"});
  make(config);
  std::vector<Row> after;
  // OLD0 to OLD4 are left out and so deleted; OLD5 to OLD9 keep tag and station but get a new
  // address, for example M7.0 becomes M97.0 for OLD7.
  for (int i = 5; i < 10; i++) after.push_back({"OLD" + std::to_string(i), "3", "M9" + std::to_string(i) + ".0"});
  for (int i = 0; i < 10; i++)
    after.push_back({"NEW[" + std::to_string(i) + "]", "4", "DB" + std::to_string(i) + ".0", "ANALOG", "n", "10"});
  CHANGE_BLOCK* b = list(config);
  CHANGE_BLOCK* a = list(after);
  CHANGE_BLOCK* diff = nullptr;
  ASSERT_EQ(chg_diff(b, a, &diff), 0);
  ASSERT_EQ(chg_list_count(diff), 20);  // 5 deleted, 5 updated, 10 added
  chg_list_free(diff);

  const std::string d0 = app.dump();
  const std::string s0 = state();
  int n = 1;
  // Each round fails one write later than the last, and a failed round must leave everything as it
  // was, so the same lists fit the next. The first round to succeed is the one whose failing write
  // is never reached: 31 writes make it round 32. The limit of 200 only stops a loop that would
  // never succeed.
  for (; n < 200; n++) {
    cnf_fail_write_at(n);
    int r = apply(b, a);
    if (r == 0) break;
    ASSERT_EQ(rec().boxes.size(), 1u) << n;
    ASSERT_EQ(state(), s0) << "write " << n;
  }
  // 5 rows and 5 tags deleted, 5 tags and rows updated, 1 tag and 10 rows added: 31 writes.
  EXPECT_EQ(n, 32);
  EXPECT_EQ(cnf_write_count(), 31);
  std::string d = app.dump();
  EXPECT_NE(d, d0);
  EXPECT_FALSE(has(d, "TAG=OLD0 ")) << d;
  EXPECT_TRUE(has(d, "TAG=OLD7 ADDRESS=M97.0")) << d;
  EXPECT_TRUE(has(d, "TAG=NEW[9] ADDRESS=DB9.0 XPROSTA=ST1 STATION=4")) << d;
  EXPECT_TRUE(has(d, "tag NEW domain=SHARED dimension=10")) << d;
  EXPECT_FALSE(has(d, "tag OLD0 ")) << d;

  // And cnftool reads what the failures left exactly as before them.
  Kvapp again;
  std::swap(app.dir.path, again.dir.path);
  cnf_close_ac(&sess, ac);
  // The same rows in a new Kvapp give the same dump, so `d0`, taken from the first one, can still
  // be compared with it.
  make(config);
  cnf_fail_write_at(17);
  EXPECT_NE(apply(b, a), 0);
  EXPECT_EQ(app.dump(), d0);
  std::swap(app.dir.path, again.dir.path);
  chg_list_free(b);
  chg_list_free(a);
}

TEST_F(ChgApply, WithoutItsTextsTheMessageSaysSo) {
  make({});
  const char* home = getenv("KVHOME");
  std::string saved = home ? home : "";
  kvkit::TempDir empty("symres");
  // An empty directory as KVHOME leaves the message texts out of reach, so the box falls back to a
  // fixed text without a caption. The before list is missing too, but that message cannot be shown
  // without its text.
  setenv("KVHOME", empty.path.c_str(), 1);
  CHANGE_BLOCK* a = list({});
  EXPECT_NE(apply(nullptr, a), 0);
  setenv("KVHOME", saved.c_str(), 1);
  ASSERT_EQ(rec().boxes.size(), 1u);
  EXPECT_EQ(rec().boxes[0], "|ERROR ! Can not load the file vintext.DLL|" + std::to_string(0x1010));
  // The error code is kept for the caller to read afterwards; it works out as 0x054F0000.
  EXPECT_EQ(chg_error(), (5u << 24) | (79u << 16));
  // Loaded once it is kept, and loaded again after the registry released it.
  EXPECT_EQ(chg_message(nullptr, CHG_MSG_DONE, "T1"), 0);
  EXPECT_NE(chg_library(), nullptr);
  // After the release no library is held, so the next message has to load the texts again by
  // itself.
  chg_release_all();
  EXPECT_EQ(chg_library(), nullptr);
  EXPECT_EQ(chg_message(nullptr, CHG_MSG_DONE, "%s%n"), 0);  // an argument is text, never a format
  EXPECT_EQ(rec().boxes.back(), "Configuration update|Table %s%n: the changes have been applied.|4096");
}

}  // namespace

}  // namespace chg_apply_test
