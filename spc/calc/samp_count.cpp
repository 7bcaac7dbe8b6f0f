// samp_count.cpp: the counters of the open sample, the verdict of a closed one and the setters
// of the sampling values.
#include <cstdlib>

#include "spcmsg.h"
#include "spcsamp.h"
#include "spcutil.h"

namespace {

constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

// Callers must have checked obj and obj->samp.
void write_counts(SPC_REC* obj) {
  SAMP_REC* s = obj->samp;
  rtdb_write_dbl(obj->task, &s->qty_tag, s->qty, TAG_OPTS, 0);
  rtdb_write_dbl(obj->task, &s->fails_tag, s->fails, TAG_OPTS, 0);
}

void warn(SPC_REC* obj, const char* text) { spc_report(obj->task, &obj->msg_tag, text, SPC_SEV_WARN); }

}  // namespace

int samp_create(SAMP_REC** out) {
  if (!out) return -1;
  *out = static_cast<SAMP_REC*>(spc_zalloc(sizeof(SAMP_REC)));
  return *out ? 0 : -1;
}

void samp_free(SAMP_REC* s) { std::free(s); }

void samp_reset(SPC_REC* obj) {
  if (!obj || !obj->samp) return;
  obj->samp->qty = 0;
  obj->samp->fails = 0;
  write_counts(obj);
}

// A null t adds nothing but still runs the closing test; samp_restore uses this after rebuilding
// the counters. Returns 0 while the sample stays open, otherwise the result of storing the close,
// not the verdict.
int samp_add_tran(SPC_REC* obj, TRAN_REC* t, int close) {
  if (!obj || !obj->samp) return -1;
  SAMP_REC* s = obj->samp;
  if (t) {
    s->qty += t->qty;
    s->fails += tran_char_qty(t) + tran_count_dimn_fails(t, obj->dorc);
  }
  write_counts(obj);
  // A transaction is never split: with a fixed size of 50 and 48 counted, one of 5 closes the
  // sample at 53, and samp_check then warns of the difference.
  if (close != 1 && !(s->mode == SAMP_FIXED && s->qty >= s->samp_size)) return 0;
  // The check reads the counters, so it must come before the reset. samp_close_status stores the
  // last transaction id, after which samp_restore starts counting.
  samp_check(obj);
  int r = samp_close_status(obj);
  samp_reset(obj);
  return r;
}

int samp_check(SPC_REC* obj) {
  if (!obj) return -1;
  SAMP_REC* s = obj->samp;
  if (!s) return SAMP_PASSED;
  // An empty sample fails without writing the result tag.
  if (s->qty <= 0) {
    warn(obj, spc_msg_set("Sample Size <= 0 Not Allowed"));
    return SAMP_FAILED;
  }
  if (spc_trace_level >= SPC_SEV_TEST) samp_dump(s);
  int verdict = SAMP_PASSED;
  // The criteria is the least number of good units: with 50 taken and a criteria of 47, 3 fails
  // pass (47 left) and 4 fail (46 left).
  if (s->qty - s->fails < s->criteria) {
    verdict = SAMP_FAILED;
    spc_trace("Sample Failed", SPC_SEV_TEST);
  }
  if (s->mode == SAMP_FIXED && s->qty != s->samp_size) warn(obj, spc_msg_fmt(7264, {s->qty, s->samp_size}));
  if (rtdb_tag_type(&s->result_tag) == KV_MESSAGE)
    rtdb_write_text(obj->task, &s->result_tag, spc_msg_text(verdict == SAMP_PASSED ? 3301 : 3302), TAG_OPTS, 0);
  else
    rtdb_write_dbl(obj->task, &s->result_tag, verdict, TAG_OPTS, 0);
  return verdict;
}

int samp_mode_valid(int mode) { return mode >= SAMP_NONE && mode <= SAMP_VARIABLE ? 1 : 0; }

// Zero is accepted; a negative value is refused and the old criteria stays.
int samp_set_criteria(SPC_REC* obj, int32_t v) {
  if (!obj || !obj->samp) return 0;
  if (v >= 0) {
    obj->samp->criteria = v;
    return 1;
  }
  warn(obj, spc_msg_fmt(7261, {v}));
  return 0;
}

// Unlike the other setters, a refusal does not keep the old value but sets SAMP_NONE, which the
// trigger handler then writes back to the tag.
int samp_set_mode(SPC_REC* obj, int16_t mode) {
  if (!obj || !obj->samp) return 0;
  if (samp_mode_valid(mode)) {
    obj->samp->mode = mode;
    return 1;
  }
  warn(obj, spc_msg_fmt(7265, {mode}));
  obj->samp->mode = SAMP_NONE;
  return 0;
}

namespace {
// A size that must be at least 1: a refusal keeps the old one, made 1 when it was below.
int set_size(SPC_REC* obj, int32_t* field, int32_t v, int msg) {
  // This test must precede any use of field, which the callers pass as null exactly when obj or
  // its sample is missing.
  if (!obj || !obj->samp) return 0;
  if (v >= 1) {
    *field = v;
    return 1;
  }
  warn(obj, spc_msg_fmt(msg, {v}));
  // A new record is zero-filled, so refusing -5 on it leaves 1, while a size of 20 would stay 20.
  if (*field < 1) *field = 1;
  return 0;
}
}  // namespace

int samp_set_lotsize(SPC_REC* obj, int32_t v) {
  return set_size(obj, obj && obj->samp ? &obj->samp->lot_size : nullptr, v, 7262);
}
int samp_set_sampsize(SPC_REC* obj, int32_t v) {
  return set_size(obj, obj && obj->samp ? &obj->samp->samp_size : nullptr, v, 7263);
}

void samp_dump(const SAMP_REC* s) {
  if (!s || spc_trace_level < SPC_SEV_TEST) return;
  spc_trace(spc_text_fmt("Sample Size = %d: Total Fails = %d [Criteria=%d]", {s->qty, s->fails, s->criteria}),
            SPC_SEV_TEST);
}
