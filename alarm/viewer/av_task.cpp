// The viewer's task frame: start-up (message trees, registration, options, banner), INIT (global
// objects, keyword maps, the logger's mailbox, tag registration), the run loop and the stop.
#include <cctype>
#include <cstring>

#include "alertpane.h"
#include "kvdom.h"
#include "kvstart.h"
#include "kvstop.h"
#include "kvutil.h"

namespace {

VIEWER_TASK g_task;

std::string upper(const char* s) {
  std::string u = s;
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

struct HANDLER {
  const char* label;
  KVDTP_FUNC func;
};

// By the view's tag index (AV_T_...).
const HANDLER kHandlers[AV_NTAGS] = {
    {"GROUP Filter", process_group}, {"AREA Filter", process_area},  {"STATUS Filter", process_status},
    {"PRIO Filter", process_prio},   {"UPDATE", process_update},     {"SCROLL", process_scroll},
    {"SORT", process_sort},          {"LOGBOOK", process_logbook},   {"SELECTION", process_selack},
    {"SINGLE ACK", process_ack},     {"GROUP ACK", process_grpack},
};

void load_map(VIEWER_TASK* t, std::unique_ptr<AV_KEYMAP>* map, const char* name, const char* file) {
  *map = std::make_unique<AV_KEYMAP>();
  if (keymap_load(map->get(), name) < 0) {
    task_report(t, "KMAPERR", 2, {file});
    map->reset();
  }
}

}  // namespace

VIEWER_TASK* av_task() { return &g_task; }

int av_init(VIEWER_TASK* t) {
  const uint32_t objs[4] = {66, 64, 67, 10};
  uint32_t tags[4] = {AV_NOTAG, AV_NOTAG, AV_NOTAG, AV_NOTAG};
  if (dom_get_globals(tags, 4, objs) < 0) {
    // Without global.ct there is neither mailbox nor operator: the viewer cannot bind at all.
    task_report(t, "NOGLOBALS", 2, {dom_error()});
    return -1;
  }
  t->view_mbx = tags[0];
  t->ack_mbx = tags[1];
  t->oper = tags[2];
  t->asec = tags[3];
  uint16_t kind = 0xFFFF;
  t->oper_is_text = av_is_tag(t->oper) && kv_get_tag_info(&t->oper, 1, &kind, nullptr) == 0 && kind == KV_MESSAGE;
  auto lo = [](uint32_t x) { return int(x & 0xFFFF); };
  auto hi = [](uint32_t x) { return int(x >> 16); };
  task_log(t, 8, "INI: Ack_mbx  : %d:%d", lo(t->ack_mbx), hi(t->ack_mbx));
  task_log(t, 8, "INI: View_mbx : %d:%d", lo(t->view_mbx), hi(t->view_mbx));
  task_log(t, 8, "INI: Operator : %d:%d", lo(t->oper), hi(t->oper));

  load_map(t, &t->sort_map, "al_sort", "al_sort.key");
  load_map(t, &t->sts_map, "al_sts", "al_sts.key");

  mbx_clear(t);
  // The register message goes to the logger registered now, or waits for the first one.
  kvbeat_start(&t->beat, t->id, AV_LOGGER_TASK);
  av_send_register(t, VIEWMSG_REGISTER);
  load_date_templates(t);

  task_log(t, 8, "DPI: Registering Tags");
  t->dtp = kvdtp_create(8192);
  if (!t->dtp) {
    task_report(t, "RUNMEM", 2, {msg_get("DTPINST")});
    return -1;
  }
  if (kvdtp_insert(t->dtp, t->view_mbx, av_view_mbx_handler, 0, nullptr, 1, nullptr) != KVDTP_OK)
    task_report(t, "DTPINS", 2, {msg_get("VIEWMBX")});
  // Without A_SEC the viewer registers only at its start and on the logger's stop message.
  if (av_is_tag(t->asec) && kvdtp_insert(t->dtp, t->asec, av_beat_handler, 0, nullptr, 2, nullptr) != KVDTP_OK)
    task_log(t, 1, "DPI: Cannot watch the logger's A_SEC beat");
  for (auto& slot : t->views) {
    KVDTP_WORD word = reinterpret_cast<KVDTP_WORD>(&slot);
    for (int k = 0; k < AV_NTAGS; k++) {
      if (!av_is_tag(slot->tags[k])) continue;
      task_log(t, 8, "DPI: Register %s tag for View %s", kHandlers[k].label, slot->name);
      if (kvdtp_insert(t->dtp, slot->tags[k], kHandlers[k].func, 1, &word, 2, nullptr) != KVDTP_OK)
        task_report(t, "DTPINS", 2, {msg_get("VIEWTAG")});
    }
  }
  return 0;
}

void av_run(VIEWER_TASK* t) {
  while (kv_test_term(t->id) == 0) {
    int rc = kvdtp_wait(t->dtp, t->id);
    if (rc == KVDTP_EKERNEL && kv_test_term(t->id) == 0) {
      // A signal ended the wait: take it, so that the next wait blocks again. Without one the
      // kernel failed; a short pause keeps the loop from spinning on it.
      if (kv_get_signal(t->id) < 0) util_sleep(100);
    }
    for (auto& v : t->views) {
      if (v->flags & AV_REBUILD) build_view(t, v.get());
      if (v->flags & AV_SORT) sort_view(t, v.get());
      if (v->flags & AV_LINES) update_view(t, v.get());
    }
  }
  av_send_register(t, VIEWMSG_UNREGISTER);
  kvdtp_destroy(t->dtp);
  t->dtp = nullptr;
  av_stop(t, 0);
}

void av_stop(VIEWER_TASK* t, int code) {
  // The reason of a failed start, which only the tags hold, goes to standard error as well.
  if (code != 0 && !t->last_text.empty()) kv_start_say(t->last_text);
  if (code == 0) {
    task_report(t, "STOP", 0);
  } else if (t->id >= 0) {
    // The error text stays in the message tag; only the status goes to 0.
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    uint32_t status_tag = t->info.status_tag;  // out of the packed record
    kv_write(t->id, &status_tag, 1, &v);
  }
  if (t->logfile) std::fclose(t->logfile);
  t->logfile = nullptr;
  if (t->id >= 0) kv_exit_task(t->id);
  std::fflush(stdout);
  std::exit(code);
}

int av_main(int argc, char** argv) {
  if (kv_start_wants_help(argc, argv)) {
    std::fputs(AV_USAGE, stdout);
    return 0;
  }
  std::string command_line;
  for (int i = 1; i < argc; i++) {
    if (!av_known_option(argv[i])) {
      kv_start_unknown_option(argv[i], AV_USAGE);
      return 1;
    }
    command_line += std::string(" ") + argv[i];
  }
  VIEWER_TASK* t = av_task();
  std::snprintf(t->name, sizeof t->name, "%s", msg_get("ALERTPANE"));
  std::snprintf(t->desc, sizeof t->desc, "%s", msg_get("D_AVIEW"));
  msg_init("AL_FMT");
  t->fmt_tree = msg_get_tree();
  msg_init(t->name);
  t->own_tree = msg_get_tree();
  t->all_word = upper(msg_get("ALL"));
  t->none_word = upper(msg_get("NONE"));

  std::memset(&t->info, 0xFF, 12);
  kv_get_env("KVUSER", t->kvuser, sizeof t->kvuser);
  kv_get_env("KVDOMAIN", t->kvdomain, sizeof t->kvdomain);
  kv_get_env("KVNAME", t->kvname, sizeof t->kvname);
  int id = kv_register_task_in(t->name, t->desc, t->kvname, t->kvdomain, t->kvuser);
  if (id >= 0) t->id = int16_t(id);
  if (id < 0 || kv_get_task_info(t->id, &t->info) != 0) {
    std::printf("%s\n", msg_get("FAILINIT"));
    std::fflush(stdout);
    if (id < 0) kv_start_register_failed(t->name, id);
    if (id >= 0) kv_exit_task(t->id);
    return 1;
  }
  // SIGTERM and SIGINT stop the task as the kernel's stop does (before any thread exists).
  kv_stop_on_signals(t->id, t->name);
  char args[sizeof t->info.args + 1] = {};
  std::memcpy(args, t->info.args, sizeof t->info.args);
  std::string printed;
  av_parse_options((args + command_line).c_str(), &t->opt, &printed);
  std::fputs(printed.c_str(), stdout);
  if (t->opt.log) av_open_log(t);

  char app[65] = {}, home[65] = {};
  std::memcpy(app, t->info.app_dir, 64);
  std::memcpy(home, t->info.prog_dir, 64);
  task_log(t, 1, "START of Task %s: %s", t->name, t->desc);
  task_log(t, 1, "Running in the %s Domain", t->kvdomain);
  task_log(t, 1, "Application: %s User: %s", t->kvname, t->kvuser);
  task_log(t, 1, "KVAPP: %s, KVHOME: %s", app, home);

  task_report(t, "START", 3);
  if (av_load_config(t) != 0) av_stop(t, 1);
  task_report(t, "INIT", 1);
  if (av_init(t) != 0) av_stop(t, 1);
  task_report(t, "RUN", 1);
  av_run(t);
  return 0;
}
