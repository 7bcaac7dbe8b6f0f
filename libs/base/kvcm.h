// CT file reader: opens a configuration-table file, selects a table by its position in the index,
// reads its header block and its records by number, and closes the file.
//
// File layout (little-endian, no padding): a header (magic 0x5443 "CT", version, entry count:
// u16 for version 0x200, u32 for any version from 0x201 to 0x300), the index of tables (22-byte
// entries for 0x200, 28-byte entries otherwise), and at each table's data offset its header
// block followed by its records. Tables are read on demand by seeking; nothing is loaded whole.
//
// Every operation returns one of the KVCM_ codes below; 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kvbdefs.h"

enum {
  KVCM_OK = 0,
  KVCM_EOPEN = 1,     // the file could not be opened (or no memory for its state)
  KVCM_ECLOSE = 2,    // closing the stream failed
  KVCM_ENOTOPEN = 3,  // the handle has no open file
  KVCM_ESEEK = 4,     // a seek failed
  KVCM_EREAD = 5,     // a read returned fewer bytes than asked
  KVCM_EMAGIC = 7,    // the file does not begin with "CT"
  KVCM_ENULL = 9,     // null handle, or null file name
  KVCM_ENOTBL = 10,   // table index out of range, or no table selected
  KVCM_ERANGE = 11,   // records asked for beyond the table's record count
  KVCM_EVERSION = 12, // version below 0x200 or above 0x300
};

constexpr uint16_t KVCM_MAGIC = 0x5443;
constexpr uint16_t KVCM_VERSION_MIN = 0x200;
constexpr uint16_t KVCM_VERSION_MAX = 0x300;
constexpr size_t KVCM_NAME_SIZE = 10;

// The selected index entry, always in the wide form.
struct KVCM_ENTRY {
  uint16_t id;
  char name[KVCM_NAME_SIZE];  // NUL-padded; not terminated when it has 10 characters
  uint32_t offset;            // of the table's data (its header block) from the start of the file
  uint32_t hdr_size;          // header block size in bytes
  uint32_t rec_size;          // size of one record in bytes
  uint32_t rec_count;         // number of records
};

struct KVCM_STATE;  // the open file (kvcm.cpp)

// The handle, owned by the caller: filled by kvcm_open, emptied by kvcm_close.
struct KVCM_FILE {
  KVCM_STATE* state;  // null while no file is open
  uint16_t magic;     // the file header as read
  uint16_t version;
  uint32_t count;     // number of tables (index entries)
  KVCM_ENTRY tbl;     // the selected table
};

// Opens the file `name`. A name that is neither rooted nor has a drive lies below `dir` (itself
// below the working directory when relative), or below the working directory when dir is null.
// Both may hold {KVAPP}, {KVDOMAIN} and other environment references; below the Kvapp directory
// names are matched without regard to case.
int kvcm_open(KVCM_FILE* f, const char* dir, const char* name);
// Why the last kvcm_open of the calling thread failed, for a person: the full path of the file and
// the cause ("cannot open /k/plant/ct/tablelog.ct: No such file or directory", "/k/plant/ct/
// tablelog.ct is a table in text form, not compiled: compile it with ctgen ..."); "" after an
// open that succeeded. Callers that report a file they cannot open name it by this text.
const char* kvcm_open_error();
// The full path the last kvcm_open of the calling thread tried ("" when it could form none).
const char* kvcm_open_path();
// Selects table i (0-based position in the index).
int kvcm_get_hdr(KVCM_FILE* f, uint32_t i);
// Reads the selected table's header block (hdr_size bytes; nothing when it is 0).
int kvcm_read_hdr(KVCM_FILE* f, void* buf);
// Reads record i of the selected table (rec_size bytes).
int kvcm_read_rec(KVCM_FILE* f, void* buf, uint32_t i);
// Reads n records from record `first` (n * rec_size bytes). Zero records at record 0 give 11,
// zero records at any other record within the table succeed without reading.
int kvcm_read_recs(KVCM_FILE* f, void* buf, uint32_t first, uint32_t n);
// The size of the open file in bytes (0 when none is open): what a caller checks the counts of
// the index and of a table against before it sizes anything by them.
uint64_t kvcm_file_size(const KVCM_FILE* f);
// Whether the index the file header announces, and the selected table's header block and records
// (when one is selected), lie inside the file: counts from a damaged file are refused before
// anything is sized by them.
bool kvcm_index_fits(const KVCM_FILE* f);
bool kvcm_table_fits(const KVCM_FILE* f);
// Closes the file and frees its state; the handle is closed afterwards even when 2 is returned.
int kvcm_close(KVCM_FILE* f);
