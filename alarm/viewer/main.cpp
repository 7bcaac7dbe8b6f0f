// alertpane: the alarm viewer task (see alertpane.h).
#include "alertpane.h"

int main(int argc, char** argv) { return av_main(argc, argv); }
