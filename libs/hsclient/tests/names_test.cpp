// Names of the protocol's codes, the kind of an SQL text, and the error line of a failed request.
#include <gtest/gtest.h>

#include <string>

#include "hsnames.h"
#include "hsproto.h"

namespace names_test {

namespace {

TEST(HsNames, ResultAndFunctionNames) {
  struct Case {
    int code;
    const char* name;
  } results[] = {
      {-1, "KVERROR"},       {-2, "KVERROR"},       {0, "HS_SUCCN"},     {1, "HS_SUCCY"},
      {2, "HS_REGST"},       {8, "HSENDOFFETCH"},   {12, "HSINVSTMT"},   {13, ""},
      {14, "HSDISABLED"},    {15, ""},              {16, "HSNOTSUPPORTED"}, {17, "HSDBERROR"},
      {26, "HSINVTOUTMBX"},  {28, "HSDBLINKFAIL"},  {29, "KVERROR"},     {0x7FFFFFFF, "KVERROR"},
  };
  for (const Case& c : results) EXPECT_STREQ(hs_result_name(c.code), c.name) << c.code;
  Case fncs[] = {
      {0, "FNC_HS_UNKN"},  {1, "FNC_HS_OPEN"},  {8, "FNC_HS_IMMD"},  {11, "FNC_HS_EXEC"},
      {19, "FNC_HS_MAXR"}, {22, "FNC_HS_FLTR"}, {23, "FNC_HS_UNKN"}, {-5, "FNC_HS_UNKN"},
  };
  for (const Case& c : fncs) EXPECT_STREQ(hs_fnc_name(c.code), c.name) << c.code;
  // Every code has its own name.
  for (int a = 1; a <= FNC_HS_LAST; a++)
    for (int b = a + 1; b <= FNC_HS_LAST; b++) EXPECT_STRNE(hs_fnc_name(a), hs_fnc_name(b));
}

TEST(HsNames, SqlKinds) {
  struct Case {
    const char* sql;
    int kind;
  } cases[] = {
      {"LOG into T (A, B) values (?, ?)", HS_KIND_LOG},
      {"log x", HS_KIND_LOG},
      {"logger_table", HS_KIND_PLAIN},
      {"Register X Y T A, B", HS_KIND_REGISTER},
      {"registered", HS_KIND_PLAIN},
      {"{? = CALL proc(?)}", HS_KIND_CALL},
      {"{call proc}   ", HS_KIND_CALL},
      {"{? = CALL proc(?)}x", HS_KIND_BLOCK},   // something after the closing brace
      {"{? = CALL proc(?)} x", HS_KIND_BLOCK},
      {"{ begin x; end; }", HS_KIND_BLOCK},       // braces without a call
      {"{? = CALL proc(?)", HS_KIND_BLOCK},       // no closing brace
      {"{callproc}", HS_KIND_BLOCK},              // "call" needs its blank
      {"begin update t set a = 1; end;", HS_KIND_BLOCK},
      {"BEGIN x", HS_KIND_BLOCK},
      {"beginning", HS_KIND_PLAIN},
      {"SELECT A FROM T", HS_KIND_PLAIN},
      {" log x", HS_KIND_PLAIN},                  // the word must start the text
      {"", HS_KIND_PLAIN},
      {nullptr, HS_KIND_PLAIN},
  };
  for (const Case& c : cases) EXPECT_EQ(hs_sql_kind(c.sql), c.kind) << (c.sql ? c.sql : "(null)");
}

TEST(HsNames, ErrorLine) {
  char out[128];
  EXPECT_EQ(hs_error_text(out, sizeof out, FNC_HS_EXEC, HSDBERROR, 1), 27);
  EXPECT_STREQ(out, "EXEC(17,1): HSIPC_HSDBERROR");
  hs_error_text(out, sizeof out, FNC_HS_OPEN, -1, 34);
  EXPECT_STREQ(out, "OPEN(-1,34): HSIPC_KVERROR");
  hs_error_text(out, sizeof out, 99, HSTIMEDOUT, 0);
  EXPECT_STREQ(out, "UNKN(10,0): HSIPC_HSTIMEDOUT");
  // Cut to the buffer, always terminated.
  char small[8];
  EXPECT_EQ(hs_error_text(small, sizeof small, FNC_HS_COMM, HSCONNECT, 0), 7);
  EXPECT_STREQ(small, "COMM(5,");
  EXPECT_STREQ(hs_msg_text("HSIPC_HSCONNECT"), "HSIPC_HSCONNECT");  // no message file loaded
}

}  // namespace

}  // namespace names_test
