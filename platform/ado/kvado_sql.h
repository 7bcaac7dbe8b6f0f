// kvado_sql.h: the ODBC headers beside our COM and Win32 types. unixODBC brings its own versions of
// the Windows types unless told that they exist; the few it needs that we do not have are given here
// with the sizes its library was built with.
#pragma once

#include "kvcom.h"

#define ALREADY_HAVE_WINDOWS_TYPE
#ifndef FAR
#define FAR
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef SQL_API
#define SQL_API
#endif
typedef char CHAR;
typedef unsigned short WCHAR;
typedef unsigned char UCHAR;
typedef signed char SCHAR;
typedef SCHAR SQLSCHAR;
typedef int SDWORD;
typedef unsigned int UDWORD;
typedef signed short SWORD;
typedef unsigned short UWORD;
typedef signed long SLONG;
typedef signed short SSHORT;
typedef double SDOUBLE;
typedef double LDOUBLE;
typedef float SFLOAT;
typedef void *PTR;
typedef signed short RETCODE;
typedef void *SQLHWND;
typedef void *HWND;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef DWORD *LPDWORD;

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16 units");
