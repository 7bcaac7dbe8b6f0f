// sym_reader.h: the symbol readers' base class and the symbol record.
//
// A symbol reader finds the symbol file that a PLC programming package exported for one station,
// reads it into an array of SYMBOL_REC, reports every rejected line in an error file next to the
// symbol file ("Line <n> : <line>" then " : <message>"), and turns PLC addresses into the address
// text of the station type's driver table. One derived class exists per family of station types
// (WernReader in wern_reader.h for the ORLIN types); the frame holds one in STATION_CONTEXT and
// loads symbols through sym_load (sym_lookup.h).
//
// Symbol files are Windows text files: every reader takes CR LF as one line end. Files are found
// without regard to case, directory entries in byte order of their names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

// Sizes of the record's texts (terminator included), the array and the load's path buffer.
enum {
  SYM_ADDR_SIZE = 19,
  SYM_NAME_SIZE = 23,
  SYM_COMMENT_SIZE = 82,
  SYM_MAX_SYMBOLS = 32000,
  SYM_PATH_SIZE = 128,
};

// Tag type codes of a record.
enum { SYM_ALL = 0, SYM_DIGITAL = 1, SYM_ANALOG = 2, SYM_LONGANA = 3, SYM_FLOAT = 4 };

struct SYMBOL_REC {
  char address[SYM_ADDR_SIZE];     // the PLC address as read
  char name[SYM_NAME_SIZE];        // at most 22 characters
  char comment[SYM_COMMENT_SIZE];
  int32_t mark;                    // 1 in BRMO and DRV9 records, 0 in WERN records
  int32_t type;                    // SYM_DIGITAL .. SYM_FLOAT
  int32_t reader_flag;             // 1 in DRV9 records
};
static_assert(sizeof(SYMBOL_REC) == 136, "SYMBOL_REC layout");

// Results of read and sym_load besides the flags.
enum {
  SYM_R_OPEN = 1,       // the symbol file or its error file cannot be opened
  SYM_R_EMPTY = 1000,   // no symbol stored
  SYM_R_NOFILE = 1001,  // no symbol file for the station
};
// Result flags of a read.
enum { SYM_F_ERROR = 4, SYM_F_WARNING = 8 };

class SymbolReader {
 public:
  // `dir`: the symbol-database directory of the station type; `parent`: the window that gets
  // the progress bar during a load (null: no bar).
  SymbolReader(const char* dir, void* parent);
  virtual ~SymbolReader();
  SymbolReader(const SymbolReader&) = delete;
  SymbolReader& operator=(const SymbolReader&) = delete;

  // Reads the file into `symbols` (SYM_MAX_SYMBOLS records): SYM_R_OPEN, SYM_R_EMPTY or the
  // result flags. Base: 0.
  virtual int read(const char* path, SYMBOL_REC* symbols);
  // 0 file not empty (line_counter: its reads of at most 254 characters, plus one), 1 cannot
  // open, 2 empty. Base: 0.
  virtual int countLines(const char* path);
  // `buf` (SYM_PATH_SIZE characters) holds the station name on entry and the symbol file's path
  // on success: 0 found, 1 not found (buf then unchanged). A path that does not fit is not found.
  virtual int findFile(char* buf);
  // Shifts the address (a text of SYM_ADDR_SIZE characters, changed in place) by `offset`
  // elements: 0 done, 1 the shifted address is invalid. Base: 0, nothing changed.
  virtual int offsetAddress(char* address, int16_t offset);
  // The driver-table address of `address` for tag type `type_name` in `out` (SYM_ADDR_SIZE
  // characters); an address without one leaves `out` unchanged. Returns out. Base: a copy.
  virtual char* driverAddress(const char* address, char* out, const char* type_name);
  // Splits a driver address into its register kind (`kind`, SYM_ADDR_SIZE characters) and
  // offset text (`offset`, may be null; SYM_ADDR_SIZE characters). 0. Base: writes nothing.
  virtual int splitDriverAddress(const char* driver_address, char* kind, char* offset);

  // ---- shared services of the readers ----
  // One error-file entry for the line; log_error sets flag 4, log_warning flag 8; both clear
  // the ok word.
  void log_error(FILE* f, int id, const char* line, int line_no);
  void log_warning(FILE* f, int id, const char* line, int line_no);
  // The message alone and a line feed (flag 8); the variant fills both "%s" with `arg`.
  void log_message(FILE* f, int id);
  void log_message(FILE* f, int id, const char* arg);
  // 1 when the name keeps the base naming rules.
  int check_symbol_name(const char* name) const;
  // 1 when the upper-cased key is already registered. With `code` 78 (name) or 77 (address) is
  // stored there; without, the message goes to the error file at line_no - 1.
  int check_duplicate_symbol(FILE* f, const char* name, const char* line, int line_no, int* code);
  int check_duplicate_address(FILE* f, const char* drv_address, const char* line, int line_no, int* code);
  void register_symbol(const char* name, const char* drv_address);
  void progress_step();
  // The load's bracket around read: file lines, progress bar, fresh maps; then their end.
  void prepare_read(const char* path);
  void finish_read();
  // Opens the error file of a read of the symbol file at sym_path (its name with ".LOG", matched
  // without regard to case) and keeps its name for the messages that point to it.
  FILE* open_error_file(const std::string& sym_path);

  int32_t ok_word = 1;
  int32_t result_flags = 0;
  SYMBOL_REC* symbols = nullptr;
  int32_t line_counter = 0;
  int32_t symbol_count = 0;
  std::string symbol_dir;
  std::string reader_id = "API";
  std::string inner_chars = "_$:";
  std::string first_chars = "_$";
  std::unordered_map<std::string, int32_t> address_map;
  std::unordered_map<std::string, int32_t> name_map;
  bool progress = false;  // a progress bar exists
  void* parent = nullptr;
  int32_t file_lines = 0;
  FILE* error_file = nullptr;
  std::string error_file_name;  // of the last read's error file, as it is on disk ("" before any)

 protected:
  // Entry writer of log_error and log_warning.
  void log_entry(FILE* f, int id, const char* line, int line_no, int flag);
};

// Tag type name of a code (0 "ALL" .. 4 "FLOAT"), null outside 0..4.
const char* sym_type_text(int code);
// Symbind's string `id` ("" when the table or the string is missing).
const char* sym_res_string(int id);
// The reader of a station type (0..3) with its directory and parent window; null for a type
// without a reader. The caller owns it (sym_reset deletes the context's reader).
SymbolReader* sym_reader_create(int type, const char* dir, void* parent);
