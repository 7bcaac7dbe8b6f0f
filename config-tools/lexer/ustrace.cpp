// trace_ustoken: the shape of a token for traces, its form with the values left as letters.
#include <cstring>
#include <string>

#include "synlex.h"

namespace {

std::string index_shape(int32_t kind) {
  switch (kind) {
    case 0: return "";
    case US_IDENT: return "[s]";
    case US_CL_IDID: return "[s.s]";
    case US_CL_DEC: return "[i]";
    case US_CL_MW: return "[%MWi]";
    case US_CL_KW: return "[%KWi]";
    default: return "[#]";
  }
}

}  // namespace

const char* trace_ustoken(const UsAts& rec, int quoted) {
  thread_local char buf[SynLex::BUFLEN];
  int32_t t = token_objet(rec);
  const char* form = getUsForm(t);
  std::string out;
  if (*form == 'z') {
    out = form + 1;
  } else if (*form) {
    for (const char* f = form; *f; f++) {
      if (*f != 'p') {
        out += *f;
        continue;
      }
      if (rec.net_mark == US_CL_NET || rec.classe == US_CL_NW) out += "{ns}";
      else if (rec.net_mark) out += "{#}";
      if (rec.path_mark == US_CL_PATH) out += "\\p\\";
      else if (rec.path_mark == US_IDENT) out += "\\s\\";
      else if (rec.path_mark) out += "\\#\\";
    }
  } else if (t >= -128 && t <= 255) {
    if (!quoted) out += char(t);
    else if (t >= 0 && t < 32) out += "(char)" + std::to_string(t);
    else out += std::string("'") + char(t) + "'";
  } else if (t >= 901 && t <= 999) {
    out = "USR_" + std::to_string(t);
  } else if (t >= 5101 && t <= 5200) {
    out = "ERR_" + std::to_string(t);
  } else if (t > 2300) {
    out = "IDS_" + std::to_string(t);
  } else {
    out = "TOK_" + std::to_string(t);
  }
  out += index_shape(rec.index_kind);
  if (rec.bit_kind) out += rec.bit_kind == US_CL_DEC ? ":Xi" : ":X#";
  out += index_shape(rec.bitidx_kind);
  if (rec.length_kind) out += rec.length_kind == US_CL_DEC ? ":i" : ":#";
  if (rec.classe == US_CL_KEYWORD) out += '\xAE';  // ® in ISO 8859-1
  if (t >= 33 && !quoted) out += ' ';
  if (out.size() >= sizeof buf) return "###";
  std::memcpy(buf, out.data(), out.size());
  buf[out.size()] = 0;
  return buf;
}
