// What the tests of the run script kvhome/bin/kvrun.bat share: the script, its start as the
// service starts it, the wait until its Kvapp runs, and its stop by SIGTERM, after which nothing of
// the application is left (no process, no shared memory, no socket).
#pragma once

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_script.h"
#include "kvtestkit.h"

namespace kvrun_kit {

const std::string kRun = std::string(KV_SOURCE_DIR) + "/kvhome/bin/kvrun.bat";

// kvrun.bat as the service starts it on the Kvapp `dir` as application `name`, its programs from
// the build, the installation the source tree's kvhome.
inline std::unique_ptr<demo::Demo> start(const std::string& dir, const std::string& name)
{
  return std::make_unique<demo::Demo>(kRun, std::vector<std::string>{"-a" + dir, "-i" + name, "-s"},
                                      std::map<std::string, std::string>{{"KVPROGDIR", demo::kBin}, {"KVHOME", ""}});
}

// Sockets anywhere below the directory.
inline std::vector<std::string> sockets_below(const std::string& dir)
{
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    if (it->is_socket(ec)) found.push_back(it->path().string());
  return found;
}

// Every task of the start list is started and the script says the Kvapp runs.
inline bool runs(demo::Demo& run)
{
  return run.wait_for([](const std::string& o) { return o.find(" the Kvapp runs: ") != std::string::npos; }, 60000);
}

// SIGTERM to the script alone: it stops in order and ends by itself, leaving nothing of application
// `name` and no socket below `dir`.
inline void expect_stops_clean(const std::string& name, const std::string& dir, demo::Demo& run)
{
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  int rc = run.wait_exit(90000);
  const std::string& out = run.output();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(" stopping: the tasks in the reverse order, then the application " + name), std::string::npos)
      << out;
  EXPECT_NE(out.find("  the application " + name + " is deleted\n"), std::string::npos) << out;
  int slot = int(demo::number_after(out, "(kernel slot "));
  EXPECT_GE(slot, 0) << out;
  EXPECT_TRUE(kvkit::app_gone(name, slot)) << "shared memory of " << name << " is left";
  EXPECT_TRUE(demo::processes_of(name).empty()) << "a process of " << name << " is left";
  EXPECT_EQ(sockets_below(dir), std::vector<std::string>{});
  EXPECT_NE(out.find("  left behind: no task process, no shared memory of " + name + "\n"), std::string::npos) << out;
}

}  // namespace kvrun_kit
