// The historian's wait list (alias control tags, the minute tag, the request mailboxes), the one
// wait of the run loop, the minute callback with the idle passes and the log's day change, and the
// callback of the alias control tags.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsc_tagval.h"
#include "hslog.h"
#include "hsv_alias.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "rowvault.h"

namespace {

constexpr uint32_t kUnused = 0xFFFFFFFFu;

std::vector<uint32_t> g_tags;
std::vector<HSV_CALLBACK> g_cbs;
int g_count = 0;      // entries in use after loading
int g_aliases = 0;    // alias control entries at the front
int g_mailboxes = 0;

}  // namespace

int hsv_wait_grow(int n, int at_front)
{
  if (n <= 0)
    return 0;
  if (size_t(n) > 65536 || g_tags.size() > 65536)
    return -1;
  if (at_front) {
    g_tags.insert(g_tags.begin(), size_t(n), kUnused);
    g_cbs.insert(g_cbs.begin(), size_t(n), nullptr);
  } else {
    g_tags.insert(g_tags.end(), size_t(n), kUnused);
    g_cbs.insert(g_cbs.end(), size_t(n), nullptr);
  }
  return 0;
}

int hsv_wait_add(uint32_t tag, HSV_CALLBACK cb)
{
  if (tag == kUnused)
    return -1;
  for (uint32_t t : g_tags)
    if (t == tag)
      return -1;
  for (size_t i = 0; i < g_tags.size(); i++) {
    if (g_tags[i] == kUnused) {
      g_tags[i] = tag;
      g_cbs[i] = cb;
      return 0;
    }
  }
  return -1;
}

void hsv_wait_finish(int alias_entries)
{
  // Aliases without a control tag leave unused room at the front; the kernel's wait takes only
  // real tags, and the layout (controls, minute tag, mailboxes) must have no gaps.
  size_t k = 0;
  for (size_t i = 0; i < g_tags.size(); i++) {
    if (g_tags[i] == kUnused)
      continue;
    g_tags[k] = g_tags[i];
    g_cbs[k] = g_cbs[i];
    k++;
  }
  g_tags.resize(k);
  g_cbs.resize(k);
  g_count = int(k);
  g_aliases = alias_entries;
  g_mailboxes = g_count - alias_entries - 1;
  if (g_mailboxes < 0)
    g_mailboxes = 0;
}

int hsv_wait_count() { return g_count; }
int hsv_wait_alias_count() { return g_aliases; }
int hsv_wait_mbx_count() { return g_mailboxes; }
uint32_t hsv_wait_tag(int index) { return index >= 0 && index < int(g_tags.size()) ? g_tags[size_t(index)] : kUnused; }

void hsv_wait_free()
{
  g_tags.clear();
  g_tags.shrink_to_fit();
  g_cbs.clear();
  g_cbs.shrink_to_fit();
  g_count = g_aliases = g_mailboxes = 0;
}

int hsv_wait(int mode, int n)
{
  if (n > g_count)
    n = g_count;
  if (n <= 0)
    return -1;
  int pos = 0;
  char text[256] = "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = text;
  v.msg.size = sizeof text - 1;
  int r = mode == HSV_WAIT_BLOCK ? kv_change_wait(hsv.task, g_tags.data(), n, &pos, &v)
                                 : kv_change_read(hsv.task, g_tags.data(), n, &pos, &v);
  if (r != 0) {
    int e = kv_get_errno(hsv.task);
    if (kv_test_term(hsv.task) == 1)
      return -1;
    return e;
  }
  if (pos < 0 || pos >= n || !g_cbs[size_t(pos)])
    return -1;
  HSV_CALLBACK cb = g_cbs[size_t(pos)];
  if (cb == hsv_read_mailboxes)
    return cb(&v, pos);
  // Nothing a control change or a minute tick does is answered to a client: the request being
  // served (if any) comes back afterwards.
  HSV_REQUEST saved = hsv_cur;
  DBALIAS* alias = hsv_cur_alias;
  hsv_no_request();
  int result = cb(&v, pos);
  hsv_cur = saved;
  hsv_cur_alias = alias;
  return result;
}

int hsv_minute_callback(KV_VALUE* value, int index)
{
  hsv_assembly_sweep();
  if (hsv.stmt_idle > 0)
    hsv_statement_idle_pass();
  if (hsv.sess_idle > 0)
    hsv_session_idle_pass();
  uint32_t tag = hsv_wait_tag(index);
  uint16_t kind = KV_ANALOG;
  kv_get_tag_info(&tag, 1, &kind, nullptr);
  double d = 1;
  if (tagval_to_double(kind, value, &d) == 0 && d == 0 && hsv.log_on)
    hs_log_rollover(HSV_LOG_PREFIX);
  return 0;
}

int hsv_alias_callback(KV_VALUE* value, int index)
{
  uint32_t tag = hsv_wait_tag(index);
  uint16_t kind = KV_ANALOG;
  kv_get_tag_info(&tag, 1, &kind, nullptr);
  double d = 0;
  if (tagval_to_double(kind, value, &d) != 0)
    return 0;
  int v = d > 32767 ? 32767 : d < -32768 ? -32768 : int(d);
  for (DBALIAS* a = hsv_aliases; a; a = a->next)
    if (a->ctrl_tag == tag)
      hsv_alias_control(a, v);
  return 0;
}
