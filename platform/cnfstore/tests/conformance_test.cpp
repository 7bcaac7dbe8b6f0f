// The behaviour every caller relies on, run against both stores (SQLite and memory): ACs and
// their CDBs, header and related selections, domains, sequence order, staged values, row and tag
// edits, refused values, transactions and stale handles.
#include <cstring>

#include "cfg_fixture.h"

namespace conformance_test {

using namespace cfgtest;

namespace {

const char* kPlant = R"(
ac QNDBASE qn__.ac "Pelk stations"
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
    field DESC 20
  end
  cdb QN__INFO related QN__HDR
    field SEQ 10 sequence
    field TABLE_NAME 16 selection
    field TAG 48
    field ADDRESS 8
    field STATION 4
  end
  row QN__HDR DOMAIN=SHARED SEQ=10 TABLE_NAME=T1 DESC=first
    row QN__INFO SEQ=2 TAG=B ADDRESS=DB1 STATION=1
    row QN__INFO SEQ=1 TAG=A ADDRESS=DB0 STATION=1
  row QN__HDR DOMAIN=USER SEQ=5 TABLE_NAME=T0 DESC="user's"
    row QN__INFO SEQ=1 TAG=C ADDRESS=DB2 STATION=2
  row QN__HDR DOMAIN=SHARED SEQ=20 TABLE_NAME=T2
end
ac EDI mbus.ac "ORLIN Modbus"
  cdb MBUS_HDR
    field TABLE_NAME 16
  end
end
ac edi MODP.AC "ORLIN Modbus Plus"
end
tag A domain=SHARED type=DIGITAL description="tag a"
tag Motor domain=SHARED dimension=4 type=ANALOG
)";

class Conformance : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    shown().clear();
    kvCfg_set_msgbox_handler(record_box);
    ASSERT_EQ(store.load(kPlant), "");
    ASSERT_EQ(kvCfgSess_open("/opt/kvhome", store.kvapp.c_str(), &sess), 0);
    ASSERT_EQ(kvCfgSess_nth_ac(sess, 0, &ac), 0);
    ASSERT_EQ(kvCfgAC_open_cdbs(ac, 1), 0);
    ASSERT_EQ(kvCfgAC_nth_hdrcdb(ac, 0, &hdr), 0);
    ASSERT_EQ(kvCfgCDB_nth_relatecdb(hdr, 0, &info), 0);
  }
  void TearDown() override {
    if (sess) kvCfgSess_close(&sess);
    kvCfg_set_msgbox_handler(nullptr);
  }
  // The info rows of the header row whose table name is given.
  std::vector<std::string> info_tags(const char* table) {
    if (!seek(hdr, "TABLE_NAME", table) || kvCfgCDB_select_criteria(info)) return {"<no header row>"};
    return walk(info, "TAG");
  }

  Store store{GetParam()};
  KVCFG_SESS sess = 0;
  KVCFG_AC ac = 0;
  KVCFG_CDB hdr = 0, info = 0;
};

TEST_P(Conformance, AcsAreFoundByTaskAndFile) {
  ASSERT_EQ(kvCfgSess_num_ac(sess), 3);
  struct {
    const char *task, *file, *title;
  } want[] = {{"QNDBASE", "qn__.ac", "Pelk stations"},
              {"EDI", "mbus.ac", "ORLIN Modbus"},
              {"edi", "MODP.AC", "ORLIN Modbus Plus"}};
  for (int i = 0; i < 3; i++) {
    KVCFG_AC a = 0;
    ASSERT_EQ(kvCfgSess_nth_ac(sess, i, &a), 0);
    EXPECT_STREQ(kvCfgAC_get_task(a), want[i].task);
    EXPECT_STREQ(kvCfgAC_get_filename(a), want[i].file);
    EXPECT_STREQ(kvCfgAC_get_title(a), want[i].title);
  }
  KVCFG_AC a = 1;
  EXPECT_EQ(kvCfgSess_nth_ac(sess, 3, &a), KVCFG_E_ARG);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(kvCfgSess_nth_ac(sess, -1, &a), KVCFG_E_ARG);
  // The same search twice gives the same handle.
  KVCFG_AC again = 0;
  kvCfgSess_nth_ac(sess, 0, &again);
  EXPECT_EQ(again, ac);
}

TEST_P(Conformance, CdbsOpenOnceAndCloseWithTheirHandles) {
  EXPECT_EQ(kvCfgAC_open_cdbs(ac, 1), KVCFG_E_OPEN);
  EXPECT_EQ(kvCfgAC_num_hdrcdb(ac), 1);
  EXPECT_STREQ(kvCfgCDB_get_name(hdr), "QN__HDR");
  EXPECT_EQ(kvCfgCDB_num_relatecdb(hdr), 1);
  EXPECT_STREQ(kvCfgCDB_get_name(info), "QN__INFO");
  EXPECT_EQ(kvCfgCDB_num_relatecdb(info), 0);
  KVCFG_AC other = 0;
  ASSERT_EQ(kvCfgSess_nth_ac(sess, 1, &other), 0);
  EXPECT_EQ(kvCfgAC_num_hdrcdb(other), KVCFG_E_NOTOPEN);
  EXPECT_EQ(kvCfgAC_open_cdbs(other, 7), KVCFG_E_ARG);
  KVCFG_FLD f = 0;
  ASSERT_EQ(kvCfgCDB_find_fld(hdr, "desc", &f), 0);
  ASSERT_EQ(kvCfgAC_close_cdbs(ac), 0);
  EXPECT_EQ(kvCfgCDB_select_begin(hdr), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgFld_get_size(f), KVCFG_E_HANDLE);
  EXPECT_STREQ(kvCfgCDB_get_name(info), "");
  EXPECT_EQ(kvCfgAC_close_cdbs(ac), KVCFG_E_NOTOPEN);
  // Opened again, the CDBs have new handles.
  ASSERT_EQ(kvCfgAC_open_cdbs(ac, 1), 0);
  KVCFG_CDB h2 = 0;
  ASSERT_EQ(kvCfgAC_nth_hdrcdb(ac, 0, &h2), 0);
  EXPECT_NE(h2, hdr);
  EXPECT_EQ(walk(h2, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "T2"}));
}

TEST_P(Conformance, SelectionsFollowTheDomainAndTheSequence) {
  struct {
    const char* domain;
    std::vector<std::string> tables;
  } cases[] = {
      {"", {"T0", "T1", "T2"}},  // no domain value: every domain, in sequence order
      {"SHARED", {"T1", "T2"}},
      {"USER", {"T0"}},
      {"shared", {}},  // domains are compared exactly
      {"NONE", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(hdr, "TABLE_NAME", c.domain), c.tables) << c.domain;

  // The domain is set between begin and first only.
  KVCFG_FLD d = 0;
  ASSERT_EQ(kvCfgCDB_get_domfld(hdr, &d), 0);
  EXPECT_EQ(kvCfgDom_set_value(d, "SHARED"), KVCFG_E_STATE);
  ASSERT_EQ(kvCfgCDB_select_begin(hdr), 0);
  ASSERT_EQ(kvCfgCDB_select_first(hdr), 0);
  EXPECT_EQ(kvCfgDom_set_value(d, "SHARED"), KVCFG_E_STATE);
  char b[16];
  EXPECT_EQ(kvCfgFld_get_value(d, b, sizeof b), 0);
  EXPECT_STREQ(b, "USER");
  kvCfgCDB_select_end(hdr);
  EXPECT_EQ(kvCfgCDB_select_next(hdr), KVCFG_E_STATE);
  // Without a domain or sequence field there is none to get.
  EXPECT_EQ(kvCfgCDB_get_domfld(info, &d), KVCFG_E_NOTFOUND);
  EXPECT_EQ(d, 0u);
  EXPECT_TRUE(shown().empty());
}

TEST_P(Conformance, RelatedRowsBelongToTheCurrentHeaderRow) {
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  // The header's selection has ended; its row stays current and the related CDB follows it.
  ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
  KVCFG_FLD sel = 0;
  ASSERT_EQ(kvCfgCDB_find_selfld(info, "table_name", &sel), 0);
  char b[256];
  ASSERT_EQ(kvCfgSel_get_value(sel, b, sizeof b), 0);
  EXPECT_STREQ(b, "T1");
  EXPECT_EQ(walk(info, "TAG"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(info_tags("T0"), (std::vector<std::string>{"C"}));
  EXPECT_EQ(info_tags("T2"), (std::vector<std::string>{}));
  EXPECT_EQ(kvCfgCDB_find_selfld(info, "TAG", &sel), KVCFG_E_NOTFOUND);
  // The selection field is no value field of the related rows.
  KVCFG_FLD f = 0;
  EXPECT_EQ(kvCfgCDB_find_fld(info, "TABLE_NAME", &f), KVCFG_E_NOTFOUND);
  EXPECT_EQ(kvCfgCDB_num_fld(info), 3);
  const char* order[] = {"TAG", "ADDRESS", "STATION"};
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(kvCfgCDB_nth_fld(info, i, &f), 0);
    ASSERT_EQ(kvCfgCDB_find_fld(info, order[i], &sel), 0);
    EXPECT_EQ(f, sel) << order[i];
  }
  EXPECT_EQ(kvCfgCDB_nth_fld(info, 3, &f), KVCFG_E_ARG);
  // A related CDB that was never linked has no selection value and takes no row.
  KVCFG_AC a2 = 0;
  KVCFG_CDB i2 = 0;
  kvCfgAC_close_cdbs(ac);
  kvCfgSess_nth_ac(sess, 0, &a2);
  ASSERT_EQ(kvCfgAC_open_cdbs(a2, 1), 0);
  kvCfgAC_nth_hdrcdb(a2, 0, &hdr);
  kvCfgCDB_nth_relatecdb(hdr, 0, &i2);
  ASSERT_EQ(kvCfgCDB_find_selfld(i2, "TABLE_NAME", &sel), 0);
  EXPECT_EQ(kvCfgSel_get_value(sel, b, sizeof b), KVCFG_E_NOCRIT);
  EXPECT_EQ(kvCfgCDB_row_insert(i2, 0), KVCFG_E_NOCRIT);
  EXPECT_EQ(kvCfgCDB_select_criteria(i2), KVCFG_E_NOROW);  // the header has no current row
  EXPECT_EQ(kvCfgCDB_select_criteria(hdr), KVCFG_E_ARG);   // a header is related to nothing
}

TEST_P(Conformance, InsertsTakeTheStagedValuesAndGoAfterTheLastRow) {
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T2"));
  ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
  ASSERT_EQ(set(info, "TAG", "X"), 0);
  ASSERT_EQ(set(info, "ADDRESS", "DB9"), 0);
  KVCFG_FLD seq = 0;
  ASSERT_EQ(kvCfgCDB_get_seqfld(info, &seq), 0);
  ASSERT_EQ(kvCfgSeq_set_value(seq, 0), 0);
  KVCFG_VALERR ve = 0;
  ASSERT_EQ(kvCfgValErr_create(&ve), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(info, ve), 0);
  EXPECT_EQ(kvCfgValErr_get_code(ve), 0);
  // The new row is current: after the last row of the CDB, its values as staged.
  EXPECT_EQ(seq_of(info), 3u);
  EXPECT_EQ(val(info, "TAG"), "X");
  EXPECT_EQ(val(info, "STATION"), "");
  // The staged values served that insert: the next one starts empty.
  ASSERT_EQ(kvCfgCDB_row_insert(info, ve), 0);
  EXPECT_EQ(val(info, "TAG"), "");
  EXPECT_EQ(seq_of(info), 4u);
  EXPECT_EQ(info_tags("T2"), (std::vector<std::string>{"X", ""}));
  EXPECT_EQ(info_tags("T1"), (std::vector<std::string>{"A", "B"}));
  // A header row inserted with a sequence number takes it; its domain is the one staged.
  KVCFG_FLD d = 0, hs = 0;
  kvCfgCDB_get_domfld(hdr, &d);
  kvCfgCDB_get_seqfld(hdr, &hs);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "T9"), 0);
  ASSERT_EQ(kvCfgFld_set_value(d, "SHARED"), 0);
  ASSERT_EQ(kvCfgSeq_set_value(hs, 7), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, ve), 0);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "T10"), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, 0), 0);
  EXPECT_EQ(seq_of(hdr), 21u);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T9", "T1", "T2", "T10"}));
  EXPECT_EQ(walk(hdr, "TABLE_NAME", "SHARED"), (std::vector<std::string>{"T9", "T1", "T2"}));
  // Rows inserted into the related CDB take the domain of their header row.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T9"));
  ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
  ASSERT_EQ(set(info, "TAG", "Y"), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(info, ve), 0);
  EXPECT_EQ(info_tags("T9"), (std::vector<std::string>{"Y"}));
  kvCfgValErr_destroy(&ve);
  EXPECT_EQ(ve, 0u);
  EXPECT_TRUE(shown().empty());
}

TEST_P(Conformance, TheCurrentRowIsUpdatedOrDeletedInsideASelection) {
  ASSERT_EQ(kvCfgCDB_select_begin(hdr), 0);
  std::vector<std::string> seen;
  for (int r = kvCfgCDB_select_first(hdr); r == 0; r = kvCfgCDB_select_next(hdr)) {
    std::string t = val(hdr, "TABLE_NAME");
    seen.push_back(t);
    if (t == "T2") {
      ASSERT_EQ(kvCfgCDB_select_delete(hdr), 0);
      EXPECT_EQ(val(hdr, "TABLE_NAME"), "");  // no current row
      EXPECT_EQ(kvCfgCDB_select_update(hdr, 0), KVCFG_E_NOROW);
    } else {
      ASSERT_EQ(set(hdr, "DESC", ("new " + t).c_str()), 0);
      ASSERT_EQ(kvCfgCDB_select_update(hdr, 0), 0);
      EXPECT_EQ(val(hdr, "DESC"), "new " + t);
    }
  }
  kvCfgCDB_select_end(hdr);
  EXPECT_EQ(seen, (std::vector<std::string>{"T0", "T1", "T2"}));
  EXPECT_EQ(walk(hdr, "DESC"), (std::vector<std::string>{"new T0", "new T1"}));
  // An update keeps the sequence number unless one is staged; a staged one reorders the row.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T0"));
  EXPECT_EQ(seq_of(hdr), 5u);
  KVCFG_FLD s = 0;
  kvCfgCDB_get_seqfld(hdr, &s);
  ASSERT_EQ(kvCfgSeq_set_value(s, 99), 0);
  ASSERT_EQ(kvCfgCDB_select_update(hdr, 0), 0);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T1", "T0"}));
  // The row made current again reads what is stored.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  EXPECT_EQ(kvCfgCDB_select_current(hdr), 0);
  EXPECT_EQ(val(hdr, "DESC"), "new T1");
}

// The change-record road of the symbol linker: a row of a communication table found by its key,
// its tag rewritten in the object database in between, the row made current again and written
// with its own sequence number.
TEST_P(Conformance, ARowIsRewrittenAroundATagEditInTheObjectDatabase) {
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  ASSERT_EQ(kvCfgObj_get_cdb(sess, &obj), 0);
  kvCfgTag_create(&tag);
  ASSERT_EQ(kvCfgCDB_select_begin(info), 0);
  int rewritten = 0;
  for (int r = kvCfgCDB_select_first(info); r == 0; r = kvCfgCDB_select_next(info)) {
    if (val(info, "TAG") != "A") continue;
    uint32_t seq = seq_of(info);
    ASSERT_EQ(kvCfgObj_select_begin(obj), 0);
    ASSERT_EQ(kvCfgObj_select_name(obj, "A", tag), 0);
    kvCfgTag_set_attrval(tag, KVCFG_ATTR_DESCRIPTION, "rewritten");
    ASSERT_EQ(kvCfgObj_select_update(obj, tag, 0), 0);
    ASSERT_EQ(kvCfgObj_select_end(obj), 0);
    ASSERT_EQ(kvCfgCDB_select_current(info), 0);
    ASSERT_EQ(set(info, "ADDRESS", "DB7"), 0);
    KVCFG_FLD s = 0;
    ASSERT_EQ(kvCfgCDB_get_seqfld(info, &s), 0);
    ASSERT_EQ(kvCfgSeq_set_value(s, seq), 0);
    ASSERT_EQ(kvCfgCDB_select_update(info, 0), 0);
    // Written twice, as the tag converter does: empty, then the value again.
    ASSERT_EQ(set(info, "STATION", ""), 0);
    ASSERT_EQ(kvCfgCDB_select_update(info, 0), 0);
    ASSERT_EQ(set(info, "STATION", "1"), 0);
    ASSERT_EQ(kvCfgCDB_select_update(info, 0), 0);
    EXPECT_EQ(seq_of(info), seq);
    rewritten++;
  }
  kvCfgCDB_select_end(info);
  EXPECT_EQ(rewritten, 1);
  EXPECT_EQ(walk(info, "ADDRESS"), (std::vector<std::string>{"DB7", "DB1"}));
  EXPECT_EQ(walk(info, "STATION"), (std::vector<std::string>{"1", "1"}));
  ASSERT_EQ(kvCfgObj_select_begin(obj), 0);
  ASSERT_EQ(kvCfgObj_select_name(obj, "a", tag), 0);
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_DESCRIPTION), "rewritten");
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_TYPE), "DIGITAL");
  kvCfgObj_select_end(obj);
  kvCfgTag_destroy(&tag);
}

TEST_P(Conformance, ARowThatRelatedRowsNameIsNotDeleted) {
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  EXPECT_EQ(kvCfgCDB_select_delete(hdr), KVCFG_E_INUSE);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_NE(shown()[0].find("related rows"), std::string::npos) << shown()[0];
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "T2"}));
  // Once its related rows are gone, it goes.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
  ASSERT_EQ(kvCfgCDB_select_begin(info), 0);
  for (int r = kvCfgCDB_select_first(info); r == 0; r = kvCfgCDB_select_next(info))
    ASSERT_EQ(kvCfgCDB_select_delete(info), 0);
  kvCfgCDB_select_end(info);
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  EXPECT_EQ(kvCfgCDB_select_delete(hdr), 0);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T2"}));
  EXPECT_EQ(info_tags("T0"), (std::vector<std::string>{"C"}));
}

TEST_P(Conformance, OverLongValuesAreRefusedNeverCut) {
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T1"));
  KVCFG_VALERR ve = 0;
  ASSERT_EQ(kvCfgValErr_create(&ve), 0);
  struct {
    const char* field;
    std::string value;
  } cases[] = {{"TABLE_NAME", std::string(17, 'x')}, {"DESC", std::string(21, 'y')}};
  for (const auto& c : cases) {
    shown().clear();
    EXPECT_EQ(set(hdr, c.field, c.value.c_str()), KVCFG_E_TOOLONG);
    EXPECT_EQ(set(hdr, "SEQ", "1"), KVCFG_E_NOTFOUND);  // the sequence field has its own call
    EXPECT_EQ(kvCfgCDB_select_update(hdr, ve), KVCFG_E_TOOLONG) << c.field;
    EXPECT_EQ(kvCfgValErr_get_code(ve), KVCFG_E_TOOLONG);
    EXPECT_STREQ(kvCfgValErr_get_field(ve), c.field);
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_EQ(kvCfgCDB_row_insert(hdr, ve), KVCFG_E_TOOLONG);
    // The value at the limit passes.
    std::string fits = c.value.substr(1);
    EXPECT_EQ(set(hdr, c.field, fits.c_str()), 0);
    EXPECT_EQ(kvCfgCDB_select_update(hdr, ve), 0);
    EXPECT_EQ(kvCfgValErr_get_code(ve), 0);
    EXPECT_STREQ(kvCfgValErr_get_field(ve), "");
    EXPECT_EQ(val(hdr, c.field), fits);
  }
  EXPECT_EQ(walk(hdr, "TABLE_NAME").size(), 3u);
  // A domain too long for the domain field is refused the same way.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T2"));
  KVCFG_FLD d = 0;
  kvCfgCDB_get_domfld(hdr, &d);
  EXPECT_EQ(kvCfgFld_set_value(d, "NINECHARS"), KVCFG_E_TOOLONG);
  EXPECT_EQ(kvCfgCDB_select_update(hdr, ve), KVCFG_E_TOOLONG);
  EXPECT_STREQ(kvCfgValErr_get_field(ve), "DOMAIN");
  kvCfgValErr_destroy(&ve);

  // Readers never write past the size they give and always end the text.
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T0"));
  KVCFG_FLD f = 0;
  ASSERT_EQ(kvCfgCDB_find_fld(hdr, "DESC", &f), 0);
  EXPECT_EQ(kvCfgFld_get_size(f), 20);
  for (int size : {1, 2, 6, 7, 8}) {
    char b[16];
    std::memset(b, '#', sizeof b);
    int r = kvCfgFld_get_value(f, b, size);
    EXPECT_EQ(r, size <= 6 ? KVCFG_E_TRUNCATED : 0) << size;
    EXPECT_EQ(std::string(b), std::string("user's").substr(0, size_t(size - 1)));
    EXPECT_EQ(b[size], '#');
  }
  char b[4] = "ab";
  EXPECT_EQ(kvCfgFld_get_value(f, b, 0), KVCFG_E_ARG);
  EXPECT_EQ(kvCfgFld_get_value(f, nullptr, 10), KVCFG_E_ARG);
  EXPECT_STREQ(b, "ab");
}

TEST_P(Conformance, TagsAreFoundInAnyCaseAddedUpdatedAndDeleted) {
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  KVCFG_VALERR ve = 0;
  ASSERT_EQ(kvCfgObj_get_cdb(sess, &obj), 0);
  ASSERT_EQ(kvCfgTag_create(&tag), 0);
  ASSERT_EQ(kvCfgValErr_create(&ve), 0);
  ASSERT_EQ(kvCfgObj_select_begin(obj), 0);
  for (const char* name : {"MOTOR", "motor", "Motor"}) {
    ASSERT_EQ(kvCfgObj_select_name(obj, name, tag), 0) << name;
    EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_NAME), "Motor");
  }
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_DIMENSION), "4");
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_TYPE), "ANALOG");
  char b[256];
  ASSERT_EQ(kvCfgTag_get_attrval(tag, KVCFG_ATTR_DOMAIN, b, sizeof b), 0);
  EXPECT_STREQ(b, "SHARED");
  EXPECT_EQ(kvCfgTag_get_attrval(tag, 0x106, b, sizeof b), KVCFG_E_ARG);
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, 0x100), "");
  // Update the selected tag.
  ASSERT_EQ(kvCfgTag_set_attrval(tag, KVCFG_ATTR_DESCRIPTION, "main motor"), 0);
  ASSERT_EQ(kvCfgObj_select_update(obj, tag, ve), 0);
  // A name not there: nothing selected, the record emptied.
  EXPECT_EQ(kvCfgObj_select_name(obj, "VALVE", tag), KVCFG_E_NOTFOUND);
  EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_NAME), "");
  EXPECT_EQ(kvCfgObj_select_update(obj, tag, ve), KVCFG_E_NOROW);
  kvCfgObj_select_end(obj);
  // Add: a name taken in any case is refused, a new one goes in.
  shown().clear();
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "mOtOr");
  EXPECT_EQ(kvCfgObj_add(obj, tag, ve), KVCFG_E_DUPLICATE);
  EXPECT_STREQ(kvCfgValErr_get_field(ve), "NAME");
  EXPECT_EQ(shown().size(), 1u);
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "Valve");
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_TYPE, "DIGITAL");
  ASSERT_EQ(kvCfgObj_add(obj, tag, ve), 0);
  // Over-long attributes are refused and name the attribute.
  struct {
    int attr;
    size_t len;
    const char* name;
  } longs[] = {{KVCFG_ATTR_NAME, 49, "NAME"}, {KVCFG_ATTR_DOMAIN, 9, "DOMAIN"},
               {KVCFG_ATTR_DIMENSION, 17, "DIMENSION"}, {KVCFG_ATTR_TYPE, 9, "TYPE"},
               {KVCFG_ATTR_DESCRIPTION, 82, "DESCRIPTION"}};
  for (const auto& l : longs) {
    KVCFG_TAG t2 = 0;
    kvCfgTag_create(&t2);
    kvCfgTag_set_attrval(t2, KVCFG_ATTR_NAME, "LONGONE");
    EXPECT_EQ(kvCfgTag_set_attrval(t2, l.attr, std::string(l.len, 'q').c_str()), KVCFG_E_TOOLONG);
    EXPECT_EQ(kvCfgObj_add(obj, t2, ve), KVCFG_E_TOOLONG) << l.name;
    EXPECT_STREQ(kvCfgValErr_get_field(ve), l.name);
    kvCfgTag_set_attrval(t2, l.attr, std::string(l.len - 1, 'q').c_str());
    if (l.attr != KVCFG_ATTR_NAME) {
      EXPECT_EQ(kvCfgObj_add(obj, t2, ve), 0) << l.name;
    }
    kvCfgObj_select_begin(obj);
    if (kvCfgObj_select_name(obj, "LONGONE", t2) == 0) kvCfgObj_select_delete(obj);
    kvCfgObj_select_end(obj);
    kvCfgTag_destroy(&t2);
  }
  // Walk in name order without regard to case; delete one on the way.
  ASSERT_EQ(kvCfgObj_select_begin(obj), 0);
  std::vector<std::string> names;
  for (int r = kvCfgObj_select_first(obj, tag); r == 0; r = kvCfgObj_select_next(obj, tag)) {
    names.push_back(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_NAME));
    if (names.back() == "Motor") {
      EXPECT_STREQ(kvCfgTag_get_attrvalp(tag, KVCFG_ATTR_DESCRIPTION), "main motor");
      ASSERT_EQ(kvCfgObj_select_delete(obj), 0);
    }
  }
  kvCfgObj_select_end(obj);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Motor", "Valve"}));
  ASSERT_EQ(kvCfgObj_select_begin(obj), 0);
  EXPECT_EQ(kvCfgObj_select_name(obj, "motor", tag), KVCFG_E_NOTFOUND);
  ASSERT_EQ(kvCfgObj_select_name(obj, "valve", tag), 0);
  // A rename to a name another tag has is refused; to its own name in other case it passes.
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "a");
  EXPECT_EQ(kvCfgObj_select_update(obj, tag, ve), KVCFG_E_DUPLICATE);
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "VALVE");
  EXPECT_EQ(kvCfgObj_select_update(obj, tag, ve), 0);
  kvCfgObj_select_end(obj);
  EXPECT_EQ(kvCfgObj_select_name(obj, "VALVE", tag), KVCFG_E_STATE);
  // The row calls do not take the object database, nor the tag calls a row CDB.
  EXPECT_EQ(kvCfgCDB_select_begin(obj), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgObj_select_begin(hdr), KVCFG_E_HANDLE);
  EXPECT_STREQ(kvCfgCDB_get_name(obj), "OBJECT");
  kvCfgTag_destroy(&tag);
  kvCfgValErr_destroy(&ve);
  EXPECT_EQ(tag, 0u);
}

TEST_P(Conformance, AnEmptyObjectDatabaseGivesMinus18AndTakesATag) {
  Store empty(GetParam());
  ASSERT_EQ(empty.load("ac QSL qsl.ac\nend\n"), "");
  KVCFG_SESS s = 0;
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  ASSERT_EQ(kvCfgSess_open(nullptr, empty.kvapp.c_str(), &s), 0);
  ASSERT_EQ(kvCfgObj_get_cdb(s, &obj), 0);
  kvCfgTag_create(&tag);
  EXPECT_EQ(kvCfgObj_select_begin(obj), -18);
  EXPECT_EQ(kvCfgObj_select_name(obj, "T", tag), KVCFG_E_NOTFOUND);  // the selection has begun
  EXPECT_NE(kvCfgObj_select_first(obj, tag), 0);
  EXPECT_EQ(kvCfgObj_select_end(obj), 0);
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "T");
  EXPECT_EQ(kvCfgObj_add(obj, tag, 0), 0);
  EXPECT_EQ(kvCfgObj_select_begin(obj), 0);
  EXPECT_EQ(kvCfgObj_select_name(obj, "t", tag), 0);
  kvCfgObj_select_end(obj);
  kvCfgTag_destroy(&tag);
  EXPECT_EQ(kvCfgSess_close(&s), 0);
  EXPECT_TRUE(shown().empty());
}

TEST_P(Conformance, StaleAndWrongHandlesGiveAnErrorCode) {
  KVCFG_FLD f = 0;
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  KVCFG_VALERR ve = 0;
  ASSERT_EQ(kvCfgCDB_find_fld(hdr, "DESC", &f), 0);
  ASSERT_EQ(kvCfgObj_get_cdb(sess, &obj), 0);
  kvCfgTag_create(&tag);
  kvCfgValErr_create(&ve);
  // Wrong kinds, none and made-up values.
  for (KVCFG_HANDLE h : {KVCFG_HANDLE(0), KVCFG_HANDLE(0xFFFFFFFF), KVCFG_HANDLE(1), f ^ 0x100000u, ac, tag}) {
    EXPECT_EQ(kvCfgCDB_select_begin(h), KVCFG_E_HANDLE) << h;
    EXPECT_EQ(kvCfgFld_set_value(h == ac ? hdr : h, "x"), KVCFG_E_HANDLE) << h;
    EXPECT_EQ(kvCfgSess_num_ac(h), KVCFG_E_HANDLE) << h;
    EXPECT_STREQ(kvCfgAC_get_task(h == ac ? hdr : h), "");
    EXPECT_EQ(kvCfgObj_add(h == tag ? obj : h, tag == h ? obj : tag, 0), KVCFG_E_HANDLE) << h;
  }
  KVCFG_TAG copy = tag, vcopy = ve;
  kvCfgTag_destroy(&tag);
  kvCfgValErr_destroy(&ve);
  EXPECT_EQ(kvCfgTag_set_attrval(copy, KVCFG_ATTR_NAME, "x"), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgTag_destroy(&copy), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgValErr_get_code(vcopy), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgCDB_select_update(hdr, vcopy), KVCFG_E_HANDLE);
  // After the session closes, everything it handed out is stale, also once the slots are reused.
  KVCFG_SESS old = sess;
  ASSERT_EQ(kvCfgSess_close(&sess), 0);
  EXPECT_EQ(sess, 0u);
  ASSERT_EQ(kvCfgSess_open(nullptr, store.kvapp.c_str(), &sess), 0);
  KVCFG_AC a = 0;
  kvCfgSess_nth_ac(sess, 0, &a);
  kvCfgAC_open_cdbs(a, 1);
  EXPECT_EQ(kvCfgSess_num_ac(old), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgSess_close(&old), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgAC_open_cdbs(ac, 1), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgCDB_select_begin(hdr), KVCFG_E_HANDLE);
  EXPECT_EQ(kvCfgCDB_select_first(info), KVCFG_E_HANDLE);
  char b[8] = "keep";
  EXPECT_EQ(kvCfgFld_get_value(f, b, sizeof b), KVCFG_E_HANDLE);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(kvCfgObj_select_begin(obj), KVCFG_E_HANDLE);
  EXPECT_STREQ(kvCfgAC_get_filename(ac), "");
  KVCFG_LASTERR le;
  kvCfg_last_error(&le);
  EXPECT_EQ(le.code, KVCFG_E_HANDLE);
  EXPECT_STREQ(kvCfg_error_text(-10), "configuration databases already open");
  EXPECT_STREQ(kvCfg_error_text(-18), "the object database holds no tag");
  EXPECT_STREQ(kvCfg_error_text(-999), "unknown result code");
  EXPECT_TRUE(shown().empty());
}

TEST_P(Conformance, ATransactionCommitsOrRollsBackAsOne) {
  std::string before = store.dump();
  ASSERT_EQ(kvCfgSess_begin(sess), 0);
  EXPECT_EQ(kvCfgSess_begin(sess), KVCFG_E_TXN);
  ASSERT_TRUE(seek(hdr, "TABLE_NAME", "T2"));
  ASSERT_EQ(kvCfgCDB_select_delete(hdr), 0);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "NEW"), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, 0), 0);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "NEW"}));
  ASSERT_EQ(kvCfgSess_rollback(sess), 0);
  EXPECT_EQ(kvCfgSess_rollback(sess), KVCFG_E_TXN);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "T2"}));
  EXPECT_EQ(store.dump(), before);
  // Committed, the writes stay.
  ASSERT_EQ(kvCfgSess_begin(sess), 0);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "T3"), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, 0), 0);
  ASSERT_EQ(kvCfgSess_commit(sess), 0);
  EXPECT_EQ(kvCfgSess_commit(sess), KVCFG_E_TXN);
  // A session closed inside a transaction rolls it back.
  ASSERT_EQ(kvCfgSess_begin(sess), 0);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "LOST"), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, 0), 0);
  ASSERT_EQ(kvCfgSess_close(&sess), 0);
  ASSERT_EQ(kvCfgSess_open(nullptr, store.kvapp.c_str(), &sess), 0);
  KVCFG_AC a = 0;
  kvCfgSess_nth_ac(sess, 0, &a);
  ASSERT_EQ(kvCfgAC_open_cdbs(a, 1), 0);
  kvCfgAC_nth_hdrcdb(a, 0, &hdr);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "T2", "T3"}));
}

TEST_P(Conformance, TheSequenceRunsOutAfterTheLargestNumber) {
  KVCFG_FLD s = 0;
  kvCfgCDB_get_seqfld(hdr, &s);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "LAST"), 0);
  ASSERT_EQ(kvCfgSeq_set_value(s, 0xFFFFFFFFu), 0);
  ASSERT_EQ(kvCfgCDB_row_insert(hdr, 0), 0);
  EXPECT_EQ(seq_of(hdr), 0xFFFFFFFFu);
  ASSERT_EQ(set(hdr, "TABLE_NAME", "MORE"), 0);
  EXPECT_EQ(kvCfgCDB_row_insert(hdr, 0), KVCFG_E_SEQ);
  EXPECT_EQ(walk(hdr, "TABLE_NAME"), (std::vector<std::string>{"T0", "T1", "T2", "LAST"}));
  // The sequence field reads and takes decimal text too, checked.
  KVCFG_FLD f = 0;
  kvCfgCDB_get_seqfld(hdr, &f);
  for (const char* bad : {"", "-1", "4294967296", "12x", " 1"}) EXPECT_EQ(kvCfgFld_set_value(f, bad), KVCFG_E_ARG) << bad;
  EXPECT_EQ(kvCfgFld_set_value(f, "4294967294"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, Conformance, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sqlite" : "Memory"; });

}  // namespace

}  // namespace conformance_test
