// Tests of what the toolkit keeps outside a dialog: the session's window list (with entries of
// dead processes and a directory of the wrong mode), front requests between processes, the
// registry profile, the command line, and the old-style file dialog with its hook.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kvui_fixture.h"

namespace session_test {

using namespace kvuit;

namespace {

using KvuiSession = Fixture;

TEST_F(KvuiSession, WindowsAreListedWhileTheyRunAndDeadEntriesAreIgnored) {
  std::string dir = run.path + "/kvui";
  int w = kvui_winlist_add("First window");
  ASSERT_GT(w, 0);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An entry of a process that has ended, and one whose id came again to another process.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  write_file(dir + "/" + std::to_string(dead) + "-1", "12345\nSymbol databases linker\n");
  write_file(dir + "/" + std::to_string(getpid()) + "-99", "1\nReused id\n");
  write_file(dir + "/garbage", "x");
  auto titles = [] {
    std::vector<std::string> t;
    for (const auto& e : kvui_winlist_read()) t.push_back(e.title);
    return t;
  };
  EXPECT_EQ(titles(), std::vector<std::string>{"First window"});
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + std::to_string(dead) + "-1"));
  kvui_winlist_set_title(w, "Renamed\nwindow");
  EXPECT_EQ(titles(), std::vector<std::string>{"Renamed window"});
  // A running dialog is listed under its caption.
  templates("dialog 1 \"Caption of a dialog\" 20 5\nend\n");
  Recorder d(1);
  ui.step([&](CDialog*) { EXPECT_EQ(titles().size(), 2u); });
  ui.key("escape");
  d.DoModal();
  kvui_winlist_remove(w);
  EXPECT_TRUE(titles().empty());
  // A list directory open to others is closed again; one that is not ours is not used.
  chmod(dir.c_str(), 0755);
  w = kvui_winlist_add("Again");
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  kvui_winlist_remove(w);
  Env no_run("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(kvui_winlist_add("Nowhere"), -1);
  EXPECT_TRUE(kvui_winlist_read().empty());
}

TEST_F(KvuiSession, AFrontRequestFromAnotherProcessReachesTheWindowsLoop) {
  templates("dialog 1 \"Target\" 20 5\nend\n");
  Recorder d(1);
  int before = kvui_front_requests();
  ui.step([&](CDialog*) {
    // Another process finds the window and asks it to the front.
    pid_t p = fork();
    if (p == 0) {
      for (const auto& e : kvui_winlist_read())
        if (e.title == "Target") _exit(kvui_window_to_front(e) == 0 ? 0 : 2);
      _exit(1);
    }
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kvui_front_requests() == before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ui.step([](CDialog*) {});  // the loop takes the request here
  ui.key("escape");
  d.DoModal();
  EXPECT_EQ(ui.fronts, 1);
}

TEST_F(KvuiSession, TheProfileLivesUnderTheCompanyKeyOfTheCurrentUser) {
  EXPECT_EQ(app.GetProfileInt("S", "n", -1), UINT(-1));  // no registry key set yet
  EXPECT_FALSE(app.WriteProfileInt("S", "n", 3));
  app.SetRegistryKey("Test Company");
  EXPECT_EQ(app.GetProfileInt("S", "n", -1), UINT(-1));
  EXPECT_TRUE(app.WriteProfileInt("S", "n", 3));
  EXPECT_TRUE(app.WriteProfileString("Path", "0", "/plants/line a"));
  EXPECT_EQ(app.GetProfileInt("S", "n", -1), 3u);
  EXPECT_EQ(app.GetProfileString("Path", "0", "none"), "/plants/line a");
  EXPECT_EQ(app.GetProfileString("Path", "1", "none"), "none");
  EXPECT_EQ(app.GetProfileInt("Path", "0", 9), 9u);  // a text is no number
  std::ifstream f(reg.path + "/HKEY_CURRENT_USER.reg");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("[HKEY_CURRENT_USER\\Software\\Test Company\\KVUIT\\Path]"), std::string::npos);
}

TEST_F(KvuiSession, TheCommandLineJoinsTheArgumentsQuotingThoseWithBlanks) {
  const char* a[] = {"-A", "/plants/line a/app", "x"};
  EXPECT_EQ(kvui_join_args(3, a), "-A \"/plants/line a/app\" x");
  EXPECT_EQ(kvui_join_args(0, a), "");
}

const char* kChooser = R"(dialog 20 "Choose" 70 20
  edit 1152 "" 1 1 20 1 hidden
  list 1120 "" 1 2 30 12
  list 1121 "" 32 2 30 12
  combo 1136 "" 1 16 30 1 disabled
  combo 1137 "" 32 16 30 1
  button 1 "&OK" 60 2 9 1 default
  button 2 "&Cancel" 60 4 9 1
end
)";

int g_hooked = 0;
UINT hook(CDialog* d, UINT msg, UINT id, UINT) {
  if (msg != WM_COMMAND || id != 1120) return 0;
  g_hooked++;
  CListBox l;
  l.Attach(d->control(1120));
  l.SetSel(-1, FALSE);
  return 1;
}

TEST_F(KvuiSession, TheFileDialogWalksDirectoriesShowsTheTypesFilesAndAsksItsHook) {
  templates(kChooser);
  kvkit::TempDir tree{"kvuif"};
  write_file(tree.path + "/b/one.SCY", "");
  write_file(tree.path + "/b/two.scz", "");
  write_file(tree.path + "/b/three.txt", "");
  std::filesystem::create_directories(tree.path + "/b/c");
  std::filesystem::create_directories(tree.path + "/a");
  CFileDialog fd(TRUE, nullptr, "junk", OFN_ENABLEHOOK | OFN_ENABLETEMPLATE, "*.scy;*.scz|*.scy;*.scz|*.*| *.*||");
  ASSERT_EQ(fd.filters().size(), 2u);
  EXPECT_EQ(fd.filters()[1].second, " *.*");
  fd.m_ofn.nFilterIndex = 1;
  fd.m_ofn.lpstrInitialDir = tree.path;
  fd.m_ofn.lpTemplateName = 20;
  fd.m_ofn.lpfnHook = hook;
  std::vector<std::string> files, dirs;
  auto items = [](CDialog* d, int id) { return d->control(id)->items; };
  ui.step([&](CDialog* d) {
    dirs = items(d, 1121);
    // Into b: Enter on its line of the directory list.
    int at = -1;
    for (size_t i = 0; i < dirs.size(); i++)
      if (dirs[i].find('b') != std::string::npos && dirs[i].find_first_not_of(' ') == dirs[i].find('b')) at = int(i);
    ASSERT_GE(at, 0);
    d->UserSelect(1121, at);
    d->GotoDlgCtrl(d->GetDlgItem(1121));
  });
  ui.key("enter");
  ui.step([&](CDialog* d) { files = items(d, 1120); });
  ui.select(1120, 0);  // the hook takes it: nothing stays selected, the name stays
  ui.step([&](CDialog* d) {
    EXPECT_TRUE(selected(d->control(1120)).empty());
    EXPECT_EQ(d->GetDlgItemText(1152), "junk");
    d->GotoDlgCtrl(d->GetDlgItem(1137));
  });
  ui.key("enter");  // away from the directory list, Enter is OK
  ASSERT_EQ(fd.DoModal(), IDOK);
  std::vector<std::string> want_files{"one.SCY", "two.scz"};
  EXPECT_EQ(files, want_files);
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "/");
  EXPECT_EQ(dirs[dirs.size() - 2].substr(dirs[dirs.size() - 2].find_first_not_of(' ')), "a");
  EXPECT_EQ(fd.GetPathName(), tree.path + "/b/junk");
  EXPECT_EQ(fd.GetFileName(), "junk");
  EXPECT_EQ(g_hooked, 1);

  // The root: the first line of the directory list.
  CFileDialog root(TRUE, nullptr, "junk", OFN_ENABLETEMPLATE, "*.*| *.*||");
  root.m_ofn.lpstrInitialDir = tree.path;
  root.m_ofn.lpTemplateName = 20;
  ui.select(1121, 0);
  ui.notify(1121, LBN_DBLCLK);
  ui.step([&](CDialog* d) { EXPECT_EQ(d->control(1121)->items[0], "/"); });
  ui.click(IDOK);
  ASSERT_EQ(root.DoModal(), IDOK);
  EXPECT_EQ(root.GetPathName(), "/junk");
  EXPECT_EQ(root.m_ofn.nFileOffset, 1);
}

}  // namespace

}  // namespace session_test
