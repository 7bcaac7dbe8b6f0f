// sym_lookup.h: how the frame uses the symbols of the current station: loading them through the
// station's reader, counting and fetching them under the type filter, the search filter, address
// shifting and the reset of the station context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "drv_model.h"
#include "sym_reader.h"

// Message numbers.
enum {
  SYM_E_NOELEMENT = 24,  // no n-th symbol
  SYM_E_NOMATCH = 56,    // nothing matches the search filter (shown by the frame)
  SYM_E_READ = 57,       // errors in the symbol file, see its error file
};

// Position of the last search hit, -1 when none.
extern int32_t last_match;

// Loads the station's symbols through the context's reader: 0 (also after a read that could not
// open its files), 1 no array or no reader, SYM_R_EMPTY, SYM_R_NOFILE. Shows message 57 when
// the read wrote entries to the error file.
int sym_load(const char* station, STATION_CONTEXT* ctx);
// Deletes the reader and the symbol array, empties the loaded station, displayed count 0.
void sym_reset(STATION_CONTEXT* ctx);
// Loads the context's station when it is not the loaded one and counts the symbols the type
// filter shows: 0 or the load result (1, 1000, 1001).
int sym_count_displayed(STATION_CONTEXT* ctx);
int sym_displayed_count();
// Array index of the n-th symbol (from 0) the filter shows; -1 when there is none.
int sym_index(int n, const STATION_CONTEXT* ctx);
// The n-th shown symbol's texts; outputs of SYM_ADDR_SIZE, SYM_NAME_SIZE, 9 and SYM_COMMENT_SIZE
// characters, each may be null. 0; 24 when there is none; 1 when its type code has no name.
int sym_get(int n, char* address, char* name, char* type, char* comment, const STATION_CONTEXT* ctx);
// The list line "addr\tname\tcomment\t" (or name first) in out: 0 or the code of sym_get
// (also -1 when it does not fit `size`; SYM_LIST_SIZE always fits).
enum { SYM_LIST_SIZE = 128 };
int sym_list_text(int n, bool address_first, char* out, size_t size, const STATION_CONTEXT* ctx);
// Search from the position after `start` for the pattern (upper-cased in place) in the
// addresses or names, wrapping once: the position of the hit, -1 when none (last_match).
int sym_search(bool by_address, char* pattern, const STATION_CONTEXT* ctx, int start, int size);
// The reader's offsetAddress (1 without a reader).
int sym_offset_address(char* address, int16_t offset, const STATION_CONTEXT* ctx);
// 0 and the code (0 for the all-types word, 1..4) for a known filter text, 1 otherwise.
int sym_filter_code(const char* filter, int* code);
// Type name of code 1..4 in out (9 characters): 0, or 1 outside.
int sym_type_name(int code, char* out);
