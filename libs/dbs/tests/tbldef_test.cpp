// Table definitions in-process: the SQL types by server kind, column texts, definitions made by
// the library and constant ones a task keeps (never changed or freed by the library), name lists,
// INSERT texts, column buffers, and name-id handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvdbs.h"

namespace tbldef_test {

namespace {

// Exercises table definitions from the type lookup up to the column buffers, with rows of cases
// wherever the server kind changes the answer. The constant definition g_const and its arrays are
// shared by two of the tests, so no test may alter them, and their order decides the field numbers
// used below. Definitions made by dbs_new_tbldef live inside a single test, which grows,
// overwrites and frees them. Most refusals are checked in two steps, first the return value and
// then the code in the error record.
struct TypeCase {
  int type, kind;
  const char* sql;
  int vkind, code, length;
};

TEST(DbsTblDef, FieldTypesByServerKind) {
  // The server kind decides both the SQL name and the buffer type: an int is read into an 8-byte
  // double on kind 1 but into a 4-byte long on kind 2, and a date is called timestamp on kind 2
  // and datetime on kind 4.
  const TypeCase cases[] = {
      {DBS_FT_SMALLINT, 1, "smallint", HS_T_DOUBLE, 51, 8}, {DBS_FT_SMALLINT, 3, "smallint", HS_T_SHORT, 51, 2},
      {DBS_FT_SMALLINT, -1, "smallint", HS_T_SHORT, 51, 2}, {DBS_FT_FLOAT, 1, "float", HS_T_DOUBLE, 51, 8},
      {DBS_FT_FLOAT, 4, "float", HS_T_DOUBLE, 51, 8},       {DBS_FT_CHAR, 1, "char", HS_T_TEXT, 50, 0},
      {DBS_FT_INT, 1, "int", HS_T_DOUBLE, 51, 8},           {DBS_FT_INT, 2, "int", HS_T_LONG, 51, 4},
      {DBS_FT_DATE, 1, "date", HS_T_TEXT, 52, 14},          {DBS_FT_DATE, 2, "timestamp", HS_T_TEXT, 52, 14},
      {DBS_FT_DATE, 4, "datetime", HS_T_TEXT, 52, 14},      {DBS_FT_DATE, 6, "date", HS_T_TEXT, 52, 14},
  };
  for (const TypeCase& k : cases) {
    const DBS_TYPEREC* r = dbs_field_type(k.type, k.kind);
    // Stops the test here on null, since the lines below read through the pointer.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->sql, k.sql) << k.type << "/" << k.kind;
    EXPECT_EQ(r->kind, k.vkind) << k.type << "/" << k.kind;
    EXPECT_EQ(r->code, k.code);
    EXPECT_EQ(r->length, k.length);
  }
  // Server kind 1 is accepted in the rows above, so a null result here can only come from the type
  // number.
  for (int bad : {0, 6, -1}) {
    EXPECT_EQ(dbs_field_type(bad, 1), nullptr);
    EXPECT_EQ(dbs_get_errcode(), DBE_BAD_FLDTYPE);
  }
}

// The code member is compared only on rows whose text is null; the accepted rows just carry 0
// there.
struct SqlCase {
  int kind;
  const char* name;
  int type, length;
  const char* text;  // null: refused
  int code;
};

TEST(DbsTblDef, ColumnTexts) {
  // Kind 4 is the one that adds NULL. The length shows up in the text only for char: an int given
  // length 4 still reads "ID int". The refused rows have an unknown type, a blank inside the name
  // and a char of length 0.
  const SqlCase cases[] = {
      {1, "NAME", DBS_FT_CHAR, 16, "NAME char (16)", 0},   {4, "NAME", DBS_FT_CHAR, 16, "NAME char (16) NULL", 0},
      {4, "ID", DBS_FT_INT, 4, "ID int NULL", 0},         {2, "TS", DBS_FT_DATE, 14, "TS timestamp", 0},
      {4, "TS", DBS_FT_DATE, 14, "TS datetime NULL", 0},  {3, "TS", DBS_FT_DATE, 14, "TS date", 0},
      {1, "V", DBS_FT_FLOAT, 8, "V float", 0},            {1, "S", DBS_FT_SMALLINT, 2, "S smallint", 0},
      {1, "X", 9, 4, nullptr, DBE_BAD_FLDTYPE},            {1, "A B", DBS_FT_INT, 4, nullptr, DBE_INVARG},
      {1, "N", DBS_FT_CHAR, 0, nullptr, DBE_INVARG},
  };
  for (const SqlCase& k : cases) {
    char out[64] = "";
    // Clears the record so that the code read below belongs to this row and not to an earlier
    // refusal.
    dbs_clear_error();
    char* r = dbs_field_sql(out, sizeof out, k.kind, "T", k.name, k.type, k.length);
    if (k.text) {
      // Success hands back the caller's own buffer, so the call can be used directly as a string.
      EXPECT_EQ(r, out);
      EXPECT_STREQ(out, k.text);
    } else {
      EXPECT_EQ(r, nullptr) << k.name;
      EXPECT_EQ(dbs_get_errcode(), k.code) << k.name;
    }
  }
  // "NAME char (16)" takes 14 characters and the NUL, so 8 bytes cannot hold it; the call refuses
  // instead of returning a cut column text.
  char small[8] = "";
  EXPECT_EQ(dbs_field_sql(small, sizeof small, 1, "T", "NAME", DBS_FT_CHAR, 16), nullptr);
  EXPECT_EQ(dbs_get_errcode(), DBE_Q2LONG);
}

// A definition as a task keeps it: constant data the library only reads.
DBS_FIELD g_fields[] = {{DBS_FT_INT, 4, "ID", 0}, {DBS_FT_CHAR, 16, "NAME", 0}, {DBS_FT_FLOAT, 8, "VAL", 0}};
// Index columns are zero-based positions in g_fields: g_ndx0 means ID, g_ndx1 means NAME and VAL.
// Reordering g_fields changes what both indexes cover.
const int16_t g_ndx0[] = {0};
const int16_t g_ndx1[] = {1, 2};
DBS_INDEX g_indexes[] = {{"_ID", 1, g_ndx0, DBS_NDX_UNIQUE, 0}, {"_NV", 2, g_ndx1, 0, 0}};
// The two counts must match the arrays above, because the definition carries nothing else that
// tells their lengths.
DBS_TBLDEF g_const = {3, 2, g_fields, g_indexes, 0};

TEST(DbsTblDef, ConstantDefinitionsAreReadButNeverChangedOrFreed) {
  dbs_free_tbldef(&g_const);  // not the library's: nothing happens (a free would crash here)
  EXPECT_EQ(g_const.nfields, 3);
  EXPECT_STREQ(g_const.fields[1].name, "NAME");
  // Both setters refuse a definition that the library did not make; the name checked afterwards
  // shows that field 0 was not touched.
  EXPECT_EQ(dbs_set_field(&g_const, 0, "X", DBS_FT_INT, 4), -1);
  EXPECT_EQ(dbs_set_index(&g_const, 0, "_X", 1, g_ndx0, 0), -1);
  EXPECT_STREQ(g_const.fields[0].name, "ID");
  char out[128];
  EXPECT_EQ(dbs_build_insert_tbl(&g_const, "NAMES", 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "INSERT INTO NAMES (ID, NAME, VAL) VALUES (?,?,?)");
  // The suffix goes behind each name, not once behind the whole list.
  EXPECT_EQ(dbs_field_names(&g_const, 2, g_ndx1, "_OLD", out, sizeof out), 0);
  EXPECT_STREQ(out, "NAME_OLD, VAL_OLD");
  // Positions 9 and -1 lie outside the three fields and are skipped without leaving a separator
  // behind, so 2, 9, -1, 0 gives "VAL, ID" in the order of the list.
  const int16_t odd[] = {2, 9, -1, 0};
  EXPECT_EQ(dbs_field_names(&g_const, 4, odd, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "VAL, ID");
  EXPECT_EQ(dbs_field_names(&g_const, 3, nullptr, nullptr, out, 8), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_Q2LONG);
  EXPECT_EQ(dbs_field_index(&g_const, "VAL"), 2);
  // Field names are compared with regard to case.
  EXPECT_EQ(dbs_field_index(&g_const, "val"), -1);
  // The result points into the caller's own array, not at a copy.
  EXPECT_EQ(dbs_find_field(&g_const, "NAME"), &g_fields[1]);
  // A name-id handle keeps the caller's definition and never frees it.
  DBS_DBMT* h = dbs_new_dbmt("NAMES", &g_const, "ID", "NAME");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->table, "NAMES");
  EXPECT_STREQ(h->sid_table, "DBMT_SID_TBL");
  // The handle points straight at the caller's fields, so the definition has to outlive it.
  EXPECT_EQ(h->id_field, &g_fields[0]);
  EXPECT_EQ(h->name_field, &g_fields[1]);
  EXPECT_EQ(h->keep, 0);
  dbs_free_dbmt(h);
  // No field is called "name" in lower case, so no handle is made.
  EXPECT_EQ(dbs_new_dbmt("NAMES", &g_const, "ID", "name"), nullptr);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
  EXPECT_EQ(dbs_new_dbmt(nullptr, &g_const, "ID", "NAME"), nullptr);
  EXPECT_STREQ(g_const.fields[0].name, "ID");
}

TEST(DbsTblDef, DefinitionsOfTheLibraryGrowAndAreFreed) {
  EXPECT_EQ(dbs_new_tbldef(0, 0), nullptr);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
  DBS_TBLDEF* d = dbs_new_tbldef(2, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->indexes, nullptr);
  // The length 99 is ignored for an int, whose size is fixed; only types without a length of their
  // own, such as char, use the argument.
  EXPECT_EQ(dbs_set_field(d, 0, "ID", DBS_FT_INT, 99), 0);
  EXPECT_EQ(d->fields[0].length, 4);  // the type's own length
  EXPECT_EQ(dbs_set_field(d, 0, "ID2", DBS_FT_DATE, 99), 0);  // the name replaced
  EXPECT_STREQ(d->fields[0].name, "ID2");
  EXPECT_EQ(d->fields[0].length, 14);
  EXPECT_EQ(dbs_set_field(d, 4, "NAME", DBS_FT_CHAR, 20), 0);  // grows to 5 fields
  EXPECT_EQ(d->nfields, 5);
  EXPECT_EQ(d->fields[4].length, 20);
  // Growing from 2 to 5 fields leaves the skipped ones empty with a null name, so code that walks
  // a definition can meet unnamed fields.
  EXPECT_EQ(d->fields[2].name, nullptr);
  EXPECT_EQ(dbs_set_field(d, 1, "X", 7, 4), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_BAD_FLDTYPE);
  // A char has no length of its own to fall back on, so 0 is refused.
  EXPECT_EQ(dbs_set_field(d, 1, "X", DBS_FT_CHAR, 0), -1);
  const int16_t nums[] = {4, 0};
  // Setting index 1 where none existed makes two; index 0 stays empty with a null suffix, as
  // checked below.
  EXPECT_EQ(dbs_set_index(d, 1, "_NI", 2, nums, DBS_NDX_UNIQUE), 0);
  EXPECT_EQ(d->nindexes, 2);
  EXPECT_NE(d->indexes[1].fields, nums);  // a copy
  EXPECT_EQ(d->indexes[1].fields[0], 4);
  EXPECT_EQ(dbs_set_index(d, 1, "_NJ", 1, nums, 0), 0);  // replaced
  EXPECT_STREQ(d->indexes[1].suffix, "_NJ");
  EXPECT_EQ(d->indexes[0].suffix, nullptr);
  dbs_free_tbldef(d);
  dbs_free_tbldef(nullptr);
}

TEST(DbsTblDef, ColumnBuffersFollowTheServerKind) {
  struct {
    int kind;
    int types[3];
    int lengths[3];
  } cases[] = {
      {1, {HS_T_DOUBLE, HS_T_TEXT, HS_T_DOUBLE}, {8, 17, 8}},
      {-1, {HS_T_LONG, HS_T_TEXT, HS_T_DOUBLE}, {4, 17, 8}},
  };
  for (auto& k : cases) {
    // Asks for buffers of 5 rows for the first 3 fields; a null list means the fields in their own
    // order. The text column comes out as 17 bytes, the 16 characters of NAME and the NUL.
    HS_DA* da = dbs_tbldef_cols(&g_const, k.kind, 5, 3, nullptr);
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->cap, 5);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(da->col[i].type, k.types[i]) << k.kind << "/" << i;
      EXPECT_EQ(da->col[i].length, k.lengths[i]);
      EXPECT_STREQ(da->col[i].name, g_fields[i].name);
    }
    dbs_free_cols(da, 1);
  }
  // The list sets the column order as well as the choice: column 0 is VAL and column 1 is ID.
  const int16_t pick[] = {2, 0};
  HS_DA* da = dbs_tbldef_cols(&g_const, 3, 0, 2, pick);
  ASSERT_NE(da, nullptr);
  EXPECT_STREQ(da->col[0].name, "VAL");
  EXPECT_EQ(da->col[1].type, HS_T_LONG);
  EXPECT_EQ(da->col[0].data, nullptr);  // no rows asked: no storage
  dbs_free_cols(da, 1);
  // A date column holds its 14 characters and the NUL.
  DBS_FIELD when = {DBS_FT_DATE, 14, "TS", 0};
  HS_DA* one = dbs_new_cols(1);
  // The column is defined before its rows are allocated, since its length of 15 bytes sets how
  // much each row needs.
  ASSERT_EQ(dbs_define_field_col(one, 0, 1, &when, 1), 0);
  EXPECT_EQ(one->col[0].type, HS_T_TEXT);
  EXPECT_EQ(one->col[0].code, DBS_CODE_DATE);
  EXPECT_EQ(one->col[0].length, 15);
  ASSERT_EQ(dbs_alloc_rows(one, 1), 0);
  dbs_put_text(one, 0, 0, "20041219235959");
  char back[32];
  EXPECT_STREQ(dbs_get_text(one, 0, 0, back, sizeof back), "20041219235959");
  dbs_free_cols(one, 1);
  // Position 3 is one past the last field. Unlike dbs_field_names, which skips such a position,
  // this call refuses the whole list.
  const int16_t bad[] = {3};
  EXPECT_EQ(dbs_tbldef_cols(&g_const, 3, 1, 1, bad), nullptr);
  // Four fields are asked of a definition that has three.
  EXPECT_EQ(dbs_tbldef_cols(&g_const, 3, 1, 4, nullptr), nullptr);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
}

}  // namespace

}  // namespace tbldef_test
