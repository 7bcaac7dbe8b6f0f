// kvado.h: the data-access objects of the database clients (Connection, Recordset with Fields,
// Errors) on ODBC. One include for users: the interfaces and numbers come from adodb.idl.
//
// Connection strings: "Provider=MSDASQL" (or no provider) with "Data Source" an ODBC data source
// name; "Provider=SQLOLEDB" with "Data Source" a PostgreSQL server (host, host:port or a socket
// directory), reached without a data source through the driver "PostgreSQL Unicode", optionally
// "Initial Catalog" (the database) and "Integrated Security=SSPI" (the process's own user, no
// password). Record sets use a client cursor: every row is fetched when they open, and changes stay
// pending until UpdateBatch writes them in one transaction.
#pragma once

#include "adodb.h"
#include "kvcom.h"
#include "kvcom_remote.h" // IKvComValue: a record set travels by value

// Registers the Connection and Recordset classes in this process, so that CoCreateInstance finds them
// and a record set sent by value can be rebuilt here. Idempotent; the thread must have called
// CoInitialize(Ex).
HRESULT kvado_register_classes();
// Takes them out of the class table again (before the program ends).
void kvado_revoke_classes();

// New objects without the class table (the reference belongs to the caller).
HRESULT kvado_create_connection(_Connection **out);
HRESULT kvado_create_recordset(_Recordset **out);

// ADO's own failures, as HRESULTs of the ADO facility.
inline constexpr HRESULT kvado_err(int code) { return HRESULT(0x800A0000u | unsigned(code)); }
inline constexpr HRESULT adErrInvalidArgument = kvado_err(3001);
inline constexpr HRESULT adErrNoCurrentRecord = kvado_err(3021);
inline constexpr HRESULT adErrIllegalOperation = kvado_err(3219);
inline constexpr HRESULT adErrFeatureNotAvailable = kvado_err(3251);
inline constexpr HRESULT adErrItemNotFound = kvado_err(3265);
inline constexpr HRESULT adErrDataConversion = kvado_err(3421);
inline constexpr HRESULT adErrObjectClosed = kvado_err(3704);
inline constexpr HRESULT adErrObjectOpen = kvado_err(3705);
inline constexpr HRESULT adErrProviderNotFound = kvado_err(3706);
inline constexpr HRESULT adErrInvalidConnection = kvado_err(3709);
// A batch row that is not found once (changed or deleted by another writer).
inline constexpr HRESULT DB_E_CONCURRENCYVIOLATION = HRESULT(0x80040E38u);

// The base table a record set writes to when it knows none of its own (a record set made up by
// Fields.Append, or the result of a join): checked as an identifier by UpdateBatch.
HRESULT kvado_set_base_table(_Recordset *rs, BSTR table);
