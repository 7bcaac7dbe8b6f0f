// The parts of the history library that need no database: serial-id key texts, query
// definitions and the keep flag, the aux definitions of a new aux table (the identifier refusal
// among them), the bindings' row buffers, and the choice of the OFFSET column's name.
#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spchist.h"
#include "spcmsg.h"
#include "spctask.h"

namespace history_unit_test {

namespace {

// Checks the parts of the history library that work on structures in memory, without a database
// session. The fixture loads the message texts before each test, because several tests look for a
// name in spc_msg_buffer after a refused call. The keep flag, the table definitions in
// spc_hist_tables and spc_offset_state are shared by the whole process, so a test that changes
// them must leave them as the next one expects. The definition tests chain AUX_DEF records by
// their next pointers and read the outcome from the status and column of each record.
class HistoryUnit : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The final 1 overwrites a value inherited from the shell, so the tests do not depend on the
    // environment they are started from.
    setenv("KVHOME", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    setenv("KVLANGUAGE", "en", 1);
    spc_msg_init("qualtrend");
    spc_keep_cursors = 1;
  }
  void TearDown() override
  {
    // Reset here as well, since a test may end with the flag at 0 or leave early through a failed
    // ASSERT.
    spc_keep_cursors = 1;
    spc_msg_free();
  }
};

// A key is the name, a colon and the ids joined by '-'. Without ids the colon goes too, and
// without a name the key starts at the first id.
TEST_F(HistoryUnit, SerialIdKeys)
{
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    int size;
    const char* want;
  } cases[] = {
      {"DORC_TRAN", {3, 7}, 64, "DORC_TRAN:3-7"},
      {"MEAS_INST", {}, 64, "MEAS_INST"},
      {nullptr, {3, 7}, 64, "3-7"},
      {"MEAS_HIST", {-17}, 64, "MEAS_HIST:-17"},
      {"ABCDEFGHIJ", {12345}, 8, "ABCDEFG"},  // bounded: the last character is cut as the final '-'
  };
  for (const Case& c : cases) {
    char buf[65];
    SCOPED_TRACE(c.want);
    // The size counts the terminating zero: size 8 leaves room for seven characters, so ABCDEFGHIJ
    // with id 12345 ends as ABCDEFG.
    EXPECT_STREQ(spc_sid_key(c.name, int32_t(c.ids.size()), c.ids.data(), buf, c.size), c.want);
  }
  char buf[65];
  EXPECT_EQ(spc_sid_key("X", 0, nullptr, buf, 0), nullptr);
  EXPECT_EQ(spc_sid_key("X", 0, nullptr, nullptr, 64), nullptr);
  BTBL* b = btbl_new("MEAS_HIST", spc_hist_tables[HT_MEAS_HIST].def, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(btbl_sid_key(b, 17), "MEAS_HIST:17");
  EXPECT_EQ(btbl_sid_key(nullptr, 17), nullptr);
  btbl_free(b);
}

TEST_F(HistoryUnit, QueryDefinitionsAndTheKeepFlag)
{
  // Passing no definition makes qdef_set allocate one, which the caller releases with qdef_free.
  // The distinct arguments show which one lands in which field.
  QDEF* q = qdef_set(nullptr, 1, 2, 3, 4, 5, 1.5, 9.5);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->spc_id, 1);
  EXPECT_EQ(q->seq, 4);
  EXPECT_EQ(q->range_fid, 5);
  EXPECT_EQ(q->high, 9.5);
  // A given definition is zero-filled first.
  qdef_set_loc(q, 7, 8, 9);
  EXPECT_EQ(q->spc_id, 0);
  EXPECT_EQ(q->range_fid, 0);
  EXPECT_EQ(q->status, 9);
  qdef_set_inst_range(q, 17, 3, 4);
  EXPECT_EQ(q->inst_id, 17);
  EXPECT_EQ(q->low, 3.0);
  qdef_set_flags(q, 3);
  EXPECT_EQ(q->flags, 3);
  // With the keep flag at 0, qdef_set_flags drops bit 2 and keeps the others: 3 (binary 011)
  // becomes 1 and 7 (binary 111) becomes 5.
  spc_keep_cursors = 0;
  qdef_set_flags(q, 3);
  EXPECT_EQ(q->flags, 1);
  qdef_set_flags(q, 7);
  EXPECT_EQ(q->flags, 5);
  EXPECT_EQ(qdef_set_flags(nullptr, 3), nullptr);
  qdef_free(q);
}

TEST_F(HistoryUnit, BindingsAndTheirRowBuffers)
{
  // A row count of zero or less falls back to 100 rows, while 7 is taken as given. The buffer's
  // capacity must follow the same number.
  for (int rows : {0, -5, 7}) {
    BTBL* b = btbl_new("SUBG_STAT", spc_hist_tables[HT_SUBG_STAT].def, int16_t(rows));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->rows, rows > 0 ? rows : 100);
    EXPECT_EQ(b->hsdata->ncols, 5);
    EXPECT_EQ(b->hsdata->cap, b->rows);
    EXPECT_STREQ(b->hsdata->col[2].name, "LAST_TRAN");
    btbl_free(b);
  }
  EXPECT_EQ(btbl_new(nullptr, spc_hist_tables[0].def, 0), nullptr);
  EXPECT_EQ(btbl_new("X", nullptr, 0), nullptr);
  // The field counts of the sixteen tables.
  const int nf[HT_COUNT] = {9, 10, 6, 6, 7, 7, 4, 4, 6, 6, 14, 11, 5, 5, 4, 5};
  for (int i = 0; i < HT_COUNT; i++)
    EXPECT_EQ(spc_hist_tables[i].def->nfields, nf[i]) << spc_hist_tables[i].name;
  // These names are shared and can be switched to OFFSEV, so this check relies on the offset test
  // putting them back.
  EXPECT_STREQ(spc_hist_tables[HT_MEAS_HIST].def->fields[MEHI_OFFSET_FID].name, "OFFSET");
  EXPECT_STREQ(spc_hist_tables[HT_INSP_HIST].def->fields[INHI_OFFSET_FID].name, "OFFSET");
}

TEST_F(HistoryUnit, RecordHandlersRefuseNullArguments)
{
  BTBL* b = btbl_new("SUBG_STAT", spc_hist_tables[HT_SUBG_STAT].def, 1);
  APST_REC in{3, 4, 99, 1, 0}, out{};
  EXPECT_EQ(apst_rec2da(b->hsdata, 0, &in), 0);
  EXPECT_EQ(apst_da2rec(&out, b->hsdata, 0), 0);
  // A record written to row 0 and read back must match byte for byte.
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  // The result tells which argument is missing: -1 for the first, 1 for the second.
  EXPECT_EQ(apst_rec2da(nullptr, 0, &in), -1);
  EXPECT_EQ(apst_da2rec(&out, nullptr, 0), 1);
  EXPECT_EQ(apst_copy_rec(nullptr, &out), -1);
  EXPECT_EQ(apst_copy_rec(&in, nullptr), 1);
  btbl_free(b);
}

// Builds a definition from zeroed memory, so the name stays terminated even when it is cut to fit.
AUX_DEF aux(const char* name, int type, int length = 0)
{
  AUX_DEF d{};
  std::memcpy(d.name, name, std::min(std::strlen(name), sizeof d.name - 1));
  d.type = int16_t(type);
  d.length = int16_t(length);
  return d;
}

TEST_F(HistoryUnit, AuxDefinitionsOfANewTable)
{
  std::vector<AUX_DEF> d = {aux("spc_id", 2),         aux("Weight", 2),   aux("weight", 2), aux("x;DROP", 3, 8),
                            aux("1st", 2),            aux("Colour", 3, 12), aux("Odd", 9), aux("a b", 2),
                            aux("SEVENTEEN_CHARS_", 2)};
  // Linked only once the vector is complete, because growing it would move the elements and leave
  // the next pointers dangling.
  for (size_t i = 0; i + 1 < d.size(); i++)
    d[i].next = &d[i + 1];
  DBS_TBLDEF* def = aux_def_tables("DIMN_AUX", d.data());
  ASSERT_NE(def, nullptr);
  // Columns 0 to 4 belong to the fixed fields, so the first accepted definition gets 5. Refused
  // ones use up no number: Weight is 5, Colour 6 and the last one 7. The second weight is a
  // duplicate because names are compared without regard to case.
  struct Want {
    int status, column;
  } want[] = {{AUX_FIXED, -1},   {AUX_OK, 5},      {AUX_DUP, -1},     {AUX_BADNAME, -1}, {AUX_BADNAME, -1},
              {AUX_OK, 6},       {AUX_BADTYPE, -1}, {AUX_BADNAME, -1}, {AUX_OK, 7}};
  for (size_t i = 0; i < d.size(); i++) {
    SCOPED_TRACE(d[i].name);
    EXPECT_EQ(d[i].status, want[i].status);
    EXPECT_EQ(d[i].column, want[i].column);
  }
  // Five fixed fields plus three accepted definitions. An ASSERT, since the loop below reads eight
  // entries.
  ASSERT_EQ(def->nfields, 8);
  const char* names[] = {"AUX_TRAN", "SPC_ID", "SUB_ID", "DORC_ID", "DORC_SEQ", "WEIGHT", "COLOUR", "SEVENTEEN_CHARS_"};
  for (int i = 0; i < 8; i++)
    EXPECT_STREQ(def->fields[i].name, names[i]);
  EXPECT_EQ(def->fields[6].length, 12);
  ASSERT_EQ(def->nindexes, 1);
  EXPECT_STREQ(def->indexes[0].suffix, "_ID_NDX");
  EXPECT_EQ(def->indexes[0].nfields, 5);
  dbs_free_tbldef(def);

  // Nothing valid: no table, message 5444.
  AUX_DEF bad[2] = {aux("sub_id", 1), aux("a-b", 1)};
  bad[0].next = &bad[1];
  EXPECT_EQ(aux_def_tables("CHAR_AUX", bad), nullptr);
  EXPECT_NE(std::string(spc_msg_buffer).find("CHAR_AUX"), std::string::npos) << spc_msg_buffer;
}

TEST_F(HistoryUnit, AnExistingAuxTableIsCheckedAndItsFixedFieldsComeFirst)
{
  // The fixed fields are scattered on purpose among WEIGHT and NOTE, so that the reordering has
  // something to do.
  DBS_TBLDEF* def = dbs_new_tbldef(7, 0);
  const char* n[] = {"WEIGHT", "AUX_TRAN", "SPC_ID", "NOTE", "SUB_ID", "DORC_ID", "DORC_SEQ"};
  const int t[] = {2, 4, 1, 3, 1, 1, 1};
  for (int i = 0; i < 7; i++)
    dbs_set_field(def, i, n[i], t[i], t[i] == 3 ? 20 : 0);
  // Each definition meets a different outcome: note asks for 30 characters where the column has
  // 20, gone has no column, and the second Note asks for a number where the column is text.
  std::vector<AUX_DEF> d = {aux("weight", 2), aux("note", 3, 30), aux("gone", 2), aux("dorc_seq", 1),
                            aux("Note", 2), aux("we;ght", 2)};
  for (size_t i = 0; i + 1 < d.size(); i++)
    d[i].next = &d[i + 1];
  // Reorders the fields of the given table definition in place, so column numbers must be read
  // after this call.
  ASSERT_EQ(aux_open_tran(def, d.data(), 1), 0);
  const char* fixed[] = {"AUX_TRAN", "SPC_ID", "SUB_ID", "DORC_ID", "DORC_SEQ"};
  for (int i = 0; i < 5; i++)
    EXPECT_STREQ(def->fields[i].name, fixed[i]);
  EXPECT_EQ(d[0].status, AUX_OK);
  EXPECT_STREQ(def->fields[d[0].column].name, "WEIGHT");
  EXPECT_EQ(d[1].status, AUX_LENGTH);
  EXPECT_EQ(d[2].status, AUX_MISSING);
  EXPECT_EQ(d[3].status, AUX_FIXED);
  EXPECT_EQ(d[4].status, AUX_TYPE);
  EXPECT_EQ(d[5].status, AUX_BADNAME);
  EXPECT_EQ(d[5].column, -1);
  dbs_free_tbldef(def);

  // Without the fixed field SPC_ID the whole table is refused, and the message names the field.
  DBS_TBLDEF* lacking = dbs_new_tbldef(2, 0);
  dbs_set_field(lacking, 0, "AUX_TRAN", 4, 0);
  dbs_set_field(lacking, 1, "WEIGHT", 2, 0);
  EXPECT_EQ(aux_open_tran(lacking, d.data(), 1), -1);
  EXPECT_NE(std::string(spc_msg_buffer).find("SPC_ID"), std::string::npos) << spc_msg_buffer;
  dbs_free_tbldef(lacking);
}

TEST_F(HistoryUnit, TheOffsetColumnIsChosenOnceAndRefusedAfterwards)
{
  GTBL_MGR* m = gtbl_mgr_create();
  ASSERT_NE(m, nullptr);
  // The column name is held both in the shared table definitions and in each binding's row buffer,
  // so a switch has to reach both.
  HS_DA* mehi = m->common->hist[HT_MEAS_HIST]->hsdata;
  HS_DA* inhi = m->common->hist[HT_INSP_HIST]->hsdata;
  // Our historian: OFFSET, after which the other server is refused.
  spc_offset_state = 0;
  EXPECT_EQ(gtbl_offset_decide(m, 1, 0), 0);
  EXPECT_EQ(spc_offset_state, -1);
  EXPECT_EQ(gtbl_offset_decide(m, 1, 0), 0);
  EXPECT_EQ(gtbl_offset_decide(m, 6, 8), -1);
  EXPECT_NE(std::string(spc_msg_buffer).find("OFFSEV"), std::string::npos);
  EXPECT_STREQ(mehi->col[MEHI_OFFSET_FID].name, "OFFSET");

  // The server of kind 6 level 8 first: OFFSEV everywhere; another server then refused.
  spc_offset_state = 0;
  EXPECT_EQ(gtbl_offset_decide(m, 6, 8), 0);
  EXPECT_EQ(spc_offset_state, 1);
  EXPECT_STREQ(spc_hist_tables[HT_MEAS_HIST].def->fields[MEHI_OFFSET_FID].name, "OFFSEV");
  EXPECT_STREQ(spc_hist_tables[HT_INSP_HIST].def->fields[INHI_OFFSET_FID].name, "OFFSEV");
  EXPECT_STREQ(mehi->col[MEHI_OFFSET_FID].name, "OFFSEV");
  EXPECT_STREQ(inhi->col[INHI_OFFSET_FID].name, "OFFSEV");
  EXPECT_EQ(gtbl_offset_decide(m, 6, 8), 0);
  EXPECT_EQ(gtbl_offset_decide(m, 1, 0), -1);
  // The level counts as well as the kind: 6 with level 7 is refused where 6 with level 8 passes.
  EXPECT_EQ(gtbl_offset_decide(m, 6, 7), -1);

  // The -F2 switch: OFFSEV named before any session, every server accepted.
  spc_offset_state = 0;
  for (auto [k, l] : {std::pair{1, 0}, {6, 8}, {3, 0}})
    EXPECT_EQ(gtbl_offset_decide(m, k, l), 0);
  EXPECT_EQ(spc_offset_state, 0);
  gtbl_mgr_free(m);

  // Back to OFFSET for the tests after this one.
  std::strcpy(const_cast<char*>(spc_hist_tables[HT_MEAS_HIST].def->fields[MEHI_OFFSET_FID].name), "OFFSET");
  // Written through a const_cast into the shared definitions. Both names have six characters, so
  // the text fits.
  std::strcpy(const_cast<char*>(spc_hist_tables[HT_INSP_HIST].def->fields[INHI_OFFSET_FID].name), "OFFSET");
  spc_offset_state = 0;
}

}  // namespace

}  // namespace history_unit_test
