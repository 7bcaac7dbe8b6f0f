// The file server through the Datagate process: the project folders and start files, copies from
// the source folders, values of the ini file, names that must copy nothing, and a copy that fails
// halfway.
#include "datagate_fixture.h"
#include "fileserver.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <set>

namespace datagate_files_test {

using namespace dgt;

namespace {

namespace fs = std::filesystem;

class FileServer : public Datagate {
protected:
  std::string src, cache, outside;
  void SetUp() override
  {
    Datagate::SetUp();
    if (HasFatalFailure())
      return;
    src = dir.path + "/src1";
    cache = dir.path + "/cache";
    outside = dir.path + "/outside";
    fs::create_directories(src + "/sub");
    fs::create_directories(outside);
    write_file(src + "/a.txt", "project one a");
    write_file(src + "/sub/a.txt", "project one sub a");
    write_file(src + "/start.txt", "start file");
    write_file(outside + "/secret.txt", "secret");
    write_ini(src);
    start_server();
  }
  void write_ini(const std::string &source, const std::string &more = "")
  {
    write_file(ini, "[AppSettings]\nProjects=2\nCBProject1=" + source + "\nCBFVP1=start.txt\nCBFVP2=start.txt\n" + more);
  }
  // AccessFile through the object: always S_OK and 2.
  void access(IDataServer *ds, const std::string &path)
  {
    Bstr p(path);
    LONG err = -1;
    EXPECT_EQ(ds->AccessFile(p.b, &err), S_OK) << path;
    EXPECT_EQ(err, 2) << path;
  }
  HRESULT set_root(IDataServer *ds, const std::string &root)
  {
    Bstr r(root);
    return ds->SetRootFolder(r.b);
  }
  static bool exists(const std::string &p)
  {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }
  // What lies outside: names and contents.
  std::set<std::string> outside_now()
  {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(outside))
      out.insert(e.path().filename().string() + "=" + read_file(e.path()));
    return out;
  }
};

TEST_F(FileServer, ProjectFoldersStartFilesAndCopies)
{
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);
  std::string p1 = cache + "/CBProject1", p2 = cache + "/CBProject2";
  // Before any root folder: no project is known, nothing is copied.
  fs::create_directories(p1);
  access(ds.get(), p1 + "/a.txt");
  EXPECT_FALSE(exists(p1 + "/a.txt"));

  // Any folder lists the same.
  for (const char *folder : {"/anything", ""}) {
    Bstr f(folder);
    VARIANT list;
    VariantInit(&list);
    LONG err = -1;
    ASSERT_EQ(ds->ListFiles(f.b, &list, &err), S_OK);
    ASSERT_EQ(list.vt, VT_BSTR);
    EXPECT_EQ(kvcom_bstr_to_utf8(list.bstrVal), "logo|Alarms");
    EXPECT_EQ(err, 2);
    VariantClear(&list);
  }

  // A root folder that exists already; both project folders made, the start file of the project
  // with a source folder fetched.
  ASSERT_EQ(set_root(ds.get(), cache), S_OK);
  EXPECT_TRUE(fs::is_directory(p1));
  EXPECT_TRUE(fs::is_directory(p2));
  EXPECT_EQ(read_file(p1 + "/start.txt"), "start file");
  EXPECT_FALSE(exists(p2 + "/start.txt"));

  // Project 2 has no source folder: nothing.
  access(ds.get(), p2 + "/a.txt");
  EXPECT_FALSE(exists(p2 + "/a.txt"));
  // The sub-path is kept; an existing file is replaced.
  fs::create_directories(p1 + "/sub");
  access(ds.get(), p1 + "/sub/a.txt");
  EXPECT_EQ(read_file(p1 + "/sub/a.txt"), "project one sub a");
  write_file(p1 + "/a.txt", "old");
  access(ds.get(), p1 + "/a.txt");
  EXPECT_EQ(read_file(p1 + "/a.txt"), "project one a");
  // A missing source file fetches nothing, is logged, and the answer stays the same.
  access(ds.get(), p1 + "/none.txt");
  EXPECT_FALSE(exists(p1 + "/none.txt"));
  EXPECT_TRUE(eventually([&] { return read_file(dir.path + "/debug.log").find("none.txt not fetched") != std::string::npos; }, 5000))
      << read_file(dir.path + "/debug.log");
  // No temporary file is left behind.
  for (const auto &e : fs::directory_iterator(p1))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();

  // A root folder that is made; one that cannot be; one that is not a full path.
  EXPECT_EQ(set_root(ds.get(), dir.path + "/newroot/"), S_OK);
  EXPECT_TRUE(fs::is_directory(dir.path + "/newroot/CBProject2"));
  EXPECT_EQ(read_file(dir.path + "/newroot/CBProject1/start.txt"), "start file");
  EXPECT_EQ(set_root(ds.get(), dir.path + "/missing/root"), E_FAIL);
  EXPECT_FALSE(exists(dir.path + "/missing"));
  EXPECT_NE(read_file(dir.path + "/debug.log").find("Failed\n"), std::string::npos);
  EXPECT_EQ(set_root(ds.get(), "relative/root"), E_INVALIDARG);
  EXPECT_EQ(error_text(), "The root folder must be an absolute path");
  EXPECT_EQ(set_root(ds.get(), ""), E_INVALIDARG);
  // A text with a NUL names no file: refused as a root, nothing fetched as a path.
  std::u16string with_nul = kvcom_utf8_to_u16(dir.path + "/nul") + u'\0' + u"x";
  BSTR nul = SysAllocStringLen(with_nul.data(), UINT(with_nul.size()));
  EXPECT_EQ(ds->SetRootFolder(nul), E_INVALIDARG);
  SysFreeString(nul);
  EXPECT_FALSE(exists(dir.path + "/nul"));
  std::u16string path_nul = kvcom_utf8_to_u16(p1 + "/a.txt") + u'\0' + u"/b";
  fs::remove(p1 + "/a.txt");
  BSTR pn = SysAllocStringLen(path_nul.data(), UINT(path_nul.size()));
  LONG err = -1;
  EXPECT_EQ(ds->AccessFile(pn, &err), S_OK);
  EXPECT_EQ(err, 2);
  SysFreeString(pn);
  EXPECT_FALSE(exists(p1 + "/a.txt"));
  // The file server object by its own ProgID does the same.
  KvComPtr<IFileServer> f = create<IFileServer>(CLSID_FileServer);
  ASSERT_TRUE(f);
  Bstr r(dir.path + "/third");
  EXPECT_EQ(f->SetRootFolder(r.b), S_OK);
  EXPECT_EQ(read_file(dir.path + "/third/CBProject1/start.txt"), "start file");
}

TEST_F(FileServer, AValueIsMissingOnlyWhenAbsentAndIsNeverCut)
{
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);
  // A source folder and a start file whose names hold "ERROR".
  std::string errors = dir.path + "/ERRORS";
  fs::create_directories(errors);
  write_file(errors + "/ERROR_list.txt", "errors start");
  write_file(ini, "[AppSettings]\nProjects=1\nCBProject1=" + errors + "\nCBFVP1=ERROR_list.txt\n");
  ASSERT_EQ(set_root(ds.get(), cache), S_OK);
  EXPECT_EQ(read_file(cache + "/CBProject1/ERROR_list.txt"), "errors start");

  // A source folder of more than 1024 characters, whose first 1024 name a folder as well: the value
  // counts as missing, so neither is read.
  std::string cut = dir.path;
  while (cut.size() < 1024) {
    size_t room = 1024 - cut.size() - 1;
    cut += "/" + std::string(std::min<size_t>(room ? room : 1, 200), 'd');
  }
  cut.resize(1024);
  ASSERT_NE(cut.back(), '/');
  std::string longer = cut + "/deeper";
  fs::create_directories(longer);
  write_file(cut + "/a.txt", "the cut value");
  write_file(longer + "/a.txt", "the whole value");
  write_file(ini, "[AppSettings]\nProjects=1\nCBProject1=" + longer + "\n");
  ASSERT_EQ(set_root(ds.get(), cache), S_OK);
  access(ds.get(), cache + "/CBProject1/a.txt");
  EXPECT_FALSE(exists(cache + "/CBProject1/a.txt"));
  // Exactly 1024 characters are taken.
  write_file(ini, "[AppSettings]\nProjects=1\nCBProject1=" + cut + "\n");
  access(ds.get(), cache + "/CBProject1/a.txt");
  EXPECT_EQ(read_file(cache + "/CBProject1/a.txt"), "the cut value");

  // A count of projects that cannot be meant: nothing is made.
  write_file(ini, "[AppSettings]\nProjects=100000\nCBProject1=" + src + "\n");
  EXPECT_EQ(set_root(ds.get(), dir.path + "/many"), E_FAIL);
  EXPECT_FALSE(exists(dir.path + "/many"));
}

TEST_F(FileServer, NamesThatLeadOutsideCopyNothing)
{
  KvComPtr<IDataServer> ds = create<IDataServer>(CLSID_DataServer);
  ASSERT_TRUE(ds);
  ASSERT_EQ(set_root(ds.get(), cache), S_OK);
  std::string p1 = cache + "/CBProject1";
  std::string cache2 = dir.path + "/cache2";
  fs::create_directories(cache2);
  fs::create_symlink(outside, cache2 + "/CBProject1");
  fs::create_directories(src + "/sub2");
  write_file(src + "/sub2/a.txt", "sub2 a");

  struct Case {
    const char *what;
    std::function<void()> prepare;
    std::string path;   // given to AccessFile
    std::string copied; // the cache file that must appear, or ""
  } cases[] = {
      {"a relative part climbing out of the source",
       [&] {
         fs::create_directories(p1 + "/sub");
         fs::create_directories(cache + "/outside");
       },
       p1 + "/sub/../../outside/secret.txt", ""},
      {"a relative part climbing out of the project folder", [&] { write_file(dir.path + "/a.txt", "above"); },
       p1 + "/../a.txt", ""},
      {"an absolute relative part", [] {}, p1 + "/" + outside + "/secret.txt", ""},
      {"a folder sharing the project's prefix", [&] { fs::create_directories(cache + "/CBProject1x"); },
       cache + "/CBProject1x/a.txt", ""},
      {"a symbolic link to a folder outside the source tree",
       [&] {
         fs::create_directory_symlink(outside, src + "/link");
         fs::create_directories(p1 + "/link");
       },
       p1 + "/link/secret.txt", ""},
      {"a symbolic link to a file outside the source tree",
       [&] { fs::create_symlink(outside + "/secret.txt", src + "/secret.txt"); }, p1 + "/secret.txt", ""},
      {"a project cache folder that links outside", [&] { ASSERT_EQ(set_root(ds.get(), cache2), S_OK); },
       cache2 + "/CBProject1/a.txt", ""},
      {"a cache folder that links outside",
       [&] {
         ASSERT_EQ(set_root(ds.get(), cache), S_OK);
         fs::create_directory_symlink(outside, p1 + "/sub2");
       },
       p1 + "/sub2/a.txt", ""},
      {"a cache file that links outside is replaced, not written through",
       [&] {
         write_file(outside + "/target.txt", "target");
         fs::create_symlink(outside + "/target.txt", p1 + "/a.txt");
       },
       p1 + "/a.txt", p1 + "/a.txt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    std::set<std::string> before = outside_now();
    std::set<std::string> cache_before;
    for (const auto &e : fs::recursive_directory_iterator(cache))
      cache_before.insert(e.path().string());
    access(ds.get(), c.path);
    EXPECT_EQ(outside_now(), before);
    if (!c.copied.empty()) {
      EXPECT_FALSE(fs::is_symlink(c.copied));
      EXPECT_EQ(read_file(c.copied), "project one a");
    } else {
      std::set<std::string> cache_after;
      for (const auto &e : fs::recursive_directory_iterator(cache))
        cache_after.insert(e.path().string());
      EXPECT_EQ(cache_after, cache_before);
    }
  }
}

// The copy itself, in a process whose file size limit stops it halfway: the old cache file stays
// whole and no temporary file is left.
TEST(FileCopy, AFailedCopyLeavesTheOldFile)
{
  kvkit::TempDir dir("dgcopy");
  std::string src = dir.path + "/src", cache = dir.path + "/cache";
  fs::create_directories(src);
  fs::create_directories(cache);
  write_file(src + "/big.bin", std::string(1 << 20, 'n'));
  write_file(cache + "/big.bin", "old");
  int rc = kvkit::in_child(
      [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fd = open(cache.c_str(), O_RDONLY | O_DIRECTORY);
        int err = dg_copy_below(src, fd, "big.bin");
        return err == EFBIG ? 0 : 1;
      },
      20000);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(cache + "/big.bin"), "old");
  int files = 0;
  for (const auto &e : fs::directory_iterator(cache)) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1);
  // Without the limit the copy replaces it.
  int fd = open(cache.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(dg_copy_below(src, fd, "big.bin"), 0);
  close(fd);
  EXPECT_EQ(read_file(cache + "/big.bin").size(), size_t(1 << 20));
}

TEST(FileCopy, RelativeNamesThatAreRefused)
{
  kvkit::TempDir dir("dgcopy");
  fs::create_directories(dir.path + "/s/a");
  write_file(dir.path + "/s/a/f", "f");
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  for (const char *rel : {"", "/a/f", "a/../a/f", "..", "a/", "a/f/", ".", "./"})
    EXPECT_EQ(dg_copy_below(dir.path + "/s", fd, rel), EINVAL) << rel;
  // A source that is no regular file.
  EXPECT_EQ(dg_copy_below(dir.path + "/s", fd, "a"), EINVAL);
  fs::create_directories(dir.path + "/a");
  EXPECT_EQ(dg_copy_below(dir.path + "/s", fd, "./a//f"), 0);
  EXPECT_EQ(read_file(dir.path + "/a/f"), "f");
  close(fd);
}

} // namespace

}  // namespace datagate_files_test
