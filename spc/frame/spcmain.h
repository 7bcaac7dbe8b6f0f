// spcmain.h: Qualtrend's entry point: the command line, the choice between the data task and a
// graph task, and the frame around the task's set-up, run loop and shut-down.
#pragma once

#include <string>
#include <vector>

#include "spctask.h"

// What the command line decides besides the process-wide options.
struct SPC_SWITCHES {
  int role;         // -1 undecided, 1 data task, 0 graph task (-T DATA / -T GRAPH)
  int trace_level;  // -L: 0 none
};

// Reads the switches (argv[1..]) into *sw and sets the process-wide options they name
// (spc_keep_cursors, spc_sample_sigma, spc_offset_column, dbs_trace_flag, the historian wait limit).
void spc_parse_switches(int argc, char** argv, SPC_SWITCHES* sw);
// What a person is told of the switches the task passes over, one line each: a letter it does not
// know (ignored), a -T with another value than DATA or GRAPH (the domain table decides).
std::vector<std::string> spc_odd_switches(int argc, char** argv);

// Which task a domain runs: 1 data task (the root domain), 0 graph task (a child domain), -1 with
// the reason in the message buffer. app_dir may be the message buffer itself.
int spc_domain_role(const char* app_dir, const char* domain);

// The task's set-up, run loop and shut-down.
struct SPC_SETUP {
  int (*create)(TASK_REC*);   // things set up: above 0 work, 0 nothing configured, below 0 failure
  int (*run)(TASK_REC*);
  int (*destroy)(TASK_REC*);
};

// The whole life of the task; the exit code (0, or 1 when the task could not start, its set-up
// failed or it could not deregister). A null setup runs Dtp_Create, Dtp_Run and Dtp_Destroy.
int spc_main(int argc, char** argv, const SPC_SETUP* setup = nullptr);
