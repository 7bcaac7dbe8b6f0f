// Tablelog and Rowvault on an SQLite file whose file system fills up: a small tmpfs that the test
// mounts (skipped where it cannot). While the disk is full both say the database's own error;
// once there is room again every sample is stored and the texts clear.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "tl_plant.h"

namespace full_disk_test {

using namespace tlt;

namespace {

// A tmpfs of `kib` KiB mounted on dir, unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, int kib) : dir_(dir)
  {
    fs::create_directories(dir);
    std::string opt = "size=" + std::to_string(kib) + "k,mode=0700";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opt.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk()
  {
    if (mounted_)
      umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Fills what is left with a file of its own.
  void fill()
  {
    std::FILE* f = std::fopen((dir_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    static const char block[4096] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
    }
    // Byte by byte into the last partial block.
    while (std::fputc(0, f) != EOF && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free_room() { fs::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace

TEST(TablelogFullDisk, BothTasksNameTheDatabaseErrorWhileTheDiskIsFullAndEverySampleIsStoredAfter)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  SmallDisk disk(p.dir() + "/small", 512);
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.why() << "): the full disk is not tried";
  std::string db = p.dir() + "/small/hist.db";
  exec_sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE SAMPLES (VAL INTEGER, STAMP VARCHAR(20), NOTE VARCHAR(80))");
  histkit::Alias a = histkit::sqlite_alias("HIST", db);
  a.status = tag(T_STAT, 2);
  a.msg = tag(T_TEXT, 2);
  p.write_aliases({a});
  std::ofstream(p.dir() + "/kvhst.ini") << "[ROWVAULT]\n";
  Job j;
  j.job = "SAMPLES";
  j.table = "SAMPLES";
  j.log_trig = tag(T_DIG, 0);
  j.cols = {{tag(T_LNG, 1), "VAL"}, {NOTAG, "STAMP", 0, 0, 1}, {tag(T_MSG, 1), "NOTE"}};
  p.write_jobs({j});
  p.write_text(time_tag(), "20261217120000");
  // Long rows fill the disk sooner.
  p.write_text(tag(T_MSG, 1), std::string(79, 'x'));
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg() << tl.output();

  // One sample: its value, the trigger's rise, and its fall, which Tablelog takes only in the pass
  // after the row of the rise was read.
  int n = 0;
  auto sample = [&] {
    p.write_int(tag(T_LNG, 1), ++n);
    tl.put(tag(T_DIG, 0), 1);
    tl.put(tag(T_DIG, 0), 0);
  };
  auto stored = [&] { return query(db, "SELECT COUNT(DISTINCT VAL) FROM SAMPLES")[0]; };
  for (int i = 0; i < 3; i++)
    sample();
  ASSERT_TRUE(eventually([&] { return stored() == std::to_string(n); })) << stored() << "\n" << p.daily_log();

  disk.fill();
  // Samples until the database cannot take them, and both tasks say so (a checkpoint may make
  // room for a few more first).
  const std::string full = "database or disk is full";
  auto shown = [&] {
    return tl.status() == 2 && tl.msg().find("The database refused the commit") != std::string::npos &&
           tl.msg().find(full) != std::string::npos && p.read_text(tag(T_TEXT, 2)).find(full) != std::string::npos &&
           p.read_int(tag(T_STAT, 0)) == 2 && p.read_text(tag(T_TEXT, 0)).find(full) != std::string::npos;
  };
  bool seen = false;
  for (int i = 0; i < 400 && !seen; i++) {
    sample();
    seen = eventually(shown, 200);
  }
  EXPECT_TRUE(seen) << "Tablelog: " << tl.msg() << "\nalias: " << p.read_text(tag(T_TEXT, 2))
                    << "\nRowvault: " << p.read_text(tag(T_TEXT, 0)) << "\n"
                    << p.daily_log();
  // Not a historian that went away.
  EXPECT_EQ(p.daily_log().find("historian is unreachable"), std::string::npos) << p.daily_log();
  EXPECT_EQ(p.daily_log().find("historian lost the session"), std::string::npos) << p.daily_log();
  EXPECT_NE(p.read_int(tag(T_STAT, 2)), 110);
  for (int i = 0; i < 3; i++)
    sample();

  disk.free_room();
  EXPECT_TRUE(eventually([&] { return stored() == std::to_string(n); }, 20000)) << stored() << " of " << n << "\n"
                                                                                << tl.msg() << "\n"
                                                                                << p.daily_log();
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM SAMPLES")[0], std::to_string(n));
  // The texts clear once a commit goes through.
  EXPECT_TRUE(eventually([&] { return tl.status() == 1 && tl.msg().rfind("Database logger running", 0) == 0; }))
      << tl.msg();
  EXPECT_TRUE(eventually([&] { return p.read_text(tag(T_TEXT, 2)).empty(); })) << p.read_text(tag(T_TEXT, 2));
  EXPECT_NE(p.read_int(tag(T_STAT, 2)), 110);
  EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_STAT, 0)) == 1; })) << p.read_text(tag(T_TEXT, 0));
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)).rfind("Historian running", 0), 0u) << p.read_text(tag(T_TEXT, 0));
  EXPECT_EQ(tl.stop(), 0);
}

}  // namespace full_disk_test
