// kvdbs.h: the database client library as a task includes it: sessions over the historian client,
// data areas with typed values, cursors, runs and cached queries, table definitions and the SQL
// built from them, name-id tables and serial ids.
#pragma once

#include "dbs_base.h"     // error record, work area, trace, texts and builders
#include "dbs_da.h"       // typed values of data areas, name lists, column maps
#include "dbs_session.h"  // sessions and session lists
#include "dbs_cursor.h"   // cursors, the SQL text pool, runs and cached queries
#include "dbs_table.h"    // table definitions, SQL builders, check / adapt / rebuild
#include "dbs_sid.h"      // serial ids and the key table
#include "dbs_dbmt.h"     // name-id tables
