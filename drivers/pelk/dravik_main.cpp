// dravik: the Pelk driver task. Usage: dravik COM [-D<n>] [-E] [-I]
#include "dravik.h"

int main(int argc, char** argv) { return drv_main(argc, argv); }
