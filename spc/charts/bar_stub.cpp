// bar_stub.cpp: placeholders of the bar-chart axes and labels until they are built.
#include "spcgmsg.h"

int bar_scale_axis(int16_t, double*, double*) { return 0; }
int bar_display(SPC_REC*) { return 0; }
int bar_scale_yaxis(SPC_REC*) { return 0; }
int bar_send_labels(SPC_REC*, double, double) { return 0; }
int bar_send_axis(SPC_REC*, const GMSG_BAR_AXIS*, const char*) { return 0; }
int bar_send_label(SPC_REC*, int16_t, const char*, const char*) { return 0; }
int bar_send_title(SPC_REC*, const char*, const char*) { return 0; }
