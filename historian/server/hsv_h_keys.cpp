// The requests of the key service: NXID (the next value of a serial id), RDID (its current value)
// and SUID (create it); the database side is ora_next_id, ora_read_id and ora_set_id (hsv_ora.h).
#include "hsv_handlers_internal.h"

int hsv_key_request(uint32_t id, HS_REQ* req, void* object)
{
  HSOPEN* s = static_cast<HSOPEN*>(object);
  int fnc = req->fnc;
  int r = hsv_session_ready(s, fnc);
  if (r)
    return r;
  const char* t = req->text[0] ? req->text[0] : "";
  const char* k = req->text[1] ? req->text[1] : "";
  uint32_t value = 0;
  int rc;
  if (fnc == FNC_HS_NXID)
    rc = ora_next_id(s->db, t, k, &value);
  else if (fnc == FNC_HS_RDID)
    rc = ora_read_id(s->db, t, k, &value);
  else
    rc = ora_set_id(s->db, t, k, req->value, req->number);
  int result = rc ? hsv_reply_db_error(s->db, s, fnc) : 0;
  HS_WR* w = hsv_reply_begin(fnc == FNC_HS_SUID ? 0 : 4);
  if (w && fnc != FNC_HS_SUID)
    hs_put_u32(w, value);
  hsv_reply(id);
  return result;
}
