// Tablelog, the database logger: writes tag values as rows into database tables through the
// historian whenever its trigger tags change.
#include "tablelog.h"

int main(int argc, char** argv) { return tlog_main(argc, argv); }
