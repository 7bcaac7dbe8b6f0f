// main.cpp: the program Tagupgrade, the one-time converter of QSL's tag-or-constant fields.
#include "tagupgrade.h"

int main(int argc, char** argv) { return tagupgrade_main(argc, argv); }
