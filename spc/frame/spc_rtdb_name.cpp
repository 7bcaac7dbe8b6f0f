// spc_rtdb_name.cpp: values whose tag is named at run time by the text of a message tag, the
// lookup of tag names in the Kvapp's object table, and the draining of a mailbox.
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvtagname.h"
#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"

namespace {

// Names are compared and stored by this many leading characters; two texts that differ only after
// them count as the same name.
constexpr size_t NAME_KEPT = 32;

// RESOLVED is the one result after which n->resolved may be used. NOT_A_TAG alone lets the callers
// fall back to the message tag itself, and they do so only when indirect is 0.
enum { RESOLVED = 0, READ_FAILED = -1, NOT_A_TAG = -2, NO_NAME = -3 };

// Resolves the name text when it changed. A lookup that fails, now or for the unchanged text
// before, gives NOT_A_TAG, so that a constant in the message tag is taken again at every read.
int resolve(TASK_REC* t, TAG_NAMEREF* n) {
  int r = RESOLVED;
  if (n->kind == KV_MESSAGE) {
    char text[RTDB_TEXT_SIZE + 1];
    if (rtdb_read_text(t, &n->tag, n->name, text, sizeof text) != 0) {
      r = READ_FAILED;
    } else if (std::strncmp(text, n->text, NAME_KEPT) != 0) {
      // The text is stored before the lookup and stays stored when the lookup fails. The same text
      // then gives NOT_A_TAG through the branch below, without opening the object table again at
      // each read.
      std::memset(n->text, 0, sizeof n->text);
      std::memcpy(n->text, text, strnlen(text, NAME_KEPT));
      if (rtdb_lookup_name(t, n->text, &n->resolved) != 0) r = NOT_A_TAG;
    } else if (!rtdb_bound(n->resolved)) {
      r = NOT_A_TAG;
    }
  } else if (n->kind == KV_DIGITAL || n->kind == KV_ANALOG || n->kind == KV_FLOAT || n->kind == KV_LONG) {
    char text[RTDB_TEXT_SIZE + 1];
    // A numeric tag cannot hold a name; its value is read as text just to show it in the report.
    rtdb_read_text(t, &n->tag, n->name, text, sizeof text);
    spc_report(t, nullptr, spc_msg_fmt(5451, {text}), SPC_SEV_WARN);
    r = NO_NAME;
  } else {
    std::string what = spc_msg_text(n->name);
    spc_report(t, nullptr, spc_msg_fmt(7124, {what}), SPC_SEV_WARN);
    r = NO_NAME;
  }
  // Dropping the earlier binding keeps a later write from reaching the tag that the previous text
  // named.
  if (r != RESOLVED) n->resolved = RTDB_UNBOUND;
  return r;
}

bool numeric_kind(int16_t kind) { return kind == KV_DIGITAL || kind == KV_ANALOG || kind == KV_FLOAT || kind == KV_LONG; }

}  // namespace

// The tag's kind is looked up once, here, and not refreshed later. indirect starts at 1, so a
// caller that also accepts a plain value must clear it after this call.
void rtdb_init_nameref(TAG_NAMEREF* n, const uint32_t* tag, int name) {
  if (!n) return;
  std::memset(n, 0, sizeof *n);
  n->tag = tag ? *tag : RTDB_UNBOUND;
  n->kind = int16_t(tag ? rtdb_tag_type(tag) : RTDB_NOKIND);
  n->indirect = 1;
  n->resolved = RTDB_UNBOUND;
  n->name = rtdb_clamp_name(name);
}

int rtdb_resolve_nameref(TASK_REC* t, TAG_NAMEREF* n) {
  if (!t || !n) return -1;
  return resolve(t, n) == RESOLVED ? 0 : -1;
}

int rtdb_lookup_name(TASK_REC* t, const char* name, uint32_t* tag) {
  if (!t || !name || !tag) return -1;
  KVCM_FILE f;
  std::memset(&f, 0, sizeof f);
  if (tagname_open_ct(&f, spc_app_dir(t)) != 0) {
    // The file is closed after a failed open too, which is why it was zeroed first.
    kvcm_close(&f);
    spc_msg_set(spc_msg_text(5450));
    return -1;
  }
  int r = -1;
  TAGNAME_REC* rec = tagname_new();
  // The steps depend on each other: a null record, a failed parse or a failed lookup leaves r at
  // -1, and the record and the file are released below either way.
  if (rec && tagname_parse(rec, name) == 0 && tagname_lookup(rec, &f, tag) == 0) r = 0;
  tagname_free(rec);
  kvcm_close(&f);
  if (r != 0) spc_msg_fmt(5451, {name});
  return r;
}

int rtdb_read_named(TASK_REC* t, TAG_NAMEREF* n, double* out) {
  if (!t || !n || !out) return -1;
  *out = 0;
  if (numeric_kind(n->kind)) {
    if (n->indirect == 0) return rtdb_read_dbl(t, &n->tag, n->name, out);
    // Called for its report alone; a numeric tag cannot resolve, so the result is -1.
    resolve(t, n);
    return -1;
  }
  if (n->kind == KV_MESSAGE) {
    int r = resolve(t, n);
    if (r == RESOLVED) return rtdb_read_dbl(t, &n->resolved, n->name, out);
    // The message text itself is the value here: "12.5" gives 12.5, and text without a leading
    // number gives 0 with success.
    if (r == NOT_A_TAG && n->indirect == 0) {
      *out = std::atof(n->text);
      return 0;
    }
  }
  return -1;
}

int rtdb_write_named(TASK_REC* t, TAG_NAMEREF* n, double v, int options) {
  if (!t || !n) return -1;
  if (numeric_kind(n->kind)) {
    if (n->indirect == 0) return rtdb_write_dbl(t, &n->tag, v, options, n->name);
    resolve(t, n);
    return -1;
  }
  if (n->kind == KV_MESSAGE) {
    int r = resolve(t, n);
    if (r == RESOLVED) return rtdb_write_dbl(t, &n->resolved, v, options, n->name);
    // The number replaces the text in the message tag: with "12" in it, writing 3.5 leaves "3.5".
    if (r == NOT_A_TAG && n->indirect == 0) return rtdb_write_dbl(t, &n->tag, v, options, n->name);
  }
  return -1;
}

void rtdb_drain_mbx(TASK_REC* t, const uint32_t* mbx) {
  if (!t || !mbx || !rtdb_bound(*mbx)) return;
  int was = kv_mask_signal(t->task, KV_SIG_TERM, 1);
  for (;;) {
    MBXMSG m;
    std::memset(&m, 0, sizeof m);  // no buffer: the body is discarded
    // An empty mailbox and a read error end the loop alike.
    if (kv_read_app_mbx(t->task, t->task, *mbx, &m, 0) != 0) break;
  }
  // The termination signal is unmasked only if it was unmasked before, so a caller that had masked
  // it keeps its mask.
  if (was == 0) kv_mask_signal(t->task, KV_SIG_TERM, 0);
}
