// spc_msg.cpp: the message buffer, the lookup of message texts and the routing of reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvstart.h"
#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"

char* spc_msg_buffer = nullptr;

namespace {

// Holds the key being looked up and a fallback text.
char g_text[SPC_MSGTEXT_SIZE];

// Formatting before the buffer exists (or after it is freed) still has somewhere to go.
char g_spare[SPC_MSGBUF_SIZE];

char* buffer() { return spc_msg_buffer ? spc_msg_buffer : g_spare; }

// The text of the last fatal report.
std::string g_fatal;

const char* put(const std::string& s) {
  char* b = buffer();
  size_t n = s.size() < size_t(SPC_MSGBUF_SIZE - 1) ? s.size() : size_t(SPC_MSGBUF_SIZE - 1);
  std::memcpy(b, s.data(), n);
  b[n] = 0;
  return b;
}

// The file's text of key n, or null.
const char* lookup(int32_t n) {
  std::snprintf(g_text, sizeof g_text, "%ld", long(n));
  const char* text = msg_get(g_text);
  return text == g_text ? nullptr : text;
}

}  // namespace

int spc_msg_init(const char* name) {
  msg_init(name, 0, 0);  // a missing file leaves every key to its fallback
  spc_msg_free();
  spc_msg_buffer = static_cast<char*>(std::calloc(1, SPC_MSGBUF_SIZE));
  if (!spc_msg_buffer) {
    std::printf("%s\n", spc_msg_text(1007));
    return -1;
  }
  return 0;
}

void spc_msg_free() {
  std::free(spc_msg_buffer);
  spc_msg_buffer = nullptr;
}

const char* spc_msg_text(int32_t n) {
  if (const char* text = lookup(n)) return text;
  if (const char* fallback = lookup(3621)) {
    MSG_FMT how;
    how.max_len = SPC_MSGTEXT_SIZE - 1;
    std::string s = msg_format(fallback, {n}, how);
    std::snprintf(g_text, sizeof g_text, "%s", s.c_str());
    return g_text;
  }
  std::snprintf(g_text, sizeof g_text, "%ld", long(n));
  return g_text;
}

const char* spc_msg_fmt(int32_t n, std::initializer_list<MSG_ARG> args) {
  // The text may sit in g_text, which the next lookup overwrites: copy it first.
  std::string text = spc_msg_text(n);
  return put(msg_format(text.c_str(), args));
}

const char* spc_text_fmt(const char* text, std::initializer_list<MSG_ARG> args) {
  return put(msg_format(text, args));
}

const char* spc_msg_set(const char* text) { return put(text ? text : ""); }

void spc_report(TASK_REC* t, const uint32_t* obj_tag, const char* text, int severity) {
  // The text is often the message buffer itself, which a failing tag write reformats: keep a copy.
  std::string copy = text ? text : "";
  if (severity == SPC_SEV_FATAL) {
    // A reason the task may end with: it reaches the person at the task's terminal, and it is what
    // the message tag is left with when the set-up fails (spc_main).
    g_fatal = copy;
    kv_start_say(copy);
  }
  if (t) {
    if (severity <= SPC_SEV_SYST) rtdb_write_text(t, &t->info.msg_tag, copy.c_str(), RTDB_OWN, SPC_NAME_MIN);
    if (obj_tag) rtdb_write_text(t, obj_tag, copy.c_str(), RTDB_OWN, SPC_NAME_MIN);
  } else if (severity <= SPC_SEV_ERROR) {
    std::printf("%s\n", copy.c_str());
    std::fflush(stdout);
  }
  if ((severity == SPC_SEV_FATAL || severity == SPC_SEV_ERROR) && spc_trace_level == 0)
    spc_trace_open(t, SPC_SEV_ERROR);
  spc_trace(copy.c_str(), severity);
}

const char* spc_fatal_text() { return g_fatal.c_str(); }
