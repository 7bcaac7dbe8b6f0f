// comgen_ps_forms.h: how each parameter of a method travels between processes (its kind and shape),
// and the C++ statements that write, read, free and reset one value of a kind; used by the writer
// of proxies and stubs (comgen_ps.cpp).
#pragma once

#include "comgen_model.h"

namespace comgen::ps {

enum class Kind { none, i32, u32, i16, u16, f64, bstr, lpwstr, filetime, variant, iface, array, record };

// How a parameter travels.
enum class Shape {
  value,        // [in] by value
  in_ptr,       // [in] T *: may be null
  out_val,      // [out] or [in, out] T *
  in_array,     // [in, size_is(n)] T *
  out_array,    // [out] or [in, out], size_is(n)] T *: the caller's memory of n elements
  callee_array, // [out, size_is(, *n)] T **: allocated by the callee with the task allocator
  callee_value, // [out] T **: one value allocated by the callee
};

struct Form {
  Kind kind = Kind::none;
  Shape shape = Shape::value;
  bool in = false, out = false;
  int count = -1; // the counting parameter of an array
  std::string base;
};

const Interface *find(const Library &lib, const std::string &n);
const Record *find_record(const Library &lib, const std::string &n);
Kind kind_of(const Library &lib, const std::string &base);
// The C++ type of one element.
std::string ctype(const std::string &base, Kind k);
// The fewest bytes an element takes on the wire (for checking a count against the frame).
size_t min_size(const Library &lib, const std::string &base, Kind k);

// Statements on one element `e` of base type b: write it to `w`, read it from `r` (e holds its
// initial value), free what it owns (one block, or nothing), give it its initial value, and write
// it as an object hands it out (an interface asked for its declared IID first).
std::string put(Kind k, const std::string &b, const std::string &w, const std::string &e);
std::string get(Kind k, const std::string &b, const std::string &r, const std::string &e);
std::string clear(Kind k, const std::string &b, const std::string &e);
std::string init(Kind k, const std::string &e);
std::string put_out(Kind k, const std::string &b, const std::string &w, const std::string &e);

// A record is carried when each of its fields is: a value, an interface pointer, or a fixed array.
bool record_carried(const Library &lib, const Record &r);
// How parameter n of m travels; false for a form not carried.
bool form_of(const Library &lib, const Method &m, size_t n, Form *f);
// The interface and its bases in the library, IUnknown's or IDispatch's first child first; empty
// when the chain leaves the library. *dispatch tells whether it derives from IDispatch.
std::vector<const Interface *> chain(const Library &lib, const Interface &f, bool *dispatch);
// The first parameter of the chain not carried ("Method(param)"), or empty.
std::string why_not(const Library &lib, const std::vector<const Interface *> &c);

} // namespace comgen::ps
