// Text synthesis of the PLC language: SynLex rebuilds the canonical text of one token from its
// token record (an address from its class and values, a number in its base, a string with its
// escapes, a keyword); trace_ustoken writes the shape of a token for traces.
#pragma once

#include <string>

#include "ustoken.h"

class SynLex {
 public:
  static constexpr int BUFLEN = 266;  // output buffer, the terminating zero included

  SynLex();
  SynLex(const SynLex&) = delete;
  SynLex& operator=(const SynLex&) = delete;

  void init(UsAts* record);
  void init(UsAts* record, const void* sdk);
  const char* synthetise();
  const char* getText() const { return out_; }
  int getLengText() const { return len_; }
  int getError() const { return error_; }
  int symbolisation() const { return symbolised_; }
  const void* getSdkData() const { return sdk_; }
  void setTrace(int setting) { trace_ = setting; }

 private:
  void write_form(const char* form, std::string& out);
  void write_suffixes(std::string& out);
  void write_index(int32_t kind, const UsAtsValue& v1, const UsAtsValue& v2, std::string& out);
  const UsAtsValue& next_param() { return rec_->param(param_++); }

  const void* sdk_ = nullptr;
  UsAts* rec_;
  char out_[BUFLEN] = {};
  int len_ = 0;
  int error_ = 0;
  int trace_ = 0;
  int symbolised_ = 0;
  int name_end_ = 0;  // output position where the object's name ends
  int32_t token_ = 0;
  const char* form_ = "";
  int param_ = 1;
};

// The shape of a token, e.g. "%MWi[%MWi]:Xi "; "###" when it does not fit. The text is valid
// until the next call on the same thread.
const char* trace_ustoken(const UsAts& record, int quoted);

// A float as the synthesiser writes it; sets *bad for a value that has no number form.
std::string synlex_float(float v, bool* bad);
