// link_logic.cpp: single tags and array elements from symbols, the before and after lists of the
// row table, and the validation that applies their difference.
#include "link_logic.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chg_apply.h"
#include "cnf_access.h"
#include "sym_app.h"
#include "sym_lookup.h"
#include "sym_reader.h"

// Links symbols to rows of the communication table and hands the resulting changes on to the
// configuration. link_single and link_array fetch a symbol, derive its tag, check it against the
// object database and then edit g_rows in memory. The two lists here record the table as change
// entries: one is to be taken ahead of the edits, the other after them, and link_validate passes
// both to chg_apply, which works from their difference. Failures come back as message numbers,
// with the texts to show placed in the context's arguments.
CHANGE_BLOCK* g_chg_before = nullptr;
CHANGE_BLOCK* g_chg_after = nullptr;

namespace {

void set_arg(char* arg, const std::string& text) { std::snprintf(arg, 256, "%s", text.c_str()); }

// Copies into a field whose size the source always fits (both come from records of known sizes);
// false, with the field empty, when it does not.
bool put_text(char* field, size_t size, const char* text) {
  // A null text counts as empty; a text that does not fit is refused whole and not cut, since a
  // cut tag or address would name something else.
  size_t n = text ? std::strlen(text) : 0;
  if (n >= size) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, text ? text : "", n);
  field[n] = '\0';
  return true;
}

template <size_t N>
bool put(char (&field)[N], const char* text) {
  return put_text(field, N, text);
}

bool starts_with(const char* text, const std::string& prefix) {
  return std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A row of the tag itself or of one of its elements; PumpSpeed is no row of Pump.
bool row_of(const char* row_tag, const std::string& tag) {
  return starts_with(row_tag, tag) && (row_tag[tag.size()] == '\0' || row_tag[tag.size()] == '[');
}

// Address units one array element of the type occupies (0: not a tag type).
int address_step(const char* type) {
  if (!std::strcmp(type, "DIGITAL") || !std::strcmp(type, "ANALOG")) return 1;
  // link_array moves the symbol's address on by this step: with 2, elements starting at 100 lie at
  // 100, 102 and 104.
  if (!std::strcmp(type, "LONGANA") || !std::strcmp(type, "FLOAT")) return 2;
  return 0;
}

// The symbol's texts, its tag and what the object database holds of the tag.
struct Linked {
  char address[SYM_ADDR_SIZE] = "";
  char name[SYM_NAME_SIZE] = "";
  char type[9] = "";
  char comment[SYM_COMMENT_SIZE] = "";
  char tag[LNK_TAG_SIZE] = "";
  bool exists = false;
  char db_type[CNF_TYPE_SIZE] = "", db_domain[CNF_DOMAIN_SIZE] = "", db_desc[CNF_DESC_SIZE] = "",
       db_dim[CNF_DIM_SIZE] = "";
};

int fetch(int index, int mode, Linked& l, STATION_CONTEXT* ctx) {
  if (sym_get(index, l.address, l.name, l.type, l.comment, ctx) != 0) return SYM_E_NOELEMENT;
  int rc = link_tag_name(l.name, mode, l.tag, ctx);
  if (rc != 0) return rc;
  // A tag the object database does not hold is simply new; drv_lookup_tag names it for its own
  // message, which is not shown here.
  l.exists = drv_lookup_tag(l.tag, l.db_type, l.db_domain, l.db_desc, l.db_dim, ctx) == 0;
  ctx->arg1[0] = '\0';
  return 0;
}

// The checks of a tag the object database already holds (type and domain).
int check_existing(const Linked& l, STATION_CONTEXT* ctx) {
  if (!l.exists) return 0;
  // The arguments are set ahead of the tests so that either message can show them, and cleared
  // when both tests pass.
  set_arg(ctx->arg1, l.tag);
  set_arg(ctx->arg2, l.type);
  if (std::strcmp(l.db_type, l.type) != 0) return LNK_E_TYPE;
  if (std::strcmp(l.db_domain, "SHARED") != 0) return LNK_E_DOMAIN;
  ctx->arg1[0] = ctx->arg2[0] = '\0';
  return 0;
}

void driver_address(const char* address, const char* type, char* out, STATION_CONTEXT* ctx) {
  // The plain address goes in first, so it stands when the context has no reader to translate it.
  put_text(out, SYM_ADDR_SIZE, address);
  if (ctx->reader) ctx->reader->driverAddress(address, out, type);
}

// A new row with the defaults of the station type.
DRIVER_ROW& append_row(const char* tag, const char* address, const char* logical, const Linked& l, int dimension,
                       STATION_CONTEXT* ctx) {
  // Neither g_rows nor the free space is tested here: callers must have made sure that the table
  // exists and that g_row_count is below DRV_MAX_ROWS.
  DRIVER_ROW& r = g_rows[g_row_count++];
  r = DRIVER_ROW{};
  put(r.tag, tag);
  put(r.station_name, ctx->station);
  put(r.address, address);
  put(r.station, logical);
  put(r.type, l.type);
  put(r.domain, "SHARED");
  put(r.description, l.comment);
  r.dimension = static_cast<uint16_t>(dimension);
  if (ctx->station_type == 2) put(r.u.modbus.bitoffset, "1");
  if (ctx->station_type == 3) put(r.u.modp.bit, "1");
  r.is_new = 1;
  return r;
}

// The index of an array element's tag (text between the first "[" and "]"), -1 when none.
long element_index(const char* tag) {
  const char* b = std::strchr(tag, '[');
  if (!b || !std::isdigit(static_cast<unsigned char>(b[1]))) return -1;
  char* end = nullptr;
  // Base 10 keeps leading zeros from meaning octal, so A[010] gives 10; A[3,4] stops at the comma
  // and gives -1.
  long v = std::strtol(b + 1, &end, 10);
  return *end == ']' ? v : -1;
}

std::string element(const std::string& prefix, int k, int size) {
  char idx[12];
  link_index_text(k, size, idx);
  return prefix + idx + "]";
}

std::string element_plain(const std::string& prefix, int k) { return prefix + std::to_string(k) + "]"; }

void describe_array(const std::string& prefix, const char* comment) {
  // Rows of every station that carry the prefix are changed, not just those of the context's
  // station.
  for (int i = 0; i < g_row_count; i++)
    if (starts_with(g_rows[i].tag, prefix)) put(g_rows[i].description, comment);
}

}  // namespace

// Mode 2 takes the symbol's own name as the tag; any other mode builds STATION__symbol, with only
// the station part put in upper case.
int link_tag_name(const char* symbol, int mode, char* out, STATION_CONTEXT* ctx) {
  out[0] = '\0';
  if (mode == 2) {
    put_text(out, LNK_TAG_SIZE, symbol);
    return 0;
  }
  // A station of up to 8 characters, two underscores and 23 for the symbol make 33, which leaves
  // room for an index in the row's 49-character tag field.
  if (std::strlen(symbol) > 23) {
    set_arg(ctx->arg1, symbol);
    return LNK_E_NAME;
  }
  std::string tag = ctx->station;
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  tag += "__";
  tag += symbol;
  put_text(out, LNK_TAG_SIZE, tag.c_str());
  return 0;
}

void link_index_text(int index, int size, char* out) {
  // The padding follows the size, not the highest index: index 5 gives "05" for size 10 and "005"
  // for size 100.
  int digits = static_cast<int>(std::to_string(size < 0 ? 0 : size).size());
  std::snprintf(out, 12, "%0*d", digits, index);
}

// Returns 0 when a row was added, 2 when the tag already had one, which is then brought up to
// date, and otherwise a message number.
int link_single(int index, int mode, STATION_CONTEXT* ctx) {
  Linked l;
  int rc = fetch(index, mode, l, ctx);
  if (rc != 0) return rc;
  if ((rc = check_existing(l, ctx)) != 0) return rc;
  if (l.exists && std::atoi(l.db_dim) != 0) {
    set_arg(ctx->arg1, l.tag);
    set_arg(ctx->arg2, l.type);
    return LNK_E_ARRAY;
  }
  if (!g_rows) return DRV_E_NOMEM;
  char logical[4] = "";
  station_logical(ctx->station, logical);
  char addr[SYM_ADDR_SIZE];
  driver_address(l.address, l.type, addr, ctx);

  const size_t len = std::strlen(l.tag);
  DRIVER_ROW* found = nullptr;
  for (int i = 0; i < g_row_count && !found; i++) {
    DRIVER_ROW& r = g_rows[i];
    if (std::strncmp(r.tag, l.tag, len) != 0) continue;
    // Once the prefix matches, the next character decides: the end of the text means the tag
    // itself, "[" an element of an array of that name, and anything else a longer name that merely
    // begins alike.
    if (r.tag[len] == '\0') {
      // In mode 2 the tag does not contain the station, so the same tag may stand in rows of
      // several stations and the logical number has to match too.
      if (mode != 2 || std::strcmp(r.station, logical) == 0) found = &r;
    } else if (r.tag[len] == '[') {
      set_arg(ctx->arg1, l.tag);
      set_arg(ctx->arg2, l.type);
      return LNK_E_ARRAY;
    }
  }
  if (!found) {
    if (g_row_count >= DRV_MAX_ROWS) {
      set_arg(ctx->arg1, ctx->table);
      set_arg(ctx->arg2, l.tag);
      return LNK_E_FULL;
    }
    append_row(l.tag, addr, logical, l, 0, ctx);
    return 0;
  }
  if (std::strcmp(found->address, addr) != 0) {
    put(found->address, addr);
    set_arg(ctx->arg1, l.tag);
    box_info(LNK_E_INFO_ADDRESS);
  }
  if (std::strcmp(found->description, l.comment) != 0) {
    put(found->description, l.comment);
    set_arg(ctx->arg1, l.tag);
    box_info(LNK_E_INFO_DESC);
  }
  return 2;
}

// Returns 2 for an array, 1 for a single tag and 3 when neither is known. On the first two exits
// is_new and size stay as the caller set them.
int link_array_state(int index, int mode, int* is_new, int* size, STATION_CONTEXT* ctx) {
  Linked l;
  if (sym_get(index, l.address, l.name, l.type, l.comment, ctx) != 0) {
    box_error(SYM_E_NOELEMENT);
    return 3;
  }
  if (link_tag_name(l.name, mode, l.tag, ctx) != 0) {
    ctx->arg1[0] = '\0';  // not shown: the fields are only preset
    return 3;
  }
  l.exists = drv_lookup_tag(l.tag, l.db_type, l.db_domain, l.db_desc, l.db_dim, ctx) == 0;
  ctx->arg1[0] = '\0';
  *size = l.exists ? std::atoi(l.db_dim) : 0;
  const DRIVER_ROW* first = nullptr;
  for (int i = 0; g_rows && i < g_row_count && !first; i++)
    if (row_of(g_rows[i].tag, l.tag)) first = &g_rows[i];
  if (!l.exists) {
    *is_new = 1;
    if (!first) return 3;
    *size = first->dimension;
    return *size != 0 ? 2 : 1;
  }
  *is_new = 0;
  if (*size == 0) return 1;
  // The larger dimension wins: 10 in the database and 20 in the row give 20.
  if (first && first->dimension > *size) *size = first->dimension;
  return 2;
}

// Adds or updates the rows of elements from..to; the symbol's address belongs to element from, not
// to element 0. The checks ahead of the resize change no row, but a full table or a missing
// address met later leaves the elements done so far in place, and created tells how many were
// added.
int link_array(int index, int mode, int from, int to, int size, int* created, STATION_CONTEXT* ctx) {
  *created = 0;
  Linked l;
  int rc = fetch(index, mode, l, ctx);
  if (rc != 0) return rc;
  if ((rc = check_existing(l, ctx)) != 0) return rc;
  if (l.exists) {
    set_arg(ctx->arg1, l.tag);
    set_arg(ctx->arg2, l.type);
    // This has to come before atoi, which would read "10,5" as 10 and let the array pass for one
    // with a single dimension.
    if (std::strchr(l.db_dim, ',')) return LNK_E_MULTIDIM;
    if (size < std::atoi(l.db_dim)) {
      set_arg(ctx->arg3, std::to_string(size));
      return LNK_E_SIZE;
    }
    ctx->arg1[0] = ctx->arg2[0] = '\0';
  }
  // A From below 0 would name elements such as A[-1].
  if (from < 0 || to < from || size <= to) return LNK_E_RANGE;
  int step = address_step(l.type);
  // The size ends up in the rows' 16-bit dimension field, so it is limited before any row is
  // touched.
  if (size > LNK_MAX_ARRAY) {
    set_arg(ctx->arg1, l.type);
    set_arg(ctx->arg2, "65534");
    return LNK_E_MAXSIZE;
  }
  if (!g_rows) return DRV_E_NOMEM;
  char logical[4] = "";
  station_logical(ctx->station, logical);
  const std::string prefix = std::string(l.tag) + "[";
  auto of_station = [&](const DRIVER_ROW& r) { return mode != 2 || std::strcmp(r.station, logical) == 0; };

  DRIVER_ROW* first = nullptr;
  for (int i = 0; i < g_row_count && !first; i++)
    if (starts_with(g_rows[i].tag, prefix) && of_station(g_rows[i])) first = &g_rows[i];

  if (first && size < first->dimension) {
    long highest = -1;
    for (int i = 0; i < g_row_count; i++)
      if (starts_with(g_rows[i].tag, prefix)) highest = std::max(highest, element_index(g_rows[i].tag));
    // Indexes run from 0 to size - 1, so with A[7] as the highest row the size can shrink to 8 but
    // not to 7. Rows of every station count, because the new dimension is written to all of them.
    if (size <= highest) {
      set_arg(ctx->arg1, l.tag);
      set_arg(ctx->arg2, std::to_string(highest));
      return LNK_E_INDEX;
    }
  }
  // Every check is made: from here on, what is done stays done.
  if (first && size != first->dimension)
    for (int i = 0; i < g_row_count; i++)
      if (starts_with(g_rows[i].tag, prefix)) g_rows[i].dimension = static_cast<uint16_t>(size);

  char work[SYM_ADDR_SIZE];
  // work keeps the address in the symbol's notation and is what gets stepped forward; addr is its
  // driver form, made anew for each element. Linking 3 to 5 of a FLOAT from 100 puts elements 3, 4
  // and 5 at 100, 102 and 104.
  put(work, l.address);
  bool described = false;  // the description step of this call was made
  for (int k = from; k <= to; k++) {
    char addr[SYM_ADDR_SIZE];
    driver_address(work, l.type, addr, ctx);
    DRIVER_ROW* row = nullptr;
    // Indexes are compared as numbers, because a resize changes the dimension but not the tag
    // texts: a row A[05] must still be found when the size has become 100.
    if (first)
      for (int i = 0; i < g_row_count && !row; i++)
        if (starts_with(g_rows[i].tag, prefix) && of_station(g_rows[i]) && element_index(g_rows[i].tag) == k)
          row = &g_rows[i];
    if (!row) {
      std::string tag = element(prefix, k, size);
      if (g_row_count >= DRV_MAX_ROWS) {
        set_arg(ctx->arg1, ctx->table);
        set_arg(ctx->arg2, tag);
        return LNK_E_FULL_ARRAY;
      }
      append_row(tag.c_str(), addr, logical, l, size, ctx);
      (*created)++;
      // For a tag the database holds, the first added element settles the description for the
      // whole call: the box appears only if the texts differ, and rows from before take the
      // symbol's comment. Appended rows carry it already.
      if (l.exists && !described) {
        if (std::strcmp(l.db_desc, l.comment) != 0) {
          set_arg(ctx->arg1, element_plain(prefix, k));
          box_info(LNK_E_INFO_DESC);
        }
        if (first) describe_array(prefix, l.comment);
        described = true;
      }
    } else {
      if (std::strcmp(row->address, addr) != 0) {
        put(row->address, addr);
        set_arg(ctx->arg1, element_plain(prefix, k));
        box_info(LNK_E_INFO_ADDRESS);
      }
      if (std::strcmp(row->description, l.comment) != 0) {
        put(row->description, l.comment);
        // describe_array gives the comment to all rows of the array at once, so one box is enough
        // for the call.
        if (!described) {
          set_arg(ctx->arg1, element_plain(prefix, k));
          box_info(LNK_E_INFO_DESC);
          describe_array(prefix, l.comment);
          described = true;
        }
      }
    }
    // Stepping past the last element may fail without harm, since that address is not used. Before
    // that, the message names k + 1, the first element left without an address.
    if (sym_offset_address(work, static_cast<int16_t>(step), ctx) != 0 && k != to) {
      set_arg(ctx->arg1, std::to_string(k + 1));
      set_arg(ctx->arg2, l.tag);
      return LNK_E_NOADDRESS;
    }
  }
  return 0;
}

// Makes one change entry per row, and also writes to the rows: for station types from 2 up, the
// kind split from the address replaces datatype. After a failure out may still hold the entries
// made so far, and the caller has to free that list.
int chg_snapshot(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx, CHANGE_BLOCK** out) {
  *out = nullptr;
  char path[100];
  if (chg_format_pairs(2, path, sizeof path, "TABLE_NAME", ctx->table) != 0) return 1;
  if (chg_list_create(out, nullptr) != 0) {
    *out = nullptr;
    return 1;
  }
  // Types 0 and 1 put STATION ahead of TAG in the primary key, the others TAG ahead of STATION.
  const bool pelk = ctx->station_type < 2;
  for (int i = 0; i < count; i++) {
    DRIVER_ROW& r = rows[i];
    char primary[100], secondary[260];
    int rc = pelk ? chg_format_pairs(4, primary, sizeof primary, "STATION", r.station, "TAG", r.tag)
                  : chg_format_pairs(4, primary, sizeof primary, "TAG", r.tag, "STATION", r.station);
    TAG_RECORD tr;
    std::string dim = r.dimension ? std::to_string(r.dimension) : "";
    if (rc == 0) rc = chg_make_tag_record(&tr, r.tag, r.domain, dim.c_str(), r.type, r.description);
    if (rc == 0) {
      if (pelk) {
        rc = chg_format_values(4, secondary, sizeof secondary, &tr, r.station_name, r.station, r.tag, r.address);
      } else {
        char kind[SYM_ADDR_SIZE] = "", offset[SYM_ADDR_SIZE] = "";
        if (ctx->reader) ctx->reader->splitDriverAddress(r.address, kind, offset);
        // The register kind is what the row's DATATYPE holds from now on.
        DRIVER_ROW& w = r;
        if (ctx->station_type == 2) {
          // A kind too long for the field fails the snapshot; put leaves datatype empty in that
          // case, and the entry would record no kind.
          rc = put(w.u.modbus.datatype, kind) ? 0 : -1;
          if (rc == 0)
            rc = chg_format_values(5, secondary, sizeof secondary, &tr, r.tag, r.station, offset, r.u.modbus.bitoffset,
                                 r.u.modbus.datatype);
        } else {
          rc = put(w.u.modp.datatype, kind) ? 0 : -1;
          if (rc == 0)
            rc = chg_format_values(5, secondary, sizeof secondary, &tr, r.tag, r.station, offset, r.u.modp.bit,
                                 r.u.modp.datatype);
        }
      }
    }
    CHANGE_ENTRY* e = nullptr;
    if (rc == 0) rc = chg_make_entry(&e, "$comm_def", path, primary, secondary);
    if (rc == 0) rc = chg_list_add(*out, e, ' ');
    // The entry is freed here after the add, whether that worked or not, unless the list is no
    // longer live.
    if (e && chg_list_live(*out)) chg_entry_free(e);
    if (rc != 0) {
      // After an allocation failure the module has released every list.
      if (!chg_list_live(*out)) *out = nullptr;
      return 1;
    }
  }
  return 0;
}

namespace {

// After an allocation failure of the change module no list survives.
void forget_released() {
  if (g_chg_before && !chg_list_live(g_chg_before)) g_chg_before = nullptr;
  if (g_chg_after && !chg_list_live(g_chg_after)) g_chg_after = nullptr;
}

int snapshot_into(CHANGE_BLOCK** list, DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx) {
  if (*list) chg_list_free(*list);
  *list = nullptr;
  CHANGE_BLOCK* made = nullptr;
  int rc = chg_snapshot(rows, count, ctx, &made);
  *list = made;
  // A failure while one list is built can release the other as well, so both globals are checked,
  // not just the one being filled.
  forget_released();
  return rc;
}

}  // namespace

int chg_snapshot_before(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx) {
  return snapshot_into(&g_chg_before, rows, count, ctx) != 0 ? LNK_E_BEFORE : 0;
}

int chg_snapshot_after(DRIVER_ROW* rows, int count, STATION_CONTEXT* ctx) {
  return snapshot_into(&g_chg_after, rows, count, ctx) != 0 ? LNK_E_AFTER : 0;
}

// Without a row table the snapshot is taken of zero rows and g_rows is not read.
int link_snapshot_table_before(STATION_CONTEXT* ctx) { return chg_snapshot_before(g_rows, g_rows ? g_row_count : 0, ctx); }

int link_snapshot_table_after(STATION_CONTEXT* ctx) { return chg_snapshot_after(g_rows, g_rows ? g_row_count : 0, ctx); }

void chg_free_lists() {
  // Lists the change module has already released are forgotten first; otherwise they would be
  // freed a second time.
  forget_released();
  if (g_chg_before) chg_list_free(g_chg_before);
  if (g_chg_after) chg_list_free(g_chg_after);
  g_chg_before = g_chg_after = nullptr;
}

int link_validate(STATION_CONTEXT* ctx) {
  char path[100];
  const DRV_TYPE_INFO* t = drv_type_info(ctx->station_type);
  if (!t || chg_format_pairs(2, path, sizeof path, "TABLE_NAME", ctx->table) != 0) return LNK_E_UPDATE;
  forget_released();
  // Without a before list (a snapshot lost for memory) the application refuses to compare: it
  // must never take every row for new.
  int rc = chg_apply(g_main_dialog, g_chg_before, g_chg_after, ctx->sess, ctx->ac, path, t->header, ctx->domain, 0,
                     nullptr);
  forget_released();
  // When the apply is busy or fails, the lists that survive are kept, so the call can be repeated
  // with them. Only success frees them, and a later validation then needs new snapshots.
  if (rc == CHG_R_BUSY) return LNK_BUSY;
  if (rc != 0) return LNK_E_UPDATE;
  chg_free_lists();
  return 0;
}
