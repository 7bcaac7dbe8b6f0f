// Loading the historian's configuration table: the request mailboxes and the database aliases of
// the task's instance, with the wait list they make; then the schema table.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "hsc_arg.h"
#include "hsc_field.h"
#include "hsv_alias.h"
#include "hsv_handlers.h"
#include "hsv_schema.h"
#include "hsv_server.h"
#include "kvcm.h"
#include "kvstart.h"
#include "kvdom.h"
#include "rowvault.h"

namespace {

constexpr uint32_t kMinuteObject = 11;
// A header block is read only for its first word; larger blocks than this are not a table of ours.
constexpr uint32_t kMaxHeader = 1u << 20;

KVCM_FILE g_ct;
char g_ctname[64];

[[noreturn]] void fatal(const char* key, HSV_ARGS args)
{
  kvcm_close(&g_ct);
  hsv_report(HSV_M_FATAL, 0, key, args);
  hsv_exit(1);
}

// Every record of the selected table; a record that cannot be read is fatal.
std::vector<uint8_t> read_records()
{
  std::vector<uint8_t> recs;
  if (hsv_ct_records(&g_ct, &recs) != 0)
    fatal("F_READ_CT", {g_ctname});
  return recs;
}

void load_mailboxes()
{
  uint32_t minute = DOM_UNRESOLVED;
  uint32_t obj = kMinuteObject;
  int found = dom_get_globals(&minute, 1, &obj);
  if (found < 0)
    fatal("F_GLOBALS", {dom_error()});  // the table itself, not the object, is what is missing
  if (found < 1 || dom_unresolved(minute))
    fatal("F_BADMINTAG", {});
  // A minute tag that names no tag would make every wait fail: nothing would ever be served.
  uint16_t minute_kind = 0xFFFF;
  if (kv_get_tag_info(&minute, 1, &minute_kind, nullptr) != 0)
    fatal("F_GTMINPROH", {});
  if (g_ct.tbl.rec_size != 4)
    fatal("F_BAD_MBOX_FMT", {g_ctname});
  if (g_ct.tbl.rec_count == 0)
    fatal("F_NO_MBX", {g_ctname});
  std::vector<uint8_t> recs = read_records();
  int n = int(g_ct.tbl.rec_count);
  if (hsv_wait_grow(n + 1, 0) != 0)
    fatal("F_NO_MEMORY", {});
  if (hsv_wait_add(minute, hsv_minute_callback) < 0)
    fatal("F_GTMINPROH", {});
  for (int i = 0; i < n; i++) {
    uint32_t tag = hsc_le32(recs.data() + 4 * i);
    uint16_t kind = 0xFFFF;
    if (kv_get_tag_info(&tag, 1, &kind, nullptr) != 0 || kind != KV_MAILBOX)
      fatal("F_BAD_MBX", {g_ctname});
    if (hsv_wait_add(tag, hsv_read_mailboxes) < 0)
      fatal("F_DUP_MBX", {g_ctname});
  }
}

int load_aliases()
{
  hsv_read_logon_options();
  if (g_ct.tbl.rec_size != HSV_ALIAS_REC)
    fatal("F_BAD_SYS_FMT", {g_ctname});
  if (g_ct.tbl.rec_count == 0)
    fatal("F_NO_SYSCTS", {g_ctname});
  std::vector<uint8_t> recs = read_records();
  int n = int(g_ct.tbl.rec_count);
  if (hsv_wait_grow(n, 1) != 0)
    fatal("F_NO_MEMORY", {});

  int controls = 0;
  bool any_tag = false;
  DBALIAS** tail = &hsv_aliases;
  for (int i = 0; i < n; i++) {
    HSV_ALIASREC* rec = static_cast<HSV_ALIASREC*>(std::calloc(1, sizeof(HSV_ALIASREC)));
    DBALIAS* a = static_cast<DBALIAS*>(std::calloc(1, sizeof(DBALIAS)));
    if (!rec || !a) {
      std::free(rec);
      std::free(a);
      fatal("F_NO_MEMORY", {});
    }
    hsv_alias_decode(recs.data() + size_t(i) * HSV_ALIAS_REC, rec);
    std::memcpy(a->tag, "DBALIAS", 8);
    std::snprintf(a->name, sizeof a->name, "%s", rec->name);
    a->state = DBINACTIVE;
    a->ctrl_tag = rec->ctrl_tag;
    a->status_tag = rec->status_tag;
    a->msg_tag = rec->msg_tag;
    // A status or message tag that names no tag of the application is reported with its row and
    // left out; the alias works without it.
    for (uint32_t* t : {&a->status_tag, &a->msg_tag}) {
      uint16_t kind = 0xFFFF;
      if (!hsv_no_tag(*t) && kv_get_tag_info(t, 1, &kind, nullptr) != 0) {
        hsv_report(HSV_M_ERROR, 0, "E_BAD_ALIAS_TAG",
                   {g_ctname, a->name, i + 1, t == &a->status_tag ? "status" : "message"});
        *t = KV_NOTAG;
      }
    }
    rec->status_tag = a->status_tag;
    rec->msg_tag = a->msg_tag;
    a->rec = rec;
    *tail = a;
    tail = &a->next;
    // A tag that holds a logon text replaces the record's text.
    hsv_read_alias_logon(rec);
    // The shipped placeholder left in place would make a database file named after it.
    if (std::strstr(rec->conn, "@CONNECT@"))
      std::snprintf(a->conn_fault, sizeof a->conn_fault, "%s",
                    hsv_report(HSV_M_ERROR, 0, "E_CONN_PLACEHOLDER", {g_ctname, a->name, i + 1}));
    if (!hsv_no_tag(a->ctrl_tag) || !hsv_no_tag(a->status_tag) || !hsv_no_tag(a->msg_tag))
      any_tag = true;
    // A control tag that names no tag would make every wait fail: nothing would ever be served.
    uint16_t ctrl_kind = 0xFFFF;
    if (!hsv_no_tag(a->ctrl_tag) && kv_get_tag_info(&a->ctrl_tag, 1, &ctrl_kind, nullptr) != 0)
      fatal("F_BAD_CTRL", {g_ctname, a->name});
    // Several aliases may share one control tag: it is watched once.
    if (!hsv_no_tag(a->ctrl_tag) && hsv_wait_add(a->ctrl_tag, hsv_alias_callback) == 0)
      controls++;
  }

  if (any_tag) {
    kv_lock(hsv.task);
    for (DBALIAS* a = hsv_aliases; a; a = a->next) {
      if (!hsv_no_tag(a->ctrl_tag)) {
        KV_VALUE v;
        std::memset(&v, 0, sizeof v);
        uint16_t kind = KV_ANALOG;
        double d = 0;
        if (kv_get_tag_info(&a->ctrl_tag, 1, &kind, nullptr) != 0 || kind == KV_MESSAGE ||
            kind == KV_MAILBOX || kv_read(hsv.task, &a->ctrl_tag, 1, &v) != 0)
          break;
        tagval_to_double(kind, &v, &d);
        a->control = d != 0 ? 1 : 0;
      }
      a->state = DBINACTIVE;
      if (hsv_alias_set_state(a, DBINACTIVE) != 0)
        break;
      hsv_alias_message(a, 0, nullptr);
    }
    kv_unlock(hsv.task);
  }
  return controls;
}

}  // namespace

void hsv_config_name(const char* task_name, char* out, unsigned size)
{
  char two[3] = {0, 0, 0};
  for (int i = 0; i < 2 && task_name && task_name[i]; i++)
    two[i] = char(std::tolower(static_cast<unsigned char>(task_name[i])));
  std::snprintf(out, size, "ct/%s7hist.ct", two);
}

int hsv_load_config()
{
  // The layers are joined before anything can be served.
  hsv_handlers_start();
  hsv_config_name(HSV_TASK_NAME, g_ctname, sizeof g_ctname);
  hsv_report(HSV_M_SHOW, HSV_ST_STARTING, "S_LOADING", {g_ctname});

  char domain[11] = "";
  if (!kv_get_env("KVDOMAIN", domain, sizeof domain))
    domain[0] = '\0';
  char rel[96];
  std::snprintf(rel, sizeof rel, "%s/%s", domain, g_ctname);
  std::memset(&g_ct, 0, sizeof g_ct);
  if (kvcm_open(&g_ct, hsv.app_dir, rel) != KVCM_OK) {
    kv_start_say(kvcm_open_error());
    fatal("F_OPEN_CT", {kvcm_open_path()[0] ? kvcm_open_path() : g_ctname});
  }
  if (g_ct.count == 0 || hsv.instance > 9 || hsv.instance < 0)
    fatal("F_NO_CTS", {g_ctname});

  int aliases = 0, mailboxes = 0, controls = 0;
  for (uint32_t i = 0; i < g_ct.count && !(aliases >= 1 && mailboxes >= 1); i++) {
    if (kvcm_get_hdr(&g_ct, i) != KVCM_OK)
      fatal("F_READ_CT", {g_ctname});
    int instance = 0;
    if (g_ct.tbl.hdr_size >= 2) {
      if (g_ct.tbl.hdr_size > kMaxHeader)
        fatal("F_READ_CT", {g_ctname});
      std::vector<uint8_t> hdr(g_ct.tbl.hdr_size);
      if (kvcm_read_hdr(&g_ct, hdr.data()) != KVCM_OK)
        fatal("F_READ_CT", {g_ctname});
      int16_t w = int16_t(hsc_le16(hdr.data()));
      instance = w == -1 ? 0 : w;
    }
    if (instance != hsv.instance)
      continue;
    switch (g_ct.tbl.id) {
    case 0:
      if (aliases++ == 0)
        controls = load_aliases();
      break;
    case 1:
      if (mailboxes++ == 0)
        load_mailboxes();
      break;
    case 2:
      break;
    default:
      fatal("F_BAD_TYPE", {g_ctname});
    }
  }
  if (mailboxes != 1)
    fatal("F_CNT_MBX", {g_ctname, mailboxes});
  if (aliases != 1)
    fatal("F_CNT_SYS", {g_ctname, aliases});
  kvcm_close(&g_ct);

  hsv_wait_finish(controls);
  hsv_load_schemas();
  return 0;
}

void hsv_read_logon_options()
{
  const char* v = nullptr;
  for (int letter; (letter = arg_next_option(&v)) != 0;) {
    if ((letter != 'O' && letter != 'o') || !v)
      continue;
    int n;
    if (strncasecmp(v, "timeout=", 8) == 0) {
      if (std::sscanf(v + 8, "%d", &n) == 1)
        hsv.ora_timeout = n;
    } else if (strncasecmp(v, "sleep=", 6) == 0) {
      if (std::sscanf(v + 6, "%d", &n) == 1)
        hsv.ora_sleep = n;
    } else if (strncasecmp(v, "mode=", 5) == 0) {
      hsv.ora_mode = strncasecmp(v + 5, "nbl", 3) == 0 ? 0 : 1;
    }
  }
}
