// kvsvc_super.h: the supervisor of one started service: it starts the program, keeps the status the
// program reports and answers `kvsvc` and the control calls on the service's status socket.
#pragma once
#include "kvsvc_ipc.h"
#include <string>

// Runs in the (detached) supervisor process: starts the service and serves until its program ended.
// Writes the start's result (0 or a Win32 error) as one line to report_fd and closes it. Returns the
// supervisor's exit code.
int kvsvc_supervise(const KvSvcEntry &entry, const std::string &rundir, int report_fd);
// How long the supervisor waits for the program's dispatcher, and for a handler's answer.
inline constexpr int KVSVC_CONNECT_WAIT_MS = 30000;
inline constexpr int KVSVC_ANSWER_WAIT_MS = 30000;
