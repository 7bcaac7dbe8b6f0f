// hsfault.h: the class of a failed historian result, one rule for every client of the historian
// and for the historian itself. A failure either lost the session's work (the historian went
// away, or the historian lost its connection to the database: what was sent since the last
// commit is gone and is done again on a new session), or found a database that cannot take the
// work for now (its disk is full, it is out of memory: the same work goes through later), or
// says that the request itself can never succeed as it stands (a missing column, a wrong value).
#pragma once

enum {
  HS_FAULT_NONE = 0,      // success, end of data, pushed rows
  HS_FAULT_LOST = 1,      // the session's work since its last commit is lost; a new session goes on
  HS_FAULT_DATABASE = 2,  // the database cannot take it now; the same request later
  HS_FAULT_REFUSED = 3,   // this request can never succeed
};

// 1 when a database error code (an Oracle error number, of either sign) says that the connection
// to the database is lost or cannot be made: not connected, end of file on the channel, no
// listener, the server shutting down or gone, the session killed; 0 otherwise.
int hs_db_link_lost(long dbcode);

// 1 when a database error code says that the database cannot take the work for now: no space
// left, out of memory, a resource busy or a conflict with another transaction; 0 otherwise.
int hs_db_cannot_now(long dbcode);

// The class of a result with the database error code of its reply (HS_FAULT_*). The historian's
// own results that say the session is gone (-1 for a kernel failure, HSTIMEDOUT, HSINVOPEN,
// HSINVSTMT, HSCONNECT, HSDBLINKFAIL) are lost as well.
int hs_fault(int result, long dbcode);
