// plantsim: the simulated plant of the demo Kvapp, a kernel task (see plantsim.h).
#include "plantsim.h"

int main(int argc, char** argv) { return plantsim_main(argc, argv); }
