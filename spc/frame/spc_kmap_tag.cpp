// spc_kmap_tag.cpp: reading and writing choice tags and tag-or-value fields through a keyword map.
#include <cmath>
#include <cstring>
#include <string>

#include "spckmap.h"
#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"

namespace {

int null_arg(const char* op) {
  spc_msg_fmt(15023, {op});
  return -1;
}

// The id to write: the id when the map has it, else the default; its keyword in key.
int32_t keyword(const KMAP* m, int32_t id, char (&key)[KMAP_KEY_SIZE + 1]) {
  // Clearing the whole array supplies the terminator that kmap_get_key leaves out for a keyword of
  // full length.
  std::memset(key, 0, sizeof key);
  if (kmap_get_key(m, id, key, KMAP_KEY_SIZE) != 0) id = m->def;
  return id;
}

}  // namespace

// On -1 with valid arguments, *id holds the map's default, so a caller may use it without testing
// the result.
int kmap_read_val(TASK_REC* t, uint16_t kind, const KMAP* m, const KV_VALUE* v, int name, int32_t* id) {
  if (!m || !v || !id) return null_arg("kmap_read_val");
  switch (kind) {
    case KV_DIGITAL:
    case KV_ANALOG:
    case KV_FLOAT:
    case KV_LONG: {
      double d = 0;
      if (rtdb_conv_dbl(t, kind, v, name, &d) == 0) {
        // The fraction is dropped before the comparison: 2.9 selects id 2, and -0.5 selects id 0.
        int32_t n = rtdb_to_i32(std::trunc(d));
        for (int i = 0; i < m->n; i++) {
          if (m->entries[i].id == n) {
            *id = n;
            return 0;
          }
        }
      }
      *id = m->def;
      return -1;
    }
    case KV_MESSAGE: {
      char text[256] = "";
      if (v->msg.text) {
        // The length is the smaller of len and size, where a size of 0 sets no limit, and is then
        // held to the 255 characters that fit. With len 300 and size 80, at most 80 are copied,
        // fewer if a null comes first.
        size_t n = v->msg.len < v->msg.size || v->msg.size == 0 ? v->msg.len : v->msg.size;
        n = strnlen(v->msg.text, n < sizeof text - 1 ? n : sizeof text - 1);
        std::memcpy(text, v->msg.text, n);
        text[n] = 0;
      }
      return kmap_get_id(m, text, id);
    }
    default: {
      std::string what = spc_msg_text(rtdb_clamp_name(name));
      spc_report(t, nullptr, spc_msg_fmt(7124, {what, int(kind)}), SPC_SEV_WARN);
      *id = m->def;
      return -1;
    }
  }
}

int kmap_read_tag(TASK_REC* t, const uint32_t* tag, const KMAP* m, int name, int32_t* id) {
  // The default is stored before the read, so a failed read leaves it in *id.
  if (!tag || !m || !id) return null_arg("kmap_read_tag");
  *id = m->def;
  uint16_t kind = rtdb_tag_type(tag);
  char text[KMAP_KEY_SIZE + 1] = "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_MESSAGE) {
    v.msg.text = text;
    v.msg.size = KMAP_KEY_SIZE;
  }
  if (rtdb_read_raw(t, tag, name, &v) != 0) return -1;
  // The terminator goes where the reported length ends, capped at the last byte of the array.
  if (kind == KV_MESSAGE) text[v.msg.len < KMAP_KEY_SIZE ? v.msg.len : KMAP_KEY_SIZE] = 0;
  return kmap_read_val(t, kind, m, &v, name, id);
}

int kmap_read_tv(TASK_REC* t, const TAG_REF* r, const KMAP* m, int mode, int32_t* id) {
  if (!r || !m || !id) return null_arg("kmap_read_tv");
  // A bound tag decides alone: if its read fails, the local value is not tried, even when mode
  // allows both.
  if ((mode & RTDB_TAG) && rtdb_bound(r->tag)) return kmap_read_tag(t, &r->tag, m, r->name, id);
  if (mode & RTDB_LOCAL) {
    KV_VALUE v;
    rtdb_local_raw(r, &v);
    return kmap_read_val(t, r->kind, m, &v, r->name, id);
  }
  *id = m->def;
  return -1;
}

// Brings a bound tag and its local value into agreement. A valid tag wins, then a valid local
// value, then the default, which goes to both. The result is that of the tag read: if the tag
// holds 7 in a yes/no map and the local value is 1, the tag is given 1 and -1 is still returned.
int kmap_resolve_tv(TASK_REC* t, TAG_REF* r, const KMAP* m) {
  if (!r || !m) return null_arg("kmap_read_tv");
  if (!rtdb_bound(r->tag)) return 0;
  int32_t id = m->def;
  int res = kmap_read_tv(t, r, m, RTDB_TAG, &id);
  if (res == 0) {
    kmap_write_tv(t, r, m, id, RTDB_LOCAL, RTDB_OWN);
  } else if (kmap_read_tv(t, r, m, RTDB_LOCAL, &id) == 0) {
    kmap_write_tv(t, r, m, id, RTDB_TAG, RTDB_OWN);
  } else {
    kmap_write_tv(t, r, m, m->def, RTDB_BOTH, RTDB_OWN);
  }
  return res;
}

int kmap_write_tag(TASK_REC* t, const uint32_t* tag, const KMAP* m, int32_t id, int options, int name) {
  if (!t || !tag || !m) return null_arg("kmap_write_tag");
  char key[KMAP_KEY_SIZE + 1];
  id = keyword(m, id, key);
  // A message tag receives the keyword, any other type the number. The results of these writes are
  // not passed on.
  if (rtdb_tag_type(tag) == KV_MESSAGE) rtdb_write_text(t, tag, key, options, name);
  else rtdb_write_dbl(t, tag, id, options, name);
  return 0;
}

int kmap_write_tv(TASK_REC* t, TAG_REF* r, const KMAP* m, int32_t id, int mode, int options) {
  if (!r || !m) return null_arg("kmap_write_tv");
  char key[KMAP_KEY_SIZE + 1];
  int32_t use = keyword(m, id, key);
  // The result covers the tag part only, and the local value is set even when that part returns
  // -1.
  int res = 0;
  if (mode & RTDB_TAG) res = kmap_write_tag(t, &r->tag, m, use, options, r->name);
  if (mode & RTDB_LOCAL) {
    if (r->kind == KV_MESSAGE) rtdb_set_local_text(r, key);
    else rtdb_set_local_dbl(r, use);
  }
  return res;
}

// The default passed in serves only an unbound tag. For a bound one, kmap_resolve_tv falls back on
// the local value and then on the map's own default.
int kmap_bind_tv(TASK_REC* t, TAG_REF* r, const KMAP* m, const uint32_t* tag, int32_t def) {
  if (!r || !m) return null_arg("kmap_bind_tv");
  r->tag = tag ? *tag : RTDB_UNBOUND;
  if (!rtdb_bound(r->tag)) return kmap_write_tv(t, r, m, def, RTDB_LOCAL, RTDB_OWN);
  return kmap_resolve_tv(t, r, m);
}
