// cnf_access.h: Symbind's thin layer over Cnfstore (kvcfg.h).
//
// Opening the session and the AC of a driver product, finding a header CDB and the related CDB
// of one communication table, counting rows, reading a field, and reading, deleting, rewriting
// and adding tags of the object database. Nothing here shows a message: every operation returns
// 0 for success and 1 for failure (not found included), except cnf_count_rows (a count or -1);
// Cnfstore's own messages reach the user through cnf_message_box.
//
// Tag names given to cnf_delete_tag, cnf_update_tag and cnf_put_tag may carry an element
// subscript ("MOTOR[3]"); they work on the base name, the text before the first '['.
#pragma once

#include <cstddef>

#include "kvcfg.h"

enum {
  TAG_ATTR_NAME = KVCFG_ATTR_NAME,
  TAG_ATTR_DOMAIN = KVCFG_ATTR_DOMAIN,
  TAG_ATTR_DIMENSION = KVCFG_ATTR_DIMENSION,
  TAG_ATTR_TYPE = KVCFG_ATTR_TYPE,
  TAG_ATTR_DESCRIPTION = KVCFG_ATTR_DESCRIPTION,
};

// Sizes of the texts the tag readers fill (the attribute's longest value and the terminator).
enum {
  CNF_VALUE_SIZE = 256,
  CNF_NAME_SIZE = 49,
  CNF_DOMAIN_SIZE = 9,
  CNF_DIM_SIZE = 17,
  CNF_TYPE_SIZE = 9,
  CNF_DESC_SIZE = 82,
};

int cnf_open_ac(const char* kvapp, const char* acfile, const char* task, KVCFG_SESS* sess, KVCFG_AC* ac);
int cnf_find_ac(const char* acfile, const char* task, KVCFG_SESS sess, KVCFG_AC* ac);
int cnf_close_ac(KVCFG_SESS* sess, KVCFG_AC ac);
int cnf_find_header(KVCFG_AC ac, const char* name, KVCFG_CDB* out);
int cnf_find_related(KVCFG_CDB header, const char* selfld, const char* value, const char* domain, KVCFG_CDB* out);
int cnf_find_related_in(KVCFG_CDB header, const char* selfld, const char* value, const char* domain,
                        const char* related, KVCFG_CDB* out);
int cnf_count_rows(KVCFG_CDB cdb, const char* domain);
// The current row's value of field `name` into out (CNF_VALUE_SIZE characters).
int cnf_read_field(KVCFG_CDB cdb, const char* name, char* out);
// The tag's attributes into texts of CNF_TYPE_SIZE, CNF_DOMAIN_SIZE, CNF_DESC_SIZE and
// CNF_DIM_SIZE characters; each may be null. The name is looked up as given.
int cnf_read_tag(KVCFG_SESS sess, const char* name, char* type, char* domain, char* desc, char* dim);
// 0 when the tag was found and deleted; 1 when it is not there, or the delete failed.
int cnf_delete_tag(KVCFG_SESS sess, const char* name);
int cnf_update_tag(KVCFG_SESS sess, const char* name, const char* type, const char* domain, const char* desc,
                   const char* dim);
int cnf_put_tag(KVCFG_SESS sess, const char* name, const char* type, const char* domain, const char* desc,
                const char* dim);
// Cnfstore's message-box handler: shown through the user interface with the stop icon and
// system modal; 1 when the style given was nonzero, else 0.
int cnf_message_box(const char* caption, const char* text, int style);

// The base name of a tag name: the text before the first '[' (the whole name without one).
void cnf_base_name(const char* name, char* out, size_t size);

// Writes of the configuration layer, each one Cnfstore write. Every row and tag write of Symbind
// goes through them, so that a test can make the n-th write from now fail (cnf_fail_write_at;
// 0 turns it off) as a storage failure would.
int cnf_write_row_update(KVCFG_CDB cdb, KVCFG_VALERR err);
int cnf_write_row_insert(KVCFG_CDB cdb, KVCFG_VALERR err);
int cnf_write_row_delete(KVCFG_CDB cdb);
int cnf_write_tag_update(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err);
int cnf_write_tag_add(KVCFG_CDB obj, KVCFG_TAG tag, KVCFG_VALERR err);
int cnf_write_tag_delete(KVCFG_CDB obj);
void cnf_fail_write_at(int n);
// Writes done since the counter was last set (what a test walks through).
int cnf_write_count();
