// Names of the logger's message types as the viewer's binding logs them.
#include "avmsg.h"

const char* viewmsg_bind_name(int type) {
  switch (type) {
    case VIEWMSG_GROUP_BIND: return "GROUP Bind";
    case VIEWMSG_ALARM_BIND: return "ALARM Bind";
    case VIEWMSG_ACTIVE: return "ACTIVE";
    case VIEWMSG_LOGBOOK: return "LOGBOOK";
    default: return "UNKNOWN";
  }
}
