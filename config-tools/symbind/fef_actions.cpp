// fef_actions.cpp: the FEF analysis (fef_analysis.h): the FEF lexer over the PLC-language
// scanner, the actions of the data-unit grammar and the analysis itself.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "analex.h"
#include "fef_parse.hpp"
#include "fef_state.h"
#include "sym_ui.h"
#include "synlex.h"

// Reads one exchange file and turns its variable declarations into entries of the caller's list.
// fef_analyse skips to the data unit and runs fefparse_parse, which pulls tokens through
// fefparse_lex and calls the fef_ actions as it recognises parts of the text. The actions gather
// one declaration's fields in the module-wide state g, and fef_declaration or fef_bad_declaration
// makes an entry of them and clears them for the next. Syntax errors end in g.failure, from which
// fef_analyse picks the result and the missing keyword.
int fefparse_parse(void);

namespace {

enum { LINE_BUF = 2051, FIELD_MAX = 512, SYMBOL_MAX = 32 };

// The scanner with the text of the current source line (original case, CR dropped) and the
// progress bar stepped at every line feed.
class FefLex : public AnaLex {
 public:
  explicit FefLex(void* progress) : progress_(progress) {}
  int yygetc() override {
    int c = raw_getc();
    if (c >= 0 && c != '\r') {
      // A longer line keeps its first characters for the error file and is read on.
      if (line_.size() < LINE_BUF) line_ += char(c);
      // A semicolon closes the source text too, so several declarations on one line each get their
      // own; the semicolon stays in the text, while the line feed is dropped.
      if (c == '\n' || c == ';') {
        if (c == '\n') line_.pop_back();
        source_ = line_;
        line_.clear();
        if (c == '\n' && progress_ && sym_ui()->progress_step) sym_ui()->progress_step(progress_);
      }
    }
    return yyfold(c);
  }
  int next() {
    for (;;) {
      int t = yylex();
      if (t != '\t' && t != '\n' && t != '\r' && t != ' ') return t;
    }
  }
  const std::string& source() const { return source_; }

 private:
  void* progress_;
  std::string line_, source_;
};

struct STATE {
  FefLex* lex = nullptr;
  FEF_VAR_LIST* list = nullptr;
  const FEF_CLASSES* admitted = nullptr;
  // stage is the status a syntax error would record at this point, 0 for none; failure is the
  // first status recorded and is not overwritten.
  int stage = 0, failure = 0;
  bool end_var = false;
  int field = 1;
  int last_token = 0;
  std::string symbol, address, type, comment1, comment2;
  // The parser's semantic values are indexes into this vector, so clearing it makes the values
  // handed out before stale.
  std::vector<std::string> texts;
  std::unordered_map<int32_t, int> keywords;
};
STATE g;
int fef_token();

void clear_fields() {
  g.symbol.clear();
  g.address.clear();
  g.type.clear();
  g.comment1.clear();
  g.comment2.clear();
  g.texts.clear();
}

const std::string& text_of(int i) {
  static const std::string none;
  return i >= 0 && size_t(i) < g.texts.size() ? g.texts[size_t(i)] : none;
}

std::string field_text(int i) { return text_of(i).substr(0, FIELD_MAX); }

void build_keywords() {
  if (!g.keywords.empty()) return;
  const struct {
    const char* word;
    int token;
  } k[] = {{"DA_TYPE", DA_TYPE}, {"LOCATION", LOCATION}, {"NAME", NAME}, {"VERSION", VERSION}, {"DATE", DATE},
           {"D", D}, {"DATE_AND_TIME", DATE_AND_TIME}, {"DT", DT}, {"BODY", BODY}, {"VAR_GLOBAL", VAR_GLOBAL},
           {"END_VAR", END_VAR}, {"STRING", STRING}, {"AT", AT}, {"TIME", K_TIME}, {"BOOL", K_BOOL},
           {"EBOOL", K_EBOOL}, {"BYTE", K_BYTE}, {"WORD", K_WORD}, {"DWORD", K_DWORD}, {"LWORD", K_LWORD},
           {"REAL", K_REAL}, {"LREAL", K_LREAL}, {"TIME_OF_DAY", K_TIME_OF_DAY}, {"TOD", K_TOD}, {"SINT", K_SINT},
           {"INT", K_INT}, {"DINT", K_DINT}, {"LINT", K_LINT}, {"USINT", K_USINT}, {"UINT", K_UINT},
           {"UDINT", K_UDINT}, {"ULINT", K_ULINT}, {"AR_X", K_AR_X}, {"AR_R", K_AR_R}, {"AR_W", K_AR_W},
           {"AR_D", K_AR_D}, {"T", K_T}, {"TM", K_TM}, {"MN", K_MN}, {"C", K_C}, {"R", K_R}, {"DR", K_DR},
           {"M", K_M}, {"MS", K_MS}, {"S", K_S}, {"YES", K_YES}, {"NO", K_NO}, {"TP", K_TP}, {"TON", K_TON},
           {"TOF", K_TOF}, {"TOFF", K_TOFF}, {"LIFO", K_LIFO}, {"FIFO", K_FIFO}};
  for (auto& e : k) {
    int32_t t = motcle(e.word);
    if (t > 0 && t != US_IDENT) g.keywords[t] = e.token;
  }
}

void add_entry(int valid, const std::string& address, const std::string& symbol, const std::string& comment, int code) {
  FEF_VAR v;
  v.valid = valid;
  v.address = address;
  v.symbol = symbol;
  v.comment = comment;
  v.source = g.lex->source();
  v.line_no = g.lex->getLineNo();
  v.code = code;
  g.list->entries.push_front(std::move(v));
}

std::string strip_comment(const std::string& c) {
  // The minimum length of 4 keeps the single star of "(*)" from counting for both marks; "(* a *)"
  // becomes " a ".
  if (c.size() >= 4 && c.compare(0, 2, "(*") == 0 && c.compare(c.size() - 2, 2, "*)") == 0) return c.substr(2, c.size() - 4);
  return c;
}

// 1 when the type word fits the object class.
bool type_fits(int32_t cls, bool bit, const std::string& type) {
  AnaLex lx;
  UsAts rec;
  lx.init(type.c_str(), &rec);
  int32_t t = lx.yylex();
  auto is = [&](const char* w) { return t == motcle(w); };
  switch (cls) {
    case 342: case 444: case 574: return is("WORD") || (bit && is("BOOL"));
    case 442: case 462: return is("DWORD");
    case 443: case 463: return is("REAL");
    case 464: case 575: return is("EBOOL") || is("BOOL");
    default: return true;
  }
}

}  // namespace

int fefparse_lex(void) {
  // The token is remembered because fefparse_error receives only a message, yet needs the
  // lookahead to tell which line is missing.
  g.last_token = fef_token();
  return g.last_token;
}

namespace {
int fef_token() {
  int t = g.lex->next();
  g.texts.emplace_back(g.lex->getText());
  fefparse_lval = int(g.texts.size() - 1);
  switch (t) {
    case 0: return 0;
    case US_ENTRY_2: return ENTRY;
    case US_VALUE: return VALUE;
    case US_OBJECT: return OBJECT;
    case US_IDENT: case US_SUFFIX_ID: case US_STRUCT_ID: return IDENT;
    case US_COMMENT: return COMMENT;
    case 1103: return ASSIGN;
    default: break;
  }
  auto k = g.keywords.find(t);
  if (k != g.keywords.end()) return k->second;
  // strchr converts its argument to char, so without the range test a token number such as 317
  // (256 + 61) would pass for "=".
  if (t > 0 && t < 128 && std::strchr("=#-:;(),+[].", t)) return t;
  return OTHER;
}
}  // namespace

// A syntax error before the declarations fails the line being read, or, when the token is the
// keyword of a later line, the line that is missing before it.
void fefparse_error(const char*) {
  if (!g.stage || g.failure) return;
  int f = g.stage;
  if (f < FEF_R_VAR_GLOBAL) {
    int later = 0;
    switch (g.last_token) {  // the lookahead: the token read last
      case DA_TYPE: later = FEF_R_DA_TYPE; break;
      case LOCATION: later = FEF_R_LOCATION; break;
      case NAME: later = FEF_R_NAME; break;
      case BODY: case VERSION: case DATE: later = FEF_R_BODY; break;
      case VAR_GLOBAL: case STRING: later = FEF_R_VAR_GLOBAL; break;
      default: break;
    }
    // With stage 8 and BODY as the lookahead, later is 10 and the failure becomes 9, the NAME
    // line; a keyword of the same or an earlier line leaves the stage as it is.
    if (later > f) f++;
    // Status 6 is raised to 7, because fef_analyse starts the parser only after it has found the
    // data unit.
    if (f < FEF_R_DA_TYPE) f = FEF_R_DA_TYPE;
  }
  g.failure = f;
}

void fef_stage(int failure) { g.stage = failure; }
void fef_field_reset() {
  g.field = 1;
  clear_fields();
}
void fef_field_next() { g.field++; }
void fef_set_symbol(int i) {
  std::string s = field_text(i);
  for (size_t k = 0; k < s.size(); k++) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    s[k] = char(k == 0 ? std::toupper(c) : std::tolower(c));
  }
  g.symbol = s;
}
void fef_set_address(int i) { g.address = field_text(i); }
void fef_set_type(int i) { g.type = field_text(i); }
void fef_set_comment(int which, int i) { (which == 1 ? g.comment1 : g.comment2) = field_text(i); }
void fef_end_var() { g.end_var = true; }

void fef_declaration() {
  int code = 0, valid = 1;
  std::string address = g.address, comment;
  if (g.symbol.size() > SYMBOL_MAX) {
    code = 100;
    valid = 0;
  }
  AnaLex lx;
  UsAts rec;
  lx.init(address.c_str(), &rec);
  if (lx.analyse_objet() != US_OBJECT) {
    add_entry(0, address, g.symbol, g.comment1, 103);
    fef_field_reset();
    return;
  }
  SynLex syn;
  syn.init(&rec);
  address = syn.synthetise();
  // An address with any of these three parts set is refused with code 113 whatever its class, even
  // when admit_all is on.
  if (rec.index_kind || rec.length_kind || rec.bitidx_kind) {
    add_entry(0, address, g.symbol, g.comment1, 113);
    fef_field_reset();
    return;
  }
  int32_t cls = token_objet(rec);
  if (!g.admitted->admit_all) {
    const auto& c = g.admitted->classes;
    valid = std::find(c.begin(), c.end(), uint32_t(cls)) != c.end();
    if (!valid) code = 102;
  }
  // The type is compared only when no earlier check has set a code; a declaration without a type
  // passes.
  if (code == 0 && !g.type.empty() && !type_fits(cls, rec.bit_kind != 0, g.type)) {
    code = 112;
    valid = 0;
  }
  // The marks come off each comment before the two are joined, since afterwards the inner pair
  // would remain: "(*a*)" and "(*b*)" give "ab".
  comment = strip_comment(g.comment1) + strip_comment(g.comment2);
  comment.erase(std::remove_if(comment.begin(), comment.end(), [](char c) { return c == '\r' || c == '\n'; }), comment.end());
  add_entry(valid, address, g.symbol, comment, code);
  fef_field_reset();
}

void fef_bad_declaration() {
  static const int codes[] = {105, 106, 107, 108, 109, 110, 111};
  // The field count tells where the declaration broke: field 1 gives 105, field 3 gives 107 and
  // field 7 gives 111; beyond that the code is 104.
  int code = g.field >= 1 && g.field <= 7 ? codes[g.field - 1] : 104;
  add_entry(0, g.address, g.symbol, g.comment1, code);
  fef_field_reset();
}

FEF_CONTEXT* fef_create(void* progress) {
  FEF_CONTEXT* c = new FEF_CONTEXT;
  c->progress = progress;
  return c;
}

void fef_release(FEF_CONTEXT* ctx) { delete ctx; }

int fef_open(FEF_CONTEXT* ctx, const char* path) {
  if (!ctx || !path) return 3;
  // The file is opened here only to learn whether it can be read; fef_analyse opens it again by
  // the kept path.
  FILE* f = std::fopen(path, "rb");
  if (!f) return 3;
  std::fclose(f);
  ctx->path = path;
  return 0;
}

int fef_analyse(FEF_CONTEXT* ctx, FEF_VAR_LIST* list, const FEF_CLASSES* admitted, std::string* keyword) {
  static const char* const k_words[] = {"DATA_UNIT", "DA_TYPE", "LOCATION", "NAME", "BODY", "VAR_GLOBAL", "END_VAR"};
  auto result = [&](int r) {
    // k_words follows the order of the FEF_R_ values, so result 9 picks entry 3, NAME; a new
    // status needs its word at the matching place.
    if (keyword) *keyword = r ? k_words[r - FEF_R_NO_DATA_UNIT] : "";
    return r;
  };
  if (!ctx || !list || !admitted) return result(FEF_R_END_VAR);
  build_keywords();
  FefLex lex(ctx->progress);
  UsAts rec;
  // This assignment drops what an earlier analysis left, the keyword map included, so the map has
  // to be filled again after it.
  g = STATE{};
  build_keywords();
  g.lex = &lex;
  g.list = list;
  g.admitted = admitted;
  if (lex.initFile(ctx->path.c_str(), &rec) != 0) return result(FEF_R_NO_DATA_UNIT);
  int t;
  while ((t = lex.next()) != 0 && t != 2002) {
  }
  if (t == 0) {
    lex.closeFile();
    g.lex = nullptr;
    return result(FEF_R_NO_DATA_UNIT);
  }
  lex.setEntry(US_ENTRY_2);
  int rc = fefparse_parse();
  lex.closeFile();
  int failure = g.failure;
  bool end_var = g.end_var;
  clear_fields();
  g.lex = nullptr;
  // An error the parser recovered from does not fail the analysis once END_VAR was seen; without
  // END_VAR a recorded failure counts even when rc is 0.
  if (rc == 0 && (end_var || !failure)) return result(0);
  return result(failure ? failure : FEF_R_END_VAR);
}
