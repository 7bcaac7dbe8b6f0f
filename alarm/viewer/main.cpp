// alertpane: the alarm viewer task (see alertpane.h).
#include "alertpane.h"

int main() { return av_main(); }
