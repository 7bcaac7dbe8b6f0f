// kvdbs.h: the database client library as a task includes it: sessions over the historian client,
// data areas with typed values, cursors, runs and cached queries.
#pragma once

#include "dbs_base.h"     // error record, work area, trace, texts and builders
#include "dbs_da.h"       // typed values of data areas, name lists, column maps
#include "dbs_session.h"  // sessions and session lists
#include "dbs_cursor.h"   // cursors, the SQL text pool, runs and cached queries
