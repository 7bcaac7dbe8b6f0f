// The alarm group reader on configurations written through Cnfstore: which rows become groups,
// in which order, with which message, and what a Kvapp without them gives.
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ac_grpcfg.h"
#include "kvcfg.h"
#include "kvcfg_text.h"

namespace grpcfg_test {

namespace {

// A file that cannot be opened gives an empty text, not an error.
std::string fixture(const std::string &name) {
  std::ifstream in(std::string(CNF_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Groups = std::vector<std::pair<std::u16string, std::u16string>>;

// The field rows is the return value of ReadSharedGroups, which also counts rows that add no
// group: a repeated name or a row without a name. So 4 rows can leave 3 groups.
struct Case {
  const char *what;
  std::string text;
  int rows;
  Groups groups;
};

// The ac block is left open on purpose: the last "end" here closes only the cdb, and each case
// appends its rows and the final "end".
const char kPlainAC[] = "ac FARWARDEN farwarden.ac \"Alarm logger\"\n"
                        "  cdb al_group\n    field DOMAIN 8 domain\n    field GRPNAM 32\n    field GRPMSG 80\n  end\n";

TEST(DesignGroupConfig, RowsOfTheSharedDomainBecomeGroupsInNameOrder) {
  // Groups are listed in the order Get must return them. By character code B (0x42) comes before a
  // (0x61) and b (0x62), whatever the order of the rows.
  const std::vector<Case> cases = {
      {"fixture: a repeated name keeps the later message, user rows left out", fixture("alarm_groups.cnf"), 4,
       {{u"BOILER", u"Boiler house and flue"}, {u"PUMPS", u"Pump station"}, {u"Zones", u"Zone alarms"}}},
      {"first FARWARDEN without al_group, second with it", fixture("alarm_groups_second.cnf"), 1,
       {{u"SECOND", u"Groups of the second node"}}},
      {"no FARWARDEN", "ac OTHER other.ac \"x\"\n  cdb al_group\n    field GRPNAM 32\n  end\n"
                       "  row al_group GRPNAM=A\nend\n", 0, {}},
      {"a row never takes its neighbour's texts",
       std::string(kPlainAC) + "  row al_group DOMAIN=SHARED GRPNAM=A GRPMSG=\"first\"\n"
                               "  row al_group DOMAIN=SHARED GRPNAM=B\n"
                               "  row al_group DOMAIN=SHARED GRPMSG=\"no name\"\nend\n",
       3, {{u"A", u"first"}, {u"B", u""}}},
      {"names ordered by character code, case kept",
       std::string(kPlainAC) + "  row al_group DOMAIN=SHARED GRPNAM=b GRPMSG=1\n"
                               "  row al_group DOMAIN=SHARED GRPNAM=B GRPMSG=2\n"
                               "  row al_group DOMAIN=SHARED GRPNAM=a GRPMSG=3\nend\n",
       3, {{u"B", u"2"}, {u"a", u"3"}, {u"b", u"1"}}},
      {"a name longer than the reader's buffer is cut to 99 characters",
       "ac FARWARDEN f.ac \"x\"\n  cdb al_group\n    field DOMAIN 8 domain\n    field GRPNAM 150\n  end\n"
       "  row al_group DOMAIN=SHARED GRPNAM=" + std::string(120, 'N') + "\nend\n",
       1, {{std::u16string(99, u'N'), u""}}},
      {"a database without a message field",
       "ac FARWARDEN f.ac \"x\"\n  cdb al_group\n    field DOMAIN 8 domain\n    field GRPNAM 32\n  end\n"
       "  row al_group DOMAIN=SHARED GRPNAM=ONLY\nend\n",
       1, {{u"ONLY", u""}}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own memory store, mem:grpcfg0, mem:grpcfg1 and so on, so no rows are
    // carried over from the case before.
    std::string store = "mem:grpcfg" + std::to_string(n++), err;
    ASSERT_EQ(kvcfg::text_load(store, c.text, c.what, err), 0) << err;
    // Widening character by character is enough because the store name is plain ASCII.
    std::u16string kvapp(store.begin(), store.end());
    CGroupConfig reader;
    // Twice on one reader: a second open starts again from an empty map and the first search.
    for (int round = 0; round < 2; round++) {
      reader.Open(kvapp.c_str(), u"");
      EXPECT_EQ(reader.ReadSharedGroups(), c.rows);
      Groups got;
      std::u16string name, message;
      // Get returns false for the first index past the last group, which ends the loop.
      for (size_t i = 0; reader.Get(i, name, message); i++) {
        got.emplace_back(name, message);
      }
      EXPECT_EQ(got, c.groups);
      EXPECT_EQ(reader.Count(), c.groups.size());
      reader.Close();
      // Close has to drop the groups as well: index 0 finds nothing even when the round had read
      // some.
      EXPECT_FALSE(reader.Get(0, name, message));
    }
    // Dropped only after the second round has closed the reader, since both rounds read the same
    // store.
    kvCfgMem_drop(store.c_str());
  }
}

TEST(DesignGroupConfig, WithoutASessionNothingIsFound) {
  CGroupConfig reader;
  // The open itself is not checked; a directory that does not exist shows up as 0 rows and no
  // groups, and Close must still work afterwards.
  reader.Open(u"/nonexistent/kvapp/dir", u"");
  EXPECT_EQ(reader.ReadSharedGroups(), 0);
  EXPECT_EQ(reader.Count(), 0u);
  reader.Close();
  // Without an open at all.
  CGroupConfig never;
  // This reader is also destroyed without a Close, so neither reading nor destruction may depend
  // on an earlier Open.
  EXPECT_EQ(never.ReadSharedGroups(), 0);
}

} // namespace

}  // namespace grpcfg_test
