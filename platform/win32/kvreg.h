// kvreg.h: the registry stand-in, a tree of keys and values kept in one text file per hive below the
// directory named by $KVREGISTRY (the file format is described in README.md): reading, and writing
// under a lock of the hive so that writers in several processes lose nothing.
//
// The calls follow the Win32 registry calls of the same names: they return ERROR_SUCCESS or a
// Win32 error code, keys are opened relative to an open key or a predefined root, and key and value
// names are compared without regard to case. Texts are 8-bit, as the run-time uses them.
#pragma once

#include "kvwin32.h"

#include <cstdint>

// Predefined root keys, one hive each.
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of an opened key.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM KEY_DELETE_RIGHT = 0x10000; // DELETE

// Options and dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1; // kept like a non-volatile key: the layer has no boot
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegOpenKeyEx (key, sub-key path or null, options 0, rights, out handle): opens the key below `key`
// named by the '\'-separated path (null or "" opens `key` itself again). ERROR_FILE_NOT_FOUND when
// it does not exist, ERROR_ACCESS_DENIED when a right is asked that this layer does not know,
// ERROR_BADDB or ERROR_CANTREAD when the hive file cannot be used. *result is null after a failure.
// A handle sees the tree it was opened in, and the changes made through it.
LONG RegOpenKeyEx(HKEY key, const char *subkey, DWORD options, REGSAM rights, HKEY *result);

// RegQueryValueEx (key, value name or null for the default value, reserved null, out type or null,
// out data or null, in/out data size): copies the value's data. With data null only the type and the
// size are returned. ERROR_MORE_DATA (with the size needed in *size) when the buffer is too small,
// ERROR_FILE_NOT_FOUND when the key has no such value. Text values count their terminating NUL.
LONG RegQueryValueEx(HKEY key, const char *name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);

// RegCloseKey (key): releases an opened key; closing a predefined root key does nothing.
LONG RegCloseKey(HKEY key);

// ---- the write side (kvreg_write.cpp) --------------------------------------------------------------
// Every change locks the hive ($KVREGISTRY/<HIVE>.reg.lock) across reading the file, changing it and
// the atomic rewrite, so that writers in several processes lose nothing. A change that leaves the hive
// as it was writes nothing. Write calls need the matching right on the handle (KEY_SET_VALUE for
// values, KEY_CREATE_SUB_KEY to create, any write right or DELETE to delete); a key deleted meanwhile
// gives ERROR_KEY_DELETED; without $KVREGISTRY nothing can be written (ERROR_ACCESS_DENIED); a missing
// registry directory gives ERROR_PATH_NOT_FOUND.

// RegCreateKeyEx (key, sub-key path, reserved 0, class (ignored), options, rights, security (ignored),
// out handle, out disposition or null): opens the key, creating it and every key above it that is
// missing. Names longer than 255 characters or holding control characters: ERROR_INVALID_PARAMETER.
LONG RegCreateKeyEx(HKEY key, const char *subkey, DWORD reserved, char *cls, DWORD options, REGSAM rights,
                    void *security, HKEY *result, DWORD *disposition);

// RegSetValueEx (key, value name or null for the default, reserved 0, type, data, size): stores the
// bytes as given (a text should count its NUL).
LONG RegSetValueEx(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);

// RegDeleteValue (key, value name or null for the default): ERROR_FILE_NOT_FOUND when it does not exist.
LONG RegDeleteValue(HKEY key, const char *name);

// RegDeleteKey (key, sub-key path): deletes a key that has no sub-keys (ERROR_ACCESS_DENIED when it
// has; a root key cannot be deleted). "" deletes `key` itself.
LONG RegDeleteKey(HKEY key, const char *subkey);

// RegDeleteTree (key, sub-key path or null): deletes the sub-key and everything below it; with null,
// the values and sub-keys of `key` (the key itself stays).
LONG RegDeleteTree(HKEY key, const char *subkey);

// kvreg_batch_begin (), kvreg_batch_end () -> ERROR_SUCCESS or the error of writing a hive: the
// changes the calling thread makes in between reach the hive files together, once each, at the end
// of the outermost batch (a registration makes hundreds, and each write waits for the disk). The
// process reads them at once; other processes see them all at the end, and their writers of a hive
// the batch changed wait for it, as do this process's other threads. A batch is short and waits for
// nothing else. ERROR_INVALID_PARAMETER for an end without its begin.
void kvreg_batch_begin();
LONG kvreg_batch_end();

// RegEnumKeyEx (key, index, name buffer, in/out length in characters, reserved null, class buffer or
// null, class length or null, last write time or null): the name of the index-th sub-key (keys in the
// order of their names without case). In: the buffer's size with the NUL; out: the name's length
// without it. ERROR_NO_MORE_ITEMS after the last, ERROR_MORE_DATA when the buffer is too small.
LONG RegEnumKeyEx(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *reserved, char *cls,
                  DWORD *cls_len, FILETIME *last_write);

// RegEnumValue (key, index, name buffer, in/out name length, reserved null, out type or null, data or
// null, in/out data size or null): the index-th value (default value first, then by name without case).
LONG RegEnumValue(HKEY key, DWORD index, char *name, DWORD *name_len, DWORD *reserved, DWORD *type, BYTE *data,
                  DWORD *data_len);
