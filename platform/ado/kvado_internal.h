// kvado_internal.h: the record set's data (fields, rows with their original values, position) and
// the classes behind the interfaces, shared by the files of kvado.
#pragma once

#include "kvado.h"
#include "kvcom_remote.h"

#include "kvado_sql.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- values -------------------------------------------------------------------------------------
// How a field's values are held: numbers as 64-bit integers or doubles, everything else (texts,
// decimals, dates, binary data as hexadecimal) as UTF-16 text. EMPTY is a field of a new row that was
// never set (left out of the INSERT).
enum KVADO_KIND : uint8_t { KVADO_NULL = 0, KVADO_INT = 1, KVADO_REAL = 2, KVADO_TEXT = 3, KVADO_BOOL = 4, KVADO_EMPTY = 5 };

struct KVADO_VALUE {
  KVADO_KIND kind = KVADO_NULL;
  int64_t i = 0; // INT, BOOL (0/1)
  double r = 0;  // REAL
  std::u16string s;
  bool operator==(const KVADO_VALUE &o) const
  {
    return kind == o.kind && i == o.i && (r == o.r || (r != r && o.r != o.r)) && s == o.s;
  }
};

struct KVADO_FIELD {
  std::u16string name;
  std::u16string base_column; // the column in the base table (empty: the name)
  int32_t type = adVarWChar;  // DataTypeEnum
  int32_t defined_size = 0;
  int32_t attrs = 0;          // FieldAttributeEnum bits
  int16_t sql_type = SQL_WVARCHAR;
  uint32_t column_size = 0;
  int16_t digits = 0;
};

// Row states: RS_NEW and RS_MODIFIED may both be clear (unchanged); RS_DELETED wins.
enum : uint8_t { KVADO_RS_NEW = 1, KVADO_RS_MODIFIED = 2, KVADO_RS_DELETED = 4 };

struct KVADO_ROW {
  std::vector<KVADO_VALUE> cur;
  std::vector<KVADO_VALUE> orig; // the values as read (the same as cur until the row changes)
  uint8_t status = 0;
};

struct KVADO_RSDATA {
  bool open = false;
  std::vector<KVADO_FIELD> fields;
  std::vector<KVADO_ROW> rows;
  std::u16string source;      // the table name or SQL text it was opened with
  std::u16string base_schema; // where UpdateBatch writes (empty table: not known)
  std::u16string base_table;
  int32_t cursor_type = adOpenForwardOnly;
  int32_t lock_type = adLockReadOnly;
  int32_t cursor_location = adUseClient;
  int32_t max_records = 0;
  long pos = 0;               // index into rows; -1 is BOF, rows.size() is EOF
  int32_t edit_mode = adEditNone;
  KVADO_ROW edit_backup;      // the row as it was before the edit in progress
};

KVADO_KIND kvado_kind_of(int32_t type);
// VARIANT for a value; S_OK or E_OUTOFMEMORY.
HRESULT kvado_value_to_variant(const KVADO_VALUE &v, VARIANT *out);
// A value of the field's kind from a VARIANT; adErrDataConversion when it does not convert.
HRESULT kvado_value_from_variant(const KVADO_FIELD &f, const VARIANT *in, KVADO_VALUE *out);
int32_t kvado_type_of_sql(SQLSMALLINT sql_type);
SQLSMALLINT kvado_sql_of_type(int32_t type);
bool kvado_type_known(int32_t type);

// ---- serialised form (a record set sent by value) -----------------------------------------------
void kvado_save(const KVADO_RSDATA &d, std::vector<uint8_t> *bytes);
// Checks everything before it takes anything: false (and d untouched) for a malformed form, with
// the reason in *why.
bool kvado_load(const uint8_t *p, size_t n, KVADO_RSDATA *d, std::string *why);

// ---- errors -------------------------------------------------------------------------------------
struct KVADO_ERROR {
  HRESULT number = E_FAIL;
  std::u16string description;
  std::u16string source;
  std::u16string sqlstate;
  int32_t native = 0;
};

// ADO's texts of its most frequent failures.
#define KVADO_MSG_NO_CURRENT                                                                                         \
  "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current record."
#define KVADO_MSG_BAD_ARGS                                                                                           \
  "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one another."
#define KVADO_MSG_BAD_CONNECTION                                                                                     \
  "The connection cannot be used to perform this operation. It is either closed or invalid in this context."

// Sets the thread's error object (description and source) and returns hr.
HRESULT kvado_fail(HRESULT hr, const char *source, const std::u16string &description);
HRESULT kvado_fail(HRESULT hr, const char *source, const char *description);

// The diagnostic records of an ODBC handle.
std::vector<KVADO_ERROR> kvado_odbc_errors(SQLSMALLINT handle_type, SQLHANDLE h, const char *source);

// ---- ODBC ---------------------------------------------------------------------------------------
// The process's ODBC environment (ODBC 3), made on first use; null when it cannot be made.
SQLHENV kvado_odbc_env();
inline SQLWCHAR *kvado_w(std::u16string &s) { return reinterpret_cast<SQLWCHAR *>(s.data()); }
inline const SQLWCHAR *kvado_w(const std::u16string &s) { return reinterpret_cast<const SQLWCHAR *>(s.c_str()); }
std::u16string kvado_u16(const char *s);
std::u16string kvado_u16(BSTR s);
std::string kvado_utf8(const std::u16string &s);
// A quoted identifier ("a""b"); false for a name that cannot be one (empty, too long, control
// characters).
bool kvado_quote_ident(const std::u16string &name, std::u16string *out);
// Two names alike but for the case of A to Z (as field and column names are matched).
bool kvado_same_name(const std::u16string &a, const std::u16string &b);

// ---- the objects --------------------------------------------------------------------------------
class CConnection;
class CRecordset;

// Reaches our own objects behind their interfaces (a pointer from outside may be anything).
KVCOM_IID(IID_IKvAdoImpl, 0x7d3c2a10, 0x51e4, 0x4b8a, 0x9c, 0x02, 0x6e, 0x11, 0x4a, 0x20, 0x7b, 0x01);
struct IKvAdoImpl : IUnknown {
  static constexpr const IID &iid = IID_IKvAdoImpl;
  virtual CConnection *kvado_connection() = 0;
  virtual CRecordset *kvado_recordset() = 0;
};
CConnection *kvado_connection_of(IUnknown *p);
CRecordset *kvado_recordset_of(IUnknown *p);

class CConnection : public KvComObjectRoot, public KvDispatchImpl<_Connection, DISP__Connection>, public IKvAdoImpl {
public:
  KVCOM_BEGIN_QI_MAP(CConnection)
  KVCOM_QI_ENTRY(_Connection)
  KVCOM_QI_ENTRY2(IDispatch, _Connection)
  KVCOM_QI_ENTRY(IKvAdoImpl)
  KVCOM_END_QI_MAP()
  void FinalRelease();

  HRESULT get_ConnectionString(BSTR *pbstr) override;
  HRESULT get_State(LONG *state) override;
  HRESULT get_Errors(Errors **out) override;
  HRESULT Open(BSTR conn, BSTR user, BSTR password, LONG options) override;
  HRESULT Close() override;
  HRESULT OpenSchema(SchemaEnum schema, VARIANT restrictions, VARIANT schema_id, _Recordset **out) override;
  CConnection *kvado_connection() override { return this; }
  CRecordset *kvado_recordset() override { return nullptr; }

  SQLHDBC dbc() const { return dbc_; }
  bool is_open() const { return dbc_ != SQL_NULL_HDBC; }
  // Replaces the error list by the diagnostics of h and makes the first the thread's error object:
  // returns E_FAIL.
  HRESULT odbc_fail(SQLSMALLINT handle_type, SQLHANDLE h, const char *source);
  void clear_errors() { errors_.clear(); }

private:
  HRESULT connect(const std::u16string &conn, const std::u16string &user, const std::u16string &password);
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  std::u16string conn_string_;
  std::vector<KVADO_ERROR> errors_;
};

class CRecordset : public KvComObjectRoot,
                   public KvDispatchImpl<_Recordset, DISP__Recordset>,
                   public IKvComValue,
                   public IKvAdoImpl {
public:
  KVCOM_BEGIN_QI_MAP(CRecordset)
  KVCOM_QI_ENTRY(_Recordset)
  KVCOM_QI_ENTRY2(IDispatch, _Recordset)
  KVCOM_QI_ENTRY(IKvComValue)
  KVCOM_QI_ENTRY(IKvAdoImpl)
  KVCOM_END_QI_MAP()

  HRESULT get_Fields(Fields **out) override;
  HRESULT get_State(LONG *state) override;
  HRESULT get_CursorLocation(CursorLocationEnum *v) override;
  HRESULT put_CursorLocation(CursorLocationEnum v) override;
  HRESULT get_CursorType(CursorTypeEnum *v) override;
  HRESULT get_LockType(LockTypeEnum *v) override;
  HRESULT get_MaxRecords(LONG *v) override;
  HRESULT put_MaxRecords(LONG v) override;
  HRESULT get_RecordCount(LONG *v) override;
  HRESULT get_EOF(VARIANT_BOOL *v) override;
  HRESULT get_BOF(VARIANT_BOOL *v) override;
  HRESULT get_ActiveConnection(VARIANT *v) override;
  HRESULT put_ActiveConnection(VARIANT v) override;
  HRESULT get_Status(LONG *v) override;
  HRESULT get_EditMode(EditModeEnum *v) override;
  HRESULT get_Source(BSTR *v) override;
  HRESULT Open(VARIANT source, VARIANT conn, CursorTypeEnum cursor, LockTypeEnum lock, LONG options) override;
  HRESULT Close() override;
  HRESULT MoveFirst() override;
  HRESULT MoveNext() override;
  HRESULT MovePrevious() override;
  HRESULT MoveLast() override;
  HRESULT AddNew(VARIANT field_list, VARIANT values) override;
  HRESULT Update(VARIANT fields, VARIANT values) override;
  HRESULT CancelUpdate() override;
  HRESULT Delete(AffectEnum affect) override;
  HRESULT UpdateBatch(AffectEnum affect) override;

  HRESULT GetValueClass(CLSID *clsid) override;
  HRESULT SaveValue(std::vector<uint8_t> *bytes) override;
  HRESULT LoadValue(const uint8_t *bytes, size_t size) override;
  CConnection *kvado_connection() override { return nullptr; }
  CRecordset *kvado_recordset() override { return this; }

  // For the field objects and the fetch.
  KVADO_RSDATA &data() { return d_; }
  bool has_current() const { return d_.pos >= 0 && size_t(d_.pos) < d_.rows.size(); }
  HRESULT field_index(const VARIANT *index, size_t *out);
  HRESULT put_field(size_t i, const VARIANT *v);
  HRESULT append_field(BSTR name, DataTypeEnum type, LONG size, LONG attrs);
  // Fetches the result of an executed statement into the rows (fields described first).
  HRESULT fetch(SQLHSTMT st, CConnection *conn, long max_rows, bool base_from_columns);
  HRESULT fail_closed();

private:
  HRESULT check_open();
  HRESULT check_updatable();
  HRESULT end_edit();
  long next_visible(long from, int step) const;
  HRESULT set_values(const VARIANT &fields, const VARIANT &values);
  HRESULT write_batch(CConnection *conn, bool current_only);

  KVADO_RSDATA d_;
  KvComPtr<_Connection> conn_;
};

// The schema of the tables (TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, DESCRIPTION).
HRESULT kvado_open_tables_schema(CConnection *conn, _Recordset **out);
