// Database aliases: the state machine with its status tags, enable and disable through the
// control tag, fatal errors in the message tag, the logon texts, and the automatic reconnection of
// a fatal alias that has no control tag.
#include "hsv_alias.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hsc_field.h"
#include "hsc_fit.h"
#include "hsv_ora.h"
#include "hsv_session.h"
#include "rowvault.h"

DBALIAS* hsv_aliases = nullptr;

namespace {

// Reads one logon tag into its text field when the tag holds a text.
void read_logon_tag(TAG_VAL* tv, char* text, int max)
{
  if (hsv_no_tag(tv->tag))
    return;
  char buf[TAGVAL_TEXT_MAX + 1];
  int size = max + 1 < int(sizeof buf) ? max + 1 : int(sizeof buf);
  if (tagval_read_text(hsv.task, tv, buf, size) == 0 && buf[0]) {
    size_t n = strnlen(buf, size_t(max));
    std::memcpy(text, buf, n);
    text[n] = '\0';
  }
}

// Reconnection trace lines: level 2, daily log with the time, console without.
void rtrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void rtrace(const char* fmt, ...)
{
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  hsv_tlog(2, "%s %s\n", hsv_now(), line);
  hsv_tcon(2, "%s\n", line);
}

// Writes the alias message tag: a message tag gets `shown`, a long-analog tag the code, a
// digital, analog or float tag the code held to its range.
void write_alias_message(DBALIAS* a, long code, const char* shown)
{
  if (!a || hsv_no_tag(a->msg_tag))
    return;
  uint16_t kind = 0;
  if (kv_get_tag_info(&a->msg_tag, 1, &kind, nullptr) != 0)
    return;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  std::string buf;
  switch (kind) {
  case KV_MESSAGE:
    // Cut to what the tag holds, at a word, the names it shows kept.
    buf = hsc_fit_text(shown ? shown : "", hsc_msg_room(a->msg_tag));
    v.msg.text = buf.data();
    v.msg.size = uint16_t(buf.size() + 1);
    v.msg.len = uint16_t(buf.size());
    kv_write(hsv.task, &a->msg_tag, 1, &v);
    break;
  case KV_LONG:
    v.l = int32_t(code);
    kv_write(hsv.task, &a->msg_tag, 1, &v);
    break;
  case KV_MAILBOX:
    break;
  default: {
    // Digital, analog and float tags get the code too, held to their range.
    TAG_VAL tv;
    tagval_init(&tv, nullptr, KV_ANALOG, 0);
    tv.tag = a->msg_tag;
    tagval_write_double(hsv.task, &tv, double(code), 0);
    break;
  }
  }
}

}  // namespace

void hsv_alias_decode(const uint8_t* r, HSV_ALIASREC* out)
{
  std::memset(out, 0, sizeof *out);
  out->user_tag = hsc_le32(r + 0);
  out->pwd_tag = hsc_le32(r + 4);
  out->conn_tag = hsc_le32(r + 8);
  out->ctrl_tag = hsc_le32(r + 12);
  out->status_tag = hsc_le32(r + 16);
  out->msg_tag = hsc_le32(r + 20);
  hsc_text_field(out->name, sizeof out->name, r + 24, HSV_ALIAS_NAME);
  hsc_text_field(out->user, sizeof out->user, r + 56, HSV_ALIAS_USER);
  hsc_text_field(out->pwd, sizeof out->pwd, r + 88, HSV_ALIAS_PWD);
  hsc_text_field(out->conn, sizeof out->conn, r + 120, HSV_ALIAS_CONN);
  tagval_init(&out->user_tv, out->user, KV_MESSAGE, HSV_ALIAS_USER - 1);
  tagval_init(&out->pwd_tv, out->pwd, KV_MESSAGE, HSV_ALIAS_PWD - 1);
  tagval_init(&out->conn_tv, out->conn, KV_MESSAGE, HSV_ALIAS_CONN - 1);
  out->user_tv.tag = out->user_tag;
  out->pwd_tv.tag = out->pwd_tag;
  out->conn_tv.tag = out->conn_tag;
}

DBALIAS* hsv_find_alias(const char* name)
{
  if (!name)
    return nullptr;
  for (DBALIAS* a = hsv_aliases; a; a = a->next)
    if (strcasecmp(a->name, name) == 0)
      return a;
  return nullptr;
}

int hsv_alias_same_logon(const DBALIAS* a, const DBALIAS* b)
{
  if (!a || !b)
    return 0;
  if (a == b)
    return 1;
  // The whole logon: a wrong password must not share the session of a right one.
  return std::strcmp(a->rec->user, b->rec->user) == 0 && std::strcmp(a->rec->pwd, b->rec->pwd) == 0 &&
         std::strcmp(a->rec->conn, b->rec->conn) == 0;
}

int hsv_alias_equivalent(const char* na, const char* nb)
{
  if (!na || !nb)
    return -1;
  if (strcasecmp(na, nb) == 0)
    return 0;
  return hsv_alias_same_logon(hsv_find_alias(na), hsv_find_alias(nb)) ? 0 : -1;
}

int hsv_state_value(int state)
{
  static const int values[] = {0, 10, 20, 30, 110};
  return state >= 0 && state <= 4 ? values[state] : 0;
}

const char* hsv_state_key(int state)
{
  static const char* keys[] = {"DBINACTIVE", "DBACTIVE", "DBCONNECTING", "DBDISCONNECTING", "DBFATALERROR"};
  return state >= 0 && state <= 4 ? keys[state] : "DBINACTIVE";
}

int hsv_alias_set_state(DBALIAS* a, int w)
{
  if (!a)
    return -1;
  int s = a->state;
  bool ok = false;
  switch (w) {
  case DBINACTIVE:
    ok = s == DBINACTIVE || s == DBDISCONNECTING || (s == DBCONNECTING && a->sessions == 0);
    break;
  case DBACTIVE:
    ok = s == DBACTIVE || s == DBCONNECTING;
    break;
  case DBCONNECTING:
    if (s == DBACTIVE)
      return 0;
    ok = s == DBINACTIVE || s == DBCONNECTING || s == DBFATALERROR;
    break;
  case DBDISCONNECTING:
    if (s == DBINACTIVE)
      return 0;
    ok = s == DBACTIVE || s == DBDISCONNECTING || s == DBFATALERROR;
    break;
  case DBFATALERROR:
    ok = s == DBACTIVE || s == DBCONNECTING || s == DBFATALERROR;
    break;
  default:
    break;
  }
  if (!ok)
    return -1;
  a->state = w;
  if (w == DBACTIVE && a->msg_fatal) {
    // Serving again: the message tag no longer names the failure that is over (the daily log
    // keeps it); a number tag gets the code 0 of no error.
    a->msg_fatal = 0;
    write_alias_message(a, 0, hsv_msg_text("DBACTIVE", {a->name}));
  }
  if (hsv_no_tag(a->status_tag))
    return 0;
  TAG_VAL tv;
  tagval_init(&tv, nullptr, KV_ANALOG, 0);
  tv.tag = a->status_tag;
  return tagval_write_double(hsv.task, &tv, hsv_state_value(w), 0);
}

void hsv_alias_message(DBALIAS* a, long code, const char* text)
{
  std::string buf;
  if (code != 0)
    buf = std::string(HSV_TASK_NAME) + " " + std::to_string(code) + ": " + (text ? text : "");
  write_alias_message(a, code, buf.c_str());
}

void hsv_alias_fatal(DBALIAS* a, long code, const char* text)
{
  if (!a)
    return;
  kv_lock(hsv.task);
  hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "DBFATALERROR", {a->name});
  hsv_alias_set_state(a, DBFATALERROR);
  hsv_alias_message(a, code, text);
  a->msg_fatal = code != 0;
  kv_unlock(hsv.task);
}

void hsv_alias_cannot_now(DBALIAS* a, long code, const char* text)
{
  if (!a)
    return;
  kv_lock(hsv.task);
  hsv_report(HSV_M_SHOW, HSV_ST_ERROR, "DBCANNOTNOW", {a->name, text ? text : ""});
  hsv_alias_message(a, code, text);
  a->msg_cannot = 1;
  kv_unlock(hsv.task);
}

void hsv_alias_commit_ok(DBALIAS* a)
{
  if (!a || !a->msg_cannot)
    return;
  kv_lock(hsv.task);
  a->msg_cannot = 0;
  hsv_alias_message(a, 0, nullptr);
  bool other = false;
  for (DBALIAS* o = hsv_aliases; o; o = o->next)
    other = other || o->msg_cannot || o->msg_fatal;
  // The task's status shows the error of another alias that still lasts, else that it runs.
  if (!other)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "S_RUNNING");
  kv_unlock(hsv.task);
}

void hsv_read_alias_logon(HSV_ALIASREC* rec)
{
  if (!rec)
    return;
  kv_lock(hsv.task);
  read_logon_tag(&rec->user_tv, rec->user, HSV_ALIAS_USER - 1);
  read_logon_tag(&rec->pwd_tv, rec->pwd, HSV_ALIAS_PWD - 1);
  read_logon_tag(&rec->conn_tv, rec->conn, HSV_ALIAS_CONN - 1);
  kv_unlock(hsv.task);
}

namespace {

// The connect text with a relative SQLite file put below the Kvapp directory; PostgreSQL texts,
// absolute files, ":memory:" and "file:" names stay as they are.
std::string resolved_connect(const char* conn)
{
  std::string c = conn;
  size_t a = c.find_first_not_of(" \t");
  c = a == std::string::npos ? std::string() : c.substr(a);
  std::string lead = !c.empty() && c[0] == '@' ? "@" : "";
  std::string body = c.substr(lead.size());
  if (body.rfind("sqlite:", 0) == 0) {
    lead += "sqlite:";
    body = body.substr(7);
  } else if (body.rfind("pg:", 0) == 0 || body.rfind("postgres", 0) == 0) {
    return c;
  }
  if (body.empty() || body[0] == '/' || body == ":memory:" || body.rfind("file:", 0) == 0 || !hsv.app_dir[0])
    return c;
  return lead + hsv.app_dir + "/" + body;
}

}  // namespace

void hsv_alias_logon_text(const DBALIAS* a, char* out, unsigned size)
{
  ora_logon_text(a->rec->user, a->rec->pwd, resolved_connect(a->rec->conn).c_str(), out, size);
}

int hsv_alias_control(DBALIAS* a, int value)
{
  if (!a)
    return 0;
  // Any non-zero value disables: the control word only ever holds 0 or 1 (or -1 after a failure),
  // so that an alias shown inactive always has its sessions disabled.
  int16_t want = value ? 1 : 0;
  if (want == a->control)
    return 0;
  a->control = want;

  int mid = want ? DBDISCONNECTING : DBCONNECTING;
  kv_lock(hsv.task);
  hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, hsv_state_key(mid), {a->name});
  if (hsv_alias_set_state(a, mid) < 0)
    hsv_report(HSV_M_SHOW, HSV_ST_ERROR, "UPDDBSTAT", {a->name});
  kv_unlock(hsv.task);

  int failed = 0;
  for (HSOPEN* s = hsv_sessions; s; s = s->next) {
    if (s->alias != a)
      continue;
    if (want) {
      hsv_session_disable(s);
    } else {
      int r = hsv_session_enable(s, !failed);
      if (r && !failed)
        failed = r;
    }
  }
  if (failed) {
    a->control = -1;
    return failed;
  }

  int final_state = (want || a->sessions == 0) ? DBINACTIVE : DBACTIVE;
  kv_lock(hsv.task);
  if (hsv_alias_set_state(a, final_state) < 0)
    hsv_report(HSV_M_SHOW, HSV_ST_ERROR, "UPDDBSTAT", {a->name});
  else
    hsv_report(HSV_M_SHOW_LOG, HSV_ST_RUNNING, hsv_state_key(final_state), {a->name});
  kv_unlock(hsv.task);
  return 0;
}

void hsv_alias_reconnect(DBALIAS* a)
{
  if (!a || a->state != DBFATALERROR || !hsv_no_tag(a->ctrl_tag) || a->control == -1)
    return;
  rtrace("HISTORIAN: BEGIN: Reconnect alias %s(%ld)", a->name, long(a->control));
  for (HSOPEN* s = hsv_sessions; s; s = s->next) {
    rtrace("HISTORIAN: Found session for alias %s(%lx). (%s,%s,hso=%lx,sessid=%lx)", s->alias->name,
           long(s->alias->control), s->client, s->mode, long(s->handle), long(uintptr_t(s->db) & 0xFFFFFFFF));
    if (s->alias != a || !s->db)
      continue;
    // Other aliases sharing this database session go down with it.
    bool again = true;
    while (again && s->db) {
      again = false;
      for (HSOPENS* l = s->db->links; l; l = l->next) {
        HSOPEN* o = l->session;
        DBALIAS* oa = o->alias;
        if (oa != a && oa->control == 0 && hsv_no_tag(oa->ctrl_tag)) {
          rtrace("HISTORIAN: Disable equivalent alias %s(%ld). (%s,%s,hso=%lx,sessid=%lx)", oa->name,
                 long(oa->control), o->client, o->mode, long(o->handle), long(uintptr_t(o->db) & 0xFFFFFFFF));
          hsv_alias_control(oa, 1);
          again = true;
          break;
        }
      }
    }
  }
  rtrace("HISTORIAN: Before Disable %s(%ld)", a->name, long(a->control));
  hsv_alias_control(a, 1);
  rtrace("HISTORIAN: After disable %s(%ld)", a->name, long(a->control));
  for (HSOPEN* s = hsv_sessions; s; s = s->next) {
    DBALIAS* sa = s->alias;
    if (sa->control == 1 && hsv_no_tag(sa->ctrl_tag)) {
      hsv_alias_control(sa, 0);
      rtrace("HISTORIAN: Enabled alias %s(%ld)", sa->name, long(sa->control));
    } else {
      rtrace("HISTORIAN: Did not enable alais %s(%ld)", sa->name, long(sa->control));
    }
  }
  rtrace("HISTORIAN: END: Reconnect %s(%ld)", a->name, long(a->control));
}

void hsv_free_aliases()
{
  while (hsv_aliases) {
    DBALIAS* a = hsv_aliases;
    hsv_aliases = a->next;
    if (a->rec) {
      // The password does not stay in freed memory.
      volatile char* p = a->rec->pwd;
      for (size_t i = 0; i < sizeof a->rec->pwd; i++)
        p[i] = 0;
      std::free(a->rec);
    }
    std::memset(a->tag, 0, sizeof a->tag);
    std::free(a);
  }
}
