// The historian's program frame: start-up in its fixed order, the options, the status and message
// tags, the request loop and the orderly exit.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "hsc_arg.h"
#include "hsc_fit.h"
#include "hsc_date.h"
#include "hsc_wbuf.h"
#include "kvstop.h"
#include "hslog.h"
#include "hsv_alias.h"
#include "hsv_ini.h"
#include "hsv_ora.h"
#include "hsv_rowlink.h"
#include "hsv_schema.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "kvmsg.h"
#include "kvstart.h"
#include "rowvault.h"


namespace {

bool starts_digit(const char* v) { return v && std::isdigit(static_cast<unsigned char>(v[0])); }

// The number of an option value, or `none` when no number follows the letter.
long number_or(const char* v, long none)
{
  if (!starts_digit(v))
    return none;
  return std::strtol(v, nullptr, 10);
}

// An idle limit: only a value that begins with a digit counts; a non-zero value is held between
// the bounds, 0 stays 0.
void idle_limit(const char* v, int max, int* out)
{
  if (!starts_digit(v))
    return;
  long n = std::strtol(v, nullptr, 10);
  if (n != 0 && n < HSV_IDLE_MIN)
    n = HSV_IDLE_MIN;
  if (n > max)
    n = max;
  *out = int(n);
}

// "-date=..." and "-time=...": the iterator gives the letter and the rest ("ate=...").
void date_format(char letter, const char* v, const char* rest)
{
  if (!v || strncasecmp(v, rest, 4) != 0)
    return;
  std::string option(1, letter);
  option += v;
  hsv_set_format(option.c_str());
}

// The instance of the iterator's items: the value of the first -U or -u option. The items are read
// to their end, so that the iterator starts again at the first one.
int instance_from_options()
{
  int instance = 0;
  bool found = false;
  const char* v = nullptr;
  for (int letter; (letter = arg_next_option(&v)) != 0;) {
    if (!found && (letter == 'U' || letter == 'u')) {
      found = true;
      instance = v ? int(std::strtol(v, nullptr, 10)) : 0;
    }
  }
  return instance;
}

// What `rowvault -h` shows (and an option it does not know).
const char kUsage[] =
    "usage: rowvault [-U n] [-I n] [-i n] [-L[n]] [-V[n]] [-E[n]] [-S] [-X] [-Mode=BATCH|NONBATCH]\n"
    "                [-date=FORMAT] [-time=FORMAT] [-Otimeout=s] [-Osleep=ms] [-Omode=nbl]\n"
    "  the historian, a run-time task: the run manager (or kvkern task) starts it on a kernel\n"
    "  application; without arguments it takes its options from its start arguments.\n";

// The option letters the historian knows (-O is read again with the alias table).
const char kLetters[] = "DdTtEeIiLlMmSsUuVvXxOo";

}  // namespace

void hsv_set_defaults()
{
  std::memset(&hsv, 0, sizeof hsv);
  hsv.task = -1;
  hsv.status_tag = KV_NOTAG;
  hsv.msg_tag = KV_NOTAG;
  hsv.sess_idle = -1;
  hsv.stmt_idle = 15;
  hsv.sess_mode = HSV_BATCH;
  hsv.ora_timeout = 30;
  hsv.ora_sleep = 50;
  hsv.ora_mode = 0;
  hsv_default_formats();
}

int hsv_find_instance(int count, char** items)
{
  for (int i = 0; i < count; i++) {
    const char* a = items[i];
    if (!a || a[0] != '-' || (a[1] != 'U' && a[1] != 'u'))
      continue;
    if (a[2])
      return int(std::strtol(a + 2, nullptr, 10));
    if (i + 1 < count && items[i + 1] && items[i + 1][0] != '-')
      return int(std::strtol(items[i + 1], nullptr, 10));
    return 0;
  }
  return 0;
}

int hsv_read_options()
{
  const char* v = nullptr;
  for (int letter; (letter = arg_next_option(&v)) != 0;) {
    switch (letter) {
    case 'D':
    case 'd':
      date_format('d', v, "ate=");
      break;
    case 'T':
    case 't':
      date_format('t', v, "ime=");
      break;
    case 'E':
    case 'e':
      hsv.err_display = int(number_or(v, -1));
      break;
    case 'I':
      idle_limit(v, HSV_SESS_IDLE_MAX, &hsv.sess_idle);
      break;
    case 'i':
      idle_limit(v, HSV_STMT_IDLE_MAX, &hsv.stmt_idle);
      break;
    case 'L':
    case 'l':
      hsv.log_level = int(number_or(v, 1));
      hsv.log_on = hsv.log_level != 0;
      break;
    case 'M':
    case 'm':
      if (v && strncasecmp(v, "ode=", 4) == 0) {
        if (strcasecmp(v + 4, "NONBATCH") == 0)
          hsv.sess_mode = HSV_NONBATCH;
        else if (strcasecmp(v + 4, "BATCH") == 0)
          hsv.sess_mode = HSV_BATCH;
      }
      break;
    case 'S':
    case 's':
      hsv.req_display = 1;
      break;
    case 'U':
    case 'u': {
      long n = v ? std::strtol(v, nullptr, 10) : 0;
      if (n != hsv.instance) {
        std::printf("ERROR: -U option incorrectly processed!\n-u specified as %c, but Hist_instance set to %d\n",
                    v && v[0] ? v[0] : ' ', hsv.instance);
        std::fflush(stdout);
        // The iterator starts again at the first item for the next reader.
        while (arg_next_option(&v) != 0) {
        }
        return -1;
      }
      break;
    }
    case 'V':
    case 'v':
      hsv.trace_level = int(number_or(v, 1));
      break;
    case 'X':
    case 'x':
      hsv.msgid_trace = 1;
      break;
    default:
      break;
    }
  }
  return 0;
}



namespace {

// The orderly exit with everything the layers hold; the base's hsv_exit comes here once the frame
// has installed it.
[[noreturn]] void frame_exit(int code)
{
  static bool exiting = false;
  if (!exiting) {
    exiting = true;
    // Every alias shows inactive before the task goes.
    if (hsv.registered) {
      kv_lock(hsv.task);
      for (DBALIAS* a = hsv_aliases; a; a = a->next) {
        if (a->state == DBINACTIVE)
          continue;
        a->state = DBDISCONNECTING;
        hsv_alias_set_state(a, DBINACTIVE);
      }
      kv_unlock(hsv.task);
      kv_exit_task(hsv.task);
      hsv.registered = 0;
    }
    hsv_session_free_all();
    hsv_handle_free_table();
    ora_logoff_all();
    hsv_pool_free_all();
    hsv_clear_assembly();
    hsv_free_schemas();
    hsv_link_free_all();
    hsv_ini_free();
    hsv_free_aliases();
    if (hsv.log_on)
      hs_log_close();
    hsv_wait_free();
    wbuf_free_all();
  }
  std::fflush(stdout);
  std::exit(code);
}

const HSV_FRAME_UPPER kFrame = {frame_exit};

}  // namespace

int hsv_main(int argc, char** argv)
{
  hsv_frame_start(&kFrame);
  hsv_set_defaults();
  // The command line is checked before anything else: a person asking for the usage, or giving an
  // option the historian does not know, is answered at once, not with a failed registration.
  if (int code = arg_check_command_line(argc, argv, kLetters, kUsage); code >= 0) return code;
  msg_load(HSV_MSG_FILE);

  int id = kv_register_task(HSV_TASK_NAME, HSV_TASK_DESC);
  if (id < 0) {
    kv_start_register_failed(HSV_TASK_NAME, id);
    hsv_report(HSV_M_FATAL_NOLOG, 0, "F_INIT");
  }
  hsv.task = int16_t(id);
  hsv.registered = 1;
  kv_stop_on_signals(hsv.task, HSV_TASK_NAME);
  kv_get_status_tag(hsv.task, &hsv.status_tag);
  kv_get_msg_tag(hsv.task, &hsv.msg_tag);
  kv_get_app_dir(hsv.task, hsv.app_dir);
  kv_get_task_args(hsv.task, hsv.args);

  // Without any command-line argument the options are the kernel's start arguments. The instance
  // is taken from the same items, so that a task started by the run manager can serve any
  // instance.
  if (argc <= 1) {
    if (arg_split_text(hsv.args) != 0)
      hsv_report(HSV_M_FATAL, 0, "F_NO_MEMORY");
    hsv.instance = instance_from_options();
  } else {
    hsv.instance = hsv_find_instance(argc - 1, argv + 1);
    arg_set_argv(argc, argv);
  }
  // An option the historian does not know is ignored, and said: beside "running" in the message
  // tag, and on standard error when it came from the start arguments (the command line's was told).
  std::string bad = arg_first_unknown(kLetters);
  if (!bad.empty()) {
    std::string text = msg_format(msg_get("W_BADOPT"), {bad.c_str()});
    std::snprintf(hsv.skipped, sizeof hsv.skipped, "%s", text.c_str());
    if (argc <= 1)
      kv_start_say(text);
  }
  if (hsv_read_options() != 0)
    hsv_report(HSV_M_FATAL, 0, "F_BADOPT", {"-U"});

  if (hsv.log_on && hs_log_open(HSV_LOG_PREFIX) != 0)
    hsv_report(HSV_M_SHOW, HSV_ST_ERROR, "E_OPEN_LOG");

  hsv_report(HSV_M_SHOW_LOG, HSV_ST_STARTING, "S_STARTING");
  hsv.loading = 1;
  try {
    hsv_load_config();
  } catch (const std::bad_alloc&) {
    // A start that cannot get its memory ends as every failed start does: the text in the message
    // tag, deregistered.
    hsv_report(HSV_M_FATAL, 0, "F_NO_MEMORY");
  }
  hsv.loading = 0;
  hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "S_RUNNING");
  hsv_clear_assembly();

  // Requests that clients put into the mailboxes while no historian ran (before this start, or
  // while an earlier run was gone) raised no change for this task: they are served now, not when
  // the next request arrives.
  if (hsv_wait_mbx_count() > 0 && kv_test_term(hsv.task) == 0)
    hsv_read_mailboxes(nullptr, hsv_wait_alias_count() + 1);

  while (kv_test_term(hsv.task) == 0) {
    int r = hsv_wait(HSV_WAIT_BLOCK, hsv_wait_count());
    if (r == KV_E_SIGNAL) {
      // The historian takes no signal but the stop request: a stray one is taken and dropped, or
      // the wait would end at once again.
      kv_get_signal(hsv.task);
    } else if (r > 0 && r != KV_E_TERM) {
      // The wait itself failed: not in a tight loop.
      usleep(10000);
    }
  }

  hsv_report(HSV_M_SHOW_LOG, HSV_ST_STOPPED, "S_SHUTDOWN");
  hsv_exit(0);
}
