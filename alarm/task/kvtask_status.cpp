// The task class's status report: the key's text into the message tag, the status code into the
// status tag, and the text into the log at level 1.
#include <cstring>
#include <new>

#include "kvtask.h"

namespace {

// Writes text (cut to fit `size` with its terminator) to the message tag as {text, size, length}.
int write_text(int16_t task, uint32_t tag, char* buf, uint16_t size, const std::string& text) {
  size_t n = text.size() < size_t(size) - 1 ? text.size() : size_t(size) - 1;
  std::memset(buf, 0, size);
  std::memcpy(buf, text.data(), n);
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg = KV_MSGVAL{buf, size, uint16_t(n)};
  return kv_write(task, &tag, 1, &v);
}

int write_status(int16_t task, uint32_t tag, int32_t status) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = int16_t(status);
  return kv_write(task, &tag, 1, &v);
}

}  // namespace

int32_t kvtask::ReportStatus(int32_t status, const char* key, Args args) {
  const bool diag = form_ == kvtask_form::diag;
  const uint16_t size = diag ? 160 : 80;
  MSG_FMT how;
  how.max_len = size - 1;
  {
    MSG_FMT whole;
    whole.max_len = 2047;
    last_report_ = key ? msg_format(msg_get(key), args.begin(), args.size(), whole) : std::string();
  }

  if (diag) {
    // Both tags are written whatever the first write gives; the status goes as it is.
    if (task_id_ < 0) return -1;
    char* buf = new (std::nothrow) char[size];
    if (!buf) return -1;
    std::string text = msg_format(key ? msg_get(key) : "", args.begin(), args.size(), how);
    int r1 = write_text(task_id_, info_.msg_tag, buf, size, text);
    int r2 = write_status(task_id_, info_.status_tag, status);
    delete[] buf;
    LogMessage(1, "%s", {text});
    return r1 != 0 ? r1 : r2;
  }

  if (status < KVTASK_STOPPED || status > KVTASK_ENDED) status = KVTASK_ERROR;
  char* buf = nullptr;
  if (key) {
    buf = new (std::nothrow) char[size];
    if (!buf) return -1;
    std::string text = msg_format(msg_get(key), args.begin(), args.size(), how);
    if (int r = write_text(task_id_, info_.msg_tag, buf, size, text); r != 0) {
      delete[] buf;
      return r;
    }
    LogMessage(1, "%s", {buf});
  }
  int r = write_status(task_id_, info_.status_tag, status);
  delete[] buf;
  return r;
}
