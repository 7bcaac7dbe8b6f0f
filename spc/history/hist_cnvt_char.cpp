// Characteristic names of a conversion: the external database allows longer names than the
// characteristic master table, so each external name gets a name that fits and is unique among
// the converted ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spccnvt.h"
#include "spcutil.h"

namespace {

constexpr long kNumbers = 100000;   // "%05ld" in the last five characters

bool name_taken(const RQT5_CHAR* l, const char* name)
{
  for (; l; l = l->next)
    if (!std::strcmp(l->name, name)) return true;
  return false;
}

}  // namespace

int16_t cnvt_char_id(DBS_SESSION* s, DBS_DBMT* h, RQT5_CHAR** list, const char* ext_name)
{
  if (!s || !h || !list || !ext_name) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"SESSION || DBMT || CHARS || NAME"}), SPC_SEV_CODE);
    return -1;
  }
  // Blanks around the name are padding of the external column: trimmed, so that one
  // characteristic never gets two ids.
  char ext[CNVT_CHARNAME + 1] = {};
  std::strncpy(ext, ext_name, CNVT_CHARNAME);
  dbs_trim(ext);
  for (RQT5_CHAR* c = *list; c; c = c->next)
    if (!std::strcmp(c->ext_name, ext)) return c->id;
  RQT5_CHAR* c = static_cast<RQT5_CHAR*>(spc_zalloc(sizeof(RQT5_CHAR)));
  if (!c) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"RQT5_CHAR"}), SPC_SEV_ERROR);
    return -1;
  }
  std::memcpy(c->ext_name, ext, sizeof c->ext_name);
  std::memcpy(c->name, ext, sizeof c->name);
  int width = h->name_field ? h->name_field->length : CNVT_CHARNAME;
  if (width > 5 && width < CNVT_CHARNAME && int(std::strlen(c->name)) > width) {
    c->name[width] = '\0';
    for (long n = 0; n < kNumbers && name_taken(*list, c->name); n++) {
      char num[24];
      std::snprintf(num, sizeof num, "%05ld", n);   // five digits below kNumbers
      std::memcpy(c->name + width - 5, num, 5);
    }
  }
  char name[CNVT_CHARNAME + 1];
  std::memcpy(name, c->name, sizeof name);
  int id = dbs_add_name_dbmt(s, h, name);
  if (id < 1 || id > INT16_MAX) {
    std::free(c);
    hist::msg_errtext();
    return -1;
  }
  c->id = int16_t(id);
  c->next = *list;
  *list = c;
  return c->id;
}

int16_t cnvt_attr_id(CNVT_CTX* c, const char* attr)
{
  if (!c || !c->gtbl) {
    hist::msg_null("CNVT_CTX");
    return -1;
  }
  return cnvt_char_id(c->gtbl->session, c->gtbl->common->master[MT_CHAR], &c->chars, attr);
}

void cnvt_free_chars(RQT5_CHAR** list)
{
  if (!list) return;
  while (RQT5_CHAR* c = *list) {
    *list = c->next;
    std::free(c);
  }
}
