// SynLex: a token record written back as text by its token's form (see usforms.cpp).
#include <charconv>
#include <cmath>
#include <cstring>

#include "synlex.h"

namespace {

// The process-wide record a synthesiser reads until it is given one.
UsAts g_scratch;

// These must equal the numbers the template evaluation stores for "MOD" and "ALL", or the words
// would come back as plain numbers.
constexpr uint32_t kModule = 65534;
constexpr uint32_t kAll = 65533;

}  // namespace

// At most 7 significant digits, the shorter of fixed and exponent notation (fixed on a tie),
// always with a decimal point; an infinity, a NaN and a denormal value have words of their own.
std::string synlex_float(float v, bool* bad) {
  // The sign is taken from the sign bit, so a negative zero is written as "-0.0".
  std::string sign = std::signbit(v) ? "-" : "";
  *bad = false;
  // These values get a word instead of a number and set *bad, which write_form turns into a
  // synthesis error.
  if (std::isinf(v) || std::isnan(v) || std::fpclassify(v) == FP_SUBNORMAL) {
    *bad = true;
    return sign + (std::isinf(v) ? "1.#INF" : std::isnan(v) ? "1.#NAN" : "0.#DN");
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(double(v)), std::chars_format::scientific, 6);
  std::string sci(buf, r.ptr);  // d.dddddde[+-]xx
  size_t e = sci.find('e');
  // Joins the digits without the point; trailing zeros are then dropped, so 1500 gives digits "15"
  // and exponent 3.
  std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
  int exp = std::atoi(sci.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string fixed;
  if (exp >= 0) {
    if (int(digits.size()) <= exp + 1) fixed = digits + std::string(size_t(exp + 1) - digits.size(), '0');
    else fixed = digits.substr(0, size_t(exp + 1)) + "." + digits.substr(size_t(exp + 1));
  } else {
    fixed = "0." + std::string(size_t(-exp - 1), '0') + digits;
  }
  std::string mant = digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "");
  std::string expo = "e" + std::to_string(exp);
  // Lengths are compared before ".0" is added. For 100, "100" ties with "1e2" and gives "100.0";
  // for 1000, "1e3" is shorter and gives "1.0e3".
  if (fixed.size() <= mant.size() + expo.size()) {
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return sign + fixed;
  }
  if (mant.find('.') == std::string::npos) mant += ".0";
  return sign + mant + expo;
}

SynLex::SynLex() : rec_(&g_scratch) {}

void SynLex::init(UsAts* record) { init(record, nullptr); }

void SynLex::init(UsAts* record, const void* sdk) {
  // Only the pointer is kept, so the caller's record must outlive its use here. A null record
  // selects the scratch record, which all such synthesisers share.
  rec_ = record ? record : &g_scratch;
  sdk_ = sdk;
  error_ = symbolised_ = name_end_ = 0;
}

static std::string in_base(uint32_t v, int base) {
  // Zero needs its own case because the loop would give an empty text.
  if (!v) return "0";
  std::string s;
  for (; v; v /= uint32_t(base)) s.insert(s.begin(), "0123456789ABCDEF"[v % uint32_t(base)]);
  return s;
}

static std::string number_or_word(uint32_t v) {
  return v == kModule ? "MOD" : v == kAll ? "ALL" : std::to_string(v);
}

// Lower-case letters in the form are instructions and most other characters are copied. Value
// letters take parameters in order through next_param, so the form has to match the order in which
// the record was filled.
void SynLex::write_form(const char* form, std::string& out) {
  for (const char* f = form; *f; f++) {
    switch (*f) {
      case 'i': out += number_or_word(next_param().get_i()); break;
      case 'j': {
        // An optional number with its point: 0 writes nothing, 5 writes ".5".
        uint32_t v = next_param().get_i();
        if (v == kAll) out += ".ALL";
        else if (v) out += "." + std::to_string(v);
        break;
      }
      case 'l': out += std::to_string(next_param().get_l()); break;
      case 'b': case 'o': case 'h': {
        uint32_t v = next_param().get_i();
        // The second parameter is the number of digits the text had; value 255 with count 4 is
        // written as 00FF in form h.
        const UsAtsValue& count = next_param();
        std::string d = in_base(v, *f == 'b' ? 2 : *f == 'o' ? 8 : 16);
        if (count.get_check() != USV_UINT) {
          count.get_i();  // counts the read error
          error_ = US_ERR_SYNTH;
        } else if (count.get_i() > d.size()) {
          // no more zeros than the buffer can hold; a longer text fails the size check below
          size_t pad = std::min<size_t>(count.get_i() - d.size(), BUFLEN);
          d.insert(0, pad, '0');
        }
        out += d;
        break;
      }
      case 'f': {
        bool bad = false;
        out += synlex_float(next_param().get_f(), &bad);
        if (bad) error_ = US_ERR_SYNTH;
        break;
      }
      case 's': out += next_param().get_id(); break;
      case 't': {
        const UsAtsValue& v = next_param();
        if (rec_->classe != US_CL_STRING) {
          out += v.get_text();
          break;
        }
        int n = v.get_length();
        const char* s = v.get_buffer();
        // A value not stored as a string is measured up to its terminating zero instead of by its
        // own length.
        if (v.get_check() != USV_STRING) n = int(std::strlen(s));
        for (int i = 0; i < n; i++) {
          uint8_t c = uint8_t(s[i]);
          if (c == '\t') out += "$T";
          else if (c == '\n') out += "$L";
          else if (c == '\f') out += "$P";
          else if (c == '\r' && i + 1 < n && s[i + 1] == '\n') out += "$N", i++;
          else if (c == '\r') out += "$R";
          else if (c == '$') out += "$$";
          else if (c == '\'') out += "$'";
          else if (c < 32 || c == 127) {
            // Other control characters become "$" and two hexadecimal digits, the form t_text
            // decodes: 1 gives "$01".
            out += '$';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
          } else out += char(c);
        }
        break;
      }
      case 'p':
        if (rec_->net_mark == US_CL_NET || rec_->classe == US_CL_NW) {
          uint32_t net = rec_->net.get_i(), st = rec_->station.get_i();
          out += "{";
          if (net == kAll) out += "ALL.";
          else if (net) out += std::to_string(net) + ".";
          out += st == kAll ? "ALL" : std::to_string(st);
          out += "}";
        } else if (rec_->net_mark) {
          error_ = US_ERR_SYNTH;
        }
        if (rec_->path_mark == US_CL_PATH) {
          out += "\\";
          int n = rec_->path.get_node_nbr();
          for (int k = 0; k < n; k++) {
            if (k) out += ".";
            uint32_t v = rec_->path.get_node(k);
            out += v == kAll ? "ALL" : std::to_string(v);
          }
          out += "\\";
        } else if (rec_->path_mark == US_IDENT) {
          out += "\\";
          out += rec_->path.get_id();
          out += "\\";
        } else if (rec_->path_mark) {
          error_ = US_ERR_SYNTH;
        }
        break;
      // The rest of the form is copied literally, which lets it contain letters that would
      // otherwise be instructions.
      case 'z': out += f + 1; return;
      case '|': name_end_ = int(out.size()); break;
      // These letters write nothing and take no parameter; without this case they would be copied
      // into the text.
      case 'd': case 'e': case 'g': case 'k': case 'm': case 'n': case 'q': case 'r': case 'u': case 'v':
      case 'w': case 'x': case 'y':
        break;
      default: out += *f; break;
    }
  }
}

// The counterpart of t_index: each kind is written in the form it was read from, and kind 0 means
// no index. An unknown kind writes nothing but sets the error.
void SynLex::write_index(int32_t kind, const UsAtsValue& v1, const UsAtsValue& v2, std::string& out) {
  switch (kind) {
    case 0: return;
    case US_IDENT: out += "[" + std::string(v1.get_id()) + "]"; return;
    case US_CL_IDID: out += "[" + std::string(v1.get_id()) + "." + v2.get_id() + "]"; return;
    case US_CL_DEC: out += "[" + std::to_string(v1.get_i()) + "]"; return;
    case US_CL_MW: out += "[%MW" + std::to_string(v1.get_i()) + "]"; return;
    case US_CL_KW: out += "[%KW" + std::to_string(v1.get_i()) + "]"; return;
    default: error_ = US_ERR_SYNTH; return;
  }
}

// The order is fixed by the language: object index, bit, bit index, length. Swapping the two
// indexes would attach them to the wrong part.
void SynLex::write_suffixes(std::string& out) {
  write_index(rec_->index_kind, rec_->index, rec_->index2, out);
  if (rec_->bit_kind == US_CL_DEC) out += ":X" + std::to_string(rec_->bit.get_i());
  else if (rec_->bit_kind) error_ = US_ERR_SYNTH;
  write_index(rec_->bitidx_kind, rec_->bitidx, rec_->bitidx2, out);
  if (rec_->length_kind == US_CL_DEC) out += ":" + std::to_string(rec_->length.get_i());
  else if (rec_->length_kind) error_ = US_ERR_SYNTH;
}

// Builds the text in a string first and copies it to the fixed buffer only once its size is known.
// The returned pointer is to that buffer and its text is replaced by the next call.
const char* SynLex::synthetise() {
  error_ = symbolised_ = name_end_ = 0;
  param_ = 1;
  token_ = token_objet(*rec_);
  form_ = "";
  std::string out;
  // Tokens above 255 have a form, those from -128 to 255 are single characters, and token 0 gives
  // an empty text before the suffixes.
  if (token_ > 255) {
    form_ = getUsForm(token_);
    if (!*form_) {
      out = "####" + std::to_string(token_);
      error_ = US_ERR_SYNTH;
    } else {
      write_form(form_, out);
    }
  } else if (token_ >= -128) {
    if (token_) out += char(token_);
  } else {
    out = "####";
    error_ = US_ERR_SYNTH;
  }
  write_suffixes(out);
  // Symbol data would name an object by a symbol; this system has none, so the text stays.
  if (out.size() >= size_t(BUFLEN)) {
    out = "####";
    error_ = US_ERR_SYNTH;
  }
  std::memcpy(out_, out.data(), out.size());
  out_[out.size()] = 0;
  len_ = int(out.size());
  return out_;
}
