// Qualtrend, the SPC task: runs as the SPC data task (collection, calculation, monitoring, and the
// server of the graph tasks) or as an SPC graph task (charts for the graphics run-time).
#include "spcmain.h"

int main(int argc, char** argv) { return spc_main(argc, argv); }
