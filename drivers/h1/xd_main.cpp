// Xtidrv, the SINEC H1 driver task: registration, start options, the configuration load (the
// link devices and the data sets of xtidrv.ct), the main loop that waits for tag changes and
// mailbox requests, and the ordered shutdown. SIGTERM and SIGINT are blocked in every thread and
// taken by one thread with sigwait: it only flags the stop and wakes the main thread, which runs
// the shutdown itself (nothing of it runs inside a signal handler).
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kvclock.h"
#include "kvmsg.h"
#include "xd_pipe.h"

namespace {

DL_TASK g_task;
DL_TASK* g_sig = nullptr;  // the signal task: the id of every kernel call of a worker thread
XD_CONFIG g_cfg;
XD_OPTIONS g_opt;
DS_SETUP g_setup;
int g_pipe_kb = 32;
int g_opt_c = 0, g_opt_s = 0;
std::atomic<int> g_console{0};   // a console signal asked for the stop
std::atomic<int> g_running{0};   // start-up done
pthread_t g_sigthread;
bool g_sigthread_on = false;

// A disable tag's callback record: the device, the function and the tag's kind.
struct XD_DISABLE {
  H1_DEVICE* dev;
  int f;
  int16_t kind;
};
std::vector<std::unique_ptr<XD_DISABLE>> g_disables;

// Any nonzero value of a disable tag disables the function (stored as 1; 0xFF is -c's mark of
// a lost connection), 0 enables it again.
int disable_changed(uintptr_t user, KV_VALUE value) {
  const XD_DISABLE* d = reinterpret_cast<const XD_DISABLE*>(user);
  bool on;
  int shown;
  switch (d->kind) {
    case KV_LONG: on = value.l != 0, shown = int(int16_t(value.l)); break;
    case KV_FLOAT: on = value.f != 0, shown = int(int16_t(value.f)); break;
    default: on = value.i != 0, shown = value.i; break;
  }
  xd_set_disable(d->dev, d->f, on ? 1 : 0);
  dl_log(&g_task, "DBG_DISABLE", 5, {shown});
  return 0;
}

// An address tag's callback record.
struct XD_ADDRTAG {
  MCI_DEVICE* m;
  H1_DEVICE* dev;
  bool ip;
};
std::vector<std::unique_ptr<XD_ADDRTAG>> g_addrtags;

// A new text of a MAC or IP tag: checked, then every function of the device reconnects to it
// (nothing here waits for the device).
int address_changed(uintptr_t user, KV_VALUE value) {
  const XD_ADDRTAG* a = reinterpret_cast<const XD_ADDRTAG*>(user);
  char text[32] = "";
  if (value.msg.text) {
    size_t n = strnlen(value.msg.text, std::min<size_t>(value.msg.len, value.msg.size));
    if (n > sizeof text - 1) n = sizeof text - 1;
    std::memcpy(text, value.msg.text, n);
    text[n] = 0;
  }
  if ((a->ip ? valid_ip(text) : valid_mac(text)) != 0) {
    dl_post_message(&g_task, a->ip ? "Invalid IP address %s, %s" : "Invalid MAC address %s, %s", DL_ST_ERROR,
                    {a->dev->name, text});
    return 0;
  }
  xd_set_address(a->m, a->ip ? nullptr : text, a->ip ? text : nullptr);
  dl_log(&g_task, a->ip ? "IP address %s changed to %s" : "MAC address %s changed to %s", 5, {a->dev->name, text});
  return 0;
}

// The request-head templates, one per registered data set (the layer keeps a pointer to each).
std::vector<std::unique_ptr<uint8_t[]>> g_templates;

int get_option(const char* args, const char* option, int* value) {
  int v = 0;
  int found = xd_find_option(args, option, value ? &v : nullptr);
  if (value) *value = v;
  if (found) {
    if (!value || v == 0) dl_log(&g_task, "DBG_OPTION", 1, {option});
    else dl_log(&g_task, "DBG_OPTIONX", 1, {option, v});
  }
  return found;
}

[[noreturn]] void fatal(const char* key, std::initializer_list<MSG_ARG> args = {}, int status = DL_ST_ERROR) {
  dl_fatal(&g_task, key, status, args);
}

// What `xtidrv -h` shows (and an option it does not know).
const char kUsage[] =
    "usage: xtidrv [-m<kilobytes>] [-c] [-e] [-s] [-d[n]] [-l[n]] [-x] [-LS<station>]\n"
    "  the H1 driver, a run-time task: the run manager (or kvkern task) starts it on a kernel\n"
    "  application; its options stand in its start arguments or on its command line.\n";

void load_config() {
  XD_FAULT f;
  if (xd_load_config(g_task.task_id, "{KVAPP}", "{KVDOMAIN}/ct/xtidrv.ct", g_opt, &g_cfg, &f) != 0) {
    for (const std::string& d : f.duplicates) dl_post_message(&g_task, "IMX_UNIQUE", DL_ST_ERROR, {d});
    if (f.key == "IMX_UNIQUE") dl_exit_task(&g_task, 1);
    auto arg = [&](size_t i) { return i < f.args.size() ? f.args[i].c_str() : ""; };
    fatal(f.key.c_str(), {arg(0), arg(1), arg(2)}, f.status);
  }
  g_setup.task = g_task.task_id;
  g_setup.req_mbx = g_cfg.req_mbx;
  g_setup.station = g_task.station;
  g_setup.flags = 0xFF;
  if (int rc = dataset_layer_init(&g_setup)) fatal("IMX_INIT", {rc});
  XD_LAYER_OPTIONS lo;
  lo.pipe_kb = g_pipe_kb;
  lo.last_error_answers = g_opt_c;
  lo.post = g_sig;
  lo.setup = g_setup;
  lo.setup.task = g_sig->task_id;
  if (Mci_MT_Init(lo) != 0) fatal("NOMEMORY");
  g_cfg.station.log = g_sig;
  if (int rc = h1init(&g_cfg.station)) fatal("COM_INIT", {rc});
  for (XD_DEVCFG& dc : g_cfg.devices) {
    if (build_device(&dc.dev) != 0) fatal("COM_BUILD_DEV", {dc.dev.name});
    MCI_DEVICE* m = xd_device_create(&dc.dev);
    uint32_t atag = dc.mac_tag != KV_NOTAG ? dc.mac_tag : dc.ip_tag;
    if (atag != KV_NOTAG) {
      g_addrtags.push_back(std::make_unique<XD_ADDRTAG>(XD_ADDRTAG{m, &dc.dev, dc.mac_tag == KV_NOTAG}));
      uintptr_t user = reinterpret_cast<uintptr_t>(g_addrtags.back().get());
      if (kv_add_events(&g_task, &atag, &user, 1, address_changed) != 0) fatal("KV_ADD_EVENTS");
    }
    if (dl_tag_kind(dc.dev.status_tag) != DL_KIND_NONE) {
      KV_VALUE z;
      std::memset(&z, 0, sizeof z);
      kv_write(g_task.task_id, &dc.dev.status_tag, 1, &z);
    }
    for (int fn = 0; fn < H1_FUNCS; fn++) {
      uint32_t tag = dc.disable_tag[fn];
      int16_t kind = dl_tag_kind(tag);
      if (kind == DL_KIND_NONE) continue;
      g_disables.push_back(std::make_unique<XD_DISABLE>(XD_DISABLE{&dc.dev, fn, kind}));
      uintptr_t user = reinterpret_cast<uintptr_t>(g_disables.back().get());
      if (kv_add_events(&g_task, &tag, &user, 1, disable_changed) != 0) fatal("KV_ADD_EVENTS");
      kv_set_chng(g_task.task_id, &tag, 1);  // the first wait delivers the current value
    }
    for (const XD_DATASET& s : dc.sets) {
      MCI_DATASET r;
      std::memcpy(r.name, s.name, sizeof r.name);
      r.msg.User2 = s.ctrl_tag;
      r.reply_mbx = s.reply_mbx;
      g_templates.emplace_back(new uint8_t[16]());
      ds_put_head(g_templates.back().get(), s.head);
      r.tmpl_body = g_templates.back().get();
      r.tmpl_size = r.tmpl_len = DS_HEAD;
      if (!register_dataset(&r, m, s.addr)) fatal("IMX_REGISTER", {s.name});
    }
    if (int rc = create_threads(m)) fatal("IMX_CREATE_THREAD", {rc});
  }
  for (int i = 0; i < dataset_entries(); i++) {
    uint32_t tag;
    DL_CALLBACK cb;
    uintptr_t user;
    if (dataset_entry(i, &tag, &cb, &user) != 0 || kv_add_events(&g_task, &tag, &user, 1, cb) != 0)
      fatal("KV_ADD_EVENTS");
  }
  if (xd_start_listener(g_cfg.listen_type, g_cfg.listen_mac, g_cfg.listen_ip) != 0) fatal("IMX_CREATE_THREAD", {75});
}

// Takes SIGTERM and SIGINT for the whole process: flags the stop and wakes the main thread.
void* signal_thread(void*) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGUSR2);  // the main thread's own "end" at shutdown
  for (;;) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) continue;
    if (sig == SIGUSR2) return nullptr;
    g_console = 1;
    dl_owner_lock();
    kv_wake_event();
    dl_owner_unlock();
  }
}

void stop_signal_thread() {
  if (!g_sigthread_on) return;
  pthread_kill(g_sigthread, SIGUSR2);
  pthread_join(g_sigthread, nullptr);
  g_sigthread_on = false;
}

}  // namespace

int main(int argc, char** argv) {
  dl_command_line(&g_task, argc, argv, "-m -s -c -e -E", kUsage);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);  // every thread created later inherits it

  std::snprintf(g_task.task_name, sizeof g_task.task_name, "%s", "XTIDRV");
  std::snprintf(g_task.description, sizeof g_task.description, "%s", "Korvane Sinec H1 RAPD Protocol Driver");
  g_task.driver_no = 1;
  g_task.version = 0x0503;
  if (dl_init_task(&g_task) != 0) {
    std::printf("XTIDRV: Failed to obtain a KV task-ID.\n");
    return 1;
  }
  msg_init("XTIDRV");
  dl_post_message(&g_task, "START", DL_ST_STARTING);
  const char* args = g_task.args.c_str();
  int m = 0;
  int m_found = get_option(args, "-m", &m);
  g_pipe_kb = xd_pipe_kb(m_found, m);
  if ((g_opt_s = get_option(args, "-s", nullptr))) std::printf("Warning: -s stack-reload option no longer supported.\n");
  g_opt_c = get_option(args, "-c", nullptr);
  g_opt.even = get_option(args, "-e", nullptr) || get_option(args, "-E", nullptr);
  if (kv_init_critical(&g_task, &g_sig) != 0) fatal("INIT_CRITICAL");
  load_config();
  if (pthread_create(&g_sigthread, nullptr, signal_thread, nullptr) == 0) g_sigthread_on = true;
  dl_log(&g_task, "DBG_CTLOAD", 1, {g_pipe_kb});
  dl_post_message(&g_task, "RUN", DL_ST_RUNNING);
  g_running = 1;
  xd_set_running();

  int errors = 0;
  while (!g_console && !dl_stop_requested(&g_task)) {
    int rc = kv_wait_event(&g_task);
    if (g_console) break;
    if (rc != 0) dl_post_message(&g_task, "KVEVENT", DL_ST_ERROR, {rc + 400});
    if (xd_count_wait(&errors, rc)) dl_post_message(&g_task, "RUN", DL_ST_RUNNING);
  }
  stop_signal_thread();
  if (g_console) {
    dl_post_message(&g_task, "CLOSE", DL_ST_CONSOLE);
  } else {
    dl_post_message(&g_task, "CLOSE", DL_ST_RUNNING);
  }
  dl_log(&g_task, "Calling Mci_MT_Set_Stop()...", 7);
  Mci_MT_Set_Stop();
  dl_log(&g_task, "Back from Mci_MT_Set_Stop()...", 7);
  dl_log(&g_task, "Calling disconnect_listen()...", 7);
  if (int rc = disconnect_listen()) {
    dl_log(&g_task, "disconnect_listen() returned %d", 7, {rc});
  } else {
    dl_log(&g_task, "Calling disconnect_receive()...", 7);
    disconnect_receive();
    dl_log(&g_task, "Back from disconnect_receive()", 7);
  }
  if (!g_console) dl_sleep(kvclock_scaled(1));  // connections end before the threads are told
  dl_log(&g_task, "Calling Mci_MT_Exit()...", 7);
  int ended = Mci_MT_Exit();
  dl_log(&g_task, "Back from Mci_MT_Exit() (%d)", 7, {ended});
  if (ended == 0) {
    dl_log(&g_task, "Calling kv_exit_critical()...", 7);
    kv_exit_critical();
    dl_log(&g_task, "Back from kv_exit_critical()...", 7);
    for (XD_DEVCFG& dc : g_cfg.devices) free_device(&dc.dev);
    dataset_layer_free();
  } else {
    // Threads still in the link keep everything they use; the process ends under them.
    dl_post_message(&g_task, "IMX_EXIT_TIMEOUT", DL_ST_ERROR);
  }
  if (g_opt_s) std::printf("Warning: -s stack-unload option no longer supported.\n");
  dl_log(&g_task, "Calling dl_exit_task()...", 7);
  dl_exit_task(&g_task, 0);
}
