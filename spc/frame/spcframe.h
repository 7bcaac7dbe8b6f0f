// spcframe.h: the SPC task frame in one include: vocabulary, task context, messages and trace,
// tag access, lists and times, the set-up and run loop, the entry point.
#pragma once

#include "spcdefs.h"
#include "spcdtp.h"
#include "spcmain.h"
#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"
#include "spcutil.h"
