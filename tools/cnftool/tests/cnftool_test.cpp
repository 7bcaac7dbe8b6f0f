// cnftool: the text form loaded and dumped again, faults in a text reported with their line and
// nothing loaded, the README's example, and seeded damage to a good text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kvcfg.h"
#include "kvcfg_text.h"
#include "kvmutate.h"
#include "kvtestkit.h"

namespace cnftool_test {

namespace {

// Runs the built cnftool as a child process and compares its exit code and output with expected
// text, while the two large loops, over faulty and over mutated texts, call the kvcfg text
// functions directly. The cnftool helper hides the temporary input file and the process handling.
// The tests share kCanonical, a text that a dump must reproduce byte for byte, so changing the
// dump's layout means changing it too.
const std::string kCnftool = std::string(KV_BIN_DIR) + "/cnftool";

struct Outcome {
  // Stays -1 when the program could not be started, which differs from the exit codes 0, 1 and 2
  // that the tests expect.
  int code = -1;
  std::string out;
};

// Runs the command with the given arguments and returns its exit code and output, including what
// it wrote to standard error. The argument "@input" stands for a temporary file holding input.
// That file lives as long as tmp, so the child has to be waited for before the function returns.
Outcome cnftool(const std::vector<std::string>& args, const std::string& input = "") {
  kvkit::TempDir tmp("cnft");
  std::vector<std::string> argv = {kCnftool};
  for (const std::string& a : args) argv.push_back(a == "@input" ? tmp.path + "/in.cnf" : a);
  std::ofstream(tmp.path + "/in.cnf") << input;
  kvkit::Program p;
  Outcome r;
  if (!p.start(argv)) return r;
  r.code = p.wait_exit(30000);
  r.out = p.output();
  return r;
}

// Text exactly as the dump writes it.
const char* kCanonical = R"(ac QNDBASE qn__.ac "Pelk stations"
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
    field DESC 60
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field TAG 48
    field ADDRESS 8
  end
  cdb STA_HDR
    field LOGIC_PORT 8
  end
  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1 DESC="first table"
    row QN__INFO TAG=PUMP1 ADDRESS=DB10.0
    row QN__INFO TAG=PUMP2 ADDRESS=DB10.2
  row QN__HDR DOMAIN=USER SEQ=7 TABLE_NAME=T2 DESC="quote \" backslash \\ tab \t cr \r nl \n high \xE9\xFF"
  row STA_HDR LOGIC_PORT=P1
end
ac EDI mbus.ac ""
  cdb "ODD=NAME"
    field "A=B" 4
    field "Q\"#" 4
  end
  row "ODD=NAME" "A=B"=1 "Q\"#"=2
end
tag FLOWS domain=SHARED dimension=8 type=ANALOG
tag PUMP1 domain=SHARED type=DIGITAL description="pump 1 running"
tag pump2 description="x=y #not a comment"
)";

TEST(Cnftool, ADumpGivesBackTheTextItWasLoadedFrom) {
  kvkit::TempDir a("cnfa"), b("cnfb");
  Outcome r = cnftool({"load", a.path, "@input"}, kCanonical);
  ASSERT_EQ(r.code, 0) << r.out;
  r = cnftool({"dump", a.path});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, kCanonical);
  // Loaded from standard input into another Kvapp, the dump dumps the same.
  kvkit::Program p;
  // The arguments after the script become $0, $1 and $2, so the paths need no escaping within the
  // script. The shell returns the exit code of the last command in the pipe, the load; a broken
  // dump shows up in the comparison that follows.
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "\"$0\" dump \"$1\" | \"$0\" load \"$2\" -", kCnftool, a.path, b.path}));
  ASSERT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_EQ(cnftool({"dump", b.path}).out, kCanonical);
  // One AC by task or file name, without the tags.
  r = cnftool({"dump", a.path, "MBUS.AC"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match at the start and nowhere else, which makes it a prefix test.
  EXPECT_EQ(r.out.rfind("ac EDI mbus.ac \"\"\n  cdb \"ODD=NAME\"\n", 0), 0u) << r.out;
  EXPECT_EQ(cnftool({"dump", a.path, "nothing"}).out, "");
}

TEST(Cnftool, ALoadExtendsWhatIsThere) {
  kvkit::TempDir a("cnfa");
  ASSERT_EQ(cnftool({"load", a.path, "@input"}, kCanonical).code, 0);
  // The names are written in another letter case than in kCanonical and must still find the
  // existing AC and CDB instead of making new ones.
  Outcome r = cnftool({"load", a.path, "@input"}, R"(
ac qndbase QN__.AC "Pelk stations, renamed"
  cdb qn__hdr
    field DESC 60          # given again, the same
    field NOTE 10          # new: at the end
  end
  row QN__HDR TABLE_NAME=T3 NOTE=new
    row QN__INFO TAG=PUMP3
end
tag PUMP3 type=DIGITAL
)");
  ASSERT_EQ(r.code, 0) << r.out;
  std::string d = cnftool({"dump", a.path, "QNDBASE"}).out;
  // The description is replaced, while the task and file names keep the spelling of the first
  // load.
  EXPECT_NE(d.find("ac QNDBASE qn__.ac \"Pelk stations, renamed\"\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    field DESC 60\n    field NOTE 10\n  end\n"), std::string::npos) << d;
  // The row gave no SEQ and gets 8, one above the 7 of the last loaded QN__HDR row. It is dumped
  // after the other QN__HDR rows and before STA_HDR, so rows are grouped by CDB and not by time of
  // loading.
  EXPECT_NE(d.find("  row QN__HDR SEQ=8 TABLE_NAME=T3 NOTE=new\n    row QN__INFO TAG=PUMP3\n  row STA_HDR"),
            std::string::npos)
      << d;
}

TEST(Cnftool, AFaultNamesItsLineAndLoadsNothing) {
  // Each entry pairs a faulty text with a piece of the message it must produce. Where the piece
  // starts with a number between colons, the reported line is checked as well.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"bogus\n", "in.cnf:1: unknown keyword bogus"},
      {"ac A a.ac\n  cdb C\n    field F 4\n  end\n  row C F=12345\nend\n", ":5: value of F has 5 characters, at most 4"},
      {"ac A a.ac\n  cdb C\n  end\n  row C F=1\nend\n", ":4: CDB C has no field F"},
      {"ac A a.ac\n  cdb C\n    field F 4\n  end\n  row C F=1 f=2\nend\n", "field F given twice"},
      {"ac A a.ac\n  cdb H\n    field K 4\n  end\n  cdb R related H\n    field K 4 selection\n  end\n  row R\nend\n",
       "comes before any row of its header"},
      {"ac A a.ac\n  cdb R related H\n  end\nend\n", "header CDB H is not defined"},
      {"ac A a.ac\n  cdb H\n  end\n  cdb R related H\n    field X 4 selection\n  end\nend\n", "names a field of the header"},
      {"ac A a.ac\n  cdb H\n    field D 8 domain\n    field E 8 domain\n  end\nend\n", "has a domain field already"},
      {"ac A a.ac\n  cdb H\n    field S 10 sequence\n  end\n  row H S=4294967296\nend\n", "not a 32-bit number"},
      {"ac A a.ac\n  cdb H\n    field F 5000\n  end\nend\n", "length is 0 to 4096"},
      {"ac A a.ac\n  cdb H\n    field F 4 weird\n  end\nend\n", "unknown field role"},
      {"ac A a.ac\n  cdb H\n", "cdb H has no end"},
      {"ac A a.ac\n", "ac A has no end"},
      {"end\n", "end without ac or cdb"},
      {"tag A\ntag a\n", ":2: tag a exists already (as A)"},
      {"tag X description=\"unterminated\n", "unterminated quoted text"},
      {"tag X description=\"\\x00\"\n", "cannot hold \\x00"},
      {"tag X colour=red\n", "tag attributes are"},
      {"tag X domain=NINECHARS\n", "tag domain has 9 characters, at most 8"},
      {"tag AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", "tag name has 49 characters, at most 48"},
      {"ac A a.ac\ntag X\nend\n", "tag inside an ac"},
      {"ac A a.ac\n  cdb OBJECT\n  end\nend\n", "OBJECT names the object database"},
      {"ac A a.ac\n  cdb H\n    field F 4\n  end\n  cdb H\n    field F 5\n  end\nend\n", "another length or role"},
      {"ac A \"a b\\q\" x\nend\n", "unknown escape \\q"},
      {"ac A a.ac\n  cdb H\n  end\n  row H =1\nend\n", "CDB H has no field \"\""},
  };
  kvkit::TempDir a("cnfa");
  ASSERT_EQ(cnftool({"load", a.path, "@input"}, "tag KEEP\n").code, 0);
  // The KEEP tag gives the database some content, so the comparisons below would notice both a
  // partial load and a loss of what was there.
  const std::string before = cnftool({"dump", a.path}).out;
  // The table runs in this process (what the command runs); the command itself below.
  for (const auto& c : cases) {
    std::string err, d;
    EXPECT_EQ(kvcfg::text_load(a.path, c.text, "in.cnf", err), KVCFG_E_SYNTAX) << c.text;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\n" << err;
    EXPECT_EQ(kvcfg::text_dump(a.path, "", d, err), 0);
    EXPECT_EQ(d, before) << c.text;
  }
  // Entry 1 is picked by its index and its message is repeated below, so new entries should not be
  // put before it.
  Outcome r = cnftool({"load", a.path, "@input"}, cases[1].text);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out.rfind("cnftool: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("in.cnf:5: value of F has 5 characters, at most 4\n"), std::string::npos) << r.out;
  // Several files are one load: a fault in the second keeps the first out too.
  kvkit::TempDir t("cnft");
  std::ofstream(t.path + "/one.cnf") << "tag ONE\n";
  std::ofstream(t.path + "/two.cnf") << "tag TWO\nbad\n";
  r = cnftool({"load", a.path, t.path + "/one.cnf", t.path + "/two.cnf"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("two.cnf:2: unknown keyword bad"), std::string::npos) << r.out;
  EXPECT_EQ(cnftool({"dump", a.path}).out, before);
  // Usage and missing things.
  EXPECT_EQ(cnftool({}).code, 2);
  EXPECT_EQ(cnftool({"frob", a.path}).code, 2);
  EXPECT_EQ(cnftool({"load", a.path}).code, 2);
  EXPECT_EQ(cnftool({"dump", a.path, "x", "y"}).code, 2);
  r = cnftool({"load", a.path, t.path + "/none.cnf"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("cannot read"), std::string::npos);
  r = cnftool({"dump", a.path + "/missing"});
  // A dump of a missing directory must fail and not pass as an empty configuration.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Kvapp directory"), std::string::npos) << r.out;
}

TEST(Cnftool, TheReadmeExampleLoads) {
  std::ifstream f(std::string(KV_TEST_SOURCE_DIR) + "/README.md");
  std::stringstream s;
  s << f.rdbuf();
  std::string md = s.str();
  size_t at = md.find("## The text format");
  ASSERT_NE(at, std::string::npos);
  // Takes the first bare code fence after the heading; the 4 skips the three backquotes and the
  // line break. A fence with a language name after it would not be found here.
  at = md.find("```\n", at) + 4;
  std::string example = md.substr(at, md.find("```", at) - at);
  kvkit::TempDir a("cnfa"), b("cnfb");
  Outcome r = cnftool({"load", a.path, "@input"}, example);
  ASSERT_EQ(r.code, 0) << r.out << example;
  // The example need not be in the dump's own layout, so its first dump is loaded again and the
  // two dumps are compared.
  std::string d = cnftool({"dump", a.path}).out;
  ASSERT_EQ(cnftool({"load", b.path, "@input"}, d).code, 0);
  EXPECT_EQ(cnftool({"dump", b.path}).out, d);
  EXPECT_NE(d.find("    row QN__INFO TAG=PUMP2 ADDRESS=DB10.2\n"), std::string::npos) << d;
}

// Damaged texts: a clear error with its line, or a configuration whose dump reloads the same.
TEST(Cnftool, AMutatedTextLoadsCleanlyOrNamesItsFault) {
  int loaded = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(150); round++) {
      std::string text = kvmut::mutated(std::string(kCanonical), rng, 4);
      // The process id keeps test processes running side by side from using the same names.
      std::string a = "mem:mut" + std::to_string(getpid()) + "a", b = "mem:mut" + std::to_string(getpid()) + "b";
      std::string err, d1, d2;
      int r = kvcfg::text_load(a, text, "m", err);
      if (r) {
        refused++;
        EXPECT_EQ(r, KVCFG_E_SYNTAX) << err;
        // A refusal must carry the name "m" given to text_load, followed by a colon, at the very
        // start of the message.
        EXPECT_EQ(err.rfind("m:", 0), 0u) << err;
        EXPECT_EQ(kvcfg::text_dump(a, "", d1, err), 0);
        // The name was unused before this round, so a refused text must leave an empty dump.
        EXPECT_EQ(d1, "") << "seed " << seed << " round " << round;
      } else {
        loaded++;
        // A mutated text that still loads may be laid out differently from a dump, so the check
        // compares the dump with the dump of its reload.
        ASSERT_EQ(kvcfg::text_dump(a, "", d1, err), 0) << err;
        ASSERT_EQ(kvcfg::text_load(b, d1, "dump", err), 0) << err << "\n" << d1;
        ASSERT_EQ(kvcfg::text_dump(b, "", d2, err), 0) << err;
        EXPECT_EQ(d2, d1) << "seed " << seed << " round " << round;
      }
      // The drop takes the name without its four-character "mem:" prefix. Both are dropped so that
      // the next round, which uses the same names, starts empty.
      kvCfgMem_drop(a.c_str() + 4);
      kvCfgMem_drop(b.c_str() + 4);
    }
  }
  // Both outcomes must occur often enough, or the loop would have tested just one of its branches.
  EXPECT_GT(loaded, 20) << refused;
  EXPECT_GT(refused, 50) << loaded;
}

}  // namespace

}  // namespace cnftool_test
