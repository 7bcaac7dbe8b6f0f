// spckmap.h: keyword maps. A choice tag of an application or chart (a calculation type, yes or
// no, a rule filter, ...) is a keyword when it is a message tag and a number otherwise; a map
// translates between the numeric id the SPC task works with and its keywords, both ways, with a
// default for anything it does not know. Keywords are message keys: they pass through msg_get
// before they are compared or written, so a message file can translate them.
//
// Null maps, texts or outputs give -1 with message 15023 (the operation's name) left in the
// message buffer, not reported.
#pragma once

#include <cstdint>

#include "kvkernel.h"
#include "spcdefs.h"

struct KMAP_ENTRY {
  int32_t id;
  const char* key;
};
struct KMAP {
  int16_t n;
  int32_t def;  // the default id
  const KMAP_ENTRY* entries;
};

// The maps of the SPC task.
extern const KMAP kmap_calc_type;    // calculation types, default -1
extern const KMAP kmap_dorc;         // DIMENSION 0 / CHARACTERISTIC 1, default 0
extern const KMAP kmap_coll_status;  // ACCEPT 1, COLLECT 2, NODATA 0, ERROR -1, default 0
extern const KMAP kmap_bool;         // NO/OFF 0, YES/ON 1, default 0
extern const KMAP kmap_rule_filter;  // EITHER 0 UPPER 1 LOWER 2 BOTH 3 NONE 4, default 0
extern const KMAP kmap_samp_mode;    // FIXED 1, VARIABLE 2, NONE 0, default 0

constexpr int KMAP_KEY_SIZE = 80;  // keywords are read and written in 80 characters

// A text to its id: 0, or -1 with the default in *id.
int kmap_get_id(const KMAP* m, const char* text, int32_t* id);
// The keyword of id into buf (at most size characters, not terminated when it fills size; buf may
// be null): 0, or -1 with the default's keyword (empty when no entry has the default id).
int kmap_get_key(const KMAP* m, int32_t id, char* buf, int size);
// A raw kernel value of a kind to its id: 0, or -1 with the default in *id.
int kmap_read_val(TASK_REC* t, uint16_t kind, const KMAP* m, const KV_VALUE* v, int name, int32_t* id);
int kmap_read_tag(TASK_REC* t, const uint32_t* tag, const KMAP* m, int name, int32_t* id);
// mode RTDB_TAG: the bound tag; RTDB_LOCAL: the local value; RTDB_BOTH: the tag when bound.
int kmap_read_tv(TASK_REC* t, const TAG_REF* r, const KMAP* m, int mode, int32_t* id);
// Makes a bound tag and its local value agree: the tag's id, else the local value's, else the
// default on both. 0 when the tag held a valid value, else -1.
int kmap_resolve_tv(TASK_REC* t, TAG_REF* r, const KMAP* m);
int kmap_write_tv(TASK_REC* t, TAG_REF* r, const KMAP* m, int32_t id, int mode, int options);
// A message tag gets the keyword, any other tag the id; an id not in the map writes the default.
// 0 also when the write failed (reported unless RTDB_QUIET).
int kmap_write_tag(TASK_REC* t, const uint32_t* tag, const KMAP* m, int32_t id, int options, int name);
// Binds the tag-or-value to a configured tag (null: unbound) and brings both sides into agreement.
int kmap_bind_tv(TASK_REC* t, TAG_REF* r, const KMAP* m, const uint32_t* tag, int32_t def);
