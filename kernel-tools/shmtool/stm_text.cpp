// Shmtool's texts: the installation's message file "shmtool" (msg/<language>/shmtool.txt of
// KVPATH or KVHOME, read by the base library), and a checked formatter that puts arguments into
// a text taken from that file.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvmsg.h"
#include "shmtool.h"

int stm_load_texts(const char* name) { return msg_load(name); }

const char* stm_text(const char* key) { return msg_get(key); }

// Each conversion of the text takes the next argument in the form the argument has, so that
// a text with the wrong conversions shows the values without reading past them.
std::string stm_format(const char* text, std::initializer_list<STM_ARG> args) {
  std::string out;
  auto arg = args.begin();
  char buf[1100];
  for (const char* p = text; *p; p++) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    int width = 0, prec = -1;
    while (std::isdigit(static_cast<unsigned char>(*p))) width = width * 10 + (*p++ - '0');
    if (*p == '.') {
      prec = 0;
      for (p++; std::isdigit(static_cast<unsigned char>(*p));) prec = prec * 10 + (*p++ - '0');
    }
    while (*p && std::strchr("hlLqjzt", *p)) p++;
    char conv = *p;
    if (!conv || !std::strchr("diouxXcs", conv) || width > 512 || prec > 512) {  // not a conversion: copy it
      out.append(start, size_t((conv ? p + 1 : p) - start));
      if (!conv) break;
      continue;
    }
    if (arg == args.end()) continue;  // more conversions than arguments: they show nothing
    const STM_ARG& a = *arg++;
    std::string directive = "%" + flags + (width ? std::to_string(width) : "") + (prec >= 0 ? "." + std::to_string(prec) : "");
    std::string sflags;  // the flags a text conversion takes
    for (char f : flags)
      if (f == '-') sflags += f;
    std::string text_directive = "%" + sflags + (width ? std::to_string(width) : "") + (prec >= 0 ? "." + std::to_string(prec) : "") + "s";
    if (conv == 's' || (a.is_text && conv != 'c')) {
      std::string v = a.is_text ? (a.text ? a.text : "") : std::to_string(a.num);
      std::snprintf(buf, sizeof buf, text_directive.c_str(), v.c_str());
    } else if (conv == 'c') {
      int c = a.is_text ? (a.text && *a.text ? static_cast<unsigned char>(*a.text) : ' ') : int(a.num & 0xFF);
      std::snprintf(buf, sizeof buf, (directive + "c").c_str(), c);
    } else {
      std::snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(), a.num);
    }
    out += buf;
  }
  return out;
}
