// Tablelog's program frame: start-up in its fixed order, the options, status and message
// reporting, the run loop with its signals, and the orderly and the fatal exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hsc_arg.h"
#include "hsc_fit.h"
#include "hsc_wbuf.h"
#include "hslog.h"
#include "kvmsg.h"
#include "kvstart.h"
#include "kvstop.h"
#include "tablelog.h"

TLOG_TASK tl;

namespace {

char g_text[1024];

// What `tablelog -h` shows (and an option it does not know).
const char kUsage[] =
    "usage: tablelog [-D] [-E] [-L] [-X] [-Q n] [-S n] [-W n]\n"
    "  the database logger, a run-time task: the run manager (or kvkern task) starts it on a kernel\n"
    "  application; without arguments it takes its options from its start arguments.\n";
// How long an orderly stop waits for the historian to take the rows it holds: well within the
// time a run manager gives a task to stop before it ends it by force.
constexpr int kStopBoundMs = 5000;
// The option letters the logger knows.
const char kLetters[] = "DdEeLlQqSsWwXx";

void put_tags(int code, const char* text)
{
  if (tl.task < 0)
    return;
  std::string shown = text;
  if (code == TLOG_S_ERROR && tl.loading) {
    if (tl.skipped.empty())
      tl.skipped = text;
  } else if (code == TLOG_S_ERROR) {
    tl.error_shown = 1;
    tl.error_table = nullptr;
  } else if (code == TLOG_S_RUNNING) {
    tl.error_shown = 0;
    if (!tl.skipped.empty())
      shown += "; " + tl.skipped;
  }
  text = shown.c_str();
  kv_lock(tl.task);
  if (code >= 0 && tlog_has(tl.status_tag)) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.i = int16_t(code);
    kv_write(tl.task, &tl.status_tag, 1, &v);
  }
  if (tlog_has(tl.msg_tag)) {
    // The kernel copies the text; the buffer is only read. A text longer than the tag holds is cut
    // at a word, the names it shows kept.
    static char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", hsc_fit_text(text, hsc_msg_room(tl.msg_tag)).c_str());
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg.text = copy;
    v.msg.len = uint16_t(std::strlen(copy));
    v.msg.size = uint16_t(v.msg.len + 1);
    kv_write(tl.task, &tl.msg_tag, 1, &v);
  }
  kv_unlock(tl.task);
}

// A line into the daily log; a failed write puts E_OPEN_LOG into the message tag.
void log_line(const char* text)
{
  if (!tl.opt_L || !tl.log_open)
    return;
  if (hs_log_write(text) != 0)
    put_tags(-1, msg_get("E_OPEN_LOG"));
}

void format(const char* key, va_list ap)
{
  va_list copy;
  va_copy(copy, ap);
  std::vsnprintf(g_text, sizeof g_text, msg_get(key), copy);
  va_end(copy);
}

// Frees what the engine and the configuration hold (shared by the orderly and the fatal exit);
// the rows that were not confirmed stored.
long release_all()
{
  long open = tlog_engine_shutdown();
  tl.schemas.clear();
  tl.schemas.shrink_to_fit();
  tlog_free_config();
  wbuf_free_all();
  return open;
}

void end_session_list()
{
  if (tl.sesslist) {
    dbs_free_sesslist(tl.sesslist);
    tl.sesslist = nullptr;
  }
}

}  // namespace

void tlog_set_defaults()
{
  tl.~TLOG_TASK();
  new (&tl) TLOG_TASK();
  tl.task = -1;
  tl.status_tag = KV_NOTAG;
  tl.msg_tag = KV_NOTAG;
  tl.stmt_slots = TLOG_STMT_SLOTS;
  tl.reply_mbx = KV_NOTAG;
  tl.time_tag = KV_NOTAG;
}

void tlog_row_stored(const TLOG_TABLE* t)
{
  if (tl.error_shown && (!tl.error_table || tl.error_table == t) && !tlog_stopping())
    tlog_msg(TLOG_S_RUNNING, "S_RUNNING");
}

int tlog_stopping() { return tl.task >= 0 && kv_test_term(tl.task) == 1; }

void tlog_vmsg(int code, const char* key, va_list ap)
{
  format(key, ap);
  put_tags(code, g_text);
  log_line(g_text);
}

void tlog_msg(int code, const char* key, ...)
{
  va_list ap;
  va_start(ap, key);
  tlog_vmsg(code, key, ap);
  va_end(ap);
}

void tlog_text(int code, const char* text)
{
  put_tags(code, text);
  log_line(text);
}

void tlog_log(const char* key, ...)
{
  if (!tl.opt_L || !tl.log_open)
    return;
  va_list ap;
  va_start(ap, key);
  format(key, ap);
  va_end(ap);
  log_line(g_text);
}

void tlog_fatal(const char* key, ...)
{
  va_list ap;
  va_start(ap, key);
  format(key, ap);
  va_end(ap);
  static char text[1024];
  std::snprintf(text, sizeof text, "%s", g_text);
  release_all();
  put_tags(TLOG_S_STOPPED, text);
  log_line(text);
  kv_start_say(text);
  if (tl.log_open)
    hs_log_close();
  end_session_list();
  if (tl.task >= 0)
    kv_exit_task(tl.task);
  std::exit(1);
}

void tlog_read_options()
{
  const char* v = nullptr;
  for (int letter; (letter = arg_next_option(&v)) != 0;) {
    switch (letter) {
    case 'E':
    case 'e':
      tl.opt_E = 1;
      break;
    case 'L':
    case 'l':
      tl.opt_L = 1;
      break;
    case 'X':
    case 'x':
      tl.opt_L = 1;
      hs_set_trace(1);
      break;
    case 'Q':
    case 'q':
      if (v) {
        int n = std::atoi(v);
        hs_set_slot_count(n < HS_SLOTS_DEFAULT ? HS_SLOTS_DEFAULT : n > HS_SLOTS_MAX ? HS_SLOTS_MAX : n);
      }
      break;
    case 'S':
    case 's':
      if (v) {
        int n = std::atoi(v);
        tl.stmt_slots = n == 0 ? 1 : n < 0 ? TLOG_STMT_SLOTS : n;
      }
      break;
    case 'W':
    case 'w':
      if (v)
        hs_set_wait_limit(std::atoi(v));
      break;
    default:  // -D and any other letter: no effect
      break;
    }
  }
}

int tlog_main(int argc, char** argv)
{
  tlog_set_defaults();
  // The command line is checked before anything else: a person asking for the usage, or giving an
  // option the logger does not know, is answered at once, not with a failed registration.
  if (int code = arg_check_command_line(argc, argv, kLetters, kUsage); code >= 0) return code;
  msg_init("TABLELOG");
  int id = kv_register_task("TABLELOG", "Database Logger");
  if (id < 0) {
    kv_start_register_failed("TABLELOG", id);
    tlog_fatal("F_INIT");
  }
  tl.task = int16_t(id);
  kv_stop_on_signals(tl.task, "TABLELOG");
  kv_get_status_tag(tl.task, &tl.status_tag);
  kv_get_msg_tag(tl.task, &tl.msg_tag);
  kv_get_app_dir(tl.task, tl.app_dir);
  kv_get_task_args(tl.task, tl.args);
  if (argc > 1)
    arg_set_argv(argc, argv);
  else
    arg_split_text(tl.args);
  // An option the logger does not know is ignored, and said: beside "running" in the message tag,
  // and on standard error when it came from the start arguments (the command line's was told).
  std::string bad = arg_first_unknown(kLetters);
  if (!bad.empty()) {
    tl.skipped = msg_format(msg_get("W_BADOPT"), {bad.c_str()});
    if (argc <= 1)
      kv_start_say(tl.skipped);
  }
  tlog_read_options();
  if (tlog_engine_init(tl.stmt_slots) != 0)
    tlog_fatal("F_NO_MEMORY");
  if (tl.opt_L) {
    if (hs_log_open("TG") == 0)
      tl.log_open = 1;
    else
      put_tags(-1, msg_get("E_OPEN_LOG"));
  }
  tl.sesslist = dbs_new_sesslist();
  if (!tl.sesslist)
    tlog_fatal("F_NO_MEMORY");
  tlog_msg(TLOG_S_STARTING, "S_STARTING");
  tl.loading = 1;
  tlog_load_config();
  tlog_load_schemas();
  tl.loading = 0;

  // Replies arrive in the reply mailbox and raise signal 3. The signal stays blocked while the
  // client library waits for its own replies (a pending signal would end those waits) and is let
  // through only around the change poll.
  kv_mask_signal(tl.task, KV_SIG_MBX, 1);
  kv_watch_mbx(tl.task, tl.reply_mbx, 1);
  hs_drain_mbx(tl.task, tl.reply_mbx);
  hs_set_completion(tlog_completion_hook);
  tlog_msg(TLOG_S_RUNNING, "S_RUNNING");
  tlog_counter_startup();

  while (kv_test_term(tl.task) != 1) {
    kv_mask_signal(tl.task, KV_SIG_MBX, 0);
    int fired = tlog_poll();
    int sig = fired == 0 ? -1 : kv_get_signal(tl.task);
    kv_mask_signal(tl.task, KV_SIG_MBX, 1);
    if (fired == 0) {
      tlog_dispatch();
      tlog_send_rows();
      tlog_commit_current();
      continue;
    }
    if (sig == 0 || sig == KV_SIG_TERM)
      break;
    if (sig == KV_SIG_MBX)
      tlog_reply_signal();
    // Replies may have confirmed rows, freed room for more, or told of a lost session.
    if (tlog_rows_waiting()) {
      tlog_send_rows();
      tlog_commit_current();
    }
  }

  // Shut-down. Rows read from their tags are the plant's data: what waits or is on its way is
  // stored first when the historian answers within the bound, and what is not confirmed then
  // is said with its count.
  tlog_flush_rows(kStopBoundMs);
  kv_watch_mbx(tl.task, tl.reply_mbx, 0);
  long open = release_all();
  if (open > 0)
    tlog_msg(TLOG_S_STOPPED, "S_SHUTDOWN_OPEN", open);
  else
    tlog_msg(TLOG_S_STOPPED, "S_SHUTDOWN");
  if (tl.log_open) {
    hs_log_close();
    tl.log_open = 0;
  }
  end_session_list();
  kv_exit_task(tl.task);
  return 0;
}
