// kvalprop: the catalogue of alarm properties that both alarm servers hand to their clients: the
// 31 property ids with their keys (also the English display names), the string ids of the
// localised display names, the VARIANT type of each value and the descriptor code that tells a
// viewer what it may do with the property (sort, filter, show). Each server keeps the texts in
// its own string table; the values of a record are the server's own business.
#pragma once

#include <cstdint>

#include "kvcom.h"

// The server whose codes and string ids are meant.
enum ALPROP_SERVER { ALPROP_ALERTHUB = 0, ALPROP_ALERTCFG = 1 };

constexpr int32_t ALPROP_COUNT = 31;

// Descriptor code bits.
constexpr uint32_t ALPROP_SORTS = 0x01;    // the alarm filter sorts by it
constexpr uint32_t ALPROP_FILTERS = 0x02;  // the alarm filter filters on it
constexpr uint32_t ALPROP_SHOWN = 0x10;    // a viewer may show it

// String ids of the state names: 131 + state (0 to 5), 137 for any other state (Alerthub only).
constexpr UINT ALPROP_IDS_STATE = 131;
constexpr UINT ALPROP_IDS_STATE_UNKNOWN = 137;
// Property ids the servers compute values for.
enum {
  ALPROP_COMPOSITESTATE = 1, ALPROP_ENABLE = 2, ALPROP_ARRANGEMENT = 3, ALPROP_MESSAGE = 7, ALPROP_STATUS = 9,
  ALPROP_ACKSTRING = 10, ALPROP_INITIAL_TIME = 13, ALPROP_NORMAL_TIME = 14, ALPROP_ACK_TIME = 15,
  ALPROP_PRIORITY = 16, ALPROP_TAG = 19, ALPROP_AID = 20, ALPROP_GROUP = 21, ALPROP_AREA = 22, ALPROP_VAR1 = 23,
  ALPROP_VAR4 = 26, ALPROP_OPERATOR = 27, ALPROP_GROUP_MESSAGE = 28, ALPROP_LANID = 29, ALPROP_LOGBOOK = 30,
  ALPROP_SEQ = 31
};

struct ALPROP_DEF {
  int32_t id;
  const char* key;    // also the English display name
  UINT string_id;     // Alerthub's
  UINT string_id_cfg; // Alertcfg's
  VARTYPE type;
  uint32_t code;      // Alerthub's
  uint32_t code_cfg;  // Alertcfg's
};

// The entry of a valid id (1 to 31), else null.
const ALPROP_DEF* alprop_def(int32_t id);
bool alprop_valid(int32_t id);
// VT_I4, VT_R8 or VT_BSTR; 0 for an invalid id.
VARTYPE alprop_type(int32_t id);
// The descriptor code; 0 for an invalid id.
uint32_t alprop_code(int32_t id, ALPROP_SERVER server);
// The string id of the display name; 0 for an invalid id.
UINT alprop_string_id(int32_t id, ALPROP_SERVER server);
// The id whose key equals the text exactly (ids 4 to 31 only), else -1. The ANSI form compares in
// the ANSI code page, the wide form the wide characters; both give the same id.
int32_t alprop_id_of_name(const char* name);
int32_t alprop_id_of_wname(const OLECHAR* name);
// The display name in language lang as a new BSTR: the thread locale is set from the product's
// language setting, then the module's localised string is taken (the program's own string table
// when the module has none). An invalid id gives an empty BSTR without any look-up.
BSTR alprop_display_name(int32_t id, LANGID lang, ALPROP_SERVER server);

// A VT_ARRAY|VT_VARIANT of n elements (VT_EMPTY) in *v and its elements in *data; false without
// memory (*v untouched).
bool alprop_make_vector(VARIANT *v, ULONG n, VARIANT **data);
// The property array of the ids as a viewer asks for it: for each an array of [id, display name in
// language lang, VARIANT type, descriptor code]. S_OK and *out, or E_OUTOFMEMORY and null.
HRESULT alprop_array(const int32_t *ids, size_t n, LANGID lang, ALPROP_SERVER server, SAFEARRAY **out);
