// kvsvc_ipc.h: what the service calls and the `kvsvc` supervisor share: where a running service's
// status socket lives, the one-line requests it answers, and the reading of a service entry.
//
// The sockets live in the 0700 directory $KVSVC_RUNDIR (default /tmp/kvsvc-<uid>), one per service,
// named by a hash of the service name without case (names may hold blanks and be long).
// Requests: "STATUS" and "CONTROL <n>"; the answer: "<result> <type> <state> <accepted> <exit>
// <specific exit> <checkpoint> <wait hint> <pid>".
#pragma once
#include "kvsvc.h"
#include <string>
#include <vector>

// A service entry as the supervisor needs it.
struct KvSvcEntry {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string account;
  std::vector<std::string> depends;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
};

// The run directory (created 0700 when `create`; refused when it is not ours or open to others).
// 0 or a Win32 error.
LONG kvsvc_rundir(std::string *dir, bool create);
std::string kvsvc_socket_name(const std::string &service);
// Reads the entry; ERROR_SERVICE_DOES_NOT_EXIST, or ERROR_INVALID_DATA with a text in *why for a damaged
// entry (no program, bad start type, malformed lists).
LONG kvsvc_read_entry(const std::string &service, KvSvcEntry *entry, std::string *why);
// All entry names below the services key.
std::vector<std::string> kvsvc_entry_names();
// Sends one request to the running service's supervisor. ERROR_SERVICE_NOT_ACTIVE when none runs,
// ERROR_ACCESS_DENIED when we may not reach it; else the answer's result with its status.
LONG kvsvc_request(const std::string &service, const std::string &request, SERVICE_STATUS *status, int *pid);
// The status a service's supervisor left when its program ended (false when there is none).
bool kvsvc_last_status(const std::string &service, SERVICE_STATUS *status);
// The status line of an answer, and back.
std::string kvsvc_format_status(LONG result, const SERVICE_STATUS &st, int pid);
bool kvsvc_parse_status(const std::string &line, LONG *result, SERVICE_STATUS *st, int *pid);
// The state's name as `kvsvc status` prints it ("RUNNING", "STOP_PENDING", ...).
const char *kvsvc_state_name(DWORD state);

// Registry helpers of the service code: a value of the open key, false when missing or of another type.
bool kvsvc_reg_string(HKEY key, const char *name, std::string *out);
bool kvsvc_reg_dword(HKEY key, const char *name, DWORD *out);
// REG_MULTI_SZ into a list; false also when the data is not a well-formed list.
bool kvsvc_reg_multi(HKEY key, const char *name, std::vector<std::string> *out, bool *malformed);
