// The SQLite store as the tools meet it: the file shared by several processes, transactions
// seen by cnftool, damaged and foreign files, and the alarm group road through a fixture that
// cnftool loads.
#include <sqlite3.h>
#include <strings.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "cfg_fixture.h"
#include "kvmutate.h"

namespace sqlite_test {

using namespace cfgtest;

namespace {

// The build supplies both directories as string macros. Tests that go through cnftool run the
// built binary as a separate process, so they check what is in the file rather than what this
// process has cached.
const std::string kCnftool = std::string(KV_BIN_DIR) + "/cnftool";
const std::string kFixtures = std::string(KV_TEST_SOURCE_DIR) + "/tests/fixtures";

// The counts and names here are relied on below: two header rows and one tag are the 2 and the 1
// in the two-writer totals, and the single QN__INFO row under T1 is the "1 rows" of the orphan
// message.
const char* kSmall = R"(
ac QNDBASE qn__.ac "Pelk stations"
  cdb QN__HDR
    field DOMAIN 8 domain
    field SEQ 10 sequence
    field TABLE_NAME 16
  end
  cdb QN__INFO related QN__HDR
    field TABLE_NAME 16 selection
    field TAG 48
  end
  row QN__HDR DOMAIN=SHARED SEQ=1 TABLE_NAME=T1
    row QN__INFO TAG=A
  row QN__HDR DOMAIN=SHARED SEQ=2 TABLE_NAME=T2
end
tag A domain=SHARED type=DIGITAL
)";

// When the program does not start, code is left as the caller set it. A caller therefore presets a
// value its check would refuse, or compares the text as well, which "<not started>" fails.
std::string run_cnftool(const std::vector<std::string>& args, int* code = nullptr) {
  kvkit::Program p;
  std::vector<std::string> argv = {kCnftool};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv)) return "<not started>";
  int c = p.wait_exit(30000);
  if (code) *code = c;
  return p.output();
}

std::string db_path(const std::string& kvapp) { return kvapp + "/cnf/cnfstore.db"; }

// Opens the session and the first AC's first header CDB.
struct Open {
  // Only the result of the open is kept. Tests check rc before they use a handle, since after a
  // failed open ac, hdr and obj are still 0.
  explicit Open(const std::string& kvapp) {
    rc = kvCfgSess_open(nullptr, kvapp.c_str(), &sess);
    if (rc) return;
    kvCfgSess_nth_ac(sess, 0, &ac);
    kvCfgAC_open_cdbs(ac, 1);
    kvCfgAC_nth_hdrcdb(ac, 0, &hdr);
    kvCfgObj_get_cdb(sess, &obj);
  }
  ~Open() {
    if (sess) kvCfgSess_close(&sess);
  }
  int rc = 0;
  KVCFG_SESS sess = 0;
  KVCFG_AC ac = 0;
  KVCFG_CDB hdr = 0, obj = 0;
};

// The library's message boxes go to record_box, and shown() holds what was recorded. That list
// outlives a single test, so it is emptied before each one, and the handler is taken out again
// afterwards.
class SqliteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    shown().clear();
    kvCfg_set_msgbox_handler(record_box);
  }
  void TearDown() override { kvCfg_set_msgbox_handler(nullptr); }
  Store store{true};
};

// Inserts, updates and deletes of rows and tags all run inside one transaction. A second process
// dumps the store before it, during it and after the rollback, and the three texts must be equal.
// The session is still open at the last dump, so the rollback alone must have restored the state.
TEST_F(SqliteStore, ARollbackAfterADozenWritesLeavesTheDumpAsItWas) {
  ASSERT_EQ(store.load(kSmall), "");
  int code = -1;
  std::string before = run_cnftool({"dump", store.kvapp}, &code);
  ASSERT_EQ(code, 0) << before;
  Open o(store.kvapp);
  ASSERT_EQ(o.rc, 0);
  ASSERT_EQ(kvCfgSess_begin(o.sess), 0);
  KVCFG_CDB info = 0;
  KVCFG_TAG tag = 0;
  kvCfgCDB_nth_relatecdb(o.hdr, 0, &info);
  kvCfgTag_create(&tag);
  int writes = 0;
  for (const char* t : {"N1", "N2", "N3"}) {
    ASSERT_EQ(set(o.hdr, "TABLE_NAME", t), 0);
    ASSERT_EQ(kvCfgCDB_row_insert(o.hdr, 0), 0);
    ASSERT_EQ(kvCfgCDB_select_criteria(info), 0);
    ASSERT_EQ(set(info, "TAG", t), 0);
    ASSERT_EQ(kvCfgCDB_row_insert(info, 0), 0);
    kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, t);
    ASSERT_EQ(kvCfgObj_add(o.obj, tag, 0), 0);
    // One header row, one related row and one tag per round, so three rounds make 9.
    writes += 3;
  }
  ASSERT_TRUE(seek(o.hdr, "TABLE_NAME", "T2"));
  ASSERT_EQ(set(o.hdr, "TABLE_NAME", "T2X"), 0);
  ASSERT_EQ(kvCfgCDB_select_update(o.hdr, 0), 0);
  ASSERT_EQ(kvCfgCDB_select_delete(o.hdr), 0);
  kvCfgObj_select_begin(o.obj);
  // The tag was loaded as "A", so finding it by "a" also shows that the lookup ignores case. The
  // update and delete below act on the tag selected here, so they must stay before select_end.
  ASSERT_EQ(kvCfgObj_select_name(o.obj, "a", tag), 0);
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_DESCRIPTION, "changed");
  ASSERT_EQ(kvCfgObj_select_update(o.obj, tag, 0), 0);
  ASSERT_EQ(kvCfgObj_select_delete(o.obj), 0);
  kvCfgObj_select_end(o.obj);
  // Row update, row delete, tag update and tag delete: 9 + 4 = 13, which meets the dozen checked
  // next.
  writes += 4;
  EXPECT_GE(writes, 12);
  // Another process sees the committed state meanwhile, and is not kept waiting.
  std::string during = run_cnftool({"dump", store.kvapp}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(during, before);
  ASSERT_EQ(kvCfgSess_rollback(o.sess), 0);
  kvCfgTag_destroy(&tag);
  std::string after = run_cnftool({"dump", store.kvapp}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(shown().empty());
}

// Runs fn in n processes at once; each one's exit code (-1 when it hung and was killed).
std::vector<int> in_processes(int n, const std::function<int(int)>& fn, int limit_ms) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    pid_t p = fork();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // copied from the test process. An exit status carries only eight bits, hence the mask.
    if (p == 0) _exit(fn(i) & 0xFF);
    pids.push_back(p);
  }
  // Every code starts as -1 and is replaced only when its child is reaped after a normal exit, so
  // a killed or crashed child cannot pass for a result of 0.
  std::vector<int> codes(size_t(n), -1);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  size_t left = pids.size();
  while (left) {
    for (size_t i = 0; i < pids.size(); i++) {
      int st = 0;
      // WNOHANG lets one loop watch all children and the clock together. A reaped entry becomes -1
      // and is skipped from then on, because waitpid(-1) would collect any child.
      if (pids[i] > 0 && waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        codes[i] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pids[i] = -1;
        left--;
      }
    }
    if (left && std::chrono::steady_clock::now() > end) {
      // The p > 0 test matters: kill(-1, SIGKILL) would signal every process this one is allowed
      // to signal. The blocking waitpid after the kill leaves no zombie behind.
      for (pid_t& p : pids)
        if (p > 0) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
          p = -1;
        }
      break;
    }
    usleep(2000);
  }
  return codes;
}

// Two children each add 150 rows and 150 tags to the same file with no transaction around them, so
// their writes interleave. Afterwards the parent expects 2 + 300 rows and 1 + 300 tags.
TEST_F(SqliteStore, TwoProcessesWritingAtOnceLoseNothing) {
  ASSERT_EQ(store.load(kSmall), "");
  constexpr int kRows = 150;
  std::string kvapp = store.kvapp;
  auto codes = in_processes(
      2,
      [&](int who) {
        // Each child opens its own session after the fork, as an SQLite connection must not be
        // carried across one. A failed assertion in a child would be lost with its memory, so the
        // exit codes 10, 11 and 12 tell which step failed.
        Open o(kvapp);
        if (o.rc) return 10;
        KVCFG_TAG tag = 0;
        kvCfgTag_create(&tag);
        for (int i = 0; i < kRows; i++) {
          std::string name = "P" + std::to_string(who) + "_" + std::to_string(i);
          if (set(o.hdr, "TABLE_NAME", name.c_str()) || kvCfgCDB_row_insert(o.hdr, 0)) return 11;
          kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, name.c_str());
          if (kvCfgObj_add(o.obj, tag, 0)) return 12;
        }
        return 0;
      },
      120000);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  Open o(kvapp);
  ASSERT_EQ(o.rc, 0);
  std::vector<std::string> rows = walk(o.hdr, "TABLE_NAME");
  EXPECT_EQ(rows.size(), size_t(2 + 2 * kRows));
  // A set drops duplicates, so if two of the 302 rows shared a SEQ it would hold 301 and differ
  // from the row count.
  std::set<uint32_t> seqs;
  ASSERT_EQ(kvCfgCDB_select_begin(o.hdr), 0);
  for (int r = kvCfgCDB_select_first(o.hdr); r == 0; r = kvCfgCDB_select_next(o.hdr)) seqs.insert(seq_of(o.hdr));
  kvCfgCDB_select_end(o.hdr);
  EXPECT_EQ(seqs.size(), rows.size());  // every row after the one before it, none shared
  // Each writer's rows keep their own order.
  for (int who = 0; who < 2; who++) {
    // How the two writers' rows mix is left open; only the order within one writer is checked.
    // rfind with position 0 is a prefix test, so T1 and T2 fall in neither list.
    std::vector<std::string> mine, want;
    for (const std::string& r : rows)
      if (r.rfind("P" + std::to_string(who) + "_", 0) == 0) mine.push_back(r);
    for (int i = 0; i < kRows; i++) want.push_back("P" + std::to_string(who) + "_" + std::to_string(i));
    EXPECT_EQ(mine, want);
  }
  KVCFG_TAG tag = 0;
  kvCfgTag_create(&tag);
  int tags = 0;
  ASSERT_EQ(kvCfgObj_select_begin(o.obj), 0);
  for (int r = kvCfgObj_select_first(o.obj, tag); r == 0; r = kvCfgObj_select_next(o.obj, tag)) tags++;
  kvCfgObj_select_end(o.obj);
  kvCfgTag_destroy(&tag);
  EXPECT_EQ(tags, 1 + 2 * kRows);
}

// Makes a file of our kind, then changes it with SQL of its own.
void our_file_then(const std::string& kvapp, const char* sql) {
  std::string err;
  // An ASSERT in a helper returns from the helper only. The calling test goes on, with the failure
  // already recorded.
  ASSERT_EQ(kvcfg::text_load(kvapp, kSmall, "small", err), 0) << err;
  if (!*sql) return;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path(kvapp).c_str(), &db), SQLITE_OK);
  // sqlite3_exec runs all statements in the string, which the "columns" case needs for its DROP
  // followed by CREATE.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller opens the database.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(SqliteStore, DamagedOrForeignFilesFailTheOpenWithAMessage) {
  // The first two cases are not SQLite files, the third is a sound database without our tables,
  // and the rest start as a loaded kSmall with one thing changed, so the open has to look at the
  // contents and not just the file format.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"text", [](const std::string& k) { write_file(db_path(k), "not a database at all\n"); }},
      {"garbage",
       [](const std::string& k) {
         kvmut::Rng r(7);
         auto b = kvmut::random_bytes(r, 8192);
         write_file(db_path(k), std::string(b.begin(), b.end()));
       }},
      {"foreign",
       [](const std::string& k) {
         std::filesystem::create_directories(k + "/cnf");
         sqlite3* db = nullptr;
         sqlite3_open(db_path(k).c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE people(name TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"version", [](const std::string& k) { our_file_then(k, "UPDATE kv_meta SET value = '2' WHERE key = 'version'"); }},
      {"trigger",
       [](const std::string& k) {
         // A trigger is SQL stored in the file: with this one, each tag the library inserted would
         // also empty kv_row.
         our_file_then(k, "CREATE TRIGGER t AFTER INSERT ON kv_tag BEGIN DELETE FROM kv_row; END");
       }},
      {"role", [](const std::string& k) { our_file_then(k, "UPDATE kv_fld SET role = 9"); }},
      {"header", [](const std::string& k) { our_file_then(k, "UPDATE kv_cdb SET header = 999 WHERE header <> 0"); }},
      {"orphan field", [](const std::string& k) { our_file_then(k, "UPDATE kv_fld SET cdb = 999"); }},
      {"columns",
       [](const std::string& k) {
         // The table keeps its name but has only an id column, so a check for table names alone
         // would let it through.
         our_file_then(k, "DROP TABLE kv_ac; CREATE TABLE kv_ac(id INTEGER PRIMARY KEY)");
       }},
  };
  for (const Case& c : cases) {
    Store s(true);
    c.make(s.kvapp);
    shown().clear();
    // A nonzero start value shows that the failed open itself sets the handle to 0.
    KVCFG_SESS sess = 7;
    EXPECT_EQ(kvCfgSess_open(nullptr, s.kvapp.c_str(), &sess), KVCFG_E_DAMAGED) << c.name;
    EXPECT_EQ(sess, 0u) << c.name;
    ASSERT_EQ(shown().size(), 1u) << c.name;
    EXPECT_NE(shown()[0].find("damaged"), std::string::npos) << shown()[0];
    int code = 0;
    std::string out = run_cnftool({"dump", s.kvapp}, &code);
    EXPECT_EQ(code, 1) << c.name << ": " << out;
    EXPECT_NE(out.find("cnftool: "), std::string::npos) << out;
  }
  // Related rows whose header row is gone open, but cannot be dumped without loss.
  {
    Store s(true);
    our_file_then(s.kvapp, "UPDATE kv_row SET parent = 999 WHERE parent <> 0");
    std::string out, err;
    EXPECT_EQ(kvcfg::text_dump(s.kvapp, "", out, err), KVCFG_E_DAMAGED);
    EXPECT_NE(err.find("1 rows of QN__INFO belong to no header row"), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
  // A Kvapp that is not there, and an empty file, which is a new database.
  KVCFG_SESS sess = 0;
  EXPECT_EQ(kvCfgSess_open(nullptr, (store.kvapp + "/missing").c_str(), &sess), KVCFG_E_NOKVAPP);
  write_file(db_path(store.kvapp), "");
  ASSERT_EQ(kvCfgSess_open(nullptr, store.kvapp.c_str(), &sess), 0);
  EXPECT_EQ(kvCfgSess_num_ac(sess), 0);
  kvCfgSess_close(&sess);
}

// Everything a reader and an editor do with a configuration; a failing call just ends a step.
void exercise(const std::string& kvapp) {
  KVCFG_SESS s = 0;
  if (kvCfgSess_open(nullptr, kvapp.c_str(), &s)) return;
  char b[64];
  for (int i = 0; i < kvCfgSess_num_ac(s); i++) {
    KVCFG_AC ac = 0;
    if (kvCfgSess_nth_ac(s, i, &ac) || kvCfgAC_open_cdbs(ac, 1)) continue;
    for (int h = 0; h < kvCfgAC_num_hdrcdb(ac); h++) {
      KVCFG_CDB hdr = 0;
      // A failed select_begin skips the CDB, so select_end below is reached only for a selection
      // that began.
      if (kvCfgAC_nth_hdrcdb(ac, h, &hdr) || kvCfgCDB_select_begin(hdr)) continue;
      for (int r = kvCfgCDB_select_first(hdr); r == 0; r = kvCfgCDB_select_next(hdr)) {
        for (int f = 0; f < kvCfgCDB_num_fld(hdr); f++) {
          KVCFG_FLD fld = 0;
          if (kvCfgCDB_nth_fld(hdr, f, &fld) == 0) kvCfgFld_get_value(fld, b, sizeof b);
        }
        for (int k = 0; k < kvCfgCDB_num_relatecdb(hdr); k++) {
          KVCFG_CDB rel = 0;
          if (kvCfgCDB_nth_relatecdb(hdr, k, &rel) || kvCfgCDB_select_criteria(rel)) continue;
          KVCFG_FLD sel = 0;
          if (kvCfgCDB_find_selfld(rel, "TABLE_NAME", &sel) == 0) kvCfgSel_get_value(sel, b, sizeof b);
          walk(rel, "TAG");
          set(rel, "TAG", "NEWTAG");
          kvCfgCDB_row_insert(rel, 0);
        }
        set(hdr, "TABLE_NAME", "UPD");
        // The header row is renamed while the walk over the same CDB is under way, so select_next
        // has to continue from a row that has just changed.
        kvCfgCDB_select_update(hdr, 0);
      }
      kvCfgCDB_select_end(hdr);
    }
  }
  KVCFG_CDB obj = 0;
  KVCFG_TAG tag = 0;
  kvCfgObj_get_cdb(s, &obj);
  kvCfgTag_create(&tag);
  kvCfgObj_select_begin(obj);
  for (int r = kvCfgObj_select_first(obj, tag); r == 0; r = kvCfgObj_select_next(obj, tag))
    kvCfgTag_get_attrval(tag, KVCFG_ATTR_DESCRIPTION, b, sizeof b);
  kvCfgObj_select_end(obj);
  kvCfgTag_set_attrval(tag, KVCFG_ATTR_NAME, "ADDED");
  kvCfgObj_add(obj, tag, 0);
  kvCfgTag_destroy(&tag);
  kvCfgSess_close(&s);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, which the caller's size check catches.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Each damaged copy must either be refused with a negative code and a message, or open and survive
// exercise and a dump. The dump may fail too, but then it has to give an error text.
TEST_F(SqliteStore, AMutatedDatabaseFileGivesClearErrorsAndNoCrash) {
  std::string text = kSmall;
  for (int i = 0; i < 40; i++) text += "tag MORE" + std::to_string(i) + " description=\"tag number " + std::to_string(i) + "\"\n";
  ASSERT_EQ(store.load(text), "");
  const std::string good = read_all(db_path(store.kvapp));
  ASSERT_GT(good.size(), 4096u);
  // SQLite may hold committed pages in the -wal file. Were it not empty, the main file read above
  // would lack part of the configuration.
  ASSERT_FALSE(std::filesystem::exists(db_path(store.kvapp) + "-wal") &&
               std::filesystem::file_size(db_path(store.kvapp) + "-wal") > 0);
  int refused = 0, opened = 0;
  for (uint64_t seed : kvmut::seeds()) {
    // One generator serves all rounds of a seed, so a reported round is reproduced by running that
    // seed from its first round.
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(25); round++) {
      Store s(true);
      // Each round mutates the good copy afresh, so damage does not pile up from round to round.
      write_file(db_path(s.kvapp), kvmut::mutated(good, rng, 6, good.size() * 2));
      shown().clear();
      KVCFG_SESS sess = 0;
      int r = kvCfgSess_open(nullptr, s.kvapp.c_str(), &sess);
      if (r) {
        refused++;
        EXPECT_LT(r, 0);
        EXPECT_FALSE(shown().empty()) << "seed " << seed << " round " << round;
        continue;
      }
      opened++;
      kvCfgSess_close(&sess);
      exercise(s.kvapp);
      std::string out, err;
      r = kvcfg::text_dump(s.kvapp, "", out, err);
      EXPECT_TRUE(r == 0 || !err.empty()) << "seed " << seed << " round " << round;
    }
  }
  // Both outcomes must occur, or the mutations would exercise only the refusal or only the work on
  // an opened file.
  EXPECT_GT(refused, 0) << opened;
  EXPECT_GT(opened, 10) << refused;
}

// The alarm group reader of the design-time alarm server, as it uses the library: the rows of
// "al_group" of a "FARWARDEN" configuration in the domain SHARED, names to messages.
struct Groups {
  std::map<std::string, std::string> map;
  int rows = 0;
};

Groups read_alarm_groups(const std::string& kvapp) {
  Groups g;
  KVCFG_SESS s = 0;
  if (kvCfgSess_open("", kvapp.c_str(), &s) || !s) return g;
  // Shared by the calls of find_ac: each search starts after the last match, so a repeated call
  // gives the next matching AC and not the same one.
  int next = 0;
  auto find_ac = [&]() -> KVCFG_AC {
    for (int i = next; i < kvCfgSess_num_ac(s); i++) {
      KVCFG_AC a = 0;
      if (kvCfgSess_nth_ac(s, i, &a) == 0 && strcasecmp(kvCfgAC_get_task(a), "FARWARDEN") == 0) {
        next = i + 1;
        return a;
      }
    }
    return 0;
  };
  auto find_cdb = [&](KVCFG_AC a) -> KVCFG_CDB {
    int r = kvCfgAC_open_cdbs(a, 1);
    // A result of -10 is accepted like 0, and the header CDBs are searched all the same.
    if (r != 0 && r != -10) return 0;
    for (int i = 0; i < kvCfgAC_num_hdrcdb(a); i++) {
      KVCFG_CDB c = 0;
      if (kvCfgAC_nth_hdrcdb(a, i, &c) == 0 && strcasecmp(kvCfgCDB_get_name(c), "al_group") == 0) return c;
    }
    return 0;
  };
  KVCFG_AC ac = find_ac();
  KVCFG_CDB db = ac ? find_cdb(ac) : 0;
  // If the first matching AC has no al_group, up to three further ones are tried, four in all. The
  // loop also ends as soon as no AC is left.
  for (int more = 0; ac && !db && more < 3; more++)
    if ((ac = find_ac()) != 0) db = find_cdb(ac);
  if (db && kvCfgCDB_select_begin(db) == 0) {
    KVCFG_FLD dom = 0;
    // The domain is set between select_begin and select_first, so that the walk returns only rows
    // of SHARED.
    if (kvCfgCDB_get_domfld(db, &dom) == 0 && dom) kvCfgDom_set_value(dom, "SHARED");
    char name[100] = "", msg[100] = "";
    for (int r = kvCfgCDB_select_first(db); r == 0; r = kvCfgCDB_select_next(db)) {
      KVCFG_FLD f = 0;
      if (kvCfgCDB_find_fld(db, "GRPNAM", &f) == 0) kvCfgFld_get_value(f, name, sizeof name);
      if (kvCfgCDB_find_fld(db, "GRPMSG", &f) == 0) kvCfgFld_get_value(f, msg, sizeof msg);
      // A repeated name overwrites its message, so the last row read wins, while rows still counts
      // both. That is how four rows give three map entries in the first fixture.
      g.map[name] = msg;
      g.rows++;
    }
    kvCfgCDB_select_end(db);
  }
  kvCfgSess_close(&s);
  return g;
}

TEST_F(SqliteStore, TheAlarmGroupFixturesGiveTheSharedGroups) {
  int code = -1;
  std::string out = run_cnftool({"load", store.kvapp, kFixtures + "/alarm_groups.cnf"}, &code);
  ASSERT_EQ(code, 0) << out;
  Groups g = read_alarm_groups(store.kvapp);
  EXPECT_EQ(g.rows, 4);  // the USER row is not read; the doubled name counts twice
  EXPECT_EQ(g.map, (std::map<std::string, std::string>{
                       {"BOILER", "Boiler house and flue"}, {"PUMPS", "Pump station"}, {"Zones", "Zone alarms"}}));

  // A store of its own keeps the first fixture's groups out of this result.
  Store second(true);
  out = run_cnftool({"load", second.kvapp, kFixtures + "/alarm_groups_second.cnf"}, &code);
  ASSERT_EQ(code, 0) << out;
  g = read_alarm_groups(second.kvapp);
  EXPECT_EQ(g.rows, 1);
  EXPECT_EQ(g.map, (std::map<std::string, std::string>{{"SECOND", "Groups of the second node"}}));
  EXPECT_TRUE(shown().empty());
}

}  // namespace

}  // namespace sqlite_test
