// The installation: this build tree installed into a prefix of its own, laid out as KVHOME (the
// programs and the run script in bin/, kvhome's files beside it, the systemd unit with the
// prefix's paths), nothing written outside the prefix, and the installed programs run from it
// alone: a small Kvapp compiled from tag names by the installed ctgen, created by the installed
// kvkern, the installed historian running on it with the texts of the installed message file,
// and the installed Statefix looking at it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install_kit.h"
#include "kvtestenv.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace install_test {

namespace {

namespace fs = std::filesystem;

// Programs an installation must hold (a sample of each kind) and the files of kvhome.
const std::vector<std::string> kPrograms = {"kvkern", "ctgen", "kvsvc", "statefix", "bootkeeper", "rowvault",
                                            "tablelog", "qualtrend", "alertpane", "plusnet"};

using install_kit::install;
using install_kit::lines;
using install_kit::Result;
using install_kit::run;

// Every regular file below dir, relative to it.
std::set<std::string> files_below(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The unit's lines that name a path: each must lie below one of the places given.
void expect_unit_paths(const std::string& unit, const std::string& prefix) {
  std::string text = kvkit::slurp(unit);
  ASSERT_FALSE(text.empty()) << unit;
  EXPECT_NE(text.find("\nExecStart=" + prefix + "/bin/kvsvc boot\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=KVREGISTRY=" + prefix + "/var/registry\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExecStop=-" + prefix + "/bin/kvsvc stop \"Korvane Autostart Service\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << text;
  // systemd's stop signals kvsvc boot alone (long ended), never the services and the plant's tasks.
  EXPECT_NE(text.find("\nKillMode=process\n"), std::string::npos) << text;
  for (const std::string& l : lines(text)) {
    if (l.empty() || l[0] == '#') continue;
    for (size_t at = l.find('/'); at != std::string::npos; at = l.find('/', at + 1)) {
      if (at > 0 && l[at - 1] != '=' && l[at - 1] != ' ' && l[at - 1] != '-') continue;  // inside a path
      std::string path = l.substr(at, l.find(' ', at) - at);
      bool ok = path.rfind(prefix + "/", 0) == 0 || path.rfind("/run/korvane-services", 0) == 0 ||
                path == "/usr/bin/install";
      EXPECT_TRUE(ok) << "the unit names " << path << " outside " << prefix << ": " << l;
    }
  }
}

// Staged (DESTDIR) with the default prefix, as a package build does: every file lands below
// DESTDIR/opt/korvane, the unit names /opt/korvane, and nothing reaches /opt/korvane itself. Then
// installed into a prefix of its own: the layout, the unit, CMake's record of what it wrote, and
// the installed programs running with nothing but the installation. (One test: the two installs
// share the build tree's record of the last install.)
TEST(Install, StagedAndIntoAPrefixThatRunsOnItsOwn) {
  kvkit::TempDir tmp("kvinst");
  const std::string stage = tmp.path + "/stage";
  const bool existed = fs::exists("/opt/korvane");
  Result r = install("/opt/korvane", stage);
  ASSERT_EQ(r.code, 0) << r.out;
  for (const std::string& f : files_below(tmp.path)) EXPECT_EQ(f.rfind("stage/opt/korvane/", 0), 0u) << f;
  EXPECT_TRUE(fs::exists(stage + "/opt/korvane/bin/kvsvc"));
  expect_unit_paths(stage + "/opt/korvane/lib/systemd/system/korvane.service", "/opt/korvane");
  if (!existed) {
    EXPECT_FALSE(fs::exists("/opt/korvane")) << "the staged install wrote /opt/korvane";
  }
  // tools/kvsvc/README.md shows that unit as it is written (its lines other than comments).
  std::vector<std::string> unit, shown;
  for (const std::string& l : lines(kvkit::slurp(stage + "/opt/korvane/lib/systemd/system/korvane.service")))
    if (!l.empty() && l[0] != '#') unit.push_back(l);
  const std::string readme = kvkit::slurp(std::string(KV_SOURCE_DIR) + "/tools/kvsvc/README.md");
  for (const std::string& l : lines(readme.substr(readme.find("## Starting at boot"))))
    if (l.rfind("    ", 0) == 0) shown.push_back(l.substr(4));
  EXPECT_EQ(shown, unit);
  fs::remove_all(stage);

  const std::string prefix = tmp.path + "/korvane";
  r = install(prefix);
  ASSERT_EQ(r.code, 0) << r.out;

  // The layout: programs and the run script in bin/, executable by every account; every file of
  // kvhome in its place and readable by every account.
  for (const std::string& p : kPrograms) {
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/bin/" + p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0555, 0555u) << p;
  }
  const std::string home = std::string(KV_SOURCE_DIR) + "/kvhome";
  const std::set<std::string> installed = files_below(prefix);
  for (const std::string& f : files_below(home)) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(installed.count(f));
    EXPECT_EQ(kvkit::slurp(prefix + "/" + f), kvkit::slurp(home + "/" + f));
    struct stat st {};
    ASSERT_EQ(::stat((prefix + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u);
  }
  EXPECT_EQ(::access((prefix + "/bin/kvrun.bat").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::is_directory(prefix + "/var/registry"));
  expect_unit_paths(prefix + "/lib/systemd/system/korvane.service", prefix);

  // Everything CMake records as written lies below the prefix, and is all there is.
  std::set<std::string> recorded;
  for (const std::string& l : lines(kvkit::slurp(std::string(KV_BUILD_DIR) + "/install_manifest.txt"))) {
    if (l.empty()) continue;
    EXPECT_EQ(l.rfind(prefix + "/", 0), 0u) << l;
    recorded.insert(fs::relative(l, prefix).string());
  }
  EXPECT_EQ(recorded, installed);

  // The programs need no library of the build tree.
  for (const std::string& p : kPrograms) {
    Result l = run({"/usr/bin/ldd", prefix + "/bin/" + p});
    EXPECT_EQ(l.code, 0) << l.out;
    EXPECT_EQ(l.out.find("not found"), std::string::npos) << p << ": " << l.out;
    EXPECT_EQ(l.out.find(KV_BUILD_DIR), std::string::npos) << p << ": " << l.out;
    Result d = run({"/usr/bin/readelf", "-d", prefix + "/bin/" + p});
    EXPECT_EQ(d.out.find("PATH"), std::string::npos) << p << " has a run path: " << d.out;
  }

  // A small Kvapp, its tags named, compiled by the installed ctgen (which finds ct/kernel.txt).
  const std::string kvapp = tmp.path + "/plant";
  const std::map<std::string, std::string> texts = {
      {"ct/kernel.txt",
       "version 0x300\n"
       "table 1 KERNEL\n header maxvalsegs:u16=16 maxmbx:u16=64 nmbx:u16=1\nend\n"
       "table 2 DOMAINS\n fields name:char[16] parent:char[16]\n row PLANT\nend\n"
       "table 3 USERS\n fields user:char[16] domain:char[16]\n row OPERATOR PLANT\nend\n"
       "table 4 TYPES\n fields name:char[16] kind:u16 count:u16 size:u16 perinst:u16\n"
       " row STATUS 1 4 0 0\n row TEXT 3 4 120 0\n row HISTMBX 5 1 0 0\n row MINUTE 1 1 0 0\nend\n"},
      {"ct/domain.txt", "table 0 DOMAIN\n fields name:char[16] parent:char[16] rest:bytes[12]\n row PLANT\nend\n"},
      {"plant/ct/global.txt",
       "version 0x200\ntable 0 GLOBAL\n fields object:u32 tag:u32\n row 10 tag(HISTMBX)\n row 11 tag(MINUTE)\nend\n"},
      {"plant/ct/ro7hist.txt",
       "table 0 ALIASES\n header instance:i16=0\n"
       " fields user_tag:u32 pwd_tag:u32 conn_tag:u32 ctrl_tag:u32 status_tag:u32 msg_tag:u32 \\\n"
       "        name:char[32] user:char[32] pwd:char[32] conn:char[136]\n"
       " row 0xFFFF 0xFFFF 0xFFFF 0xFFFF tag(STATUS[1]) tag(TEXT[1]) PLANTDB kv \"\" \"" +
           kvapp + "/plant.db\"\nend\n"
           "table 1 MAILBOXES\n header instance:i16=0\n fields tag:u32\n row tag(HISTMBX)\nend\n"},
  };
  for (const auto& [rel, text] : texts) {
    fs::create_directories(fs::path(kvapp + "/" + rel).parent_path());
    std::ofstream(kvapp + "/" + rel) << text;
    Result c = run({prefix + "/bin/ctgen", kvapp + "/" + rel});
    ASSERT_EQ(c.code, 0) << rel << ": " << c.out;
  }
  std::ofstream(kvapp + "/kvhst.ini") << "[ROWVAULT]\n";

  // The installation's environment only: KVHOME and KVBIN, its programs first on the path, no
  // message path of another tree.
  const std::map<std::string, std::string> env = {{"KVHOME", prefix},
                                                  {"KVBIN", prefix + "/bin"},
                                                  {"PATH", prefix + "/bin:/usr/bin:/bin"},
                                                  {"KVPATH", ""},
                                                  {"LD_LIBRARY_PATH", ""}};
  const std::string app = kvkit::unique_name("IST");
  auto kv = [&](std::vector<std::string> args) {
    args.insert(args.begin(), prefix + "/bin/kvkern");
    return run(args, env, 30000);
  };
  auto since = std::chrono::steady_clock::now();
  do r = kv({"create", app, kvapp, "-p", prefix});
  while (r.code == 1 && r.out.find("slots are in use") != std::string::npos && kvkit::wait_for_slot(since));
  ASSERT_EQ(r.code, 0) << r.out;
  int slot = -1;
  if (size_t at = r.out.rfind(" in slot "); at != std::string::npos) slot = std::atoi(r.out.c_str() + at + 9);
  struct Scrub {
    std::string name;
    int slot;
    ~Scrub() { kvkit::scrub(name, slot); }
  } scrub{app, slot};

  kvkit::Program pilot, historian;
  ASSERT_TRUE(pilot.start({prefix + "/bin/kvkern", "pilot", app}, env));
  ASSERT_TRUE(kvkit::eventually([&] { return pilot.output().find("pilot: holding") != std::string::npos; }, 10000, 20))
      << pilot.output();
  ASSERT_TRUE(historian.start({prefix + "/bin/kvkern", "task", app, "OPERATOR", "ROWVAULT", "-s", "STATUS[1]", "-m",
                               "TEXT[1]", "--", prefix + "/bin/rowvault", "-L"},
                              env));
  auto tag = [&](const std::string& t) {  // "TAG = value"
    Result v = kv({"read", app, "OPERATOR", t});
    size_t eq = v.out.find(" = ");
    return v.code == 0 && eq != std::string::npos ? v.out.substr(eq + 3, v.out.find('\n') - eq - 3) : "";
  };
  ASSERT_TRUE(kvkit::eventually([&] { return tag("STATUS[1]") == "1" || !historian.running(); }, 30000, 50));
  EXPECT_EQ(tag("STATUS[1]"), "1") << historian.output();
  // The historian's state in the text of the installed message file, not its key S_RUNNING.
  EXPECT_EQ(tag("TEXT[1]").rfind("Historian running", 0), 0u) << tag("TEXT[1]");
  // Its daily log below the Kvapp.
  const std::string logdir = kvapp + "/" + app + "/PLANT/OPERATOR/log";
  EXPECT_TRUE(kvkit::eventually([&] { return fs::is_directory(logdir) && !fs::is_empty(logdir); }, 10000, 50))
      << logdir;

  // Statefix, with the installed KVHOME's texts, finds the application sound.
  std::map<std::string, std::string> sfenv = env;
  sfenv["KVAPP"] = kvapp;
  sfenv["KVNAME"] = app;
  Result sf = run({prefix + "/bin/statefix", "-a", "-d", "-w1"}, sfenv, 60000);
  EXPECT_EQ(sf.code, 0) << sf.out;
  EXPECT_NE(sf.out.find("Kernel State Analysis & Repair"), std::string::npos) << sf.out;
  EXPECT_NE(sf.out.find("application " + app), std::string::npos) << sf.out;
  EXPECT_EQ(sf.out.find("is missing"), std::string::npos) << sf.out;

  // The orderly stop: the historian ends, then the run manager's stand-in, and the application goes.
  r = kv({"stop", app});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(historian.wait_exit(30000), 0) << historian.output();
  EXPECT_EQ(pilot.wait_exit(30000), 0) << pilot.output();
  r = kv({"delete", app});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(kvkit::app_gone(app, slot));
}

}  // namespace

}  // namespace install_test
