// Path objects: file names parsed into node, device, directory and file name, combined, formatted
// as native paths, searched along directory lists, and used for directory listings, directory
// creation and file deletion.
//
// Accepted forms: native paths with '/' or '\' (C:\kv\app, \\SRV\share\f), the node forms
// "node!path" and "file@node", the bracketed directory form "[kv.app]f.txt", and environment
// variables in braces ("{KVAPP}/ct"). Paths are formatted natively with '/': a node is written
// as "//node", a drive letter is dropped (Linux has no drives).
//
// Files of a Kvapp are lower case on disk while configurations name them in any case: when a
// formatted path below the Kvapp directory (KVAPP) or an installation directory (KVHOME, the
// entries of KVPATH) does not exist as written, each missing component is looked up without
// regard to case, and the text names the file as it is on disk (path_match_case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kvbdefs.h"

constexpr uint32_t PATH_MAGIC = 0x4E50;

// Sizes of the fields of a path object, terminator included.
enum {
  PATH_NODE_SIZE = 64,
  PATH_DEV_SIZE = 64,
  PATH_DIR_SIZE = 256,
  PATH_FILE_SIZE = 128,
  PATH_PATTERN_SIZE = 128,
  PATH_EXT_SIZE = 16,
};

struct PATH_SEARCH;  // an open directory search

struct PATH_OBJ {
  char node[PATH_NODE_SIZE];       // server name, without the leading separators
  char device[PATH_DEV_SIZE];      // drive; parsed and kept, not written when formatting
  char dir[PATH_DIR_SIZE];         // '/' separators; rooted when it starts with '/'
  char file[PATH_FILE_SIZE];       // file name
  char pattern[PATH_PATTERN_SIZE]; // the file name when it holds '*' or '?'; used by searches
  char ext[PATH_EXT_SIZE];         // kept empty
  char ext_pattern[PATH_EXT_SIZE]; // kept empty
  uint32_t date;                   // packed last-write time of the last file found or stat'ed
  uint32_t size;                   // its size (low 32 bits)
  int32_t is_dir;                  // 1 directory, 0 file, -1 not known
  uint32_t magic;                  // PATH_MAGIC while the object is alive
  PATH_SEARCH* search;             // open directory search, null when none
};

// Packed date-time: bits 0-5 second, 6-11 minute, 12-16 hour, 17-21 day, 22-25 month,
// 26-31 year - 1980 (UTC).
uint32_t path_pack_time(int year, int month, int day, int hour, int minute, int second);

PATH_OBJ* path_new();
void path_free(PATH_OBJ* p);

// Parsing: into the given object (which must carry the magic) or into a new one; null on failure,
// also when a part does not fit its field (a path is never cut into another path).
PATH_OBJ* path_parse(PATH_OBJ* p, const char* text);
PATH_OBJ* path_parse_dir(PATH_OBJ* p, const char* text);
PATH_OBJ* path_cwd(PATH_OBJ* p);

// Changing an object; 0, or -1 when the object is bad or the result does not fit.
int path_add_dir(PATH_OBJ* p, const char* name);
int path_join(PATH_OBJ* base, const PATH_OBJ* other);
int path_set_file(PATH_OBJ* p, const char* name);
int path_set_pattern(PATH_OBJ* p, const char* pattern);
int path_set_node(PATH_OBJ* p, const char* node);
int path_set_ext(PATH_OBJ* p, const char* ext);

// The native path text in buf (size bytes, terminator included); with a null buf a new buffer that
// the caller frees with free(). Null when the text does not fit (buf then holds "").
char* path_text(const PATH_OBJ* p, char* buf, size_t size);
FILE* path_fopen(const PATH_OBJ* p, const char* mode);

// Directory search in the object's directory with its pattern ("*.*", every entry, when none);
// patterns match without regard to case. Entries come in name order, "." and ".." left out.
// Each found entry sets the object's file name, is_dir, date and size.
int path_find_first(PATH_OBJ* p);
int path_find_next(PATH_OBJ* p);
void path_find_close(PATH_OBJ* p);

// -1 no such file; 0 a directory, a hidden (dot) file or a special file; 1 read-only; 3 a file.
int32_t path_attrib(PATH_OBJ* p);
int path_mkdirs(PATH_OBJ* p);
int path_delete(PATH_OBJ* p);

// The first directory of the list (entries separated by ',' or, in an entry without a comma, ';';
// an empty entry is the current directory; null list: KVPATH) holding the relative name: a new
// object naming the file there, or null.
PATH_OBJ* path_search(const char* list, const char* name);

// The process environment value of name in buf; null when unset, when name is null, size is
// below 1 or the value does not fit.
char* util_getenv(const char* name, char* buf, size_t size);

// Rewrites the native path text in place (same length) so that it names an existing file or
// directory below the Kvapp or an installation directory whose components differ only in case.
// Components found as written are kept; the path is left as it is when it exists already, lies
// elsewhere, or has no such match. Returns the text.
char* path_match_case(char* text);
