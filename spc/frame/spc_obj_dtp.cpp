// spc_obj_dtp.cpp: binding an object's trigger tags to handlers in the task's trigger context,
// and the handler of a guarded tag.
#include <cstring>

#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"

// Binds tags to handlers in the task's trigger context and, for a guarded tag, writes the kept
// value back when the handler runs. The other inserts pack their arguments into words, object
// first, and go through Dtp_Insert, which also stores the object as the callback's user value.
// Dtp_Remove passes that same object with the tag and function to name the binding. Inserting or
// removing on an unbound tag gives -1.
int Dtp_Insert(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
               int32_t priority, int clear) {
  if (!obj || !tag || !rtdb_bound(*tag)) return -1;
  TASK_REC* t = obj->task;
  if (clear == 1 && t) kv_clear_chng(t->task, tag, 1);
  KVDTP_CB* cb = nullptr;
  if (!t || kvdtp_insert(t->dtp, tag, func, nwords, words, priority, &cb) != KVDTP_OK || !cb) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7191, {"Dtp_Insert"}), SPC_SEV_ERROR);
    return -1;
  }
  kvdtp_set_user_value(cb, reinterpret_cast<KVDTP_WORD>(obj));
  return 0;
}

int Dtp_Remove(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func) {
  if (!obj || !tag || !func || !rtdb_bound(*tag) || !obj->task) return -1;
  return kvdtp_remove_callbacks(obj->task->dtp, tag, func, reinterpret_cast<KVDTP_WORD>(obj));
}

// The word order (object, kind, value, name) is what trig_reject_change reads back by index. Only
// the pointer to the value is stored, so the variable must outlive the binding, and what it holds
// when the handler runs is what gets written.
int Dtp_InsertReject(SPC_REC* obj, const uint32_t* tag, void* value, int32_t priority, int name, int kind) {
  if (!obj || !value) return -1;
  const KVDTP_WORD w[4] = {reinterpret_cast<KVDTP_WORD>(obj), KVDTP_WORD(kind), reinterpret_cast<KVDTP_WORD>(value),
                           KVDTP_WORD(name)};
  return Dtp_Insert(obj, tag, trig_reject_change, 4, w, priority, 1);
}

int Dtp_RemoveReject(SPC_REC* obj, const uint32_t* tag) { return Dtp_Remove(obj, tag, trig_reject_change); }

// Leaves the choice of clearing the change flag to the caller; the other wrappers pass 1.
int Dtp_Insert1(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func, int32_t priority, int clear) {
  if (!obj || !func) return -1;
  const KVDTP_WORD w[1] = {reinterpret_cast<KVDTP_WORD>(obj)};
  return Dtp_Insert(obj, tag, func, 1, w, priority, clear);
}

int Dtp_Insert2(SPC_REC* obj, void* companion, const uint32_t* tag, KVDTP_FUNC func, int32_t priority) {
  if (!obj || !companion || !tag || !func) return -1;
  const KVDTP_WORD w[2] = {reinterpret_cast<KVDTP_WORD>(obj), reinterpret_cast<KVDTP_WORD>(companion)};
  return Dtp_Insert(obj, tag, func, 2, w, priority, 1);
}

int Dtp_Insert3(SPC_REC* obj, CALC_TAGS* ctags, RULE_TAGS* rtags, const uint32_t* tag, KVDTP_FUNC func,
                int32_t priority) {
  if (!obj || !ctags || !rtags || !tag || !func) return -1;
  const KVDTP_WORD w[3] = {reinterpret_cast<KVDTP_WORD>(obj), reinterpret_cast<KVDTP_WORD>(ctags),
                           reinterpret_cast<KVDTP_WORD>(rtags)};
  return Dtp_Insert(obj, tag, func, 3, w, priority, 1);
}

void trig_reject_change(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = nwords >= 4 && words ? reinterpret_cast<SPC_REC*>(words[0]) : nullptr;
  if (!obj || !elem) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5007, {"trig_reject_change"}), SPC_SEV_CODE);
    return;
  }
  spc_change_refused(obj);  // for its report only
  TASK_REC* t = obj->task;
  int kind = int(words[1]);
  const void* v = reinterpret_cast<const void*>(words[2]);
  int name = int(words[3]);
  // Tested after the refusal is reported, so an object without a task still gets that call but no
  // write.
  if (!t || !v) return;
  switch (kind) {
    case KV_DIGITAL:
    // The kind decides how the pointer is read, so it must match the variable: with KV_LONG and an
    // int32_t holding 500, a tag changed to 700 is written back as 500.
    case KV_ANALOG: rtdb_write_dbl(t, &elem->tag, *static_cast<const int16_t*>(v), RTDB_LOCKED, name); break;
    case KV_FLOAT: rtdb_write_dbl(t, &elem->tag, *static_cast<const double*>(v), RTDB_LOCKED, name); break;
    case KV_MESSAGE: rtdb_write_text(t, &elem->tag, static_cast<const char*>(v), RTDB_LOCKED, name); break;
    case KV_LONG: rtdb_write_dbl(t, &elem->tag, *static_cast<const int32_t*>(v), RTDB_LOCKED, name); break;
    default: break;
  }
}
