// The base library linked into every run-time task: one include for all of its modules.
#pragma once

#include "kvbdefs.h"  // result codes, fixed-field copies, the task's environment
#include "kvpath.h"   // path objects
#include "kvcm.h"     // CT file reader
#include "kvfmt.h"    // formatted printing
#include "kvutil.h"   // time and date utilities
#include "kvdom.h"    // domains and global objects
#include "kvmsg.h"    // message files
#include "kvtagname.h"  // tag names and the object table
