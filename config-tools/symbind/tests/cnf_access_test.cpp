// Tests of Symbind's Cnfstore layer against a real SQLite configuration made with cnftool.
#include <cstring>

#include "cnf_access.h"
#include "sym_fixture.h"

namespace cnf_access_test {

using namespace symtest;

namespace {

// Exercises the access layer from the top down: an AC is found by file and task, a header within
// it, a related table by selection value, and then the fields of the selected row. Tags are
// reached separately, through the session alone. Each test works on a freshly loaded copy of this
// text, so edits do not carry over. Planned write failures are shared state and are disarmed after
// each test.
const char* kText = R"(ac QNDBASE qn__.ac
  cdb QN__HDR
    field DOMAIN 8 domain
    field TABLE_NAME 16
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field TAG 48
  end
  cdb EMPTY_HDR
    field TABLE_NAME 16
  end
  row QN__HDR DOMAIN=SHARED TABLE_NAME=T1
    row QN__INFO TAG=MOTOR[1]
  row QN__HDR DOMAIN=SHARED TABLE_NAME=Lower
end
ac EDI qn__.ac
end
ac QNDBASE mbus.ac
end
tag MOTOR domain=SHARED dimension=4 type=ANALOG description="motor speeds"
tag VALVE domain=SHARED type=DIGITAL
)";

// Keeps one session and AC open for the length of a test. TearDown runs before the members are
// destroyed, so the session is closed while app still exists.
struct CnfAccess : ::testing::Test {
  Kvapp app;
  KVCFG_SESS sess = 0;
  KVCFG_AC ac = 0;
  void SetUp() override {
    use_recording_ui();
    app.load(kText);
    // The file is given in upper case and the task in lower case, so each test here already
    // depends on names being matched without regard to case.
    ASSERT_EQ(cnf_open_ac(app.path(), "QN__.AC", "qndbase", &sess, &ac), 0);
  }
  void TearDown() override {
    if (sess) cnf_close_ac(&sess, ac);
    cnf_fail_write_at(0);
  }
};

// The text declares qn__.ac under two tasks and QNDBASE with two files, so neither name alone
// identifies an AC. EDI with mbus.ac fails although both names occur, and a missing extension or a
// shortened task name does not match either.
TEST_F(CnfAccess, AcsAreFoundByTaskAndFileInAnyCaseButNeedBoth) {
  struct Case {
    const char* file;
    const char* task;
    int result;
  } cases[] = {
      {"qn__.ac", "QNDBASE", 0}, {"QN__.AC", "QnDbAsE", 0}, {"qn__.ac", "EDI", 0},
      {"mbus.ac", "EDI", 1},     {"qn__", "QNDBASE", 1},    {"qn__.ac", "QNDBAS", 1},
  };
  // The AC of this session is open already; look for the others in a second one.
  KVCFG_SESS s2 = 0;
  ASSERT_EQ(kvCfgSess_open(nullptr, app.path(), &s2), 0);
  for (const Case& c : cases) {
    KVCFG_AC a = 0;
    int r = cnf_find_ac(c.file, c.task, s2, &a);
    EXPECT_EQ(r, c.result) << c.file << " " << c.task;
    if (r == 0) {
      EXPECT_NE(a, 0u);
      kvCfgAC_close_cdbs(a);
    } else {
      EXPECT_EQ(a, 0u);
    }
  }
  kvCfgSess_close(&s2);
  KVCFG_SESS s3 = 0;
  KVCFG_AC a3 = 0;
  EXPECT_EQ(cnf_open_ac(app.path(), "nope.ac", "QNDBASE", &s3, &a3), 1);
  // A failed cnf_open_ac may still hand back an open session, which the caller then has to close.
  if (s3) kvCfgSess_close(&s3);
}

TEST_F(CnfAccess, HeadersIgnoreCaseSelectionValuesDoNot) {
  KVCFG_CDB hdr = 0, rel = 0;
  EXPECT_EQ(cnf_find_header(ac, "qn__hdr", &hdr), 0);
  EXPECT_EQ(cnf_find_header(ac, "QN__HDRX", &rel), 1);
  EXPECT_EQ(rel, 0u);
  // A null domain matches T1 whatever its domain, and a null related name accepts the related
  // table without checking its name. When a related name is given, its case counts, unlike that of
  // a header.
  struct Case {
    const char* value;
    const char* domain;
    const char* related;
    int result;
  } cases[] = {
      {"T1", "SHARED", nullptr, 0}, {"t1", "SHARED", nullptr, 1},   {"T1", nullptr, nullptr, 0},
      {"T1", "USER", nullptr, 1},   {"T1", "SHARED", "QN__INFO", 0}, {"T1", "SHARED", "qn__info", 1},
      {"Lower", "SHARED", nullptr, 0},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a handle from the previous one cannot pass for a result.
    rel = 0;
    EXPECT_EQ(cnf_find_related_in(hdr, "TABLE_NAME", c.value, c.domain, c.related, &rel), c.result) << c.value;
    EXPECT_EQ(rel != 0, c.result == 0);
  }
  ASSERT_EQ(cnf_find_related(hdr, "TABLE_NAME", "T1", "SHARED", &rel), 0);
  EXPECT_EQ(cnf_count_rows(rel, "SHARED"), 1);
  KVCFG_CDB empty = 0;
  ASSERT_EQ(cnf_find_header(ac, "EMPTY_HDR", &empty), 0);
  EXPECT_EQ(cnf_count_rows(empty, nullptr), 0);
  // No table gives -1, which keeps an error apart from a table with 0 rows.
  EXPECT_EQ(cnf_count_rows(0, nullptr), -1);
}

TEST_F(CnfAccess, ReadsFieldsAndTags) {
  KVCFG_CDB hdr = 0, rel = 0;
  ASSERT_EQ(cnf_find_header(ac, "QN__HDR", &hdr), 0);
  ASSERT_EQ(cnf_find_related(hdr, "TABLE_NAME", "T1", "SHARED", &rel), 0);
  // Reading a field needs a current row: the selection is begun and moved to its first row before
  // cnf_read_field, and ended afterwards.
  ASSERT_EQ(kvCfgCDB_select_begin(rel), 0);
  ASSERT_EQ(kvCfgCDB_select_first(rel), 0);
  char v[CNF_VALUE_SIZE];
  EXPECT_EQ(cnf_read_field(rel, "TAG", v), 0);
  EXPECT_STREQ(v, "MOTOR[1]");
  EXPECT_EQ(cnf_read_field(rel, "NOFIELD", v), 1);
  kvCfgCDB_select_end(rel);

  char type[CNF_TYPE_SIZE], dom[CNF_DOMAIN_SIZE], desc[CNF_DESC_SIZE], dim[CNF_DIM_SIZE];
  ASSERT_EQ(cnf_read_tag(sess, "motor", type, dom, desc, dim), 0);
  EXPECT_STREQ(type, "ANALOG");
  EXPECT_STREQ(dom, "SHARED");
  EXPECT_STREQ(desc, "motor speeds");
  EXPECT_STREQ(dim, "4");
  // Outputs that are not wanted may be null; with all four null the call is a plain test for
  // existence.
  EXPECT_EQ(cnf_read_tag(sess, "VALVE", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cnf_read_tag(sess, "MOTOR[1]", nullptr, nullptr, nullptr, nullptr), 1);  // looked up as given
}

// Put, update and delete drop an index such as [2] before they look for the tag, whereas
// cnf_read_tag does not. That is why the checks here read PUMP and MOTOR without an index.
TEST_F(CnfAccess, TagEditsWorkOnTheBaseName) {
  EXPECT_EQ(cnf_update_tag(sess, "PUMP[2]", "ANALOG", "SHARED", "x", "3"), 1);  // not there: nothing added
  EXPECT_EQ(cnf_read_tag(sess, "PUMP", nullptr, nullptr, nullptr, nullptr), 1);

  EXPECT_EQ(cnf_put_tag(sess, "PUMP[2]", "ANALOG", "SHARED", "pumps", "3"), 0);
  char type[CNF_TYPE_SIZE], desc[CNF_DESC_SIZE], dim[CNF_DIM_SIZE];
  ASSERT_EQ(cnf_read_tag(sess, "PUMP", type, nullptr, desc, dim), 0);
  EXPECT_STREQ(type, "ANALOG");
  EXPECT_STREQ(dim, "3");
  EXPECT_EQ(cnf_put_tag(sess, "pump", "LONGANA", "SHARED", "new text", "5"), 0);  // rewrites, keeps the name
  ASSERT_EQ(cnf_read_tag(sess, "PUMP", type, nullptr, desc, dim), 0);
  EXPECT_STREQ(type, "LONGANA");
  EXPECT_STREQ(desc, "new text");
  // The rewrite was asked for as "pump", but the stored name keeps its first spelling.
  EXPECT_NE(app.dump().find("tag PUMP domain=SHARED"), std::string::npos);

  EXPECT_EQ(cnf_update_tag(sess, "MOTOR[0]", "FLOAT", "SHARED", "m", "4"), 0);
  ASSERT_EQ(cnf_read_tag(sess, "MOTOR", type, nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(type, "FLOAT");
  // A value longer than the attribute allows is refused, nothing cut.
  EXPECT_EQ(cnf_put_tag(sess, "LONG", "ANALOG", "SHARED", std::string(82, 'd').c_str(), ""), 1);
  // The description of 82 characters is refused as a whole, so not even the tag's name is stored.
  EXPECT_EQ(cnf_read_tag(sess, "LONG", nullptr, nullptr, nullptr, nullptr), 1);

  EXPECT_EQ(cnf_delete_tag(sess, "MOTOR[3]"), 0);  // the whole tag
  EXPECT_EQ(cnf_read_tag(sess, "MOTOR", nullptr, nullptr, nullptr, nullptr), 1);
  std::string before = app.dump();
  // A second delete reports failure, and the equal dumps show that it changed nothing.
  EXPECT_EQ(cnf_delete_tag(sess, "MOTOR"), 1);
  EXPECT_EQ(app.dump(), before);
}

TEST_F(CnfAccess, AFailedWriteIsAFailure) {
  cnf_fail_write_at(1);
  // VALVE exists, so the result 1 can come only from the failed write, and the next line shows
  // that the tag survived it.
  EXPECT_EQ(cnf_delete_tag(sess, "VALVE"), 1);
  EXPECT_EQ(cnf_read_tag(sess, "VALVE", nullptr, nullptr, nullptr, nullptr), 0);
  // Each planned failure is armed anew. NEWTAG does not exist and takes the path that adds a tag;
  // VALVE below takes the one that rewrites.
  cnf_fail_write_at(1);
  EXPECT_EQ(cnf_put_tag(sess, "NEWTAG", "DIGITAL", "SHARED", "", ""), 1);
  cnf_fail_write_at(1);
  EXPECT_EQ(cnf_update_tag(sess, "VALVE", "DIGITAL", "SHARED", "", ""), 1);
}

// The text has no tag line at all, so reading must report a plain miss and the first put must work
// without any existing tag. The fixture's own session stays open on its separate configuration
// meanwhile.
TEST_F(CnfAccess, PutTagIntoAnEmptyObjectDatabase) {
  Kvapp other;
  other.load("ac QNDBASE qn__.ac\nend\n");
  KVCFG_SESS s = 0;
  KVCFG_AC a = 0;
  ASSERT_EQ(cnf_open_ac(other.path(), "qn__.ac", "QNDBASE", &s, &a), 0);
  EXPECT_EQ(cnf_read_tag(s, "FIRST", nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(cnf_put_tag(s, "FIRST", "DIGITAL", "SHARED", "d", ""), 0);
  EXPECT_EQ(cnf_read_tag(s, "FIRST", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cnf_close_ac(&s, a), 0);
}

TEST_F(CnfAccess, CnfstoreMessagesGoThroughTheInterface) {
  // The result depends on the flags passed in, 1 for 0x10 and 0 for none, but both boxes are shown
  // with the same flags, 0x1010 or 4112.
  EXPECT_EQ(cnf_message_box("Cnfstore", "disk full", 0x10), 1);
  EXPECT_EQ(cnf_message_box("Cnfstore", "plain", 0), 0);
  ASSERT_EQ(rec().boxes.size(), 2u);
  EXPECT_EQ(rec().boxes[0], "Cnfstore|disk full|" + std::to_string(0x1010));
  EXPECT_EQ(rec().boxes[1], "Cnfstore|plain|" + std::to_string(0x1010));
}

}  // namespace

}  // namespace cnf_access_test
