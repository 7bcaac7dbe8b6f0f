// chg_apply.h: applying the difference of two change lists to a Kvapp's configuration.
//
// chg_apply compares the before and after lists (chg_records.h) and writes the difference into
// the target table and the object database: deletions first, then additions and updates in
// list order. The whole application is one Cnfstore transaction: any failure rolls it back, so
// the configuration stays as it was, and exactly one message tells the user (texts 104 to 116 of
// the module "vintext", caption 105).
#pragma once

#include "chg_records.h"
#include "kvcfg.h"

// Messages of the application (numbers of the vintext table).
enum {
  CHG_MSG_DONE = 104,
  CHG_MSG_CAPTION = 105,
  CHG_MSG_COMPARE = 111,
  CHG_MSG_SESSION = 112,
  CHG_MSG_TARGET = 113,
  CHG_MSG_DELETE = 114,
  CHG_MSG_UPDATE = 115,
  CHG_MSG_ADD = 116,
  CHG_MSG_BUSY = 117,
};

// chg_apply's result when another writer held the configuration database: nothing was written
// and the same lists can be applied again.
inline constexpr int CHG_R_BUSY = -2;

int chg_apply(void* window, CHANGE_BLOCK* before, CHANGE_BLOCK* after, KVCFG_SESS sess, KVCFG_AC ac,
              const char* access_path, const char* header, const char* domain, int final_message,
              const char* related);
int chg_find_target(KVCFG_SESS sess, KVCFG_AC ac, const char* header, const char* access_path, const char* domain,
                    KVCFG_CDB* out, const char* related);
int chg_apply_entry(KVCFG_SESS sess, KVCFG_CDB table, const char* domain, CHANGE_ENTRY* entry);
// The row operations work on the table's current row (delete, update) or a new one (insert).
int chg_delete_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary);
int chg_update_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary);
int chg_insert_row(KVCFG_SESS sess, KVCFG_CDB table, const char* secondary);
int chg_message(void* window, int id, const char* arg);

// The base name of the last tag an update or insert of this application wrote ("" none).
const char* chg_remembered_tag();
