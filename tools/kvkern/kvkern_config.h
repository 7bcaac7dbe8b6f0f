// The kernel's own configuration table (ct/kernel.ct below the Kvapp directory): domains,
// instances (users) and data types of an application, read into a KVA_DEF.
#pragma once
#include <string>

#include "kvapp.h"

// Records of the tables, as ctgen writes them (little-endian, packed).
constexpr unsigned KCT_SETTINGS = 1;  // header: u16 maxvalsegs, u16 maxmbx, u16 nmbx
constexpr unsigned KCT_DOMAINS = 2;   // records: char name[16], char parent[16]
constexpr unsigned KCT_USERS = 3;     // records: char user[16], char domain[16]
constexpr unsigned KCT_TYPES = 4;     // records: char name[16], u16 kind, u16 count, u16 size, u16 perinst
constexpr unsigned KCT_NAMEREC = 32, KCT_TYPEREC = 24;

// Read <kvapp>/ct/kernel.ct into def (name and directories are left to the caller).
int kct_read(const std::string& kvapp, KVA_DEF* def, std::string* err);
// The rules a definition read from the table must keep, each broken one named with its table
// row: a domain named twice, an unknown parent or a parent cycle, a user named twice in a
// domain or naming an unknown domain, a data type named twice. 0, or -1 with the text in err.
int kct_check(const KVA_DEF& def, std::string* err);
