// Domains and global objects: the tags a task shares with other tasks (mailboxes, trigger tags) are
// found by global object number in the table global.ct of a domain, either in the task's own domain
// or along the chain of parent domains recorded in domain.ct up to the root.
//
// Files (CT files, one table each, table 0):
//   {KVAPP}/ct/domain.ct         44-byte records: name char[16], parent char[16] (empty for the
//                                root; leading white space ignored), 12 bytes not read
//   {KVAPP}/<domain>/ct/global.ct  8-byte records: u32 global object number, u32 tag reference;
//                                the domain directory is the domain name in lower case
//
// Resolution fills caller-owned arrays: tags[i] receives the tag reference of global object
// objs[i]. An output whose data-type half (the low 16 bits) is 0xFFFF is unresolved; outputs are
// preset to DOM_UNRESOLVED (0xFFFF/0xFFFF) before a search.
#pragma once

#include <cstdint>

#include "kvbdefs.h"

constexpr uint32_t DOM_UNRESOLVED = 0xFFFFFFFFu;
constexpr size_t DOM_NAME_SIZE = 16;     // a domain name field, terminator included
constexpr uint32_t DOM_DOMAIN_REC = 44;  // record size of domain.ct
constexpr uint32_t DOM_GLOBAL_REC = 8;   // record size of global.ct

// True when the tag reference is still unresolved (its data-type half is 0xFFFF).
inline bool dom_unresolved(uint32_t tag) { return (tag & 0xFFFFu) == 0xFFFFu; }

// Why the last resolution of the calling thread that answered -1 could not use its table, for a
// person: the full path of the file and the cause ("cannot open /k/plant/ct/global.ct: No such
// file or directory"), or the environment value that was not set. A task that finds a global
// object unresolved names this text when the table was the cause.
const char* dom_error();

// Resolves in the task's own domain: KVDOMAIN and KVAPP from the task's environment. -1 with the
// outputs untouched when either is not set; otherwise presets every output and returns the number
// resolved, or -1 when the domain's global.ct cannot be used.
int dom_get_globals(uint32_t* tags, int count, const uint32_t* objs);

// Resolves from one domain's global.ct below the Kvapp directory `app`, filling only outputs that
// are still unresolved. Returns the number resolved in this call, or -1 when the table cannot be
// used (no such file, not a CT file, table 0 missing or not of 8-byte records, or a domain name
// that is not a plain name). Lower-cases `domain` in place.
int dom_read_globals(uint32_t* tags, int count, const uint32_t* objs, const char* app, char* domain);

// Resolves along the domain chain from `domain` to the root: presets every output, then takes each
// domain's global.ct in turn (an earlier domain wins) until every object is resolved, the chain
// ends, or a domain has no record in domain.ct. A domain without a usable global.ct adds nothing and
// the walk goes on to its parent. A parent cycle ends after as many steps as domain.ct has records.
// Returns the number resolved, or -1 with the outputs untouched when domain.ct cannot be used.
int dom_walk_globals(uint32_t* tags, int count, const uint32_t* objs, const char* app, const char* domain);
