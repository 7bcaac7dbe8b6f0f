// app_fixture.h: what Symbind's application tests share: a private installation whose resources
// are the shipped ones and whose bin directory holds a Symaudit stand-in that records its
// arguments, a private registry and window list, the application object and the headless driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvtestenv.h"
#include "kvtestkit.h"
#include "kvui_headless.h"
#include "sym_app.h"

namespace symt {

using kvkit::Env;
using kvkit::write_file;

struct AppFixture : ::testing::Test {
  kvkit::TempDir home{"symh"};
  kvkit::TempDir reg{"symr"};
  kvkit::TempDir run{"symx"};
  std::string audit_out;
  Env e1{"KVHOME", home.path};
  Env e2{"KVREGISTRY", reg.path};
  Env e3{"XDG_RUNTIME_DIR", run.path};
  Env e4{"KVPATH", ""};
  Env e5{"SYMAUDIT_OUT", home.path + "/audit.out"};
  CLinkerApp app;
  KvuiHeadless ui;

  AppFixture() {
    std::filesystem::create_directory_symlink(KV_SOURCE_DIR "/kvhome/res", home.path + "/res");
    audit_out = home.path + "/audit.out";
    // The stand-in: its argument count, then one argument a line.
    write_file(home.path + "/bin/SymAudit.EXE",
               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$SYMAUDIT_OUT\"\n");
    chmod((home.path + "/bin/SymAudit.EXE").c_str(), 0755);
    app.m_pszExeName = "symbind";
    app.m_pszAppName = "SYMBIND";
    app.m_pszProfileName = "SYMBIND";
    kvui_tmpl_reset();
    g_profile = TYPE_PROFILE{};
    g_ctx = STATION_CONTEXT{};
  }
  ~AppFixture() override { kvui_tmpl_reset(); }

  std::vector<std::string> audit_args() {
    std::vector<std::string> lines;
    std::istringstream in(kvkit::slurp(audit_out));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

}  // namespace symt
