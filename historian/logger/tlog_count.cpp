// Tablelog's batch and sequence counters: the counters of a logged row, the actions new batch,
// sequence step, batch-name change and delete, the deletion of logged rows and of counters, and
// the start-up pass that sets the current-batch and current-sequence tags from the key table.
//
// Counters are rows of the historian's key table (table reference = the logging table's name):
// the batch counter (key: the batch name, or the table name when there is none) holds the current
// batch number; the row counter of a batch (key: the batch key, or the table name) holds the
// number of its last row. Batch numbers run from 1 to the batch limit.
#include <cstdio>
#include <cstring>
#include <string>

#include "hsc_wbuf.h"
#include "tablelog.h"

namespace {

constexpr size_t KEY_MAX = TLOG_BATCH_KEY - 1;

std::string cut(std::string s, size_t n)
{
  if (s.size() > n)
    s.resize(n);
  return s;
}

// The batch name: the text of the batch-name column's own tag, or empty.
int batch_name(TLOG_TABLE* t, std::string* name)
{
  name->clear();
  if (!t->bname_col || !t->bname_own)
    return 0;
  char buf[TLOG_BATCH_KEY];
  if (tlog_read_text(t->bname_col->tag, buf, sizeof buf) != 0)
    return -1;
  *name = buf;
  return 0;
}

// The key of the batch counter: the batch name, or the table name when it is empty.
std::string batch_counter_key(const TLOG_TABLE* t, const std::string& name) { return name.empty() ? t->table : name; }

// The per-batch key of batch n.
std::string per_batch_key(const std::string& name, unsigned long n)
{
  std::string k = name.empty() ? "" : name + "_";
  return cut(k + std::to_string(n), KEY_MAX);
}

// The batch key from the batch name and the current-batch tag's text, read under one lock.
int batch_key(TLOG_TABLE* t, std::string* name, std::string* key, std::string* cur_text)
{
  kv_lock(tl.task);
  int r = batch_name(t, name);
  char cb[16] = "";
  if (r == 0 && tlog_has(t->cur_batch))
    r = tlog_read_text(t->cur_batch, cb, 15);
  kv_unlock(tl.task);
  if (r != 0)
    return -1;
  if (cur_text)
    *cur_text = cb;
  if (tlog_has(t->cur_batch))
    *key = cut((name->empty() ? "" : *name + "_") + cb, KEY_MAX);
  else
    *key = cut(*name, KEY_MAX);
  return 0;
}

bool ok_status(int st) { return st == HS_SUCCN || st == HS_SUCCY; }

// The outcome of a counter request that answered *value: 0 with the value, HSENDOFFETCH (8) when
// the counter is missing (value 0), -1 on an error (reported with `error`).
int counter_outcome(const TLOG_TABLE* t, uint32_t* value, const char* error)
{
  int st = hs_get_status();
  if (ok_status(st))
    return 0;
  *value = 0;
  if (st == HSENDOFFETCH || st == HSNOTABLE)
    return HSENDOFFETCH;
  tlog_op_error(error, t->job);
  return -1;
}

// Reads a counter: as counter_outcome.
int read_counter(HS_SESSION* s, TLOG_TABLE* t, const std::string& key, uint32_t* value)
{
  *value = hs_read_id(s, t->table, key.c_str());
  return counter_outcome(t, value, "E_READ_SEQUENCE");
}

// Reserves the next value of a counter: as counter_outcome.
int next_counter(HS_SESSION* s, TLOG_TABLE* t, const std::string& key, uint32_t* value)
{
  *value = hs_next_id(s, t->table, key.c_str());
  return counter_outcome(t, value, "E_CHANGE_SEQUENCE");
}

// Creates a counter unless it exists.
int create_counter(HS_SESSION* s, TLOG_TABLE* t, const std::string& key, uint32_t value)
{
  int st = hs_set_id(s, t->table, key.c_str(), value, 1);
  if (ok_status(st))
    return 0;
  tlog_op_error("E_CREATE_SEQUENCE", t->job);
  return -1;
}

// Reserves the next value of a counter; a missing counter is made with the value 1. 0 or -1.
int step_counter(HS_SESSION* s, TLOG_TABLE* t, const std::string& key, uint32_t* value)
{
  int r = next_counter(s, t, key, value);
  if (r < 0)
    return -1;
  if (r == HSENDOFFETCH) {
    if (create_counter(s, t, key, 1) != 0)
      return -1;
    *value = 1;
  }
  return 0;
}

// Reads a counter; a missing counter is made with the value `initial`. 0 or -1.
int read_or_make_counter(HS_SESSION* s, TLOG_TABLE* t, const std::string& key, uint32_t initial, uint32_t* value)
{
  int r = read_counter(s, t, key, value);
  if (r < 0)
    return -1;
  if (r == HSENDOFFETCH) {
    if (create_counter(s, t, key, initial) != 0)
      return -1;
    *value = initial;
  }
  return 0;
}

void write_tag(uint32_t tag, long v)
{
  if (tlog_has(tag))
    tlog_write_int(tag, v, 0);
}

void free_area(HS_DA* da)
{
  if (da) {
    hs_da_free_data(da);
    hs_da_free(da);
  }
}

// Deletes logged rows: with keys given, "DELETE FROM table WHERE batchcol = ?" once per key; with
// none, every row. A missing table deletes nothing.
int delete_rows(HS_SESSION* s, TLOG_TABLE* t, const std::vector<std::string>* keys)
{
  char sql[128];
  if (keys) {
    if (!t->bname_col)
      return 0;
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE %s = ?", t->table, t->bname_col->name);
  } else {
    std::snprintf(sql, sizeof sql, "DELETE FROM %s", t->table);
  }
  HS_DA* par = nullptr;
  int r = hs_describe_sql(s, sql, &par, nullptr);
  if (!ok_status(r)) {
    free_area(par);
    if (r == HSNOTABLE)
      return 0;
    tlog_op_error("E_DESCDEL_DATATBL", t->job);
    return -1;
  }
  if (keys) {
    // The one parameter: a text of the batch key's length.
    free_area(par);
    par = hs_da_new(1);
    if (!par || dbs_define_col(par, 0, HS_T_TEXT, HS_CODE_TEXT, TLOG_BATCH_KEY - 1, nullptr) != 0 ||
        hs_da_alloc_rows(par, 1) != 0)
      tlog_fatal("F_NO_MEMORY");
  } else {
    free_area(par);
    par = nullptr;
  }
  HS_STMT* st = hs_prepare(s, sql, par, nullptr);
  if (!st) {
    int pst = hs_get_status();
    free_area(par);
    if (pst == HSNOTABLE)
      return 0;
    tlog_op_error("E_PREPDEL_DATATBL", t->table);
    return -1;
  }
  int result = 0;
  size_t n = keys ? keys->size() : 1;
  for (size_t i = 0; i < n; i++) {
    if (keys) {
      dbs_put_text(par, 0, 0, (*keys)[i].c_str());
      if (par->col[0].ind)
        par->col[0].ind[0] = 0;
    }
    if (hs_execute(st, HS_NOWAIT) != 0) {
      tlog_op_error("E_EXECDEL_DATATBL", t->table);
      result = -1;
      break;
    }
  }
  if (hs_close_stmt(st, HS_NOWAIT) != 0 && hs_stmt_known(st))
    st->par = nullptr;  // kept by the library: it must not point at the freed area
  free_area(par);
  return result;
}

int delete_batches(HS_SESSION* s, TLOG_TABLE* t, const std::string& name, unsigned long from, unsigned long to)
{
  std::vector<std::string> keys;
  for (unsigned long n = from; n <= to; n++)
    keys.push_back(per_batch_key(name, n));
  if (keys.empty())
    return 0;
  return delete_rows(s, t, &keys);
}

int delete_row_counters(int slot, TLOG_TABLE* t, const std::string& name, unsigned long n)
{
  for (unsigned long b = 1; b <= n; b++)
    if (tlog_delete_counter(slot, t, per_batch_key(name, b).c_str()) != 0)
      return -1;
  return 0;
}

}  // namespace

int tlog_row_counters(TLOG_TABLE* t, HS_SESSION* s, uint32_t* seq, char* out_key)
{
  *seq = 0;
  out_key[0] = 0;
  if (!t->seq_col && !t->bname_col)
    return 0;
  std::string key;
  if (t->bname_col) {
    std::string name, cb;
    if (batch_key(t, &name, &key, &cb) != 0)
      return -1;
    if (tlog_has(t->cur_batch) && cb.rfind("0", 0) == 0) {
      // No batch yet: the first one begins.
      if (create_counter(s, t, batch_counter_key(t, name), 1) != 0)
        return -1;
      if (tlog_write_int(t->cur_batch, 1, 0) != 0)
        return -1;
      key = per_batch_key(name, 1);
    }
  }
  std::snprintf(out_key, TLOG_BATCH_KEY, "%s", key.c_str());
  if (!t->seq_col)
    return 0;
  if (t->seq_own) {
    long v = 0;
    if (tlog_read_int(t->seq_col->tag, &v) != 0)
      return -1;
    if (v != 0) {
      *seq = uint32_t(v);
      tlog_write_int(t->seq_col->tag, 0, 0);
      return 0;
    }
  }
  if (key.empty())
    key = t->table;
  if (step_counter(s, t, key, seq) != 0)
    return -1;
  write_tag(t->cur_seq, long(*seq));
  return 0;
}

int tlog_new_batch(TLOG_TABLE* t, long a)
{
  // A batch trigger that returns to 0 starts nothing.
  if (a == 0)
    return 0;
  std::string name;
  if (batch_name(t, &name) != 0)
    return -1;
  std::string ckey = batch_counter_key(t, name);
  HS_SESSION* s = nullptr;
  int slot = -1;
  if (tlog_table_session(t, &s, &slot) != 0)
    return -1;
  uint32_t limit = t->batch_limit;
  uint32_t cur = 0;
  long next = 0;
  bool created = false, wrapped = false;
  if (limit != 0 || a != 1) {
    int r = read_counter(s, t, ckey, &cur);
    if (r < 0)
      return -1;
    if (long(cur) + a < 1) {
      tlog_msg(TLOG_S_ERROR, "E_NO_NEG", t->job);
      return -1;
    }
    next = long(cur) + a;
    if (limit != 0 && next > long(limit)) {
      next = (next - 1) % long(limit) + 1;
      wrapped = true;
    }
    if (r == HSENDOFFETCH) {
      if (create_counter(s, t, ckey, uint32_t(next)) != 0)
        return -1;
      created = true;
    }
    // The current batch is never deleted: only a batch that is about to be reused.
    if (limit != 0 && uint32_t(next) != cur) {
      if (delete_batches(s, t, name, uint32_t(next), uint32_t(next)) != 0)
        return -1;
      if (wrapped && delete_row_counters(slot, t, name, limit) != 0)
        return -1;
    }
  }
  if (!created) {
    if (a == 1 && !wrapped) {
      uint32_t v = 0;
      if (step_counter(s, t, ckey, &v) != 0)
        return -1;
      next = long(v);
    } else if (tlog_update_counter(slot, t, ckey.c_str(), uint32_t(next)) != 0) {
      return -1;
    }
  }
  if (t->seq_col && create_counter(s, t, per_batch_key(name, uint32_t(next)), 0) != 0)
    return -1;
  write_tag(t->cur_batch, next);
  if (t->seq_col) {
    write_tag(t->cur_seq, 0);
    if (t->seq_own)
      write_tag(t->seq_col->tag, 0);
  }
  return 0;
}

int tlog_seq_step(TLOG_TABLE* t, long a)
{
  std::string name, key;
  if (batch_key(t, &name, &key, nullptr) != 0)
    return -1;
  if (key.empty())
    key = t->table;
  HS_SESSION* s = nullptr;
  int slot = -1;
  if (tlog_table_session(t, &s, &slot) != 0)
    return -1;
  long next = 0;
  if (a != 1) {
    uint32_t cur = 0;
    int r = read_counter(s, t, key, &cur);
    if (r < 0)
      return -1;
    next = long(cur) + a;
    if (next <= 0) {
      tlog_msg(TLOG_S_ERROR, "E_NO_NEG", t->job);
      return -1;
    }
    if (r == HSENDOFFETCH) {
      if (create_counter(s, t, key, uint32_t(next)) != 0)
        return -1;
    } else if (tlog_update_counter(slot, t, key.c_str(), uint32_t(next)) != 0) {
      return -1;
    }
  } else {
    uint32_t v = 0;
    // A counter just made is 1, and so is the tag that mirrors it.
    if (step_counter(s, t, key, &v) != 0)
      return -1;
    next = long(v);
  }
  write_tag(t->cur_seq, next);
  return 0;
}

int tlog_batch_name_change(TLOG_TABLE* t)
{
  if (!tlog_has(t->cur_batch) && !t->seq_col)
    return 0;
  std::string name;
  if (batch_name(t, &name) != 0)
    return -1;
  HS_SESSION* s = nullptr;
  if (tlog_table_session(t, &s, nullptr) != 0)
    return -1;
  uint32_t batch = 0;
  std::string key = cut(name, KEY_MAX);
  if (tlog_has(t->cur_batch)) {
    if (read_or_make_counter(s, t, batch_counter_key(t, name), 1, &batch) != 0)
      return -1;
    key = per_batch_key(name, batch);
  }
  uint32_t row = 0;
  if (t->seq_col) {
    if (read_or_make_counter(s, t, key.empty() ? t->table : key, 0, &row) != 0)
      return -1;
  }
  write_tag(t->cur_batch, long(batch));
  if (t->seq_col) {
    write_tag(t->cur_seq, long(row));
    if (t->seq_own)
      write_tag(t->seq_col->tag, 0);
  }
  return 0;
}

int tlog_delete(TLOG_TABLE* t)
{
  HS_SESSION* s = nullptr;
  int slot = -1;
  if (tlog_table_session(t, &s, &slot) != 0)
    return -1;
  if (tlog_has(t->del_name)) {
    char buf[TLOG_BATCH_KEY];
    if (tlog_read_text(t->del_name, buf, sizeof buf) != 0)
      return -1;
    if (!buf[0] || buf[0] == ' ')
      return 0;
    std::string name = buf;
    if (!tlog_has(t->cur_batch)) {
      std::vector<std::string> one{name};
      if (delete_rows(s, t, &one) != 0)
        return -1;
      if (tl.seq_in_use && tlog_delete_counter(slot, t, name.c_str()) != 0)
        return -1;
    } else {
      uint32_t cur = 0;
      if (read_counter(s, t, name, &cur) < 0)
        return -1;
      uint32_t upto = cur > t->batch_limit ? cur : t->batch_limit;
      if (delete_batches(s, t, name, 1, upto) != 0)
        return -1;
      if (tl.seq_in_use && delete_row_counters(slot, t, name, cur) != 0)
        return -1;
      if (tlog_delete_counter(slot, t, name.c_str()) != 0)
        return -1;
    }
    // Every table of the same table and database now on the deleted batch starts again.
    for (TLOG_TABLE* o = tl.tables; o; o = o->next) {
      if (!o->bname_col || std::strcmp(o->table, t->table) != 0 || std::strcmp(o->dbname, t->dbname) != 0)
        continue;
      char cur_name[TLOG_BATCH_KEY];
      if (tlog_read_text(o->bname_col->tag, cur_name, sizeof cur_name) != 0 || name != cur_name)
        continue;
      write_tag(o->cur_batch, 0);
      write_tag(o->cur_seq, 0);
    }
    return 0;
  }
  if (t->seq_col && !t->bname_col) {
    if (delete_rows(s, t, nullptr) != 0)
      return -1;
    if (tl.seq_in_use && tlog_delete_counter(slot, t, t->table) != 0)
      return -1;
    write_tag(t->cur_batch, 0);
    write_tag(t->cur_seq, 0);
    return 0;
  }
  if (tlog_has(t->cur_batch)) {
    long n = 0;
    if (tlog_read_int(t->cur_batch, &n) != 0)
      return -1;
    if (n <= 0 || (t->bname_col && t->bname_own))
      return 0;
    if (delete_rows(s, t, nullptr) != 0)
      return -1;
    if (tl.seq_in_use && delete_row_counters(slot, t, "", (unsigned long)n) != 0)
      return -1;
    if (tlog_delete_counter(slot, t, t->table) != 0)
      return -1;
    write_tag(t->cur_batch, 0);
    write_tag(t->cur_seq, 0);
  }
  return 0;
}

int tlog_counter_startup()
{
  for (TLOG_TABLE* t = tl.tables; t; t = t->next) {
    if (!tlog_has(t->cur_batch) && !tlog_has(t->cur_seq))
      continue;
    tl.seq_in_use = 1;
    HS_SESSION* s = nullptr;
    if (tlog_table_session(t, &s, nullptr) != 0)
      return -1;
    bool no_batch = false;
    if (tlog_has(t->cur_batch)) {
      std::string name;
      if (batch_name(t, &name) != 0) {
        write_tag(t->cur_batch, 0);
        no_batch = true;
      } else {
        uint32_t v = 0;
        int r = read_counter(s, t, batch_counter_key(t, name), &v);
        if (r != 0)
          no_batch = true;
        write_tag(t->cur_batch, long(v));
      }
    }
    if (tlog_has(t->cur_seq)) {
      if (no_batch) {
        write_tag(t->cur_seq, 0);
        continue;
      }
      std::string name, key;
      if (batch_key(t, &name, &key, nullptr) != 0) {
        write_tag(t->cur_seq, 0);
        continue;
      }
      if (key.empty())
        key = t->table;
      uint32_t v = 0;
      read_counter(s, t, key, &v);
      write_tag(t->cur_seq, long(v));
    }
  }
  return 0;
}
