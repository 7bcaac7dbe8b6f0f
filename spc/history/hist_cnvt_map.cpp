// The map file of a conversion and the external database's counters: which locations to take
// over, which subgroups each holds and the last sample and subgroup ids of each subgroup.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvpath.h"
#include "spccnvt.h"
#include "spcmsg.h"
#include "spcutil.h"

namespace {

constexpr int kChunk = 79;     // the file is read in chunks of at most this many characters
constexpr int kPathMax = 512;

// The end is cut first, so n is the shortened length and the move of n - i + 1 bytes takes the
// terminator along. A text of blanks alone is already empty by then.
void trim(char* s)
{
  size_t n = std::strlen(s);
  while (n && std::isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  size_t i = 0;
  while (s[i] && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  if (i) std::memmove(s, s + i, n - i + 1);
}

// The words of a chunk, each at most CNVT_WORD characters (a longer word continues as the next).
int split_words(const char* chunk, char words[3][CNVT_WORD + 1])
{
  int n = 0;
  const char* p = chunk;
  // Stops after three words; the rest of the chunk is not looked at.
  while (n < 3) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) p++;
    if (!*p) break;
    int k = 0;
    while (*p && !std::isspace(static_cast<unsigned char>(*p)) && k < CNVT_WORD) words[n][k++] = *p++;
    words[n][k] = '\0';
    n++;
  }
  return n;
}

// The pair of table names is the key. The location name plays no part, so two locations may share
// a name.
RQT5_LOC* find_loc(RQT5_LOC* l, const char* smp, const char* sub)
{
  for (; l; l = l->next)
    if (!std::strcmp(l->smp_table, smp) && !std::strcmp(l->sub_table, sub)) return l;
  return nullptr;
}

int bad_line(const char* text, int line)
{
  spc_report(nullptr, nullptr, spc_msg_fmt(12053, {text, line}), SPC_SEV_ERROR);
  return -1;
}

// Returns the number of locations added, or -1 after a report. On failure the entries linked so
// far stay in *locs for cnvt_read_map to free.
int read_chunks(FILE* f, const char* text, RQT5_LOC** locs)
{
  char chunk[kChunk + 1];
  int line = 0, count = 0;
  while (std::fgets(chunk, sizeof chunk, f)) {
    line++;
    chunk[std::strcspn(chunk, "\r\n")] = '\0';
    trim(chunk);
    // Tested after trimming, so an indented asterisk also starts a comment.
    if (!chunk[0] || chunk[0] == '*') continue;
    char w[3][CNVT_WORD + 1] = {};
    if (split_words(chunk, w) < 3) return bad_line(text, line);
    // The table names are spliced into the SQL texts that read, delete and drop the tables.
    if (!dbs_is_identifier(w[0]) || !dbs_is_identifier(w[1])) return bad_line(text, line);
    // The first line for a table pair wins; a repeat is neither an error nor counted, even if its
    // location name differs.
    if (find_loc(*locs, w[0], w[1])) continue;
    RQT5_LOC* l = static_cast<RQT5_LOC*>(spc_zalloc(sizeof(RQT5_LOC)));
    if (!l) {
      spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"RQT5_LOC"}), SPC_SEV_ERROR);
      return -1;
    }
    // w is zeroed for each chunk, so copying whole fields brings zeros behind the words and
    // nothing from an earlier line.
    std::memcpy(l->smp_table, w[0], sizeof l->smp_table);
    std::memcpy(l->sub_table, w[1], sizeof l->sub_table);
    std::memcpy(l->name, w[2], sizeof l->name);
    l->next = *locs;
    *locs = l;
    count++;
  }
  return count;
}

RQT5_SUB* find_sub(RQT5_LOC* l, const char* name)
{
  for (RQT5_SUB* s = l->subs; s; s = s->next)
    if (!std::strcmp(s->name, name)) return s;
  return nullptr;
}

RQT5_SUB* add_sub(RQT5_LOC* l, const char* name)
{
  RQT5_SUB* s = static_cast<RQT5_SUB*>(spc_zalloc(sizeof(RQT5_SUB)));
  if (!s) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"RQT5_LOC"}), SPC_SEV_ERROR);
    return nullptr;
  }
  // strncpy adds no terminator to a name of CNVT_SUBNAME characters; the zeroed allocation has to
  // supply it.
  std::strncpy(s->name, name, CNVT_SUBNAME);
  s->next = l->subs;
  l->subs = s;
  return s;
}

// The rest of key after prefix and "_", or null.
const char* after_prefix(const char* key, const char* prefix)
{
  size_t n = std::strlen(prefix);
  // The underscore must follow at once: prefix "SMP1" accepts "SMP1_A" and yields "A", but refuses
  // "SMP10_A". An empty prefix matches nothing.
  if (!n || std::strncmp(key, prefix, n) || key[n] != '_') return nullptr;
  return key + n + 1;
}

}  // namespace

// Returns the number of locations, 0 for a file without entries, or -1 after a report. A list
// already in *locs is overwritten, not freed, so the caller must release it first.
int cnvt_read_map(const char* file, RQT5_LOC** locs)
{
  if (!file || !locs) {
    spc_report(nullptr, nullptr, spc_msg_fmt(16515, {"MAPFILE || LOCS"}), SPC_SEV_CODE);
    return -1;
  }
  *locs = nullptr;
  PATH_OBJ* p = path_parse(nullptr, file);
  if (!p) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"NPATH"}), SPC_SEV_ERROR);
    return -1;
  }
  char* text = static_cast<char*>(spc_zalloc(kPathMax + 1));
  if (!text) {
    path_free(p);
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"PATH"}), SPC_SEV_ERROR);
    return -1;
  }
  path_text(p, text, kPathMax + 1);
  path_free(p);
  FILE* f = std::fopen(text, "r");
  if (!f) {
    spc_report(nullptr, nullptr, spc_msg_fmt(12052, {text}), SPC_SEV_ERROR);
    std::free(text);
    return -1;
  }
  int n = read_chunks(f, text, locs);
  std::fclose(f);
  std::free(text);
  // A bad line discards the whole map, so the caller never works with part of the locations.
  if (n < 0) cnvt_free_locations(locs);
  return n;
}

// Called for each counter row, with the CNVT_SIDS of cnvt_read_sids as user. The first location
// whose table name fits the key takes the value; a key that fits none is ignored with 0.
int cnvt_sid_row(const DBS_SID* sid, void* user)
{
  CNVT_SIDS* c = static_cast<CNVT_SIDS*>(user);
  if (!sid || !c) return -1;
  const char* key = sid->key_ref;
  int32_t value = int32_t(sid->cur_val);
  for (RQT5_LOC* l = c->locs; l; l = l->next) {
    if (const char* rest = after_prefix(key, l->smp_table)) {
      // Compared as stored: a name longer than a subgroup name is one subgroup, not one per counter.
      char name[CNVT_SUBNAME + 1] = {};
      std::strncpy(name, rest, CNVT_SUBNAME);
      RQT5_SUB* s = find_sub(l, name);
      // add_sub has already reported, and failed tells cnvt_read_sids to keep that message.
      if (!s && !(s = add_sub(l, name))) return c->failed = 1, -1;
      s->last_smp = value;
      return 0;
    }
    if (const char* rest = after_prefix(key, l->sub_table)) {
      char name[CNVT_SUBNAME + 1] = {};
      std::strncpy(name, rest, CNVT_SUBNAME);
      RQT5_SUB* s = find_sub(l, name);
      if (!s) {
        // With the key "SUB1_A_MVG", the lookup of "A_MVG" comes first, so a known subgroup of
        // that very name keeps its counter. Otherwise the value goes to last_mvg of "A", provided
        // "A" is already in the list; if not, "A_MVG" becomes a subgroup of its own.
        if (const char* mvg = std::strstr(rest, "_MVG")) {
          std::string base(rest, size_t(mvg - rest));
          // A longer base could not equal a stored name, since those are cut to CNVT_SUBNAME.
          if (base.size() <= size_t(CNVT_SUBNAME))
            if (RQT5_SUB* b = find_sub(l, base.c_str())) {
              b->last_mvg = value;
              return 0;
            }
        }
        if (!(s = add_sub(l, name))) return c->failed = 1, -1;
      }
      s->last_sub = value;
      return 0;
    }
  }
  return 0;
}

int cnvt_read_sids(DBS_SESSION* source, RQT5_LOC* locs)
{
  CNVT_SIDS c{locs, 0};
  int n = dbs_list_sids(source, CNVT_SID_TBL, nullptr, cnvt_sid_row, &c);
  // Takes the database error text just when the listing itself failed; after a failed callback it
  // would replace the message of add_sub.
  if (n < 0 && !c.failed) spc_msg_set(dbs_get_errtext());
  return c.failed ? -1 : n;
}

void cnvt_free_locations(RQT5_LOC** locs)
{
  if (!locs) return;
  while (RQT5_LOC* l = *locs) {
    *locs = l->next;
    // The subgroups go before their location, whose memory holds the head of their list. *locs
    // ends up null.
    while (RQT5_SUB* s = l->subs) {
      l->subs = s->next;
      std::free(s);
    }
    btbl_free(l->smp);
    btbl_free(l->sub);
    std::free(l);
  }
}
