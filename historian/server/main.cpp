// Rowvault, the historian: serves the SQL requests of the other tasks against the database.
#include "rowvault.h"

int main(int argc, char** argv) { return hsv_main(argc, argv); }
