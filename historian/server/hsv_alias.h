// hsv_alias.h: the database aliases of the historian's configuration table (loaded by
// hsv_config.cpp).
//
// The configuration table ct/ro7hist.ct in the task's domain lists, per user instance, the request
// mailboxes the historian serves (table id 1) and the database aliases clients may open (table id
// 0). An alias is a named database logon with up to three tags of its own: a control tag that
// enables (0) and disables (non-zero) it, a status tag that shows its state, and a message tag
// that shows its last fatal database error. The alias record keeps its password as the table
// holds it; the password never goes into a trace, log, tag or reply.
#pragma once

#include <cstdint>

#include "hsc_tagval.h"
#include "kvkernel.h"

struct HSV_INISECT;

// Alias states and the values their status tags show.
enum { DBINACTIVE = 0, DBACTIVE = 1, DBCONNECTING = 2, DBDISCONNECTING = 3, DBFATALERROR = 4 };

// Field sizes of the alias record.
enum {
  HSV_ALIAS_REC = 256,
  HSV_ALIAS_NAME = 32,
  HSV_ALIAS_USER = 32,
  HSV_ALIAS_PWD = 32,
  HSV_ALIAS_CONN = 136,
};

// One alias record as the table holds it (256 bytes, little-endian), with the bindings of its
// user, password and connect tags to its three text fields.
struct HSV_ALIASREC {
  uint32_t user_tag;
  uint32_t pwd_tag;
  uint32_t conn_tag;
  uint32_t ctrl_tag;
  uint32_t status_tag;
  uint32_t msg_tag;
  char name[HSV_ALIAS_NAME];
  char user[HSV_ALIAS_USER];
  char pwd[HSV_ALIAS_PWD];
  char conn[HSV_ALIAS_CONN];
  TAG_VAL user_tv;
  TAG_VAL pwd_tv;
  TAG_VAL conn_tv;
};

// Decodes a 256-byte record; the texts are terminated within their fields.
void hsv_alias_decode(const uint8_t* rec, HSV_ALIASREC* out);

struct DBALIAS {
  char tag[8];              // "DBALIAS"
  char name[HSV_ALIAS_NAME];
  int32_t state;            // DBINACTIVE ... DBFATALERROR
  int16_t control;          // 0 enabled, 1 disabled, -1 after a failed enable or disable
  uint32_t ctrl_tag;
  uint32_t status_tag;
  uint32_t msg_tag;
  int32_t sessions;         // client sessions on the alias
  HSV_ALIASREC* rec;
  HSV_INISECT* ini;         // its kvhst.ini section, null when none
  char conn_fault[200];     // why its connect text cannot be used (every OPEN is refused), or ""
  int16_t msg_fatal;        // its message tag shows a fatal error (until it serves again)
  int16_t msg_cannot;       // its tags show that the database cannot take its work (until a commit)
  DBALIAS* next;
};

// The aliases in record order.
extern DBALIAS* hsv_aliases;

// True when a tag reference names no tag.
inline bool hsv_no_tag(uint32_t tag) { return (tag & 0xFFFFu) == 0xFFFFu; }

DBALIAS* hsv_find_alias(const char* name);
// 0 when the aliases are equivalent (the same alias, or the same whole logon: user, password and
// connect string), -1 otherwise.
int hsv_alias_equivalent(const char* a, const char* b);
int hsv_alias_same_logon(const DBALIAS* a, const DBALIAS* b);
// The state machine: 0, or -1 when the change is refused (nothing is written then); on success the
// state's value goes to the status tag.
int hsv_alias_set_state(DBALIAS* alias, int wanted);
// The status tag value of a state (0, 10, 20, 30, 110).
int hsv_state_value(int state);
const char* hsv_state_key(int state);
// Enable (0) or disable (non-zero) the alias: 0, or the result of the first session that failed.
int hsv_alias_control(DBALIAS* alias, int value);
// A fatal database error: the alias shows DBFATALERROR and its message tag the error.
void hsv_alias_fatal(DBALIAS* alias, long code, const char* text);
// The database cannot take the alias's work for now (its disk is full, it is out of memory): the
// alias message tag names the database's error, and the task shows it with status 2, while it
// lasts. The alias stays in its state: its sessions and their work are kept.
void hsv_alias_cannot_now(DBALIAS* alias, long code, const char* text);
// A commit on the alias went through: the error shown by hsv_alias_cannot_now is over.
void hsv_alias_commit_ok(DBALIAS* alias);
// The automatic reconnection of a fatal alias without control tag, before a request on it.
void hsv_alias_reconnect(DBALIAS* alias);
// The alias message tag: "ROWVAULT <code>: <text>", or empty for code 0.
void hsv_alias_message(DBALIAS* alias, long code, const char* text);
// Reads the user, password and connect tags of the record into its texts (under the kernel lock);
// a tag that is not set or cannot be read leaves its text.
void hsv_read_alias_logon(HSV_ALIASREC* rec);
// The logon text "user/password@connect" of the alias (for the logon and for sharing only). A
// relative SQLite file is resolved against the Kvapp directory: the task's working directory is
// nobody's choice, and a file made there would be found by no one.
void hsv_alias_logon_text(const DBALIAS* alias, char* out, unsigned size);
// Frees the aliases (at exit).
void hsv_free_aliases();
