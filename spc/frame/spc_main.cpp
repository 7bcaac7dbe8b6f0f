// spc_main.cpp: Qualtrend's entry point: the switches, the task's role and identity, and the frame
// from registration to the final commit and deregistration.
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

#include "dbs_base.h"
#include "dbs_session.h"
#include "hsclient.h"
#include "kvcm.h"
#include "kvstart.h"
#include "kvstop.h"
#include "spcdtp.h"
#include "spcmain.h"
#include "spcmsg.h"

namespace {

struct IDENTITY {
  const char* name;
  const char* desc;
  const char* code;
  uint32_t procs;
};
const IDENTITY DATA_TASK = {"spcdata", "SPC Data Task", "sd", SPC_PROC_DATA};
const IDENTITY GRAPH_TASK = {"spcgraph", "SPC Graph Task", "sg", SPC_PROC_GRAPH};

const SPC_SETUP DEFAULT_SETUP = {Dtp_Create, Dtp_Run, Dtp_Destroy};

// What `qualtrend -h` shows (and a switch it refuses).
const char kUsage[] =
    "usage: qualtrend [-TDATA | -TGRAPH] [-C] [-D] [-F1 | -F2] [-L[n]] [-V] [-W[n]]\n"
    "  the SPC task, a run-time task: the run manager (or kvkern task) starts it on a kernel\n"
    "  application as the SPC data task (-TDATA; without -T: in a root domain) or as an SPC graph\n"
    "  task (-TGRAPH; without -T: in a child domain).\n";

}  // namespace

void spc_parse_switches(int argc, char** argv, SPC_SWITCHES* sw) {
  if (!sw) return;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a || a[0] != '-' || a[1] == 0) continue;
    const char* v = a + 2;
    switch (a[1]) {
      case 'C':
      case 'c': spc_keep_cursors = 0; break;
      case 'D':
      case 'd': spc_sample_sigma = 1; break;
      case 'F':
      case 'f': {
        int n = std::atoi(v);
        if (n == 1) spc_sample_sigma = 1;
        else if (n == 2) std::snprintf(spc_offset_column, sizeof spc_offset_column, "%s", "OFFSEV");
        break;
      }
      case 'L':
      case 'l': {
        int n = std::atoi(v);
        sw->trace_level = n < 1 ? 2 : n;
        break;
      }
      case 'T':
      case 't':
        if (strcasecmp(v, "DATA") == 0) sw->role = 1;
        else if (strcasecmp(v, "GRAPH") == 0) sw->role = 0;
        break;
      case 'V':
      case 'v': dbs_trace_flag = 1; break;
      case 'W':
      case 'w': {
        int n = std::atoi(v);
        hs_set_wait_limit(n < 5 ? 5 : n);  // which caps it at 36000
        break;
      }
      default: break;
    }
  }
}

std::vector<std::string> spc_odd_switches(int argc, char** argv) {
  std::vector<std::string> lines;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!a || a[0] != '-' || a[1] == 0) continue;
    char c = char(std::toupper(static_cast<unsigned char>(a[1])));
    if (!std::strchr("CDFLTVW", c))
      lines.push_back(std::string("unknown switch ") + a + " (ignored)");
    else if (c == 'T' && strcasecmp(a + 2, "DATA") != 0 && strcasecmp(a + 2, "GRAPH") != 0)
      lines.push_back(std::string(a) + " names no task: -TDATA is the SPC data task, -TGRAPH an SPC graph task; " +
                      "the domain table decides");
  }
  return lines;
}

int spc_main(int argc, char** argv, const SPC_SETUP* setup) {
  if (!setup) setup = &DEFAULT_SETUP;
  // The command line is looked at before anything else: a person asking for the usage is answered
  // at once, and one giving a switch the task passes over is told so.
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  for (const std::string& line : spc_odd_switches(argc, argv)) kv_start_say(line);
  if (spc_msg_init("qualtrend") != 0) return 1;

  SPC_SWITCHES sw = {-1, 0};
  spc_parse_switches(argc, argv, &sw);

  int role = sw.role;
  if (role < 0) {
    char domain[17] = "";
    kv_get_env("KVDOMAIN", domain, sizeof domain);
    kv_get_env("KVAPP", spc_msg_buffer, SPC_MSGBUF_SIZE);
    std::string app = spc_msg_buffer;
    role = spc_domain_role(spc_msg_buffer, domain);
    if (role < 0) {
      std::printf("%s\n", spc_msg_buffer);
      // Whose domain it is cannot be told: outside a kernel application, or a Kvapp whose
      // domain.ct does not say. The person is told what was read, and how to choose the task.
      kv_start_say(std::string(spc_msg_buffer) + " (KVAPP=" + (app.empty() ? "(not set)" : app) +
                   " KVDOMAIN=" + (domain[0] ? domain : "(not set)") + "): " +
                   (kvcm_open_error()[0] ? kvcm_open_error() : "the domain is not in it"));
      kv_start_say("  -TDATA or -TGRAPH chooses the task; run-time tasks are started by the run manager or kvkern task");
      spc_msg_free();
      return 1;
    }
  }
  const IDENTITY& id = role == 1 ? DATA_TASK : GRAPH_TASK;

  TASK_REC* t = nullptr;
  if (spc_task_create(&t, id.name, id.desc) != 0) {
    spc_task_free(t);
    spc_msg_free();
    return 1;
  }
  t->procs = id.procs;
  std::memcpy(t->code, id.code, 3);
  spc_trace_open(t, sw.trace_level);

  if (spc_task_start(t) != 0) {
    spc_task_free(t);
    spc_msg_free();
    spc_trace_close();
    return 1;
  }
  // SIGTERM and SIGINT stop the task as the kernel's stop does (before any thread exists).
  kv_stop_on_signals(t->task, id.name);

  int code = 0;
  int n = setup->create(t);
  if (n > 0) {
    // A set-up that could not reach the historian has shown that (status 2): the task says that
    // it runs once it stores.
    if (!t->db_lost) spc_task_status(t, SPC_STATUS_RUNNING, spc_msg_text(3002));
    setup->run(t);
    spc_task_status(t, SPC_STATUS_ENDED, spc_msg_text(3005));
    setup->destroy(t);
  } else if (n == 0) {
    spc_report(t, nullptr, spc_msg_text(3201), SPC_SEV_SYST);
  } else {
    code = 1;  // the set-up failed and has said why: the task does not report success
  }

  if (dbs_commit_all(t->sessions, 1) != 0) spc_report(t, nullptr, dbs_get_errtext(), SPC_SEV_ERROR);
  // A failed set-up leaves its reason in the message tag, not "stopped".
  if (n < 0 && spc_fatal_text()[0] && spc_task_stop_with(t, spc_fatal_text()) != 0) code = 1;
  if (spc_task_free(t) != 0) code = 1;
  spc_msg_free();
  spc_trace_close();
  return code;
}
