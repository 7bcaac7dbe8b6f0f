// The class of a failed historian result: lost with its session, the database cannot take it now,
// or refused for good (hsfault.h).
#include "hsfault.h"

#include "hsproto.h"

int hs_db_link_lost(long dbcode)
{
  switch (dbcode < 0 ? -dbcode : dbcode) {
  case 28:     // the session has been killed
  case 1012:   // not logged on
  case 1033:   // initialization or shutdown in progress
  case 1034:   // not available
  case 1089:   // immediate shutdown in progress
  case 1092:   // instance terminated, disconnection forced
  case 2396:   // exceeded the maximum idle time
  case 3113:   // end of file on the communication channel
  case 3114:   // not connected
  case 3135:   // connection lost contact
  case 12152:  // unable to send a break message
  case 12153:  // not connected (transport)
  case 12154:  // could not resolve the connect text
  case 12170:  // connect timeout
  case 12500:  // the listener failed to start a server
  case 12505:  // the listener does not know the database
  case 12514:  // the listener does not know the service
  case 12519:  // no handler found
  case 12520:  // no handler of the needed kind
  case 12528:  // all handlers blocking new connections
  case 12537:  // the connection was closed
  case 12541:  // no listener
  case 12543:  // the destination host is unreachable
  case 12545:  // the target host or object does not exist
  case 12547:  // lost contact
  case 12560:  // protocol adapter error
  case 12571:  // packet writer failure
    return 1;
  default:
    return 0;
  }
}

int hs_db_cannot_now(long dbcode)
{
  switch (dbcode < 0 ? -dbcode : dbcode) {
  case 18:     // maximum number of sessions
  case 20:     // maximum number of processes
  case 54:     // resource busy
  case 60:     // deadlock
  case 1536:   // space quota exceeded
  case 1650:   // unable to extend a rollback segment
  case 1652:   // unable to extend a temporary segment
  case 1653:   // unable to extend a table (the disk is full)
  case 1654:   // unable to extend an index
  case 1688:   // unable to extend a table partition
  case 3123:   // busy (the operation would block)
  case 4030:   // out of memory
  case 4031:   // out of shared memory
  case 8177:   // cannot serialize access
  case 30036:  // unable to extend an undo segment
    return 1;
  default:
    return 0;
  }
}

int hs_fault(int result, long dbcode)
{
  if (result == HS_SUCCN || result == HS_SUCCY || result == HS_REGST || result == HSENDOFFETCH)
    return HS_FAULT_NONE;
  if (result == -1 || result == HSTIMEDOUT || result == HSINVOPEN || result == HSINVSTMT || result == HSCONNECT ||
      result == HSDBLINKFAIL)
    return HS_FAULT_LOST;
  if (hs_db_link_lost(dbcode))
    return HS_FAULT_LOST;
  if (hs_db_cannot_now(dbcode) || result == HSMEMORY)
    return HS_FAULT_DATABASE;
  return HS_FAULT_REFUSED;
}
