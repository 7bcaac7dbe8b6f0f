// brmo_offset.cpp: BRMO address arithmetic (BrmoReader::offsetAddress): the offset goes to the
// last field; a field that overflows its limit becomes 0 and carries into the field on its left
// (W10,F + 1 = W11,0; IW12,7 + 1 = IW13,0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brmo_reader.h"
#include "sym_files.h"
#include "sym_match.h"

namespace {

enum { PASSES = 5 };

// The I/O forms whose rack and module are written together before the first comma.
bool module_form(const std::string& a) {
  int commas = count_char(a.c_str(), ',');
  if (a.compare(0, 2, "IW") == 0) return commas == 1 || commas == 2;
  if (a.compare(0, 2, "OW") == 0) return commas == 1;
  return (a[0] == 'I' || a[0] == 'O') && commas == 1;
}

size_t prefix_len(const std::string& a) {
  size_t n = 0;
  while (n < a.size() && a[n] >= 'A' && a[n] <= 'Z') n++;
  return n;
}

// A number of the base and nothing else (leading zeros may fill the address text).
bool read_number(const std::string& s, int base, long* v) {
  if (s.empty() || s.size() >= SYM_ADDR_SIZE) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::strchr("0123456789ABCDEF", c) != nullptr : (c >= '0' && c <= '9');
    if (!ok || !c) return false;
  }
  *v = std::strtol(s.c_str(), nullptr, base);
  return true;
}

std::string number_text(long v, int base) {
  char b[24];
  std::snprintf(b, sizeof b, base == 16 ? "%lX" : "%ld", v);
  return b;
}

}  // namespace

int BrmoReader::offsetAddress(char* address, int16_t offset) {
  if (!address || strnlen(address, SYM_ADDR_SIZE) >= SYM_ADDR_SIZE) return 1;
  std::string a = sym_upper(std::string(address));
  if (a.empty()) return 1;
  const bool module = module_form(a);
  const int base = module ? 16 : 10;
  size_t plen = prefix_len(a);
  const std::string prefix = a.substr(0, plen);
  // Rack and module as two fields; a lone character before the first comma is module of rack 0.
  bool rack_given = false;
  if (module) {
    size_t comma = a.find(',');
    if (comma == plen + 2) {
      a.insert(plen + 1, ",");
      rack_given = true;
    } else if (comma == plen + 1) {
      a.insert(plen, "0,");
    } else {
      return 1;
    }
  }
  // Back from two fields to the written form.
  auto written = [&](const std::string& t) {
    if (!module) return t;
    size_t comma = t.find(',', plen);
    if (comma == std::string::npos) return t;
    std::string rack = t.substr(plen, comma - plen);
    if (!rack_given && rack == "0") return prefix + t.substr(comma + 1);
    return t.substr(0, comma) + t.substr(comma + 1);
  };
  // Every attempt must fit the address text; one that does not is not valid.
  auto attempt = [&](const std::string& t) {
    std::string w = written(t);
    if (w.size() >= SYM_ADDR_SIZE) return false;
    std::memcpy(address, w.c_str(), w.size() + 1);
    return brmo_check_address(address) == BRMO_ADDR_OK;
  };

  std::string work = a, tail;
  for (int pass = 0; pass < PASSES; pass++) {
    if (work.find(',') == std::string::npos) {
      long v;
      if (work.size() <= plen || !read_number(work.substr(plen), base, &v)) return 1;
      long n = v + offset;
      if (n < 0) return 1;
      std::string t = work.substr(0, plen) + number_text(n, base) + (tail.empty() ? "" : "," + tail);
      return attempt(t) ? 0 : 1;
    }
    size_t comma = work.rfind(',');
    std::string field = work.substr(comma + 1);
    work.erase(comma);
    bool number = false;
    for (int b : {16, 10}) {
      long v;
      if (!read_number(field, b, &v) || (b == 16 && field.size() > 4)) continue;
      number = true;
      long n = v + offset;
      if (n < 0) continue;
      if (attempt(work + "," + number_text(n, b) + (tail.empty() ? "" : "," + tail))) return 0;
    }
    if (number) field = "0";
    tail = tail.empty() ? field : field + "," + tail;
  }
  return 1;
}
