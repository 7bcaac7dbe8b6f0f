// oci7_backend.h: what a database backend gives the call layer (one file per backend).
//
// The call layer (oci7.cpp) owns handles, buffers, conversions and the Oracle rules that do not
// depend on the database; a backend translates the analysed SQL into its own dialect, runs it and
// maps its errors to Oracle numbers. Adding a backend means one file with a Session and a Cursor,
// and one line in backend_logon().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oci7_date.h"
#include "oci7_sql.h"

namespace kvoci {

// The error of a call: an Oracle number and the backend's own words for it.
struct Error {
  int code = 0;        // 0, an Oracle error number, or -3123 / -3114
  unsigned ose = 0;    // the backend's own number (SQLite result code; 0 for PostgreSQL)
  std::string detail;  // the backend's message, never holding a password
  void set(int c, std::string d, unsigned o = 0) {
    code = c;
    detail = std::move(d);
    ose = o;
  }
  void clear() { set(0, std::string()); }
};

// A parameter value handed to a backend; texts point into the caller's buffers or a scratch area.
struct Value {
  enum Kind { Null, Int, Real, Text, Date } kind = Null;
  int64_t i = 0;
  double d = 0;
  const char *s = nullptr;
  size_t n = 0;
  DateTime dt;
};

// A fetched value as the backend holds it; the column's type says what a text means (a date
// text for DATE columns, a numeric text for NUMBER columns of PostgreSQL).
struct Cell {
  enum Kind { Null, Int, Real, Text } kind = Null;
  int64_t i = 0;
  double d = 0;
  const char *s = nullptr;
  size_t n = 0;
};

struct Column {
  std::string name;  // as Oracle would name it: upper case unless it was quoted
  OraType type;
  bool nullable = true;
};

// One index of the database, for the catalogue views.
struct IndexInfo {
  std::string owner;  // schema, upper case
  std::string name;
  std::string table;
  bool unique = false;
  std::vector<std::string> columns;
};

// Parameter rows of one execution: the values of every distinct placeholder, row by row.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  // 0, or an Oracle error number with e set (a value that cannot be converted).
  virtual int get(int row, int param, Value &v, Error &e) = 0;
  // The external type and length of the caller's buffer behind a placeholder, when known.
  virtual bool buffer(int param, int &ftype, int &len) {
    (void)param;
    (void)ftype;
    (void)len;
    return false;
  }
};

struct ExecResult {
  long rows = 0;  // rows processed (changed by DML)
  int done = 0;   // array rows executed successfully
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // The select list (empty for statements that are not queries).
  virtual const std::vector<Column> &columns() const = 0;
  // Runs a statement that is not a query for the rows [from, to) of p. A failing row stops the
  // run; it alone is undone, the rows before it stay. Returns 0 or the error's code.
  virtual int execute(ParamSource &p, int from, int to, ExecResult &r, Error &e) = 0;
  // Runs a query with the parameters of one row, positioned before its first row.
  virtual int open(ParamSource &p, int row, Error &e) = 0;
  // Steps to the next row of the open query: 1 a row, 0 the end, or an error code.
  virtual int next(Error &e) = 0;
  // A value of the current row, valid until the next call on the cursor.
  virtual Cell cell(int col) = 0;
  // The caller's fetch call is over (its rows are copied out): a backend may step ahead.
  virtual void fetched() {}
  // A procedure or function call: after a successful execute, its output values are the cells
  // of one current row, column j going to the placeholder outputs()[j]. Null for other cursors.
  virtual const std::vector<int> *outputs() const { return nullptr; }
};

// One argument of a stored procedure or function as the database describes it.
struct ProcArg {
  int overload = 0;   // 0 when the name has one definition, else 1, 2, ... per definition
  int position = 0;   // 1, 2, ...; 0 is a function's value
  std::string name;   // upper case unless it needs its case
  OraType type;
  int mode = 0;       // 0 in, 1 out, 2 in/out
};

struct LogonText {
  std::string user;
  std::string password;
  std::string connect;  // after the backend prefix has been taken off
};

class Session {
 public:
  virtual ~Session() = default;
  virtual const char *backend() const = 0;  // "SQLite" or "PostgreSQL", for error texts
  virtual std::unique_ptr<Cursor> prepare(const Statement &st, Error &e) = 0;
  virtual int commit(Error &e) = 0;
  virtual int rollback(Error &e) = 0;
  // Commits what the logon changed and releases the connection.
  virtual int logoff(Error &e) = 0;
  // Indexes of user tables; only those of the given table (upper case) when it is not empty.
  virtual int list_indexes(const std::string &table, std::vector<IndexInfo> &out, Error &e) = 0;
  // Whether the database has stored procedures and functions to call.
  virtual bool has_procedures() const { return false; }
  // A call of a stored procedure or function (the block st read as c). A backend without stored
  // procedures refuses it with 900.
  virtual std::unique_ptr<Cursor> prepare_call(const Statement &st, const CallSpec &c, Error &e) {
    (void)st;
    (void)c;
    e.set(900, std::string(backend()) +
                   " has no stored procedures: procedure calls need the PostgreSQL backend");
    return nullptr;
  }
  // The arguments of the stored procedures or functions of that name ([schema.]name), every
  // definition of it in overload order. 4043 when there is none.
  virtual int describe_procedure(const std::string &name, std::vector<ProcArg> &out, Error &e) {
    out.clear();
    e.set(4043, name + ": " + backend() +
                    " has no stored procedures: procedure calls need the PostgreSQL backend");
    return e.code;
  }
};

std::unique_ptr<Session> sqlite_logon(const LogonText &l, Error &e);
std::unique_ptr<Session> pg_logon(const LogonText &l, Error &e);

}  // namespace kvoci
