// The note tables MEAS_NOTE and INSP_NOTE: at most one cause assignment and note per calculation
// instance and subgroup (its last transaction id), inserted, replaced, read and deleted.
#include <cstdio>
#include <cstring>

#include "hist_internal.h"

using namespace hist;

namespace {
// Converts note records to and from row buffers and builds the note operations on the general
// thread queries. antr_fetch and antr_delete only set the thread and range fields and pass the
// query on. antr_insert first counts the rows stored under the record's instance and transaction,
// then writes a new row or hands over to antr_update. The F_ values are column positions and must
// follow the order of the note tables' columns.
enum { F_INST, F_TRAN, F_CODE, F_CLASS, F_ASSIGN, F_NOTE };
// Index of the last byte of the note, and so the longest text it can hold with its terminator.
constexpr size_t NOTE_MAX = sizeof(ANTR_REC::note) - 1;

// The note as a text, or null when it is empty (an empty note is stored as NULL).
void put_note(HS_DA* da, int col, int row, const char* note)
{
  if (note[0])
    dbs_put_text(da, col, row, note);
  else
    dbs_put_raw(da, col, row, nullptr, 0);
}

// Thread and range of the note queries: the instance's rows over a range of transaction ids.
void note_thread(QDEF* q)
{
  // Callers fill in only the instance and the id range; whatever the query held in these three
  // fields is overwritten.
  q->thread_fid = F_INST;
  q->range_fid = F_TRAN;
  q->thread_val = q->inst_id;
}
}  // namespace

int antr_rec2da(HS_DA* da, int row, void* rec)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return -1;
  }
  ANTR_REC* r = static_cast<ANTR_REC*>(rec);
  // Writes into the caller's record: put_note needs a terminated text, so a note that fills the
  // buffer loses its last byte.
  r->note[NOTE_MAX] = '\0';
  dbs_put_double(da, F_INST, row, r->inst);
  dbs_put_double(da, F_TRAN, row, r->tran);
  dbs_put_double(da, F_CODE, row, r->code_id);
  dbs_put_double(da, F_CLASS, row, r->class_id);
  dbs_put_double(da, F_ASSIGN, row, r->assignable);
  put_note(da, F_NOTE, row, r->note);
  return 0;
}

int antr_da2rec(void* rec, HS_DA* da, int row)
{
  if (!da || !rec) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"HS_DA || REC"}), SPC_SEV_CODE);
    return 1;
  }
  ANTR_REC* r = static_cast<ANTR_REC*>(rec);
  r->inst = int32_t(dbs_get_double(da, F_INST, row));
  r->tran = int32_t(dbs_get_double(da, F_TRAN, row));
  r->code_id = int16_t(dbs_get_double(da, F_CODE, row));
  r->class_id = int16_t(dbs_get_double(da, F_CLASS, row));
  r->assignable = int16_t(dbs_get_double(da, F_ASSIGN, row));
  std::memset(r->note, 0, sizeof r->note);
  dbs_get_text(da, F_NOTE, row, r->note, int(NOTE_MAX + 1));
  r->note[NOTE_MAX] = '\0';
  return 0;
}

// Returns the number of rows or -1. fh may be null when only the count matters; thrd_fetch refuses
// a null record, which is why a local one is always supplied.
int antr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, ANTR_FH fh, void* udata)
{
  if (!s || !b || !q) {
    msg_null("DBS || ANTR || QDEF || ANTR_FH");
    return -1;
  }
  note_thread(q);
  ANTR_REC local;
  std::memset(&local, 0, sizeof local);
  return thrd_fetch(s, b, q, antr_da2rec, &local, fh, udata);
}

int antr_delete(DBS_SESSION* s, BTBL* b, QDEF* q)
{
  if (!s || !b || !q) {
    msg_null("DBS || ANTR || QDEF || ANTR_FH");
    return -1;
  }
  note_thread(q);
  return thrd_delete(s, b, q);
}

int antr_insert(DBS_SESSION* s, BTBL* b, ANTR_REC* rec)
{
  if (!s || !b || !rec) {
    msg_null("DBS || ANTR || ANTR_REC");
    return -1;
  }
  rec->note[NOTE_MAX] = '\0';
  QDEF q;
  // Low and high are the same id, so the range covers one transaction: for tran 340 it is 340 to
  // 340.
  qdef_set_inst_range(&q, rec->inst, rec->tran, rec->tran);
  qdef_set_flags(&q, QDEF_COMMIT | QDEF_KEEP);
  int n = antr_fetch(s, b, &q, nullptr, nullptr);
  if (n < 0)
    return -1;
  if (n == 0)
    return btbl_write(s, b, 1, rec, antr_rec2da);
  // With flags 0 the update neither commits nor keeps its statement open, so the commit is left to
  // the caller.
  return antr_update(s, b, rec, 0);
}

int antr_update(DBS_SESSION* s, BTBL* b, ANTR_REC* rec, int32_t flags)
{
  if (!s || !b || !rec) {
    msg_null("DBS || ANTR");
    return -1;
  }
  rec->note[NOTE_MAX] = '\0';
  DBS_CURSOR* c = find(s, &OP_NOTE_UPDATE, 0, b);
  if (!c) {
    char sql[256];
    std::snprintf(sql, sizeof sql, "UPDATE %s SET %s = ?, %s = ?, %s = ?, %s = ? WHERE (%s = ?) AND (%s = ?)", b->name,
                  "CODE_ID", "CLASS_ID", "ASSIGNABLE", "CALC_NOTE", "CALC_INST", "CALC_TRAN");
    c = dbs_open_cursor(s, sql, DBS_WRITER, 1);
    if (!c) {
      msg_db(9002, b->name);
      return -1;
    }
    // Re-keyed under its identity: the library added it without one.
    dbs_remove_cursor(c);
    if (add(s, c, &OP_NOTE_UPDATE, 0, b) != 0)
      return -1;
  }
  if (ready(c) != 0) {
    msg_errtext();
    return -1;
  }
  // Numbers follow the question marks: 0 to 3 are the new values, 4 and 5 the key.
  dbs_put_double(c->bind, 0, 0, rec->code_id);
  dbs_put_double(c->bind, 1, 0, rec->class_id);
  dbs_put_double(c->bind, 2, 0, rec->assignable);
  put_note(c->bind, 3, 0, rec->note);
  dbs_put_double(c->bind, 4, 0, rec->inst);
  dbs_put_double(c->bind, 5, 0, rec->tran);
  if (dbc_execute_cursor(c, 0) != 0) {
    msg_db(9001, b->name);
    return -1;
  }
  if (flags & ANTR_COMMIT)
    dbc_commit_cursor(c, 0);
  // The statement stays open only if the caller asks for it and the task-wide setting allows it.
  if (!((flags & ANTR_KEEP) && spc_keep_cursors))
    dbc_close_cursor(c, 1);
  return 0;
}
