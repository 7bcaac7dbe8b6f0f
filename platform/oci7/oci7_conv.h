// oci7_conv.h: moving values between the callers' buffers and the backends.
#pragma once

#include <string>

#include "oci7_backend.h"

namespace kvoci {

// A bound placeholder: the caller's array of values (row i at buf + i * len).
struct BindSpec {
  bool set = false;
  unsigned char *buf = nullptr;
  int len = 0;
  int ftype = 0;
  short *ind = nullptr;
  unsigned short *alen = nullptr;
};

// A defined select-list column: the caller's array of result buffers.
struct DefineSpec {
  bool set = false;
  unsigned char *buf = nullptr;
  int len = 0;
  int ftype = 0;
  short *ind = nullptr;
  unsigned short *rlen = nullptr;
  unsigned short *rcode = nullptr;
};

// Whether a buffer of that external type and length can be bound or defined.
bool buffer_type_ok(int ftype, int len, bool define);

// Reads row 'row' of a bound array. Returns 0 or an error code with e set.
int read_bind(const BindSpec &b, int row, Value &v, Error &e);

// Writes cell c (of a column of type t) into row 'row' of a define. Returns 0; 1405 or 1406 for a
// null without indicator or a cut value (the fetch goes on); or an error code with e set.
int write_define(const DefineSpec &d, int row, const OraType &t, const Cell &c, Error &e);

// A number as text the way the database shows it: 42, 1.5, -0.25.
std::string number_text(double v);
// Reads a whole text as a number (spaces around allowed); false when it is not one.
bool parse_number(const char *s, size_t n, double &out);

}  // namespace kvoci
