// comgen_model.h: the interface definitions comgen reads (README.md gives the language) and what it
// writes from them: the C++ header and the dispatch tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace comgen {

struct Guid {
  uint32_t d1 = 0;
  uint16_t d2 = 0, d3 = 0;
  uint8_t d4[8] = {};
};

// A type as written: a base name, "unsigned" folded in, a SAFEARRAY's element, pointer depth.
struct Type {
  std::string base; // "long", "unsigned long", "BSTR", "SAFEARRAY", a record, enum or interface name
  std::string element; // the element type of a SAFEARRAY
  int pointers = 0;
};

struct Param {
  std::string name;
  Type type;
  bool in = false, out = false, retval = false, optional = false;
  std::string size_is; // the neighbouring parameter that counts an array
  int line = 0;
};

struct Method {
  std::string name; // as in the definition (without get_/put_)
  std::string helpstring;
  bool propget = false, propput = false;
  bool has_id = false;
  int32_t id = 0;
  std::vector<Param> params;
  int slot = 0;
  int line = 0;
  std::string cpp_name() const { return (propget ? "get_" : propput ? "put_" : "") + name; }
};

struct Interface {
  std::string name, base, helpstring;
  Guid iid;
  bool dual = false, oleautomation = false, external = false;
  std::vector<Method> methods;
  int first_slot = 3;
  int line = 0;
};

struct Field {
  std::string name;
  Type type;
  int array = 0; // element count of a fixed array, 0 for none
};

struct Record {
  std::string name;
  std::vector<Field> fields;
  size_t size = 0, align = 1;
};

struct Enum {
  std::string name;
  std::vector<std::pair<std::string, int64_t>> values;
};

struct CoclassIface {
  std::string name;
  bool is_default = false, source = false;
};

struct Coclass {
  std::string name, helpstring;
  Guid clsid;
  std::vector<CoclassIface> ifaces;
};

struct Library {
  std::string name, helpstring;
  Guid libid;
  int major = 1, minor = 0;
  uint32_t lcid = 0;
  std::vector<Enum> enums;
  std::vector<Record> records;
  std::vector<Interface> interfaces;
  std::vector<Coclass> coclasses;
  // Declaration order of records, enums and interfaces, for the header.
  std::vector<std::pair<char, size_t>> order;
};

// Parses a definition text; false with "file:line: message" in error.
bool parse(const std::string &text, const std::string &file, Library &lib, std::string &error);

// The two outputs; base is the file name without extension ("alarm" for alarm.h, alarm_disp.cpp).
std::string write_header(const Library &lib, const std::string &source_name, const std::string &base);
std::string write_dispatch(const Library &lib, const std::string &source_name, const std::string &base);
// <base>_ps.cpp: proxies and stubs, and kvps_register_<library>() that registers them.
std::string write_proxies(const Library &lib, const std::string &source_name, const std::string &base);

} // namespace comgen
