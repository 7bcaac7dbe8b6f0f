// kvflt_expression: a filter on one field of a fixed-size record, made of a comparison operator
// and one or more values separated by ";" (a record passes when its field matches one of them).
#pragma once

#include <cstdint>

// Comparison operators.
enum { FLT_LE = 1, FLT_GE = 2, FLT_NE = 3, FLT_EQ = 4, FLT_LT = 5, FLT_GT = 6 };

class kvflt_expression {
 public:
  // Without an expression the filter has no value and operator 0 until SetExpression.
  kvflt_expression(const char* expr, const char* name, int32_t offset, int32_t length, int32_t kind);
  ~kvflt_expression();
  kvflt_expression(const kvflt_expression&) = delete;
  kvflt_expression& operator=(const kvflt_expression&) = delete;

  // "OP VALUE", "VALUE" (equal) or nothing (equal to "9999").
  void SetExpression(const char* expr);
  // Whether the field of the record (record_size bytes) matches. A field that does not lie
  // inside the record never matches.
  bool Evaluate(const void* record, int32_t record_size) const;

  bool IsValid() const;
  const char* Name() const { return m_name; }
  int32_t Offset() const { return m_fld_offset; }
  int32_t Length() const { return m_fld_length; }
  int32_t Kind() const { return m_fld_type; }
  int32_t Operator() const { return m_cmpop; }
  const char* Value() const { return m_value; }

 private:
  bool Match(const uint8_t* field, int32_t room, const char* value) const;

  char m_magic[8];
  char* m_name = nullptr;
  int32_t m_fld_offset = 0;
  int32_t m_fld_length = 0;
  int32_t m_fld_type = 0;
  int32_t m_cmpop = 0;
  char* m_value = nullptr;
};
