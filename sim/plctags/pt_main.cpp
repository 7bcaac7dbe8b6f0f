// plctags: the table-driven decoding task of the Modbus driver's data sets (see plctags.h).
#include "plctags.h"

int main(int argc, char** argv) { return plctags_main(argc, argv); }
