// cfg_text.cpp: reading and writing the text form of a configuration database (cnftool's
// load and dump). The text is untrusted: every name, length, number and link is checked, and a
// load is one transaction, so a fault leaves the store as it was.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "cfg_core.h"
#include "kvcfg_text.h"

namespace kvcfg {

namespace {

constexpr int kMaxNameLen = 64;  // AC tasks, CDB and field names
// Also bounds the numbers parse_u32 yields for a field. The error texts in need_name and field
// spell out 64 and 4096 themselves, so a change to either limit needs a change there too.
constexpr int kMaxFieldLen = 4096;

struct Tok {
  std::string key;  // the word, or the part before '='
  std::string val;
  bool eq = false;
};

// Thrown by the splitter and the loader and caught in text_load, which puts the source name and
// line number before the message and returns the code to the caller.
struct TextError {
  std::string what;
  int code = KVCFG_E_SYNTAX;  // the storage's code when the storage failed
};

// Splits a line into words: bare or quoted texts, and key=value pairs whose value may be quoted.
// A '#' at the start of a word begins a comment.
std::vector<Tok> split(const std::string& line) {
  // Quotes may begin or end in the middle of a word, as the loop appends bare and quoted pieces to
  // the same string: ab"c d" gives the one word abc d.
  std::vector<Tok> out;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    // Only a '#' in first position starts a comment; inside a word, as in a#b, it is an ordinary
    // character.
    if (i >= n || line[i] == '#') break;
    Tok t;
    std::string* cur = &t.key;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i++];
      // Only the first unquoted '=' divides the word, so a=b=c gives key a and value b=c. An '='
      // inside quotes never reaches this test, which lets a quoted key contain one.
      if (c == '=' && !t.eq) {
        t.eq = true;
        cur = &t.val;
      } else if (c == '"') {
        for (;;) {
          if (i >= n) throw TextError{"unterminated quoted text"};
          c = line[i++];
          if (c == '"') break;
          // NUL is refused raw here and outside quotes, and as \x00 below, so no token can contain
          // one.
          if (c == '\0') throw TextError{"NUL character in the text"};
          if (c != '\\') {
            *cur += c;
            continue;
          }
          if (i >= n) throw TextError{"unterminated quoted text"};
          c = line[i++];
          switch (c) {
            case 'n': *cur += '\n'; break;
            case 'r': *cur += '\r'; break;
            case 't': *cur += '\t'; break;
            case '\\': *cur += '\\'; break;
            case '"': *cur += '"'; break;
            case 'x': {
              auto hex = [](char h) {
                return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                     : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
              };
              // Each digit is looked up only if it lies within the line, so a line that ends
              // inside the escape yields -1 and the error below. For \x41, a is 4 and b is 1,
              // which gives 65, the letter A.
              int a = i < n ? hex(line[i]) : -1, b = i + 1 < n ? hex(line[i + 1]) : -1;
              if (a < 0 || b < 0) throw TextError{"\\x needs two hexadecimal digits"};
              int v = a * 16 + b;
              if (v == 0) throw TextError{"a text cannot hold \\x00"};
              *cur += char(v);
              // Exactly two digits are consumed, so in \x412 the 2 is ordinary text. The escapes
              // quote writes have two digits as well, which keeps a digit that follows them
              // separate.
              i += 2;
              break;
            }
            default:
              throw TextError{std::string("unknown escape \\") + c};
          }
        }
      } else {
        if (c == '\0') throw TextError{"NUL character in the text"};
        *cur += c;
      }
    }
    // A word written as "" is still pushed, with an empty key. The dump relies on this for an AC
    // without a title, and the loader then sees a fourth word that is empty.
    out.push_back(std::move(t));
  }
  return out;
}

// A word as the dump writes it: bare when that reads back the same, else quoted.
std::string quote(const std::string& s) {
  // An empty text must be quoted, or the word would vanish from the line when read back.
  bool bare = !s.empty();
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '=' || c == '\\') bare = false;
  if (bare) return s;
  std::string r = "\"";
  // The bytes are taken as unsigned so that one above 0x7F prints as two hexadecimal digits; a
  // negative value would be widened to int and print as eight.
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Room for the backslash, the x, two digits and the closing NUL.
          char b[5];
          std::snprintf(b, sizeof b, "\\x%02X", c);
          r += b;
        } else {
          r += char(c);
        }
    }
  }
  return r + "\"";
}

// Accepts the bytes 0x21 to 0x7E only. The parameter what names the item at the start of the error
// message.
void need_name(const std::string& what, const std::string& s) {
  if (s.empty() || int(s.size()) > kMaxNameLen) throw TextError{what + " must have 1 to 64 characters"};
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F) throw TextError{what + " \"" + s + "\" holds a blank or a character outside ASCII"};
}

bool parse_u32(const std::string& s, uint32_t& v) {
  // Ten digits are enough for 4294967295, and the largest ten-digit number fits easily in 64 bits,
  // so the sum cannot overflow before the range test. Longer input is refused even if it is only
  // padded with zeros.
  if (s.empty() || s.size() > 10) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + uint64_t(c - '0');
  }
  // 4294967296 passes the length test and is stopped here; v is left untouched on every failure.
  if (n > UINT32_MAX) return false;
  v = uint32_t(n);
  return true;
}

// Letter case is ignored, and -1 marks an unknown word, which field turns into an error.
int role_of(const std::string& s) {
  if (same_nocase(s, "plain")) return ROLE_PLAIN;
  if (same_nocase(s, "domain")) return ROLE_DOMAIN;
  if (same_nocase(s, "sequence")) return ROLE_SEQUENCE;
  if (same_nocase(s, "selection")) return ROLE_SELECTION;
  return -1;
}

const char* role_name(int r) {
  // Indexed by the role's value, so the order must follow the ROLE_ constants, and the words must
  // be those role_of accepts, or a dump would not load again.
  static const char* const n[] = {"plain", "domain", "sequence", "selection"};
  return r >= 0 && r <= ROLE_SELECTION ? n[r] : "plain";
}

// The loader: a copy of the stored definitions, kept up to date as the text adds to them.
class Loader {
 public:
  Loader(Backend& be, const Schema& s) : be_(be) {
    s_.acs.assign(s.acs.begin(), s.acs.end());
    s_.cdbs.assign(s.cdbs.begin(), s.cdbs.end());
  }

  // Takes one split line, which must have at least one word because t[0] is read at once;
  // text_load skips blank and comment lines for that reason. The handlers keep the nesting in ac_
  // and cdb_.
  void line(const std::vector<Tok>& t) {
    const std::string& k = t[0].key;
    if (t[0].eq) throw TextError{"a line begins with a keyword"};
    if (k == "ac") return ac(t);
    if (k == "tag") return tag(t);
    if (k == "cdb") return cdb(t);
    if (k == "field") return field(t);
    if (k == "row") return row(t);
    if (k == "end") return end(t);
    throw TextError{"unknown keyword " + quote(k)};
  }

  // Called after each text, so an ac or cdb block cannot begin in one text and end in another. The
  // inner block is reported first.
  void finish() {
    if (cdb_) throw TextError{"cdb " + cdb_->name + " has no end"};
    if (ac_) throw TextError{"ac " + ac_->task + " has no end"};
  }

 private:
  // Turns a storage failure into the same exception as a syntax fault, so that it too ends in the
  // rollback and is reported with the line that caused it. The storage's own code is kept for the
  // caller.
  void check(int r) {
    if (r) throw TextError{std::string(kvCfg_error_text(r)) + ": " + be_.why, r};
  }
  // The limits count the keyword: "ac TASK FILE [TITLE]" is 3 to 4 words. A key=value word is
  // refused, so a name that contains '=' must be quoted.
  static void words(const std::vector<Tok>& t, size_t least, size_t most, const char* usage) {
    if (t.size() < least || t.size() > most) throw TextError{std::string("usage: ") + usage};
    for (size_t i = 1; i < t.size(); i++)
      if (t[i].eq) throw TextError{std::string("usage: ") + usage};
  }

  void ac(const std::vector<Tok>& t) {
    if (ac_) throw TextError{"ac inside ac " + ac_->task};
    words(t, 3, 4, "ac TASK FILE [TITLE]");
    need_name("an AC's task", t[1].key);
    need_name("an AC's file name", t[2].key);
    if (t.size() == 4 && t[3].key.size() > 255) throw TextError{"an AC's title has at most 255 characters"};
    // An AC is recognised by task and file together, ignoring letter case. One that exists is
    // reopened, so a text can add CDBs, fields and rows to it.
    for (AcDef& a : s_.acs)
      if (same_nocase(a.task, t[1].key) && same_nocase(a.file, t[2].key)) ac_ = &a;
    if (!ac_) {
      AcDef a;
      a.task = t[1].key;
      a.file = t[2].key;
      a.title = t.size() == 4 ? t[3].key : "";
      // Stored before it is copied into s_, because the id read from the copy below must be the
      // one the storage assigned.
      check(be_.add_ac(a));
      s_.acs.push_back(a);
      ac_ = &s_.acs.back();
    } else if (t.size() == 4 && ac_->title != t[3].key) {
      // A title is changed only when the line gives one; leaving it out keeps the stored title,
      // while "" clears it.
      check(be_.set_ac_title(ac_->id, t[3].key));
      ac_->title = t[3].key;
    }
    ac_id_ = ac_->id;
  }

  // Searches the current AC only, so two ACs may each have a CDB of the same name.
  CdbDef* find_cdb(const std::string& name) {
    for (CdbDef& c : s_.cdbs)
      if (c.ac == ac_id_ && same_nocase(c.name, name)) return &c;
    return nullptr;
  }

  void cdb(const std::vector<Tok>& t) {
    if (!ac_) throw TextError{"cdb outside an ac"};
    if (cdb_) throw TextError{"cdb inside cdb " + cdb_->name};
    words(t, 2, 4, "cdb NAME [related HEADER]");
    need_name("a CDB's name", t[1].key);
    // Three words would mean a name and "related" without its header, a count the range given to
    // words lets through.
    if (t.size() == 3 || (t.size() == 4 && t[2].key != "related")) throw TextError{"usage: cdb NAME [related HEADER]"};
    int64_t header = 0;
    if (t.size() == 4) {
      CdbDef* h = find_cdb(t[3].key);
      if (!h) throw TextError{"header CDB " + t[3].key + " is not defined"};
      // Relations are one level deep: a header may not have a header itself. The dump depends on
      // this, as it writes related rows directly under header rows and goes no deeper.
      if (h->header) throw TextError{"CDB " + h->name + " is itself related to a header"};
      header = h->id;
    }
    if (same_nocase(t[1].key, "OBJECT")) throw TextError{"OBJECT names the object database"};
    cdb_ = find_cdb(t[1].key);
    if (cdb_) {
      // The relation of an existing CDB cannot be changed by a load, and leaving out "related" for
      // a CDB that has a header counts as a difference.
      if (cdb_->header != header) throw TextError{"CDB " + cdb_->name + " exists already with another header"};
    } else {
      CdbDef c;
      c.ac = ac_id_;
      c.name = t[1].key;
      c.header = header;
      check(be_.add_cdb(c));
      s_.cdbs.push_back(c);
      cdb_ = &s_.cdbs.back();
    }

  }

  void field(const std::vector<Tok>& t) {
    if (!cdb_) throw TextError{"field outside a cdb"};
    words(t, 3, 4, "field NAME MAXLEN [plain|domain|sequence|selection]");
    need_name("a field's name", t[1].key);
    uint32_t maxlen = 0;
    if (!parse_u32(t[2].key, maxlen) || maxlen > kMaxFieldLen) throw TextError{"a field's length is 0 to 4096"};
    int role = t.size() == 4 ? role_of(t[3].key) : ROLE_PLAIN;
    if (role < 0) throw TextError{"unknown field role " + quote(t[3].key)};
    for (const FldDef& f : cdb_->flds) {
      if (!same_nocase(f.name, t[1].key)) continue;
      // Repeating a field with the same length and role does nothing, so definitions can be loaded
      // again over themselves; a difference is an error, not an update.
      if (f.maxlen != int(maxlen) || f.role != role) throw TextError{"field " + f.name + " exists already with another length or role"};
      return;
    }
    // A CDB has at most one domain and one sequence field, because a row record has a single place
    // for each. Plain and selection fields may be many.
    for (const FldDef& f : cdb_->flds)
      if ((role == ROLE_DOMAIN || role == ROLE_SEQUENCE) && f.role == role)
        throw TextError{"CDB " + cdb_->name + " has a " + role_name(role) + " field already"};
    if (role == ROLE_SELECTION) {
      // A CDB without a header finds no match here, so h stays null and the selection field is
      // refused.
      const CdbDef* h = nullptr;
      for (const CdbDef& c : s_.cdbs)
        if (c.id == cdb_->header) h = &c;
      bool ok = false;
      if (h)
        for (const FldDef& f : h->flds) ok = ok || (f.role == ROLE_PLAIN && same_nocase(f.name, t[1].key));
      if (!ok) throw TextError{"a selection field names a field of the header CDB"};
    }
    FldDef f;
    f.name = t[1].key;
    f.maxlen = int(maxlen);
    f.role = role;
    check(be_.add_fld(cdb_->id, f));
    // Added to the copy as well, so that later fields and rows in the same load are checked
    // against it.
    cdb_->flds.push_back(f);
  }

  void end(const std::vector<Tok>& t) {
    words(t, 1, 1, "end");
    // The same word closes both kinds of block, the innermost first: inside a cdb it ends the cdb,
    // and the next one ends the ac.
    if (cdb_) {
      cdb_ = nullptr;
      return;
    }
    if (!ac_) throw TextError{"end without ac or cdb"};
    ac_ = nullptr;
  }

  void row(const std::vector<Tok>& t) {
    if (!ac_ || cdb_) throw TextError{"row belongs inside an ac, after the cdb definitions"};
    if (t.size() < 2 || t[1].eq) throw TextError{"usage: row CDB [FIELD=VALUE]..."};
    CdbDef* c = find_cdb(t[1].key);
    if (!c) throw TextError{"CDB " + t[1].key + " is not defined in this AC"};
    RowRec r;
    r.cdb = c->id;
    if (c->header) {
      // A related row belongs to the header row loaded last before it, so the order of lines
      // carries the link. Only rows from this load count; header rows already in the store are not
      // considered.
      auto it = last_row_.find(c->header);
      if (it == last_row_.end()) throw TextError{"a row of related CDB " + c->name + " comes before any row of its header"};
      r.parent = it->second.id;
      // The domain starts as the header row's and is replaced if the line gives the CDB's own
      // domain field a value.
      r.domain = it->second.domain;
    }
    bool seq_given = false;
    std::set<int64_t> seen;
    for (size_t i = 2; i < t.size(); i++) {
      if (!t[i].eq) throw TextError{"row values are FIELD=VALUE"};
      const FldDef* f = nullptr;
      for (const FldDef& d : c->flds)
        if (same_nocase(d.name, t[i].key)) f = &d;
      if (!f) throw TextError{"CDB " + c->name + " has no field " + quote(t[i].key)};
      // Compared by field id, so the same field written in two letter cases is still caught.
      if (!seen.insert(f->id).second) throw TextError{"field " + f->name + " given twice"};
      if (f->role == ROLE_SELECTION) throw TextError{"selection field " + f->name + " takes its value from the header row"};
      if (f->role == ROLE_SEQUENCE) {
        if (!parse_u32(t[i].val, r.seq)) throw TextError{"sequence value " + quote(t[i].val) + " is not a 32-bit number"};
        // A sequence of 0 counts as not given, and the row then gets the next free number below.
        seq_given = r.seq != 0;
        continue;
      }
      if (int(t[i].val.size()) > f->maxlen)
        throw TextError{"value of " + f->name + " has " + std::to_string(t[i].val.size()) +
                        " characters, at most " + std::to_string(f->maxlen)};
      if (f->role == ROLE_DOMAIN) r.domain = t[i].val;
      else r.vals[f->id] = t[i].val;
    }
    // A domain given on the line was measured above, so this catches one taken from a header whose
    // domain field allows more characters than this one.
    for (const FldDef& d : c->flds)
      if (d.role == ROLE_DOMAIN && int(r.domain.size()) > d.maxlen)
        throw TextError{"inherited domain " + quote(r.domain) + " is too long for " + d.name};
    if (!seq_given) {
      // The number follows the highest in the CDB: after 7 comes 8, and a maximum of -1 gives 0.
      // At 4294967295 the load stops, since one more would wrap to 0 in 32 bits.
      int64_t max = -1;
      check(be_.max_seq(c->id, max));
      if (max >= int64_t(UINT32_MAX)) throw TextError{"no sequence number left in " + c->name};
      r.seq = uint32_t(max + 1);
    }
    check(be_.insert_row(r));
    // Kept after the insert, because related rows take their parent from the id in this copy.
    if (!c->header) last_row_[c->id] = r;
  }

  void tag(const std::vector<Tok>& t) {
    if (ac_) throw TextError{"tag inside an ac"};
    if (t.size() < 2 || t[1].eq) throw TextError{"usage: tag NAME [domain=V] [dimension=V] [type=V] [description=V]"};
    TagRec r;
    r.attr[0] = t[1].key;
    // The positions match the indexes of attr. The search below starts at 1, so name= is not
    // accepted as an attribute; the name is the second word of the line.
    static const char* const keys[] = {"name", "domain", "dimension", "type", "description"};
    std::set<int> seen;
    for (size_t i = 2; i < t.size(); i++) {
      int k = -1;
      for (int j = 1; j < kTagAttrs; j++)
        if (t[i].eq && same_nocase(t[i].key, keys[j])) k = j;
      if (k < 0) throw TextError{"tag attributes are domain=, dimension=, type= and description="};
      if (!seen.insert(k).second) throw TextError{std::string("attribute ") + keys[k] + " given twice"};
      r.attr[k] = t[i].val;
    }
    // Index 0 is included, so the name is measured against its own limit here too.
    for (int i = 0; i < kTagAttrs; i++)
      if (int(r.attr[i].size()) > kAttrMax[i])
        throw TextError{std::string("tag ") + keys[i] + " has " + std::to_string(r.attr[i].size()) +
                        " characters, at most " + std::to_string(kAttrMax[i])};
    if (r.attr[0].empty()) throw TextError{"a tag needs a name"};
    TagRec old;
    bool found = false;
    check(be_.find_tag(r.attr[0], old, found));
    // Unlike a definition, a tag that exists is an error even if its attributes are the same. The
    // message shows the stored spelling beside the given one.
    if (found) throw TextError{"tag " + quote(r.attr[0]) + " exists already (as " + quote(old.attr[0]) + ")"};
    check(be_.insert_tag(r));
  }

  // The definitions in deques, whose elements stay in place as they grow.
  struct Defs {
    std::deque<AcDef> acs;
    std::deque<CdbDef> cdbs;
  };
  Backend& be_;
  Defs s_;
  AcDef* ac_ = nullptr;
  CdbDef* cdb_ = nullptr;
  // The id of the AC opened last, used by find_cdb and for new CDBs.
  int64_t ac_id_ = 0;
  std::map<int64_t, RowRec> last_row_;  // the last row loaded of each header CDB
};

// Opens the store, reads its definitions and checks them, stopping at the first failure; each step
// runs only while r is 0. Both load and dump therefore start from a schema that check_schema
// accepted.
int open_store(const std::string& kvapp, std::unique_ptr<Backend>& be, Schema& s, std::string& err) {
  std::string why;
  int r = open_backend(kvapp, be, why);
  if (!r && (r = be->load_schema(s)) != 0) why = be->why;
  if (!r) r = check_schema(s, why);
  if (r) err = kvapp + ": " + kvCfg_error_text(r) + ": " + why;
  return r;
}

}  // namespace

int text_load(const std::string& kvapp, const std::string& text, const std::string& source,
              std::string& err) {
  // The source name serves only to label error messages.
  return text_load(kvapp, {{source, text}}, err);
}

int text_load(const std::string& kvapp, const std::vector<std::pair<std::string, std::string>>& texts,
              std::string& err) {
  KVCFG_LOCK;
  std::unique_ptr<Backend> be;
  Schema s;
  if (int r = open_store(kvapp, be, s, err)) return r;
  if (int r = be->begin()) {
    err = kvapp + ": " + kvCfg_error_text(r) + ": " + be->why;
    return r;
  }
  // One loader and one transaction serve all the texts, so a later text can use CDBs defined in an
  // earlier one, and a fault in the last text undoes the first as well.
  Loader ld(*be, s);
  for (const auto& [source, text] : texts) {
    size_t at = 0;
    int lineno = 0;
    try {
      while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        lineno++;
        // A backslash at the end of a line joins the next one.
        while (!line.empty() && line.back() == '\\' && at < text.size()) {
          // The backslash is dropped and the next line added without a space, so a word or quoted
          // text can run across the break. The line number advances too, so an error in a joined
          // line names the last line of the join.
          line.pop_back();
          size_t n2 = text.find('\n', at);
          if (n2 == std::string::npos) n2 = text.size();
          line += text.substr(at, n2 - at);
          at = n2 + 1;
          lineno++;
        }
        std::vector<Tok> t = split(line);
        if (!t.empty()) ld.line(t);
      }
      ld.finish();
    } catch (const TextError& e) {
      be->rollback();
      err = source + ":" + std::to_string(lineno) + ": " + e.what;
      return e.code;
    }
  }
  if (int r = be->commit()) {
    err = kvapp + ": " + kvCfg_error_text(r) + ": " + be->why;
    return r;
  }
  return 0;
}

int text_dump(const std::string& kvapp, const std::string& ac, std::string& out, std::string& err) {
  KVCFG_LOCK;
  std::unique_ptr<Backend> be;
  Schema s;
  if (int r = open_store(kvapp, be, s, err)) return r;
  out.clear();
  // Shared by the failures below; it reads be->why, so the reason must be in place before it is
  // called.
  auto fail = [&](int r) {
    err = kvapp + ": " + kvCfg_error_text(r) + ": " + be->why;
    return r;
  };
  // One read transaction: the dump shows one state of the store.
  if (int r = be->begin_read()) return fail(r);
  struct Reader {
    Backend& be;
    std::string& out;
    // Appends to v in the order list_rows gives. An id that get_row does not find is skipped
    // without an error.
    int rows(const CdbDef& c, const RowFilter& f, std::vector<RowRec>& v) {
      std::vector<int64_t> ids;
      if (int r = be.list_rows(c.id, f, ids)) return r;
      for (int64_t id : ids) {
        RowRec row;
        bool found = false;
        if (int r = be.get_row(id, row, found)) return r;
        if (found) v.push_back(std::move(row));
      }
      return 0;
    }
    void row(const CdbDef& c, const RowRec& r, const char* indent) {
      out += indent;
      out += "row " + quote(c.name);
      for (const FldDef& f : c.flds) {
        std::string v;
        // Left out because the loader refuses a value for a selection field.
        if (f.role == ROLE_SELECTION) continue;
        if (f.role == ROLE_SEQUENCE) v = std::to_string(r.seq);
        else if (f.role == ROLE_DOMAIN) v = r.domain;
        else if (auto it = r.vals.find(f.id); it != r.vals.end()) v = it->second;
        // Empty values are not written; for a plain field the loader likewise stores nothing when
        // the field is absent.
        if (!v.empty()) out += " " + quote(f.name) + "=" + quote(v);
      }
      out += "\n";
    }
  } rd{*be, out};
  int r = 0;
  std::map<int64_t, size_t> written;  // related rows dumped, by CDB
  for (const AcDef& a : s.acs) {
    // The filter matches either the task or the file name, ignoring letter case; an empty one
    // selects every AC.
    if (!ac.empty() && !same_nocase(a.task, ac) && !same_nocase(a.file, ac)) continue;
    out += "ac " + quote(a.task) + " " + quote(a.file) + " " + quote(a.title) + "\n";
    std::vector<const CdbDef*> cdbs;
    for (const CdbDef& c : s.cdbs)
      if (c.ac == a.id) cdbs.push_back(&c);
    // All the definitions of an AC come before its rows, as the loader takes a row only when its
    // CDB is known and no cdb block is open.
    for (const CdbDef* c : cdbs) {
      out += "  cdb " + quote(c->name);
      if (c->header)
        for (const CdbDef* h : cdbs)
          if (h->id == c->header) out += " related " + quote(h->name);
      out += "\n";
      for (const FldDef& f : c->flds) {
        out += "    field " + quote(f.name) + " " + std::to_string(f.maxlen);
        if (f.role != ROLE_PLAIN) out += std::string(" ") + role_name(f.role);
        out += "\n";
      }
      out += "  end\n";
    }
    for (const CdbDef* h : cdbs) {
      // Related CDBs are passed over here; their rows are written under the header rows below.
      if (h->header) continue;
      std::vector<RowRec> hrows;
      if ((r = rd.rows(*h, RowFilter(), hrows)) != 0) break;
      // Each header row is followed at once by its related rows from all related CDBs, since the
      // loader links a related row to the last header row before it.
      for (const RowRec& hr : hrows) {
        rd.row(*h, hr, "  ");
        for (const CdbDef* c : cdbs) {
          if (c->header != h->id) continue;
          RowFilter f;
          f.by_parent = true;
          f.parent = hr.id;
          std::vector<RowRec> rrows;
          // This break leaves only the innermost loop; the tests of r after each loop carry the
          // failure outwards to end_read.
          if ((r = rd.rows(*c, f, rrows)) != 0) break;
          for (const RowRec& rr : rrows) rd.row(*c, rr, "    ");
          written[c->id] += rrows.size();
        }
        if (r) break;
      }
      if (r) break;
    }
    if (r) break;
    // Related rows whose header row is gone (only a damaged file has them) cannot be written:
    // the dump fails rather than leave them out.
    for (const CdbDef* c : cdbs) {
      if (!c->header) continue;
      std::vector<int64_t> all;
      if ((r = be->list_rows(c->id, RowFilter(), all)) != 0) break;
      // A CDB that had no related rows written reads as 0 here. With 5 rows stored and 3 written,
      // the message reports 2.
      if (all.size() != written[c->id]) {
        // Set by hand because the storage itself reported no fault; fail then builds the message
        // from it in the usual way.
        be->why = std::to_string(all.size() - written[c->id]) + " rows of " + c->name + " belong to no header row";
        r = KVCFG_E_DAMAGED;
        break;
      }
    }
    if (r) break;
    out += "end\n";
  }
  // Tags stand outside any AC, so they are written only when the whole store is dumped, and after
  // the last end, where the loader accepts them.
  if (!r && ac.empty()) {
    std::vector<int64_t> ids;
    r = be->list_tags(ids);
    static const char* const keys[] = {"name", "domain", "dimension", "type", "description"};
    for (size_t i = 0; !r && i < ids.size(); i++) {
      TagRec t;
      bool found = false;
      if ((r = be->get_tag(ids[i], t, found)) != 0 || !found) continue;
      out += "tag " + quote(t.attr[0]);
      for (int k = 1; k < kTagAttrs; k++)
        if (!t.attr[k].empty()) out += std::string(" ") + keys[k] + "=" + quote(t.attr[k]);
      out += "\n";
    }
  }
  // Reached on success and on failure alike, as the loops above break out instead of returning.
  be->end_read();
  if (r) {
    // A failed dump hands back no partial text.
    out.clear();
    return fail(r);
  }
  return 0;
}

}  // namespace kvcfg
