// spcframe.h: the SPC task frame in one include: vocabulary, task context, messages and trace,
// tag access, lists and times, the set-up and run loop, the entry point, SPC objects and their
// trigger bindings, the configuration files and the keyword maps.
#pragma once

#include "spccfg.h"
#include "spcct.h"
#include "spcdefs.h"
#include "spcdtp.h"
#include "spcmain.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrtdb.h"
#include "spctask.h"
#include "spcutil.h"
