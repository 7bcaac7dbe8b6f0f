// link_logic.h: turning symbols of the loaded station into rows of the current communication
// table, and describing the row table as change lists for the validation.
//
// Everything here works on the rows in memory (g_rows); the configuration changes only when
// link_validate hands the before list (made after every table load) and the after list (made at
// validation) to the change application. Results are numbers of Symbind's string table (and
// LNK_BUSY); the message arguments of the context are set for those that show one.
#pragma once

#include "chg_records.h"
#include "drv_model.h"

// Message numbers of the link logic.
enum {
  LNK_E_INFO_ADDRESS = 11,  // the address of tag %s has been updated
  LNK_E_INFO_DESC = 14,     // the description was updated with the symbol's comment
  LNK_E_MULTIDIM = 22,
  LNK_E_NOADDRESS = 28,
  LNK_E_TYPE = 34,
  LNK_E_DOMAIN = 35,
  LNK_E_ARRAY = 36,
  LNK_E_SIZE = 39,
  LNK_E_RANGE = 40,
  LNK_E_INDEX = 42,
  LNK_E_FULL = 43,
  LNK_E_FULL_ARRAY = 44,
  LNK_E_MAXSIZE = 45,
  LNK_E_BEFORE = 46,
  LNK_E_AFTER = 47,
  LNK_E_UPDATE = 48,
  LNK_E_NAME = 50,
};

// link_validate's result when the configuration database was busy: the user has been told,
// nothing was written, and the rows and both lists are kept for another validation.
inline constexpr int LNK_BUSY = -1;

enum { LNK_MAX_ARRAY = 65534, LNK_TAG_SIZE = 49 };

// The before and after lists of the current table (null when not made).
extern CHANGE_BLOCK* g_chg_before;
extern CHANGE_BLOCK* g_chg_after;

// The tag of a symbol: mode 1 STATION__SYMBOL (station upper-cased), mode 2 the symbol's name.
// `out` takes LNK_TAG_SIZE characters. 0, or 50 (argument 1 = the symbol) when too long.
int link_tag_name(const char* symbol, int mode, char* out, STATION_CONTEXT* ctx);
// 1 single tag, 2 array (size set), 3 neither.
int link_array_state(int index, int mode, int* is_new, int* size, STATION_CONTEXT* ctx);
// 0 row added, 2 the row exists (address and description refreshed), or a message number.
int link_single(int index, int mode, STATION_CONTEXT* ctx);
// 0 or a message number; `created` counts the rows added, also when a later step fails.
int link_array(int index, int mode, int from, int to, int size, int* created, STATION_CONTEXT* ctx);
// `index` in decimal, left-padded with "0" to the digit count of `size`; `out` of 12 characters.
void link_index_text(int index, int size, char* out);

// The change list of `count` rows: 0 or 1. After an allocation failure of the change module
// (every list released) *out is null.
int chg_snapshot(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx, CHANGE_BLOCK** out);
int chg_snapshot_before(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx);  // 0 or 46
int chg_snapshot_after(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx);   // 0 or 47
int link_snapshot_table_before(STATION_CONTEXT* ctx);
int link_snapshot_table_after(STATION_CONTEXT* ctx);
void chg_free_lists();
// Applies the difference of the two lists to the configuration: 0 (lists freed) or 48.
int link_validate(STATION_CONTEXT* ctx);
