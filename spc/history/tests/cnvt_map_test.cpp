// The map file and the external counters of a conversion: the grammar of the map file (chunks of
// 79 characters, words of 16, comments, duplicates, table names that are no identifiers) without
// a database, and the counters under "SPCSERIALID" read from a real Rowvault on SQLite and
// PostgreSQL into the locations' subgroups, and the characteristic names that fit the master table.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hist_plant.h"
#include "spccnvt.h"
#include "spcmsg.h"

namespace cnvt_map_test {

namespace {

using namespace histplant;

// The process id in the name keeps test processes running side by side off each other's files. A
// failed open is not reported here: the path comes back all the same, and the caller's
// expectations fail later. The caller removes the file.
std::string write_file(const std::string& name, const std::string& text)
{
  std::string path = ::testing::TempDir() + name + std::to_string(getpid());
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  return path;
}

// Follows the links in list order, so a comparison with the text also checks the order of
// locations and subgroups. The three numbers of a subgroup are its last sample, subgroup and
// moving ids, as in "LINE1:450,2500,2600 ". A null list gives an empty text.
std::string describe(const RQT5_LOC* l)
{
  std::string out;
  for (; l; l = l->next) {
    out += std::string(l->smp_table) + "/" + l->sub_table + "/" + l->name + "[";
    for (const RQT5_SUB* s = l->subs; s; s = s->next)
      out += std::string(s->name) + ":" + std::to_string(s->last_smp) + "," + std::to_string(s->last_sub) + "," +
             std::to_string(s->last_mvg) + " ";
    out += "] ";
  }
  return out;
}

// The environment is set before the messages are loaded, and the language is fixed because the
// tests compare English wording.
class MapFile : public ::testing::Test {
 protected:
  void SetUp() override
  {
    setenv("KVHOME", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
    setenv("KVLANGUAGE", "en", 1);
    spc_msg_init("qualtrend");
  }
  void TearDown() override { spc_msg_free(); }
};

TEST_F(MapFile, GrammarOfTheMapFile)
{
  // "SMPA SUBA P1" has 12 characters, so 67 blanks fill the first chunk of 79 and the text
  // appended after them starts the second chunk.
  const std::string pad(79 - 12, ' ');
  struct Case {
    const char* what;
    std::string text;
    int want_n;
    std::string want;   // the list, or a part of the message for a failure
  } cases[] = {
      {"comments only", "* first\n\n   * indented\n\t\n", 0, ""},
      {"newest first", "SMPA SUBA P1\n  SMPB   SUBB  P2  \n", 2, "SMPB/SUBB/P2[] SMPA/SUBA/P1[] "},
      {"duplicate pair keeps the first", "SMPA SUBA PLANT1\nSMPA SUBA PLANT2\n", 1, "SMPA/SUBA/PLANT1[] "},
      {"same sample table, other subgroup table", "SMPA SUBA P1\nSMPA SUBB P2\n", 2,
       "SMPA/SUBB/P2[] SMPA/SUBA/P1[] "},
      {"extra words ignored, CRLF", "SMPA SUBA P1 more words\r\n", 1, "SMPA/SUBA/P1[] "},
      {"a long word continues as the next", "ABCDEFGHIJKLMNOPQR SUBA\n", 1, "ABCDEFGHIJKLMNOP/QR/SUBA[] "},
      {"two words", "* c\nSMPA SUBA P1\nSMPB SUBB\n", -1, "line 3 is not valid"},
      {"a long line is two chunks", "SMPA SUBA P1" + pad + "SMPB SUBB\n", -1, "line 2 is not valid"},
      {"chunks count as lines", "SMPA SUBA P1" + pad + "SMPB SUBB P2\nSMPC\n", -1, "line 3 is not valid"},
      {"sample table no identifier", "SMPA SUBA P1\nSMP-A SUBA P2\n", -1, "line 2 is not valid"},
      {"subgroup table with SQL", "SMPA SUBA;DROP P1\n", -1, "line 1 is not valid"},
      {"table name starting with a digit", "1SMP SUBA P1\n", -1, "line 1 is not valid"},
      {"location name is no table name", "SMPA SUBA P-1\n", 1, "SMPA/SUBA/P-1[] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = write_file("map", c.text);
    // A pointer that is neither null nor valid shows that the reader sets the list itself, to null
    // for a map of comments only and for a failure.
    RQT5_LOC* locs = reinterpret_cast<RQT5_LOC*>(1);
    int n = cnvt_read_map(path.c_str(), &locs);
    EXPECT_EQ(n, c.want_n);
    if (n >= 0) {
      EXPECT_EQ(describe(locs), c.want);
    } else {
      EXPECT_EQ(locs, nullptr);
      EXPECT_NE(msg().find(c.want), std::string::npos) << msg();
      EXPECT_NE(msg().find(path), std::string::npos) << msg();
    }
    // Also reached after a failed read, where the list is null.
    cnvt_free_locations(&locs);
    std::remove(path.c_str());
  }
}

TEST_F(MapFile, MissingFileAndNullArguments)
{
  RQT5_LOC* locs = nullptr;
  std::string path = ::testing::TempDir() + "no_such_map_file";
  EXPECT_EQ(cnvt_read_map(path.c_str(), &locs), -1);
  EXPECT_EQ(msg(), "Cannot open the map file " + path);
  EXPECT_EQ(locs, nullptr);
  EXPECT_EQ(cnvt_read_map(nullptr, &locs), -1);
  EXPECT_EQ(cnvt_read_map(path.c_str(), nullptr), -1);
  EXPECT_EQ(msg(), "Null argument: MAPFILE || LOCS");
}

using CnvtDb = PlantTest;

TEST_P(CnvtDb, CountersFillTheSubgroupsOfTheirLocations)
{
  std::string map = write_file("cmap", "SMPA SUBA P1\nSMPB SUBB P2\n");
  Result r = run("SPCV1", 1, [&](DBS_SESSION* s, Report& rep) {
    RQT5_LOC* locs = nullptr;
    rep.set("map", cnvt_read_map(map.c_str(), &locs));
    // Before the key table exists the listing fails; with counters of other references only it is empty.
    rep.set("no table", cnvt_read_sids(s, locs));
    // This first counter also brings the key table into being, so the next listing gives 0 instead
    // of -1. Its key would fit SMPA, so only its reference keeps it out.
    dbs_setup_sid(s, "OTHERREF", "SMPA_LINE3", 3, 1);
    dbs_commit(s, 0, 0);
    rep.set("none", cnvt_read_sids(s, locs));
    // All nine keys count in the result, even the three that fill no subgroup. "SMPALINE1" lacks
    // the underscore after the table name. SUBB_LINE9_MVG is stored before SUBB_LINE9 on purpose,
    // so the result cannot depend on the order of insertion.
    struct { const char* key; int32_t value; } sids[] = {
        {"SMPA_LINE1", 450}, {"SUBA_LINE1", 2500}, {"SUBA_LINE1_MVG", 2600},   // moving id of LINE1
        {"SUBA_LINE2_MVG", 30},                                                  // no LINE2: its own name
        {"SMPB_LINE9", 7}, {"OTHER_LINE1", 5}, {"SMPALINE1", 6},                 // ignored
        {"SUBB_LINE9_MVG", 70}, {"SUBB_LINE9", 60},
    };
    for (auto& k : sids) dbs_setup_sid(s, CNVT_SID_TBL, k.key, k.value, 1);
    dbs_commit(s, 0, 0);
    rep.set("count", cnvt_read_sids(s, locs));
    rep.set("locs", describe(locs));
    cnvt_free_locations(&locs);
  });
  std::remove(map.c_str());
  EXPECT_EQ(r["map"], "2");
  EXPECT_EQ(r["no table"], "-1");
  EXPECT_EQ(r["none"], "0");
  EXPECT_EQ(r["count"], "9");
  // SUBB_LINE9 sorts before SUBB_LINE9_MVG, so the moving counter finds its subgroup.
  EXPECT_EQ(r["locs"], "SMPB/SUBB/P2[LINE9:7,60,70 ] SMPA/SUBA/P1[LINE2_MVG:0,30,0 LINE1:450,2500,2600 ] ");
}

TEST_P(CnvtDb, LongCharacteristicNamesAreCutToUniqueNames)
{
  Result r = run("SPCV2", 1, [&](DBS_SESSION* s, Report& rep) {
    GTBL_MGR* m = gtbl_mgr_create();
    GTBL* g = gtbl_mgr_open(m, s, nullptr);
    if (!g) {
      rep.set("open", msg());
      gtbl_mgr_free(m);
      return;
    }
    DBS_DBMT* h = g->common->master[MT_CHAR];
    // Starts empty and grows with each new characteristic; the calls below share it, so a repeated
    // name gets its earlier id.
    RQT5_CHAR* chars = nullptr;
    // The first name is cut to its 16 leading letters. The second would be cut to the same name,
    // so it keeps 11 letters and takes a five-digit number, ABCDEFGHIJK00000; the last one gets
    // 00001.
    const char* names[] = {"ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPXY", " ABCDEFGHIJKLMNOPQR  ", "ATTR1", "ATTR1    ",
                           "ABCDEFGHIJKLMNOPZZ"};
    std::string ids;
    for (const char* n : names) ids += std::to_string(cnvt_char_id(s, h, &chars, n)) + " ";
    rep.set("ids", ids);
    std::string list;
    // The newest entry heads the list, so each one is put in front of the text to give the order
    // of creation.
    for (const RQT5_CHAR* c = chars; c; c = c->next) list = std::string(c->ext_name) + ">" + c->name + " " + list;
    rep.set("list", list);
    // Adding a name the table already holds returns its id. Getting 4 shows that the shortened
    // name was stored for the last characteristic.
    char back[] = "ABCDEFGHIJK00001";
    rep.set("stored", dbs_add_name_dbmt(s, h, back));
    rep.set("null", cnvt_char_id(s, h, nullptr, "X"));
    cnvt_free_chars(&chars);
    gtbl_close(m, g);
    gtbl_mgr_free(m);
  });
  // The key is set only when the open fails, so an empty text means the history was opened.
  EXPECT_EQ(r["open"], "");
  // Padding around a name does not make another characteristic.
  EXPECT_EQ(r["ids"], "1 2 1 3 3 4 ");
  EXPECT_EQ(r["list"], "ABCDEFGHIJKLMNOPQR>ABCDEFGHIJKLMNOP ABCDEFGHIJKLMNOPXY>ABCDEFGHIJK00000 ATTR1>ATTR1 "
                       "ABCDEFGHIJKLMNOPZZ>ABCDEFGHIJK00001 ");
  EXPECT_EQ(r["stored"], "4");
  EXPECT_EQ(r["null"], "-1");
}

// Runs each CnvtDb test once per backend, with the backend's name in the test name; the MapFile
// tests need no database and stay outside.
INSTANTIATE_TEST_SUITE_P(Backends, CnvtDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace cnvt_map_test
