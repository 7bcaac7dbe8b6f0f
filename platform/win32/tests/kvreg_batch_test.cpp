// Tests of the registry's batches: the changes of a batch are read at once in the process and reach
// the hive file together at its end, nested batches write at the outermost end, and a writer of
// another thread or another process that comes during a batch waits for it and loses nothing.

#include "kvreg.h"
#include "kvtestreg.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kvreg_batch_test {

namespace {

class RegistryBatch : public PrivateRegistry {
protected:
  RegistryBatch() : PrivateRegistry("kvregb_test") {}

  std::string hive_file() { return (dir / "HKEY_LOCAL_MACHINE.reg").string(); }
  std::string file_text()
  {
    std::ifstream f(hive_file(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The hive file's inode, 0 while there is none: each write replaces the file by a new one.
  ino_t file_inode()
  {
    struct stat st;
    return stat(hive_file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

LONG set_text(const char *path, const char *name, const char *text)
{
  HKEY k;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS)
    return rc;
  rc = RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), DWORD(strlen(text) + 1));
  RegCloseKey(k);
  return rc;
}

std::string text_of(const char *path, const char *name)
{
  HKEY k;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "#nokey";
  char buf[256];
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS)
    return "#" + std::to_string(rc);
  return std::string(buf, size ? size - 1 : 0);
}

template <class F> bool eventually(F f, int ms)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    usleep(2000);
  }
  return true;
}

} // namespace

TEST_F(RegistryBatch, ChangesAreReadAtOnceAndWrittenTogetherAtTheOutermostEnd)
{
  ASSERT_EQ(set_text("Plant", "Before", "1"), ERROR_SUCCESS);
  ino_t before = file_inode();
  ASSERT_NE(before, 0u);

  kvreg_batch_begin();
  ASSERT_EQ(set_text("Plant\\Line1", "Speed", "fast"), ERROR_SUCCESS);
  kvreg_batch_begin();
  ASSERT_EQ(set_text("Plant\\Line2", "Speed", "slow"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Plant\\Line1"), ERROR_SUCCESS);
  ASSERT_EQ(set_text("Plant\\Line3", "Speed", "still"), ERROR_SUCCESS);
  EXPECT_EQ(kvreg_batch_end(), ERROR_SUCCESS);
  // The process reads its changes; the file is not written before the outermost end.
  EXPECT_EQ(text_of("Plant\\Line2", "Speed"), "slow");
  EXPECT_EQ(text_of("Plant\\Line1", "Speed"), "#nokey");
  EXPECT_EQ(file_inode(), before);
  EXPECT_EQ(file_text().find("Line2"), std::string::npos);
  EXPECT_EQ(kvreg_batch_end(), ERROR_SUCCESS);

  EXPECT_NE(file_inode(), before);
  std::string text = file_text();
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Plant\\Line2]\n\"Speed\"=\"slow\""), std::string::npos) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Plant\\Line3]\n\"Speed\"=\"still\""), std::string::npos) << text;
  EXPECT_EQ(text.find("Line1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Before\"=\"1\""), std::string::npos) << text;
  EXPECT_EQ(kvreg_batch_end(), ERROR_INVALID_PARAMETER); // no batch open
}

TEST_F(RegistryBatch, AHiveFirstMadeInABatchIsWrittenAtItsEnd)
{
  ASSERT_EQ(file_inode(), 0u);
  kvreg_batch_begin();
  ASSERT_EQ(set_text("New", "A", "1"), ERROR_SUCCESS);
  ASSERT_EQ(set_text("New", "B", "2"), ERROR_SUCCESS);
  EXPECT_EQ(text_of("New", "A"), "1");
  EXPECT_EQ(file_inode(), 0u);
  EXPECT_EQ(kvreg_batch_end(), ERROR_SUCCESS);
  std::string text = file_text();
  EXPECT_NE(text.find("\"A\"=\"1\"\n\"B\"=\"2\""), std::string::npos) << text;
}

TEST_F(RegistryBatch, AnotherThreadsWriteWaitsForTheBatchAndIsKept)
{
  kvreg_batch_begin();
  ASSERT_EQ(set_text("Plant", "Mine", "1"), ERROR_SUCCESS);
  std::atomic<bool> started{false};
  std::atomic<LONG> other{-1};
  std::thread t([&] {
    started = true;
    other = set_text("Plant", "Theirs", "2");
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }, 10000));
  EXPECT_EQ(kvreg_batch_end(), ERROR_SUCCESS);
  t.join();
  EXPECT_EQ(other.load(), ERROR_SUCCESS);
  std::string text = file_text();
  EXPECT_NE(text.find("\"Mine\"=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Theirs\"=\"2\""), std::string::npos) << text;
}

TEST_F(RegistryBatch, AnotherProcessesWriteWaitsForTheBatchAndIsKept)
{
  ASSERT_EQ(set_text("Plant", "Before", "1"), ERROR_SUCCESS);
  kvreg_batch_begin();
  ASSERT_EQ(set_text("Plant", "Mine", "1"), ERROR_SUCCESS);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    // The batch holds the hive: this write waits for its end.
    char c = 1;
    if (write(ready[1], &c, 1) != 1)
      _exit(2);
    _exit(set_text("Plant", "Theirs", "2") == ERROR_SUCCESS ? 0 : 1);
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  close(ready[0]);
  // Until the batch ends the other process finds the hive as it was.
  EXPECT_EQ(file_text().find("Mine"), std::string::npos);
  EXPECT_EQ(kvreg_batch_end(), ERROR_SUCCESS);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string text = file_text();
  EXPECT_NE(text.find("\"Before\"=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Mine\"=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Theirs\"=\"2\""), std::string::npos) << text;
}

} // namespace kvreg_batch_test
