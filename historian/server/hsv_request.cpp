// The request being served, as the sessions see it: the requester and mailboxes that an OPEN makes
// its session for, the alias that a lost connection marks fatal, and the request and client that
// the database layer's error lines are named after.
#include "hsproto.h"
#include "hsv_session.h"

HSV_REQUEST hsv_cur = {{}, -1, KV_NOTAG, HS_NOMBX};
DBALIAS* hsv_cur_alias = nullptr;

void hsv_no_request()
{
  hsv_cur.reply_mbx = HS_NOMBX;
  hsv_cur_alias = nullptr;
}

void hsv_request_lost(int code, const char* text)
{
  if (hsv_cur_alias)
    hsv_alias_fatal(hsv_cur_alias, code, text);
}

int hsv_request_serving(const SVSESS* db, const char** client)
{
  if (hsv_cur.reply_mbx == HS_NOMBX)
    return 0;
  for (HSOPEN* s = hsv_sessions; s; s = s->next)
    if (s->requester == hsv_cur.requester && s->reply_mbx == hsv_cur.reply_mbx && (!db || s->db == db)) {
      *client = s->client;
      break;
    }
  return hsv_cur.hdr.User1;
}
