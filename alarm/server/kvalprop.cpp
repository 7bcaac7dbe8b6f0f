// The alarm property catalogue: one table of the 31 properties, and the look-ups over it.
#include "kvalprop.h"

#include <cstring>
#include <string>

#include "obxbase.h"

namespace {

// id, key, string ids (Alerthub, Alertcfg), type, codes (Alerthub, Alertcfg).
const ALPROP_DEF kProps[ALPROP_COUNT] = {
    {1, "CompositeState", 101, 101, VT_I4, 0, 0},
    {2, "Enable", 102, 102, VT_I4, 0, 0},
    {3, "Arrangement", 103, 103, VT_BSTR, 0, 0},
    {4, "quality", 104, 104, VT_I4, 0, 0},
    {5, "qualityString", 105, 105, VT_BSTR, 0, 0},
    {6, "nametag", 106, 106, VT_BSTR, 0, 0},
    {7, "Alarm Message", 107, 107, VT_BSTR, 0x30, 0x10},
    {8, "state", 108, 108, VT_I4, 0, 0},
    {9, "Status", 109, 109, VT_BSTR, 0x33, 0x13},
    {10, "AckString", 110, 110, VT_I4, 0x10, 0x10},
    {11, "ack", 111, 111, VT_I4, 0, 0},
    {12, "active", 112, 112, VT_I4, 0, 0},
    {13, "Initial Time", 113, 113, VT_R8, 0x31, 0x11},
    {14, "Normal Time", 114, 114, VT_R8, 0x11, 0x11},
    {15, "Acknowledge Time", 115, 115, VT_R8, 0x11, 0x11},
    {16, "Priority", 116, 116, VT_I4, 0x13, 0x13},
    {17, "ackSecurity", 117, 117, VT_I4, 0, 0},
    {18, "enableSecurity", 118, 118, VT_I4, 0, 0},
    {19, "Tag Name", 119, 119, VT_BSTR, 0x31, 0x11},
    {20, "AID", 120, 120, VT_I4, 0x11, 0x11},
    {21, "Group Name", 121, 121, VT_BSTR, 0x73, 0x13},
    {22, "Area Name", 122, 122, VT_BSTR, 0x13, 0x13},
    {23, "Variable1", 123, 123, VT_BSTR, 0x10, 0x10},
    {24, "Variable2", 124, 124, VT_BSTR, 0x10, 0x10},
    {25, "Variable3", 125, 125, VT_BSTR, 0x10, 0x10},
    {26, "Variable4", 126, 126, VT_BSTR, 0x10, 0x10},
    {27, "Operator", 127, 127, VT_BSTR, 0, 0},
    {28, "Group Message", 128, 128, VT_BSTR, 0x10, 0x10},
    {29, "Lan ID", 129, 129, VT_I4, 0x10, 0x10},
    {30, "Logbook", 130, 130, VT_BSTR, 0x10, 0x10},
    {31, "SEQ", 138, 131, VT_I4, 0x10, 0x10},
};

// The keys of ids 1 to 3 are not names a client can give.
constexpr int32_t kFirstNamed = 4;

}  // namespace

// The id is the index plus one, so the table rows must stay in id order without gaps: id 31 reads
// kProps[30], the SEQ row. The pointer is into the constant table and is never freed.
const ALPROP_DEF* alprop_def(int32_t id) { return alprop_valid(id) ? &kProps[id - 1] : nullptr; }

bool alprop_valid(int32_t id) { return id >= 1 && id <= ALPROP_COUNT; }

VARTYPE alprop_type(int32_t id) { return alprop_valid(id) ? kProps[id - 1].type : VARTYPE(0); }

uint32_t alprop_code(int32_t id, ALPROP_SERVER server) {
  const ALPROP_DEF* d = alprop_def(id);
  // Any server value other than ALPROP_ALERTCFG takes the Alerthub column; for id 21 that is 0x73
  // against Alertcfg's 0x13.
  return !d ? 0 : server == ALPROP_ALERTCFG ? d->code_cfg : d->code;
}

UINT alprop_string_id(int32_t id, ALPROP_SERVER server) {
  const ALPROP_DEF* d = alprop_def(id);
  // The two columns differ only for id 31: 138 in Alerthub, where 131 to 137 are the state names,
  // and 131 in Alertcfg.
  return !d ? 0 : server == ALPROP_ALERTCFG ? d->string_id_cfg : d->string_id;
}

int32_t alprop_id_of_name(const char* name) {
  if (!name) return -1;
  // Starting at id 4 makes "Enable" (id 2) give -1 like an unknown name. The comparison is
  // case-sensitive.
  for (int32_t id = kFirstNamed; id <= ALPROP_COUNT; id++)
    if (std::strcmp(name, kProps[id - 1].key) == 0) return id;
  return -1;
}

int32_t alprop_id_of_wname(const OLECHAR* name) {
  if (!name) return -1;
  for (int32_t id = kFirstNamed; id <= ALPROP_COUNT; id++) {
    const char* k = kProps[id - 1].key;
    // The scan stops at the first difference, and a key character is never zero inside the loop,
    // so a shorter name is not read past its terminator.
    size_t i = 0;
    while (k[i] && OLECHAR((unsigned char)k[i]) == name[i]) i++;
    // Both texts must end together: "ackSecurity" passes over key "ack" (id 11), where the name
    // still has an "S", and matches at id 17.
    if (!k[i] && !name[i]) return id;
  }
  return -1;
}

BSTR alprop_display_name(int32_t id, LANGID lang, ALPROP_SERVER server) {
  if (!alprop_valid(id)) return SysAllocString(u"");
  KVSetThreadLocaleFromKVBase();
  CStrEx s;
  // Both servers look up under the same module name; only the string id depends on the server.
  s.KVResGetModuleString(OBX_RES_TABLE | OBX_RES_MODULE, "Alerthub", alprop_string_id(id, server), lang,
                         GetModuleHandle(nullptr));
  return kvcom_bstr_from_ansi(s.c_str());
}

bool alprop_make_vector(VARIANT *v, ULONG n, VARIANT **data) {
  SAFEARRAY *sa = SafeArrayCreateVector(VT_VARIANT, 0, n);
  if (!sa) return false;
  v->vt = VT_ARRAY | VT_VARIANT;
  v->parray = sa;
  void *p = nullptr;
  // The element pointer stays valid after the unaccess for as long as the array lives. The lock
  // must not stay on, because a locked array cannot be destroyed.
  SafeArrayAccessData(sa, &p);
  SafeArrayUnaccessData(sa);
  *data = static_cast<VARIANT *>(p);
  return true;
}

HRESULT alprop_array(const int32_t *ids, size_t n, LANGID lang, ALPROP_SERVER server, SAFEARRAY **out) {
  *out = nullptr;
  SAFEARRAY *sa = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(n));
  if (!sa) return E_OUTOFMEMORY;
  VARIANT *items = nullptr;
  SafeArrayAccessData(sa, (void **)&items);
  bool ok = true;
  // An invalid id is not rejected: its entry gets an empty name, type 0 and code 0.
  for (size_t i = 0; ok && i < n; i++) {
    VARIANT *four = nullptr;
    if (!(ok = alprop_make_vector(&items[i], 4, &four))) break;
    four[0].vt = VT_I4;
    four[0].lVal = ids[i];
    four[1].vt = VT_BSTR;
    four[1].bstrVal = alprop_display_name(ids[i], lang, server);
    ok = four[1].bstrVal != nullptr;
    four[2].vt = VT_I4;
    four[2].lVal = LONG(alprop_type(ids[i]));
    // For id 13 and Alerthub the four values are 13, the display name, 5 (VT_R8) and 0x31.
    four[3].vt = VT_I4;
    four[3].lVal = LONG(alprop_code(ids[i], server));
  }
  SafeArrayUnaccessData(sa);
  if (!ok) {
    // Destroying the outer array clears its variants, which frees the inner arrays and names made
    // so far; elements not reached are still VT_EMPTY.
    SafeArrayDestroy(sa);
    return E_OUTOFMEMORY;
  }
  *out = sa;
  return S_OK;
}
