// The process-wide values of the alarm server's protocol: the alarm task id and the log line sink.
#include "kvdalsrv.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<int16_t> g_task_id{-1};
std::atomic<KVDALSRV_LOG> g_log{nullptr};
}  // namespace

int32_t srr_record_size(int32_t id) {
  switch (id) {
    case RSP_GROUP_LIST: return int32_t(sizeof(srr_group_rec));
    case RSP_ACTIVE_LIST: return int32_t(sizeof(srr_alarm_rec));
    case RSP_LOGBOOK_LIST: return int32_t(sizeof(srr_logbook_rec));
    default: return 0;
  }
}

void kvdalsrv_set_task_id(int16_t id) { g_task_id = id; }
int16_t kvdalsrv_task_id() { return g_task_id; }
void kvdalsrv_set_log(KVDALSRV_LOG log) { g_log = log; }

void kvdalsrv_log(const char* line) {
  if (KVDALSRV_LOG f = g_log.load()) return f(line);
  std::fprintf(stderr, "%s\n", line);
}
