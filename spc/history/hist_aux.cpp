// The aux tables DIMN_AUX and CHAR_AUX: five fixed fields and one field per valid aux
// definition of the task's configuration. The table is created from the definitions when it is
// missing and an existing one is checked against them; rows are inserted, selected and updated
// through the row buffer of the aux binding.
#include <cctype>
#include <cstring>
#include <string>

#include "hist_internal.h"

using namespace hist;

namespace {

// The order of this list is the column order that F_TRAN to F_SEQ, the index and the row buffer
// rely on; aux_open_tran rearranges an existing table's definition to match it.
const char* const kFixed[5] = {"AUX_TRAN", "SPC_ID", "SUB_ID", "DORC_ID", "DORC_SEQ"};
const int16_t kFixedType[5] = {DBS_FT_INT, DBS_FT_SMALLINT, DBS_FT_SMALLINT, DBS_FT_SMALLINT, DBS_FT_SMALLINT};
const int16_t kIndex[5] = {0, 1, 2, 3, 4};
enum { F_TRAN, F_SPC, F_SUB, F_DORC, F_SEQ };

// The definition's column name (its aux name when none is configured) upper-cased in place;
// false (status -7, reported) when it is no plain identifier, so that it never reaches an SQL text.
bool take_name(AUX_DEF* d)
{
  // The fallback below copies the aux name into a buffer sized for the column name, so the two
  // fields must have equal sizes.
  static_assert(sizeof d->name == sizeof d->col_name);
  char name[sizeof d->col_name];
  std::memcpy(name, d->col_name, sizeof name);
  name[sizeof name - 1] = '\0';
  dbs_trim(name);
  if (!name[0]) {
    std::memcpy(name, d->name, sizeof name);
    name[sizeof name - 1] = '\0';
    dbs_trim(name);
  }
  for (char* p = name; *p; p++)
    *p = char(std::toupper(static_cast<unsigned char>(*p)));
  if (std::strlen(name) > size_t(AUX_NAME_MAX) || !dbs_is_identifier(name)) {
    d->status = AUX_BADNAME;
    d->column = -1;
    spc_report(nullptr, nullptr, spc_msg_fmt(7107, {d->name, int(d->status)}), SPC_SEV_WARN);
    return false;
  }
  // The normalised name is written back, so later comparisons can use strcmp and a second pass
  // over the same definition gives the same name.
  std::memcpy(d->col_name, name, sizeof d->col_name);
  return true;
}

// The comparison is case-sensitive, so it relies on take_name having upper-cased the name first.
bool is_fixed(const char* name)
{
  for (const char* f : kFixed)
    if (std::strcmp(f, name) == 0)
      return true;
  return false;
}

int set_index(DBS_TBLDEF* def) { return dbs_set_index(def, 0, "_ID_NDX", 5, kIndex, 0); }

}  // namespace

// Builds a table definition from the aux definitions and records in each one its status and
// column. Rejected definitions are left out with column -1 instead of failing the whole table; the
// result is null only for bad arguments, when no definition is valid, or when the library fails.
// The caller owns the returned definition.
DBS_TBLDEF* aux_def_tables(const char* name, AUX_DEF* defs)
{
  if (!name || !defs) {
    msg_null("TBLNAME || AUX_DEF");
    return nullptr;
  }
  int valid = 0;
  for (AUX_DEF* d = defs; d; d = d->next) {
    d->status = AUX_OK;
    d->column = -1;
    if (!take_name(d))
      continue;
    if (is_fixed(d->col_name))
      d->status = AUX_FIXED;
    // The first definition with a name keeps it and later ones become duplicates, even if the
    // first was rejected for its type. Those with a bad name are skipped, since their column name
    // was not normalised.
    for (AUX_DEF* e = defs; e != d; e = e->next)
      if (e->status != AUX_BADNAME && std::strcmp(e->col_name, d->col_name) == 0)
        d->status = AUX_DUP;
    if (d->status == AUX_OK && (d->type < 1 || d->type > 5))
      d->status = AUX_BADTYPE;
    // A text of no length would be a CHAR(0) column, which neither backend accepts: the whole
    // table would fail.
    if (d->status == AUX_OK && d->type == DBS_FT_CHAR && d->length <= 0)
      d->status = AUX_BADTYPE;
    if (d->status == AUX_OK)
      valid++;
  }
  if (valid == 0) {
    spc_msg_fmt(5444, {name});
    return nullptr;
  }
  // Room for exactly the definitions counted above; the second pass must therefore select by the
  // same AUX_OK test.
  DBS_TBLDEF* def = dbs_new_tbldef(5 + valid, 0);
  if (!def) {
    msg_errtext();
    return nullptr;
  }
  for (int i = 0; i < 5; i++)
    if (dbs_set_field(def, i, kFixed[i], kFixedType[i], 0) != 0) {
      dbs_free_tbldef(def);
      msg_errtext();
      return nullptr;
    }
  // Columns are handed out without gaps after the fixed ones. If the second of three definitions
  // is a duplicate, they get columns 5, -1 and 6.
  int next = 5;
  for (AUX_DEF* d = defs; d; d = d->next) {
    if (d->status != AUX_OK)
      continue;
    if (dbs_set_field(def, next, d->col_name, d->type, d->length) != 0) {
      dbs_free_tbldef(def);
      msg_errtext();
      return nullptr;
    }
    d->column = int16_t(next++);
  }
  if (set_index(def) != 0) {
    dbs_free_tbldef(def);
    msg_errtext();
    return nullptr;
  }
  return def;
}

// Matches an existing table's definition with the aux definitions. A missing fixed field fails the
// call, while a missing or differing aux field is only noted in that definition's status. The
// definition is reordered in place but stays the caller's to free.
int aux_open_tran(DBS_TBLDEF* def, AUX_DEF* defs, int server_kind)
{
  if (!def || !defs) {
    msg_null("DBS");
    return -1;
  }
  for (int i = 0; i < 5; i++) {
    int at = dbs_field_index(def, kFixed[i]);
    if (at < 0) {
      spc_msg_fmt(5443, {kFixed[i]});
      return -1;
    }
    // Brings each fixed field to its expected position. If SPC_ID is first and AUX_TRAN second,
    // the first round swaps them and the second finds SPC_ID already at 1. Fields placed earlier
    // are not moved again, as their names differ.
    if (at != i)
      std::swap(def->fields[i], def->fields[at]);
  }
  for (AUX_DEF* d = defs; d; d = d->next) {
    d->column = -1;
    d->status = AUX_OK;
    if (!take_name(d))
      continue;
    int at = dbs_field_index(def, d->col_name);
    if (at < 0) {
      d->status = AUX_MISSING;
      continue;
    }
    // This test works only after the reordering, when the fixed fields occupy positions 0 to 4.
    if (at < 5) {
      d->status = AUX_FIXED;
      continue;
    }
    // Set before the type check, so a definition with status AUX_TYPE or AUX_LENGTH still knows
    // its column; look at the status, not just the column, to tell whether it fits.
    d->column = int16_t(at);
    const DBS_FIELD& fld = def->fields[at];
    std::string mine, theirs;
    if (const DBS_TYPEREC* t = dbs_field_type(d->type, server_kind))
      mine = t->sql;
    if (const DBS_TYPEREC* t = dbs_field_type(fld.type, server_kind))
      theirs = t->sql;
    // Types are compared by their SQL text on this server, so two type codes that the server
    // stores alike count as equal. A type without any text is a mismatch, even when both sides
    // lack one.
    if (mine.empty() || mine != theirs)
      d->status = AUX_TYPE;
    else if (d->type == DBS_FT_CHAR && d->length != fld.length)
      d->status = AUX_LENGTH;
  }
  // The index names fields by position, so it has to be set after the swaps.
  if (set_index(def) != 0) {
    msg_errtext();
    return -1;
  }
  return 0;
}

// Returns a binding whose definition is either read from the database or, if the table does not
// exist, built from the aux definitions and used to create it. Release the result with
// aux_free_table, because btbl_free alone leaves the definition allocated.
BTBL* aux_open_table(DBS_SESSION* s, const char* name, AUX_DEF* defs, int16_t rows)
{
  if (!s || !name || !defs) {
    msg_null("DBS || AUX_DEF || TBLNAME");
    return nullptr;
  }
  DBS_TBLDEF* def = nullptr;
  int r = dbs_get_tbldef(s, name, &def);
  bool missing = r == DBS_NOTABLE;
  if (missing) {
    dbs_free_tbldef(def);
    def = aux_def_tables(name, defs);
    if (!def)
      return nullptr;
  } else if (r != 0) {
    msg_db(9006, name);
    dbs_free_tbldef(def);
    return nullptr;
  } else if (aux_open_tran(def, defs, dbs_server_kind(s)) != 0) {
    dbs_free_tbldef(def);
    return nullptr;
  }
  // The binding only borrows the definition, so if it cannot be made the definition is still ours
  // to free.
  BTBL* b = btbl_new(name, def, rows);
  if (!b) {
    dbs_free_tbldef(def);
    return nullptr;
  }
  // An existing table was already matched by aux_open_tran; btbl_open is needed only to create a
  // missing one.
  if (missing && btbl_open(s, b) != 0) {
    aux_free_table(b);
    return nullptr;
  }
  return b;
}

void aux_free_table(BTBL* b)
{
  if (!b)
    return;
  dbs_free_tbldef(b->def);
  btbl_free(b);
}

// Without a converter the row must already stand in row 0 of the binding's row buffer.
int autr_insert(DBS_SESSION* s, BTBL* b) { return btbl_write(s, b, 1, nullptr, nullptr); }

// Selects rows by whichever of the four keys are positive, and by a transaction range that applies
// in every case, so low and high must be set. Returns the number of rows, 0 when none match, or
// -1.
int autr_fetch(DBS_SESSION* s, BTBL* b, QDEF* q, DA2REC fn, void* rec)
{
  if (!s || !b || !q) {
    msg_null("DBS || AUTR || QDEF");
    return -1;
  }
  int keys[6];
  int nk = 0, variant = 0;
  const int16_t vals[4] = {q->spc_id, q->sub_id, q->dorc_id, q->seq};
  const int fids[4] = {F_SPC, F_SUB, F_DORC, F_SEQ};
  for (int i = 0; i < 4; i++)
    if (vals[i] > 0) {
      keys[nk++] = fids[i];
      variant |= 1 << i;
      dbs_put_double(b->hsdata, fids[i], 0, vals[i]);
    }
  // Bits 1 to 8 mark the keys and 16 the descending order. Keys spc and dorc alone give 1 + 4 = 5,
  // and 21 when descending, so each text has its own cached statement.
  if (q->flags & QDEF_DESC)
    variant |= 16;
  DBS_CURSOR* c = find(s, &OP_AUX_SELECT, variant, b);
  if (!c) {
    char* cols = dbs_work()->text;
    if (dbs_col_names(b->hsdata, b->hsdata->ncols, nullptr, cols, DBS_TEXT_SIZE) != 0) {
      msg_mem("AUTR HSDA");
      return -1;
    }
    std::string sql = std::string("SELECT ") + cols + " FROM " + b->name + " WHERE (";
    // Each key closes its own bracket and opens the next, so the text also fits with no key at
    // all. For spc and dorc it reads (SPC_ID = ?) AND (DORC_ID = ?) AND (AUX_TRAN >= ?) AND
    // (AUX_TRAN <= ?).
    for (int i = 0; i < nk; i++)
      sql += std::string(b->def->fields[keys[i]].name) + " = ?) AND (";
    const char* tran = b->def->fields[F_TRAN].name;
    sql += std::string(tran) + " >= ?) AND (" + tran + " <= ?) ORDER BY ";
    for (int i = 0; i < 5; i++)
      sql += std::string(i ? "," : "") + b->def->fields[i].name;
    if (q->flags & QDEF_DESC)
      sql += " DESC";
    int pcols[6];
    for (int i = 0; i < nk; i++)
      pcols[i] = keys[i];
    // The transaction column appears twice, once for each end of the range, after the keys; the
    // binding below fills positions nk and nk + 1 accordingly.
    pcols[nk] = F_TRAN;
    pcols[nk + 1] = F_TRAN;
    HS_DA* p = params(b->hsdata, nk + 2, pcols);
    if (!p) {
      msg_mem("AUTR HSDA");
      return -1;
    }
    c = dbc_new_cursor(sql.c_str(), b->hsdata, p, DBC_OWN_BIND | DBC_OWN_BINDDATA, DBS_READER);
    if (!c) {
      dbs_free_cols(p, 1);
      msg_mem("AUTR HSDA");
      return -1;
    }
    if (add(s, c, &OP_AUX_SELECT, variant, b) != 0)
      return -1;
  }
  if (ready(c) != 0) {
    msg_db(9004, b->name);
    return -1;
  }
  for (int i = 0; i < nk; i++)
    dbs_copy_value(c->bind, i, 0, b->hsdata, keys[i], 0);
  dbs_put_double(c->bind, nk, 0, q->low);
  dbs_put_double(c->bind, nk + 1, 0, q->high);
  // Starts as a failure, so that an execution error takes the same path as a failed fetch:
  // message, then after_use.
  int rows = -1;
  if (dbc_execute_cursor(c, 0) == 0)
    rows = loop_direct(c, fn, rec, nullptr, nullptr, q->max_rows);
  if (rows >= 0 && (q->flags & QDEF_COMMIT) && dbc_commit_cursor(c, 0) != 0)
    rows = -1;
  if (rows < 0)
    msg_db(9005, b->name);
  after_use(c, q->flags);
  return rows < 0 ? -1 : rows;
}

// Looks for one transaction by making it both ends of the range. Returns the transaction number
// when a row was found, 0 when there is none and -1 on error; a key of 0 or less is not tested.
int32_t autr_fetch_one(DBS_SESSION* s, BTBL* b, int16_t spc_id, int16_t sub_id, int16_t dorc_id, int32_t tran,
                       int16_t seq, DA2REC fn, void* rec)
{
  if (!s || !b || !fn) {
    msg_null("DBS || BTBL || AUTR_FH");
    return -1;
  }
  QDEF q;
  qdef_set_ids_range(&q, spc_id, sub_id, dorc_id, seq, tran, tran);
  qdef_set_flags(&q, QDEF_COMMIT | QDEF_KEEP);
  q.max_rows = 1;
  int r = autr_fetch(s, b, &q, fn, rec);
  return r == 1 ? tran : r;
}

// Writes the aux columns of row 0 of the row buffer to the row with the same five fixed fields,
// and inserts that row if there is none to update. The caller fills the buffer first, keys
// included.
int autr_update(DBS_SESSION* s, BTBL* b, int32_t flags)
{
  if (!s || !b) {
    msg_null("DBS || AUTR");
    return -1;
  }
  int n = b->def->nfields;
  // With only the fixed fields the SET list would be empty and the statement invalid.
  if (n <= 5) {
    msg_db(9001, b->name);
    return -1;
  }
  DBS_CURSOR* c = find(s, &OP_AUX_UPDATE, 0, b);
  if (!c) {
    std::string sql = std::string("UPDATE ") + b->name + " SET ";
    for (int i = 5; i < n; i++)
      sql += std::string(i > 5 ? ", " : "") + b->def->fields[i].name + " = ?";
    const DBS_FIELD* f = b->def->fields;
    sql += std::string(" WHERE (") + f[F_SPC].name + " = ?) AND (" + f[F_SUB].name + " = ?) AND (" +
           f[F_TRAN].name + " = ?) AND (" + f[F_DORC].name + " = ?) AND (" + f[F_SEQ].name + " = ?)";
    c = dbs_open_cursor(s, sql.c_str(), DBS_WRITER, 1);
    if (!c) {
      msg_errtext();
      return -1;
    }
    dbs_remove_cursor(c);
    if (add(s, c, &OP_AUX_UPDATE, 0, b) != 0)
      return -1;
  }
  // Positions follow the statement text, not the table: first the aux columns, then the keys with
  // the transaction in third place. With seven fields the new values take positions 0 and 1 and
  // the keys 2 to 6.
  int k = 0;
  for (int i = 5; i < n; i++)
    dbs_copy_value(c->bind, k++, 0, b->hsdata, i, 0);
  for (int i : {int(F_SPC), int(F_SUB), int(F_TRAN), int(F_DORC), int(F_SEQ)})
    dbs_copy_value(c->bind, k++, 0, b->hsdata, i, 0);
  int r = dbc_run_once(c, DBC_RUN_KEEP | ((flags & QDEF_COMMIT) ? DBC_RUN_COMMIT : 0));
  if (r != 0) {
    // Code -8 means that no row matched. The row buffer still holds the complete row, so it can be
    // inserted as it stands.
    if (dbs_get_errcode() == -8) {
      r = autr_insert(s, b);
    } else {
      msg_db(9001, b->name);
      r = -1;
    }
  }
  if (!((flags & QDEF_KEEP) && spc_keep_cursors))
    dbc_close_cursor(c, 1);
  return r;
}
