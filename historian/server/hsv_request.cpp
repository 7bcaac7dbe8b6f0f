// The request being served, as the sessions see it, and what they tell the database layer below of
// it: a call that finds its connection lost marks the alias of the request fatal, and the layer's
// error lines are named after the request and the client whose request it is.
#include "hsv_alias.h"
#include "hsv_ora.h"
#include "hsv_server.h"
#include "hsv_session.h"

namespace {

void connection_lost(int code, const char* text)
{
  if (hsv_cur_alias)
    hsv_alias_fatal(hsv_cur_alias, code, text);
}

int serving(const SVSESS* db, const char** client)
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

const ORA_UPPER kOraUpper = {connection_lost, serving};

}  // namespace

void hsv_session_start() { ora_set_upper(&kOraUpper); }
