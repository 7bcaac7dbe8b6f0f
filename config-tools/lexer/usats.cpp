// The token record and its typed values. A read of the wrong kind counts in the process-wide
// read-error counter and returns a fixed answer, never stale bytes of another kind.
#include <atomic>
#include <cstring>

#include "ustoken.h"

namespace {

// Each UsAtsValue keeps one value in shared storage, with kind_ telling which member is in use.
// Setters clear the old content before they store a new kind, except that set_node() adds to an
// existing list; getters compare the kind first and otherwise count an error and return a fixed
// answer. UsAts groups such values with the token, its class and the marks of its optional parts,
// and init() must run before a record is filled.
std::atomic<uint32_t> g_read_errors{0};

// These answers can also be real values, so only the counter tells a wrong read from a true
// 4294967295. kBadLength matches the four characters of kBadText, so text and length agree.
constexpr uint32_t kBadUint = 4294967295u;
constexpr int32_t kBadLong = 2147483647;
constexpr float kBadFloat = 3.4028235e38f;
const char kBadText[] = "####";
constexpr int kBadLength = 4;

}  // namespace

uint32_t UsAts_get_errorRead() { return g_read_errors.load(); }
void UsAts_init_errorRead() { g_read_errors.store(0); }
// fetch_add keeps the count exact when several threads read wrongly at once.
void usats_count_read_error() { g_read_errors.fetch_add(1); }

void UsAtsValue::init() {
  kind_ = USV_NONE;
  std::memset(&v_, 0, sizeof v_);
}

void UsAtsValue::set_i(uint32_t v) {
  init();
  kind_ = USV_UINT;
  v_.u = v;
}

uint32_t UsAtsValue::get_i() const {
  if (kind_ == USV_UINT) return v_.u;
  usats_count_read_error();
  return kBadUint;
}

void UsAtsValue::set_l(int32_t v) {
  init();
  kind_ = USV_LONG;
  v_.l = v;
}

int32_t UsAtsValue::get_l() const {
  if (kind_ == USV_LONG) return v_.l;
  usats_count_read_error();
  return kBadLong;
}

void UsAtsValue::set_f(float v) {
  init();
  kind_ = USV_FLOAT;
  v_.f = v;
}

float UsAtsValue::get_f() const {
  if (kind_ == USV_FLOAT) return v_.f;
  usats_count_read_error();
  return kBadFloat;
}

int UsAtsValue::set_id(const char* text) {
  // The storage is cleared before text is read, so text must not point into this same value. The
  // zeros left here also end the identifier, as only its n characters are copied.
  init();
  // A null text is stored as an empty identifier, which is valid.
  size_t n = text ? std::strlen(text) : 0;
  if (n > size_t(USV_IDENT_MAX)) {
    kind_ = USV_INVALID;
    return 1;
  }
  kind_ = USV_IDENT;
  if (n) std::memcpy(v_.id, text, n);
  return 0;
}

const char* UsAtsValue::get_id() const {
  if (kind_ == USV_IDENT) return v_.id;
  usats_count_read_error();
  return kBadText;
}

int UsAtsValue::get_id_length() const {
  if (kind_ == USV_IDENT) return int(std::strlen(v_.id));
  usats_count_read_error();
  return kBadLength;
}

int UsAtsValue::set_node(int index, uint32_t v) {
  if (index < 0 || index >= USV_NODES_MAX) {
    init();
    kind_ = USV_INVALID;
    return 1;
  }
  // The first node replaces any other kind and starts from zeroed storage, so nodes skipped below
  // index read as 0.
  if (kind_ != USV_NODES) {
    init();
    kind_ = USV_NODES;
  } else if (index <= v_.nodes.top) {
    v_.nodes.node[index] = v;
    return 0;
  }
  // Reached only for a new list or a higher index, so top never goes down while the list lives.
  v_.nodes.top = uint8_t(index);
  v_.nodes.node[index] = v;
  return 0;
}

int UsAtsValue::get_node_nbr() const {
  if (kind_ == USV_NODES) return v_.nodes.top + 1;
  usats_count_read_error();
  return 1;
}

uint32_t UsAtsValue::get_node(int index) const {
  if (kind_ == USV_NODES && index >= 0 && index <= v_.nodes.top) return v_.nodes.node[index];
  usats_count_read_error();
  return kBadUint;
}

int UsAtsValue::set_buffer(int length, const char* chars) {
  init();
  // A null pointer is accepted only with length 0.
  if (length < 0 || length > USV_TEXT_MAX || (length > 0 && !chars)) {
    kind_ = USV_INVALID;
    return 1;
  }
  kind_ = USV_STRING;
  v_.str.len = uint8_t(length);
  if (length) std::memcpy(v_.str.c, chars, size_t(length));
  // The text may hold zeros of its own, so len is its true size and this terminator only serves
  // readers of C strings.
  v_.str.c[length] = 0;
  return 0;
}

int UsAtsValue::set_text(const char* text) {
  init();
  size_t n = text ? std::strlen(text) : 0;
  if (n > size_t(USV_TEXT_MAX)) {
    kind_ = USV_INVALID;
    return 1;
  }
  kind_ = USV_COMMENT;
  v_.str.len = uint8_t(n);
  if (n) std::memcpy(v_.str.c, text, n);
  return 0;
}

int UsAtsValue::get_length() const {
  // Strings and comments share the storage and the length, but get_buffer() and get_text() each
  // accept only their own kind.
  if (kind_ == USV_STRING || kind_ == USV_COMMENT) return v_.str.len;
  usats_count_read_error();
  return kBadLength;
}

const char* UsAtsValue::get_buffer() const {
  if (kind_ == USV_STRING) return v_.str.c;
  usats_count_read_error();
  return kBadText;
}

const char* UsAtsValue::get_text() const {
  if (kind_ == USV_COMMENT) return v_.str.c;
  usats_count_read_error();
  return kBadText;
}

void UsAtsTok::init() {
  token = US_NONE;
  classe = US_NONE;
  // A mark or kind of 0 means that the optional part is absent.
  net_mark = path_mark = index_kind = length_kind = bit_kind = bitidx_kind = 0;
}

// The :: is needed to reach the free function, as the plain name would find this member.
int UsAtsTok::token_error() const { return ::token_error(token); }

void UsAts::init() {
  UsAtsTok::init();
  for (auto& p : p_) p.init();
  for (UsAtsValue* v : {&net, &station, &path, &index, &index2, &length, &bit, &bitidx, &bitidx2}) v->init();
  scratch_.init();
  param_flag = 0;
}

UsAtsValue& UsAts::param(int n) {
  if (n >= 1 && n <= 3) return p_[n - 1];
  // The flag stays set until init(), so one check after several calls is enough. The spare value
  // is cleared on each such call, which also wipes what an earlier caller wrote there.
  param_flag = 1;
  scratch_.init();
  return scratch_;
}

const UsAtsValue& UsAts::param(int n) const {
  if (n >= 1 && n <= 3) return p_[n - 1];
  // Clearing before each use makes a bad index read as a value of no kind; the flag cannot be set
  // from here.
  cscratch_.init();
  return cscratch_;
}
