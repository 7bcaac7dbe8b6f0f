// ctgen: tags named by their data type, tag(NAME) and tag(NAME[element]), looked up in the Kvapp's
// kernel table: the references they give, where the table is found, the error of each wrong name
// or element with its file and line, and the demo's tables from names against the same tables
// from references, byte for byte.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ctgen.h"
#include "kvkern_config.h"
#include "kvtestenv.h"
#include "kvtestkit.h"

namespace names_test {

namespace {

namespace fs = std::filesystem;

// A kernel table of four data types: STATUS (1, 16 elements), LEVEL (2, one), TEXT (3, 4
// elements) and REPLY (4, a mailbox).
const char* const kKernel =
    "version 0x300\n"
    "table 2 DOMAINS\n fields name:char[16] parent:char[16]\n row PLANT\nend\n"
    "table 3 USERS\n fields user:char[16] domain:char[16]\n row OPERATOR PLANT\nend\n"
    "table 4 TYPES\n fields name:char[16] kind:u16 count:u16 size:u16 perinst:u16\n"
    " row STATUS 1 16 0 0\n row LEVEL 2 1 0 0\n row TEXT 3 4 80 0\n row REPLY 5 1 0 1\nend\n";

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

struct Result {
  int code;
  std::string out;
};

Result ctgen_run(const std::vector<std::string>& args) {
  kvkit::Program p;
  std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/ctgen"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv)) return {-1, "not started"};
  int code = p.wait_exit(20000);
  return {code, p.output()};
}

// A Kvapp directory with the kernel table in ct/kernel.txt.
struct Kvapp {
  kvkit::TempDir dir{"ctgen-names"};
  std::string at(const std::string& rel) const { return dir.path + "/" + rel; }
  Kvapp() { put(at("ct/kernel.txt"), kKernel); }
};

// The tag references names give: element 0 without a subscript, any case, blanks inside, in
// header values, named row values and lists; a char field keeps the word as its text.
TEST(CtgenNames, NamesGiveTheKernelsNumbers) {
  Kvapp k;
  const ctgen::TagNames names = ctgen::TagNames::file(k.at("ct/kernel.txt"));
  const char* named =
      "table 1 T\n header mbx:u32=tag(REPLY) other:u32=tag(text[3])\n"
      " fields a:u32 b:u32 list:u32[3] note:char[16]\n"
      " row tag(STATUS) tag( STATUS [ 15 ] ) [tag(LEVEL) 7 tag(TEXT[0x2])] tag(LEVEL)\n"
      " row b=tag(Level) a=tag(STATUS[3])\nend\n";
  const char* numbered =
      "table 1 T\n header mbx:u32=ref(4,0) other:u32=ref(3,3)\n"
      " fields a:u32 b:u32 list:u32[3] note:char[16]\n"
      " row ref(1,0) ref(1,15) [ref(2,0) 7 ref(3,2)] \"tag(LEVEL)\"\n"
      " row ref(1,3) ref(2,0)\nend\n";
  EXPECT_EQ(ctgen::parse(named, "t.txt", &names).bytes(), ctgen::parse(numbered).bytes());
}

// Without -k the kernel table is found beside the input (a table of the Kvapp's ct directory) or
// in ct/ of its Kvapp (a domain's table); -k names another one. A description without names
// needs none, and a broken kernel table is not read for it.
TEST(CtgenNames, TheKernelTableIsFoundOrGiven) {
  Kvapp k;
  const std::string table = "table 1 T\n fields a:u32\n row tag(TEXT[1])\nend\n";
  put(k.at("ct/global.txt"), table);
  put(k.at("plant/ct/global.txt"), table);
  put(k.at("plant/user/ct/global.txt"), table);
  const auto want = ctgen::parse("table 1 T\n fields a:u32\n row ref(3,1)\nend\n").bytes();
  const std::string want_text(want.begin(), want.end());
  for (const char* rel : {"ct/global", "plant/ct/global", "plant/user/ct/global"}) {
    SCOPED_TRACE(rel);
    Result r = ctgen_run({k.at(std::string(rel) + ".txt")});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(kvkit::slurp(k.at(std::string(rel) + ".ct")), want_text);
  }

  // -k wins over the table beside: here TEXT is type 1.
  put(k.at("other/kernel.txt"), "table 4 TYPES\n fields name:char[16] kind:u16 count:u16 size:u16 perinst:u16\n"
                                " row TEXT 3 2 80 0\nend\n");
  Result r = ctgen_run({"-k", k.at("other/kernel.txt"), "-o", k.at("k.ct"), k.at("ct/global.txt")});
  ASSERT_EQ(r.code, 0) << r.out;
  const auto one = ctgen::parse("table 1 T\n fields a:u32\n row ref(1,1)\nend\n").bytes();
  EXPECT_EQ(kvkit::slurp(k.at("k.ct")), std::string(one.begin(), one.end()));
  // From the standard input only with -k.
  std::ofstream(k.at("stdin.txt")) << table;
  kvkit::Program p;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "\"$0\" -k \"$1\" -o \"$2\" - <\"$3\"", std::string(KV_BIN_DIR) + "/ctgen",
                       k.at("ct/kernel.txt"), k.at("stdin.ct"), k.at("stdin.txt")}));
  ASSERT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(kvkit::slurp(k.at("stdin.ct")), want_text);

  // No names, no kernel table needed: a broken one beside is never read.
  put(k.at("plain/ct/kernel.txt"), "this is no table\n");
  put(k.at("plain/ct/x.txt"), "table 1 T\n fields a:u32 s:char[12]\n row ref(2,0) tag(NOTHING)\nend\n");
  r = ctgen_run({k.at("plain/ct/x.txt")});
  EXPECT_EQ(r.code, 0) << r.out;
}

// Every wrong name or element is refused with the file and the line it stands on (also inside a
// directive continued over lines), and nothing is written.
TEST(CtgenNames, WrongNamesAndElementsNameFileAndLine) {
  Kvapp k;
  const std::string kernel = fs::canonical(k.at("ct/kernel.txt")).string();
  struct Case {
    const char* text;  // the table's lines after "table 1 T"
    int line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {" fields a:u32\n row tag(TANKLEVEL)\n", 3, "tag(TANKLEVEL): no data type TANKLEVEL in " + kernel},
      {" fields a:u32\n row tag(STATUS[16])\n", 3,
       "tag(STATUS[16]): element 16 of STATUS is out of range: it has 16 elements (0 to 15) in " + kernel},
      {" fields a:u32\n row tag(LEVEL[1])\n", 3, "tag(LEVEL[1]): element 1 of LEVEL is out of range: it has 1 element (0 to 0)"},
      {" fields a:u32\n row tag(STATUS[70000])\n", 3, "bad element in tag(STATUS[70000])"},
      {" fields a:u32\n row tag(STATUS[-1])\n", 3, "bad element in tag(STATUS[-1])"},
      {" fields a:u32\n row tag(STATUS[x])\n", 3, "bad element in tag(STATUS[x])"},
      {" fields a:u32\n row tag(STATUS[2]x)\n", 3, "bad element in tag(STATUS[2]x)"},
      {" fields a:u32\n row tag()\n", 3, "bad name in tag()"},
      {" fields a:u32\n row tag(A_NAME_OF_SEVENTEEN)\n", 3, "bad name in tag(A_NAME_OF_SEVENTEEN)"},
      {" fields a:u32[2]\n row [tag(LEVEL) tag(LEVELS)]\n", 3, "tag(LEVELS): no data type LEVELS in " + kernel},
      {" fields a:u32 b:u32\n row b=tag(TEXT[4])\n", 3, "tag(TEXT[4]): element 4 of TEXT is out of range: it has 4 elements (0 to 3)"},
      {" header x:u32=tag(LEVEL) \\\n        y:u32=tag(PRESSURE) \\\n        z:u32=0\n", 3, "tag(PRESSURE): no data type PRESSURE in " + kernel},
      {" fields a:u32 \\\n   b:u32\n row 1 \\\n     tag(TEXT[9])\n", 5, "tag(TEXT[9]): element 9 of TEXT is out of range"},
      // A reference too large for its field is the field's fault, as for a number.
      {" fields a:u16\n row tag(STATUS[1])\n", 3, "value 65537 out of range for u16 field 'a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put(k.at("plant/ct/bad.txt"), std::string("table 1 T\n") + c.text + "end\n");
    Result r = ctgen_run({k.at("plant/ct/bad.txt")});
    EXPECT_EQ(r.code, 1);
    std::string where = k.at("plant/ct/bad.txt") + ":" + std::to_string(c.line) + ": ";
    EXPECT_NE(r.out.find(where + c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(k.at("plant/ct/bad.ct")));
  }

  // No kernel table at all, one that is missing, one with a data type named twice.
  kvkit::TempDir alone("ctgen-alone");
  put(alone.path + "/x.txt", "table 1 T\n fields a:u32\n row tag(LEVEL)\nend\n");
  Result r = ctgen_run({alone.path + "/x.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(alone.path + "/x.txt:3: no kernel table for " + alone.path + "/x.txt"), std::string::npos)
      << r.out;
  r = ctgen_run({"-k", k.at("nothing.txt"), k.at("plant/ct/bad.txt")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("no kernel table " + k.at("nothing.txt")), std::string::npos) << r.out;
  put(k.at("twice/kernel.txt"), "table 4 TYPES\n fields name:char[16] kind:u16 count:u16 size:u16 perinst:u16\n"
                                " row LEVEL 2 1 0 0\n row level 2 1 0 0\nend\n");
  put(k.at("twice/x.txt"), "table 1 T\n fields a:u32\n row tag(LEVEL)\nend\n");
  r = ctgen_run({k.at("twice/x.txt")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("x.txt:3: " + fs::canonical(k.at("twice/kernel.txt")).string() +
                       ": TYPES row 2: data type level is named twice (first in row 1)"),
            std::string::npos)
      << r.out;
}

// The tables of the demo Kvapp (every text of a ct directory below examples/plant-demo) name their
// tags. Compiled from their names as the demo compiles them (-k) and as found beside them, they
// equal byte for byte the same tables with each name written as the reference the kernel gives
// it: the type numbers are those of the kernel's own reading of the compiled kernel table.
TEST(CtgenNames, DemoTablesFromNamesEqualTheReferences) {
  kvkit::TempDir out("ctgen-demo");
  const std::string src = std::string(KV_SOURCE_DIR) + "/examples/plant-demo";
  const std::string kernel = src + "/ct/kernel.txt";
  Result r = ctgen_run({"-o", out.path + "/ct/kernel.ct", kernel});
  ASSERT_EQ(r.code, 0) << r.out;
  KVA_DEF def;
  std::string err;
  ASSERT_EQ(kct_read(out.path, &def, &err), 0) << err;
  ASSERT_FALSE(def.types.empty());

  // Each text and its reference form, by ct directory (one run of the command per directory).
  std::map<std::string, std::vector<std::string>> dirs;  // relative directory -> file names
  int names = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (e.path().extension() != ".txt" || e.path().parent_path().filename() != "ct") continue;
    const std::string rel = fs::relative(e.path(), src).string();
    SCOPED_TRACE(rel);
    dirs[fs::path(rel).parent_path().string()].push_back(e.path().filename().string());
    std::string text = kvkit::slurp(e.path().string()), refs;
    EXPECT_EQ(text.find("ref("), std::string::npos) << "the demo's tables name their tags";
    // Each tag(NAME) or tag(NAME[element]) (blanks allowed inside) written as ref(type,element).
    size_t at = 0;
    for (size_t w; (w = text.find("tag(", at)) != std::string::npos;) {
      size_t close = text.find(')', w);
      ASSERT_NE(close, std::string::npos);
      std::string inner = text.substr(w + 4, close - w - 4), elem = "0";
      inner.erase(std::remove(inner.begin(), inner.end(), ' '), inner.end());
      if (size_t br = inner.find('['); br != std::string::npos) {
        elem = inner.substr(br + 1, inner.size() - br - 2);
        inner.erase(br);
      }
      size_t type = 0;
      for (size_t t = 0; t < def.types.size() && !type; t++)
        if (strcasecmp(def.types[t].name.c_str(), inner.c_str()) == 0) type = t + 1;
      ASSERT_NE(type, 0u) << "no data type " << inner << " in the kernel";
      refs += text.substr(at, w - at) + "ref(" + std::to_string(type) + "," + elem + ")";
      at = close + 1;
      names++;
    }
    refs += text.substr(at);
    put(out.path + "/refs/" + rel, refs);
  }
  int files = 0;
  for (const auto& [dir, list] : dirs) {
    SCOPED_TRACE(dir);
    auto run = [&](std::vector<std::string> args, const std::string& from) {
      for (const std::string& f : list) args.push_back(from + "/" + dir + "/" + f);
      Result r = ctgen_run(args);
      EXPECT_EQ(r.code, 0) << r.out;
    };
    run({"-k", kernel, "-d", out.path + "/named/" + dir}, src);
    run({"-d", out.path + "/found/" + dir}, src);
    run({"-d", out.path + "/refct/" + dir}, out.path + "/refs");
    for (const std::string& f : list) {
      SCOPED_TRACE(f);
      const std::string ct = dir + "/" + f.substr(0, f.size() - 4) + ".ct";
      const std::string want = kvkit::slurp(out.path + "/refct/" + ct);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(kvkit::slurp(out.path + "/named/" + ct), want);
      EXPECT_EQ(kvkit::slurp(out.path + "/found/" + ct), want);
      files++;
    }
  }
  EXPECT_GE(files, 10);
  EXPECT_GE(names, 80);
}

}  // namespace

}  // namespace names_test
