// Message files: line syntax, the tree, the search along KVPATH / KVHOME / "..", the language
// directory, and the console code pages with the translation of texts (the latter in child
// processes, since a process settles its console once).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "ct_testdir.h"
#include "kvcon.h"
#include "kvmsg.h"

namespace kvmsg_test {

namespace {

using kvtest::in_child;
using kvtest::ScopedCwd;
using kvtest::ScopedEnv;
using kvtest::TempDir;

// Bytes are joined by single blanks, so "\xF6\xDF" gives "F6 DF". The cast matters where char is
// signed: 0xF6 would otherwise widen to FFFFFFF6 and be cut by snprintf. The buffer holds exactly
// a blank, two digits and the terminator.
std::string hex(const char* s) {
  std::string out;
  for (; *s; s++) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(*s));
    out += b;
  }
  return out;
}

// An installation in a temporary directory: KVHOME points at it, KVPATH and KVCODEPAGE are unset,
// and the registry is an empty directory (a console that switches to 1252).
class Messages : public ::testing::Test {
 protected:
  // The tree is shared by the whole process, so each test starts without one and TearDown detaches
  // it again; texts of one test would otherwise answer lookups in the next.
  void SetUp() override {
    dir.mkdir("registry");
    msg_set_tree(nullptr);
  }
  void TearDown() override { msg_set_tree(nullptr); }
  std::string file(const std::string& rel, const std::string& content) { return dir.touch(rel, content); }

  // dir has to stay the first member: home and reg are initialised from it. Members are destroyed
  // in reverse order, so the directory also outlives the settings that name it.
  TempDir dir;
  ScopedEnv home{"KVHOME", dir.path()};
  ScopedEnv path{"KVPATH", std::nullopt};
  ScopedEnv app{"KVAPP", std::nullopt};
  ScopedEnv cp{"KVCODEPAGE", std::nullopt};
  ScopedEnv reg{"KVREGISTRY", dir / "registry"};
};

TEST_F(Messages, LineSyntax) {
  // The C++ escapes hide what the file holds. KEY7 stands there as a\tb\\c\q: the loader turns \t
  // into a tab and the doubled backslash into one, and keeps the unknown \q. A raw tab, as in
  // KEY6, becomes a blank instead. An opening quote protects blanks up to the closing quote (KEY4)
  // or the end of the line (KEY9); what follows a closing quote is dropped (KEY10).
  file("msg/en/syntax.txt",
       "KEY1 text one\n"
       "KEY2|text two\n"
       "KEY3 | text three\n"
       "KEY4 \"  quoted  \"\n"
       "KEY5   trailing blanks   \n"
       "\tKEY6\ttab\ttext\t\n"
       "KEY7 a\\tb\\\\c\\q\n"
       "KEY8 \\a\\b\\n\\r|\n"
       "KEY9 \"unterminated   \n"
       "KEY10 \"a\" b\n"
       "KEY11 ends in \\\n"
       "KEY12 crlf  \r\n"
       "  KEY13   lead\n"
       "KEY14 \"\"\n"
       "KEY15 a \"quote\" inside\n"
       "#KEYC comment\n"
       "*KEYD comment\n"
       "KEYONLY\n"
       "KEYONLY2 | |  \n"
       "\n"
       "     \n"
       "LASTKEY no newline");
  // 16 is KEY1 to KEY15 plus LASTKEY, whose line has no newline. KEY14 counts because its quotes
  // define an empty text, whereas KEYONLY2, with nothing but separators after the key, stays
  // undefined.
  EXPECT_EQ(msg_load("syntax"), 16);
  struct Case {
    const char* key;
    const char* text;  // null: not defined
  } cases[] = {
      {"KEY1", "text one"},
      {"KEY2", "text two"},
      {"KEY3", "text three"},
      {"KEY4", "  quoted  "},
      {"KEY5", "trailing blanks"},
      {"KEY6", "tab text"},
      {"KEY7", "a\tb\\c\\q"},
      {"KEY8", "\a\b\n\r|"},
      {"KEY9", "unterminated   "},
      {"KEY10", "a"},
      {"KEY11", "ends in \\"},
      {"KEY12", "crlf"},
      {"KEY13", "lead"},
      {"KEY14", ""},
      {"KEY15", "a \"quote\" inside"},
      {"key1", "text one"},
      {"#KEYC", nullptr},
      {"KEYC", nullptr},
      {"*KEYD", nullptr},
      {"KEYONLY", nullptr},
      {"KEYONLY2", nullptr},
      {"LASTKEY", "no newline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const char* got = msg_get(c.key);
    if (c.text) EXPECT_STREQ(got, c.text);
    else EXPECT_EQ(got, c.key);  // the key pointer itself
  }
}

TEST_F(Messages, LongLinesAreCutAndTheirRestDropped) {
  std::string rest = "KEY1 overridden";
  // A line contributes at most 511 characters. "LONG " takes 5, so 506 x's fill it and the rest
  // must vanish: read as a line of its own, it would redefine KEY1. "EXACT " takes 6, so 505 y's
  // end right at the limit, and NEXT shows that the following line is not lost. "OVER " with 507
  // z's makes 512 and loses one z.
  file("msg/en/long.txt",
       "KEY1 real\n"
       "LONG " + std::string(506, 'x') + rest + "\n" +        // 511 characters, then more
       "EXACT " + std::string(505, 'y') + "\n" +                // exactly 511 characters
       "NEXT next\n"
       "OVER " + std::string(507, 'z') + "\n" +                 // one character over
       "AFTER after\n");
  EXPECT_EQ(msg_load("long"), 6);
  EXPECT_STREQ(msg_get("KEY1"), "real");
  EXPECT_EQ(std::string(msg_get("LONG")), std::string(506, 'x'));
  EXPECT_EQ(std::string(msg_get("EXACT")), std::string(505, 'y'));
  EXPECT_STREQ(msg_get("NEXT"), "next");
  EXPECT_EQ(std::string(msg_get("OVER")), std::string(506, 'z'));
  EXPECT_STREQ(msg_get("AFTER"), "after");
}

TEST_F(Messages, KeysAreCaseBlindAndLaterTextsWin) {
  file("msg/en/a.txt", "Start one\nSTART two\nOther x\n");
  file("msg/en/b.txt", "start three\nNEW y\n");
  // The result counts new keys, not lines: Start and START are one key, so three lines give 2.
  EXPECT_EQ(msg_load("a"), 2);
  const char* first = msg_get("START");
  EXPECT_STREQ(first, "two");
  EXPECT_EQ(msg_load("b"), 1);  // "start" only got a new text
  EXPECT_STREQ(msg_get("sTaRt"), "three");
  EXPECT_STREQ(first, "two");  // a text handed out stays valid
  ASSERT_NE(msg_get_tree(), nullptr);
  EXPECT_STREQ(msg_get_tree()->key, "Start");  // the first spelling is kept
  // Without a tree every key comes back.
  MSG_NODE* t = msg_set_tree(nullptr);
  // k is held in a variable so that the pointer passed in is the one compared; two equal literals
  // need not share an address.
  const char* k = "START";
  EXPECT_EQ(msg_get(k), k);
  EXPECT_EQ(msg_get(nullptr), nullptr);
  // msg_set_tree hands back the tree it replaces, which is null here because none was set. The
  // lookup that follows shows that a detached tree keeps its texts.
  EXPECT_EQ(msg_set_tree(t), nullptr);
  EXPECT_STREQ(msg_get("other"), "x");
}

TEST_F(Messages, SearchAlongTheInstallationDirectories) {
  // r is only a placeholder in the table: subst swaps it for the path of each case's own
  // directory, which does not exist yet when the table is built.
  const std::string r = dir.path();
  struct Case {
    const char* what;
    std::optional<std::string> kvpath, kvhome;
    const char* cwd;
    std::vector<std::string> files;  // each defines WHERE as its own name
    const char* name;
    const char* where;  // null: the load fails
  } cases[] = {
      {"KVPATH list, file only in the second", r + "/A;" + r + "/B", r + "/H", "w/sub", {"B/msg/en/t.txt"}, "t", "B/msg/en/t.txt"},
      {"comma list, the first wins", r + "/A," + r + "/B", std::nullopt, "w/sub", {"A/msg/en/t.txt", "B/msg/en/t.txt"}, "t", "A/msg/en/t.txt"},
      {"KVPATH set: KVHOME is not searched", r + "/A;" + r + "/B", r + "/H", "w/sub", {"H/msg/en/t.txt"}, "t", nullptr},
      {"KVHOME", std::nullopt, r + "/H", "w/sub", {"H/msg/en/t.txt", "w/msg/en/t.txt"}, "t", "H/msg/en/t.txt"},
      {"neither: the parent of the working directory", std::nullopt, std::nullopt, "w/sub", {"w/msg/en/t.txt"}, "t", "w/msg/en/t.txt"},
      {"not in the directories: the working directory", std::nullopt, r + "/H", "w/sub", {"w/sub/t.txt"}, "t", "w/sub/t.txt"},
      {"the name in any case", std::nullopt, r + "/H", "w/sub", {"H/msg/en/task.txt"}, "TASK", "H/msg/en/task.txt"},
      {"a name with its own extension", std::nullopt, r + "/H", "w/sub", {"H/msg/en/t.msg", "H/msg/en/t.txt"}, "t.msg", "H/msg/en/t.msg"},
      {"fallback takes the name with .txt", std::nullopt, r + "/H", "w/sub", {"w/sub/t.txt"}, "t.msg", "w/sub/t.txt"},
      {"an empty KVPATH entry is the working directory", ";" + r + "/B", std::nullopt, "w/sub", {"w/sub/msg/en/t.txt", "B/msg/en/t.txt"}, "t", "w/sub/msg/en/t.txt"},
      {"nowhere", std::nullopt, r + "/H", "w/sub", {}, "t", nullptr},
  };
  // Taken together, the cases give the search order: the KVPATH entries, or KVHOME if KVPATH is
  // unset, or the parent of the working directory if both are, each with msg/en below it. Last
  // comes the name with .txt in the working directory itself. With w/sub as working directory and
  // neither variable set, w/msg/en/t.txt is therefore found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;  // each case its own tree of files
    std::string base = fresh.path();
    auto subst = [&](std::optional<std::string> v) -> std::optional<std::string> {
      if (!v) return v;
      std::string s = *v;
      // A KVPATH list can name r twice, so every occurrence is replaced. This relies on base not
      // containing r, or find would succeed forever.
      for (size_t i; (i = s.find(r)) != std::string::npos;) s.replace(i, r.size(), base);
      return s;
    };
    for (const std::string& f : c.files) fresh.touch(f, "WHERE " + f + "\n");
    fresh.mkdir(c.cwd);
    ScopedEnv p("KVPATH", subst(c.kvpath)), h("KVHOME", subst(c.kvhome));
    ScopedCwd cwd(fresh / c.cwd);
    // Without this reset, WHERE of the previous case would still answer, and a case that expects a
    // failed load would see it.
    msg_set_tree(nullptr);
    int n = msg_load(c.name);
    if (c.where) {
      EXPECT_EQ(n, 1);
      EXPECT_STREQ(msg_get("WHERE"), c.where);
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_STREQ(msg_get("WHERE"), "WHERE");
    }
  }
}

TEST_F(Messages, LanguageDirectory) {
  const std::string r = dir.path();
  struct Case {
    const char* what;
    std::optional<std::string> kvpath;
    const char* lang_file;  // content of H/install/kvlang.lst; null: none
    const char* expect;     // WHERE of the file found
  } cases[] = {
      {"DE from the language file", std::nullopt, "DE\r\nrest\n", "de"},
      {"no language file: en", std::nullopt, nullptr, "en"},
      {"KVPATH taken whole as the directory", r + "/H", "de", "de"},
      {"a KVPATH list is no directory for the language file", r + "/H;" + r + "/X", "DE\n", "en"},
      {"a code that is not two letters is refused", std::nullopt, "..\n", "en"},
  };
  // Both language directories exist in every case, so the text loaded depends only on the code
  // that was read. With KVPATH set, the language file is looked for below its whole value; a list
  // of two entries names no such directory, so the code falls back to en, although the same list
  // still leads to H for the message file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    std::string base = fresh.path();
    std::string home = base + "/H";
    fresh.touch("H/msg/de/t.txt", "WHERE de\n");
    fresh.touch("H/msg/en/t.txt", "WHERE en\n");
    if (c.lang_file) fresh.touch("H/install/kvlang.lst", c.lang_file);
    std::optional<std::string> kvpath = c.kvpath;
    if (kvpath)
      for (size_t i; (i = kvpath->find(r)) != std::string::npos;) kvpath->replace(i, r.size(), base);
    ScopedEnv p("KVPATH", kvpath), h("KVHOME", home);
    msg_set_tree(nullptr);
    EXPECT_EQ(msg_load("t"), 1);
    EXPECT_STREQ(msg_get("WHERE"), c.expect);
  }
}

TEST_F(Messages, LanguageCode) {
  std::string h = dir.path(), lst = h + "/install/kvlang.lst";
  // The install directory has to exist before this is called: fopen would return null without it,
  // and fputs would be handed that null. The first call therefore comes after mkdir.
  auto write = [&lst](const char* text) {
    std::FILE* f = std::fopen(lst.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  };
  std::string r;
  auto show = [&r](const char* s) { r += s ? "[" + std::string(s) + "]" : "null"; };
  {
    ScopedEnv none("KVHOME", std::nullopt);
    show(lang_get());  // no directory
  }
  show(lang_get());  // no file
  // touch makes install an ordinary file, so nothing below it can be opened. It has to be removed
  // before mkdir can create the directory of the same name.
  dir.touch("install", "");
  show(lang_get());  // install is not a directory
  std::filesystem::remove(h + "/install");
  dir.mkdir("install");
  write("FRench\n");
  show(lang_get());
  // This step depends on the one before: the empty file yields FR only because FR was the last
  // code read.
  write("");
  show(lang_get());  // nothing to read: the code as it was
  write("D\n");
  show(lang_get());  // not two letters
  {
    ScopedEnv p("KVPATH", h);  // KVPATH before KVHOME
    ScopedEnv none("KVHOME", std::nullopt);
    write("it");
    show(lang_get());
  }
  // Each of the seven calls adds one piece, in order. The letters come back as the file has them:
  // FR out of FRench, and it in lower case from a file without a newline.
  EXPECT_EQ(r, "nullnullnull[FR][FR]null[it]");
}

TEST_F(Messages, APathLongerThanItsBufferIsNeverCut) {
  // KVHOME/msg/en/t.txt of exactly 127 characters loads; one character more fails, and the file
  // that the cut path would name is not opened.
  std::string tail = "/msg/en/t.txt";
  // With a base of 21 characters and the 13 of the tail, fits gets 127 - 21 - 13 = 93 h's, so its
  // file has a path of 127 and that below over one of 128. Cut to 127, the latter ends in t.tx;
  // the third file has exactly that name, and opening it would load the text "cut".
  std::string base = dir.path() + "/";
  // The sizes are unsigned: with a longer temporary path the subtraction below would wrap to a
  // huge length instead of going negative.
  ASSERT_LT(base.size() + tail.size(), size_t(MSG_PATH_MAX));
  std::string fits = base + std::string(MSG_PATH_MAX - base.size() - tail.size(), 'h');
  std::string over = fits + "h";
  dir.touch(fits.substr(base.size()) + tail, "WHERE fits\n");
  dir.touch(over.substr(base.size()) + tail, "WHERE over\n");
  dir.touch((over + tail).substr(base.size(), MSG_PATH_MAX - base.size()), "WHERE cut\n");
  {
    ScopedEnv h("KVHOME", fits);
    EXPECT_EQ(msg_load("t"), 1);
    EXPECT_STREQ(msg_get("WHERE"), "fits");
  }
  msg_set_tree(nullptr);
  ScopedEnv h("KVHOME", over);
  // The working directory is the last place searched. dir holds no t.txt of its own, so that
  // fallback cannot turn the expected failure into a success.
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(msg_load("t"), -1);
  EXPECT_STREQ(msg_get("WHERE"), "WHERE");
}

TEST_F(Messages, TheLibraryIsNoKernelTask) { EXPECT_EQ(util_kernel_loaded(), 0); }

// ---- msg_init, in child processes ----

TEST_F(Messages, InitLoadsMasterThenTheTaskFile) {
  file("msg/en/master.txt", "START Start master\nHELLO Hello\n");
  file("msg/en/task.txt", "start Start task\nOWN own\n");
  file("msg/en/other.txt", "OWN other\n");
  struct Case {
    const char* what;
    bool master;
    const char* name;
    const char* expect;
  } cases[] = {
      {"both files; the task's text wins, START counted once", true, "TASK", "3 Start task|Hello|own"},
      {"no master", false, "task", "2 Start task|HELLO|own"},
      {"no task file", true, "nosuch", "-1 Start master|Hello|OWN"},
  };
  // The count covers the distinct keys of both files: START and HELLO from the master plus OWN
  // make 3, since the task's start only replaces a text. A missing task file gives -1, yet the
  // master's texts stay loaded and OWN comes back as its key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = c.name;
    // The master file is moved aside before the child starts and moved back before the check, so
    // the next case finds it again.
    if (!c.master) std::filesystem::rename(dir / "msg/en/master.txt", dir / "msg/en/master.off");
    std::string got = in_child([name] {
      int n = msg_init(name.c_str(), 0, 0);
      return std::to_string(n) + " " + msg_get("START") + "|" + msg_get("HELLO") + "|" + msg_get("OWN");
    });
    if (!c.master) std::filesystem::rename(dir / "msg/en/master.off", dir / "msg/en/master.txt");
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(Messages, InitStartsANewTreeAndKeepsTheOld) {
  file("msg/en/master.txt", "HELLO Hello\n");
  file("msg/en/task.txt", "OWN own\n");
  file("msg/en/al_fmt.txt", "OWN format\nFMT1 %s\n");
  std::string got = in_child([] {
    // Each msg_init begins a tree of its own, so formats stays usable after the second call.
    // Swapped in, it makes OWN read "format"; with own back in place, FMT1, which only al_fmt.txt
    // defines, comes back as its key.
    msg_init("AL_FMT");
    MSG_NODE* formats = msg_get_tree();
    msg_init("TASK");
    MSG_NODE* own = msg_set_tree(formats);
    std::string r = std::string(msg_get("OWN")) + "|" + msg_get("FMT1");
    msg_set_tree(own);
    return r + "|" + msg_get("OWN") + "|" + msg_get("FMT1");
  });
  EXPECT_EQ(got, "format|%s|own|FMT1");
}

// The task file in code page 1252: "Größe ½ ¢" and a key with an 8-bit character.
const char* const kCpFile = "TXT Gr\xF6\xDF" "e \xBD \xA2\nK\xE4Y key\n";
const char* const kNls = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage]\n";

TEST_F(Messages, ConsoleCodePagesAndTranslation) {
  file("msg/en/task.txt", kCpFile);
  file("msg/en/more.txt", "MORE \xE4\n");
  const char* raw = "47 72 F6 DF 65 20 BD 20 A2";
  // In code page 850 ö is 94, ß E1, ½ AB and ¢ BD. For this text 437 differs only in ¢, which is
  // 9B there.
  const char* to850 = "47 72 94 E1 65 20 AB 20 BD";
  const char* to437 = "47 72 94 E1 65 20 AB 20 9B";
  // An empty value for 1252 holds the console on its OEM page, while free850 names a file for 1252
  // and lets it switch. held866 does not list 1252 at all, which holds the console too.
  const std::string held850 = std::string(kNls) + "\"OEMCP\"=\"850\"\n\"1252\"=\"\"\n";
  const std::string held437 = std::string(kNls) + "\"OEMCP\"=\"437\"\n\"1252\"=\"\"\n";
  const std::string free850 = std::string(kNls) + "\"OEMCP\"=\"850\"\n\"1252\"=\"c_1252.nls\"\n";
  const std::string held866 = std::string(kNls) + "\"OEMCP\"=\"866\"\n\"866\"=\"c_866.nls\"\n";
  struct Case {
    const char* what;
    std::string hive;  // empty: no machine hive
    const char* codepage;
    std::string expect;  // the code pages and the bytes of the text
    const char* shown;   // the text on the UTF-8 terminal; null: not for the console
  } cases[] = {
      {"no registry: the console takes 1252", "", nullptr, std::string("1252/1252 ") + raw, "Größe ½ ¢"},
      {"an OEM console that can switch", free850, nullptr, std::string("1252/1252 ") + raw, "Größe ½ ¢"},
      {"a console held on 850", held850, nullptr, std::string("850/850 ") + to850, "Größe ½ ¢"},
      {"a console held on 437", held437, nullptr, std::string("437/437 ") + to437, "Größe ½ ¢"},
      {"a single-byte KVCODEPAGE changes nothing", held850, "1252", std::string("850/850 ") + to850, "Größe ½ ¢"},
      {"double-byte: the console is left alone", free850, "932", std::string("850/850 ") + raw, nullptr},
      {"double-byte 950 on a held console", held850, "950", std::string("850/850 ") + raw, nullptr},
      {"a held console without a table", held866, nullptr, std::string("866/866 ") + raw, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hive of the previous case would otherwise decide this one. remove does not throw when
    // the file is absent, as it is in the first round.
    std::filesystem::remove(dir / "registry/HKEY_LOCAL_MACHINE.reg");
    if (!c.hive.empty()) dir.touch("registry/HKEY_LOCAL_MACHINE.reg", c.hive);
    std::optional<std::string> cpv = c.codepage ? std::optional<std::string>(c.codepage) : std::nullopt;
    ScopedEnv kvcp("KVCODEPAGE", cpv);
    std::string got = in_child([] {
      // 2 stands for TXT and the key with the 8-bit character, as there is no master file. The
      // failure message has no bar, so the parent compares it whole and skips the terminal text.
      if (msg_init("task") != 2) return std::string("init failed");
      UINT out = GetConsoleOutputCP();
      const char* text = msg_get("TXT");
      std::string r = std::to_string(GetConsoleCP()) + "/" + std::to_string(out) + " " + hex(text);
      // Keys are never translated; the decision holds for later loads and inits.
      if (std::strcmp(msg_get("K\xE4Y"), "key") != 0) r += " key translated";
      std::string before = hex(text);
      msg_load("more");
      std::string more = hex(msg_get("MORE"));
      msg_init("task");
      if (hex(msg_get("TXT")) != before) r += " second init differs";
      // Each side asks whether the bytes stayed as they are in the file, and the answers must
      // agree. On a console held on 850, ä becomes 84 and TXT is translated as well; a mix would
      // mean that the two loads were treated differently.
      if ((more == "E4") != (before == "47 72 F6 DF 65 20 BD 20 A2")) r += " later load differs";
      char utf8[64];
      // The text is decoded with the code page the child's console reports, so a correct result
      // shows that the bytes and the console fit together. A negative return is passed on as "-".
      return r + "|" + (kvcon_to_utf8(out, text, utf8, sizeof utf8) >= 0 ? utf8 : "-");
    });
    size_t bar = got.find('|');
    EXPECT_EQ(got.substr(0, bar), c.expect);
    if (c.shown && bar != std::string::npos) {
      EXPECT_EQ(got.substr(bar + 1), c.shown);
    }
  }
}

// Every byte of the upper half of 1252 shown on a held OEM console: the same character where the
// OEM page has it, otherwise a printable ASCII stand-in (never a control character), apart from the
// few deliberate look-alikes.
TEST_F(Messages, TranslationTablesKeepTheCharacters) {
  std::string all = "ALL ";
  // The counter is an int because a char could not go past 0xFF to end the loop. The bytes are in
  // ascending order, so position i of the text belongs to 0x80 + i.
  for (int b = 0x80; b <= 0xFF; b++) all += char(b);
  file("msg/en/task.txt", all + "\n");
  const uint16_t* cp1252 = kvcon_cp_table(1252);
  for (UINT oem : {850u, 437u}) {
    SCOPED_TRACE(oem);
    dir.touch("registry/HKEY_LOCAL_MACHINE.reg",
              std::string(kNls) + "\"OEMCP\"=\"" + std::to_string(oem) + "\"\n\"1252\"=\"\"\n");
    std::string got = in_child([oem, cp1252] {
      msg_init("task");
      const unsigned char* t = reinterpret_cast<const unsigned char*>(msg_get("ALL"));
      // Every byte must become exactly one byte; with any other length the index below would pair
      // the wrong characters.
      if (std::strlen(reinterpret_cast<const char*>(t)) != 128) return std::string("length");
      const uint16_t* table = kvcon_cp_table(oem);
      // Stand-ins for characters the OEM page lacks: right quote as acute accent, bullet as a dot,
      // em dash as a box line, o with stroke as phi.
      auto lookalike = [oem](int from, int to) {
        if (from == 0x97 && to == 0xC4) return true;
        if (oem == 850) return (from == 0x92 && to == 0xEF) || (from == 0x95 && to == 0xFA);
        return (from == 0x95 && to == 0xF9) || (from == 0xF8 && to == 0xED);
      };
      std::string bad;
      for (int i = 0; i < 128; i++) {
        int from = 0x80 + i, to = t[i];
        // A result below 0x80 passes if it is printable, 0x20 to 0x7E. A higher one is compared as
        // a character through both tables: ö is F6 in 1252 and 94 in 850, so table[0x14] has to
        // equal cp1252[0x76].
        bool ok = to < 0x80 ? (to >= 0x20 && to < 0x7F) : (table[to - 0x80] == cp1252[i] || lookalike(from, to));
        if (!ok) {
          char b[16];
          std::snprintf(b, sizeof b, " %02X->%02X", from, to);
          bad += b;
        }
      }
      // All wrong pairs are returned together, so a single failure lists them; an empty string
      // means there were none.
      return bad;
    });
    EXPECT_EQ(got, "");
  }
}

}  // namespace

}  // namespace kvmsg_test
